// The server measured by mcp_bench.sh until the daemon program exists: the
// real WebServer (one "web-server" thread, the local request layers, /mcp
// with its token file and discovery files) around an McpDispatcher whose
// connectors declare every connector tool of the policy tool registry, each
// with realistic parameters and descriptions, so a tool list has the size and
// shape a fully set-up install sends. The connectors never reach a service:
// a call answers {"ok": true}.
//
// Usage: mcp_bench_main <data dir>. The directory becomes the home of an
// installed build, so the token and URL files land in <data dir>/.corvane
// and never in the source tree. Prints "ready <mcp url>" once listening and
// serves until SIGINT or SIGTERM.
#include <pthread.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "corvane/connector_model/connector.hpp"
#include "corvane/connector_model/connector_host.hpp"
#include "corvane/platform.hpp"
#include "corvane/policy/registry.hpp"
#include "corvane/mcp/mcp_dispatcher.hpp"
#include "corvane/web/approvals/web_approval_ui.hpp"
#include "corvane/web/web_server.hpp"
#include "corvane/threads/worker_pool.hpp"

namespace {

using corvane::ToolParam;
using corvane::ToolSpec;
using nlohmann::json;

// The services of the registry's tools; a tool belongs to the one whose name
// and "_" begin its own.
const std::vector<std::string> CONNECTOR_NAMES = {"apps_script", "calendar", "confluence", "contacts",
                                                  "drive",       "gmail",    "jira",       "salesforce",
                                                  "slack",       "tasks",    "telegram"};

// A required parameter. The null in the default's place is never a usable value here, it only
// fills the field. The types named in this file are "str", "int" and "bool", so lists of things
// are declared as one comma-separated string.
ToolParam req(std::string name, std::string type, std::string description) {
  return ToolParam{std::move(name), std::move(type), true, nullptr, std::move(description)};
}

// An optional parameter. The default is JSON, so it can be a number, a text, a bool or null; null
// is used where leaving the argument out has a meaning of its own, as with "index" of
// drive_sheets_add_sheet, where the sheet then goes last.
ToolParam opt(std::string name, std::string type, json default_value, std::string description) {
  return ToolParam{std::move(name), std::move(type), false, std::move(default_value), std::move(description)};
}

// The fallback differs per tool, from 20 for gmail_list_messages to 200 for slack_list_channels.
// It is the declared default and not an upper limit; nothing here declares one.
ToolParam max_results(int fallback) { return opt("max_results", "int", fallback, "The most entries to return."); }
// Each row that takes a page token also takes max_results. The default is null rather than an
// empty text, so the first page is asked for by leaving the argument out.
ToolParam page_token() {
  return opt("page_token", "str", nullptr, "The next_page_token of the previous page; omit for the first page.");
}
// For searches that need words to look for. Rows where an empty query is acceptable, such as
// gmail_list_messages and drive_list_files, declare their own optional "query" with an empty
// default instead of using this helper.
ToolParam query(std::string description) { return req("query", "str", std::move(description)); }
// The description names another tool of the table, as several helpers here do. Renaming that tool
// means changing this text too, since the start-up checks compare tool names and do not look into
// descriptions.
ToolParam file_id() { return req("file_id", "str", "The Drive file id, as returned by drive_list_files."); }
// Also a Drive file id, but under a parameter name of its own, so the sheet tools and the file
// tools show different schemas for the same kind of value.
ToolParam spreadsheet_id() { return req("spreadsheet_id", "str", "The spreadsheet's Drive file id."); }
// The parameter is called "range", unlike the helper. Its description holds quotes, which have to
// be escaped once the tool list is written as JSON, so the list carries that work as well.
ToolParam a1_range() { return req("range", "str", "An A1 range including the sheet, e.g. \"Sheet1!A1:D20\"."); }
ToolParam message_id() { return req("message_id", "str", "The Gmail message id."); }
ToolParam label_id() { return req("label_id", "str", "The label id, as returned by gmail_list_labels."); }
// One parameter takes either an id or a name, so the schema cannot tell the two apart and the
// description has to.
ToolParam channel() { return req("channel", "str", "The channel id (C...) or name without '#'."); }
// The default is the text "primary" and not null, so the schema shows a concrete value. Being
// optional, it still stands before the required event_id in many rows; that is fine because MCP
// passes arguments by name, not by position.
ToolParam calendar_id() {
  return opt("calendar_id", "str", "primary", "The calendar id; \"primary\" for the user's own.");
}
ToolParam event_id() { return req("event_id", "str", "The event id."); }
// The parameter is called "resource_name", not "contact_id": a change to the helper's name does
// not reach the schema, while a change to the first argument does.
ToolParam contact_id() { return req("resource_name", "str", "The contact's resource name, e.g. \"people/c123\"."); }
// Required, and a number rather than a text. telegram_search_messages does not use this helper,
// because there the chat only narrows the search; it declares an optional "chat_id" of its own.
ToolParam chat_id() { return req("chat_id", "int", "The Telegram chat id, as returned by telegram_list_chats."); }
ToolParam issue_key() { return req("issue_key", "str", "The issue key, e.g. \"OPS-142\"."); }
ToolParam page_id() { return req("page_id", "str", "The Confluence page id."); }
// Required, for rows that work inside one space. confluence_search declares its own optional
// "space_key", where null means no narrowing.
ToolParam space_key() { return req("space_key", "str", "The space key, e.g. \"ENG\"."); }
// The parameter is called "task_list_id". Its default is the text "@default", so a task tool can
// be called without listing the task lists first, much as "primary" does for calendars.
ToolParam task_list() {
  return opt("task_list_id", "str", "@default", "The task list id; \"@default\" for the main list.");
}
ToolParam task_id() { return req("task_id", "str", "The task id."); }
ToolParam script_id() { return req("script_id", "str", "The Apps Script project id."); }
// The parameter is called "body". The text of the description says plain text; gmail_create_draft
// adds an "html" switch beside it rather than a second body parameter.
ToolParam draft_body() { return req("body", "str", "The message body as plain text."); }
// The same description serves both cases and the flag decides the rest: recipients("to", true) is
// required, recipients("cc", false) is optional with a null default. The name is moved in both
// branches, but just one branch of the conditional runs, so it is moved from once.
ToolParam recipients(std::string name, bool required) {
  std::string description = "Comma-separated email addresses.";
  return required ? req(std::move(name), "str", description) : opt(std::move(name), "str", nullptr, description);
}
// Required, so a tool with attachments differs in its schema from its plain counterpart, which has
// no such parameter. Several files go into one text, separated by commas.
ToolParam attachments() {
  return req("attachment_paths", "str", "Comma-separated paths of files in the downloads folder to attach.");
}

// One line of the table before it becomes a ToolSpec. It leaves out two things on purpose of
// having one source for each: the gate, which every_connector reads from the registry, and the
// reason parameter, which it appends to all rows.
struct ToolRow {
  // The full tool name, service prefix included. It is the key for the registry lookup, and its
  // prefix decides which connector gets the tool.
  std::string tool;
  std::string description;
  // Kept in this order in the ToolSpec. An empty list is valid, as for gmail_list_labels; such a
  // tool ends up with the reason parameter alone.
  std::vector<ToolParam> params;
};

// Every connector tool of the registry with its parameters; the reason
// parameter is appended to each.
std::vector<ToolRow> tool_rows() {
  // A new row needs three things, or every_connector stops the program: a name the registry knows,
  // a prefix from CONNECTOR_NAMES, and no other row of the same name. The service headings between
  // the rows are for reading only; moving a row under another heading changes nothing about its
  // owner. The table is built anew on each call and returned by value, so the caller may move
  // parts out of it.
  return {
      // gmail
      {"gmail_list_messages",
       "Lists messages matching a Gmail search query, newest first, with sender, subject, date and snippet only.",
       {opt("query", "str", "", "A Gmail search query, e.g. \"from:anna is:unread\"."), max_results(20), page_token(),
        opt("include_spam_trash", "bool", false, "Also search Spam and Trash.")}},
      {"gmail_list_threads",
       "Lists conversation threads matching a Gmail search query, with the subject and message count of each.",
       {opt("query", "str", "", "A Gmail search query."), max_results(20), page_token()}},
      {"gmail_list_message_attachments",
       "Lists the attachments of one message: file name, type, size and attachment id.",
       {message_id()}},
      {"gmail_list_filters", "Lists the account's filters with their criteria and actions.", {}},
      {"gmail_list_labels", "Lists every label of the account, system and user labels, with their ids.", {}},
      {"gmail_get_message",
       "Reads one message: headers and body as text. Personal data in it may require an approval first.",
       {message_id(), opt("format", "str", "full", "\"full\" for the body, \"metadata\" for headers only.")}},
      {"gmail_get_thread",
       "Reads every message of a thread in order.",
       {req("thread_id", "str", "The thread id."),
        opt("max_messages", "int", 50, "The most messages to return, newest last.")}},
      {"gmail_download_attachment",
       "Saves one attachment into the downloads folder and returns its path.",
       {message_id(), req("attachment_id", "str", "The id from gmail_list_message_attachments."),
        opt("file_name", "str", nullptr, "The name to save under; the attachment's own when omitted.")}},
      {"gmail_create_draft",
       "Creates a draft (never sends it). A person approves the draft's recipients and text first.",
       {recipients("to", true), recipients("cc", false), recipients("bcc", false),
        req("subject", "str", "The subject line."), draft_body(),
        opt("html", "bool", false, "Treat the body as HTML.")}},
      {"gmail_reply_draft",
       "Creates a reply draft to the sender of a message, in its thread.",
       {message_id(), draft_body(),
        opt("quote_original", "bool", true, "Quote the original message below the reply.")}},
      {"gmail_reply_all_draft",
       "Creates a reply-all draft to every recipient of a message, in its thread.",
       {message_id(), draft_body(),
        opt("quote_original", "bool", true, "Quote the original message below the reply.")}},
      {"gmail_create_draft_with_attachments",
       "Creates a draft with files from the downloads folder attached.",
       {recipients("to", true), recipients("cc", false), req("subject", "str", "The subject line."), draft_body(),
        attachments()}},
      {"gmail_reply_draft_with_attachments",
       "Creates a reply draft with files from the downloads folder attached.",
       {message_id(), draft_body(), attachments()}},
      {"gmail_reply_all_draft_with_attachments",
       "Creates a reply-all draft with files from the downloads folder attached.",
       {message_id(), draft_body(), attachments()}},
      {"gmail_add_label", "Applies a label to a message.", {message_id(), label_id()}},
      {"gmail_remove_label", "Removes a label from a message.", {message_id(), label_id()}},
      {"gmail_archive_message", "Archives a message: removes it from the inbox without deleting it.", {message_id()}},
      {"gmail_create_filter",
       "Creates a filter that labels, archives or forwards matching incoming mail.",
       {opt("from_address", "str", nullptr, "Match mail from this address."),
        opt("subject_contains", "str", nullptr, "Match mail whose subject contains this text."),
        opt("add_label_id", "str", nullptr, "Apply this label."),
        opt("skip_inbox", "bool", false, "Archive matching mail.")}},
      {"gmail_update_filter",
       "Replaces a filter's criteria and actions.",
       {req("filter_id", "str", "The filter id."), opt("from_address", "str", nullptr, "Match mail from this address."),
        opt("add_label_id", "str", nullptr, "Apply this label."),
        opt("skip_inbox", "bool", false, "Archive matching mail.")}},
      {"gmail_create_label",
       "Creates a user label.",
       {req("name", "str", "The label name; \"/\" nests it under a parent."),
        opt("show_in_list", "bool", true, "Show the label in the label list.")}},
      // drive
      {"drive_list_files",
       "Searches files the user can see by name and full text, newest first; returns metadata only.",
       {opt("query", "str", "", "Words to look for in names and content."),
        opt("mime_type", "str", nullptr, "Only files of this type."), max_results(25), page_token()}},
      {"drive_get_file_metadata",
       "Returns one file's metadata: name, type, owners, size, modification time and parents.",
       {file_id()}},
      {"drive_list_folder",
       "Lists the files of one folder.",
       {req("folder_id", "str", "The folder id; \"root\" for My Drive."), max_results(100), page_token()}},
      {"drive_list_shared_drives", "Lists the shared drives the user belongs to.", {max_results(50)}},
      {"drive_create_blank_file",
       "Creates an empty Google Doc, Sheet or Slides file.",
       {req("name", "str", "The new file's name."),
        req("kind", "str", "\"document\", \"spreadsheet\" or \"presentation\"."),
        opt("folder_id", "str", nullptr, "The folder to create it in; My Drive when omitted.")}},
      {"drive_sheets_create",
       "Creates an empty spreadsheet with the given sheet names.",
       {req("title", "str", "The spreadsheet's title."),
        opt("sheet_names", "str", "Sheet1", "Comma-separated sheet names.")}},
      {"drive_sheets_get_metadata",
       "Returns a spreadsheet's sheets with their ids, sizes and frozen rows.",
       {spreadsheet_id()}},
      {"drive_get_file_content",
       "Reads a file's content as text (Docs as Markdown, Sheets as CSV, PDF and Office files converted).",
       {file_id(), opt("max_characters", "int", 100000, "Cut the text after this many characters.")}},
      {"drive_download_file",
       "Saves a file into the downloads folder and returns its path.",
       {file_id(), opt("export_format", "str", nullptr, "For Google files: \"pdf\", \"docx\", \"xlsx\" or \"csv\".")}},
      {"drive_sheets_get_values",
       "Reads the values of a range.",
       {spreadsheet_id(), a1_range(), opt("formatted", "bool", true, "Values as displayed rather than raw.")}},
      {"drive_write_file_content",
       "Replaces a plain-text file's content.",
       {file_id(), req("content", "str", "The new content.")}},
      {"drive_upload_file",
       "Uploads a file from the downloads folder.",
       {req("local_path", "str", "The path in the downloads folder."),
        opt("folder_id", "str", nullptr, "The target folder."), opt("name", "str", nullptr, "The name in Drive.")}},
      {"drive_write_doc_content",
       "Replaces a Google Doc's whole body with Markdown.",
       {file_id(), req("markdown", "str", "The new body as Markdown.")}},
      {"drive_move_file",
       "Moves a file to another folder.",
       {file_id(), req("folder_id", "str", "The destination folder id.")}},
      {"drive_add_comment",
       "Adds a comment to a file, optionally anchored to quoted text.",
       {file_id(), req("content", "str", "The comment."),
        opt("quoted_text", "str", nullptr, "Text of the file to anchor to.")}},
      {"drive_sheets_write_range",
       "Writes values into a range.",
       {spreadsheet_id(), a1_range(), req("values_json", "str", "The rows as a JSON array of arrays."),
        opt("input_option", "str", "USER_ENTERED", "\"RAW\" or \"USER_ENTERED\".")}},
      {"drive_sheets_add_sheet",
       "Adds a sheet to a spreadsheet.",
       {spreadsheet_id(), req("title", "str", "The new sheet's name."),
        opt("index", "int", nullptr, "Its position; last when omitted.")}},
      {"drive_sheets_rename_sheet",
       "Renames a sheet.",
       {spreadsheet_id(), req("sheet_id", "int", "The sheet's numeric id."), req("title", "str", "The new name.")}},
      {"drive_sheets_format_range",
       "Formats the cells of a range: bold, colours, number format, alignment.",
       {spreadsheet_id(), a1_range(), opt("bold", "bool", nullptr, "Bold text."),
        opt("background_color", "str", nullptr, "A hex colour, e.g. \"#FFF2CC\"."),
        opt("number_format", "str", nullptr, "A pattern, e.g. \"#,##0.00\".")}},
      {"drive_sheets_insert_dimensions",
       "Inserts empty rows or columns.",
       {spreadsheet_id(), req("sheet_id", "int", "The sheet's numeric id."),
        req("dimension", "str", "\"ROWS\" or \"COLUMNS\"."), req("start_index", "int", "Zero-based first index."),
        req("count", "int", "How many to insert.")}},
      {"drive_sheets_delete_dimensions",
       "Deletes rows or columns and their values.",
       {spreadsheet_id(), req("sheet_id", "int", "The sheet's numeric id."),
        req("dimension", "str", "\"ROWS\" or \"COLUMNS\"."), req("start_index", "int", "Zero-based first index."),
        req("count", "int", "How many to delete.")}},
      {"drive_docs_edit_content",
       "Replaces, inserts or deletes text in a Google Doc by matching existing text.",
       {file_id(), req("find_text", "str", "The exact text to find."),
        req("replacement", "str", "The text to put in its place; empty deletes it."),
        opt("all_occurrences", "bool", false, "Replace every match.")}},
      {"drive_docs_format_content",
       "Applies a paragraph style or text style to matching text in a Google Doc.",
       {file_id(), req("find_text", "str", "The exact text to format."),
        opt("heading", "str", nullptr, "\"HEADING_1\" to \"HEADING_6\" or \"NORMAL_TEXT\"."),
        opt("bold", "bool", nullptr, "Bold text.")}},
      // slack
      {"slack_list_channels",
       "Lists public and private channels the user is in.",
       {opt("include_archived", "bool", false, "Include archived channels."), max_results(200)}},
      {"slack_list_dms", "Lists the user's direct-message conversations.", {max_results(100)}},
      {"slack_list_group_chats", "Lists the user's group direct-message conversations.", {max_results(100)}},
      {"slack_resolve_permalink",
       "Turns a Slack message link into its channel and timestamp.",
       {req("permalink", "str", "The https://....slack.com/archives/... link.")}},
      {"slack_refresh_user_cache", "Reloads the workspace's user directory used to show names.", {}},
      {"slack_refresh_channel_cache", "Reloads the channel list used to resolve names.", {}},
      {"slack_get_channel_history",
       "Reads recent messages of a channel or conversation, oldest first.",
       {channel(), opt("limit", "int", 50, "The most messages to return."),
        opt("oldest", "str", nullptr, "Only messages after this timestamp.")}},
      {"slack_get_thread_replies",
       "Reads the replies of one thread.",
       {channel(), req("thread_ts", "str", "The parent message's timestamp.")}},
      {"slack_search_messages",
       "Searches messages across the workspace.",
       {query("A Slack search query, e.g. \"in:#ops deploy\"."), max_results(20)}},
      {"slack_create_group_chat",
       "Opens a group conversation with the given people.",
       {req("user_ids", "str", "Comma-separated Slack user ids.")}},
      {"slack_send_message",
       "Sends a message to a channel or conversation, optionally in a thread.",
       {channel(), req("text", "str", "The message in Slack markdown."),
        opt("thread_ts", "str", nullptr, "Reply in this thread.")}},
      // calendar
      {"calendar_list_calendars", "Lists the calendars on the user's calendar list.", {}},
      {"calendar_list_events",
       "Lists events between two times: title, time, organiser and attendee count.",
       {calendar_id(), req("time_min", "str", "RFC 3339 start, e.g. \"2025-03-01T00:00:00Z\"."),
        req("time_max", "str", "RFC 3339 end."), max_results(50)}},
      {"calendar_get_free_busy",
       "Returns the busy intervals of people or rooms.",
       {req("emails", "str", "Comma-separated addresses."), req("time_min", "str", "RFC 3339 start."),
        req("time_max", "str", "RFC 3339 end.")}},
      {"calendar_list_rooms",
       "Lists the organisation's bookable rooms.",
       {opt("building_id", "str", nullptr, "Only rooms of this building.")}},
      {"calendar_get_event_visibility", "Returns an event's visibility and transparency.", {calendar_id(), event_id()}},
      {"calendar_list_colors", "Lists the colour ids usable for events.", {}},
      {"calendar_get_event_details",
       "Reads one event: description, attendees, location and conference link.",
       {calendar_id(), event_id()}},
      {"calendar_create_event",
       "Creates an event and invites its attendees.",
       {calendar_id(), req("summary", "str", "The title."), req("start", "str", "RFC 3339 start."),
        req("end", "str", "RFC 3339 end."), recipients("attendees", false),
        opt("description", "str", nullptr, "The description."), opt("location", "str", nullptr, "The location."),
        opt("add_meet_link", "bool", false, "Add a video conference.")}},
      {"calendar_update_event",
       "Changes an event's fields; attendees are notified.",
       {calendar_id(), event_id(), opt("summary", "str", nullptr, "The new title."),
        opt("start", "str", nullptr, "The new start."), opt("end", "str", nullptr, "The new end."),
        recipients("attendees", false)}},
      {"calendar_delete_event",
       "Deletes or cancels an event; attendees are notified.",
       {calendar_id(), event_id(), opt("notify", "bool", true, "Send cancellation mail.")}},
      {"calendar_create_out_of_office",
       "Blocks time as out of office and declines new invitations.",
       {req("start", "str", "RFC 3339 start."), req("end", "str", "RFC 3339 end."),
        opt("decline_message", "str", nullptr, "The note sent with declines.")}},
      {"calendar_set_working_location",
       "Sets where the user works on a day.",
       {req("date", "str", "The day, YYYY-MM-DD."), req("location", "str", "\"home\", \"office\" or a custom label.")}},
      {"calendar_set_event_visibility",
       "Makes an event public, private or default.",
       {calendar_id(), event_id(), req("visibility", "str", "\"default\", \"public\" or \"private\".")}},
      {"calendar_set_event_color",
       "Sets an event's colour.",
       {calendar_id(), event_id(), req("color_id", "str", "A colour id from calendar_list_colors.")}},
      // contacts
      {"contacts_list",
       "Lists the user's contacts: names, addresses and phone numbers.",
       {max_results(100), page_token()}},
      {"contacts_search",
       "Searches contacts by name, address or phone number.",
       {query("Part of a name, address or number."), max_results(20)}},
      {"contacts_get", "Returns one contact with every field.", {contact_id()}},
      {"contacts_update",
       "Changes fields of a contact.",
       {contact_id(), opt("given_name", "str", nullptr, "The given name."),
        opt("family_name", "str", nullptr, "The family name."), opt("email", "str", nullptr, "The primary address."),
        opt("phone", "str", nullptr, "The primary number.")}},
      {"contacts_create",
       "Creates a contact.",
       {req("given_name", "str", "The given name."), opt("family_name", "str", nullptr, "The family name."),
        opt("email", "str", nullptr, "An address."), opt("phone", "str", nullptr, "A number.")}},
      {"contacts_add_label",
       "Adds a contact to a contact label.",
       {contact_id(), req("label", "str", "The label's resource name.")}},
      {"contacts_remove_label",
       "Removes a contact from a contact label.",
       {contact_id(), req("label", "str", "The label's resource name.")}},
      // telegram
      {"telegram_list_chats", "Lists the user's chats, groups and channels, most recent first.", {max_results(100)}},
      {"telegram_refresh_chat_cache", "Reloads the chat list used to resolve names.", {}},
      {"telegram_get_messages",
       "Reads recent messages of a chat, oldest first.",
       {chat_id(), opt("limit", "int", 50, "The most messages to return."),
        opt("from_message_id", "int", nullptr, "Start before this message.")}},
      {"telegram_search_messages",
       "Searches messages in one chat or in all chats.",
       {query("The words to look for."), opt("chat_id", "int", nullptr, "Only this chat."), max_results(20)}},
      {"telegram_send_message",
       "Sends a text message to a chat.",
       {chat_id(), req("text", "str", "The message."),
        opt("reply_to_message_id", "int", nullptr, "Reply to this message.")}},
      // salesforce
      {"salesforce_list_reports",
       "Lists the reports the user can run.",
       {opt("folder", "str", nullptr, "Only reports of this folder."), max_results(50)}},
      {"salesforce_get_record",
       "Reads one record's fields.",
       {req("object_type", "str", "The object, e.g. \"Account\" or \"Opportunity\"."),
        req("record_id", "str", "The 15- or 18-character id."),
        opt("fields", "str", nullptr, "Comma-separated fields; all when omitted.")}},
      {"salesforce_run_report",
       "Runs a report and returns its rows.",
       {req("report_id", "str", "The report id."),
        opt("include_details", "bool", true, "Return detail rows, not only totals.")}},
      {"salesforce_search",
       "Searches records across objects (SOSL).",
       {query("The words to look for."),
        opt("object_types", "str", "Account,Contact,Opportunity", "Comma-separated objects to search."),
        max_results(20)}},
      // jira
      {"jira_list_projects", "Lists the projects the user can see.", {max_results(50)}},
      {"jira_search_issues",
       "Searches issues with JQL; returns key, summary, status and assignee.",
       {req("jql", "str", "A JQL query, e.g. \"project = OPS AND status = Open\"."), max_results(25),
        opt("start_at", "int", 0, "The index of the first result.")}},
      {"jira_get_transitions", "Lists the workflow transitions available for an issue.", {issue_key()}},
      {"jira_get_issue",
       "Reads one issue: description, comments and fields.",
       {issue_key(), opt("include_comments", "bool", true, "Include the comments.")}},
      {"jira_create_issue",
       "Creates an issue.",
       {req("project_key", "str", "The project key."), req("summary", "str", "The summary."),
        opt("description", "str", nullptr, "The description."), opt("issue_type", "str", "Task", "The issue type."),
        opt("assignee", "str", nullptr, "The assignee's account id.")}},
      {"jira_add_comment", "Adds a comment to an issue.", {issue_key(), req("body", "str", "The comment.")}},
      {"jira_update_issue",
       "Changes an issue's fields.",
       {issue_key(), opt("summary", "str", nullptr, "The new summary."),
        opt("description", "str", nullptr, "The new description."),
        opt("assignee", "str", nullptr, "The new assignee.")}},
      {"jira_transition_issue",
       "Moves an issue through its workflow.",
       {issue_key(), req("transition_id", "str", "A transition id from jira_get_transitions."),
        opt("comment", "str", nullptr, "A comment to add with it.")}},
      // confluence
      {"confluence_list_spaces", "Lists the spaces the user can see.", {max_results(50)}},
      {"confluence_search",
       "Searches pages by text.",
       {query("The words to look for."), opt("space_key", "str", nullptr, "Only this space."), max_results(20)}},
      {"confluence_cql_search", "Searches content with CQL.", {req("cql", "str", "A CQL query."), max_results(20)}},
      {"confluence_list_pages",
       "Lists the pages of a space.",
       {space_key(), max_results(50), opt("start", "int", 0, "The index of the first result.")}},
      {"confluence_list_attachments", "Lists the attachments of a page.", {page_id()}},
      {"confluence_get_page", "Reads a page's body as Markdown.", {page_id()}},
      {"confluence_get_page_by_title",
       "Reads a page found by its exact title.",
       {space_key(), req("title", "str", "The exact title.")}},
      {"confluence_download_attachment",
       "Saves an attachment into the downloads folder.",
       {page_id(), req("attachment_id", "str", "The attachment id.")}},
      {"confluence_create_page",
       "Creates a page from Markdown.",
       {space_key(), req("title", "str", "The title."), req("markdown", "str", "The body."),
        opt("parent_id", "str", nullptr, "The parent page.")}},
      {"confluence_update_page",
       "Replaces a page's body and title.",
       {page_id(), req("markdown", "str", "The new body."), opt("title", "str", nullptr, "The new title."),
        req("version", "int", "The version being replaced.")}},
      // tasks
      {"tasks_list_task_lists", "Lists the user's task lists.", {}},
      {"tasks_list_tasks",
       "Lists the tasks of a list.",
       {task_list(), opt("show_completed", "bool", false, "Include completed tasks."), max_results(100)}},
      {"tasks_get_task", "Reads one task.", {task_list(), task_id()}},
      {"tasks_create_task",
       "Creates a task.",
       {task_list(), req("title", "str", "The title."), opt("notes", "str", nullptr, "The notes."),
        opt("due", "str", nullptr, "The due date, YYYY-MM-DD.")}},
      {"tasks_update_task",
       "Changes a task's title, notes or due date.",
       {task_list(), task_id(), opt("title", "str", nullptr, "The new title."),
        opt("notes", "str", nullptr, "The new notes."), opt("due", "str", nullptr, "The new due date.")}},
      {"tasks_complete_task", "Marks a task completed.", {task_list(), task_id()}},
      {"tasks_uncomplete_task", "Marks a completed task open again.", {task_list(), task_id()}},
      {"tasks_move_task",
       "Moves a task within its list or under a parent.",
       {task_list(), task_id(), opt("parent", "str", nullptr, "The new parent task."),
        opt("previous", "str", nullptr, "The sibling to follow.")}},
      // apps_script
      {"apps_script_list_projects", "Lists the Apps Script projects the user can edit.", {max_results(50)}},
      {"apps_script_get_content", "Reads the source files of a project.", {script_id()}},
      {"apps_script_get_execution_log",
       "Reads recent executions of a project and their logs.",
       {script_id(), max_results(20)}},
      {"apps_script_write_content",
       "Replaces one source file of a project.",
       {script_id(), req("file_name", "str", "The file, e.g. \"Code\"."), req("source", "str", "The new source.")}},
  };
}

// Serves a fixed set of tool specs and does no work in a call. Time measured on a tool call is
// therefore spent in the server, the dispatcher and the transport, while a tool list still has its
// full size.
class BenchConnector final : public corvane::Connector {
 public:
  // Takes both arguments by value and moves them in, so every_connector can hand over a service's
  // whole vector of specs without copying it.
  BenchConnector(std::string name, std::vector<ToolSpec> specs) : name_(std::move(name)), specs_(std::move(specs)) {}

  // Connector
  std::string name() const override { return name_; }
  // Returns a copy, strings and parameters included, so a caller may change what it gets without
  // touching specs_. The price is one copy of all the connector's specs per call.
  std::vector<ToolSpec> tool_specs() const override { return specs_; }
  // Ignores the tool name and the arguments, so an unknown tool or a wrong argument that gets this
  // far is answered like any other. It reads and writes no member, so overlapping calls share
  // nothing here.
  nlohmann::ordered_json call(const std::string&, const json&) override { return {{"ok", true}}; }

 private:
  // The service's name without the underscore, e.g. "gmail" for gmail_get_message.
  std::string name_;
  // Set in the constructor and not changed afterwards, so each tool list built from it during a
  // run is the same.
  std::vector<ToolSpec> specs_;
};

// One connector per service holding its registry tools. Exits when the
// table and the registry disagree, so "every tool" cannot silently shrink.
corvane::ConnectorList every_connector() {
  namespace policy = corvane::policy;
  // The map sorts by service name, so the connectors come out in the same order on each run,
  // apps_script first, although the table starts with gmail. Within a service the tools keep the
  // table's order. A service without rows would get no entry and so no connector.
  std::map<std::string, std::vector<ToolSpec>> by_connector;
  // Used twice: its insert reveals a repeated row in the first loop, and the second loop looks up
  // each registry tool in it.
  std::set<std::string> seen;
  // The loop keeps the returned table alive until it ends, and the non-const reference lets the
  // body append to a row's parameters and move them out.
  for (auto& row : tool_rows()) {
    const auto* entry = policy::find_tool(row.tool);
    std::string owner;
    for (const auto& name : CONNECTOR_NAMES) {
      // The underscore belongs to the test: "gmail_get_message" starts with "gmail_", while a tool
      // called "gmailx_get" would not match. No name plus underscore in the list begins another
      // one, so the first match is the sole match and the order of CONNECTOR_NAMES does not
      // matter.
      if (row.tool.starts_with(name + "_")) {
        owner = name;
        break;
      }
    }
    // The order of the three tests matters. The null test comes first and ends the program, so
    // entry can be dereferenced below. The insert runs last, so a name enters the set once it has
    // passed the other two; its second value is false when the name was there already.
    if (entry == nullptr || owner.empty() || !seen.insert(row.tool).second) {
      std::cerr << "mcp_bench_main: " << row.tool << " is not a registry tool of a known connector, or repeated\n";
      // Exit code 2 is shared with the usage error in main: both mean the program was set up
      // wrongly, while 1 means that building or running the server failed.
      std::exit(2);
    }
    // Appended here rather than written in each row, so it cannot be forgotten and is the last
    // parameter of each tool. gmail_list_threads, with three parameters in the table, is listed
    // with four.
    row.params.push_back(corvane::reason_param());
    // The last field is true for a tool whose registry gate is anything but Popup. Taking it from
    // the registry keeps the list in step with the policy when a gate changes there. The name and
    // description are copied, the parameters moved, so the row's params must not be read after
    // this.
    by_connector[owner].push_back(
        ToolSpec{row.tool, row.description, std::move(row.params), entry->gate != policy::Gate::Popup});
  }
  // The other direction of the check. The loop above proved that each row is in the registry; this
  // one proves that each registry tool has a row. A tool added to the registry alone therefore
  // stops the program here, with its name, instead of making the measured list one tool shorter
  // than an install's.
  for (const auto& entry : policy::TOOL_REGISTRY()) {
    if (!seen.contains(entry.tool)) {
      std::cerr << "mcp_bench_main: the registry tool " << entry.tool << " has no entry in the table\n";
      std::exit(2);
    }
  }
  corvane::ConnectorList connectors;
  // The binding is a non-const reference so the specs can be moved out. The name is the map's key,
  // which is const, so it is copied. The map keeps only emptied vectors afterwards and is dropped
  // on return.
  for (auto& [name, specs] : by_connector) {
    connectors.push_back(std::make_shared<BenchConnector>(name, std::move(specs)));
  }
  return connectors;
}

}  // namespace

// The order is fixed: environment first, then the signal set-up, then the objects that may start
// threads, then the wait. Exit codes are 0 after a stop by signal, 1 for an exception, 2 for a
// wrong command line or a table that disagrees with the registry.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: mcp_bench_main <data dir>\n";
    return 2;
  }
  // A relative argument is resolved against the working directory now, so HOME does not depend on
  // where a later reader stands: "data" given in /tmp becomes /tmp/data. The directory need not
  // exist for this step.
  const std::filesystem::path home = std::filesystem::absolute(argv[1]);
  // The 1 replaces a HOME that is already set; with 0 the user's real home would stay in force and
  // receive the files. It has to happen while there is a single thread, since setenv must not run
  // beside a getenv in another one.
  setenv("HOME", home.c_str(), 1);
  // Goes together with HOME above: the override makes the program act as an installed build, whose
  // files lie under the home directory, and HOME says which directory that is. Either one alone
  // would put the files elsewhere.
  corvane::set_bundled_override(true);

  // As in corvane-app: a client that hangs up mid-answer must not kill us.
  signal(SIGPIPE, SIG_IGN);
  // Blocked before any thread starts, so every thread inherits the mask and
  // sigwait below is the only receiver.
  sigset_t stop_signals;
  // A sigset_t has no defined content until it is emptied, so this must come before the two
  // sigaddset calls.
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Without the block, the default action of SIGINT or SIGTERM would end the process at once and
  // server.stop() would not run. A signal that arrives while the server is still starting stays
  // pending, and sigwait then returns immediately. The old mask is not needed, hence the null.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    // Declared first and so destroyed last, after the host, the dispatcher and the server built on
    // top of it. Keep this order when adding objects to the block.
    corvane::WorkerPool workers("cv-worker", 4);
    // every_connector runs here, so a table that disagrees with the registry ends the program
    // before "ready" is printed. A script waiting for that line has to watch for the process
    // ending too.
    corvane::ConnectorHost host(every_connector());
    auto ui = corvane::web::init_web_approval_ui();
    corvane::web::DispatcherOptions dispatcher_options;
    // The registry comes from the same approval UI that the server gets as web_ui below. With two
    // separate UI objects, the dispatcher and the web pages would not be looking at the same
    // deferred calls.
    dispatcher_options.registry = ui->deferred_registry();
    // The dispatcher gets a function that asks the host for its connectors, not a list taken once.
    // The function holds the host by reference, so the host must outlive the dispatcher's last use
    // of it; being declared earlier, it is destroyed later.
    auto dispatcher = std::make_shared<corvane::web::McpDispatcher>(
        workers, [&host] { return host.connectors(); }, std::move(dispatcher_options));

    corvane::web::WebServerOptions options;
    options.web_ui = ui;
    // Loopback, so the server can be reached from this machine alone.
    options.host = "127.0.0.1";
    // Port 0 lets the system pick a free port, so a run does not collide with a daemon or another
    // run. The number is known once the server listens, and the caller learns it from the printed
    // URL.
    options.port = 0;
    options.mcp_dispatcher = dispatcher;
    // The options are moved in and must not be read afterwards. The ui and dispatcher pointers
    // were copied into them, so both locals stay valid.
    corvane::web::WebServer server(std::move(options));
    server.start();
    // Printed after start(), because the URL contains the port picked then. The flush of std::endl
    // is needed: when the output is a pipe, a plain "\n" would leave the line in the buffer while
    // sigwait blocks, and the script would wait for it without end.
    std::cout << "ready " << server.mcp_url().value_or("") << std::endl;

    int received = 0;
    // The main thread sleeps here while the server's own thread answers requests. sigwait needs
    // the signals blocked, as done above, and takes the pending one away. Which of the two came is
    // not looked at, since both mean stop.
    sigwait(&stop_signals, &received);
    // Stopped explicitly while the dispatcher, the UI and the host still exist, rather than
    // leaving it to the end of the block.
    server.stop();
  } catch (const std::exception& e) {
    // Reached when building or starting one of the objects throws. The block's locals are already
    // destroyed by then, in reverse order, so what was built before the failure has been taken
    // down. The message goes to the error output and leaves the "ready" line's channel to itself.
    std::cerr << "mcp_bench_main: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
