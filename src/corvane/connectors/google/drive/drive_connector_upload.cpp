// drive_upload_file: a new Drive file from a local path or from inline
// base64. Before the card the file is read once: its bytes give the image
// preview and the text the personal-data scan sees, their type taken from
// the bytes themselves, and personal data found there overrides a matching
// rule, since an upload moves the person's data out of the machine. What
// is uploaded is what was read: the bytes themselves up to the preview
// bound, and past it the file read through before the card but not kept,
// each chunk held to its digest from then as it is read again, and which
// no rule may pass unseen because nothing in it was scanned. Content that
// carries one of the daemon's live secrets is refused before the card,
// whatever path or view reached it.
//
// Refused before the card: a local path on a server install (the daemon's
// disk is not the person's), a path that is not a regular file, a path
// inside the daemon's data directory, whose credentials and audit log must
// never reach Drive under an innocent name, and a system file (/proc, /sys,
// /dev), whose bytes are the daemon's own state.
#include <nlohmann/json.hpp>

#include <filesystem>

#include "corvane/approvals/approval_record.hpp"
#include "corvane/connectors/content_scan.hpp"
#include "corvane/connectors/google/drive/drive_connector.hpp"
#include "corvane/connectors/local_files.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/documents/document_text.hpp"
#include "corvane/documents/upload_scan.hpp"
#include "corvane/errors.hpp"
#include "corvane/text/quoted_text.hpp"
#include "corvane/text/shown_text.hpp"
#include "corvane/text/unicode_text.hpp"

namespace corvane::connectors {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Local files past this are not read before the card: neither previewed
// nor scanned, nor kept in memory.
constexpr std::uint64_t LOCAL_PREVIEW_MAX_BYTES = documents::MAX_SCAN_BYTES;
constexpr const char* DETAILS = "The file above will be uploaded to the destination shown.";

struct UploadPreview {
  // The name the file gets in Drive.
  std::string display_name;
  std::string source;
  std::string sender;
  std::int64_t size = 0;
  std::string image;
  std::string image_type;
  documents::ScanText scan;
  // What the card says when the scan read the bytes whole.
  std::string whole_line;

  // An image previews on the card; every type gives what text it has. The
  // bytes decide the type, whatever the file is called.
  void take(const std::string& bytes) {
    const std::optional<std::string> type = documents::detect_mime_type(bytes);
    if (type && type->starts_with("image/")) {
      image = bytes;
      image_type = *type;
    }
    scan = documents::scan_content(bytes);
    whole_line = whole_scan_line(bytes);
  }
};

}  // namespace

ordered_json DriveConnector::upload_file(const ToolCall& call) {
  const std::string local_path = call.str("local_path");
  // Read in place: the call already holds the content, and a waiting call
  // must not hold it twice.
  const json& content_value = call.value("content_base64");
  static const std::string no_content;
  const std::string& content_base64 =
      content_value.is_string() ? content_value.get_ref<const std::string&>() : no_content;
  const std::string name = call.str("name");
  const std::string parent_folder_id = call.str("parent_folder_id");
  const bool from_path = !trim_unicode_space(local_path).empty();
  if (from_path == !trim_unicode_space(content_base64).empty()) {
    throw InvalidValueError("drive_upload_file: provide exactly one of local_path or content_base64");
  }
  const std::string trimmed_name(trim_unicode_space(name));
  // A name Drive gives the file: no character in it may hide or reorder
  // what the card shows, or make two names look alike.
  refuse_hidden_characters_in_name(trimmed_name, "name");
  std::optional<std::string> inline_bytes;
  if (!from_path) {
    // What can only fail is refused before anyone is asked.
    if (trimmed_name.empty()) {
      throw InvalidValueError("drive_upload_file: content_base64 needs a name, the file's name in Drive.");
    }
    inline_bytes = base64_decode_strict(trim_unicode_space(content_base64));
    if (!inline_bytes) {
      throw InvalidValueError("drive_upload_file: content_base64 is not standard base64 (A-Z, a-z, 0-9, \"+\", "
                              "\"/\", padded with \"=\"); nothing was uploaded.");
    }
  }
  Audience destination = folder_destination(call, "parent_folder_id", parent_folder_id);

  UploadPreview preview;
  fs::path path;
  LocalFileContent content;
  if (from_path) {
    refuse_local_files_on_server(org_delivery(), "local_path",
                                 "Send the file's bytes as content_base64, with a name, instead.");
    // The same file the client would upload.
    path = client_->local_path(local_path);
    SourceFile file = open_source_file(path, local_path, protected_directory(), "local_path", "uploaded");
    content = read_source_file(file, local_path, "local_path", "uploaded", LOCAL_PREVIEW_MAX_BYTES,
                               DriveClient::UPLOAD_CHUNK_BYTES);
    // The file its links led to, whole: what the card shows is what is read.
    path = file.path();
    preview.display_name = trimmed_name.empty() ? path.filename().string() : trimmed_name;
    preview.size = static_cast<std::int64_t>(content.size);
    preview.source = path.string();
    preview.sender = "(local file)";
    if (content.bytes) {
      preview.take(*content.bytes);
      // A secret inside a document's packed text is carried all the same.
      refuse_live_secrets(preview.scan.text, &local_path, "local_path", "uploaded");
    } else {
      preview.scan = documents::too_large_to_scan();
    }
  } else {
    preview.display_name = trimmed_name;
    const std::string& bytes = *inline_bytes;
    preview.size = static_cast<std::int64_t>(bytes.size());
    preview.source = "inline content";
    preview.sender = "(inline content)";
    refuse_live_secrets(bytes, nullptr, "content_base64", "uploaded");
    preview.take(bytes);
    refuse_live_secrets(preview.scan.text, nullptr, "content_base64", "uploaded");
    content.sha256 = sha256_hex(bytes);
    inline_bytes.reset();  // scanned: the call holds the base64 already
  }

  policy::GateRequest request = gated_request(call);
  request.gate = "popup";
  request.tool_name = "Upload File to Drive";
  request.summary = "Upload \"" + preview.display_name + "\" to Drive";
  request.sender = preview.sender;
  request.raw_data = json{{"local_path", from_path ? path.string() : local_path},
                          {"name", preview.display_name},
                          {"size_bytes", preview.size}};
  if (destination.beyond_me) {
    request.outward.push_back({policy::CallEffect::Audience, "Folder", std::move(destination.who)});
  } else {
    request.destinations = {{"Folder", std::move(destination.who)}};
  }
  request.preview = {{"File", preview.display_name},
                     {"Source", preview.source},
                     {"Size", with_thousands(preview.size) + " bytes"}};
  request.details_text = DETAILS;
  request.preview_bytes = std::move(preview.image);
  request.preview_mime_type = std::move(preview.image_type);
  request.preview_blocks = documents::preview_blocks_for(DETAILS, preview.scan.preview_text());
  // Nothing unscanned leaves on a rule: a person decides.
  const bool scanned_whole = preview.scan.complete;
  apply_content_scan(request, std::move(preview.scan), std::move(preview.whole_line));
  // What the rules read: no rule reads the content, which the call holds already.
  request.args = json{{"local_path", local_path}, {"name", name}, {"parent_folder_id", parent_folder_id}};
  // A decision holds for these bytes only: a repeated call that reads other
  // content neither joins this card nor takes its decision.
  request.call_args["upload_sha256"] = content.sha256;
  ordered_json decided = gate(std::move(request));
  if (is_pending_result(decided)) return decided;

  UploadedFile uploaded;
  if (!from_path) {
    uploaded = fetch_drive([&] { return client_->upload_file(local_path, name, parent_folder_id, content_base64); });
  } else if (content.bytes) {
    uploaded = fetch_drive([&] { return client_->upload_bytes(preview.display_name, parent_folder_id, *content.bytes); });
  } else {
    // Opened again with the same checks; its identity decides the rest.
    SourceFile file = open_source_file(path, local_path, protected_directory(), "local_path", "uploaded");
    try {
      uploaded = fetch_drive([&] {
        return client_->upload_checked_file(file, preview.display_name, parent_folder_id, content.size,
                                            content.chunk_sha256);
      });
    } catch (const RefusalError& changed) {
      // Said to the assistant, with the path it gave.
      throw RefusalError("local_path " + quote_text(local_path) + ": " + changed.what() +
                         ". Call the tool again to review the file as it is now.");
    }
  }
  if (!uploaded.id.empty()) {
    note_created(uploaded.id);
    // Its content passed the card's scan whole; an unscanned one did not.
    if (scanned_whole) note_own_write(uploaded.id);
  }
  return uploaded.to_json();
}

}  // namespace corvane::connectors
