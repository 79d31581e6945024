// Fuzzes document extraction: arbitrary bytes under each supported type (the
// first byte picks it), and the scan of the same bytes, whatever they are.
// Nothing may crash, hang or exhaust memory (libFuzzer watches all three),
// the text must be valid UTF-8 within the cap, and a scan is complete only
// without a reason against it.
#include <spdlog/logger.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "corvane/documents/document_text.hpp"
#include "corvane/documents/upload_scan.hpp"
#include "fuzz_checks.hpp"

using corvane::fuzz::check;

// The daemon's logging pulls in most of the project; this build only needs a
// logger that drops the extraction warnings.
namespace corvane {
std::shared_ptr<spdlog::logger> get_logger(const std::string& name) {
  static const auto logger = std::make_shared<spdlog::logger>(name);
  return logger;
}
}  // namespace corvane

namespace {

constexpr std::array<std::string_view, 7> TYPES = {
    "text/plain",
    "text/html",
    corvane::documents::PDF_MIME_TYPE,
    corvane::documents::DOCX_MIME_TYPE,
    corvane::documents::PPTX_MIME_TYPE,
    corvane::documents::XLSX_MIME_TYPE,
    corvane::documents::ZIP_MIME_TYPE,
};

std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view type = TYPES[data[0] % TYPES.size()];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string text = corvane::documents::extract_text(bytes, type);
  check(corvane::fuzz::is_valid_utf8(text));
  check(code_points(text) <= corvane::documents::MAX_SCAN_CHARS);
  const corvane::documents::ScanText scan = corvane::documents::scan_content(bytes);
  check(corvane::fuzz::is_valid_utf8(scan.text) && corvane::fuzz::is_valid_utf8(scan.preview));
  check(scan.complete == scan.unscanned.empty());
  return 0;
}
