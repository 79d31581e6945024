// confluence_download_attachment: the card promises where the attachment
// goes (a local folder, or inline bytes or a one-time link on an org
// install), the gate decides, and only then is anything saved or delivered.
// Bytes fetched before the gate for the preview and the scan are reused
// after it.
//
// A local save never lands in the daemon's own data directory: on a
// separated install the daemon writes with its service account's rights,
// and an assistant-chosen folder there could replace settings, credentials
// or the audit log with a page's attachment. The save goes to the path the
// card showed, checked again at the write itself, every folder on the way
// opened without following links.
#include <algorithm>
#include <system_error>

#include "corvane/approvals/approval_record.hpp"
#include "corvane/connectors/atlassian/confluence_connector.hpp"
#include "corvane/connectors/connector_frame_delivery.hpp"
#include "corvane/connectors/content_scan.hpp"
#include "corvane/connectors/local_files.hpp"
#include "corvane/documents/document_text.hpp"
#include "corvane/logging.hpp"
#include "corvane/org/download_staging.hpp"
#include "corvane/paths.hpp"

namespace corvane::connectors {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

fs::path ConfluenceConnector::protected_directory() const { return protected_dir_ ? *protected_dir_ : data_dir(); }

ordered_json ConfluenceConnector::download_attachment(const ToolCall& call) {
  const std::string page_id = call.str("page_id");
  const std::string attachment_name = call.str("attachment_name");
  const std::string destination_dir = call.str("destination_dir");
  const bool org = org_delivery();
  const DownloadDeliveryConfig config = delivery_config();

  const confluence::ConfluencePage page = fetch_confluence([&] { return client_->get_page(page_id); });
  const auto attachments = fetch_confluence([&] { return client_->list_attachments(page_id, 50); });
  const auto found = std::find_if(attachments.begin(), attachments.end(),
                                  [&](const confluence::ConfluenceAttachment& item) { return item.name == attachment_name; });
  if (found == attachments.end()) {
    throw RuntimeError("No attachment named " + quote_text(attachment_name) + " on page " + page_id);
  }
  const confluence::ConfluenceAttachment attachment = *found;

  // Computed in both modes, so a blank folder fails alike (the client's
  // error, unwrapped); only a local save is held to the data-directory rule.
  const fs::path destination = client_->resolve_attachment_destination(attachment_name, destination_dir);
  if (!org) refuse_data_directory_destination(destination, destination_dir, protected_directory(), "attachments");
  const std::string delivery = org ? org_delivery_word(config, attachment.size) : "local_disk";

  const std::string size_text = with_thousands(attachment.size);
  PreviewFields new_info =
      download_delivery_preview(org, config, attachment.size, "attachment", "Will save to", destination);
  const std::string details = download_delivery_details(org, "attachment");

  std::optional<std::string> prefetched;
  // Whatever type it is labelled: the bytes decide what the scan reads.
  if (attachment.size <= PREFETCH_LIMIT_BYTES) {
    try {
      prefetched = fetch_confluence([&] { return client_->fetch_attachment_bytes(page_id, attachment.attachment_id); });
    } catch (const RuntimeError&) {
      // Without bytes the card shows no image and says the content was not
      // scanned; the bytes are fetched after approval instead.
    }
  }
  const FetchedScan fetched = scan_fetched(prefetched, attachment.size > PREFETCH_LIMIT_BYTES);

  policy::GateRequest request;
  request.tool = call.tool;
  request.gate = "review";
  request.tool_name = "Download Confluence Attachment";
  request.summary = "Download attachment '" + attachment_name + "' from: " + (page.title.empty() ? page_id : page.title);
  request.sender = page.author.empty() ? page_id : page.author;
  request.raw_data = json(page.to_json());
  request.raw_form = policy::RawDataForm::Records;
  request.preview = {{"Title", page.title.empty() ? page_id : page.title},
                     {"Space", page.space_key.empty() ? std::string("(unknown)") : page.space_key},
                     {"Attachment", attachment.name},
                     {"Type", attachment.media_type},
                     {"Size", size_text + " bytes"}};
  request.new_info = std::move(new_info);
  request.details_text = details;
  if (!fetched.image_type.empty()) {
    request.preview_bytes = *prefetched;
    request.preview_mime_type = fetched.image_type;
  }
  apply_content_scan(request, fetched.scan);
  json blocks = documents::preview_blocks_for(details, fetched.scan.text);
  if (!blocks.empty()) request.preview_blocks = std::move(blocks);
  request.delivery = delivery;
  request.args = json{{"page_id", page_id}, {"attachment_name", attachment_name}};
  request.call_args = call.call_args;

  ordered_json decided = gate(std::move(request));
  if (is_pending_result(decided)) return decided;

  auto fetch_bytes = [&] {
    return fetch_confluence([&] { return client_->fetch_attachment_bytes(page_id, attachment.attachment_id); });
  };
  if (org) {
    check_org_deliverable(config, attachment.size, "attachment");
    OrgDeliveryRequest delivery_request{attachment.name, attachment.media_type, prefetched, fetch_bytes,
                                        attributes().download_base_url};
    DownloadStagingStore& store = staging_store_ ? *staging_store_ : get_download_staging_store();
    return deliver_org(config, delivery_request, *clock(), store);
  }

  // The bytes go to the path the card showed; the folder is checked again
  // at the write itself.
  const std::string bytes = prefetched ? *prefetched : fetch_bytes();
  const confluence::SavedConfluenceAttachment saved = fetch_confluence([&] {
    try {
      const std::uint64_t size =
          save_approved_download(destination, bytes, destination_dir, protected_directory(), "attachments");
      get_logger("corvane.confluence_client")
          ->info("save_attachment_bytes: name={} size={}", destination.filename().string(), size);
      return confluence::SavedConfluenceAttachment{destination, destination.filename().string(),
                                                   static_cast<std::int64_t>(size)};
    } catch (const std::system_error& e) {
      throw confluence::ConfluenceClientError("save_attachment_bytes: could not write to " +
                                              quote_text(destination.string()) + ": " + e.code().message() +
                                              ". Choose a different destination_dir.");
    }
  });
  return saved.to_json();
}

}  // namespace corvane::connectors
