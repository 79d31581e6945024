/*
 * Checks the wording that describes policy rules to a person: connector and scope labels, one-line
 * rule sentences, button and widening labels, the confirmation text and its lines about data sent
 * elsewhere. The rules come from direct construction, from proposals computed for a tool call,
 * from catalogue entries or from compiled settings JSON. Most of the tests compare fixed strings,
 * so a change in wording, in ordering or in which tools an operation key covers fails here. The
 * last test instead crosses predicates and conditions with the operation keys, and holds the
 * descriptions against what the evaluator admits.
 */
#include "corvane/policy/describe.hpp"

#include <gtest/gtest.h>

#include "corvane/policy/admission_walk.hpp"
#include "corvane/policy/catalogue.hpp"
#include "corvane/policy/rule_printer.hpp"

namespace corvane::policy {
namespace {

using nlohmann::json;
using V = Verb;

// Operations are a set, so the order in which a case lists its keys has no effect on the rule.
// Passing nullptr as the value gives JSON null, which is how the cases build a rule that names no
// particular object, while json({"F"}) gives a one-element array.
PolicyRule rule(std::string predicate, json value, std::set<std::string> operations,
                RuleConditions conditions = {}) {
  return testing::make_rule(std::move(predicate), std::move(value), std::move(operations), std::move(conditions));
}

// Throws instead of using an ASSERT macro, because those can only be used in functions returning
// void. The exception fails the calling test. The proposal is returned by value, so it outlives
// the local vector it came from.
RuleProposal only_proposal(std::string_view tool, const ReviewContext& ctx) {
  auto proposals = proposals_for(tool, ctx);
  if (proposals.size() != 1) throw std::logic_error("expected one proposal for " + std::string(tool));
  return proposals[0];
}

// The folder F appears only in the last argument; the third is an empty object. The proposal must
// still be about that folder, since the button label expected below is "this folder".
RuleProposal drive_write_proposal() {
  return only_proposal("drive_write_file_content",
                       ReviewContext("drive", "drive_write_file_content", json::object(),
                                     {{"id", "f1"}, {"parent_ids", {"F"}}}));
}

// C1 is given both in the object and in the one-row array. The tests below need this proposal to
// carry search and send widenings as well as the read rule itself.
RuleProposal slack_read_proposal() {
  return only_proposal("slack_get_channel_history",
                       ReviewContext("slack", "slack_get_channel_history", {{"channel_id", "C1"}},
                                     json::array({{{"channel_id", "C1"}}})));
}

// Returns a reference into the proposal's own widenings, so the proposal must outlive its use.
// Callers therefore keep the proposal in a named local; passing a temporary would leave the
// reference dangling. A missing verb throws, so a lost widening fails the test rather than
// comparing against an empty one.
const Widening& widening_of(const RuleProposal& proposal, Verb verb) {
  for (const auto& w : proposal.widenings) {
    if (w.verb == verb) return w;
  }
  throw std::logic_error("no widening");
}

TEST(Describe, Labels) {
  // Underscores become spaces and each word is capitalised, so apps_script turns into "Apps
  // Script". An empty name stays empty.
  const std::vector<std::pair<std::string, std::string>> connectors{
      {"apps_script", "Apps Script"}, {"gmail", "Gmail"}, {"x", "X"}, {"", ""}};
  for (const auto& [input, expected] : connectors) {
    // The rows use EXPECT, so one wrong row does not hide the ones after it, and the trace tells
    // which row failed.
    SCOPED_TRACE(input);
    EXPECT_EQ(connector_label(input), expected);
  }
  // The label is what follows the first dot, with underscores as spaces and no capitals: a.b.c
  // gives "b.c", not "c". A name without a dot gives an empty label.
  const std::vector<std::pair<std::string, std::string>> scope_types{
      {"gmail.sender_domain", "sender domain"},
      {"drive.owned_by_me", "owned by me"},
      {"<connector>.anything", "anything"},
      {"a.b.c", "b.c"},
      {"apps_script", ""}};
  for (const auto& [input, expected] : scope_types) {
    SCOPED_TRACE(input);
    EXPECT_EQ(scope_type_label(input), expected);
  }
}

TEST(Describe, ScopeTypeOfRule) {
  struct Case {
    std::string name;
    PolicyRule rule;
    std::string expected;
  };
  // The label predicate is the one case here whose scope type depends on the operation's
  // connector: contacts gives contacts.label, and a key of neither connector falls back to
  // gmail.label. An unconditional rule keeps the literal "<connector>" placeholder, a predicate
  // that is already a scope type comes back unchanged, and an unknown one gives an empty string.
  const std::vector<Case> cases{
      {"folder", rule("approved_folder", json({"F"}), {"drive.read_file_contents"}), "drive.folder"},
      {"further selector", rule("gmail.anything", nullptr, {"gmail.create_filter"}), "gmail.anything"},
      {"label on gmail", rule("label_name_allowlist", json({"L"}), {"gmail.add_label"}), "gmail.label"},
      {"label on contacts", rule("label_name_allowlist", json({"L"}), {"contacts.add_label"}), "contacts.label"},
      {"label on neither", rule("label_name_allowlist", json({"L"}), {"x.y"}), "gmail.label"},
      {"unconditional", rule("always_allow", nullptr, {"gmail.create_draft"}), "<connector>.anything"},
      {"unknown", rule("foo", nullptr, {"x.y"}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scope_type_of(c.rule), c.expected);
  }
}

TEST(Describe, RuleSentencesVerbsAndTools) {
  struct Case {
    std::string name;
    PolicyRule rule;
    std::string sentence;
    std::vector<Verb> verbs;
    std::vector<std::string> tools;
  };
  // A sentence reads connector, scope and value, verbs, then conditions, with one such sentence
  // per connector joined by "; ". Conditions appear by name only, so within_days with 7 reads
  // "within days". Two keys with the same verb name it once: drive.write_file and
  // sheets.write_range together give a single "update" under Drive. Tools are expected in
  // alphabetical order. A rule without keys has no connector to name, so its sentence starts at
  // the scope.
  const std::vector<Case> cases{
      {"sandbox folder", rule("approved_sandbox_folder", json({"1CdeF"}), {"drive.write_file", "sheets.write_range"}),
       "Drive - folder 1CdeF: allow update", {V::Update}, {"drive_sheets_write_range", "drive_write_file_content"}},
      {"unconditional draft", rule("always_allow", nullptr, {"gmail.create_draft"}), "Gmail - anything: allow draft",
       {V::Draft},
       {"gmail_create_draft", "gmail_create_draft_with_attachments", "gmail_reply_all_draft",
        "gmail_reply_all_draft_with_attachments", "gmail_reply_draft", "gmail_reply_draft_with_attachments"}},
      {"condition", rule("always_allow", nullptr, {"calendar.read_event_details"}, {{"no_external_attendees", nullptr}}),
       "Calendar - anything: allow read - when no external attendees", {V::Read}, {"calendar_get_event_details"}},
      {"two conditions",
       rule("always_allow", nullptr, {"calendar.read_event_details"},
            {{"not_private", nullptr}, {"within_days", 7}}),
       "Calendar - anything: allow read - when not private, within days", {V::Read}, {"calendar_get_event_details"}},
      {"double-verb key", rule("personal_calendar", json({"primary"}), {"calendar.create_modify_event"}),
       "Calendar - calendar primary: allow create, update", {V::Create, V::Update},
       {"calendar_create_event", "calendar_update_event"}},
      {"unknown predicate", rule("foo", nullptr, {"x.y"}), "X - foo: allow nothing", {}, {}},
      // The evaluator never matches these, so nothing names a tool for them.
      {"unknown predicate on a real key", rule("foo", nullptr, {"slack.read_messages"}), "Slack - foo: allow nothing",
       {}, {}},
      {"unknown condition", rule("gmail.anything", nullptr, {"gmail.create_filter"}, {{"nope", nullptr}}),
       "Gmail - anything: allow nothing - when nope", {}, {}},
      {"unconditional on a verb no unconditional scope governs", rule("always_allow", nullptr, {"telegram.send_message"}),
       "Telegram - anything: allow nothing", {}, {}},
      {"an old condition rule is scoped by its condition",
       rule("always_allow", nullptr, {"contacts.edit"}, {{"no_contact_info_change", nullptr}}),
       "Contacts - anything: allow update - when no contact info change", {V::Update}, {"contacts_update"}},
      {"any condition scopes it",
       rule("always_allow", nullptr, {"calendar.create_modify_event"}, {{"no_external_attendees", nullptr}}),
       "Calendar - anything: allow create, update - when no external attendees", {V::Create, V::Update},
       {"calendar_create_event", "calendar_update_event"}},
      {"merged across connectors: one sentence each",
       rule("always_allow", nullptr, {"gmail.create_draft", "calendar.read_event_details"}),
       "Calendar - anything: allow read; Gmail - anything: allow draft", {V::Read, V::Draft},
       {"calendar_get_event_details", "gmail_create_draft", "gmail_create_draft_with_attachments",
        "gmail_reply_all_draft", "gmail_reply_all_draft_with_attachments", "gmail_reply_draft",
        "gmail_reply_draft_with_attachments"}},
      {"no keys", rule("approved_folder", json({"F"}), {}), "folder F: allow nothing", {}, {}},
      {"chats", rule("approved_chats", json({"1", "-2"}), {"telegram.read_chat_messages", "telegram.send_message"}),
       "Telegram - chat 1, -2: allow read, send", {V::Read, V::Send},
       {"telegram_get_messages", "telegram_send_message"}},
      {"channel read excludes search", rule("approved_channel", json({"C1"}), {"slack.read_messages"}),
       "Slack - channel C1: allow read", {V::Read}, {"slack_get_channel_history", "slack_get_thread_replies"}},
      {"contacts label", rule("label_name_allowlist", json({"VIP"}), {"contacts.add_label"}),
       "Contacts - label VIP: allow label", {V::Label}, {"contacts_add_label"}},
      {"migrated number value", rule("approved_report_ids", 42, {"salesforce.run_report"}),
       "Salesforce - report 42: allow read", {V::Read}, {"salesforce_run_report"}},
      {"further scope", rule("apps_script.project", json({"S1"}), {"apps_script.write_content"}),
       "Apps Script - project S1: allow update", {V::Update}, {"apps_script_write_content"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The three views must agree for the same rule: wherever the sentence says "allow nothing",
    // both the verb and the tool lists are expected to be empty.
    EXPECT_EQ(rule_sentence(c.rule), c.sentence);
    EXPECT_EQ(rule_verbs(c.rule), c.verbs);
    EXPECT_EQ(covered_tools(c.rule), c.tools);
  }
}

// A value-less scope that stands for the person says so: "Gmail -
// recipient: allow draft" would read as any recipient.
TEST(Describe, ScopesStandingForThePersonSaySo) {
  // The three channel-kind rows share one key, slack.read_messages, yet only public_channels_only
  // also allows search. Verbs thus depend on the predicate as well as on the key.
  const std::vector<std::pair<PolicyRule, std::string>> cases = {
      {rule("to_is_myself", nullptr, {"gmail.create_draft"}), "Gmail - recipient myself: allow draft"},
      {rule("i_am_sole_recipient", nullptr, {"gmail.read_message"}), "Gmail - recipient myself alone: allow read"},
      {rule("i_am_sender", nullptr, {"gmail.read_message"}), "Gmail - sender myself: allow read"},
      {rule("send_to_myself", nullptr, {"slack.send_message"}), "Slack - channel my own DM: allow send"},
      {rule("dm_with_myself", nullptr, {"slack.read_messages"}), "Slack - channel kind my own DM: allow read"},
      {rule("group_dm", nullptr, {"slack.read_messages"}), "Slack - channel kind group DM: allow read"},
      {rule("public_channels_only", nullptr, {"slack.read_messages"}),
       "Slack - channel kind public channels only: allow read, search"},
      {rule("i_am_reporter", nullptr, {"jira.read_issue"}), "Jira - my issues as reporter: allow read"},
      {rule("i_am_assignee", nullptr, {"jira.read_issue"}), "Jira - my issues as assignee: allow read"},
      // A value, where one is given, is what the rule names.
      {rule("approved_recipient", json({"D1"}), {"slack.send_message"}), "Slack - channel D1: allow send"},
  };
  for (const auto& [r, sentence] : cases) {
    // These rows have no name, so the predicate identifies the failing one.
    SCOPED_TRACE(r.predicate);
    EXPECT_EQ(rule_sentence(r), sentence);
  }
}

TEST(Describe, ButtonAndWideningLabels) {
  const RuleProposal drive = drive_write_proposal();
  EXPECT_EQ(button_label(drive), "this folder");
  // The context holds a recipient, but the label is still empty: the address must not show up on
  // the button as if the rule were limited to it.
  const RuleProposal draft =
      only_proposal("gmail_create_draft", ReviewContext("gmail", "gmail_create_draft", {{"to", "a@b.com"}}));
  EXPECT_EQ(button_label(draft), "");

  const RuleProposal slack = slack_read_proposal();
  struct Case {
    std::string name;
    Widening widening;
    std::string expected;
  };
  // The count is of tools, not of keys, and "tool" is singular only for exactly one, so zero reads
  // "0 tools". The last row is built by hand from an unknown predicate and key, to show that the
  // verb is still named when nothing is covered.
  const std::vector<Case> cases{
      {"drive format", widening_of(drive, V::Format), "also allow format (2 tools)"},
      {"drive update", widening_of(drive, V::Update), "also allow update (3 tools)"},
      {"drive download", widening_of(drive, V::Download), "also allow download (1 tool)"},
      // Only the search tool of the shared key counts for a search widening.
      {"slack search", widening_of(slack, V::Search), "also allow search (1 tool)"},
      {"no tool", Widening{V::Delete, {{"foo", "x.y"}}}, "also allow delete (0 tools)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(widening_label(c.widening), c.expected);
  }
}

TEST(Describe, ConfirmationTextNamesWhatIsWritten) {
  const RuleProposal draft =
      only_proposal("gmail_reply_draft", ReviewContext("gmail", "gmail_reply_draft", {{"to", "a@b.com"}}));
  // The call was for one reply tool, but the text must list all six draft tools, the same six that
  // gmail.create_draft covers in the sentence table. Drafting adds no block about sending data.
  EXPECT_EQ(confirmation_text(draft),
            "Always allow: Gmail - anything: allow draft\n"
            "Covers 6 tools: gmail_create_draft, gmail_create_draft_with_attachments, gmail_reply_all_draft, "
            "gmail_reply_all_draft_with_attachments, gmail_reply_draft, gmail_reply_draft_with_attachments");

  const RuleProposal slack = slack_read_proposal();
  EXPECT_EQ(confirmation_text(slack),
            "Always allow: Slack - channel C1: allow read\n"
            "Covers 2 tools: slack_get_channel_history, slack_get_thread_replies");
  // Each accepted widening adds its own sentence instead of merging into the first, while the
  // tools are pooled and sorted: 2 for read, 1 for search and 1 for send make 4. The sending block
  // appears only because send was added; the same proposal without widenings has none.
  EXPECT_EQ(confirmation_text(slack, {widening_of(slack, V::Search), widening_of(slack, V::Send)}),
            "Always allow: Slack - channel C1: allow read; Slack - channel C1: allow search; "
            "Slack - channel C1: allow send\n"
            "Covers 4 tools: slack_get_channel_history, slack_get_thread_replies, slack_search_messages, "
            "slack_send_message\n"
            "Sends data elsewhere:\n"
            "slack_send_message: the message goes to everyone in the conversation, and people it mentions are "
            "notified. Still asks you when it notifies a whole channel or group, or holds a link the service "
            "unfurls or whose text is not its target.");

  const RuleProposal report = only_proposal(
      "salesforce_run_report", ReviewContext("salesforce", "salesforce_run_report", {{"report_id", "00O1"}}));
  // With a single tool the count line switches to the singular, "Covers 1 tool".
  EXPECT_EQ(confirmation_text(report),
            "Always allow: Salesforce - report 00O1: allow read\nCovers 1 tool: salesforce_run_report");
}

// Every effect that sends data elsewhere is named by the dialog of a rule
// that admits it; one that sends nothing adds no line.
TEST(Describe, SendingLinesNameWhatTheRulesLetGoElsewhere) {
  const auto configure = rules_for_catalogue_entry("gmail.configure", nullptr, {V::Configure});
  ASSERT_EQ(configure.size(), 1u);
  // The text brings its own leading newline, so it can be appended directly after the line of
  // covered tools. Each tool gets its own line even where the explanation is identical.
  EXPECT_EQ(sending_lines(configure),
            "\nSends data elsewhere:"
            "\ngmail_create_filter: a filter that forwards sends every matching message to another address at "
            "once; no rule allows that, so each such filter still asks you."
            "\ngmail_update_filter: a filter that forwards sends every matching message to another address at "
            "once; no rule allows that, so each such filter still asks you.");
  const auto calendar = rules_for_catalogue_entry("calendar.calendar", json({"primary"}), {V::Create});
  // Only Create was asked for, yet the update tool is listed too. The sentence table shows the
  // same pairing, where calendar.create_modify_event covers both tools.
  EXPECT_EQ(sending_lines(calendar),
            "\nSends data elsewhere:\ncalendar_create_event: its attendees may be sent an invitation with the "
            "event's details.\ncalendar_update_event: its attendees may be sent the changed details.");
  const auto labels = rules_for_catalogue_entry("gmail.label", json({"Receipts"}), {V::Label});
  // With nothing to report the heading is dropped as well, so the result is an empty string.
  EXPECT_EQ(sending_lines(labels), "");
}


// A rule of every predicate (and one no scope knows) on every key, and an
// `always_allow` rule with each condition (and one no condition knows) on
// every key, as the settings file holds them: what each admits is what
// covered_tools names, and one that admits nothing reads "allow nothing"
// and is named at start.
TEST(Describe, EverySettingsFileRuleAdmitsWhatItNames) {
  // Pairs a predicate with its conditions, which are a list of name and value pairs. The explicit
  // json::array calls matter: plain braces around a string and a value would be read as an object
  // with that string as its key.
  std::vector<std::pair<std::string, json>> scopes = {{"no_such_scope", json::array()},
                                                      {"always_allow", json::array({json::array({"nope", nullptr})})}};
  for (const auto& selector : SCOPE_SELECTORS()) scopes.emplace_back(selector.predicate, json::array());
  for (const auto& selector : NEW_SCOPE_SELECTORS()) scopes.emplace_back(selector.predicate, json::array());
  for (const auto& condition : CONDITION_SELECTORS()) {
    scopes.emplace_back("always_allow", json::array({json::array({condition.name, nullptr})}));
  }
  std::size_t nothing = 0;
  for (const auto& [predicate, conditions] : scopes) {
    // Each rule holds a single key, so a mismatch points at one combination of predicate,
    // condition and key.
    for (const auto& key : ALL_OPERATIONS()) {
      const json settings = {{"auto_accept",
                              {{"version", 2},
                               {"rules", json::array({{{"id", "r-0123456789"},
                                                       {"predicate", predicate},
                                                       {"value", admission_walk::VALUE},
                                                       {"operations", json::array({key})},
                                                       {"conditions", conditions}}})}}}};
      const auto rules = compile_rules_from_config(nlohmann::ordered_json(settings));
      // Has to be an ASSERT, since the next line reads the first element.
      ASSERT_EQ(rules.size(), 1u);
      const PolicyRule& rule = rules[0];
      SCOPED_TRACE(rule_sentence(rule));
      // Found by running the evaluator, so the comparison below sets the description against
      // actual behaviour rather than against itself.
      const admission_walk::Tools admits = admission_walk::evaluator_admits(rule);
      EXPECT_EQ(admits, admission_walk::covered(rule));
      const auto notice = admission_notice(rule);
      // A notice must exist exactly when nothing is admitted. Stopping here on a mismatch also
      // protects the dereference of the notice further down.
      ASSERT_EQ(notice.has_value(), admits.empty());
      if (!admits.empty()) continue;
      ++nothing;
      // Searching backwards from position 0 can only match at the very start, so this is a prefix
      // test.
      EXPECT_EQ(notice->rfind("it matches nothing: ", 0), 0u) << *notice;
      // Searched for anywhere in the sentence, because conditions may follow it, as in "Gmail -
      // anything: allow nothing - when nope".
      EXPECT_NE(rule_sentence(rule).find(": allow nothing"), std::string::npos);
    }
  }
  // Both kinds were reached.
  EXPECT_GT(nothing, 500u);
  // Together the two bounds require more than 500 combinations that admit nothing and more than
  // 500 that admit something. Without them the loop could pass with an evaluator that refused
  // everything, as long as the descriptions agreed.
  EXPECT_LT(nothing, scopes.size() * ALL_OPERATIONS().size() - 500);
}

}  // namespace
}  // namespace corvane::policy
