// Upload scans: type detection from content and the uncut text scan.
#include "corvane/documents/upload_scan.hpp"

#include <exception>

#include "corvane/content/html_convert.hpp"
#include "corvane/documents/document_text.hpp"
#include "corvane/documents/extractors.hpp"
#include "corvane/documents/zip_reader.hpp"

namespace corvane::documents {
namespace {

constexpr std::size_t TEXT_SAMPLE_BYTES = 8192;

bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string zip_type(std::string_view bytes) {
  try {
    const ZipReader zip(bytes);
    if (zip.contains("word/document.xml")) return std::string(DOCX_MIME_TYPE);
    if (zip.contains("ppt/presentation.xml")) return std::string(PPTX_MIME_TYPE);
    if (zip.contains("xl/workbook.xml")) return std::string(XLSX_MIME_TYPE);
  } catch (const std::exception&) {
    // A damaged archive is still an archive.
  }
  return std::string(ZIP_MIME_TYPE);
}

}  // namespace

std::optional<std::string> detect_mime_type(std::string_view bytes) {
  if (bytes.starts_with("%PDF-")) return std::string(PDF_MIME_TYPE);
  if (bytes.starts_with(std::string_view("PK\x03\x04", 4)) || bytes.starts_with(std::string_view("PK\x05\x06", 4))) {
    return zip_type(bytes);
  }
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (bytes.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return "image/gif";
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return "image/webp";
  const std::string_view sample = bytes.substr(0, TEXT_SAMPLE_BYTES);
  if (sample.find('\0') != std::string_view::npos) return std::nullopt;
  std::string_view start = sample;
  if (start.starts_with("\xEF\xBB\xBF")) start.remove_prefix(3);
  while (!start.empty() && (start.front() == ' ' || start.front() == '\t' || start.front() == '\r' ||
                            start.front() == '\n')) {
    start.remove_prefix(1);
  }
  if (starts_with_ascii_nocase(start, "<!doctype html") || starts_with_ascii_nocase(start, "<html")) {
    return "text/html";
  }
  return "text/plain";
}

ScanText extract_scan_text(std::string_view bytes, std::string_view mime_type) noexcept {
  try {
    const std::string type = normalize_mime_type(mime_type);
    if (type == "text/html") return {html_to_markdown(repair_utf8(bytes)), true};
    if (type.starts_with("text/")) return {repair_utf8(bytes), true};
    ScanText out{extract_text(bytes, type), true};
    out.complete = count_chars(out.text) < MAX_SCAN_CHARS;
    return out;
  } catch (...) {
    // Only an allocation failure gets here: nothing was read.
    return {{}, bytes.empty()};
  }
}

}  // namespace corvane::documents
