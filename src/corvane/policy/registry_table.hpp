// The one tool table, as constant data: every connector tool with its gate,
// operation key and verb. registry.cpp builds the lookup maps from it; the
// connectors' tool declarations read it while compiling, so a tool the
// table calls a write can only be declared as one (tool_declaration.hpp).
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "corvane/policy/registry.hpp"

namespace corvane::policy::registry_rows {

// One row of the tool table, made only of views and plain values so that the whole table can be a
// compile-time constant; an owning std::string could not be kept in one. The views point at string
// literals, which live as long as the process. The helpers below fill the fields by position, so
// reordering the fields means changing run, review and popup as well.
struct ToolRow {
  // Must be unique in the table: find_row stops at the first match, and the maps in registry.cpp
  // keep the first row inserted for a name.
  std::string_view tool;
  // Decides whether the next two fields must be filled: both for Review and Popup, neither for
  // Auto. The static_assert on rows_joined() in registry.cpp stops the build when a row breaks
  // this.
  Gate gate;
  // Several tools may share one key, and a rule on that key then concerns them all:
  // calendar_create_event and calendar_update_event both carry calendar.create_modify_event, with
  // different verbs. The part before the "." picks the governing connector, so it need not match
  // the start of the tool name, as with drive_sheets_get_values and sheets.read_values.
  std::string_view operation;  // empty for auto tools
  // Optional because Verb has no value for "none"; its zero value is Read, so a plain Verb would
  // make an auto tool look like a gated read.
  std::optional<Verb> verb;    // none for auto tools
};

// Takes no key or verb, so an auto row can't be given one by mistake. A tool moved from here to
// review or popup needs both, and the gate counts asserted in registry.cpp change with it.
constexpr ToolRow run(std::string_view tool) { return {tool, Gate::Auto, {}, std::nullopt}; }
// The verb is a required argument, so a gated row without one doesn't compile; an empty key would
// compile here and is caught by rows_joined(). The verb also fixes the scope subject:
// slack_search_messages with Search is checked against every result, while
// slack_get_channel_history, on the same key with Read, is checked against the item.
constexpr ToolRow review(std::string_view tool, std::string_view op, Verb verb) {
  return {tool, Gate::Review, op, verb};
}
// Differs from review only in the gate. The verb need not come from the write family:
// slack_create_group_chat carries Share, of the send family, and drive_sheets_delete_dimensions
// carries Delete, the destructive one.
constexpr ToolRow popup(std::string_view tool, std::string_view op, Verb verb) {
  return {tool, Gate::Popup, op, verb};
}

using V = Verb;

// Every connector tool, in gate order: auto, then review, then popup.
inline constexpr std::array TOOL_TABLE{
    // auto: listings of metadata and the creation of empty Drive files.
    run("gmail_list_messages"), run("gmail_list_threads"),
    run("gmail_list_message_attachments"), run("gmail_list_filters"), run("gmail_list_labels"),
    run("drive_list_files"), run("drive_get_file_metadata"), run("drive_list_folder"),
    run("drive_list_shared_drives"), run("drive_create_blank_file"), run("drive_sheets_create"),
    run("drive_sheets_get_metadata"),
    run("slack_list_channels"), run("slack_list_dms"), run("slack_list_group_chats"),
    run("slack_resolve_permalink"), run("slack_refresh_user_cache"),
    run("slack_refresh_channel_cache"),
    run("calendar_list_calendars"), run("calendar_list_events"), run("calendar_get_free_busy"),
    run("calendar_list_rooms"), run("calendar_get_event_visibility"), run("calendar_list_colors"),
    run("contacts_list"), run("contacts_search"), run("contacts_get"),
    run("telegram_list_chats"), run("telegram_refresh_chat_cache"),
    run("salesforce_list_reports"),
    run("jira_list_projects"), run("jira_search_issues"), run("jira_get_transitions"),
    run("confluence_list_spaces"), run("confluence_search"), run("confluence_cql_search"),
    run("confluence_list_pages"), run("confluence_list_attachments"),
    run("tasks_list_task_lists"), run("tasks_list_tasks"), run("tasks_get_task"),
    run("apps_script_list_projects"),

    // review: reads of content and downloads.
    review("gmail_get_message", "gmail.read_message", V::Read),
    review("gmail_get_thread", "gmail.read_thread", V::Read),
    review("gmail_download_attachment", "gmail.download_attachment", V::Download),
    review("drive_get_file_content", "drive.read_file_contents", V::Read),
    review("drive_download_file", "drive.download_file", V::Download),
    review("drive_sheets_get_values", "sheets.read_values", V::Read),
    review("slack_get_channel_history", "slack.read_messages", V::Read),
    review("slack_get_thread_replies", "slack.read_messages", V::Read),
    review("slack_search_messages", "slack.read_messages", V::Search),
    review("calendar_get_event_details", "calendar.read_event_details", V::Read),
    review("telegram_get_messages", "telegram.read_chat_messages", V::Read),
    review("telegram_search_messages", "telegram.read_chat_messages", V::Search),
    review("salesforce_get_record", "salesforce.read_record", V::Read),
    review("salesforce_run_report", "salesforce.run_report", V::Read),
    review("salesforce_search", "salesforce.search", V::Search),
    review("jira_get_issue", "jira.read_issue", V::Read),
    review("confluence_get_page", "confluence.read_page", V::Read),
    review("confluence_get_page_by_title", "confluence.read_page", V::Read),
    review("confluence_download_attachment", "confluence.download_attachment", V::Download),
    review("apps_script_get_content", "apps_script.read_content", V::Read),
    review("apps_script_get_execution_log", "apps_script.read_execution_log", V::Read),

    // popup: writes.
    popup("gmail_create_draft", "gmail.create_draft", V::Draft),
    popup("gmail_reply_draft", "gmail.create_draft", V::Draft),
    popup("gmail_reply_all_draft", "gmail.create_draft", V::Draft),
    popup("gmail_create_draft_with_attachments", "gmail.create_draft", V::Draft),
    popup("gmail_reply_draft_with_attachments", "gmail.create_draft", V::Draft),
    popup("gmail_reply_all_draft_with_attachments", "gmail.create_draft", V::Draft),
    popup("gmail_add_label", "gmail.add_label", V::Label),
    popup("gmail_remove_label", "gmail.remove_label", V::Label),
    popup("gmail_archive_message", "gmail.archive_message", V::Archive),
    popup("gmail_create_filter", "gmail.create_filter", V::Configure),
    popup("gmail_update_filter", "gmail.update_filter", V::Configure),
    popup("gmail_create_label", "gmail.create_label", V::Create),
    popup("drive_write_file_content", "drive.write_file", V::Update),
    popup("drive_upload_file", "drive.upload_file", V::Create),
    popup("drive_write_doc_content", "drive.write_doc", V::Update),
    popup("drive_move_file", "drive.move_file", V::Move),
    popup("drive_add_comment", "drive.comment_file", V::Comment),
    popup("drive_sheets_write_range", "sheets.write_range", V::Update),
    popup("drive_sheets_add_sheet", "sheets.add_sheet", V::Restructure),
    popup("drive_sheets_rename_sheet", "sheets.rename_sheet", V::Restructure),
    popup("drive_sheets_format_range", "sheets.format_range", V::Format),
    popup("drive_sheets_insert_dimensions", "sheets.insert_dimensions", V::Restructure),
    popup("drive_sheets_delete_dimensions", "sheets.delete_dimensions", V::Delete),
    popup("drive_docs_edit_content", "docs.edit_content", V::Update),
    popup("drive_docs_format_content", "docs.format_content", V::Format),
    popup("slack_create_group_chat", "slack.create_group_chat", V::Share),
    popup("slack_send_message", "slack.send_message", V::Send),
    popup("calendar_create_event", "calendar.create_modify_event", V::Create),
    popup("calendar_update_event", "calendar.create_modify_event", V::Update),
    popup("calendar_delete_event", "calendar.delete_event", V::Delete),
    popup("calendar_create_out_of_office", "calendar.out_of_office", V::Create),
    popup("calendar_set_working_location", "calendar.working_location", V::Update),
    popup("calendar_set_event_visibility", "calendar.set_visibility", V::Share),
    popup("calendar_set_event_color", "calendar.set_color", V::Update),
    popup("contacts_update", "contacts.edit", V::Update),
    popup("contacts_create", "contacts.create", V::Create),
    popup("contacts_add_label", "contacts.add_label", V::Label),
    popup("contacts_remove_label", "contacts.remove_label", V::Label),
    popup("telegram_send_message", "telegram.send_message", V::Send),
    popup("jira_create_issue", "jira.create_issue", V::Create),
    popup("jira_add_comment", "jira.add_comment", V::Comment),
    popup("jira_update_issue", "jira.update_issue", V::Update),
    popup("jira_transition_issue", "jira.transition_issue", V::Transition),
    popup("confluence_create_page", "confluence.create_page", V::Create),
    popup("confluence_update_page", "confluence.update_page", V::Update),
    popup("tasks_create_task", "tasks.create_task", V::Create),
    popup("tasks_update_task", "tasks.update_task", V::Update),
    popup("tasks_complete_task", "tasks.complete_task", V::Complete),
    popup("tasks_uncomplete_task", "tasks.uncomplete_task", V::Complete),
    popup("tasks_move_task", "tasks.move_task", V::Move),
    popup("apps_script_write_content", "apps_script.write_content", V::Update),
};


// The row of a tool, for compile-time checks; nullptr for a name the table
// does not hold.
constexpr const ToolRow* find_row(std::string_view tool) {
  // A plain scan, since the std::map lookups behind find_tool can't be used in a constant
  // expression. An unknown name costs a comparison with every row, which is fine while compiling;
  // code at run time has find_tool for the same question.
  for (const ToolRow& row : TOOL_TABLE) {
    // The loop variable must stay a reference: the returned address is then that of the row in
    // TOOL_TABLE, which has static storage and can itself be a compile-time constant. A copy would
    // leave a pointer to a dead local. The match is exact and case-sensitive.
    if (row.tool == tool) return &row;
  }
  // Callers must test for this before reading the row; in a constant expression, reading through
  // the null pointer is a compile error and not a crash.
  return nullptr;
}

}  // namespace corvane::policy::registry_rows
