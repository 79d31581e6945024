#include "corvane/policy/write_effects.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "corvane/policy/registry.hpp"

namespace corvane::policy {
namespace {

TEST(WriteEffects, EveryWriteToolHasOneStatementAndNothingElseHasOne) {
  std::set<std::string_view> popup_tools;
  for (const auto& row : TOOL_REGISTRY()) {
    if (row.gate != Gate::Popup) continue;
    popup_tools.insert(row.tool);
    SCOPED_TRACE(row.tool);
    const std::string_view effect = effect_for(row.tool);
    ASSERT_FALSE(effect.empty());
    // One short statement in sentence form: a capital first, a full stop last.
    EXPECT_TRUE(effect.front() >= 'A' && effect.front() <= 'Z');
    EXPECT_EQ(effect.back(), '.');
    EXPECT_LT(effect.size(), 160u);
  }
  EXPECT_EQ(popup_tools.size(), 51u);
  std::set<std::string_view> table_tools;
  for (const auto& [tool, effect] : EFFECT_BY_TOOL()) table_tools.insert(tool);
  EXPECT_EQ(table_tools, popup_tools);
}

// Every write tool says what it sends elsewhere, if anything: a tool left
// out of the table would leave its rule's confirmation silent about it.
TEST(WriteEffects, EveryWriteToolDeclaresWhatItSendsElsewhere) {
  std::set<std::string_view> popup_tools;
  for (const auto& row : TOOL_REGISTRY()) {
    if (row.gate == Gate::Popup) popup_tools.insert(row.tool);
  }
  std::set<std::string_view> declared;
  for (const auto& [tool, sends] : SENDS_BY_TOOL()) declared.insert(tool);
  EXPECT_EQ(declared, popup_tools);
  // What sends or shares by its verb says so; a draft waits for the person.
  for (const auto& row : TOOL_REGISTRY()) {
    if (row.gate != Gate::Popup || !row.verb) continue;
    SCOPED_TRACE(row.tool);
    const bool sends = *row.verb == Verb::Send || *row.verb == Verb::Share;
    if (sends || *row.verb == Verb::Draft) {
      EXPECT_EQ(sends_for(row.tool).empty(), !sends);
    }
  }
  EXPECT_NE(sends_for("gmail_create_filter").find("forwards"), std::string_view::npos);
  EXPECT_TRUE(sends_for("not_a_tool").empty());
}

// A write that sends data elsewhere under a verb that does not say so
// (configure, update, create...) passes a rule for that verb. Each such
// tool either names the argument holding where its data goes at once, so a
// rule for sending must admit that address too, or is one whose sending the
// rule's own confirmation names: it reaches those the item is shared with,
// its watchers or the people taking part in it. A new tool of either kind
// fails here until it is placed.
TEST(WriteEffects, EveryToolSendingUnderAnotherVerbNamesWhereOrIsConfirmedByItsRule) {
  const std::set<std::string_view> confirmed_by_rule = {
      "calendar_create_event",        "calendar_update_event",   "calendar_delete_event",
      "calendar_create_out_of_office", "calendar_set_working_location",
      "drive_upload_file",            "drive_write_doc_content", "drive_docs_edit_content",
      "drive_write_file_content",     "drive_move_file",         "drive_add_comment",
      "drive_sheets_write_range",
      "jira_create_issue",            "jira_add_comment",        "jira_update_issue",
      "jira_transition_issue",
      "confluence_create_page",       "confluence_update_page",
      "apps_script_write_content",
  };
  std::set<std::string_view> placed;
  for (const auto& row : TOOL_REGISTRY()) {
    if (row.gate != Gate::Popup) continue;
    SCOPED_TRACE(row.tool);
    ASSERT_TRUE(row.verb);
    const bool own_verb_sends = *row.verb == Verb::Send || *row.verb == Verb::Share || *row.verb == Verb::Draft;
    const bool names_where = !sent_at_once_to(row.tool).empty();
    if (names_where) {
      placed.insert(row.tool);
      EXPECT_FALSE(own_verb_sends);
      EXPECT_FALSE(sends_for(row.tool).empty());
    }
    if (sends_for(row.tool).empty() || own_verb_sends) continue;
    EXPECT_NE(names_where, confirmed_by_rule.count(row.tool) == 1) << "declare where it sends, or why not";
  }
  // Both lists name registry write tools that send elsewhere.
  for (const auto& [tool, argument] : SENT_AT_ONCE_TO_BY_TOOL()) EXPECT_EQ(placed.count(tool), 1u) << tool;
  for (const std::string_view tool : confirmed_by_rule) EXPECT_FALSE(sends_for(tool).empty()) << tool;
  EXPECT_EQ(sent_at_once_to("gmail_create_filter"), "forward_to");
  EXPECT_TRUE(sent_at_once_to("gmail_create_draft").empty());
}

TEST(WriteEffects, KeepsTheFixedStatements) {
  struct Case {
    std::string tool;
    std::string effect;
  };
  const std::vector<Case> cases = {
      {"gmail_create_draft", "A draft is saved. Nothing is sent."},
      {"gmail_add_label", "A label is added. Nothing is sent, moved or deleted."},
      {"gmail_archive_message", "The message leaves the inbox. It is not deleted and can still be found by search."},
      {"gmail_create_filter", "A filter is created. It acts on mail arriving from now on, not on mail already received."},
      {"calendar_create_event", "An event is created. If it lists attendees, they may be invited and notified."},
      {"calendar_delete_event", "The event is deleted for everyone and cannot be restored from here. Its attendees may be notified that it was cancelled."},
      {"calendar_set_working_location", "Your working location for that day changes. It is visible to anyone who can see your calendar."},
      {"contacts_update", "The contact's saved details are replaced. The previous values are not kept."},
      {"drive_upload_file", "A new file is uploaded. Nothing already in Drive is replaced."},
      {"drive_write_doc_content", "The document's contents are replaced. The previous version stays in Drive's version history."},
      {"drive_sheets_write_range", "Every cell in that range is overwritten. The previous values survive only in Sheets' version history."},
      {"drive_sheets_delete_dimensions", "Rows or columns are deleted, with everything in them. They can be recovered only through Sheets' version history."},
      {"drive_sheets_rename_sheet", "The tab is renamed. Formulas that refer to it by name are updated to match."},
      {"tasks_complete_task", "The task is marked complete. This can be undone."},
      {"slack_send_message", "The message is posted and cannot be unsent."},
      {"slack_create_group_chat", "A group conversation is created and everyone named is added to it. They can see it immediately."},
      {"telegram_send_message", "The message is delivered and cannot be unsent."},
      {"jira_transition_issue", "The issue moves to another status. Its watchers may be notified."},
      {"confluence_update_page", "The page's contents are replaced. The previous version stays in the page's history."},
      {"apps_script_write_content", "The project's source is replaced. The previous source is recoverable only if it was already saved as a version."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    EXPECT_EQ(effect_for(c.tool), c.effect);
  }
  EXPECT_EQ(EFFECT_LABEL, "Effect");
}

TEST(WriteEffects, ToolsWithoutAStatementGetEmptyText) {
  // Reads, runs-at-once tools and unknown names have no row and no fallback.
  for (const char* tool : {"gmail_get_message", "drive_list_files", "drive_create_blank_file", "no_such_tool", ""}) {
    SCOPED_TRACE(tool);
    EXPECT_EQ(effect_for(tool), "");
  }
}

}  // namespace
}  // namespace corvane::policy
