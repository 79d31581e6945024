// A file's scan on its card.
#include "corvane/connectors/content_scan.hpp"

#include <optional>

#include "corvane/connectors/connector_frame.hpp"
#include "corvane/connectors/download_pin.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/documents/document_text.hpp"

namespace corvane::connectors {

FetchedScan scan_fetched(std::string_view bytes) {
  if (bytes.size() > documents::MAX_SCAN_BYTES) return {documents::too_large_to_scan(), {}};
  const std::optional<std::string> type = documents::detect_mime_type(bytes);
  return {documents::scan_content(bytes), type && type->starts_with("image/") ? *type : std::string()};
}

void apply_content_scan(policy::GateRequest& request, documents::ScanText scan) {
  if (request.gate == "popup") {
    request.upload_pii_scan_text = std::move(scan.text);
  } else {
    request.pii_scan_text = std::move(scan.text);
  }
  if (scan.complete) return;
  request.preview.push_back({SCAN_LABEL, scan.unscanned});
  request.rules_may_accept = false;
}

void attach_fetched_bytes(policy::GateRequest& request, const std::string& bytes, FetchedScan fetched,
                          const std::string& details) {
  request.details_text = details;
  request.released_sha256 = sha256_hex(bytes);
  if (!fetched.image_type.empty()) {
    request.preview_bytes = bytes;
    request.preview_mime_type = fetched.image_type;
  }
  nlohmann::json blocks = documents::preview_blocks_for(details, fetched.scan.preview_text());
  if (!blocks.empty()) request.preview_blocks = std::move(blocks);
  apply_content_scan(request, std::move(fetched.scan));
}

void attach_pinned_bytes(policy::GateRequest& request, DownloadPin& pin, bool whole, const std::string& details,
                         std::optional<std::chrono::seconds> time_bound) {
  if (whole && pin.whole() && pin.size() <= documents::MAX_SCAN_BYTES) {
    const std::string bytes = pin.read_kept();
    attach_fetched_bytes(request, bytes, scan_fetched(bytes), details);
    return;
  }
  request.details_text = details;
  if (whole) request.released_sha256 = pin.sha256();
  documents::ScanText scan = documents::too_large_to_scan();
  if (!whole && time_bound) {
    // Said as it happened: the service gave no more in time, whatever its size.
    scan.unscanned = "Not scanned: the service sent only " + with_thousands(static_cast<std::int64_t>(pin.size())) +
                     " bytes within " + std::to_string(time_bound->count()) +
                     " seconds, so the content was not read whole";
  }
  nlohmann::json blocks = documents::preview_blocks_for(details, scan.text);
  if (!blocks.empty()) request.preview_blocks = std::move(blocks);
  apply_content_scan(request, std::move(scan));
}

}  // namespace corvane::connectors
