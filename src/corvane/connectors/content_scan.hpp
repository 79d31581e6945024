// A file's scan on its card, the same for every connector that moves a
// whole file (a download, a save, an upload, a draft's attachments): the
// scanned text feeds the personal-data scan (the read side for a download,
// the upload side for an upload or an attachment), and the card always says
// what the scan read: the kind of content it read whole, or why it did not.
// Content not scanned whole is left to a person: no rule, grace window or
// rule change accepts it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/documents/upload_scan.hpp"
#include "corvane/policy/gate.hpp"

namespace corvane::connectors {

class DownloadPin;

inline constexpr const char* SCAN_LABEL = "Personal-data scan";

// What bytes fetched before a card give it: the scan, and the image type
// when the bytes are an image to preview ("" otherwise). Past
// documents::MAX_SCAN_BYTES the bytes are neither scanned nor previewed.
struct FetchedScan {
  documents::ScanText scan;
  std::string image_type;
};

FetchedScan scan_fetched(std::string_view bytes);

// What a card says of one scan and what the gate scans of it.
struct CardScan {
  std::string text;
  bool complete = false;
  // "Scanned whole: <what the bytes are>", or the scan's reason it was not.
  std::string line;
};

// The line for a scan that read `bytes` whole: "Scanned whole: all the
// text of a Word document" (by what the bytes are).
std::string whole_scan_line(std::string_view bytes);

// The card's account of `scan`: `whole_line` when it read its content
// whole, else its reason.
CardScan card_scan(documents::ScanText scan, std::string whole_line);

// One account of several files' scans ("<name>: <line>" each, joined by
// "; "): complete only when each is.
CardScan joined_card_scans(std::vector<std::pair<std::string, CardScan>> files);

// Call after request.gate is set: "popup" marks an upload. The request takes
// the scan's text, which the gate drops once scanned: a call waiting on its
// card holds none of it.
void apply_card_scan(policy::GateRequest& request, CardScan scan);

// apply_card_scan of card_scan(scan, whole_line).
void apply_content_scan(policy::GateRequest& request, documents::ScanText scan, std::string whole_line);

// A download's card from the bytes fetched for it: their digest (what is
// released after Allow must match), the image preview, the scan and its
// text under `details`.
void attach_fetched_bytes(policy::GateRequest& request, const std::string& bytes, FetchedScan fetched,
                          const std::string& details);

// The same from the bytes a download pinned on disk: read back for the scan
// and the preview only when they are the whole content and small enough to
// scan, and let go after; otherwise the card says why it was not scanned:
// with `time_bound` the read before the card ended there, else the content
// is too large to scan.
void attach_pinned_bytes(policy::GateRequest& request, DownloadPin& pin, bool whole, const std::string& details,
                         std::optional<std::chrono::seconds> time_bound = std::nullopt);

}  // namespace corvane::connectors
