// A file's scan on its card, the same for every connector that moves a
// file: the scanned text feeds the personal-data scan (the read side for a
// download, the upload side for an upload), and content that was not
// scanned whole says so on the card and is left to a person: no rule,
// grace window or rule change accepts it.
#pragma once

#include <optional>
#include <string>

#include "corvane/documents/upload_scan.hpp"
#include "corvane/policy/gate.hpp"

namespace corvane::connectors {

inline constexpr const char* SCAN_LABEL = "Personal-data scan";

// What bytes fetched before a card give it: the scan, and the image type
// when the bytes are an image to preview ("" otherwise).
struct FetchedScan {
  documents::ScanText scan;
  std::string image_type;
};

// `fetched` is none when the bytes were not fetched: `over_bound` when they
// were listed larger than a scan reads, else because fetching failed.
FetchedScan scan_fetched(const std::optional<std::string>& fetched, bool over_bound);

// Call after request.gate is set: "popup" marks an upload.
void apply_content_scan(policy::GateRequest& request, const documents::ScanText& scan);

}  // namespace corvane::connectors
