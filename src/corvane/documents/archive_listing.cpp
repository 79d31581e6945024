// A ZIP archive shown as a table of its first files and their sizes. The
// members themselves are never decompressed.
#include <fmt/format.h>

#include "corvane/documents/extractors.hpp"
#include "corvane/documents/zip_reader.hpp"

namespace corvane::documents {
namespace {

constexpr std::size_t MAX_LISTED_ENTRIES = 200;

// 1234567 becomes "1,234,567".
// Built front to back: GCC 12's optimised builds report a bogus
// -Wstringop-overflow on inserting into the middle of a string.
std::string grouped(std::uint64_t number) {
  const std::string digits = std::to_string(number);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace

std::string zip_listing(std::string_view bytes) {
  const ZipReader zip(bytes);
  std::vector<std::string> lines;
  for (const ZipReader::Entry& entry : zip.entries()) {
    if (entry.name.ends_with('/')) continue;
    if (lines.empty()) {
      lines.push_back(table_row({"Name", "Size"}));
      lines.push_back(table_row({"---", "---"}));
    }
    lines.push_back(table_row({entry.name, grouped(entry.size) + " bytes"}));
    if (lines.size() == MAX_LISTED_ENTRIES + 2) break;
  }
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

}  // namespace corvane::documents
