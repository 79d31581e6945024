// drive_upload_file: a new Drive file from a local path or from inline
// base64. Before the card the file is read (a local one only up to
// 5,000,000 bytes) for an image preview and for the text the personal-data
// scan sees; personal data found there overrides a matching rule, since an
// upload moves the person's data out of the machine. A local path inside
// the daemon's data directory is refused before the card and again after
// approval: an approved upload from there would move the daemon's
// credentials and audit log into Drive under an innocent name.
#include <nlohmann/json.hpp>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "corvane/approvals/approval_record.hpp"
#include "corvane/connectors/connector_frame_delivery.hpp"
#include "corvane/connectors/google/drive_connector.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/documents/document_text.hpp"
#include "corvane/errors.hpp"
#include "corvane/logging.hpp"
#include "corvane/quoted_text.hpp"
#include "corvane/unicode_text.hpp"

namespace corvane::connectors {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Local files past this are neither previewed nor scanned.
constexpr std::uintmax_t LOCAL_PREVIEW_MAX_BYTES = 5'000'000;
constexpr const char* DETAILS = "The file above will be uploaded to the destination shown.";

struct UploadPreview {
  std::string display_name;
  std::string source;
  std::string sender;
  std::int64_t size = 0;
  std::string image;
  std::string image_type;
  std::string scan_text;

  // An image previews on the card; every type gives what text it has.
  void take(const std::string& bytes, const std::string& mime_type) {
    if (mime_type.starts_with("image/")) {
      image = bytes;
      image_type = mime_type;
    }
    scan_text = documents::extract_text(bytes, mime_type);
  }
};

std::string read_whole(const fs::path& path, std::uintmax_t size) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "open");
  std::string bytes(static_cast<std::size_t>(size), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (in.bad()) throw std::system_error(errno, std::generic_category(), "read");
  return bytes;
}

}  // namespace

json DriveConnector::upload_file(const ToolCall& call) {
  const std::string local_path = call.str("local_path");
  const std::string content_base64 = call.str("content_base64");
  const std::string name = call.str("name");
  const std::string parent_folder_id = call.str("parent_folder_id");
  const bool from_path = !trim_unicode_space(local_path).empty();
  if (from_path == !trim_unicode_space(content_base64).empty()) {
    throw InvalidValueError("drive_upload_file: provide exactly one of local_path or content_base64");
  }
  const std::string trimmed_name(trim_unicode_space(name));

  UploadPreview preview;
  fs::path path;
  if (from_path) {
    // The same file the client will upload.
    path = client_->local_path(local_path);
    refuse_data_directory_source(path, local_path, protected_directory(), "local_path", "uploaded");
    preview.display_name = trimmed_name.empty() ? path.filename().string() : trimmed_name;
    std::error_code error;
    const bool regular = fs::is_regular_file(path, error);
    const std::uintmax_t size = regular ? fs::file_size(path, error) : 0;
    preview.size = error ? 0 : static_cast<std::int64_t>(size);
    preview.source = local_path;
    preview.sender = "(local file)";
    const auto mime_type = documents::guess_mime_type(preview.display_name);
    if (mime_type && documents::is_prefetch_worthy(*mime_type) && preview.size >= 1 &&
        static_cast<std::uintmax_t>(preview.size) <= LOCAL_PREVIEW_MAX_BYTES) {
      try {
        preview.take(read_whole(path, static_cast<std::uintmax_t>(preview.size)), *mime_type);
      } catch (const std::exception& e) {
        get_logger("corvane.connectors.drive")
            ->warn("drive_upload_file: failed to read {} for preview/PII scan: {}", quote_text(local_path), e.what());
      }
    }
  } else {
    preview.display_name = trimmed_name.empty() ? "(unnamed file)" : trimmed_name;
    // Invalid input counts as no bytes here; the client refuses it after
    // approval with its own text.
    const std::string bytes = base64_decode_strict(trim_unicode_space(content_base64)).value_or(std::string());
    preview.size = static_cast<std::int64_t>(bytes.size());
    preview.source = "inline content";
    preview.sender = "(inline content)";
    const auto mime_type = trimmed_name.empty() ? std::nullopt : documents::guess_mime_type(trimmed_name);
    if (mime_type && !bytes.empty()) preview.take(bytes, *mime_type);
  }

  policy::GateRequest request = gated_request(call);
  request.gate = "popup";
  request.tool_name = "Upload File to Drive";
  request.summary = "Upload \"" + preview.display_name + "\" to Drive";
  request.sender = preview.sender;
  request.raw_data = json{{"local_path", local_path}, {"name", preview.display_name}, {"size_bytes", preview.size}};
  request.preview = {{"File", preview.display_name},
                     {"Source", preview.source},
                     {"Size", with_thousands(preview.size) + " bytes"},
                     {"Folder", parent_folder_id.empty() ? "My Drive (root)" : parent_folder_id}};
  request.details_text = DETAILS;
  request.preview_bytes = std::move(preview.image);
  request.preview_mime_type = std::move(preview.image_type);
  request.preview_blocks = documents::preview_blocks_for(DETAILS, preview.scan_text);
  request.upload_pii_scan_text = preview.scan_text;
  request.args = json{{"local_path", local_path},
                      {"name", name},
                      {"parent_folder_id", parent_folder_id},
                      {"content_base64", content_base64}};
  json decided = gate(std::move(request));
  if (is_pending_result(decided)) return decided;
  // The path may have become a link into the data directory while the card
  // waited.
  if (from_path) refuse_data_directory_source(path, local_path, protected_directory(), "local_path", "uploaded");

  const UploadedFile uploaded =
      fetch_drive([&] { return client_->upload_file(local_path, name, parent_folder_id, content_base64); });
  if (!uploaded.id.empty()) {
    note_created(uploaded.id);
    note_own_write(uploaded.id);
  }
  return json(uploaded.to_json());
}

}  // namespace corvane::connectors
