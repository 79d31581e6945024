// A file's scan on its card.
#include "corvane/connectors/content_scan.hpp"

namespace corvane::connectors {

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
