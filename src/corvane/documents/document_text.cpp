// The public face of document extraction: type normalisation, dispatch to
// the per-format extractors, the never-throw guarantee with its one warning,
// the character cap, MIME guessing from file names, and preview blocks.
#include "corvane/documents/document_text.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>
#include <fstream>
#include <sstream>
#include <unordered_map>
#include <utility>

#include "corvane/documents/extractors.hpp"
#include "corvane/content/html_convert.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/text/unicode_text.hpp"

namespace corvane::documents {
namespace {

constexpr std::string_view PLATFORM_MIME_TABLE = "/etc/mime.types";

// Answered the same on every platform, whatever its own table says.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> EXTENSION_TYPES = {{
    {".docx", DOCX_MIME_TYPE},
    {".pptx", PPTX_MIME_TYPE},
    {".xlsx", XLSX_MIME_TYPE},
    {".zip", ZIP_MIME_TYPE},
}};

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// Lines of "type ext ext ...", "#" starting a comment; the first type named
// for an extension wins.
std::unordered_map<std::string, std::string> load_platform_table() {
  std::unordered_map<std::string, std::string> table;
  std::ifstream in{std::string(PLATFORM_MIME_TABLE)};
  std::string line;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string type;
    std::string extension;
    if (!(words >> type)) continue;
    while (words >> extension) table.emplace(ascii_lower(extension), type);
  }
  return table;
}

// Read once, on first use; a missing file leaves the table empty.
const std::unordered_map<std::string, std::string>& platform_table() {
  static const std::unordered_map<std::string, std::string> table = load_platform_table();
  return table;
}

// The extension of the last path component, dot included, in lower case;
// leading dots of a name (".profile") do not start one.
std::string extension_of(std::string_view file_name) {
  const std::string_view base = file_name.substr(file_name.rfind('/') + 1);
  const std::size_t first = base.find_first_not_of('.');
  const std::size_t dot = base.rfind('.');
  if (first == std::string_view::npos || dot == std::string_view::npos || dot < first) return {};
  return ascii_lower(base.substr(dot));
}

std::string extract_by_type(std::string_view bytes, const std::string& type) {
  if (type == "text/html") return html_to_markdown(repair_utf8(bytes));
  if (type.starts_with("text/")) {
    // Whatever charset the type names, the text is read as UTF-8.
    return repair_utf8(first_chars(bytes, MAX_SCAN_CHARS));
  }
  if (type == PDF_MIME_TYPE) return pdf_text(bytes);
  if (type == DOCX_MIME_TYPE) return docx_text(bytes);
  if (type == PPTX_MIME_TYPE) return pptx_text(bytes);
  if (type == XLSX_MIME_TYPE) return xlsx_text(bytes);
  if (type == ZIP_MIME_TYPE) return zip_listing(bytes);
  return {};
}

void warn_failed(const std::string& type, std::string_view details) noexcept {
  try {
    get_logger("corvane.documents")->warn("extract_text: failed to parse {} content: {}", type, details);
  } catch (...) {
    // Logging is best effort too; the caller still gets its empty text.
  }
}

}  // namespace

std::string normalize_mime_type(std::string_view mime_type) {
  return ascii_lower(trim_unicode_space(mime_type.substr(0, mime_type.find(';'))));
}

std::string extract_text(std::string_view bytes, std::string_view mime_type) noexcept {
  try {
    if (bytes.empty()) return {};
    const std::string type = normalize_mime_type(mime_type);
    std::string text;
    try {
      text = extract_by_type(bytes, type);
    } catch (const std::exception& e) {
      warn_failed(type, e.what());
      return {};
    } catch (...) {
      warn_failed(type, "unknown error");
      return {};
    }
    return repair_utf8(first_chars(text, MAX_SCAN_CHARS));
  } catch (...) {
    // Only an allocation failure outside the extractors gets here.
    return {};
  }
}

std::optional<std::string> guess_mime_type(std::string_view file_name) {
  const std::string extension = extension_of(file_name);
  if (extension.empty()) return std::nullopt;
  for (const auto& [known, type] : EXTENSION_TYPES) {
    if (extension == known) return std::string(type);
  }
  const auto& table = platform_table();
  const auto found = table.find(extension.substr(1));
  if (found == table.end()) return std::nullopt;
  return found->second;
}

nlohmann::json preview_blocks_for(std::string_view details, std::string_view extracted) {
  nlohmann::json blocks = nlohmann::json::array();
  if (!details.empty()) blocks.push_back({{"type", "text"}, {"text", std::string(details)}});
  if (!extracted.empty()) blocks.push_back({{"type", "markdown"}, {"text", std::string(extracted)}});
  return blocks;
}

}  // namespace corvane::documents
