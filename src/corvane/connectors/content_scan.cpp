// A file's scan on its card.
#include "corvane/connectors/content_scan.hpp"

#include <optional>

#include "corvane/connectors/connector_frame.hpp"
#include "corvane/connectors/download_pin.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/documents/document_text.hpp"

namespace corvane::connectors {

namespace {

// What a scan that read these bytes whole read, by what the bytes are.
std::string content_read(std::string_view bytes) {
  // An empty file gets its own phrase before any type detection, so its card doesn't claim that
  // text was read. Every phrase returned here completes "Scanned whole: " in whole_scan_line.
  if (bytes.empty()) return "an empty file, which holds no text";
  const std::optional<std::string> type = documents::detect_mime_type(bytes);
  if (!type) return "all of the content's text";
  static const std::pair<std::string_view, std::string_view> NAMES[] = {
      {documents::PDF_MIME_TYPE, "a PDF document"},
      {documents::DOCX_MIME_TYPE, "a Word document"},
      {documents::XLSX_MIME_TYPE, "an Excel workbook"},
      {documents::PPTX_MIME_TYPE, "a PowerPoint presentation"},
      {"text/rtf", "an RTF document"},
      {"text/html", "an HTML page"},
      {"text/xml", "an XML document"},
      {"message/rfc822", "an e-mail message"},
      {"application/mbox", "a mailbox"},
      {"text/plain", "a plain-text file"},
  };
  for (const auto& [mime_type, name] : NAMES) {
    if (*type == mime_type) return "all the text of " + std::string(name);
  }
  // A detected type that the table doesn't list, an image for instance, gets the same general
  // wording as content with no detected type.
  return "all of the content's text";
}

}  // namespace

FetchedScan scan_fetched(std::string_view bytes) {
  // Content of exactly MAX_SCAN_BYTES is still scanned. One byte more returns here with an empty
  // image type, and attach_fetched_bytes then sets no preview bytes.
  if (bytes.size() > documents::MAX_SCAN_BYTES) return {documents::too_large_to_scan(), {}};
  const std::optional<std::string> type = documents::detect_mime_type(bytes);
  return {documents::scan_content(bytes), type && type->starts_with("image/") ? *type : std::string()};
}

std::string whole_scan_line(std::string_view bytes) { return "Scanned whole: " + content_read(bytes); }

CardScan card_scan(documents::ScanText scan, std::string whole_line) {
  return {std::move(scan.text), scan.complete, scan.complete ? std::move(whole_line) : std::move(scan.unscanned)};
}

CardScan joined_card_scans(std::vector<std::pair<std::string, CardScan>> files) {
  // Starts as complete so that one incomplete file turns the whole account incomplete and no later
  // file can turn it back.
  CardScan out{{}, true, {}};
  for (auto& [name, scan] : files) {
    // The line is empty only before the first file, since each file adds at least ": ". Testing
    // the line rather than the text keeps the blank line between texts even when the first file
    // had none.
    if (!out.line.empty()) {
      out.line += "; ";
      out.text += "\n\n";
    }
    out.line += name + ": " + scan.line;
    out.text += scan.text;
    out.complete = out.complete && scan.complete;
  }
  return out;
}

void apply_card_scan(policy::GateRequest& request, CardScan scan) {
  if (request.gate == "popup") {
    request.upload_pii_scan_text = std::move(scan.text);
  } else {
    request.pii_scan_text = std::move(scan.text);
  }
  request.preview.push_back({SCAN_LABEL, std::move(scan.line)});
  // Only ever cleared here, so a refusal set earlier on the request survives a complete scan.
  if (!scan.complete) request.rules_may_accept = false;
}

void apply_content_scan(policy::GateRequest& request, documents::ScanText scan, std::string whole_line) {
  apply_card_scan(request, card_scan(std::move(scan), std::move(whole_line)));
}

void attach_fetched_bytes(policy::GateRequest& request, const std::string& bytes, FetchedScan fetched,
                          const std::string& details) {
  request.details_text = details;
  request.released_sha256 = sha256_hex(bytes);
  if (!fetched.image_type.empty()) {
    request.preview_bytes = bytes;
    request.preview_mime_type = fetched.image_type;
  }
  // Built before the scan is moved into the request below. An empty result leaves the request's
  // existing blocks as they were.
  nlohmann::json blocks = documents::preview_blocks_for(details, fetched.scan.preview_text());
  if (!blocks.empty()) request.preview_blocks = std::move(blocks);
  apply_content_scan(request, std::move(fetched.scan), whole_scan_line(bytes));
}

void attach_pinned_bytes(policy::GateRequest& request, DownloadPin& pin, bool whole, const std::string& details,
                         std::optional<std::chrono::seconds> time_bound) {
  // `whole` says the read reached the end of the content, pin.whole() that every byte read was
  // also kept. Both are needed before the kept bytes can stand for the file.
  if (whole && pin.whole() && pin.size() <= documents::MAX_SCAN_BYTES) {
    const std::string bytes = pin.read_kept();
    attach_fetched_bytes(request, bytes, scan_fetched(bytes), details);
    return;
  }
  request.details_text = details;
  // The digest covers every byte added, including those past the keep limit, so a large file read
  // to its end still gets one. After a partial read it is left unset, because it could not match
  // the full content.
  if (whole) request.released_sha256 = pin.sha256();
  documents::ScanText scan = documents::too_large_to_scan();
  // A read cut short without a time bound keeps the too-large reason.
  if (!whole && time_bound) {
    // Said as it happened: the service gave no more in time, whatever its size.
    scan.unscanned = "Not scanned: the service sent only " + with_thousands(static_cast<std::int64_t>(pin.size())) +
                     " bytes within " + std::to_string(time_bound->count()) +
                     " seconds, so the content was not read whole";
  }
  nlohmann::json blocks = documents::preview_blocks_for(details, scan.text);
  if (!blocks.empty()) request.preview_blocks = std::move(blocks);
  apply_content_scan(request, std::move(scan), {});
}

}  // namespace corvane::connectors
