/*
 * Pins how the catalogue of rule scopes is listed, serialised and turned into stored rules. A
 * submission names a group, a value and some verbs. The verbs go through the text parser first,
 * then the group decides the predicate and the operations, and anything that does not fit yields
 * an empty list instead of an error. The listing tests read the one shared catalogue, while the
 * submission tests compare whole rules, so a changed predicate, value, operation or condition
 * shows up as a mismatch.
 */
#include "corvane/policy/catalogue.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "corvane/policy/rule_printer.hpp"

namespace corvane::policy {
namespace {

using nlohmann::json;
using V = Verb;

// Conditions default to none because just one expected rule below carries any, the calendar group
// without external attendees.
PolicyRule rule(std::string predicate, json value, std::set<std::string> operations,
                RuleConditions conditions = {}) {
  return testing::make_rule(std::move(predicate), std::move(value), std::move(operations), std::move(conditions));
}

// The expected order is by connector and then by label in plain byte order, so capitals sort
// before small letters: "Calendar — Non-private events" precedes "Calendar — calendar". The ids do
// not follow that order, as slack.share_anything stands before slack.channel because "anything"
// sorts before "channel". A new or renamed group has to be placed here by its label.
TEST(Catalogue, ListsEveryGroupSortedByConnectorAndLabel) {
  const std::string folder_hint = "1BxiMVs0XRA5nFMdKvBdBZjgmUUqptlbs74OgVE2upms";
  const std::vector<CatalogueEntry> expected{
      {"apps_script.project", "Apps Script — project", "apps_script", true, "1A2b3C…script-id",
       {V::Read, V::Update}},
      {"calendar.anything/no_external_attendees", "Calendar — No external attendees", "calendar", false, "",
       {V::Read}},
      {"calendar.anything/not_private", "Calendar — Non-private events", "calendar", false, "", {V::Read}},
      {"calendar.calendar", "Calendar — calendar", "calendar", true, "primary",
       {V::Read, V::Create, V::Update, V::Share, V::Delete}},
      {"calendar.organized_by_me", "Calendar — organized by me", "calendar", false, "", {V::Read}},
      {"confluence.authored_by_me", "Confluence — authored by me", "confluence", false, "",
       {V::Read, V::Download}},
      {"confluence.space", "Confluence — space", "confluence", true, "TEAM, DOCS",
       {V::Read, V::Download, V::Create, V::Update}},
      {"contacts.label", "Contacts — label", "contacts", true, "Newsletters, Receipts", {V::Label}},
      {"drive.folder", "Drive — folder", "drive", true, folder_hint,
       {V::Read, V::Download, V::Create, V::Update, V::Format, V::Restructure, V::Comment, V::Move, V::Delete}},
      {"drive.owned_by_me", "Drive — owned by me", "drive", false, "", {V::Read, V::Download}},
      {"gmail.anything", "Gmail — anything", "gmail", false, "", {V::Draft}},
      {"gmail.configure", "Gmail — anything (unconditional)", "gmail", false, "", {V::Configure}},
      {"gmail.label", "Gmail — label", "gmail", true, "Newsletters, Receipts", {V::Label}},
      {"gmail.sender", "Gmail — sender", "gmail", false, "", {V::Read, V::Download, V::Archive}},
      {"gmail.sender_domain", "Gmail — sender domain", "gmail", true, "domain1.com, domain2.com",
       {V::Read, V::Download, V::Archive}},
      {"jira.my_issues/assignee", "Jira — If I'm assignee", "jira", false, "", {V::Read}},
      {"jira.my_issues/reporter", "Jira — If I'm reporter", "jira", false, "", {V::Read}},
      {"jira.project", "Jira — project", "jira", true, "MYPROJ, OTHERPROJ",
       {V::Read, V::Create, V::Update, V::Comment, V::Transition}},
      {"salesforce.object_type", "Salesforce — object type", "salesforce", true, "Account, Contact, Opportunity",
       {V::Read, V::Search}},
      {"salesforce.report", "Salesforce — report", "salesforce", true, "00O000000000001", {V::Read}},
      {"slack.channel_kind/self_dm", "Slack — My own DM", "slack", false, "", {V::Read}},
      {"slack.channel_kind/group_dm", "Slack — This group DM", "slack", false, "", {V::Read}},
      {"slack.share_anything", "Slack — anything (unconditional)", "slack", false, "", {V::Share}},
      {"slack.channel", "Slack — channel", "slack", true, "C0123456789, C9876543210",
       {V::Read, V::Search, V::Send}},
      {"tasks.list", "Tasks — list", "tasks", true, "MDAwMDAwMDAwMDAwMDAwMDAwMDA6MDow",
       {V::Create, V::Update, V::Move, V::Complete}},
      {"telegram.chat", "Telegram — chat", "telegram", true, "123456789, -100987654321",
       {V::Read, V::Search, V::Send}},
  };
  const auto& catalogue = scope_catalogue();
  // The sizes are asserted first because the loop indexes both lists with the same counter and
  // would read past the end of a shorter catalogue.
  ASSERT_EQ(catalogue.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].id);
    EXPECT_EQ(catalogue[i].id, expected[i].id);
    EXPECT_EQ(catalogue[i].label, expected[i].label);
    EXPECT_EQ(catalogue[i].connector, expected[i].connector);
    EXPECT_EQ(catalogue[i].needs_value, expected[i].needs_value);
    EXPECT_EQ(catalogue[i].value_hint, expected[i].value_hint);
    // Both verb lists become text so that a failure prints names. They are compared as sequences,
    // so the order of the verbs within an entry is fixed too.
    std::vector<std::string> verbs, want;
    for (Verb v : catalogue[i].verbs) verbs.emplace_back(to_string(v));
    for (Verb v : expected[i].verbs) want.emplace_back(to_string(v));
    EXPECT_EQ(verbs, want);
  }
  // The dash is U+2014 with a space on each side.
  EXPECT_NE(catalogue[0].label.find(" \xE2\x80\x94 "), std::string::npos);
}

TEST(Catalogue, EntryMapping) {
  const auto& catalogue = scope_catalogue();
  auto it = std::find_if(catalogue.begin(), catalogue.end(),
                         [](const CatalogueEntry& e) { return e.id == "telegram.chat"; });
  // A missing entry has to stop the test here, since the next statement dereferences the iterator.
  ASSERT_NE(it, catalogue.end());
  // Comparing the dumped text also fixes the key order. The keys are not alphabetical, so the
  // mapping has to be built in a JSON type that keeps insertion order.
  EXPECT_EQ(catalogue_entry_to_dict(*it).dump(),
            R"({"id":"telegram.chat","label":"Telegram — chat","connector":"telegram","needs_value":true,)"
            R"("value_hint":"123456789, -100987654321","verbs":["read","search","send"]})");
}

TEST(Catalogue, ParseVerbs) {
  struct Case {
    std::string name;
    json input;
    std::vector<Verb> expected;
  };
  // Matching is exact and keeps the given order: ["read", "Read", "delete"] gives Read and Delete,
  // as the capitalised text matches no verb. Inside a list, unusable elements are skipped one by
  // one, but input that is no list gives no verbs at all, even the single text "read".
  const std::vector<Case> cases{
      {"exact texts only", json({"read", "Read", "delete"}), {V::Read, V::Delete}},
      {"given order", json({"send", "read"}), {V::Send, V::Read}},
      {"non-texts dropped", json::array({1, nullptr, "share"}), {V::Share}},
      {"single text", "read", {}},
      {"mapping", {{"read", true}}, {}},
      {"absent", nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_verbs(c.input), c.expected);
  }
}

TEST(Catalogue, ExtraOperations) {
  using Keys = std::set<std::string>;
  // One verb can stand for several operation keys. The parentheses around the set keep the comma
  // inside its braces from splitting the macro's arguments.
  EXPECT_EQ(extra_operations_for("apps_script", V::Read),
            (Keys{"apps_script.read_content", "apps_script.read_execution_log"}));
  EXPECT_EQ(extra_operations_for("apps_script", V::Update), Keys{"apps_script.write_content"});
  EXPECT_EQ(extra_operations_for("gmail", V::Configure), (Keys{"gmail.create_filter", "gmail.update_filter"}));
  EXPECT_EQ(extra_operations_for("slack", V::Share), Keys{"slack.create_group_chat"});
  // The namespace is the key's own, so sheets keys are not Drive's here.
  EXPECT_EQ(extra_operations_for("drive", V::Delete), Keys{});
  // A verb the connector has no operation for gives an empty set, which the submission test below
  // relies on when it expects no rule for the same pair.
  EXPECT_EQ(extra_operations_for("apps_script", V::Delete), Keys{});
}

TEST(Catalogue, SubmissionsBecomeRulesOrNothing) {
  struct Case {
    std::string name, group;
    json value;
    std::vector<Verb> verbs;
    std::vector<PolicyRule> expected;
  };
  // A group that needs a value gives no rule for null, an empty list, a mapping or a bare text, so
  // no rule is written without its limits. Verbs the group cannot govern are left out rather than
  // spoiling the rest: Configure with Read on gmail.configure still gives one rule with the two
  // filter operations. Verbs that share a predicate are gathered into one rule, as Read and Update
  // on a script give a single rule with three operations.
  const std::vector<Case> cases{
      {"folder without a value", "drive.folder", nullptr, {V::Read}, {}},
      {"folder with an empty value", "drive.folder", json::array(), {V::Read}, {}},
      {"folder read", "drive.folder", json({"F"}), {V::Read},
       {rule("approved_folder", json({"F"}), {"drive.read_file_contents", "sheets.read_values"})}},
      {"folder with a verb it cannot govern", "drive.folder", json({"F"}), {V::Send}, {}},
      {"folder with a value that is not a list of texts", "drive.folder", json({{"id", "F"}}), {V::Read}, {}},
      {"folder with a single text value", "drive.folder", "F", {V::Read}, {}},
      {"value-less group", "drive.owned_by_me", nullptr, {V::Download},
       {rule("i_am_owner", nullptr, {"drive.download_file"})}},
      {"condition group", "calendar.anything/no_external_attendees", nullptr, {V::Read},
       {rule("always_allow", nullptr, {"calendar.read_event_details"}, {{"no_external_attendees", nullptr}})}},
      {"configure with an extra verb", "gmail.configure", nullptr, {V::Configure, V::Read},
       {rule("gmail.anything", nullptr, {"gmail.create_filter", "gmail.update_filter"})}},
      {"share anything", "slack.share_anything", nullptr, {V::Share},
       {rule("slack.anything", nullptr, {"slack.create_group_chat"})}},
      {"script with a verb it lacks", "apps_script.project", json({"S1"}), {V::Delete}, {}},
      {"script without a value", "apps_script.project", json::array(), {V::Read}, {}},
      {"script read and update", "apps_script.project", json({"S1"}), {V::Read, V::Update},
       {rule("apps_script.project", json({"S1"}),
             {"apps_script.read_content", "apps_script.read_execution_log", "apps_script.write_content"})}},
      {"no verbs", "slack.channel", json({"C1"}), {}, {}},
      {"unknown group", "nope", json({"x"}), {V::Read}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rules_for_catalogue_entry(c.group, c.value, c.verbs), c.expected);
  }
}

// The channels and the verbs are both submitted out of sorted order, to show that the rules and
// their ids still agree with the stored form.
TEST(Catalogue, SubmittedIdsMatchStoredForm) {
  // A rule written from the catalogue reads back from its stored mapping as
  // itself, id included.
  auto rules = rules_for_catalogue_entry("slack.channel", json({"C2", "C1"}), parse_verbs(json({"send", "read"})));
  // Reading and sending use different predicates, so one submission splits into two rules here.
  ASSERT_EQ(rules.size(), 2u);
  for (const auto& r : rules) {
    SCOPED_TRACE(r.predicate);
    // The id a rule carries must equal the one computed afresh from its content, otherwise a rule
    // could not be found again by its id after being reloaded.
    EXPECT_EQ(rule_id_for_rule(r), r.id);
    EXPECT_EQ(rule_from_dict(rule_to_dict(r)), r);
  }
  // The read rule comes first although "send" was submitted first, so the order of the result does
  // not follow the order of the verbs.
  EXPECT_EQ(rules[0].predicate, "approved_channel");
  EXPECT_EQ(rules[1].predicate, "approved_recipient");
}

}  // namespace
}  // namespace corvane::policy
