// gmail_download_attachment: the card promises where the attachment goes
// (a local folder, or inline bytes or a one-time link on an org install),
// the gate decides, and only then is anything saved or delivered. Bytes
// fetched before the gate for the preview and the scan are reused after it.
//
// A local save never lands in the daemon's own data directory: an
// assistant-chosen folder there could replace settings, credentials or the
// audit log with a stranger's attachment. The save goes to the path the
// card showed, checked again at the write itself, every folder on the way
// opened without following links: a folder swapped for a link while the
// card waited cannot redirect it.
#include "corvane/connectors/google/gmail_connector.hpp"

#include <algorithm>
#include <system_error>

#include "corvane/approvals/approval_record.hpp"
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

fs::path GmailConnector::local_destination(const std::string& attachment_name,
                                           const std::string& destination_dir) const {
  // Raises the client's error for a blank folder, unwrapped: it reaches the
  // assistant as the generic failure text.
  // The client keeps only the name's last component ("attachment" for an
  // empty, "." or ".." one), so the file cannot leave the folder.
  fs::path destination = client_->resolve_attachment_destination(attachment_name, destination_dir);
  refuse_data_directory_destination(destination, destination_dir, protected_directory(), "attachments");
  return destination;
}

fs::path GmailConnector::protected_directory() const { return protected_dir_ ? *protected_dir_ : data_dir(); }

nlohmann::ordered_json GmailConnector::download_attachment(const ToolCall& call) {
  const std::string message_id = call.str("message_id");
  const std::string attachment_name = call.str("attachment_name");
  const std::string destination_dir = call.str("destination_dir");
  const bool org = org_delivery();
  const DownloadDeliveryConfig config = delivery_config();

  const GmailMessage message = fetch_gmail([&] { return client_->get_message(message_id); });
  const auto found = std::find_if(message.attachments.begin(), message.attachments.end(),
                                  [&](const Attachment& item) { return item.name == attachment_name; });
  if (found == message.attachments.end()) {
    throw RuntimeError("No attachment named " + quote_text(attachment_name) + " on message " + message_id);
  }
  const Attachment attachment = *found;

  // Computed in both modes, so a blank folder fails alike; only a local save
  // uses it, and only a local save is held to the data-directory rule.
  const fs::path destination = org ? client_->resolve_attachment_destination(attachment_name, destination_dir)
                                   : local_destination(attachment_name, destination_dir);
  const std::string delivery = org ? org_delivery_word(config, attachment.size) : "local_disk";

  const std::string subject = message.subject.empty() ? "(no subject)" : message.subject;
  const std::string size_text = with_thousands(attachment.size);
  PreviewFields new_info =
      download_delivery_preview(org, config, attachment.size, "attachment", "Will save to", destination);
  const std::string details = download_delivery_details(org, "attachment");

  std::optional<std::string> prefetched;
  // Whatever type it is labelled: the bytes decide what the scan reads.
  if (attachment.size <= PREFETCH_LIMIT_BYTES) {
    try {
      prefetched = fetch_gmail([&] { return client_->fetch_attachment_bytes(message_id, attachment.attachment_id); });
    } catch (const RuntimeError&) {
      // Without bytes the card shows no image and says the content was not
      // scanned; the bytes are fetched after approval instead.
    }
  }
  const FetchedScan fetched = scan_fetched(prefetched, attachment.size > PREFETCH_LIMIT_BYTES);

  policy::GateRequest request;
  request.tool = call.tool;
  request.gate = "review";
  request.tool_name = "Download Gmail Attachment";
  request.summary = "Download attachment '" + attachment_name + "' from: " + subject;
  request.sender = message.sender;
  request.raw_data = json(message.to_json());
  request.raw_form = policy::RawDataForm::Records;
  request.preview = {{"From", message.sender.empty() ? std::string("(unknown)") : message.sender},
                     {"Subject", subject},
                     {"Attachment", attachment.name},
                     {"Type", attachment.mime_type},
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
  request.args = json{{"message_id", message_id}, {"attachment_name", attachment_name}};
  request.call_args = call.call_args;

  nlohmann::ordered_json decided = gate(std::move(request));
  if (is_pending_result(decided)) return decided;

  auto fetch_bytes = [&] {
    return fetch_gmail([&] { return client_->fetch_attachment_bytes(message_id, attachment.attachment_id); });
  };
  if (org) {
    check_org_deliverable(config, attachment.size, "attachment");
    OrgDeliveryRequest delivery_request{attachment.name, attachment.mime_type, prefetched, fetch_bytes,
                                        attributes().download_base_url};
    DownloadStagingStore& store = staging_store_ ? *staging_store_ : get_download_staging_store();
    return deliver_org(config, delivery_request, *clock(), store);
  }

  // The bytes go to the path the card showed; the folder is checked again
  // at the write itself.
  const std::string bytes = prefetched ? *prefetched : fetch_bytes();
  const SavedAttachment saved = fetch_gmail([&] {
    try {
      const std::uint64_t size =
          save_approved_download(destination, bytes, destination_dir, protected_directory(), "attachments");
      get_logger("corvane.gmail")->info("save_attachment_bytes: name={} size={}", destination.filename().string(),
                                        size);
      return SavedAttachment{.path = destination,
                             .name = destination.filename().string(),
                             .size_bytes = static_cast<std::int64_t>(size)};
    } catch (const std::system_error& e) {
      throw GmailClientError("save_attachment_bytes: could not write to " + quote_text(destination.string()) + ": " +
                             e.code().message() + ". Choose a different destination_dir.");
    }
  });
  return nlohmann::ordered_json{{"path", saved.path.string()}, {"name", saved.name}, {"size_bytes", saved.size_bytes}};
}

}  // namespace corvane::connectors
