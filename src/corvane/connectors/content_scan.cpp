// A file's scan on its card.
#include "corvane/connectors/content_scan.hpp"

#include <optional>

namespace corvane::connectors {

FetchedScan scan_fetched(std::string_view bytes) {
  if (bytes.size() > documents::MAX_SCAN_BYTES) return {documents::too_large_to_scan(), {}};
  const std::optional<std::string> type = documents::detect_mime_type(bytes);
  return {documents::scan_content(bytes), type && type->starts_with("image/") ? *type : std::string()};
}

void apply_content_scan(policy::GateRequest& request, const documents::ScanText& scan) {
  if (request.gate == "popup") {
    request.upload_pii_scan_text = scan.text;
  } else {
    request.pii_scan_text = scan.text;
  }
  if (scan.complete) return;
  request.preview.push_back({SCAN_LABEL, scan.unscanned});
  request.rules_may_accept = false;
}

}  // namespace corvane::connectors
