// drive_download_file: the card promises where the file goes (a local
// folder, or inline bytes or a one-time link on an org install), the gate
// decides, and only then is anything saved or delivered. What is fetched
// before the gate (a thumbnail and the content, up to what a scan reads)
// feeds the card and the scan: content not scanned whole is left to a
// person. The complete file is fetched after approval.
//
// A local save never lands in the daemon's own data directory: an
// assistant-chosen folder there could replace settings, credentials or the
// audit log with a file from someone's Drive. The save goes to the path
// the card showed, not to wherever the file's name points after a rename,
// and that folder is checked again at the write itself, every folder on
// the way opened without following links.
#include "corvane/connectors/google/drive_connector.hpp"

#include <algorithm>
#include <system_error>

#include "corvane/approvals/approval_record.hpp"
#include "corvane/connectors/connector_frame_delivery.hpp"
#include "corvane/connectors/content_scan.hpp"
#include "corvane/connectors/local_files.hpp"
#include "corvane/documents/document_text.hpp"
#include "corvane/documents/upload_scan.hpp"
#include "corvane/logging.hpp"
#include "corvane/org/download_staging.hpp"
#include "corvane/paths.hpp"
#include "corvane/quoted_text.hpp"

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

fs::path DriveConnector::protected_directory() const { return protected_dir_ ? *protected_dir_ : data_dir(); }

ordered_json DriveConnector::download_file(const ToolCall& call) {
  const std::string file_id = call.str("file_id");
  const std::string destination_dir = call.str("destination_dir");
  const bool org = org_delivery();
  const DownloadDeliveryConfig config = delivery_config();

  const DriveFile metadata = fetch_drive([&] { return client_->get_file_metadata(file_id); });
  const fs::path destination = local_destination(metadata, destination_dir);
  const std::string name = destination.filename().string();
  const std::string delivery = org ? org_delivery_word(config, metadata.size) : "local_disk";

  const std::string owners = [&] {
    std::string joined;
    for (const auto& owner : metadata.owners) joined += (joined.empty() ? "" : ", ") + owner;
    return joined.empty() ? std::string("(unknown)") : joined;
  }();
  PreviewFields new_info =
      download_delivery_preview(org, config, metadata.size, "file", "Saved to", destination);
  const std::string details = download_delivery_details(org, "file");

  // Both prefetches only enrich the card; a failure leaves it plainer.
  DriveThumbnail thumbnail;
  if (!metadata.thumbnail_link.empty()) {
    try {
      thumbnail = client_->fetch_thumbnail(metadata.thumbnail_link);
    } catch (const std::exception&) {
      thumbnail = {};
    }
  }
  // The bytes the download saves, whatever type the file is labelled.
  documents::ScanText scan;
  try {
    scan = documents::scan_content(client_->download_prefix(metadata, documents::MAX_SCAN_BYTES));
  } catch (const std::exception&) {
    scan = {{}, false, std::string(documents::NOT_FETCHED)};
  }

  policy::GateRequest request = gated_request(call);
  request.tool_name = "Download Drive File";
  request.summary = "Download \"" + name + "\" to " + destination.parent_path().string();
  request.sender = owners;
  request.raw_data = json(metadata.to_json());
  request.raw_form = policy::RawDataForm::Records;
  request.filtered_data = nullptr;
  request.gate = "review";
  request.preview = {{"File", name},
                     {"Owner", owners},
                     {"Size", with_thousands(metadata.size) + " bytes"},
                     {"Modified", metadata.modified_time.empty() ? std::string("(unknown)") : metadata.modified_time}};
  request.new_info = std::move(new_info);
  request.details_text = details;
  request.preview_bytes = thumbnail.data;
  request.preview_mime_type = thumbnail.data.empty() ? std::string() : thumbnail.mime_type;
  apply_content_scan(request, scan);
  json blocks = documents::preview_blocks_for(details, scan.text);
  if (!blocks.empty()) request.preview_blocks = std::move(blocks);
  request.pii_already_reviewed = pii_already_reviewed(file_id, metadata.modified_time);
  request.args = json{{"file_id", file_id}, {"destination_dir", destination_dir}};
  request.delivery = delivery;

  ordered_json decided = gate(std::move(request));
  if (is_pending_result(decided)) return decided;

  if (org) return deliver_org_download(file_id, metadata.size);
  // Saved under the name and in the folder the card showed, whatever the
  // file is called by now; the folder is checked again at the write.
  const DriveFileBytes fetched = fetch_drive([&] { return client_->download_file_bytes(file_id); });
  const std::uint64_t size = fetch_drive([&] {
    try {
      return save_approved_download(destination, fetched.data, destination_dir, protected_directory(), "files");
    } catch (const std::system_error& e) {
      throw DriveClientError("download_file: could not write to " + quote_text(destination.string()) + ": " +
                             e.code().message() + ". Choose a different destination_dir.");
    }
  });
  get_logger("corvane.drive")->info("download_file {} -> {} ({} bytes)", file_id, destination.string(), size);
  return DownloadedFile{.path = destination,
                        .name = name,
                        .size_bytes = static_cast<std::int64_t>(size),
                        .truncated = false}
      .to_json();
}

ordered_json DriveConnector::deliver_org_download(const std::string& file_id, std::int64_t metadata_size) {
  const DownloadDeliveryConfig config = delivery_config();
  check_org_deliverable(config, metadata_size, "file");
  // An export's size is only known once fetched; deliver_org judges it again.
  DriveFileBytes fetched = fetch_drive([&] { return client_->download_file_bytes(file_id); });
  const std::string mime_type = fetched.mime_type.empty() ? std::string("application/octet-stream") : fetched.mime_type;
  OrgDeliveryRequest delivery_request{fetched.name, mime_type, std::move(fetched.data), nullptr,
                                      attributes().download_base_url};
  DownloadStagingStore& store = staging_store_ ? *staging_store_ : get_download_staging_store();
  return deliver_org(config, delivery_request, *clock(), store);
}

}  // namespace corvane::connectors
