// The Markdown line shapes every document extractor writes: joined
// paragraphs and bullets, and pipe-table rows.
#include "corvane/documents/extractors.hpp"

namespace corvane::documents {
namespace {

bool is_bullet(std::string_view line) { return line.starts_with("- "); }

}  // namespace

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += is_bullet(lines[i - 1]) && is_bullet(lines[i]) ? "\n" : "\n\n";
    out += lines[i];
  }
  return out;
}

std::string join_sections(const std::vector<std::string>& sections) {
  std::string out;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += sections[i];
  }
  return out;
}

std::string table_row(const std::vector<std::string>& cells) {
  std::string row = "| ";
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) row += " | ";
    for (char c : cells[i]) {
      if (c == '|') row += '\\';
      row += c;
    }
  }
  row += " |";
  return row;
}

}  // namespace corvane::documents
