// drive_download_file: the card promises where the file goes (a local
// folder, or inline bytes or a one-time link on an org install), the gate
// decides, and only then is anything saved or delivered. The content is
// streamed once before the card: the card's size, the scan and the
// decision are of those bytes, whatever type the file is labelled; content
// not scanned whole is left to a person. A file of up to KEEP_LIMIT_BYTES
// is kept, on disk while its card waits (DownloadPin), and is what is saved
// or delivered; a larger one (too large to scan) is pinned by its digest and
// streamed again after approval, refused the moment it outgrows the card's
// size or when it no longer matches. The
// fetch before the card stops at PIN_LIMIT_BYTES or PIN_TIME_LIMIT: a file
// past those is shown at the size the service gives, and what is saved
// after approval must begin with the bytes read and have exactly that size.
//
// A local save never lands in the daemon's own data directory: an
// assistant-chosen folder there could replace settings, credentials or the
// audit log with a file from someone's Drive. The save goes to the path
// the card showed through the one save function (save_file.hpp), not to
// wherever the file's name points after a rename.
#include "corvane/connectors/google/drive/drive_connector.hpp"

#include <algorithm>
#include <functional>
#include <system_error>

#include "corvane/approvals/approval_record.hpp"
#include "corvane/connectors/connector_frame_delivery.hpp"
#include "corvane/connectors/content_scan.hpp"
#include "corvane/connectors/download_pin.hpp"
#include "corvane/connectors/local_files.hpp"
#include "corvane/connectors/local_save.hpp"
#include "corvane/documents/document_text.hpp"
#include "corvane/documents/upload_scan.hpp"
#include "corvane/net/http_client.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/org/download_staging.hpp"
#include "corvane/install/paths.hpp"
#include "corvane/text/quoted_text.hpp"

namespace corvane::connectors {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

fs::path DriveConnector::local_destination(const DriveFile& metadata, const std::string& destination_dir) {
  // A blank folder is the client's error: logged, and generic to the assistant.
  fs::path destination = fetch_drive([&] { return client_->resolve_download_destination(metadata, destination_dir); });
  if (org_delivery()) return destination;
  refuse_data_directory_destination(destination, destination_dir, protected_directory(), "files");
  return destination;
}

fs::path DriveConnector::protected_directory() const { return protected_dir_ ? *protected_dir_ : data_dir_path(); }

ordered_json DriveConnector::download_file(const ToolCall& call) {
  const std::string file_id = call.str("file_id");
  const std::string destination_dir = call.str("destination_dir");
  const bool org = org_delivery();
  const DownloadDeliveryConfig config = delivery_config();

  const DriveFile metadata = fetch_drive([&] { return client_->get_file_metadata(file_id); });
  const fs::path destination = local_destination(metadata, destination_dir);
  const std::string name = destination.filename().string();

  const std::string owners = [&] {
    std::string joined;
    for (const auto& owner : metadata.owners) joined += (joined.empty() ? "" : ", ") + owner;
    return joined.empty() ? std::string("(unknown)") : joined;
  }();
  // The thumbnail only enriches the card; a failure leaves it plainer.
  DriveThumbnail thumbnail;
  if (!metadata.thumbnail_link.empty()) {
    try {
      thumbnail = client_->fetch_thumbnail(metadata.thumbnail_link);
    } catch (const std::exception&) {
      thumbnail = {};
    }
  }
  if (org) check_org_deliverable(config, metadata.size, "file");
  PinnedContent content = pin_content(metadata);
  // Content past the keep limit is past what a scan reads too; the bytes
  // are read back from disk only for the scan, and let go after it.
  static_assert(KEEP_LIMIT_BYTES >= documents::MAX_SCAN_BYTES);
  documents::ScanText scan = documents::too_large_to_scan();
  std::string whole_line;
  if (content.kept_whole() && content.size <= documents::MAX_SCAN_BYTES) {
    const std::string kept = content.pin->read_kept();
    scan = documents::scan_content(kept);
    whole_line = whole_scan_line(kept);
  }
  const auto size = static_cast<std::int64_t>(content.size);
  const std::string delivery = org ? org_delivery_word(config, size) : "local_disk";
  // Decided once: the save holds to what the card says.
  const bool replaces = !org && save_replaces_existing(destination);
  PreviewFields new_info = download_delivery_preview(org, config, size, "file", "Saved to", destination, replaces);
  const std::string details = download_delivery_details(org, "file");

  policy::GateRequest request = gated_request(call);
  request.tool_name = "Download Drive File";
  request.summary = "Download \"" + name + "\" to " + destination.parent_path().string();
  request.sender = owners;
  request.raw_data = json(metadata.to_json());
  request.raw_form = policy::RawDataForm::Records;
  request.filtered_data = download_result_texts(org, destination, content.mime_type);
  request.gate = "review";
  request.preview = {{"File", name},
                     {"Owner", owners},
                     {"Size", with_thousands(size) + " bytes"},
                     {"Modified", metadata.modified_time.empty() ? std::string("(unknown)") : metadata.modified_time}};
  request.new_info = std::move(new_info);
  request.details_text = details;
  request.released_sha256 = content.sha256;
  request.preview_bytes = thumbnail.data;
  request.preview_mime_type = thumbnail.data.empty() ? std::string() : thumbnail.mime_type;
  json blocks = documents::preview_blocks_for(details, scan.preview_text());
  if (!blocks.empty()) request.preview_blocks = std::move(blocks);
  apply_content_scan(request, std::move(scan), std::move(whole_line));
  request.pii_already_reviewed = pii_already_reviewed(file_id, metadata.modified_time);
  request.args = json{{"file_id", file_id}, {"destination_dir", destination_dir}};
  request.delivery = delivery;
  // A card that said "replaces" is not the one a new-file save was approved on.
  if (replaces) request.call_args["replaces_existing"] = true;

  ordered_json decided = gate(std::move(request));
  if (is_pending_result(decided)) return decided;

  if (org) {
    OrgDeliveryRequest delivery_request{name, content.mime_type, released_bytes(metadata, content), nullptr,
                                        attributes().download_base_url};
    DownloadStagingStore& store = staging_store_ ? *staging_store_ : get_download_staging_store();
    return deliver_org(config, delivery_request, *clock(), store);
  }
  // A whole digest is checked by the save itself; a file read only in part
  // before its card must begin with those bytes and have the card's size.
  const auto fill = [&](NewLocalFile& file) {
    const auto write = [&](std::string_view piece) { file.write(piece); };
    if (content.kept_whole()) {
      content.pin->for_each_kept(write);
    } else if (content.complete()) {
      stream_again(metadata, write);
    } else {
      stream_checked(metadata, content, "saved", write);
    }
  };
  const std::uint64_t saved =
      save_approved_download(destination, destination_dir, protected_directory(), "files", content.size,
                             content.complete() ? std::optional(content.sha256) : std::nullopt, replaces, fill);
  get_logger("corvane.drive")->info("download_file {} -> {} ({} bytes)", file_id, destination.string(), saved);
  return DownloadedFile{.path = destination,
                        .name = name,
                        .size_bytes = static_cast<std::int64_t>(saved),
                        .truncated = false}
      .to_json();
}

DriveConnector::PinnedContent DriveConnector::pin_content(const DriveFile& metadata) {
  PinnedContent content;
  content.pin = std::make_shared<DownloadPin>(KEEP_LIMIT_BYTES);
  bool whole = true;
  const auto deadline = std::chrono::steady_clock::now() + PIN_TIME_LIMIT;
  // The time bound holds at every byte: a file that drips or stalls is cut
  // where it was when the time (or the call's budget) ran out.
  try {
    content.mime_type = fetch_drive([&] {
      return client_->stream_file(
          metadata,
          [&](std::string_view piece) {
            content.pin->add(piece);
            return content.pin->size() < PIN_LIMIT_BYTES;
          },
          deadline, &whole);
    });
  } catch (const std::exception&) {
    if (!is_answer_cut(std::current_exception())) throw;
    throw RefusalError("Drive stopped sending " + quote_text(metadata.name) + " after " +
                       with_thousands(static_cast<std::int64_t>(content.pin->size())) +
                       " bytes, before the end it announced, so there is nothing whole to review. Try the call "
                       "again later.");
  }
  content.cut = !whole;
  content.pinned = content.pin->size();
  content.sha256 = content.pin->sha256();
  content.size = content.pinned;
  // Left to a person at the size the service gives, never less than read.
  if (content.cut) content.size = std::max<std::uint64_t>(content.pinned, static_cast<std::uint64_t>(std::max<std::int64_t>(0, metadata.size)));
  return content;
}

void DriveConnector::stream_checked(const DriveFile& metadata, const PinnedContent& content, std::string_view done,
                                    const std::function<void(std::string_view)>& sink) {
  const std::string changed = quote_text(metadata.name) + " changed after its card was shown; nothing was " +
                              std::string(done) + ". Call the tool again to review the new content.";
  std::uint64_t seen = 0;
  Sha256Stream prefix;
  stream_again(metadata, [&](std::string_view piece) {
    if (piece.size() > content.size - seen) throw RefusalError(changed);
    if (seen < content.pinned) {
      const auto head = piece.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), content.pinned - seen)));
      prefix.update(head);
      if (seen + head.size() == content.pinned && prefix.hex() != content.sha256) throw RefusalError(changed);
    }
    seen += piece.size();
    sink(piece);
  });
  if (seen != content.size) throw RefusalError(changed);
}

void DriveConnector::stream_again(const DriveFile& metadata, const std::function<void(std::string_view)>& sink) {
  fetch_drive([&] {
    return client_->stream_file(metadata, [&](std::string_view piece) {
      sink(piece);
      return true;
    });
  });
}

std::string DriveConnector::released_bytes(const DriveFile& metadata, const PinnedContent& content) {
  if (content.kept_whole()) return content.pin->read_kept();
  std::string bytes;
  stream_checked(metadata, content, "delivered", [&](std::string_view piece) { bytes += piece; });
  return bytes;
}

}  // namespace corvane::connectors
