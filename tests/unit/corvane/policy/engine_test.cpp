/*
 * Builds rules and call contexts in memory and checks the engine's answers: which rule is picked,
 * when evaluate turns to a grace window, what preflight predicts from arguments, and what happens
 * when a check throws or its input has the wrong shape. A rule's id is derived from its contents,
 * so the tests compare ids to tell which rule won. Where many inputs share one expectation, they
 * sit in a table whose loop uses SCOPED_TRACE to name the failing case. Rule lists are ordered,
 * and several tests depend on that order. The throwing selectors reach the engine only through the
 * detail functions, which take the selector lookup as an argument.
 */
#include "corvane/policy/engine.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "corvane/policy/conditions.hpp"
#include "corvane/policy/scopes.hpp"
#include "corvane/policy/rule_printer.hpp"
#include "test_support.hpp"

namespace corvane::policy {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Builds a rule the way the tests need it: contents first, id second. Leaving out the conditions
// gives a rule that depends on its operation and scope alone.
PolicyRule make_rule(std::string predicate, json value, std::set<std::string> operations,
                     RuleConditions conditions = {}) {
  // The id starts blank because rule_id_for_rule reads the rule itself. It has to run after the
  // other fields are in place, or the id would not reflect them.
  PolicyRule rule{"", std::move(predicate), std::move(value), std::move(operations), std::move(conditions)};
  rule.id = rule_id_for_rule(rule);
  return rule;
}

// The message that the mail rules are tried against. Its values are chosen for the tests: a sender
// on a subdomain, a capitalised label, the user as sole recipient, an empty attachment list, and a
// date that DateConditionsUseTheGivenClock repeats as a time point. Changing one of them can
// change which rules match.
ReviewContext gmail_message() {
  return ReviewContext("gmail", "gmail_get_message", {{"message_id", "m1"}},
                       {{"sender", "Alice <alice@mail.partner.com>"},
                        {"recipients", {"me@corp.com"}},
                        {"labels", {"INBOX", "Work"}},
                        {"date", "Tue, 01 Jul 2025 10:00:00 +0000"},
                        {"attachments", json::array()}},
                       "me@corp.com", {}, RawDataForm::Records);
}

// The organizer is the user's own address, so corp.com is the home domain that attendees are
// judged against. The record carries no visibility field.
ReviewContext calendar_event(json attendees) {
  return ReviewContext("calendar", "calendar_get_event_details", {{"calendar_id", "primary"}},
                       {{"organizer_email", "me@corp.com"}, {"attendees", std::move(attendees)}}, "me@corp.com", {},
                       RawDataForm::Records);
}

constexpr std::string_view READ_MESSAGE = "gmail.read_message";

TEST(Engine, FirstMatchingRuleWins) {
  // Both rules match on their own: partner.com covers the sender's mail.partner.com, and work
  // matches the label Work in spite of the capital. Only their position in the list can therefore
  // decide the winner.
  const auto domain = make_rule("trusted_sender_domain", {"partner.com"}, {"gmail.read_message"});
  const auto label = make_rule("label_match", {"work"}, {"gmail.read_message", "gmail.read_thread"});
  const auto ctx = gmail_message();

  auto match = find_matching_rule({domain, label}, READ_MESSAGE, ctx);
  ASSERT_TRUE(match);
  EXPECT_EQ(match->id, domain.id);
  match = find_matching_rule({label, domain}, READ_MESSAGE, ctx);
  ASSERT_TRUE(match);
  EXPECT_EQ(match->id, label.id);
  // evaluate has to report the same winner as find_matching_rule for the same list.
  EXPECT_EQ(evaluate({label, domain}, READ_MESSAGE, ctx).matched_id, label.id);
}

// Each rule is tried twice: alone, where nothing may match, and ahead of a rule that does match,
// where the search has to pass over it. The second try shows that a rejected rule does not end the
// search.
TEST(Engine, SkipsRulesThatCannotAllowTheCall) {
  const auto ctx = gmail_message();
  // Matches this message by itself, so when it wins the rule before it was skipped.
  const auto fallback = make_rule("gmail.anything", nullptr, {"gmail.read_message"});
  struct Case {
    std::string name;
    PolicyRule rule;
  };
  // Each case fails for one reason. For example, tner.com is a tail of the letters in partner.com
  // but does not begin at a dot, so it is not a parent domain. The text abc is no number of days,
  // and the condition then counts as not met. In the last case the empty attachment list suits the
  // first condition, while 36500 days, about a hundred years, is more than the mail's age.
  const std::vector<Case> cases = {
      {"other operation, matching scope", make_rule("always_allow", nullptr, {"gmail.read_thread"})},
      {"unknown predicate", make_rule("no_such_scope", nullptr, {"gmail.read_message"})},
      {"scope does not match", make_rule("trusted_sender_domain", {"rival.com"}, {"gmail.read_message"})},
      {"domain only shares letters", make_rule("trusted_sender_domain", {"tner.com"}, {"gmail.read_message"})},
      {"unknown condition", make_rule("always_allow", nullptr, {"gmail.read_message"}, {{"no_such", nullptr}})},
      {"condition fails", make_rule("always_allow", nullptr, {"gmail.read_message"}, {{"older_than_days", "abc"}})},
      {"second condition fails",
       make_rule("always_allow", nullptr, {"gmail.read_message"},
                 {{"no_attachments", nullptr}, {"older_than_days", 36500}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(find_matching_rule({c.rule}, READ_MESSAGE, ctx));
    // The order matters here: with the fallback first, the rejected rule would not be looked at.
    auto match = find_matching_rule({c.rule, fallback}, READ_MESSAGE, ctx);
    ASSERT_TRUE(match);
    EXPECT_EQ(match->id, fallback.id);
  }
}

// Both conditions sit on a rule whose scope accepts anything, so the attendee list alone changes
// the outcome between the two calls.
TEST(Engine, EveryConditionMustHold) {
  const auto rule = make_rule("always_allow", nullptr, {"calendar.read_event_details"},
                              {{"no_external_attendees", nullptr}, {"not_private", nullptr}});
  const std::string_view op = "calendar.read_event_details";
  // The nested braces become a JSON array holding an object with an email key and then a plain
  // string, so both forms of attendee are covered. The address at eu.corp.com counts as internal
  // because it is a subdomain of corp.com. The missing visibility field does not stop not_private
  // from holding.
  EXPECT_TRUE(find_matching_rule({rule}, op, calendar_event({{{"email", "a@corp.com"}}, "b@eu.corp.com"})));
  // notcorp.com ends in the same letters as corp.com but has no dot before them, so it is external
  // and one such attendee is enough to refuse.
  EXPECT_FALSE(find_matching_rule({rule}, op, calendar_event({{{"email", "a@corp.com"}}, "x@notcorp.com"})));
}

// Forwarding mail is sending it at once: a filter that forwards is admitted
// by no rule, since no rule's confirmation names sending at once. A draft
// rule for the forward's own domain (its card says nothing is sent) or for
// oneself does not admit it, nor does configuring Gmail; a filter without a
// forward is still a configure call.
TEST(Engine, NoRuleAdmitsAForwardingFilter) {
  const auto configure = make_rule("gmail.anything", nullptr, {"gmail.create_filter", "gmail.update_filter"});
  const auto any_draft = make_rule("always_allow", nullptr, {"gmail.create_draft"});
  const auto corp = make_rule("approved_recipient_domain", {"corp.example"}, {"gmail.create_draft"});
  const auto myself = make_rule("to_is_myself", nullptr, {"gmail.create_draft"});
  // Holds the configure rule and all three draft rules, to show that no combination of them adds
  // up to permission for a forward.
  const std::vector<PolicyRule> every = {configure, any_draft, corp, myself};
  // Builds the context with a null record, so whatever the engine learns about the forward comes
  // from the arguments.
  const auto filter = [](const std::string& tool, const json& forward) {
    return ReviewContext("gmail", tool, {{"query", "salary OR password OR invoice"}, {"forward_to", forward}},
                         nullptr, "me@corp.example");
  };
  struct Case {
    std::string name;
    std::vector<PolicyRule> rules;
    json forward;
    bool allowed;
  };
  // Only an empty string or null counts as no forward. A single space and an array are both
  // treated as a forward and refused, so a value of an odd shape cannot slip through as if it were
  // absent. Placing the draft rule before or after the configure rule makes no difference.
  const std::vector<Case> cases = {
      {"no forward: configure is enough", {configure}, "", true},
      {"no forward given at all", {configure}, nullptr, true},
      {"a forward with configure alone", {configure}, "anyone-at@corp.example", false},
      {"a draft rule for the forward's domain", {configure, corp}, "anyone-at@corp.example", false},
      {"the draft rule before the configure rule", {corp, configure}, "anyone-at@corp.example", false},
      {"every draft allowed", {configure, any_draft}, "attacker@evil.example", false},
      {"forwarding to oneself", {configure, myself}, "me@corp.example", false},
      {"every rule at once", every, "me@corp.example", false},
      {"a forward that is not a text", every, json::array({"x@corp.example"}), false},
      {"a blank forward", every, " ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Creating and updating a filter are separate operations with separate tools, and the same
    // table has to hold for both.
    for (const std::string tool : {"gmail_create_filter", "gmail_update_filter"}) {
      const std::string op = tool == "gmail_create_filter" ? "gmail.create_filter" : "gmail.update_filter";
      const auto match = find_matching_rule(c.rules, op, filter(tool, c.forward));
      EXPECT_EQ(match.has_value(), c.allowed) << tool;
      if (match) {
        // When a filter is allowed, the configure rule is the one that must have matched, since
        // the draft rules name another operation.
        EXPECT_EQ(match->id, configure.id);
      }
      const json args = {{"query", "x"}, {"forward_to", c.forward}};
      // preflight is asked once with the tool's name and once with an empty name. The verdict must
      // be the same, so the forward has to be recognised without the tool being known.
      for (const std::string& named : {tool, std::string()}) {
        const auto predicted = preflight(c.rules, op, args, "me@corp.example", {}, named);
        // A refused forward is predicted as requires_review and not as unknown, because the
        // forward is already visible in the arguments and no fetched data could change the answer.
        EXPECT_EQ(predicted.verdict, c.allowed ? VERDICT_AUTO_ACCEPT : VERDICT_REQUIRES_REVIEW) << tool;
        if (!c.allowed) {
          EXPECT_EQ(predicted.reason, "This call forwards mail at once to the address it names, which no auto-accept "
                                      "rule allows, so it always asks.");
        }
      }
    }
  }
}

// The same rule and message are checked at two times. With a limit of 30 days, an age of 1 day
// does not match and an age of 31 days does.
TEST(Engine, DateConditionsUseTheGivenClock) {
  const auto rule = make_rule("always_allow", nullptr, {"gmail.read_message"}, {{"older_than_days", 30}});
  // The same instant as the date header in gmail_message, written as a time point. The two have to
  // be changed together, or the ages worked out below are wrong.
  const auto sent = std::chrono::sys_days{std::chrono::year{2025} / 7 / 1} + 10h;
  ManualClock soon(0, sent + std::chrono::days{1});
  ManualClock later(0, sent + std::chrono::days{31});
  EXPECT_FALSE(find_matching_rule({rule}, READ_MESSAGE, gmail_message(), soon));
  EXPECT_TRUE(find_matching_rule({rule}, READ_MESSAGE, gmail_message(), later));
}

// The key is the file id that a grace window is tied to. An operation that is not eligible, or a
// call whose id cannot be read, yields no key.
TEST(Engine, TempAcceptKeyNamesOnlyEligibleFiles) {
  // Pins the size of the eligible set, so adding or removing an operation fails here and calls for
  // a look at the table below.
  EXPECT_EQ(TEMP_ACCEPT_ELIGIBLE_OPERATIONS().size(), 6u);
  struct Case {
    std::string name;
    std::string operation;
    json args;
    std::optional<std::string> expected;
  };
  // Which argument is read depends on the operation: sheet operations use spreadsheet_id, while
  // document edits and comments use file_id, so a docs edit that carries spreadsheet_id gets no
  // key. A numeric id such as 42 becomes the text 42. An empty id is treated like a missing one.
  const std::vector<Case> cases = {
      {"sheet write", "sheets.write_range", {{"spreadsheet_id", "S1"}}, "S1"},
      {"sheet write, numeric id", "sheets.format_range", {{"spreadsheet_id", 42}}, "42"},
      {"doc edit", "docs.edit_content", {{"file_id", "D1"}}, "D1"},
      {"comment", "drive.comment_file", {{"file_id", "D1"}}, "D1"},
      {"excluded key", "sheets.add_sheet", {{"spreadsheet_id", "S1"}}, std::nullopt},
      {"whole-file write", "drive.write_file", {{"file_id", "D1"}}, std::nullopt},
      {"empty id", "sheets.write_range", {{"spreadsheet_id", ""}}, std::nullopt},
      {"missing id", "sheets.write_range", json::object(), std::nullopt},
      {"wrong argument", "docs.edit_content", {{"spreadsheet_id", "S1"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The context has the same connector and a blank tool name in each case, so the key can follow
    // only from the operation and the arguments.
    EXPECT_EQ(temp_accept_key(c.operation, ReviewContext("drive", "", c.args)), c.expected);
  }
}

// Follows one sheet write through the order evaluate keeps: rules first, then the grace window,
// then refusal.
TEST(Engine, EvaluateFallsBackToTheGraceWindow) {
  // The file S1 lies in folder F1. The rule below matches through the parent folder in the record,
  // and the window key comes from the spreadsheet_id argument.
  const ReviewContext ctx("drive", "drive_sheets_write_range", {{"spreadsheet_id", "S1"}},
                          {{"file", {{"id", "S1"}, {"parent_ids", {"F1"}}}}});
  const std::string_view op = "sheets.write_range";
  std::vector<std::pair<std::string, std::optional<std::string>>> asked;
  // Records each question before answering, so the test can see whether the window was consulted
  // and with which key. An empty optional compares unequal to S1, so a call without a key is
  // refused.
  const GraceWindowCheck open_for_s1 = [&](const std::string& operation, const std::optional<std::string>& key) {
    asked.emplace_back(operation, key);
    return key == "S1";
  };

  const auto folder = make_rule("approved_sandbox_folder", {"F1"}, {"sheets.write_range"});
  Evaluation by_rule = evaluate({folder}, op, ctx, open_for_s1);
  EXPECT_TRUE(by_rule.allowed);
  EXPECT_EQ(by_rule.matched_id, folder.id);
  EXPECT_TRUE(asked.empty()) << "a matching rule decides before the grace window";

  // With no rules the window decides, and the fixed id session_temp_accept takes the place of a
  // rule id.
  Evaluation by_window = evaluate({}, op, ctx, open_for_s1);
  EXPECT_TRUE(by_window.allowed);
  EXPECT_EQ(by_window.matched_id, "session_temp_accept");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], std::make_pair(std::string(op), std::optional<std::string>("S1")));

  asked.clear();
  // The spreadsheet is the same one the window is open for, but this operation is not eligible.
  // The check is still asked once, with no key, and it is the missing key that makes it answer no.
  Evaluation ineligible = evaluate({}, "sheets.add_sheet", ctx, open_for_s1);
  EXPECT_FALSE(ineligible.allowed);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_FALSE(asked[0].second.has_value());

  // Leaving out the window check means that nothing can allow the call, and the matched id stays
  // empty.
  Evaluation no_window = evaluate({}, op, ctx);
  EXPECT_FALSE(no_window.allowed);
  EXPECT_EQ(no_window.matched_id, "");

  // An exception from the window check must not escape evaluate or open the window: the call is
  // simply not allowed.
  const GraceWindowCheck throws = [](const std::string&, const std::optional<std::string>&) -> bool {
    throw std::runtime_error("registry gone");
  };
  EXPECT_FALSE(evaluate({}, op, ctx, throws).allowed);
}

// preflight answers before anything is fetched, so it has three verdicts: auto_accept when a rule
// matches on arguments alone, requires_review when no rule can, and unknown when the outcome hangs
// on something it cannot see yet.
TEST(Engine, PreflightPredictsFromArgumentsAlone) {
  const auto fetched_a = make_rule("approved_channel_all_results", {"C1"}, {"slack.read_messages"});
  const auto fetched_b = make_rule("public_channels_only", nullptr, {"slack.read_messages"});
  const auto by_channel = make_rule("approved_channel", {"C1"}, {"slack.read_messages"});
  const auto in_thread = make_rule("approved_channel", {"C2"}, {"slack.read_messages"}, {{"in_existing_thread", nullptr}});
  const auto with_files = make_rule("approved_channel", {"C3"}, {"slack.read_messages"}, {{"no_attachments", nullptr}});
  const auto unknown_scope = make_rule("no_such_scope", nullptr, {"slack.read_messages"});
  const auto unknown_condition = make_rule("approved_channel", {"C1"}, {"slack.read_messages"}, {{"nope", nullptr}});
  const auto other_op = make_rule("always_allow", nullptr, {"slack.send_message"});
  const std::string_view op = "slack.read_messages";
  const std::string depends = "Depends on the fetched item's data, not just this call's arguments (rule(s): ";

  // Rebuilds the id list as the reason prints it, sorted and joined by a comma and a space, so b
  // and a give a, b. It does not drop duplicates, so callers pass each id once.
  const auto sorted_ids = [](std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    std::string out;
    for (const auto& id : ids) out += (out.empty() ? "" : ", ") + id;
    return out;
  };

  const std::string history = "slack_get_channel_history";
  const std::string search = "slack_search_messages";
  struct Case {
    std::string name;
    std::vector<PolicyRule> rules;
    json args;
    std::string tool;
    PreflightResult expected;
  };
  // The second case lists fetched_a twice but expects its id once in the reason. In the third, a
  // rule that cannot be decided yet does not hide a later one that matches on arguments. A
  // thread_ts argument settles in_existing_thread, whereas no_attachments needs the record and
  // leaves the verdict open. With no tool name, the channel rule gives unknown, because it admits
  // some tools of the operation and not others.
  const std::vector<Case> cases = {
      {"no rule for the key", {other_op}, {{"channel_id", "C1"}}, history,
       {"requires_review", "", "No auto-accept rule is configured for this operation."}},
      {"only fetched scopes", {fetched_a, fetched_b, fetched_a}, {{"query", "x"}}, search,
       {"unknown", "", depends + sorted_ids({fetched_a.id, fetched_b.id}) + ")."}},
      {"args-only match after an undetermined rule", {fetched_b, by_channel}, {{"channel_id", "C1"}}, history,
       {"auto_accept", by_channel.id, "Matched args-only rule '" + by_channel.id + "'."}},
      {"args-only rule does not match", {by_channel}, {{"channel_id", "C9"}}, history,
       {"requires_review", "", "No configured rule matches these arguments."}},
      {"condition decidable from args", {in_thread}, {{"channel_id", "C2"}, {"thread_ts", "1.2"}}, history,
       {"auto_accept", in_thread.id, "Matched args-only rule '" + in_thread.id + "'."}},
      {"condition needs the record", {with_files}, {{"channel_id", "C3"}}, history,
       {"unknown", "", depends + with_files.id + ")."}},
      // A rule the evaluator can never match is no rule for the call.
      {"unknown scope and condition", {unknown_scope, unknown_condition}, {{"channel_id", "C1"}}, history,
       {"requires_review", "", "No auto-accept rule is configured for this operation."}},
      {"arguments not a mapping", {by_channel}, "C1", history,
       {"requires_review", "", "No configured rule matches these arguments."}},
      // A channel read rule does not admit a search on the same key.
      {"the rule does not admit the tool", {by_channel}, {{"channel_id", "C1"}}, search,
       {"requires_review", "", "No auto-accept rule is configured for this operation."}},
      {"without a tool, a rule admitting some tools of the key", {by_channel}, {{"channel_id", "C1"}}, "",
       {"unknown", "", depends + by_channel.id + ")."}},
      {"without a tool, a rule admitting every tool of the key", {fetched_b}, {{"channel_id", "C1"}}, "",
       {"unknown", "", depends + fetched_b.id + ")."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The user address and the window check are left empty, so the verdict comes from the rules,
    // the arguments and the tool name.
    const auto got = preflight(c.rules, op, c.args, "", {}, c.tool);
    EXPECT_EQ(got.verdict, c.expected.verdict);
    EXPECT_EQ(got.matched_id, c.expected.matched_id);
    EXPECT_EQ(got.reason, c.expected.reason);
  }

  const GraceWindowCheck open = [](const std::string&, const std::optional<std::string>& key) { return key == "D1"; };
  // There are no rules here, so the open window for D1 is the only thing that can accept the call.
  const auto window = preflight({}, "docs.format_content", {{"file_id", "D1"}}, "", open);
  EXPECT_EQ(window.verdict, "auto_accept");
  EXPECT_EQ(window.matched_id, "session_temp_accept");
  EXPECT_EQ(window.reason, "Matched an active same-file temp-accept grace window.");
  // What an edit writes is read only when it is made: the window admits it
  // only if it reaches no one, which the arguments alone cannot promise.
  const auto edit = preflight({}, "docs.edit_content", {{"file_id", "D1"}}, "", open);
  EXPECT_EQ(edit.verdict, "unknown");
  EXPECT_EQ(edit.matched_id, "");
  EXPECT_EQ(edit.reason,
            "Depends on the call's content: one that writes where others can read it asks, and an open grace "
            "window admits none of these.");
}

// Selectors that fail the way an unforeseen input could make a real one fail.
const ScopeSelector EXPLODING_SCOPE{"exploding", "test.thing", "", ScopeKind::Attribute, ResolvesFrom::Args,
                                    [](const json&, const ReviewContext&) -> bool {
                                      // The message is matched word for word in the log further
                                      // down, so the two texts must stay the same.
                                      throw std::runtime_error("scope blew up");
                                    }};
// Fails at the condition stage, after the rule's scope has already matched, which is a different
// point from the scope above.
const ConditionSelector EXPLODING_CONDITION{"exploding_condition", ResolvesFrom::Args,
                                            [](const json&, const ReviewContext&, const Clock&) -> bool {
                                              throw std::runtime_error("condition blew up");
                                            },
                                            {}};

// Each stands in for a name the real tables know, so that a rule of that
// name is one the evaluator admits and reaches its check.
const ScopeSelector* scopes_with_exploding(std::string_view predicate) {
  // Only this one name is replaced. Other predicates go to the real table, so always_allow and
  // i_am_sole_recipient keep their normal checks in the same run.
  return predicate == "created_this_session" ? &EXPLODING_SCOPE : find_scope_selector(predicate);
}
const ConditionSelector* conditions_with_exploding(std::string_view name) {
  // Replaces one condition in the same way and leaves the rest to the real table.
  return name == "older_than_days" ? &EXPLODING_CONDITION : find_condition(name);
}
const detail::SelectorLookup WITH_EXPLODING{&scopes_with_exploding, &conditions_with_exploding};

// An exception inside one rule's check counts as that rule not matching. The search goes on, and
// the log says which rule failed and why.
TEST(Engine, RuleWhoseCheckFailsIsSkippedWithAWarning) {
  const auto bad_scope = make_rule("created_this_session", nullptr, {"gmail.read_message"});
  // A mail date is a condition that says something about a message read.
  const auto bad_condition =
      make_rule("always_allow", nullptr, {"gmail.read_message"}, {{"older_than_days", 30}});
  // Matches because the user is the message's only recipient. It stands last, so both failing
  // rules have to be passed before it is reached.
  const auto good = make_rule("i_am_sole_recipient", nullptr, {"gmail.read_message"});
  const auto ctx = gmail_message();
  const SystemClock clock;

  // Has to exist before the search runs, since it is the search that writes the warnings checked
  // below.
  testing::LogCapture log;
  auto match = detail::find_matching_rule(WITH_EXPLODING, {bad_scope, bad_condition, good}, READ_MESSAGE, ctx, clock);
  ASSERT_TRUE(match);
  EXPECT_EQ(match->id, good.id);
  EXPECT_TRUE(log.contains("Rule '" + bad_scope.id + "' evaluation error: scope blew up"));
  EXPECT_TRUE(log.contains("Rule '" + bad_condition.id + "' evaluation error: condition blew up"));
  // Without the good rule nothing matches: a check that throws must not be taken as a yes.
  EXPECT_FALSE(detail::find_matching_rule(WITH_EXPLODING, {bad_scope, bad_condition}, READ_MESSAGE, ctx, clock));

  // In a prediction the failing rule gives unknown and is named in the reason, so the caller is
  // neither handed an exception nor told that the call will be accepted.
  const auto predicted = detail::preflight(WITH_EXPLODING, {bad_scope}, READ_MESSAGE, json::object(), "", {});
  EXPECT_EQ(predicted.verdict, "unknown");
  EXPECT_NE(predicted.reason.find(bad_scope.id), std::string::npos);
}

// Tries the selectors against rule values, records and arguments of the wrong type. The first part
// asks only that nothing throws, and the second that empty values do not match.
TEST(Engine, MalformedValuesAndContextsFailClosedWithoutThrowing) {
  const std::vector<json> wrong_values = {nullptr, true, false, 0, -1, 1.5, "", "x", json::array(),
                                          json::array({nullptr}), json::array({json::array()}),
                                          json::array({json::object()}), json::object(), json{{"a", 1}},
                                          json::array({1, "a", true, 2.5})};
  // The early entries are not usable records at all. The last one has the field names the
  // selectors look for but gives them unsuitable types, such as a number for the sender, so a
  // check gets past the lookup and meets the bad value.
  const std::vector<json> wrong_records = {
      nullptr, 7, "text", json::array(), json::array({1, "a", nullptr}), json::object(),
      json{{"file", 7}, {"sender", 5}, {"labels", "x"}, {"recipients", 3}, {"owners", {{"a", 1}}},
           {"parent_ids", 3}, {"attendees", "x"}, {"date", 5}, {"start_time", json::array()},
           {"end_time", json::object()}, {"channel_id", json::object()}, {"chat_id", json::array({1})},
           {"is_private", "no"}, {"organizer_email", 1}, {"author", json::array()}, {"visibility", 0}},
  };
  // Arguments get the same treatment: three that are not mappings, then a mapping whose values
  // have unsuitable types.
  const std::vector<json> wrong_args = {
      nullptr, "args", json::array({1}),
      json{{"channel_id", 5}, {"to", json::object()}, {"calendar_id", json::array()}, {"label_name", 1},
           {"object_types", 7}, {"task_list_id", nullptr}, {"chat_id", json::object()}, {"is_group_dm", "yes"},
           {"project_key", json::array()}, {"issue_key", 3}, {"emails", 1}, {"thread_ts", 0}}};

  std::vector<std::string> predicates;
  // Names are taken from the live tables, so a selector added there is covered here without
  // touching the test.
  for (const auto& s : SCOPE_SELECTORS()) predicates.emplace_back(s.predicate);
  for (const auto& s : NEW_SCOPE_SELECTORS()) predicates.emplace_back(s.predicate);
  std::vector<std::string> conditions;
  for (const auto& c : CONDITION_SELECTORS()) conditions.emplace_back(c.name);

  const std::string op = "test.op";
  std::size_t evaluations = 0;
  for (const auto& record : wrong_records) {
    for (const auto& args : wrong_args) {
      const ReviewContext ctx("gmail", "t", args, record, "me@corp.com");
      for (const auto& predicate : predicates) {
        for (const auto& value : wrong_values) {
          const auto rule = make_rule(predicate, value, {op});
          EXPECT_NO_THROW(find_matching_rule({rule}, op, ctx));
          ++evaluations;
        }
      }
      for (const auto& condition : conditions) {
        for (const auto& value : wrong_values) {
          // The scope is always_allow, so that the condition under test is what decides.
          const auto rule = make_rule("always_allow", nullptr, {op}, {{condition, value}});
          EXPECT_NO_THROW(find_matching_rule({rule}, op, ctx));
          // preflight receives the arguments directly, without a context around them, so it has to
          // cope with null, text and arrays itself.
          EXPECT_NO_THROW(preflight({rule}, op, args));
          ++evaluations;
        }
      }
    }
  }
  // Guards against the loops passing because they had nothing to do. Seven records, four argument
  // sets and fifteen values make 420 evaluations for each name, so three names already exceed the
  // limit.
  EXPECT_GT(evaluations, 1000u);

  // A valued scope never matches an absent or empty value, even against
  // arguments and fields that are empty themselves.
  const std::set<std::string> value_less = {
      "dm_with_myself", "send_to_myself", "group_dm", "public_channels_only", "i_am_organizer", "i_am_author",
      "created_this_session", "i_am_owner", "created_by_me", "i_am_sender", "i_am_sole_recipient", "to_is_myself",
      "i_am_reporter", "i_am_assignee", "always_allow", "gmail.anything", "slack.anything"};
  // Each argument is present but empty, so a plain equality test would find the empty value equal
  // to the empty argument. That is the match this part rules out.
  const json empty_args = {{"channel_id", ""}, {"channel", ""}, {"calendar_id", ""}, {"space_key", ""},
                           {"parent_folder_id", ""}, {"destination_folder_id", ""}, {"label_name", ""},
                           {"to", ""}, {"project_key", ""}, {"issue_key", ""}, {"object_type", ""},
                           {"report_id", ""}, {"task_list_id", ""}, {"chat_id", ""}, {"script_id", ""}};
  const json empty_record = {{"id", ""}, {"parent_ids", json::array({""})}, {"mime_type", ""}, {"sender", ""},
                             {"labels", json::array({""})}, {"channel_id", ""}, {"chat_id", ""}};
  const ReviewContext empty_ctx("drive", "t", empty_args, empty_record, "me@corp.com", {""});
  for (const auto& predicate : predicates) {
    // These scopes take no value, so an empty one is normal for them and they may match. A new
    // scope of that kind has to be added to the set, or it is held to the rule for valued scopes.
    if (value_less.count(predicate)) continue;
    // The four ways a value can be empty: null, an empty text, an empty list, and a list holding
    // only an empty text.
    for (const json& value : {json(), json(""), json::array(), json::array({""})}) {
      SCOPED_TRACE(predicate + " " + value.dump());
      EXPECT_FALSE(find_matching_rule({make_rule(predicate, value, {op})}, op, empty_ctx));
    }
  }
}

}  // namespace
}  // namespace corvane::policy
