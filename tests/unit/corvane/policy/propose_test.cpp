/*
 * Checks which standing rules are offered for a reviewed tool call and what is stored when one is
 * chosen. One part compares the catalogue of proposable scopes, and the groups made from it, with
 * literal tables in order. Another builds a ReviewContext from a call's arguments and returned
 * data, passes it to proposals_for and compares the scopes, values and widenings that come back.
 * Proposals, or a group id with a set of verbs, are then turned into rules, which are compared
 * with rules built by hand or handed to the matcher. A change to the catalogue therefore needs a
 * matching edit in these tables.
 */
#include "corvane/policy/propose.hpp"

#include <gtest/gtest.h>

#include "corvane/policy/engine.hpp"
#include "corvane/policy/rule_printer.hpp"

namespace corvane::policy {
namespace {

using nlohmann::json;
using Keys = std::set<std::string>;
using V = Verb;

// Builds the expected rule by hand. The id is computed last because it is derived from the rule's
// other fields, which must be in place by then.
PolicyRule make_rule(std::string predicate, json value, Keys operations, RuleConditions conditions = {}) {
  PolicyRule rule{"", std::move(predicate), std::move(value), std::move(operations), std::move(conditions)};
  rule.id = rule_id_for_rule(rule);
  return rule;
}

// Throws on an unknown id, so a mistyped name in a test fails with that name instead of
// dereferencing a null pointer.
const ProposableScope& scope(std::string_view id) {
  const ProposableScope* found = find_proposable_scope(id);
  if (found == nullptr) throw std::logic_error("no scope " + std::string(id));
  return *found;
}

// What a proposal list says, in a form a failed comparison prints readably.
std::vector<std::pair<std::string, json>> offers(const std::vector<RuleProposal>& proposals) {
  // Keeps just the scope id and the value, in proposal order, so comparisons of this list also pin
  // the order of the offers. Widenings are dropped here and checked in tests of their own.
  std::vector<std::pair<std::string, json>> out;
  for (const auto& proposal : proposals) out.emplace_back(proposal.scope->id, proposal.value);
  return out;
}

ReviewContext drive_file(std::string tool, json file, json args = json::object()) {
  return ReviewContext("drive", std::move(tool), std::move(args), {{"file", std::move(file)}}, "me@corp.com");
}

// Compares the whole catalogue with the table, row by row. The position counts too, since row i is
// held against entry i.
TEST(Propose, CatalogueRowsReachTheirKeys) {
  // The id and the predicate are separate because predicates repeat: always_allow serves one Gmail
  // row and two calendar rows, and label_name_allowlist serves both Gmail and contacts. In those
  // cases the id or the scope type tells the entries apart.
  struct Row {
    std::string id, predicate, scope_type, connector;
    // Maps each verb to the operation keys it reaches for this entry. One key may stand under two
    // verbs, as calendar.create_modify_event does under Create and Update.
    std::vector<std::pair<Verb, Keys>> keys;
    // The group joins entries that describe the same kind of place under different predicates.
    // Four rows share drive.folder, for instance, and a choice for one of them can be widened to
    // the others.
    std::string hint, group;
    // The two flags are independent. i_am_owner needs no value yet can be widened, while the
    // always_allow rows need no value and cannot be widened.
    bool needs_value, widenable;
  };
  // Reading a file also covers reading sheet values, so both keys belong to one verb. The set is
  // shared by the folder row and the ownership row.
  const Keys drive_read{"drive.read_file_contents", "sheets.read_values"};
  const Keys gmail_read{"gmail.read_message", "gmail.read_thread"};
  // Keep the rows in catalogue order. The order also fixes the order of the groups and of the
  // offers made for a call.
  const std::vector<Row> rows{
      {"approved_folder", "approved_folder", "drive.folder", "drive",
       {{V::Read, drive_read}, {V::Download, {"drive.download_file"}}}, "this folder", "drive.folder", true, true},
      {"approved_sandbox_folder", "approved_sandbox_folder", "drive.folder", "drive",
       {{V::Update, {"docs.edit_content", "drive.write_doc", "drive.write_file", "sheets.write_range"}},
        {V::Format, {"docs.format_content", "sheets.format_range"}},
        {V::Restructure, {"sheets.add_sheet", "sheets.insert_dimensions", "sheets.rename_sheet"}},
        {V::Comment, {"drive.comment_file"}},
        {V::Delete, {"sheets.delete_dimensions"}}},
       "this folder", "drive.folder", true, true},
      {"parent_folder_allowlist", "parent_folder_allowlist", "drive.folder", "drive",
       {{V::Create, {"drive.upload_file"}}}, "this folder", "drive.folder", true, true},
      {"move_within_approved_folders", "move_within_approved_folders", "drive.folder", "drive",
       {{V::Move, {"drive.move_file"}}}, "this folder", "drive.folder", true, true},
      {"i_am_owner", "i_am_owner", "drive.owned_by_me", "drive",
       {{V::Read, drive_read}, {V::Download, {"drive.download_file"}}}, "if I own it", "drive.owned_by_me", false,
       true},
      {"i_am_sender", "i_am_sender", "gmail.sender", "gmail",
       {{V::Read, gmail_read}, {V::Download, {"gmail.download_attachment"}}, {V::Archive, {"gmail.archive_message"}}},
       "if I'm sender", "gmail.sender", false, true},
      {"trusted_sender_domain", "trusted_sender_domain", "gmail.sender_domain", "gmail",
       {{V::Read, gmail_read}, {V::Download, {"gmail.download_attachment"}}, {V::Archive, {"gmail.archive_message"}}},
       "this sender domain", "gmail.sender_domain", true, true},
      {"label_name_allowlist", "label_name_allowlist", "gmail.label", "gmail",
       {{V::Label, {"gmail.add_label", "gmail.remove_label"}}}, "this label", "gmail.label", true, true},
      {"always_allow", "always_allow", "gmail.anything", "gmail", {{V::Draft, {"gmail.create_draft"}}}, "",
       "gmail.anything", false, false},
      {"personal_calendar", "personal_calendar", "calendar.calendar", "calendar",
       {{V::Read, {"calendar.read_event_details"}},
        {V::Create, {"calendar.create_modify_event"}},
        {V::Update, {"calendar.create_modify_event", "calendar.set_color"}},
        {V::Share, {"calendar.set_visibility"}},
        {V::Delete, {"calendar.delete_event"}}},
       "this calendar", "calendar.calendar", true, true},
      {"i_am_organizer", "i_am_organizer", "calendar.organized_by_me", "calendar",
       {{V::Read, {"calendar.read_event_details"}}}, "if I organize it", "calendar.organized_by_me", false, true},
      {"approved_channel", "approved_channel", "slack.channel", "slack", {{V::Read, {"slack.read_messages"}}},
       "this channel", "slack.channel", true, true},
      {"approved_channel_all_results", "approved_channel_all_results", "slack.channel", "slack",
       {{V::Search, {"slack.read_messages"}}}, "this channel", "slack.channel", true, true},
      {"approved_recipient", "approved_recipient", "slack.channel", "slack", {{V::Send, {"slack.send_message"}}},
       "this channel", "slack.channel", true, true},
      {"dm_with_myself", "dm_with_myself", "slack.channel_kind", "slack", {{V::Read, {"slack.read_messages"}}},
       "my own DM", "slack.channel_kind/self_dm", false, true},
      {"group_dm", "group_dm", "slack.channel_kind", "slack", {{V::Read, {"slack.read_messages"}}},
       "this group DM", "slack.channel_kind/group_dm", false, true},
      {"approved_chats", "approved_chats", "telegram.chat", "telegram",
       {{V::Read, {"telegram.read_chat_messages"}}, {V::Send, {"telegram.send_message"}}}, "this chat",
       "telegram.chat", true, true},
      {"approved_chats_all_results", "approved_chats_all_results", "telegram.chat", "telegram",
       {{V::Search, {"telegram.read_chat_messages"}}}, "this chat", "telegram.chat", true, true},
      {"approved_project_keys", "approved_project_keys", "jira.project", "jira",
       {{V::Read, {"jira.read_issue"}},
        {V::Create, {"jira.create_issue"}},
        {V::Update, {"jira.update_issue"}},
        {V::Comment, {"jira.add_comment"}},
        {V::Transition, {"jira.transition_issue"}}},
       "this project", "jira.project", true, true},
      {"i_am_reporter", "i_am_reporter", "jira.my_issues", "jira", {{V::Read, {"jira.read_issue"}}},
       "if I'm reporter", "jira.my_issues/reporter", false, true},
      {"i_am_assignee", "i_am_assignee", "jira.my_issues", "jira", {{V::Read, {"jira.read_issue"}}},
       "if I'm assignee", "jira.my_issues/assignee", false, true},
      {"approved_space_keys", "approved_space_keys", "confluence.space", "confluence",
       {{V::Read, {"confluence.read_page"}},
        {V::Download, {"confluence.download_attachment"}},
        {V::Create, {"confluence.create_page"}},
        {V::Update, {"confluence.update_page"}}},
       "this space", "confluence.space", true, true},
      {"i_am_author", "i_am_author", "confluence.authored_by_me", "confluence",
       {{V::Read, {"confluence.read_page"}}, {V::Download, {"confluence.download_attachment"}}}, "if I'm author",
       "confluence.authored_by_me", false, true},
      {"approved_object_types", "approved_object_types", "salesforce.object_type", "salesforce",
       {{V::Read, {"salesforce.read_record"}}, {V::Search, {"salesforce.search"}}}, "this object type",
       "salesforce.object_type", true, true},
      {"approved_report_ids", "approved_report_ids", "salesforce.report", "salesforce",
       {{V::Read, {"salesforce.run_report"}}}, "this report", "salesforce.report", true, true},
      {"approved_task_list", "approved_task_list", "tasks.list", "tasks",
       {{V::Create, {"tasks.create_task"}},
        {V::Update, {"tasks.update_task"}},
        {V::Complete, {"tasks.complete_task", "tasks.uncomplete_task"}},
        {V::Move, {"tasks.move_task"}}},
       "this list", "tasks.list", true, true},
      {"contacts.label", "label_name_allowlist", "contacts.label", "contacts",
       {{V::Label, {"contacts.add_label", "contacts.remove_label"}}}, "this label", "contacts.label", true, true},
      {"calendar.anything/no_external_attendees", "always_allow", "calendar.anything", "calendar",
       {{V::Read, {"calendar.read_event_details"}}}, "no external attendees",
       "calendar.anything/no_external_attendees", false, false},
      {"calendar.anything/not_private", "always_allow", "calendar.anything", "calendar",
       {{V::Read, {"calendar.read_event_details"}}}, "non-private events", "calendar.anything/not_private", false,
       false},
  };

  const auto& scopes = PROPOSABLE_SCOPES();
  // Must stop the test on a mismatch, because the loop indexes the catalogue with the table's
  // positions. The equal size also catches a new entry that has no row here.
  ASSERT_EQ(scopes.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const ProposableScope& entry = scopes[i];
    SCOPED_TRACE(row.id);
    EXPECT_EQ(entry.id, row.id);
    EXPECT_EQ(entry.predicate, row.predicate);
    EXPECT_EQ(entry.scope_type, row.scope_type);
    EXPECT_EQ(entry.connector, row.connector);
    EXPECT_EQ(entry.hint, row.hint);
    EXPECT_EQ(entry.widening_group, row.group);
    EXPECT_EQ(scope_needs_value(entry), row.needs_value);
    EXPECT_EQ(entry.widenable, row.widenable);
    // Collects the verbs named in the row, so that the entry's own verb set can be compared with
    // them after the keys have been checked.
    std::set<Verb> verbs;
    for (const auto& [verb, keys] : row.keys) {
      verbs.insert(verb);
      EXPECT_EQ(operations_for(entry, verb), keys) << to_string(verb);
    }
    EXPECT_EQ(entry.verbs, verbs);
    // The other direction: a verb that the row does not name must reach no keys. Without this
    // loop, an entry that quietly gained keys for another verb would go unnoticed.
    for (Verb verb : ALL_VERBS) {
      if (verbs.count(verb) == 0) {
        EXPECT_TRUE(operations_for(entry, verb).empty()) << to_string(verb);
      }
    }
  }
  // Conditions have no column in the table, so one entry with a condition and one without are
  // checked here. The condition's optional is asserted before it is dereferenced.
  ASSERT_TRUE(scope("calendar.anything/not_private").condition);
  EXPECT_EQ(*scope("calendar.anything/not_private").condition, RuleCondition("not_private", nullptr));
  EXPECT_FALSE(scope("personal_calendar").condition);
}

// A group takes the position of its first entry in the catalogue. The 29 entries fold into 23
// groups: drive.folder joins four, slack.channel three and telegram.chat two, which saves 3 + 2 +
// 1 = 6.
TEST(Propose, GroupsFollowFirstEntryOrder) {
  const std::vector<std::string> expected{
      "drive.folder", "drive.owned_by_me", "gmail.sender", "gmail.sender_domain", "gmail.label",
      "gmail.anything", "calendar.calendar", "calendar.organized_by_me", "slack.channel",
      "slack.channel_kind/self_dm", "slack.channel_kind/group_dm", "telegram.chat", "jira.project",
      "jira.my_issues/reporter", "jira.my_issues/assignee", "confluence.space", "confluence.authored_by_me",
      "salesforce.object_type", "salesforce.report", "tasks.list", "contacts.label",
      "calendar.anything/no_external_attendees", "calendar.anything/not_private"};
  std::vector<std::string> ids;
  for (const auto& group : SCOPES_BY_GROUP()) ids.push_back(group.id);
  EXPECT_EQ(ids, expected);
  // Asserted first, since the next line dereferences the pointer. An unknown id gives a null
  // pointer rather than an exception, as the last line of the test shows.
  ASSERT_NE(find_scope_group("drive.folder"), nullptr);
  EXPECT_EQ(find_scope_group("drive.folder")->entries.size(), 4u);
  EXPECT_EQ(find_scope_group("slack.channel")->entries.size(), 3u);
  EXPECT_EQ(find_scope_group("nope"), nullptr);
}

// The scope reaches four keys for Update, but the offer covers only drive.write_file, the key of
// the tool that was called. The other three keys come back as a widening.
TEST(Propose, DriveWriteProposesTheFolderForThatKeyOnly) {
  auto proposals = proposals_for("drive_write_file_content",
                                 drive_file("drive_write_file_content", {{"id", "f1"}, {"parent_ids", {"F"}}}));
  ASSERT_EQ(proposals.size(), 1u);
  const RuleProposal& p = proposals[0];
  EXPECT_EQ(p.scope->id, "approved_sandbox_folder");
  // The value is a list holding the file's parent folder, taken from the returned metadata and not
  // from the arguments, which are empty here.
  EXPECT_EQ(p.value, json({"F"}));
  EXPECT_EQ(p.verb, V::Update);
  EXPECT_EQ(p.operations(), Keys{"drive.write_file"});
  EXPECT_EQ(p.pairs(), (std::set<ScopePair>{{"approved_sandbox_folder", "drive.write_file"}}));

  // Lists what remains of the drive.folder group once the offered pair is taken out: 16 pairs of
  // scope and key, less one, leaves these 15. Update thus appears with three keys instead of four.
  // A widening may use another predicate than the offer, as Read does with approved_folder.
  const std::vector<Widening> expected{
      {V::Read, {{"approved_folder", "drive.read_file_contents"}, {"approved_folder", "sheets.read_values"}}},
      {V::Download, {{"approved_folder", "drive.download_file"}}},
      {V::Create, {{"parent_folder_allowlist", "drive.upload_file"}}},
      {V::Update,
       {{"approved_sandbox_folder", "docs.edit_content"},
        {"approved_sandbox_folder", "drive.write_doc"},
        {"approved_sandbox_folder", "sheets.write_range"}}},
      {V::Format, {{"approved_sandbox_folder", "docs.format_content"}, {"approved_sandbox_folder", "sheets.format_range"}}},
      {V::Restructure,
       {{"approved_sandbox_folder", "sheets.add_sheet"},
        {"approved_sandbox_folder", "sheets.insert_dimensions"},
        {"approved_sandbox_folder", "sheets.rename_sheet"}}},
      {V::Comment, {{"approved_sandbox_folder", "drive.comment_file"}}},
      {V::Move, {{"move_within_approved_folders", "drive.move_file"}}},
      {V::Delete, {{"approved_sandbox_folder", "sheets.delete_dimensions"}}},
  };
  // Stops the test before the loop can index past the end of a shorter list.
  ASSERT_EQ(p.widenings.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(to_string(expected[i].verb));
    EXPECT_EQ(p.widenings[i], expected[i]);
  }

  // The card writes the narrow rule only.
  EXPECT_EQ(rules_for_proposal(p),
            std::vector<PolicyRule>{make_rule("approved_sandbox_folder", json({"F"}), {"drive.write_file"})});
}

// The offered read and the Search widening share the operation key slack.read_messages and differ
// only in predicate. A pair therefore has to name both, because the key alone would not tell the
// two apart.
TEST(Propose, SlackChannelReadWidensToSearchAndSend) {
  // Neither a group DM flag nor the user ids of an own DM are present, so the two channel_kind
  // entries stay out and a single offer remains.
  ReviewContext ctx("slack", "slack_get_channel_history", {{"channel_id", "C1"}},
                    json::array({{{"channel_id", "C1"}, {"text", "hi"}}}));
  auto proposals = proposals_for("slack_get_channel_history", ctx);
  ASSERT_EQ(proposals.size(), 1u);
  EXPECT_EQ(proposals[0].scope->id, "approved_channel");
  EXPECT_EQ(proposals[0].operation, "slack.read_messages");
  const std::vector<Widening> expected{
      {V::Search, {{"approved_channel_all_results", "slack.read_messages"}}},
      {V::Send, {{"approved_recipient", "slack.send_message"}}},
  };
  EXPECT_EQ(proposals[0].widenings, expected);
  // The keys of a widening can be read without its predicates, which here gives the very key that
  // the offer already has.
  EXPECT_EQ(expected[0].operations(), Keys{"slack.read_messages"});
}

// The value each entry takes from a call, and whether its own check lets it
// through: one row per builder shape.
TEST(Propose, OffersOnlyWhatTheCallCarries) {
  // Carries both a parent folder and the user as owner, so a read of this file yields two offers:
  // the folder scope with its value and the ownership scope with none.
  const json file_in_f = {{"id", "f1"}, {"parent_ids", {"F"}}, {"owners", {"me@corp.com"}}};
  // Pairs a call with the offers it must produce. An empty list is a result in its own right: the
  // call lacks a usable value, fails the entry's check, or belongs to a tool with nothing to
  // propose.
  struct Case {
    std::string name, tool;
    // Values come from the arguments, the returned record or the list of results. A Confluence
    // read without a space argument takes TEAM from the record, but a space argument of the wrong
    // type ends in no offer instead of falling back to that record. A Slack channel_id given as an
    // array and a numeric Jira project_key behave the same way, even though a usable second field
    // is present.
    ReviewContext ctx;
    // Values that need one are lists of strings in sorted order without duplicates: results from
    // C2, C1 and C2 give C1 and C2. Telegram's numeric 5 becomes the text "5" and sorts after
    // "12", since the comparison is by character. Scopes that need no value are expected with
    // null.
    std::vector<std::pair<std::string, json>> expected;
  };
  // An offer has to cover the whole call. A move from F to G lists both folders, a move within F
  // lists F once, and a move without a destination gets nothing. One search result without a chat
  // id is enough to drop the Telegram offer. Ambiguous input gets nothing either: a sender with
  // two at signs yields no domain, and object types of " , " do not fall back to the single
  // object_type.
  const std::vector<Case> cases{
      {"drive read in a folder, owned", "drive_get_file_content",
       drive_file("drive_get_file_content", file_in_f),
       {{"approved_folder", {"F"}}, {"i_am_owner", nullptr}}},
      {"drive read of a file in no folder", "drive_get_file_content",
       drive_file("drive_get_file_content", {{"id", "f1"}, {"parent_ids", json::array()}, {"owners", {"me@corp.com"}}}),
       {{"i_am_owner", nullptr}}},
      {"drive read of someone else's file", "drive_get_file_content",
       drive_file("drive_get_file_content", {{"id", "f1"}, {"parent_ids", {"F"}}, {"owners", {"x@other.com"}}}),
       {{"approved_folder", {"F"}}}},
      {"drive upload", "drive_upload_file",
       ReviewContext("drive", "drive_upload_file", {{"parent_folder_id", "P"}}),
       {{"parent_folder_allowlist", {"P"}}}},
      {"drive upload without a folder", "drive_upload_file",
       ReviewContext("drive", "drive_upload_file", {{"parent_folder_id", ""}}), {}},
      {"drive move between folders", "drive_move_file",
       drive_file("drive_move_file", file_in_f, {{"destination_folder_id", "G"}}),
       {{"move_within_approved_folders", {"F", "G"}}}},
      {"drive move within one folder", "drive_move_file",
       drive_file("drive_move_file", file_in_f, {{"destination_folder_id", "F"}}),
       {{"move_within_approved_folders", {"F"}}}},
      {"drive move without destination", "drive_move_file", drive_file("drive_move_file", file_in_f), {}},
      {"gmail message from me", "gmail_get_message",
       ReviewContext("gmail", "gmail_get_message", json::object(), {{"sender", "Me <me@corp.com>"}}, "me@corp.com"),
       {{"i_am_sender", nullptr}, {"trusted_sender_domain", {"corp.com"}}}},
      {"gmail message from a partner", "gmail_get_message",
       ReviewContext("gmail", "gmail_get_message", json::object(), {{"sender", "a@mail.partner.com"}}, "me@corp.com"),
       {{"trusted_sender_domain", {"mail.partner.com"}}}},
      {"gmail sender with two at signs", "gmail_get_message",
       ReviewContext("gmail", "gmail_get_message", json::object(), {{"sender", "x@evil.com@trusted.com"}}, "me@corp.com"),
       {}},
      {"gmail thread without sender", "gmail_get_thread",
       ReviewContext("gmail", "gmail_get_thread", json::object(), {{"messages", json::array()}}, "me@corp.com"), {}},
      {"gmail label", "gmail_add_label",
       ReviewContext("gmail", "gmail_add_label", {{"label_name", "Receipts"}}), {{"label_name_allowlist", {"Receipts"}}}},
      {"gmail label of the wrong type", "gmail_add_label",
       ReviewContext("gmail", "gmail_add_label", {{"label_name", json::array({"x"})}}), {}},
      {"contacts label", "contacts_add_label",
       ReviewContext("contacts", "contacts_add_label", {{"label_name", "VIP"}}), {{"contacts.label", {"VIP"}}}},
      {"calendar update", "calendar_update_event",
       ReviewContext("calendar", "calendar_update_event", {{"calendar_id", "primary"}}),
       {{"personal_calendar", {"primary"}}}},
      {"calendar out of office", "calendar_create_out_of_office",
       ReviewContext("calendar", "calendar_create_out_of_office", {{"calendar_id", "primary"}}), {}},
      {"calendar working location", "calendar_set_working_location",
       ReviewContext("calendar", "calendar_set_working_location", {{"calendar_id", "primary"}}), {}},
      {"slack send by channel name", "slack_send_message",
       ReviewContext("slack", "slack_send_message", {{"channel", "C9"}}), {{"approved_recipient", {"C9"}}}},
      {"slack channel id of the wrong type", "slack_send_message",
       ReviewContext("slack", "slack_send_message", {{"channel_id", json::array({"Cevil"})}, {"channel", "C9"}}), {}},
      {"slack search over two channels", "slack_search_messages",
       ReviewContext("slack", "slack_search_messages", {{"query", "x"}},
                     json::array({{{"channel_id", "C2"}}, {{"channel_id", "C1"}}, {{"channel_id", "C2"}}})),
       {{"approved_channel_all_results", {"C1", "C2"}}}},
      {"slack search without results", "slack_search_messages",
       ReviewContext("slack", "slack_search_messages", {{"query", "x"}}, json::array()), {}},
      {"slack group DM", "slack_get_channel_history",
       ReviewContext("slack", "slack_get_channel_history", {{"channel_id", "G1"}, {"is_group_dm", true}},
                     json::array({{{"channel_id", "G1"}}})),
       {{"approved_channel", {"G1"}}, {"group_dm", nullptr}}},
      {"slack own DM", "slack_get_thread_replies",
       ReviewContext("slack", "slack_get_thread_replies", {{"channel_id", "D1"}, {"thread_ts", "1.2"}},
                     json::array({{{"channel_id", "D1"}, {"dm_user_id", "U1"}, {"my_user_id", "U1"}}})),
       {{"approved_channel", {"D1"}}, {"dm_with_myself", nullptr}}},
      {"telegram numeric chat", "telegram_send_message",
       ReviewContext("telegram", "telegram_send_message", {{"chat_id", -100987}}), {{"approved_chats", {"-100987"}}}},
      {"telegram search", "telegram_search_messages",
       ReviewContext("telegram", "telegram_search_messages", {{"query", "x"}},
                     json::array({{{"chat_id", 5}}, {{"chat_id", "12"}}, {{"text", "no chat"}}})),
       {}},
      {"telegram search, every result in a chat", "telegram_search_messages",
       ReviewContext("telegram", "telegram_search_messages", {{"query", "x"}},
                     json::array({{{"chat_id", 5}}, {{"chat_id", "12"}}})),
       {{"approved_chats_all_results", {"12", "5"}}}},
      {"jira issue key", "jira_get_issue", ReviewContext("jira", "jira_get_issue", {{"issue_key", "proj-12"}}),
       {{"approved_project_keys", {"proj"}}}},
      {"jira project key of the wrong type", "jira_create_issue",
       ReviewContext("jira", "jira_create_issue", {{"project_key", 42}, {"issue_key", "OK-1"}}), {}},
      {"jira issue key without dash", "jira_get_issue",
       ReviewContext("jira", "jira_get_issue", {{"issue_key", "PROJ12"}}), {}},
      {"confluence space from the record", "confluence_get_page",
       ReviewContext("confluence", "confluence_get_page", {{"page_id", "1"}}, {{"space_key", "TEAM"}}),
       {{"approved_space_keys", {"TEAM"}}}},
      {"confluence space argument of the wrong type", "confluence_get_page",
       ReviewContext("confluence", "confluence_get_page", {{"space_key", true}}, {{"space_key", "TEAM"}}), {}},
      {"salesforce unscoped search", "salesforce_search",
       ReviewContext("salesforce", "salesforce_search", {{"query", "x"}}), {}},
      {"salesforce search with empty types", "salesforce_search",
       ReviewContext("salesforce", "salesforce_search", {{"object_types", " , "}, {"object_type", "Lead"}}), {}},
      {"salesforce scoped search", "salesforce_search",
       ReviewContext("salesforce", "salesforce_search", {{"object_types", "Account, Contact"}}),
       {{"approved_object_types", {"Account", "Contact"}}}},
      {"salesforce record", "salesforce_get_record",
       ReviewContext("salesforce", "salesforce_get_record", {{"object_type", "Lead"}, {"report_id", "R"}}),
       {{"approved_object_types", {"Lead"}}}},
      {"salesforce report", "salesforce_run_report",
       ReviewContext("salesforce", "salesforce_run_report", {{"report_id", "00O1"}, {"object_type", "Lead"}}),
       {{"approved_report_ids", {"00O1"}}}},
      {"task move between lists", "tasks_move_task",
       ReviewContext("tasks", "tasks_move_task", {{"source_list_id", "L2"}, {"destination_list_id", "L1"}}),
       {{"approved_task_list", {"L1", "L2"}}}},
      {"task move without destination", "tasks_move_task",
       ReviewContext("tasks", "tasks_move_task", {{"source_list_id", "L2"}}), {}},
      {"task in a list", "tasks_complete_task",
       ReviewContext("tasks", "tasks_complete_task", {{"task_list_id", "L1"}, {"source_list_id", "L2"}}),
       {{"approved_task_list", {"L1"}}}},
      {"apps script is never proposed", "apps_script_get_content",
       ReviewContext("apps_script", "apps_script_get_content", {{"script_id", "S"}}), {}},
      {"auto tool", "drive_list_files", ReviewContext("drive", "drive_list_files", json::object()), {}},
      {"unknown tool", "nope", ReviewContext("drive", "nope", json::object()), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the complete list, so a surplus offer fails the row just as a lacking one does.
    EXPECT_EQ(offers(proposals_for(c.tool, c.ctx)), c.expected);
  }
}

// The six tools share the key gmail.create_draft, so accepting the offer for one of them stores a
// rule that covers the other five as well.
TEST(Propose, EveryDraftToolGetsTheUnconditionalScope) {
  for (const char* tool : {"gmail_create_draft", "gmail_reply_draft", "gmail_reply_all_draft",
                           "gmail_create_draft_with_attachments", "gmail_reply_draft_with_attachments",
                           "gmail_reply_all_draft_with_attachments"}) {
    SCOPED_TRACE(tool);
    // The recipient in the arguments plays no part in the outcome: the scope takes no value from
    // the call, and the expected rule carries null.
    auto proposals = proposals_for(tool, ReviewContext("gmail", tool, {{"to", "x@y.com"}}));
    ASSERT_EQ(proposals.size(), 1u);
    EXPECT_EQ(proposals[0].scope->id, "always_allow");
    EXPECT_TRUE(proposals[0].scope->hint.empty());
    // The catalogue marks this scope as not widenable, so the proposal stands alone.
    EXPECT_TRUE(proposals[0].widenings.empty());
    EXPECT_EQ(rules_for_proposal(proposals[0]),
              std::vector<PolicyRule>{make_rule("always_allow", nullptr, {"gmail.create_draft"})});
  }
}

// Two calendar scopes carry a condition in addition to always_allow. They are offered only when
// the event under review meets it, so that the stored rule would have accepted this very event.
TEST(Propose, CalendarConditionScopesNeedTheConditionToHold) {
  // Varies only the two facts that the conditions look at, the attendees and the visibility. The
  // organizer is someone other than the user, which keeps the organized_by_me scope out of both
  // results.
  auto event = [](json attendees, std::string visibility) {
    return ReviewContext("calendar", "calendar_get_event_details", {{"calendar_id", "work"}},
                         {{"organizer_email", "boss@corp.com"},
                          {"attendees", std::move(attendees)},
                          {"visibility", std::move(visibility)}},
                         "me@corp.com");
  };
  // One attendee from other.com breaks the first condition and the private visibility breaks the
  // second, so just the calendar itself is left to offer.
  EXPECT_EQ(offers(proposals_for("calendar_get_event_details",
                                 event({{{"email", "a@corp.com"}}, {{"email", "b@other.com"}}}, "private"))),
            (std::vector<std::pair<std::string, json>>{{"personal_calendar", {"work"}}}));

  // An attendee at eu.corp.com counts as internal for a user at corp.com, so subdomains are not
  // external. A visibility of "default" counts as not private. Both conditions hold, and their
  // offers follow the calendar in catalogue order.
  auto proposals = proposals_for("calendar_get_event_details", event({{{"email", "a@eu.corp.com"}}}, "default"));
  EXPECT_EQ(offers(proposals), (std::vector<std::pair<std::string, json>>{
                                   {"personal_calendar", {"work"}},
                                   {"calendar.anything/no_external_attendees", nullptr},
                                   {"calendar.anything/not_private", nullptr}}));
  // The offer at index 1 is used below, so the size is asserted before it is read.
  ASSERT_EQ(proposals.size(), 3u);
  EXPECT_TRUE(proposals[1].widenings.empty());
  auto rules = rules_for_proposal(proposals[1]);
  ASSERT_EQ(rules.size(), 1u);
  // The condition must travel into the stored rule. Without it, the predicate always_allow with a
  // null value would accept event reads of any kind.
  EXPECT_EQ(rules[0], make_rule("always_allow", nullptr, {"calendar.read_event_details"},
                                {{"no_external_attendees", nullptr}}));
  // A literal id on purpose: make_rule computes its id with rule_id_for_rule, so a changed
  // derivation could move both sides of the comparison above together. This line would still show
  // it.
  EXPECT_EQ(rules[0].id, "r-b11dc6b96e");
}

// Runs the full circle: a call is turned into a proposal, the proposal into a rule, and the rule
// is tried on the same call. Source F and destination G both have to be in the rule's value for
// the move to count as staying within approved folders.
TEST(Propose, WrittenMoveRuleMatchesTheMoveAgain) {
  auto ctx = drive_file("drive_move_file", {{"id", "f1"}, {"parent_ids", {"F"}}}, {{"destination_folder_id", "G"}});
  auto proposals = proposals_for("drive_move_file", ctx);
  ASSERT_EQ(proposals.size(), 1u);
  auto rules = rules_for_proposal(proposals[0]);
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].predicate, "move_within_approved_folders");
  // The matcher is given the operation key, not the tool name, along with the same context from
  // which the proposal was made.
  auto match = find_matching_rule(rules, "drive.move_file", ctx);
  // No match would leave the result empty, so it is asserted before its id is compared.
  ASSERT_TRUE(match);
  EXPECT_EQ(match->id, rules[0].id);
}

// Read and Update belong to different predicates within the group, so two rules result, each with
// the keys of its verb merged into one set. They come out in catalogue order, approved_folder
// first.
TEST(Propose, ScopeGroupBuildsOneRulePerPredicate) {
  EXPECT_EQ(rules_for_scope_group("drive.folder", json({"F"}), {V::Read, V::Update}),
            (std::vector<PolicyRule>{
                make_rule("approved_folder", json({"F"}), {"drive.read_file_contents", "sheets.read_values"}),
                make_rule("approved_sandbox_folder", json({"F"}),
                          {"docs.edit_content", "drive.write_doc", "drive.write_file", "sheets.write_range"})}));
  // A group without a value takes null, and its condition still ends up in the rule.
  EXPECT_EQ(rules_for_scope_group("calendar.anything/not_private", nullptr, {V::Read}),
            std::vector<PolicyRule>{make_rule("always_allow", nullptr, {"calendar.read_event_details"},
                                              {{"not_private", nullptr}})});
  // The group has no entry for Send or Share, and the result is an empty list. An empty verb set
  // and an unknown group id give the same answer, so a caller has to treat an empty list as
  // nothing to store.
  EXPECT_TRUE(rules_for_scope_group("drive.folder", json({"F"}), {V::Send, V::Share}).empty());
  EXPECT_TRUE(rules_for_scope_group("drive.folder", json({"F"}), {}).empty());
  EXPECT_TRUE(rules_for_scope_group("no.such_group", json({"F"}), {V::Read}).empty());
}

// A card choice with all widenings of one verb and a catalogue submission of
// that verb store the same rules.
TEST(Propose, CardAndCatalogueWriteEqualRules) {
  // Starts from the narrow offer for drive.write_file with folder F, the same call that the
  // widening test above examines in detail.
  auto proposals = proposals_for("drive_write_file_content",
                                 drive_file("drive_write_file_content", {{"id", "f1"}, {"parent_ids", {"F"}}}));
  ASSERT_EQ(proposals.size(), 1u);
  // Picks the widenings for Update and Read, as if a person had ticked both on the card. They keep
  // the order in which the proposal lists them.
  std::vector<Widening> update_and_read;
  for (const auto& w : proposals[0].widenings) {
    if (w.verb == V::Update || w.verb == V::Read) update_and_read.push_back(w);
  }
  // Guards the comparison below: if either verb were absent from the proposal, this would point to
  // the widenings as the cause rather than to the rule building.
  ASSERT_EQ(update_and_read.size(), 2u);
  // The offered key and the three from the Update widening add up to the four keys the catalogue
  // gives for Update, and Read adds its two under approved_folder. The vectors must also agree in
  // order, so the approved_folder rule comes first even though the card began with
  // approved_sandbox_folder.
  EXPECT_EQ(rules_for_proposal(proposals[0], update_and_read),
            rules_for_scope_group("drive.folder", json({"F"}), {V::Read, V::Update}));
}

}  // namespace
}  // namespace corvane::policy
