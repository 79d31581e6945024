// Tests of the policy vocabulary and the tool registry: texts and order of
// the verbs, the per-gate totals, the exact join of gates, operation keys and
// verbs, and the lookups on unknown names.
#include "corvane/policy/registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace corvane::policy {
namespace {

using V = Verb;
using F = VerbFamily;
using S = ScopeSubject;

// One expected row of the verb vocabulary. The position of a row matters as much as its fields,
// because the first test compares ALL_VERBS with VERB_CASES index by index.
struct VerbCase {
  Verb verb;
  // Serves both directions of the text mapping: to_string must give exactly this spelling, and
  // parse_verb must turn it back into the verb.
  std::string text;
  VerbFamily family;
  ScopeSubject subject;
};

// In the order the verbs must be listed everywhere.
const std::vector<VerbCase> VERB_CASES{
    {V::Read, "read", F::Read, S::Item},
    {V::Download, "download", F::Read, S::Item},
    {V::Search, "search", F::Read, S::EveryResult},
    {V::Create, "create", F::Write, S::Container},
    {V::Update, "update", F::Write, S::Item},
    {V::Format, "format", F::Write, S::Item},
    {V::Restructure, "restructure", F::Write, S::Item},
    {V::Comment, "comment", F::Write, S::Item},
    {V::Label, "label", F::Write, S::LabelApplied},
    {V::Move, "move", F::Write, S::SourceAndDestination},
    {V::Archive, "archive", F::Write, S::Item},
    {V::Complete, "complete", F::Write, S::List},
    {V::Transition, "transition", F::Write, S::Project},
    {V::Configure, "configure", F::Write, S::Account},
    {V::Send, "send", F::Send, S::Destination},
    {V::Draft, "draft", F::Send, S::EveryRecipient},
    {V::Share, "share", F::Send, S::Audience},
    {V::Delete, "delete", F::Destructive, S::Item},
};

// Checks every verb through three routes: the ordered list, the free functions, and the two maps
// behind VERB_FAMILY() and VERB_SCOPE_SUBJECT(). A new verb needs a row in VERB_CASES at its place
// in the order, or the size checks fail.
TEST(Vocabulary, VerbsInRiskOrderWithFamilyAndSubject) {
  // Fatal on purpose, since the loop below indexes ALL_VERBS with positions from VERB_CASES and
  // would read past the end if the list were shorter.
  ASSERT_EQ(ALL_VERBS.size(), VERB_CASES.size());
  // The rows name 18 different verbs. With equal sizes and each verb found by at() below, the maps
  // can hold no extra entry.
  EXPECT_EQ(VERB_FAMILY().size(), VERB_CASES.size());
  EXPECT_EQ(VERB_SCOPE_SUBJECT().size(), VERB_CASES.size());
  for (std::size_t i = 0; i < VERB_CASES.size(); ++i) {
    const VerbCase& c = VERB_CASES[i];
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ALL_VERBS[i], c.verb);
    EXPECT_EQ(to_string(c.verb), c.text);
    EXPECT_EQ(parse_verb(c.text), c.verb);
    EXPECT_EQ(verb_family(c.verb), c.family);
    EXPECT_EQ(verb_scope_subject(c.verb), c.subject);
    // at() throws on a missing verb, which fails the test, so a verb left out of the map cannot
    // pass as a default value.
    EXPECT_EQ(VERB_FAMILY().at(c.verb), c.family);
    EXPECT_EQ(VERB_SCOPE_SUBJECT().at(c.verb), c.subject);
  }
}

// Round trip for the three smaller vocabularies. Families and subjects are also compared by
// position with their ordered lists, while the gates are compared with GATES as a set only.
TEST(Vocabulary, FamilySubjectAndGateTexts) {
  const std::vector<std::pair<VerbFamily, std::string>> families{
      {F::Read, "read"}, {F::Write, "write"}, {F::Send, "send"}, {F::Destructive, "destructive"}};
  // Stops the test before the loop can index past the end of a shorter list. It also catches a
  // family that was added to the list but not here.
  ASSERT_EQ(ALL_VERB_FAMILIES.size(), families.size());
  for (std::size_t i = 0; i < families.size(); ++i) {
    SCOPED_TRACE(families[i].second);
    EXPECT_EQ(ALL_VERB_FAMILIES[i], families[i].first);
    EXPECT_EQ(to_string(families[i].first), families[i].second);
    EXPECT_EQ(parse_verb_family(families[i].second), families[i].first);
  }

  const std::vector<std::pair<ScopeSubject, std::string>> subjects{
      {S::Item, "item"},
      {S::Container, "container"},
      {S::EveryResult, "every_result"},
      {S::LabelApplied, "label_applied"},
      {S::SourceAndDestination, "source_and_destination"},
      {S::List, "list"},
      {S::Project, "project"},
      {S::Account, "account"},
      {S::Destination, "destination"},
      {S::EveryRecipient, "every_recipient"},
      {S::Audience, "audience"}};
  // Eleven subjects are expected, and each of them is used by at least one row of VERB_CASES. Most
  // verbs act on Item; the other subjects belong to one verb each.
  ASSERT_EQ(ALL_SCOPE_SUBJECTS.size(), subjects.size());
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    SCOPED_TRACE(subjects[i].second);
    EXPECT_EQ(ALL_SCOPE_SUBJECTS[i], subjects[i].first);
    EXPECT_EQ(to_string(subjects[i].first), subjects[i].second);
    EXPECT_EQ(parse_scope_subject(subjects[i].second), subjects[i].first);
  }

  const std::vector<std::pair<Gate, std::string>> gates{
      {Gate::Auto, "auto"}, {Gate::Review, "review"}, {Gate::Popup, "popup"}};
  for (const auto& [gate, text] : gates) {
    SCOPED_TRACE(text);
    EXPECT_EQ(to_string(gate), text);
    EXPECT_EQ(parse_gate(text), gate);
  }
  // Building sets from both sides makes the comparison independent of the order in GATES. The
  // parentheses around the braced set keep its commas from splitting the macro arguments.
  EXPECT_EQ(std::set<std::string_view>(GATES.begin(), GATES.end()),
            (std::set<std::string_view>{"auto", "popup", "review"}));
}

// Parsing is an exact match: no trimming, no case folding, no prefixes, no swapping of hyphen and
// underscore. Bad text gives nullopt, not an exception or a default value.
TEST(Vocabulary, ParseRejectsAnyOtherText) {
  // Each text goes to all four parsers, so an entry must be invalid in every vocabulary. For
  // example, "Auto" is a near miss for a gate, "every-result" for a subject and "reads" for both a
  // verb and a family.
  const std::vector<std::string> texts{"", "Read", "READ", " read", "read ", "reads", "destroy",
                                       "every-result", "Auto", "popups", "item\n", "delete_"};
  for (const std::string& text : texts) {
    // The quotes make leading and trailing blanks and the empty text visible in a failure message.
    SCOPED_TRACE("'" + text + "'");
    EXPECT_EQ(parse_verb(text), std::nullopt);
    EXPECT_EQ(parse_verb_family(text), std::nullopt);
    EXPECT_EQ(parse_scope_subject(text), std::nullopt);
    EXPECT_EQ(parse_gate(text), std::nullopt);
  }
}

// The key is a pair compared first by its first number, which follows the family: 0 for Read up to
// 3 for Destructive. The four verbs here come from four different families, so the first number
// alone decides their order.
TEST(Vocabulary, VerbSortKeyIsRiskOrder) {
  std::vector<Verb> verbs{V::Send, V::Read, V::Delete, V::Update};
  std::sort(verbs.begin(), verbs.end(),
            [](Verb a, Verb b) { return verb_sort_key(a) < verb_sort_key(b); });
  EXPECT_EQ(verbs, (std::vector<Verb>{V::Read, V::Update, V::Send, V::Delete}));

  // The Verb order groups the families, so sorting by the key never reorders it.
  for (std::size_t i = 1; i < ALL_VERBS.size(); ++i) {
    // Neighbours are compared from index 1. The key and the enum value must rise strictly, so no
    // two verbs tie, while the family may stay equal: Read to Download stays in the read family,
    // Search to Create steps from read to write.
    SCOPED_TRACE(std::string(to_string(ALL_VERBS[i])));
    EXPECT_LT(verb_sort_key(ALL_VERBS[i - 1]), verb_sort_key(ALL_VERBS[i]));
    EXPECT_LE(verb_family(ALL_VERBS[i - 1]), verb_family(ALL_VERBS[i]));
    EXPECT_LT(ALL_VERBS[i - 1], ALL_VERBS[i]);
  }
  // The very first verb pins the origin of both numbers at zero. For Delete only the family part
  // is fixed, so its second number is left open.
  EXPECT_EQ(verb_sort_key(V::Read), std::make_pair(0, 0));
  EXPECT_EQ(verb_sort_key(V::Delete).first, 3);
}


// The tools run at once, in the order the registry lists them first.
const std::vector<std::string> AUTO_TOOLS{
    "gmail_list_messages", "gmail_list_threads", "gmail_list_message_attachments",
    "gmail_list_filters", "gmail_list_labels", "drive_list_files", "drive_get_file_metadata",
    "drive_list_folder", "drive_list_shared_drives", "drive_create_blank_file",
    "drive_sheets_create", "drive_sheets_get_metadata", "slack_list_channels", "slack_list_dms",
    "slack_list_group_chats", "slack_resolve_permalink", "slack_refresh_user_cache",
    "slack_refresh_channel_cache", "calendar_list_calendars", "calendar_list_events",
    "calendar_get_free_busy", "calendar_list_rooms", "calendar_get_event_visibility",
    "calendar_list_colors", "contacts_list", "contacts_search", "contacts_get",
    "telegram_list_chats", "telegram_refresh_chat_cache", "salesforce_list_reports",
    "jira_list_projects", "jira_search_issues", "jira_get_transitions", "confluence_list_spaces",
    "confluence_search", "confluence_cql_search", "confluence_list_pages",
    "confluence_list_attachments", "tasks_list_task_lists", "tasks_list_tasks", "tasks_get_task",
    "apps_script_list_projects"};

// Expected content of one operation key. The gate is held once for the key, so all its tools must
// share it, while each tool has its own verb: slack.read_messages is Review throughout but mixes
// Read and Search.
struct OperationCase {
  std::string key;
  Gate gate;
  // Pairs of tool name and verb. The tools must be complete for the key, because
  // OperationKeysWithTheirToolsAndVerbs also looks for registry tools that are not listed here.
  std::vector<std::pair<std::string, Verb>> tools;
};

// Grouped by operation key, a second view of the one tool table.
const std::vector<OperationCase> OPERATION_CASES{
    {"gmail.read_message", Gate::Review, {{"gmail_get_message", V::Read}}},
    {"gmail.read_thread", Gate::Review, {{"gmail_get_thread", V::Read}}},
    {"gmail.download_attachment", Gate::Review, {{"gmail_download_attachment", V::Download}}},
    {"gmail.create_draft",
     Gate::Popup,
     {{"gmail_create_draft", V::Draft},
      {"gmail_reply_draft", V::Draft},
      {"gmail_reply_all_draft", V::Draft},
      {"gmail_create_draft_with_attachments", V::Draft},
      {"gmail_reply_draft_with_attachments", V::Draft},
      {"gmail_reply_all_draft_with_attachments", V::Draft}}},
    {"gmail.add_label", Gate::Popup, {{"gmail_add_label", V::Label}}},
    {"gmail.remove_label", Gate::Popup, {{"gmail_remove_label", V::Label}}},
    {"gmail.archive_message", Gate::Popup, {{"gmail_archive_message", V::Archive}}},
    {"gmail.create_filter", Gate::Popup, {{"gmail_create_filter", V::Configure}}},
    {"gmail.update_filter", Gate::Popup, {{"gmail_update_filter", V::Configure}}},
    {"gmail.create_label", Gate::Popup, {{"gmail_create_label", V::Create}}},
    {"drive.read_file_contents", Gate::Review, {{"drive_get_file_content", V::Read}}},
    {"drive.download_file", Gate::Review, {{"drive_download_file", V::Download}}},
    {"drive.write_file", Gate::Popup, {{"drive_write_file_content", V::Update}}},
    {"drive.write_doc", Gate::Popup, {{"drive_write_doc_content", V::Update}}},
    {"drive.upload_file", Gate::Popup, {{"drive_upload_file", V::Create}}},
    {"drive.move_file", Gate::Popup, {{"drive_move_file", V::Move}}},
    {"drive.comment_file", Gate::Popup, {{"drive_add_comment", V::Comment}}},
    {"sheets.read_values", Gate::Review, {{"drive_sheets_get_values", V::Read}}},
    {"sheets.write_range", Gate::Popup, {{"drive_sheets_write_range", V::Update}}},
    {"sheets.add_sheet", Gate::Popup, {{"drive_sheets_add_sheet", V::Restructure}}},
    {"sheets.rename_sheet", Gate::Popup, {{"drive_sheets_rename_sheet", V::Restructure}}},
    {"sheets.format_range", Gate::Popup, {{"drive_sheets_format_range", V::Format}}},
    {"sheets.insert_dimensions", Gate::Popup, {{"drive_sheets_insert_dimensions", V::Restructure}}},
    {"sheets.delete_dimensions", Gate::Popup, {{"drive_sheets_delete_dimensions", V::Delete}}},
    {"docs.edit_content", Gate::Popup, {{"drive_docs_edit_content", V::Update}}},
    {"docs.format_content", Gate::Popup, {{"drive_docs_format_content", V::Format}}},
    {"slack.read_messages",
     Gate::Review,
     {{"slack_get_channel_history", V::Read},
      {"slack_get_thread_replies", V::Read},
      {"slack_search_messages", V::Search}}},
    {"slack.create_group_chat", Gate::Popup, {{"slack_create_group_chat", V::Share}}},
    {"slack.send_message", Gate::Popup, {{"slack_send_message", V::Send}}},
    {"calendar.read_event_details", Gate::Review, {{"calendar_get_event_details", V::Read}}},
    {"calendar.create_modify_event",
     Gate::Popup,
     {{"calendar_create_event", V::Create}, {"calendar_update_event", V::Update}}},
    {"calendar.delete_event", Gate::Popup, {{"calendar_delete_event", V::Delete}}},
    {"calendar.out_of_office", Gate::Popup, {{"calendar_create_out_of_office", V::Create}}},
    {"calendar.working_location", Gate::Popup, {{"calendar_set_working_location", V::Update}}},
    {"calendar.set_visibility", Gate::Popup, {{"calendar_set_event_visibility", V::Share}}},
    {"calendar.set_color", Gate::Popup, {{"calendar_set_event_color", V::Update}}},
    {"salesforce.read_record", Gate::Review, {{"salesforce_get_record", V::Read}}},
    {"salesforce.run_report", Gate::Review, {{"salesforce_run_report", V::Read}}},
    {"salesforce.search", Gate::Review, {{"salesforce_search", V::Search}}},
    {"contacts.edit", Gate::Popup, {{"contacts_update", V::Update}}},
    {"contacts.create", Gate::Popup, {{"contacts_create", V::Create}}},
    {"contacts.add_label", Gate::Popup, {{"contacts_add_label", V::Label}}},
    {"contacts.remove_label", Gate::Popup, {{"contacts_remove_label", V::Label}}},
    {"jira.read_issue", Gate::Review, {{"jira_get_issue", V::Read}}},
    {"jira.create_issue", Gate::Popup, {{"jira_create_issue", V::Create}}},
    {"jira.add_comment", Gate::Popup, {{"jira_add_comment", V::Comment}}},
    {"jira.update_issue", Gate::Popup, {{"jira_update_issue", V::Update}}},
    {"jira.transition_issue", Gate::Popup, {{"jira_transition_issue", V::Transition}}},
    {"confluence.read_page",
     Gate::Review,
     {{"confluence_get_page", V::Read}, {"confluence_get_page_by_title", V::Read}}},
    {"confluence.download_attachment",
     Gate::Review,
     {{"confluence_download_attachment", V::Download}}},
    {"confluence.create_page", Gate::Popup, {{"confluence_create_page", V::Create}}},
    {"confluence.update_page", Gate::Popup, {{"confluence_update_page", V::Update}}},
    {"telegram.read_chat_messages",
     Gate::Review,
     {{"telegram_get_messages", V::Read}, {"telegram_search_messages", V::Search}}},
    {"telegram.send_message", Gate::Popup, {{"telegram_send_message", V::Send}}},
    {"tasks.create_task", Gate::Popup, {{"tasks_create_task", V::Create}}},
    {"tasks.update_task", Gate::Popup, {{"tasks_update_task", V::Update}}},
    {"tasks.complete_task", Gate::Popup, {{"tasks_complete_task", V::Complete}}},
    {"tasks.uncomplete_task", Gate::Popup, {{"tasks_uncomplete_task", V::Complete}}},
    {"tasks.move_task", Gate::Popup, {{"tasks_move_task", V::Move}}},
    {"apps_script.read_content", Gate::Review, {{"apps_script_get_content", V::Read}}},
    {"apps_script.write_content", Gate::Popup, {{"apps_script_write_content", V::Update}}},
    {"apps_script.read_execution_log",
     Gate::Review,
     {{"apps_script_get_execution_log", V::Read}}},
};

// Fixed totals that must be changed together with the tool table. 42 auto, 21 review and 51 popup
// tools make 114; only the 21 + 51 = 72 gated ones have an operation and a verb.
TEST(Registry, TotalsPerGate) {
  const auto& registry = TOOL_REGISTRY();
  EXPECT_EQ(registry.size(), 114u);
  EXPECT_EQ(TOOL_TO_GATE().size(), 114u);
  EXPECT_EQ(TOOL_TO_OPERATION().size(), 72u);
  EXPECT_EQ(TOOL_TO_VERB().size(), 72u);
  // Fewer keys than gated tools, because five keys cover several tools: 6 for gmail.create_draft,
  // 3 for slack.read_messages and 2 each for three others. That is 15 tools on 5 keys, plus 57
  // keys with one tool, so 62 keys for 72 tools.
  EXPECT_EQ(ALL_OPERATIONS().size(), 62u);

  // Indexing a std::map creates a missing count as zero, so counting needs no setup and a gate
  // without any tool would be reported as 0 instead of throwing.
  std::map<Gate, int> per_gate;
  for (const auto& [tool, gate] : TOOL_TO_GATE()) ++per_gate[gate];
  EXPECT_EQ(per_gate[Gate::Auto], 42);
  EXPECT_EQ(per_gate[Gate::Review], 21);
  EXPECT_EQ(per_gate[Gate::Popup], 51);

  // Rows follow the gate table: all auto rows, then review, then popup.
  EXPECT_TRUE(std::is_sorted(registry.begin(), registry.end(),
                             [](const ToolRegistryEntry& a, const ToolRegistryEntry& b) {
                               // Compares the enum values, so the check depends on Auto, Review
                               // and Popup having rising values. Rows with the same gate may stand
                               // in any order as far as this check goes.
                               return a.gate < b.gate;
                             }));
}

// Walks the registry row by row and demands that the lookup functions and the derived maps agree
// with the row. Auto rows must have no operation, verb or subject anywhere; all other rows must
// have all of them.
TEST(Registry, JoinIsExact) {
  std::set<std::string> names;
  for (const ToolRegistryEntry& entry : TOOL_REGISTRY()) {
    SCOPED_TRACE(entry.tool);
    // insert() reports false in second when the name is already in the set, which is how a tool
    // with two rows is found.
    EXPECT_TRUE(names.insert(entry.tool).second) << "listed twice";
    // Compares addresses, not contents: find_tool must return the registry's own row, and
    // TOOL_REGISTRY() must hand out the same table on each call.
    EXPECT_EQ(find_tool(entry.tool), &entry);
    EXPECT_EQ(gate_of(entry.tool), entry.gate);
    EXPECT_EQ(TOOL_TO_GATE().at(entry.tool), entry.gate);
    if (entry.gate == Gate::Auto) {
      EXPECT_EQ(entry.operation, std::nullopt);
      EXPECT_EQ(entry.verb, std::nullopt);
      EXPECT_EQ(entry.scope_subject, std::nullopt);
      EXPECT_EQ(entry.verb_family(), std::nullopt);
      // Absence is tested with contains(), since at() would throw for a tool that is rightly
      // missing from the map.
      EXPECT_FALSE(TOOL_TO_OPERATION().contains(entry.tool));
      EXPECT_FALSE(TOOL_TO_VERB().contains(entry.tool));
      // An auto row ends here, as the checks below dereference the operation and the verb, which
      // it does not have.
      continue;
    }
    // These two are fatal because the following lines dereference both optionals, and doing so on
    // an empty one is undefined. A failure ends the whole test, so later rows go unchecked in that
    // run.
    ASSERT_TRUE(entry.operation.has_value());
    ASSERT_TRUE(entry.verb.has_value());
    EXPECT_EQ(TOOL_TO_OPERATION().at(entry.tool), *entry.operation);
    EXPECT_EQ(TOOL_TO_VERB().at(entry.tool), *entry.verb);
    EXPECT_TRUE(ALL_OPERATIONS().contains(*entry.operation));
    // The subject is stored in the row but must equal the one that follows from the verb, so a row
    // cannot carry a subject of its own. A Label row, for instance, must say LabelApplied.
    EXPECT_EQ(entry.scope_subject, verb_scope_subject(*entry.verb));
    EXPECT_EQ(entry.verb_family(), verb_family(*entry.verb));
    // Review is for reads of content and downloads, popup for writes.
    EXPECT_EQ(entry.gate == Gate::Review, verb_family(*entry.verb) == F::Read);
    // The key belongs to the connector that offers the tool.
    EXPECT_TRUE(entry.tool.starts_with(connector_of_operation(*entry.operation) + "_"));
  }
}

// Fixes names and order of the first 42 rows. Since the rows are sorted by gate and the next one
// is Review, an auto tool that is missing from AUTO_TOOLS cannot go unnoticed.
TEST(Registry, AutoToolsAsListed) {
  const auto& registry = TOOL_REGISTRY();
  // Guards the indexing in the loop; a shorter registry stops the test here.
  ASSERT_GE(registry.size(), AUTO_TOOLS.size());
  for (std::size_t i = 0; i < AUTO_TOOLS.size(); ++i) {
    SCOPED_TRACE(AUTO_TOOLS[i]);
    EXPECT_EQ(registry[i].tool, AUTO_TOOLS[i]);
    EXPECT_EQ(gate_of(AUTO_TOOLS[i]), Gate::Auto);
    // No operation is also the answer for an unknown tool, so only gate_of tells the two apart:
    // Auto here, nullopt for a name without a row.
    EXPECT_EQ(operation_of(AUTO_TOOLS[i]), std::nullopt);
    EXPECT_EQ(verb_of(AUTO_TOOLS[i]), std::nullopt);
  }
  EXPECT_EQ(registry[AUTO_TOOLS.size()].gate, Gate::Review);
}

// Compares OPERATION_CASES with the registry in both directions: each listed tool must lead to its
// key, verb and gate, and each key must lead back to exactly the listed tools and verbs.
TEST(Registry, OperationKeysWithTheirToolsAndVerbs) {
  std::set<std::string> keys;
  std::size_t tools = 0;
  for (const OperationCase& c : OPERATION_CASES) {
    SCOPED_TRACE(c.key);
    keys.insert(c.key);
    std::set<std::string> expected_tools;
    // A set, because operation_verbs gives each verb once however many tools use it. The six tools
    // of gmail.create_draft thus reduce to the single verb Draft.
    std::set<Verb> expected_verbs;
    for (const auto& [tool, verb] : c.tools) {
      SCOPED_TRACE(tool);
      ++tools;
      expected_tools.insert(tool);
      expected_verbs.insert(verb);
      EXPECT_EQ(operation_of(tool), c.key);
      EXPECT_EQ(verb_of(tool), verb);
      EXPECT_EQ(gate_of(tool), c.gate);
    }
    // The reverse lookup, done by scanning the whole map. It finds a tool that was registered
    // under this key but not added to the case, which the loop above cannot see.
    std::set<std::string> carrying;
    for (const auto& [tool, key] : TOOL_TO_OPERATION()) {
      if (key == c.key) carrying.insert(tool);
    }
    EXPECT_EQ(carrying, expected_tools);
    EXPECT_EQ(operation_verbs(c.key), expected_verbs);
  }
  // Equal sizes prove that no key appears in two cases, since the set would have merged them.
  EXPECT_EQ(keys.size(), OPERATION_CASES.size());
  EXPECT_EQ(tools, 72u);
  // Set equality works both ways: a key without a case fails as well as a case without a key. The
  // same registry call supplies both iterators, so they must refer to one container.
  EXPECT_EQ(keys, (std::set<std::string>(ALL_OPERATIONS().begin(), ALL_OPERATIONS().end())));
}

// A known key gives the distinct verbs of its tools, and anything else gives an empty set instead
// of an error. An empty result therefore means that the key is unknown, as every real key has at
// least one verb.
TEST(Registry, OperationVerbs) {
  // The empty results cover a made-up operation, a bare connector, a tool name in place of a key,
  // wrong case and the empty text. None of them may match part of a real key.
  const std::vector<std::pair<std::string, std::set<Verb>>> cases{
      {"slack.read_messages", {V::Read, V::Search}},
      {"telegram.read_chat_messages", {V::Read, V::Search}},
      {"calendar.create_modify_event", {V::Create, V::Update}},
      {"tasks.complete_task", {V::Complete}},
      {"tasks.uncomplete_task", {V::Complete}},
      {"gmail.create_draft", {V::Draft}},
      {"gmail.delete_everything", {}},
      {"slack", {}},
      {"slack_send_message", {}},
      {"SLACK.READ_MESSAGES", {}},
      {"", {}},
  };
  for (const auto& [key, verbs] : cases) {
    SCOPED_TRACE("'" + key + "'");
    EXPECT_EQ(operation_verbs(key), verbs);
  }

  // Only these three keys carry two verbs; every other key carries one.
  std::set<std::string> double_verb;
  for (const std::string& key : ALL_OPERATIONS()) {
    // Counts distinct verbs, not tools: confluence.read_page has two tools but counts as 1, as
    // both of them read.
    const std::size_t count = operation_verbs(key).size();
    EXPECT_GE(count, 1u) << key;
    EXPECT_LE(count, 2u) << key;
    if (count == 2) double_verb.insert(key);
  }
  EXPECT_EQ(double_verb, (std::set<std::string>{"calendar.create_modify_event",
                                                "slack.read_messages",
                                                "telegram.read_chat_messages"}));
}

// The connector is the text before the first dot, except that sheets and docs belong to drive.
// JoinIsExact relies on this: sheets.read_values gives drive, which matches the start of
// drive_sheets_get_values.
TEST(Registry, ConnectorOfOperation) {
  // The keys need not be registered, as this works on the text alone. "a.b.c" shows that the first
  // dot counts, "sheetsy.read" that the drive rule needs the whole word, "nodot" that a text
  // without a dot is returned unchanged, and ".leading" that the result can be empty.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"sheets.delete_dimensions", "drive"},
      {"docs.edit_content", "drive"},
      {"apps_script.read_content", "apps_script"},
      {"gmail.read_message", "gmail"},
      {"drive.move_file", "drive"},
      {"a.b.c", "a"},
      {"sheetsy.read", "sheetsy"},
      {"nodot", "nodot"},
      {".leading", ""},
      {"", ""},
  };
  for (const auto& [key, connector] : cases) {
    SCOPED_TRACE("'" + key + "'");
    EXPECT_EQ(connector_of_operation(key), connector);
  }
}

// Spells out two whole rows from opposite ends of the risk range, as a readable sample beside the
// loops that only check that the tables agree.
TEST(Registry, RowsOfAnAutoAndADestructiveTool) {
  const ToolRegistryEntry* listing = find_tool("drive_list_files");
  // Fatal, because the next check dereferences the pointer.
  ASSERT_NE(listing, nullptr);
  EXPECT_EQ(*listing, (ToolRegistryEntry{"drive_list_files", Gate::Auto, std::nullopt,
                                         std::nullopt, std::nullopt}));
  // Uses the free function that takes a row, while JoinIsExact calls the member of the same name.
  // Both must give nullopt for a row without a verb.
  EXPECT_EQ(verb_family(*listing), std::nullopt);

  // Although it edits a sheet, this tool carries Delete and not Restructure like its insert
  // counterpart. That puts it in the destructive family, with the item itself as the subject.
  const ToolRegistryEntry* shrink = find_tool("drive_sheets_delete_dimensions");
  ASSERT_NE(shrink, nullptr);
  EXPECT_EQ(shrink->gate, Gate::Popup);
  EXPECT_EQ(shrink->operation, "sheets.delete_dimensions");
  EXPECT_EQ(shrink->verb, V::Delete);
  EXPECT_EQ(shrink->scope_subject, S::Item);
  EXPECT_EQ(verb_family(*shrink), F::Destructive);
}

// A name without a row gives nullptr or nullopt from every lookup, so callers must handle that
// case themselves; it is never reported as Auto.
TEST(Registry, UnknownToolsHaveNoRow) {
  // Tool names match exactly, including case and trailing blanks. A connector name or an operation
  // key such as gmail.read_message is not a tool name either.
  const std::vector<std::string> names{"", "corvane_check_policy", "Drive_list_files",
                                       "drive_list_files ", "drive", "gmail.read_message"};
  for (const std::string& name : names) {
    SCOPED_TRACE("'" + name + "'");
    EXPECT_EQ(find_tool(name), nullptr);
    EXPECT_EQ(gate_of(name), std::nullopt);
    EXPECT_EQ(operation_of(name), std::nullopt);
    EXPECT_EQ(verb_of(name), std::nullopt);
    EXPECT_FALSE(TOOL_TO_GATE().contains(name));
  }
}

}  // namespace
}  // namespace corvane::policy
