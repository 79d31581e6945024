// Drive's writes to existing files (overwrite, Doc from Markdown, Doc edit
// and format), moves, comments and blank files. Each gated write fetches
// the file first, so the card names it and its owners, asks the gate, and
// touches the service only on an allowed decision: a pending result goes
// back unchanged with nothing written. A write whose card showed the whole
// new content then records the file's new modification time, so the next
// read of that same revision is not held for a personal-data confirmation
// again; an edit or a format showed only a span, so it records nothing.
// An edit or format whose text spans a table or an image is refused before
// the card: the card shows only the text, the change would reach both.
#include "corvane/approvals/approval_record.hpp"
#include "corvane/connectors/google/drive/drive_connector.hpp"
#include "corvane/connectors/card_guard.hpp"
#include "corvane/connectors/google/drive/docs_positions.hpp"
#include "corvane/connectors/google/drive/docs_requests.hpp"
#include "corvane/connectors/google/drive/drive_connector_internal.hpp"
#include "corvane/connectors/google/common/google_api.hpp"
#include "corvane/errors.hpp"
#include "corvane/text/json_input.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/text/quoted_text.hpp"
#include "corvane/text/unicode_text.hpp"

namespace corvane::connectors {

using nlohmann::json;
using nlohmann::ordered_json;
using drive::first_chars;
using drive::owners_or_unknown;

namespace {

// What the card keeps of a long argument in raw_data.
constexpr std::size_t RAW_PREVIEW_CHARS = 200;

// How many places an edit or a format reaches, as its card says it, from
// the matches counted when the card was built.
// The occurrences a write changes, as its card counts them. A count that
// can only make the write fail (none, or several without replace_all) is
// refused before the card; the write then changes exactly this many.
std::pair<std::string, std::string> match_row(const ToolCall& call, bool replace_all, std::size_t count) {
  const std::string find_text = call.str("find_text");
  if (count == 0) {
    throw InvalidValueError(call.tool + ": find_text " + quote_text(find_text) +
                            " is not in the document, so there is nothing to change.");
  }
  const std::string n = std::to_string(count);
  if (count > 1 && !replace_all) {
    throw InvalidValueError(call.tool + ": find_text " + quote_text(find_text) + " matches " + n +
                            " places; add surrounding text to make it unique, or set replace_all to change all of "
                            "them.");
  }
  if (count == 1) return {"Match", "the one matching occurrence"};
  return {"Match", "all " + n + " occurrences (the change is refused if that count differs when it is made)"};
}

}  // namespace

policy::GateRequest DriveConnector::file_write_request(const ToolCall& call, const DriveFile& file,
                                                       std::string tool_name, std::string summary, Readers readers) {
  policy::GateRequest request = gated_request(call);
  request.gate = "popup";
  request.tool_name = std::move(tool_name);
  request.summary = std::move(summary);
  request.sender = owners_or_unknown(file);
  request.preview = {{"File", file.name}, {"Owner", owners_or_unknown(file)}};
  request.args = json{{"file_id", call.str("file_id")}};
  name_readers(request, file, readers);
  return request;
}

DriveConnector::Audience DriveConnector::audience_of(const std::string& file_id) {
  Audience audience;
  bool others = false;
  try {
    const std::string me = policy::lower_text(my_email());
    for (const auto& permission : client_->list_permissions(file_id)) {
      const bool mine = permission.type == "user" && !me.empty() && policy::lower_text(permission.email_address) == me;
      others = others || !mine;
      audience.who += (audience.who.empty() ? "" : ", ") + permission.who();
    }
  } catch (const std::exception& error) {
    // The card says it could not tell rather than naming nobody, and the
    // write counts as reaching anyone.
    get_logger("corvane.connectors.drive")->warn("list_permissions({}) failed: {}", file_id, error.what());
    audience.who = "(who can see it could not be read)";
    return audience;
  }
  if (audience.who.empty()) {
    audience.who = "(no one is listed)";
    return audience;
  }
  audience.beyond_me = others;
  return audience;
}

void DriveConnector::name_readers(policy::GateRequest& request, const DriveFile& file, Readers readers) {
  if (readers == Readers::Unnamed) return;
  Audience audience = audience_of(file.id);
  if (!audience.beyond_me) audience.who = "only you";
  if (readers == Readers::Written && audience.beyond_me) {
    request.outward.push_back({policy::CallEffect::Audience, "Readable by", std::move(audience.who)});
  } else {
    request.destinations.emplace_back("Readable by", std::move(audience.who));
  }
}

json DriveConnector::file_version(const DriveFile& file) {
  return {{"name", file.name}, {"trashed", file.trashed}, {"parents", file.parent_ids}, {"modifiedTime", file.modified_time}};
}

void DriveConnector::refuse_changed_file(const std::string& file_id, const json& shown, std::string_view not_done) {
  // Drive takes no precondition on these updates: the file is read again
  // just before, and one changed, moved, renamed or trashed since the card
  // that released the write is left alone.
  const DriveFile now = fetch_drive([&] { return client_->get_file_metadata(file_id); });
  const std::string target = shown_target("Drive file", shown.value("name", ""), file_id);
  const bool trashed = shown.value("trashed", false);
  if (now.trashed != trashed) {
    throw changed_after_card(target, not_done, now.trashed ? "it was put in the trash" : "it was taken out of the trash",
                             "file");
  }
  if (now.name != shown.value("name", "")) throw changed_after_card(target, not_done, "it was renamed", "file");
  if (json(now.parent_ids) != shown.value("parents", json::array())) {
    throw changed_after_card(target, not_done, "its folders changed", "file");
  }
  if (now.modified_time != shown.value("modifiedTime", "")) {
    throw changed_after_card(target, not_done, "it was changed", "file");
  }
}

DocMatches DriveConnector::refuse_spanning_match(const ToolCall& call, const std::string& operation,
                                                std::string_view effect) {
  const std::string find_text = call.str("find_text");
  const DocMatches matches =
      fetch_drive([&] { return client_->doc_matches(call.str("file_id"), find_text, operation); });
  const auto& between = matches.spanned;
  if (between.empty()) return matches;
  throw InvalidValueError(call.tool + ": find_text " + quote_text(find_text) + " spans " +
                          join_element_names(between) + " in the document, which " + std::string(effect) +
                          " with the text though the approval card shows only the text. Choose find_text that "
                          "lies on one side of it.");
}

std::string DriveConnector::folder_label(const std::string& folder_id) const {
  try {
    const std::string name = client_->get_file_metadata(folder_id).name;
    return name.empty() ? folder_id : name;
  } catch (const std::exception&) {
    // Only the card's wording depends on it.
    return folder_id;
  }
}

DriveConnector::Audience DriveConnector::folder_destination(const ToolCall& call, std::string_view argument,
                                                           const std::string& folder_id) {
  if (folder_id.empty()) return {"My Drive (root) \u2014 seen by you alone", false};
  const DriveFile folder = fetch_drive([&] {
    try {
      return client_->get_file_metadata(folder_id);
    } catch (const DriveClientError& error) {
      const bool missing = any_wrapped(error, [](const std::exception& e) {
        const auto* api = dynamic_cast<const GoogleApiError*>(&e);
        return api != nullptr && api->status() == 404;
      });
      if (!missing) throw;
      throw InvalidValueError(call.tool + ": " + std::string(argument) + " " + quote_text(folder_id) +
                              " names no Drive folder you can reach; drive_list_files and drive_list_folder list "
                              "folders and their ids.");
    }
  });
  if (folder.mime_type != "application/vnd.google-apps.folder") {
    throw InvalidValueError(call.tool + ": " + std::string(argument) + " " + quote_text(folder_id) + " is " +
                            quote_text(folder.name) + ", a file, not a folder.");
  }
  Audience audience = audience_of(folder_id);
  audience.who = (folder.name.empty() ? folder_id : folder.name) + " \u2014 seen by " + audience.who;
  return audience;
}

ordered_json DriveConnector::create_blank_file(const ToolCall& call) {
  const auto started = start_time();
  const std::string name = call.str("name");
  const std::string mime_type = call.str("mime_type");
  const CreatedFile created =
      fetch_drive([&] { return client_->create_blank_file(name, mime_type, call.str("parent_folder_id")); });
  note_created(created.id);
  auto_audit(call.tool, "Create Drive File", "Create: " + name + " (" + mime_type + ")", "id=" + created.id, started);
  return created.to_json();
}

ordered_json DriveConnector::write_file_content(const ToolCall& call) {
  const std::string file_id = call.str("file_id");
  const std::string content = call.str("content");
  const DriveFile file = fetch_drive([&] { return client_->get_file_metadata(file_id); });
  policy::GateRequest request = file_write_request(call, file, "Write Drive File", "Write to \"" + file.name + "\"", Readers::Written);
  request.details_text = content;
  request.raw_data = json{{"file", json(file.to_json())}, {"content_preview", first_chars(content, RAW_PREVIEW_CHARS)}};
  request.card_version = file_version(file);
  policy::GateOutcome decided = gate_write(std::move(request));
  if (is_pending_result(decided.value)) return decided.value;
  refuse_changed_file(file_id, decided.card_version, "written");
  const WrittenFile written = fetch_drive([&] { return client_->write_file_content(file_id, content); });
  note_own_write(file_id, written.modified_time);
  return written.to_json();
}

namespace {
// The heading over the Markdown as the assistant wrote it, below its rendering.
constexpr const char* MARKDOWN_SOURCE_LABEL = "Markdown source";

// A Doc's revision as its card read it, with the title the card showed.
json doc_version(const std::string& revision, const DriveFile& file) {
  return {{"revision_id", revision}, {"title", file.name}};
}

DocBase shown_doc(const json& version) {
  return DocBase{.revision_id = version.value("revision_id", ""), .title = version.value("title", "")};
}
}  // namespace

ordered_json DriveConnector::write_doc_content(const ToolCall& call) {
  const std::string file_id = call.str("file_id");
  const std::string markdown = call.str("markdown");
  const DriveFile file = fetch_drive([&] { return client_->get_file_metadata(file_id); });
  // The write replaces the document as it is now: it is written against
  // this revision or not at all.
  const std::string revision = fetch_drive([&] { return client_->document_revision(file_id); });
  policy::GateRequest request =
      file_write_request(call, file, "Write Google Doc", "Write rich content to \"" + file.name + "\"",
                         Readers::Written);
  request.details_text = markdown;
  // Rendered with the reading the writer walks, so the card shows what is
  // written, and as its source, which names every link target.
  if (!markdown.empty()) {
    request.preview_blocks = json::array({{{"type", "markdown"}, {"text", markdown}},
                                          {{"type", "heading"}, {"label", MARKDOWN_SOURCE_LABEL}},
                                          {{"type", "text"}, {"text", markdown}}});
  }
  request.raw_data = json{{"file", json(file.to_json())}, {"markdown_preview", first_chars(markdown, RAW_PREVIEW_CHARS)}};
  request.card_version = doc_version(revision, file);
  policy::GateOutcome decided = gate_write(std::move(request));
  if (is_pending_result(decided.value)) return decided.value;
  const DocBase shown = shown_doc(decided.card_version);
  const DocWrite written = fetch_drive([&] { return client_->write_doc_rich_content(file_id, markdown, shown); });
  note_own_write(file_id);
  return written.to_json();
}

ordered_json DriveConnector::docs_edit_content(const ToolCall& call) {
  const std::string file_id = call.str("file_id");
  const std::string find_text = call.str("find_text");
  const std::string replace_markdown = call.str("replace_markdown");
  const bool replace_all = call.boolean("replace_all");
  const DriveFile file = fetch_drive([&] { return client_->get_file_metadata(file_id); });
  const DocMatches matches = refuse_spanning_match(call, "edit_doc_content", "the replacement would delete");
  policy::GateRequest request = file_write_request(call, file, "Edit Google Doc", "Replace text in \"" + file.name + "\"", Readers::Written);
  request.preview.push_back(match_row(call, replace_all, matches.count));
  // One paragraph goes in inline; anything more breaks the line it lands in.
  const bool breaks_lines = (find_text.find('\n') != std::string::npos || !single_paragraph_runs(replace_markdown)) &&
                            !trim_unicode_space(replace_markdown).empty();
  if (breaks_lines) {
    request.preview.push_back({"Line breaks", "the replacement is more than one paragraph (or a heading, list, "
                                              "table or rule): the text before and after each match is left on "
                                              "lines of its own"});
  }
  request.details_text = "Find:\n" + find_text + "\n\nReplace with:\n" + replace_markdown;
  request.preview_blocks = json::array({{{"type", "heading"}, {"label", "Find"}},
                                        {{"type", "text"}, {"text", find_text}},
                                        {{"type", "heading"}, {"label", "Replace with"}},
                                        {{"type", "markdown"}, {"text", replace_markdown}},
                                        {{"type", "heading"}, {"label", MARKDOWN_SOURCE_LABEL}},
                                        {{"type", "text"}, {"text", replace_markdown}}});
  request.raw_data = json{{"file", json(file.to_json())}, {"find_text_preview", first_chars(find_text, RAW_PREVIEW_CHARS)}};
  request.card_version = doc_version(matches.revision_id, file);
  policy::GateOutcome decided = gate_write(std::move(request));
  if (is_pending_result(decided.value)) return decided.value;
  const DocBase shown = shown_doc(decided.card_version);
  // Not an own write: the card showed only the replaced span, not the
  // document a later read releases.
  const DocEdit edited = fetch_drive([&] {
    return client_->edit_doc_content(file_id, find_text, replace_markdown, replace_all, matches.count, shown);
  });
  return edited.to_json();
}

ordered_json DriveConnector::docs_format_content(const ToolCall& call) {
  const std::string file_id = call.str("file_id");
  const std::string find_text = call.str("find_text");
  const std::string bold = call.str("bold");
  const std::string italic = call.str("italic");
  const std::string highlight = call.str("highlight_color");
  const std::string text_color = call.str("text_color");
  const bool replace_all = call.boolean("replace_all");
  std::vector<std::string> parts;
  if (!bold.empty()) parts.push_back("bold=" + bold);
  if (!italic.empty()) parts.push_back("italic=" + italic);
  if (!highlight.empty()) parts.push_back("highlight=" + highlight);
  if (!text_color.empty()) parts.push_back("text_color=" + text_color);
  const std::string format = parts.empty() ? "(no changes)" : drive::join(parts, ", ");

  const DriveFile file = fetch_drive([&] { return client_->get_file_metadata(file_id); });
  // With no style set nothing is touched, so nothing is looked up either.
  const DocMatches matches =
      parts.empty() ? DocMatches{} : refuse_spanning_match(call, "format_doc_content", "the formatting would change");
  policy::GateRequest request =
      file_write_request(call, file, "Format Google Doc Text", "Format text in \"" + file.name + "\": " + format,
                         Readers::Shown);
  request.preview.push_back({"Format", format});
  if (parts.empty()) {
    request.preview.push_back({"Match", "none: nothing is changed"});
  } else {
    request.preview.push_back(match_row(call, replace_all, matches.count));
  }
  request.details_text = "Applying the formatting above to:\n" + find_text;
  request.raw_data = json{{"file", json(file.to_json())},
                          {"find_text_preview", first_chars(find_text, RAW_PREVIEW_CHARS)},
                          {"format", format}};
  request.card_version = doc_version(matches.revision_id, file);
  policy::GateOutcome decided = gate_write(std::move(request));
  if (is_pending_result(decided.value)) return decided.value;
  const DocBase shown = shown_doc(decided.card_version);
  const DocFormat formatted = fetch_drive([&] {
    return client_->format_doc_content(file_id, find_text, bold, italic, highlight, text_color, replace_all,
                                       parts.empty() ? std::nullopt : std::optional<std::size_t>(matches.count),
                                       shown);
  });
  // Not an own write: the card showed no content at all.
  return formatted.to_json();
}

ordered_json DriveConnector::move_file(const ToolCall& call) {
  const std::string file_id = call.str("file_id");
  const std::string destination = call.str("destination_folder_id");
  const DriveFile file = fetch_drive([&] { return client_->get_file_metadata(file_id); });
  // The move takes the file out of every folder it is in, and only out of
  // those the card names: folders that change while it waits stop the move.
  std::string current;
  for (const auto& parent : file.parent_ids) current += (current.empty() ? "" : ", ") + folder_label(parent);
  if (current.empty()) current = "(unknown)";
  policy::GateRequest request = file_write_request(call, file, "Move Drive File", "Move \"" + file.name + "\" to new folder", Readers::Unnamed);
  // Who sees the file after the move: the folder's readers.
  Audience moves_to = folder_destination(call, "destination_folder_id", destination);
  if (moves_to.beyond_me) {
    request.outward.push_back({policy::CallEffect::Audience, "Moves to", std::move(moves_to.who)});
  } else {
    request.destinations = {{"Moves to", std::move(moves_to.who)}};
  }
  request.preview.push_back({"Leaves", current});
  request.details_text = "File will be moved to the new folder; its content is unchanged.";
  if (file.parent_ids.size() > 1) {
    request.details_text += "\nThe file is in " + std::to_string(file.parent_ids.size()) +
                            " folders and leaves all of them: " + current + ".";
  }
  request.raw_data = json{{"file", json(file.to_json())}, {"destination_folder_id", destination}};
  request.args = json{{"file_id", file_id}, {"destination_folder_id", destination}};
  request.card_version = file_version(file);
  policy::GateOutcome decided = gate_write(std::move(request));
  if (is_pending_result(decided.value)) return decided.value;
  refuse_changed_file(file_id, decided.card_version, "moved");
  // Out of the folders the card named, which the check above found unchanged.
  const auto leaves = decided.card_version.value("parents", json::array()).get<std::vector<std::string>>();
  return fetch_drive([&] { return client_->move_file(file_id, destination, leaves); }).to_json();
}

ordered_json DriveConnector::add_comment(const ToolCall& call) {
  const std::string file_id = call.str("file_id");
  const std::string comment = call.str("comment");
  const DriveFile file = fetch_drive([&] { return client_->get_file_metadata(file_id); });
  policy::GateRequest request = file_write_request(call, file, "Add Drive Comment", "Comment on \"" + file.name + "\"", Readers::Written);
  request.details_text = comment;
  request.raw_data = json{{"file", json(file.to_json())}, {"comment", comment}};
  ordered_json decided = gate(std::move(request));
  if (is_pending_result(decided)) return decided;
  return fetch_drive([&] { return client_->add_comment(file_id, comment); }).to_json();
}

}  // namespace corvane::connectors
