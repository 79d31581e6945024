// gmail_download_attachment: the card promises where the attachment goes
// (a local folder, or inline bytes or a one-time link on an org install),
// the gate decides, and only then is anything saved or delivered. The
// bytes are fetched once, before the card, and wait for the decision on
// disk (DownloadPin): the preview, the scan and the decision are of exactly
// the bytes saved or delivered after it.
//
// A local save never lands in the daemon's own data directory: an
// assistant-chosen folder there could replace settings, credentials or the
// audit log with a stranger's attachment. The save goes to the path the
// card showed through the one save function (save_file.hpp): a folder
// swapped for a link while the card waited refuses the save.
#include "corvane/connectors/google/gmail/gmail_connector.hpp"

#include <algorithm>
#include <limits>
#include <system_error>

#include "corvane/approvals/approval_record.hpp"
#include "corvane/connectors/connector_frame_delivery.hpp"
#include "corvane/connectors/content_scan.hpp"
#include "corvane/connectors/download_pin.hpp"
#include "corvane/connectors/local_files.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/org/download_staging.hpp"
#include "corvane/install/paths.hpp"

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

fs::path GmailConnector::protected_directory() const { return protected_dir_ ? *protected_dir_ : data_dir_path(); }

nlohmann::ordered_json GmailConnector::download_attachment(const ToolCall& call) {
  const std::string message_id = call.str("message_id");
  const std::string attachment_name = call.str("attachment_name");
  refuse_control_characters(attachment_name, "attachment_name");
  const std::string destination_dir = call.str("destination_dir");
  const bool org = org_delivery();
  const DownloadDeliveryConfig config = delivery_config();

  const GmailMessage message = fetch_gmail([&] { return client_->get_message(message_id); });
  const auto found = std::find_if(message.attachments.begin(), message.attachments.end(),
                                  [&](const Attachment& item) {
                                    return item.name == attachment_name || visible_file_name(item.name) == attachment_name;
                                  });
  if (found == message.attachments.end()) {
    throw RuntimeError("No attachment named " + quote_text(attachment_name) + " on message " + message_id);
  }
  const Attachment attachment = *found;

  // Computed in both modes, so a blank folder fails alike; only a local save
  // uses it, and only a local save is held to the data-directory rule.
  const fs::path destination = org ? client_->resolve_attachment_destination(attachment.name, destination_dir)
                                   : local_destination(attachment.name, destination_dir);
  const std::string subject = message.subject.empty() ? "(no subject)" : message.subject;
  // What cannot be delivered is refused before anything is fetched.
  if (org) check_org_deliverable(config, attachment.size, "attachment");
  // Gmail answers an attachment whole, within its own bound; from here on
  // the bytes wait for the decision on disk, not in memory.
  DownloadPin pin(std::numeric_limits<std::uint64_t>::max());
  {
    const std::string bytes =
        fetch_gmail([&] { return client_->fetch_attachment_bytes(message_id, attachment.attachment_id); });
    pin.add(bytes);
  }
  const auto size = static_cast<std::int64_t>(pin.size());
  const std::string delivery = org ? org_delivery_word(config, size) : "local_disk";
  // Decided once: the save holds to what the card says.
  const bool replaces = !org && save_replaces_existing(destination);
  PreviewFields new_info =
      download_delivery_preview(org, config, size, "attachment", "Will save to", destination, replaces);
  const std::string details = download_delivery_details(org, "attachment");

  policy::GateRequest request;
  request.tool = call.tool;
  request.gate = "review";
  request.tool_name = "Download Gmail Attachment";
  request.summary = "Download attachment '" + attachment_name + "' from: " + subject;
  request.sender = message.sender;
  request.raw_data = json(message.to_json());
  request.raw_form = policy::RawDataForm::Records;
  request.filtered_data = download_result_texts(org, destination, attachment.mime_type);
  request.preview = {{"From", message.sender.empty() ? std::string("(unknown)") : message.sender},
                     {"Subject", subject},
                     {"Attachment", visible_file_name(attachment.name)},
                     {"Type", attachment.mime_type},
                     {"Size", with_thousands(size) + " bytes"}};
  request.new_info = std::move(new_info);
  // Whatever type it is labelled: the bytes decide what the scan reads.
  attach_pinned_bytes(request, pin, true, details);
  request.delivery = delivery;
  request.args = json{{"message_id", message_id}, {"attachment_name", attachment_name}};
  request.call_args = call.call_args;
  // A card that said "replaces" is not the one a new-file save was approved on.
  if (replaces) request.call_args["replaces_existing"] = true;

  nlohmann::ordered_json decided = gate(std::move(request));
  if (is_pending_result(decided)) return decided;

  const std::string name = destination.filename().string();
  if (org) {
    OrgDeliveryRequest delivery_request{name, attachment.mime_type, pin.read_kept(), nullptr,
                                        attributes().download_base_url};
    DownloadStagingStore& store = staging_store_ ? *staging_store_ : get_download_staging_store();
    return deliver_org(config, delivery_request, *clock(), store);
  }

  const std::uint64_t saved = save_approved_download(
      destination, destination_dir, protected_directory(), "attachments", pin.size(), std::nullopt, replaces,
      [&pin](NewLocalFile& file) { pin.for_each_kept([&file](std::string_view piece) { file.write(piece); }); });
  get_logger("corvane.gmail")->info("save_attachment_bytes: name={} size={}", name, saved);
  return nlohmann::ordered_json{
      {"path", destination.string()}, {"name", name}, {"size_bytes", static_cast<std::int64_t>(saved)}};
}

}  // namespace corvane::connectors
