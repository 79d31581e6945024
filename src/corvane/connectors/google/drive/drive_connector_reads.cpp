// Drive's reading tools: the audited listings and the content read behind
// the review card, plus the connector's memory of its own creations and
// writes. Every text that reaches the card or the assistant has passed the
// drive privacy filter first; bytes of a binary file never reach the
// assistant through a content read.
#include "corvane/connectors/google/drive/drive_connector.hpp"

#include "corvane/approvals/approval_record.hpp"
#include "corvane/connectors/google/drive/drive_connector_internal.hpp"
#include "corvane/connectors/record_list.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/privacy/privacy_filter.hpp"
#include "corvane/text/quoted_text.hpp"

namespace corvane::connectors {

using nlohmann::json;
using nlohmann::ordered_json;

using drive::first_chars;
using drive::join;
using drive::owners_or_unknown;

namespace {

// The filter and policy calls below look up their categories under this one group; the category
// alone (file_content, file_metadata, file_list, folder_structure) tells them apart.
constexpr std::string_view GROUP = "drive_privacy";
// What the card shows of a content read.
constexpr std::size_t CARD_TEXT_CHARS = 2000;

// A note's text is filtered as file_content, like the main text, so a coloured passage cannot
// carry out words the body's filter holds back. The hex colour passes unchanged. No notes give an
// empty array, though get_file_content leaves the key out in that case.
ordered_json color_notes(const std::vector<ColorNote>& notes) {
  ordered_json list = ordered_json::array();
  for (const auto& note : notes) {
    list.push_back({{"text", apply_text(GROUP, "file_content", note.text)}, {"hex", note.hex}});
  }
  return list;
}

}  // namespace

// The base class and client_ are set up before the body runs, so declare_tools() works on a
// connector that already holds its client.
DriveConnector::DriveConnector(std::shared_ptr<DriveClient> client)
    : ConnectorFrame("drive", "Drive", std::string("Drive fetch failed: ")), client_(std::move(client)) {
  declare_tools();
}

// --- Own creations and writes ---------------------------------------------------

std::set<std::string> DriveConnector::session_created_ids() const {
  // The set is copied under the lock, so callers read a snapshot that later creations do not
  // change.
  std::lock_guard lock(state_mutex_);
  return session_created_ids_;
}

// An empty id is dropped, so the set holds only ids that can name a file. Noting the same id twice
// changes nothing.
void DriveConnector::note_created(const std::string& file_id) {
  if (file_id.empty()) return;
  std::lock_guard lock(state_mutex_);
  session_created_ids_.insert(file_id);
}

std::map<std::string, std::string> DriveConnector::own_write_revisions() const {
  std::lock_guard lock(state_mutex_);
  return own_write_revisions_;
}

// Remembers the modified time a write left behind, which pii_already_reviewed later compares. A
// caller without the time passes an empty one and it is fetched here. A failed fetch is logged and
// not thrown, so the caller still returns its write's result.
void DriveConnector::note_own_write(const std::string& file_id, const std::string& modified_time) {
  std::string time = modified_time;
  if (time.empty()) {
    try {
      time = client_->get_file_metadata(file_id).modified_time;
    } catch (const std::exception&) {
      // The write already happened; without the time the next read is
      // simply reviewed as usual.
      get_logger("corvane.connectors.drive")->warn("_note_own_write: metadata re-fetch failed for {}", file_id);
      return;
    }
  }
  // An unknown time is not stored, and any earlier entry for the file stays as it was.
  if (time.empty()) return;
  // The lock is taken only now, after any fetch, so a slow answer from Drive does not block other
  // users of the state. The newest write replaces the one before.
  std::lock_guard lock(state_mutex_);
  own_write_revisions_[file_id] = time;
}

// True only when the file still has the exact time recorded after the connector's own write. If a
// write left T1 and someone's edit moves the file to T2, the texts differ and the answer is false.
// An empty time matches nothing.
bool DriveConnector::pii_already_reviewed(const std::string& file_id, const std::string& modified_time) const {
  if (modified_time.empty()) return false;
  std::lock_guard lock(state_mutex_);
  const auto found = own_write_revisions_.find(file_id);
  return found != own_write_revisions_.end() && found->second == modified_time;
}

// Fills only what gated calls share; the caller must still set the gate, the card's fields and the
// data before passing it to gate().
policy::GateRequest DriveConnector::gated_request(const ToolCall& call) const {
  policy::GateRequest request;
  request.tool = call.tool;
  request.call_args = call.call_args;
  // A copy as it stands now: the gate may evaluate it again later.
  request.session_created_ids = session_created_ids();
  return request;
}

// --- Listings --------------------------------------------------------------------

ordered_json DriveConnector::list_files(const ToolCall& call) {
  // Taken before the fetch, so the audit entry's start covers the time spent waiting for Drive.
  const auto started = start_time();
  const std::string query = call.str("query");
  const auto files = fetch_drive([&] { return client_->list_files(query, call.value("max_results")); });
  // The entry records the query and the number of results, not the files found.
  auto_audit(call.tool, "Search Drive Files", "List files: query=" + quote_text(query),
             std::to_string(files.size()) + " result(s)", started);
  return apply_list(GROUP, "file_list", record_list(files));
}

ordered_json DriveConnector::get_file_metadata(const ToolCall& call) {
  const auto started = start_time();
  const std::string file_id = call.str("file_id");
  const DriveFile file = fetch_drive([&] { return client_->get_file_metadata(file_id); });
  auto_audit(call.tool, "Get Drive File Info", "Get metadata: " + file.name, owners_or_unknown(file), started);
  // Any policy other than "allow" reduces the answer to the id, so there is no partly filtered
  // record here.
  if (category_policy(GROUP, "file_metadata") == "allow") return file.to_json();
  return ordered_json{{"id", file.id}};
}

ordered_json DriveConnector::list_folder(const ToolCall& call) {
  const auto started = start_time();
  const std::string folder_id = call.str("folder_id");
  const auto files = fetch_drive([&] { return client_->list_folder(folder_id, call.value("max_results")); });
  auto_audit(call.tool, "List Drive Folder", "List folder: " + folder_id, std::to_string(files.size()) + " item(s)",
             started);
  // Folder listings have their own category, so their policy can differ from the one for search
  // results.
  return apply_list(GROUP, "folder_structure", record_list(files));
}

ordered_json DriveConnector::list_shared_drives(const ToolCall& call) {
  const auto started = start_time();
  const auto drives = fetch_drive([&] { return client_->list_shared_drives(call.value("max_results")); });
  auto_audit(call.tool, "List Shared Drives", "List Shared Drives", std::to_string(drives.size()) + " drive(s)",
             started);
  return record_list(drives);
}

// --- Reading content -----------------------------------------------------------------

namespace {

// `held` is the number of bytes received before the cut; exactly 1 gives "byte", while 0 and the
// rest give "bytes".
std::string time_cut_note(std::size_t held) {
  return "Only part of this file was read: Drive sent " + with_thousands(static_cast<std::int64_t>(held)) +
         (held == 1 ? " byte" : " bytes") +
         " and then no more within the time one call may spend on it, so the rest is not shown.";
}

}  // namespace

ordered_json DriveConnector::get_file_content(const ToolCall& call) {
  const std::string file_id = call.str("file_id");
  const DriveFileContent content = fetch_drive([&] { return client_->get_file_content(file_id); });
  const DriveFile& file = content.file;
  const std::string name = file.name.empty() ? file_id : file.name;

  // Text wins when there is any. Bytes without text become a line giving their count, so 5120
  // bytes read as "5120 bytes" and the bytes themselves stay out of the result. With neither, a
  // fixed phrase stands in.
  std::string raw = content.content_text;
  if (raw.empty() && !content.content_bytes.empty()) {
    raw = "[binary content \u2014 " + std::to_string(content.content_bytes.size()) +
          " bytes; use drive_download_file to save it]";
  } else if (raw.empty()) {
    raw = "(no content)";
  }
  // Filtered once and reused for the result, the card and the scan, so all three work from the
  // same text.
  const std::string released = apply_text(GROUP, "file_content", raw);
  const std::string content_policy = category_policy(GROUP, "file_content");

  // A value that comes out of the filter empty is shown as "(unknown)", so the card does not tell
  // a missing value from one filtered to nothing.
  const auto metadata_line = [](const std::string& value) {
    std::string shown = apply_text(GROUP, "file_metadata", value);
    return shown.empty() ? std::string("(unknown)") : shown;
  };
  PreviewFields preview = {{"File", metadata_line(name)},
                           {"Owner", metadata_line(join(file.owners, ", "))},
                           {"Size", metadata_line(file.size == 0 ? std::string() : std::to_string(file.size))},
                           {"Modified", metadata_line(file.modified_time)}};

  ordered_json data = {{"file_id", file_id}, {"content", released}};
  if (!content.highlights.empty()) data["highlights"] = color_notes(content.highlights);
  if (!content.text_colors.empty()) data["text_colors"] = color_notes(content.text_colors);
  if (content.cut_by_time) {
    // Neither the person nor the assistant may take a prefix for the file.
    const std::string cut = time_cut_note(content.content_text.size() + content.content_bytes.size());
    preview.emplace_back("Read", cut);
    data["note"] = cut;
  }

  policy::GateRequest request = gated_request(call);
  request.tool_name = "Read Drive File";
  request.summary = "Read \"" + name + "\"";
  request.sender = owners_or_unknown(file);
  // The content as fetched, before the filter; what is meant for the assistant goes in
  // filtered_data.
  request.raw_data = json(content.to_json());
  request.raw_form = policy::RawDataForm::Records;
  request.filtered_data = std::move(data);
  request.gate = "review";
  request.preview = std::move(preview);
  // The limit counts characters, not bytes: 2000 two-byte letters take 4000 bytes and are all
  // shown.
  request.details_text = first_chars(released, CARD_TEXT_CHARS);
  // The scan covers all that is released, not only what the card shows: an
  // auto-accept rule must not let personal data further down out unasked.
  request.pii_scan_text = released;
  request.visibility = PreviewFields{{"File metadata", category_policy(GROUP, "file_metadata")},
                                     {"Document content", content_policy}};
  // Only a complete PDF the person may see in full is rendered on the card.
  if (!content.content_bytes.empty() && !content.truncated && file.mime_type == "application/pdf" &&
      content_policy == "allow") {
    // These bytes have not been through the text filter, which is why any policy but "allow" keeps
    // them off the card.
    request.pdf_bytes = content.content_bytes;
  }
  // The time comes from the same answer as the content, so the comparison is about the revision
  // that was read.
  request.pii_already_reviewed = pii_already_reviewed(file_id, file.modified_time);
  request.args = json{{"file_id", file_id}};
  return gate(std::move(request));
}

}  // namespace corvane::connectors
