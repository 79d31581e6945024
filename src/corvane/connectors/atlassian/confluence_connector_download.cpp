// confluence_download_attachment: the card promises where the attachment
// goes (a local folder, or inline bytes or a one-time link on an org
// install), the gate decides, and only then is anything saved or delivered.
// The bytes are fetched once before the card, to disk and within bounds
// (DownloadPin): the preview, the scan and the decision are of exactly the
// bytes saved or delivered after it; an attachment past the bounds is left
// to a person as too large to scan and held, when read again after
// approval, to the bytes read before and the size the card showed.
//
// A local save never lands in the daemon's own data directory: on a
// separated install the daemon writes with its service account's rights,
// and an assistant-chosen folder there could replace settings, credentials
// or the audit log with a page's attachment. The save goes to the path the
// card showed through the one save function (save_file.hpp).
#include <algorithm>
#include <chrono>
#include <functional>
#include <system_error>

#include "corvane/approvals/approval_record.hpp"
#include "corvane/connectors/atlassian/confluence_connector.hpp"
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
using nlohmann::ordered_json;

fs::path ConfluenceConnector::protected_directory() const { return protected_dir_ ? *protected_dir_ : data_dir_path(); }

ordered_json ConfluenceConnector::download_attachment(const ToolCall& call) {
  const std::string page_id = call.str("page_id");
  const std::string attachment_name = call.str("attachment_name");
  refuse_control_characters(attachment_name, "attachment_name");
  const std::string destination_dir = call.str("destination_dir");
  const bool org = org_delivery();
  const DownloadDeliveryConfig config = delivery_config();

  const confluence::ConfluencePage page = fetch_confluence([&] { return client_->get_page(page_id); });
  const auto attachments = fetch_confluence([&] { return client_->list_attachments(page_id, 50); });
  const auto found = std::find_if(attachments.begin(), attachments.end(),
                                  [&](const confluence::ConfluenceAttachment& item) {
                                    return item.name == attachment_name || visible_file_name(item.name) == attachment_name;
                                  });
  if (found == attachments.end()) {
    throw RuntimeError("No attachment named " + quote_text(attachment_name) + " on page " + page_id);
  }
  const confluence::ConfluenceAttachment attachment = *found;

  // Computed in both modes, so a blank folder fails alike (the client's
  // error, unwrapped); only a local save is held to the data-directory rule.
  const fs::path destination = client_->resolve_attachment_destination(attachment.name, destination_dir);
  if (!org) refuse_data_directory_destination(destination, destination_dir, protected_directory(), "attachments");
  // What cannot be delivered is refused before anything is fetched.
  if (org) check_org_deliverable(config, attachment.size, "attachment");
  // Read before the card to disk, not memory, and only so far: past the
  // bounds the card says the file is too large to scan, at the size the
  // listing gives, and what is saved after approval is read again and must
  // begin with the bytes read here and have that size.
  auto pin = std::make_shared<DownloadPin>(KEEP_LIMIT_BYTES);
  const bool whole = fetch_confluence([&] {
    return client_->stream_attachment_bytes(page_id, attachment.attachment_id, [&pin](std::string_view piece) {
      pin->add(piece);
      return pin->size() < PIN_LIMIT_BYTES;
    }, pin_time_limit_);
  });
  const std::uint64_t pinned = pin->size();
  const std::string pinned_sha256 = pin->sha256();
  const auto size = static_cast<std::int64_t>(
      whole ? pinned : std::max<std::uint64_t>(pinned, static_cast<std::uint64_t>(std::max<std::int64_t>(0, attachment.size))));
  const std::string delivery = org ? org_delivery_word(config, size) : "local_disk";
  // Decided once: the save holds to what the card says.
  const bool replaces = !org && save_replaces_existing(destination);
  PreviewFields new_info =
      download_delivery_preview(org, config, size, "attachment", "Will save to", destination, replaces);
  const std::string details = download_delivery_details(org, "attachment");

  policy::GateRequest request;
  request.tool = call.tool;
  request.gate = "review";
  request.tool_name = "Download Confluence Attachment";
  request.summary = "Download attachment '" + attachment_name + "' from: " + (page.title.empty() ? page_id : page.title);
  request.sender = page.author.empty() ? page_id : page.author;
  request.raw_data = json(page.to_json());
  request.raw_form = policy::RawDataForm::Records;
  request.filtered_data = download_result_texts(org, destination, attachment.media_type);
  request.preview = {{"Title", page.title.empty() ? page_id : page.title},
                     {"Space", page.space_key.empty() ? std::string("(unknown)") : page.space_key},
                     {"Attachment", visible_file_name(attachment.name)},
                     {"Type", attachment.media_type},
                     {"Size", with_thousands(size) + " bytes"}};
  request.new_info = std::move(new_info);
  // Below the size bound, only the time bound stopped the read.
  attach_pinned_bytes(request, *pin, whole, details,
                      pinned < PIN_LIMIT_BYTES ? std::optional(pin_time_limit_) : std::nullopt);
  request.delivery = delivery;
  request.args = json{{"page_id", page_id}, {"attachment_name", attachment_name}};
  request.call_args = call.call_args;
  // A card that said "replaces" is not the one a new-file save was approved on.
  if (replaces) request.call_args["replaces_existing"] = true;

  ordered_json decided = gate(std::move(request));
  if (is_pending_result(decided)) return decided;

  const std::string name = destination.filename().string();
  // The bytes released: those kept when they are the whole, else the
  // attachment read again and held to what the card showed.
  const std::string changed = quote_text(attachment.name) + " changed after its card was shown; nothing was " +
                              (org ? "delivered" : "saved") + ". Call the tool again to review the new content.";
  const auto released = [&](const std::function<void(std::string_view)>& sink) {
    if (whole && pin->whole()) {
      pin->for_each_kept(sink);
      return;
    }
    std::uint64_t seen = 0;
    Sha256Stream prefix;
    fetch_confluence([&] {
      return client_->stream_attachment_bytes(page_id, attachment.attachment_id, [&](std::string_view piece) {
        if (piece.size() > static_cast<std::uint64_t>(size) - seen) throw RefusalError(changed);
        if (seen < pinned) {
          const auto head = piece.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), pinned - seen)));
          prefix.update(head);
          if (seen + head.size() == pinned && prefix.hex() != pinned_sha256) throw RefusalError(changed);
        }
        seen += piece.size();
        sink(piece);
        return true;
      }, std::chrono::milliseconds(0));
    });
    if (seen != static_cast<std::uint64_t>(size)) throw RefusalError(changed);
  };
  if (org) {
    std::string bytes;
    released([&bytes](std::string_view piece) { bytes += piece; });
    OrgDeliveryRequest delivery_request{name, attachment.media_type, bytes, nullptr, attributes().download_base_url};
    DownloadStagingStore& store = staging_store_ ? *staging_store_ : get_download_staging_store();
    return deliver_org(config, delivery_request, *clock(), store);
  }

  const std::uint64_t saved = save_approved_download(
      destination, destination_dir, protected_directory(), "attachments", static_cast<std::uint64_t>(size),
      whole ? std::optional(pinned_sha256) : std::nullopt, replaces,
      [&](NewLocalFile& file) { released([&file](std::string_view piece) { file.write(piece); }); });
  get_logger("corvane.confluence_client")->info("save_attachment_bytes: name={} size={}", name, saved);
  return confluence::SavedConfluenceAttachment{destination, name, static_cast<std::int64_t>(saved)}.to_json();
}

}  // namespace corvane::connectors
