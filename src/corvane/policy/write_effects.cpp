// Effect statements of the write tools. Each names the change; a harmless one
// adds what stays untouched, an irreversible one says so plainly, an old state
// kept somewhere non-obvious names the place, and whatever the provider's own
// settings decide (notifications, invitations) is worded with "may".
#include "corvane/policy/write_effects.hpp"

#include <algorithm>

namespace corvane::policy {
namespace {

// A tool the table does not hold gives an empty view and no error, so a caller about to show the
// text has to test for empty first. The view that comes back refers to the characters the table's
// entry refers to, here string literals, so it may be kept after the call without copying.
std::string_view entry_of(const std::map<std::string_view, std::string_view, std::less<>>& table,
                          std::string_view tool) {
  auto it = table.find(tool);
  return it == table.end() ? std::string_view{} : it->second;
}

}  // namespace

// The table is built on the first call and lives until the program ends, so the reference stays
// good, and code that runs during static initialisation can already call it. Each text is made of
// whole sentences, with capital and full stop, ready to stand alone. A tool must be listed once:
// when a map is built from a brace list, a second entry with an equal key is dropped without a
// word.
const std::map<std::string_view, std::string_view, std::less<>>& EFFECT_BY_TOOL() {
  static const std::map<std::string_view, std::string_view, std::less<>> table{
      // Gmail
      {"gmail_create_draft", "A draft is saved. Nothing is sent."},
      {"gmail_reply_draft", "A reply draft is saved in the thread. Nothing is sent."},
      {"gmail_reply_all_draft", "A reply-all draft is saved in the thread. Nothing is sent."},
      {"gmail_create_draft_with_attachments", "A draft with the attachments is saved. Nothing is sent."},
      {"gmail_reply_draft_with_attachments",
       "A reply draft with the attachments is saved in the thread. Nothing is sent."},
      {"gmail_reply_all_draft_with_attachments",
       "A reply-all draft with the attachments is saved in the thread. Nothing is sent."},
      {"gmail_add_label", "A label is added. Nothing is sent, moved or deleted."},
      {"gmail_remove_label",
       "A label is removed from the message. Nothing is sent or deleted, and the label can be added back."},
      {"gmail_archive_message",
       "The message leaves the inbox. It is not deleted and can still be found by search."},
      {"gmail_create_filter",
       "A filter is created. It acts on mail arriving from now on, not on mail already received."},
      {"gmail_update_filter",
       "The filter's criteria and actions are replaced. The change acts on mail arriving from now on, not on "
       "mail already received."},
      {"gmail_create_label", "A new, empty label is created. No message is labelled, sent, moved or deleted."},
      // Calendar
      {"calendar_create_event", "An event is created. If it lists attendees, they may be invited and notified."},
      {"calendar_update_event",
       "The event's details are changed. If it has attendees, they may be notified of the change."},
      {"calendar_create_out_of_office",
       "An out-of-office block is added to your calendar. Invitations during it may be declined "
       "automatically."},
      {"calendar_set_working_location",
       "Your working location for that day changes. It is visible to anyone who can see your calendar."},
      {"calendar_set_event_visibility",
       "The event's visibility changes, and with it who can see its details. Nothing else about the event "
       "changes."},
      {"calendar_set_event_color",
       "The event's colour changes in your calendar. Nothing else about the event changes."},
      {"calendar_delete_event",
       "The event is deleted for everyone and cannot be restored from here. Its attendees may be notified that "
       "it was cancelled."},
      // Contacts
      {"contacts_create", "A new contact is saved. No existing contact is changed."},
      {"contacts_update", "The contact's saved details are replaced. The previous values are not kept."},
      {"contacts_add_label", "The contact is added to a label. Its saved details are not changed."},
      {"contacts_remove_label", "The contact is removed from a label. The contact itself is not deleted."},
      // Drive, Docs and Sheets
      {"drive_upload_file", "A new file is uploaded. Nothing already in Drive is replaced."},
      {"drive_write_doc_content",
       "The document's contents are replaced. The previous version stays in Drive's version history."},
      {"drive_docs_edit_content",
       "The document's text is edited in place. The previous version stays in Drive's version history."},
      {"drive_docs_format_content",
       "The document's formatting changes; its text stays the same. The previous version stays in Drive's "
       "version history."},
      {"drive_write_file_content",
       "The file's contents are replaced. The previous version stays in Drive's version history."},
      {"drive_move_file",
       "The file moves to another folder, and who can see it may change with that folder's sharing. It can be "
       "moved back."},
      {"drive_add_comment", "A comment is added to the file. Its owner and collaborators may be notified."},
      {"drive_sheets_write_range",
       "Every cell in that range is overwritten. The previous values survive only in Sheets' version history."},
      {"drive_sheets_add_sheet", "A new, empty tab is added. Nothing already in the spreadsheet is changed."},
      {"drive_sheets_rename_sheet",
       "The tab is renamed. Formulas that refer to it by name are updated to match."},
      {"drive_sheets_format_range",
       "The cells' formatting changes; their values stay the same. The previous formatting survives only in "
       "Sheets' version history."},
      {"drive_sheets_insert_dimensions",
       "Empty rows or columns are inserted and the cells after them shift along. No value is deleted."},
      {"drive_sheets_delete_dimensions",
       "Rows or columns are deleted, with everything in them. They can be recovered only through Sheets' version "
       "history."},
      // Tasks
      {"tasks_create_task", "A new task is added to the list. No existing task is changed."},
      {"tasks_update_task", "The task's details are replaced. The previous values are not kept."},
      {"tasks_complete_task", "The task is marked complete. This can be undone."},
      {"tasks_uncomplete_task", "The task is marked as not complete. This can be undone."},
      {"tasks_move_task", "The task moves to a new position or list. It can be moved back."},
      // Slack and Telegram
      {"slack_send_message", "The message is posted and cannot be unsent."},
      {"slack_create_group_chat",
       "A group conversation is created and everyone named is added to it. They can see it immediately."},
      {"telegram_send_message", "The message is delivered and cannot be unsent."},
      // Jira and Confluence
      {"jira_create_issue",
       "An issue is created in the project. Its assignee and the project's watchers may be notified."},
      {"jira_add_comment", "A comment is added to the issue. Its watchers may be notified."},
      {"jira_update_issue",
       "The issue's fields are overwritten. The previous values remain only in the issue's history, and its "
       "watchers may be notified."},
      {"jira_transition_issue", "The issue moves to another status. Its watchers may be notified."},
      {"confluence_create_page", "A new page is created in the space. Watchers of the space may be notified."},
      {"confluence_update_page",
       "The page's contents are replaced. The previous version stays in the page's history."},
      // Apps Script
      {"apps_script_write_content",
       "The project's source is replaced. The previous source is recoverable only if it was already saved as "
       "a version."},
  };
  return table;
}

// Holds the same tools as EFFECT_BY_TOOL, so a new write tool needs a line in both. The texts here
// are clauses, with no capital or full stop, meant to be set into a longer sentence. They are also
// searched by sentence_names: a clause reworded here without the matching phrase in
// NAMED_EFFECTS_BY_TOOL makes that function answer false for the effect. Adjacent literals are
// joined before that search, so a phrase may run across a line break in the source.
const std::map<std::string_view, std::string_view, std::less<>>& SENDS_BY_TOOL() {
  static const std::map<std::string_view, std::string_view, std::less<>> table{
      // Gmail: drafts wait for the person to send them.
      {"gmail_create_draft", ""},
      {"gmail_reply_draft", ""},
      {"gmail_reply_all_draft", ""},
      {"gmail_create_draft_with_attachments", ""},
      {"gmail_reply_draft_with_attachments", ""},
      {"gmail_reply_all_draft_with_attachments", ""},
      {"gmail_add_label", ""},
      {"gmail_remove_label", ""},
      {"gmail_archive_message", ""},
      {"gmail_create_filter",
       "a filter that forwards sends every matching message to another address at once; no rule allows "
       "that, so each such filter still asks you"},
      {"gmail_update_filter",
       "a filter that forwards sends every matching message to another address at once; no rule allows "
       "that, so each such filter still asks you"},
      {"gmail_create_label", ""},
      // Calendar
      {"calendar_create_event", "its attendees may be sent an invitation with the event's details"},
      {"calendar_update_event", "its attendees may be sent the changed details"},
      {"calendar_delete_event", "its attendees may be told the event is cancelled"},
      {"calendar_create_out_of_office", "organisers of events during it may be sent a decline"},
      {"calendar_set_working_location", "anyone who can see your calendar sees your working location"},
      {"calendar_set_event_visibility", "the event's details may become visible to everyone who can see your "
                                        "calendar"},
      {"calendar_set_event_color", ""},
      // Contacts
      {"contacts_create", ""},
      {"contacts_update", ""},
      {"contacts_add_label", ""},
      {"contacts_remove_label", ""},
      // Drive, Docs and Sheets: what is written is read by whoever the file
      // is shared with.
      {"drive_upload_file", "the file can be seen by everyone who can see the folder it goes into"},
      {"drive_write_doc_content", "everyone the document is shared with can read what is written"},
      {"drive_docs_edit_content", "everyone the document is shared with can read what is written"},
      {"drive_docs_format_content", ""},
      {"drive_write_file_content", "everyone the file is shared with can read what is written"},
      {"drive_move_file", "the file can be seen by everyone who can see the folder it moves to"},
      {"drive_add_comment", "the file's owner and collaborators may be sent the comment"},
      {"drive_sheets_write_range", "everyone the spreadsheet is shared with can read what is written"},
      {"drive_sheets_add_sheet", ""},
      {"drive_sheets_rename_sheet", ""},
      {"drive_sheets_format_range", ""},
      {"drive_sheets_insert_dimensions", ""},
      {"drive_sheets_delete_dimensions", ""},
      // Tasks
      {"tasks_create_task", ""},
      {"tasks_update_task", ""},
      {"tasks_complete_task", ""},
      {"tasks_uncomplete_task", ""},
      {"tasks_move_task", ""},
      // Slack and Telegram
      {"slack_send_message", "the message goes to everyone in the conversation, and people it mentions are "
                             "notified"},
      {"slack_create_group_chat", "everyone named joins a conversation with you"},
      {"telegram_send_message", "the message goes to everyone in the chat"},
      // Jira and Confluence
      {"jira_create_issue", "everyone who can see the project can read the issue; its assignee and watchers may "
                            "be notified"},
      {"jira_add_comment", "everyone who can see the issue can read the comment; its watchers may be notified"},
      {"jira_update_issue", "everyone who can see the issue can read the new values; its watchers may be "
                            "notified"},
      {"jira_transition_issue", "the issue's watchers may be notified"},
      {"confluence_create_page", "everyone who can see the space can read the page; its watchers may be "
                                 "notified"},
      {"confluence_update_page", "everyone who can see the page can read what is written; its watchers may be "
                                 "notified"},
      // Apps Script
      {"apps_script_write_content", "everyone the project is shared with can read the new source"},
  };
  return table;
}

// This is the sentence sentence_names checks its phrases against. Both must read the same table,
// or an effect could count as named by words that are not the ones returned here.
std::string_view sends_for(std::string_view tool) { return entry_of(SENDS_BY_TOOL(), tool); }

// The values are bare names, not prose, so they are not fit to be shown as a sentence. The two
// tools listed are the ones whose clause in SENDS_BY_TOOL speaks of a filter that forwards; a
// change to either entry should be weighed together with that clause.
const std::map<std::string_view, std::string_view, std::less<>>& SENT_AT_ONCE_TO_BY_TOOL() {
  static const std::map<std::string_view, std::string_view, std::less<>> table{
      {"gmail_create_filter", "forward_to"},
      {"gmail_update_filter", "forward_to"},
  };
  return table;
}

// An empty result means the table lists no such name for the tool. Testing for empty is therefore
// enough to tell the tools with an entry from the rest.
std::string_view sent_at_once_to(std::string_view tool) { return entry_of(SENT_AT_ONCE_TO_BY_TOOL(), tool); }

// Looks up the full statement of the change, while sends_for looks up the clause on who else gets
// to see or receive something. The two are independent texts for the same tool, and neither is
// derived from the other.
std::string_view effect_for(std::string_view tool) { return entry_of(EFFECT_BY_TOOL(), tool); }

// Lists per tool the kinds of effect, while NAMED_EFFECTS_BY_TOOL says which of them the tool's
// sentence already spells out. Each effect named there also appears here for the same tool. The
// reverse does not hold: slack_send_message lists Mention, Broadcast and Link here, but only
// Mention is named. SendsAtOnce is in none of these lists; the forwarding tools have their own
// table, SENT_AT_ONCE_TO_BY_TOOL.
const std::map<std::string_view, std::vector<CallEffect>, std::less<>>& CONTENT_EFFECTS_BY_TOOL() {
  using E = CallEffect;
  // The order inside each list is the order content_effects_of hands on, so
  // drive_sheets_write_range gives Fetch, Link, Audience in that sequence.
  static const std::map<std::string_view, std::vector<CallEffect>, std::less<>> table{
      {"drive_upload_file", {E::Audience}},
      {"drive_move_file", {E::Audience}},
      {"drive_write_doc_content", {E::Audience}},
      {"drive_docs_edit_content", {E::Audience}},
      {"drive_write_file_content", {E::Audience}},
      {"drive_add_comment", {E::Audience}},
      {"drive_sheets_write_range", {E::Fetch, E::Link, E::Audience}},
      {"slack_send_message", {E::Mention, E::Broadcast, E::Link}},
      {"telegram_send_message", {E::Mention, E::Link}},
      {"confluence_create_page", {E::Fetch, E::Mention, E::Link}},
      {"confluence_update_page", {E::Fetch, E::Mention, E::Link}},
      {"apps_script_write_content", {E::ScriptRuns}},
  };
  return table;
}

// Returns a copy, so the caller may sort or trim its list without touching the shared table. A
// tool without an entry gives an empty list, which says only that the table holds no effects for
// it; it does not tell an unknown tool from a known one that is not listed.
std::vector<CallEffect> content_effects_of(std::string_view tool) {
  const auto& table = CONTENT_EFFECTS_BY_TOOL();
  const auto it = table.find(tool);
  return it == table.end() ? std::vector<CallEffect>{} : it->second;
}

// Each phrase must be a word-for-word piece of the tool's clause in SENDS_BY_TOOL, because
// sentence_names looks for it there. For slack_send_message the phrase is the tail of the clause,
// "people it mentions are notified"; for the Drive tools it is the whole clause. Adding an effect
// here makes it count as named, so the clause has to say it first.
const std::map<std::string_view, std::vector<NamedEffect>, std::less<>>& NAMED_EFFECTS_BY_TOOL() {
  using E = CallEffect;
  // A channel rule is for posting there, mentions included; a folder rule
  // is for writing where the folder's readers read.
  static const std::map<std::string_view, std::vector<NamedEffect>, std::less<>> table{
      {"slack_send_message", {{E::Mention, "people it mentions are notified"}}},
      {"drive_upload_file", {{E::Audience, "the file can be seen by everyone who can see the folder it goes into"}}},
      {"drive_move_file", {{E::Audience, "the file can be seen by everyone who can see the folder it moves to"}}},
      {"drive_write_doc_content", {{E::Audience, "everyone the document is shared with can read what is written"}}},
      {"drive_docs_edit_content", {{E::Audience, "everyone the document is shared with can read what is written"}}},
      {"drive_write_file_content", {{E::Audience, "everyone the file is shared with can read what is written"}}},
      {"drive_add_comment", {{E::Audience, "the file's owner and collaborators may be sent the comment"}}},
      {"drive_sheets_write_range",
       {{E::Audience, "everyone the spreadsheet is shared with can read what is written"}}},
  };
  return table;
}

// True needs three things: the tool has an entry, the entry holds this effect, and the phrase is
// still found in the tool's sentence. For slack_send_message, Mention passes all three, while
// Broadcast fails the second because only Mention is listed for that tool.
bool sentence_names(std::string_view tool, CallEffect effect) {
  const auto& table = NAMED_EFFECTS_BY_TOOL();
  const auto it = table.find(tool);
  // A tool with no entry has nothing named, whatever its sentence says. telegram_send_message with
  // Mention ends here and gives false, although Mention is among its content effects.
  if (it == table.end()) return false;
  // Named only while the sentence the confirmation shows still says it.
  const std::string_view sentence = sends_for(tool);
  // The search is exact, down to case and punctuation, so a small rewording on one side alone
  // turns the answer to false. It fails towards "not named": a tool with no sentence gives an
  // empty text, in which no non-empty phrase is found. Phrases must never be empty, because an
  // empty one is found in every text and would count as named.
  return std::any_of(it->second.begin(), it->second.end(), [&](const NamedEffect& named) {
    // The effect is compared first, so the text is searched only for the pair that was asked
    // about.
    return named.effect == effect && sentence.find(named.phrase) != std::string_view::npos;
  });
}

// One wording per kind of effect, the same for every tool, unlike the phrases in
// NAMED_EFFECTS_BY_TOOL, which are tied to one tool's sentence. Each begins with a verb and has no
// subject, so the caller supplies one, as in "it forwards mail at once". sentence_names does not
// read these texts, so they can be reworded without changing its answers.
std::string_view effect_phrase(CallEffect effect) {
  // There is no default branch, so a compiler that warns about unhandled enumerators can point
  // here when CallEffect gains a member. A default would silence that.
  switch (effect) {
    case CallEffect::SendsAtOnce:
      return "forwards mail at once";
    case CallEffect::Fetch:
      return "makes the service fetch an address (a formula, an image)";
    case CallEffect::Mention:
      return "mentions someone, who is notified";
    case CallEffect::Broadcast:
      return "notifies a whole channel or group";
    case CallEffect::Link:
      return "holds a link the service unfurls or whose text is not its target";
    case CallEffect::Audience:
      return "writes where others can read it";
    case CallEffect::ScriptRuns:
      return "holds code that acts once it runs (a web app, triggers, outside hosts, mail)";
  }
  // Reached only by a value that matches no case, such as an integer cast to the enum. The empty
  // view keeps the function from running off its end without a return value, which would be
  // undefined behaviour.
  return {};
}

}  // namespace corvane::policy
