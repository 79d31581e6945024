/*
 * Tests how a dispatcher answers policy checks, rule listings, setup status and rule-change
 * proposals, and what each leaves in the audit log or the rule store. Most tests build a
 * dispatcher with the fixture's make(), call it, then read back audit_entries() or the stored
 * rules. Proposals are coroutines: they either run to their end in one step, with a scripted
 * approval UI, or are spawned on io_ beside a pending-approval registry, so that the test can
 * cancel or answer them midway. The walk tests at the end compare three views of a rule, namely
 * the tools its dialog names, the tools the evaluator admits and the tools the listing reports.
 */
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "corvane/approvals/approvals.hpp"
#include "corvane/errors.hpp"
#include "corvane/install/install_commands.hpp"
#include "corvane/mcp/meta_tools.hpp"
#include "corvane/platform.hpp"
#include "corvane/policy/admission_walk.hpp"
#include "corvane/policy/catalogue.hpp"
#include "corvane/policy/compat.hpp"
#include "corvane/policy/describe.hpp"
#include "corvane/policy/fake_approval_ui.hpp"
#include "corvane/policy/gate.hpp"
#include "corvane/policy/store.hpp"
#include "corvane/web/http/on_workers.hpp"
#include "corvane/web/approvals/web_approval_ui.hpp"
#include "corvane/web/loop_helpers.hpp"
#include "corvane/web/policy_dispatch_fixture.hpp"

namespace corvane::web::testing {
namespace {

// Starts with a space because it is the tail of a longer reason; the preflight test checks it with
// ends_with, so a change in wording or spacing has to be made here too.
const std::string PII_SENTENCE =
    " Read calls also pass through the PII detection gate, which scans actual content and can force a popup even "
    "when a rule matches -- this can't be predicted before the read happens.";

// The id is computed from the otherwise finished rule, so it is filled in last. Tests use it to
// find the rule again in answers, audit entries and the store.
policy::PolicyRule make_rule(std::string predicate, json value, std::set<std::string> operations,
                             policy::RuleConditions conditions = {}) {
  policy::PolicyRule rule{"", std::move(predicate), std::move(value), std::move(operations), std::move(conditions)};
  rule.id = policy::rule_id_for_rule(rule);
  return rule;
}

// ordered_json keeps keys in insertion order, so comparing this list checks the order of the
// fields as well as which ones are present. A missing, extra or moved key fails.
std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

using DispatcherPolicy = PolicyDispatchTest;

// The answer is compared as one dumped string, which pins key order, nulls and wording together.
// No rule is stored here, so both matched fields are null although the verdict is an acceptance.
TEST_F(DispatcherPolicy, CheckPolicyOfAnAutoToolIsTheFixedAnswerAndIsAudited) {
  auto& dispatcher = make();
  const auto result = dispatcher.check_policy("gmail", "gmail_list_messages", json::object(), "planning a run");
  EXPECT_EQ(result.dump(),
            R"({"gate":"auto","verdict":"auto_accept","matched_rule":null,"matched_rule_id":null,)"
            R"("reason":"Unconditionally auto-accepted -- never reaches the review gate.",)"
            R"("pii_gate_may_apply":false})");

  const auto entries = audit_entries();
  // The entry is indexed next, so a wrong count has to stop the test here rather than only be
  // noted.
  ASSERT_EQ(entries.size(), 1u);
  const auto& entry = entries[0];
  EXPECT_EQ(entry.decision, "policy_check");
  EXPECT_EQ(entry.summary, "Preflight check: verdict='auto_accept'");
  EXPECT_EQ(entry.connector, "gmail");
  EXPECT_EQ(entry.tool, "gmail_list_messages");
  EXPECT_EQ(entry.tool_name, "");
  EXPECT_EQ(entry.sender, "");
  EXPECT_EQ(entry.auto_accept_rule, "");
  // The last argument of check_policy comes back in this field; it does not appear in the answer
  // itself.
  EXPECT_EQ(entry.claude_reason, "planning a run");
  EXPECT_EQ(entry.latency_seconds, 0.0);
  EXPECT_FALSE(entry.pii_detected);
  // Only the length of the id is pinned, not its value.
  EXPECT_EQ(entry.request_id.size(), 12u);
  EXPECT_EQ(entry.week, current_week());
}

TEST_F(DispatcherPolicy, CheckPolicyOfGatedToolsReportsThePreflight) {
  // The one stored rule covers gmail.read_message and nothing else, so of the three cases below
  // only gmail_get_message finds a match; the other two must fall back to requires_review.
  const auto always = make_rule("always_allow", nullptr, {"gmail.read_message"});
  ASSERT_TRUE(policy::add_policy_v2_rules({always}));
  auto& dispatcher = make();

  struct Case {
    std::string name;
    std::string tool;
    std::string verdict;
    std::string matched;  // empty: null in the result
    // Does double duty: it is the expected pii_gate_may_apply and it also selects the expected
    // gate, "review" when true and "popup" when false.
    bool pii_gate;
  };
  const std::vector<Case> cases = {
      {"review tool matched by a rule", "gmail_get_message", "auto_accept", always.id, true},
      {"review tool without a rule", "gmail_download_attachment", "requires_review", "", true},
      {"popup tool without a rule", "gmail_create_draft", "requires_review", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = dispatcher.check_policy("gmail", c.tool, json{{"message_id", "m1"}}, "why");
    EXPECT_EQ(keys_of(result), (std::vector<std::string>{"gate", "verdict", "matched_rule", "matched_rule_id", "reason",
                                                         "pii_gate_may_apply"}));
    EXPECT_EQ(result["gate"], c.pii_gate ? "review" : "popup");
    EXPECT_EQ(result["verdict"], c.verdict);
    // Both arms are made ordered_json so the conditional has a single type. An empty string in the
    // table stands for null in the answer, while the audit entry further down holds the empty
    // string itself.
    EXPECT_EQ(result["matched_rule"], c.matched.empty() ? ordered_json(nullptr) : ordered_json(c.matched));
    EXPECT_EQ(result["matched_rule_id"], result["matched_rule"]);
    EXPECT_EQ(result["pii_gate_may_apply"], c.pii_gate);
    const auto reason = result["reason"].get<std::string>();
    // The strict size comparison demands some reason text in front of the sentence; a reason made
    // of the sentence alone would not count.
    const bool has_sentence = reason.size() > PII_SENTENCE.size() && reason.ends_with(PII_SENTENCE);
    // Comparing the two flags checks both directions: a review tool must carry the sentence, and a
    // popup tool must not.
    EXPECT_EQ(has_sentence, c.pii_gate) << reason;

    const auto entries = audit_entries();
    ASSERT_FALSE(entries.empty());
    // The log grows by an entry with each case, so the newest entry is the one that belongs to
    // this call.
    EXPECT_EQ(entries.back().summary, "Preflight check: verdict='" + c.verdict + "'");
    EXPECT_EQ(entries.back().tool, c.tool);
    EXPECT_EQ(entries.back().auto_accept_rule, c.matched);
  }
}

// The order of the checks matters: with both names unknown, as in slack/no_such_tool, the message
// names the connector, so the connector has to be looked up before the tool.
TEST_F(DispatcherPolicy, CheckPolicyRefusesUnknownConnectorsAndTools) {
  auto& dispatcher = make();
  struct Case {
    std::string connector;
    std::string tool;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"slack", "gmail_get_message", "Unknown connector: 'slack'"},
      {"slack", "no_such_tool", "Unknown connector: 'slack'"},
      {"gmail", "no_such_tool", "Unknown tool: 'no_such_tool'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connector + "/" + c.tool);
    try {
      dispatcher.check_policy(c.connector, c.tool, json::object(), "");
      // Reached only when nothing was thrown. The failure is not fatal, so the remaining cases
      // still run.
      ADD_FAILURE() << "no refusal";
    } catch (const InvalidValueError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
  // The tool's own connector is not checked: a Gmail tool under "drive" is answered.
  EXPECT_EQ(dispatcher.check_policy("drive", "gmail_create_draft", json::object(), "")["gate"], "popup");
  // The three refused calls leave nothing in the log; the single entry comes from the "drive" call
  // just above.
  EXPECT_EQ(audit_entries().size(), 1u);
}

TEST_F(DispatcherPolicy, ListPolicyRowsAreOrderedBySentenceAndListRulesIsTheSame) {
  // The operations of the first rule are written out of order, and the second rule has one
  // condition with an operand and one without; the checks on single rows further down depend on
  // both.
  const std::vector<policy::PolicyRule> rules = {
      make_rule("always_allow", nullptr, {"sheets.read_values", "drive.read_file_contents"}),
      make_rule("approved_recipient_domain", json::array({"corp.com"}), {"gmail.create_draft"},
                {{"older_than_days", 30}, {"no_attachments", nullptr}}),
      make_rule("label_name_allowlist", json::array({"Receipts"}), {"gmail.add_label"}),
  };
  ASSERT_TRUE(policy::add_policy_v2_rules(rules));
  auto& dispatcher = make();

  const auto listed = dispatcher.list_policy("reviewing rules");
  EXPECT_EQ(keys_of(listed), (std::vector<std::string>{"rules", "scope_groups"}));
  const auto& rows = listed["rules"];
  ASSERT_EQ(rows.size(), rules.size());
  // Starts at 1 so that each row is compared with the one before it. Equal sentences are allowed,
  // since only a decrease breaks the order.
  for (std::size_t i = 1; i < rows.size(); ++i) {
    EXPECT_LE(rows[i - 1]["sentence"].get<std::string>(), rows[i]["sentence"].get<std::string>());
  }

  for (const auto& rule : rules) {
    SCOPED_TRACE(rule.predicate);
    // Rows are looked up by id because the listing is sorted by sentence, so a rule's index in the
    // input says nothing about its place in the output.
    const auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r["id"] == rule.id; });
    // Has to be fatal: the iterator is dereferenced right after, and end() must not be.
    ASSERT_NE(row, rows.end());
    EXPECT_EQ(keys_of(*row), (std::vector<std::string>{"id", "sentence", "connector", "scope_type", "value",
                                                       "operations", "verbs", "conditions", "covered_tools"}));
    EXPECT_EQ((*row)["sentence"], policy::rule_sentence(rule));
    EXPECT_EQ((*row)["scope_type"], policy::scope_type_of(rule));
    // The rule holds a plain json value, so it is converted to the listing's ordered type before
    // the two are compared.
    EXPECT_EQ((*row)["value"], ordered_json(rule.value));
    const auto verbs = policy::rule_verbs(rule);
    // The loop indexes both lists with the same counter, so their sizes must agree before it
    // starts.
    ASSERT_EQ((*row)["verbs"].size(), verbs.size());
    for (std::size_t i = 0; i < verbs.size(); ++i) {
      EXPECT_EQ((*row)["verbs"][i]["verb"], policy::to_string(verbs[i]));
      EXPECT_EQ((*row)["verbs"][i]["family"], policy::to_string(policy::verb_family(verbs[i])));
    }
    // Taken out as strings so is_sorted compares them as text. An empty list would pass is_sorted,
    // hence the separate check that there is at least one tool.
    auto tools = (*row)["covered_tools"].get<std::vector<std::string>>();
    EXPECT_FALSE(tools.empty());
    EXPECT_TRUE(std::is_sorted(tools.begin(), tools.end()));
  }

  // Sheets keys belong to Drive; operations come sorted.
  const auto row_of = [&](const policy::PolicyRule& rule) {
    // Returns a copy of the row. The result of find_if needs no check here, because the loop above
    // has already asserted that each of these rules has a row.
    return *std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r["id"] == rule.id; });
  };
  const auto drive_row = row_of(rules[0]);
  EXPECT_EQ(drive_row["connector"], "drive");
  // "drive.read_file_contents" sorts before "sheets.read_values" although the rule was written the
  // other way round. The connector is "drive" even though one of the keys begins with "sheets".
  EXPECT_EQ(drive_row["operations"], ordered_json({"drive.read_file_contents", "sheets.read_values"}));
  EXPECT_EQ(drive_row["conditions"], ordered_json::array());
  const auto gmail_row = row_of(rules[1]);
  EXPECT_EQ(gmail_row["connector"], "gmail");
  // Conditions are listed as name and operand pairs in the order the rule gave them, not by name,
  // which would put no_attachments first. A condition without an operand carries null.
  EXPECT_EQ(gmail_row["conditions"].dump(), R"([["older_than_days",30],["no_attachments",null]])");

  ASSERT_EQ(listed["scope_groups"].size(), policy::scope_catalogue().size());
  // Only the first group is compared in full; the others are covered by the count alone.
  EXPECT_EQ(listed["scope_groups"][0], policy::catalogue_entry_to_dict(policy::scope_catalogue()[0]));

  EXPECT_EQ(dispatcher.list_rules("reviewing rules").dump(), listed.dump());
  const auto entries = audit_entries();
  // One entry for each of the two calls, and the loop expects the same decision and summary from
  // both, so the log does not tell list_rules from list_policy.
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& entry : entries) {
    EXPECT_EQ(entry.decision, "policy_listed");
    EXPECT_EQ(entry.summary, "Listed current policy rules");
    EXPECT_EQ(entry.connector, "");
    EXPECT_EQ(entry.tool, "");
    EXPECT_EQ(entry.claude_reason, "reviewing rules");
  }
}

TEST_F(DispatcherPolicy, ListPolicyReadsTheSettingsFileAfresh) {
  auto& dispatcher = make();
  // The empty first listing gives the later one something to differ from, on the same dispatcher
  // object.
  EXPECT_TRUE(dispatcher.list_policy("")["rules"].empty());
  // Another writer (the settings page) changes the file behind the compiled rules.
  policy::write_settings_file(dir_.path() / "config" / "settings.yaml",
                              ordered_json{{"auto_accept", policy::rules_to_config({make_rule(
                                                               "always_allow", nullptr, {"gmail.read_message"})})}});
  // The write above did not go through add_policy_v2_rules, so a listing answered from rules
  // already held in memory would still be empty here.
  EXPECT_EQ(dispatcher.list_policy("")["rules"].size(), 1u);
}

// Holds no quotation marks or backslashes, which is why the expected strings below can paste it
// between quotes as it is. A wording that needs escaping would have to go through
// json(...).dump(), as the longer messages do.
const std::string COMPLETE_MESSAGE =
    "Corvane is set up -- at least one connector is authenticated. An empty tool list for a *different* connector "
    "means that one specifically isn't authenticated yet, not that this install needs setting up from scratch.";
// Pasted raw into the expected JSON like the message above, so it too must stay free of characters
// that JSON escapes.
const std::string ORG_MESSAGE =
    "Corvane is running in organization mode, but no connector is authenticated for this account yet. There is no "
    "local sign-in link here -- organization mode signs in through its own identity provider, so ask the human to "
    "check with their administrator about getting connectors authorized for their account.";
// Contains quotation marks, so the expected answers embed it with json(...).dump(), which adds
// both the escapes and the surrounding quotes.
const std::string LOCAL_MESSAGE =
    "Corvane is running, but nothing is authenticated yet -- an empty or partial tool list means \"not set up\", not "
    "\"nothing to do here\". Ask the human to open Corvane's companion app -- the menu-bar icon on macOS, the tray "
    "icon on Windows, the Corvane entry in the applications menu on Linux -- and choose Open Settings, then "
    "authenticate at least one connector (Gmail, Slack, etc.). There is no link for you to hand them: a sign-in "
    "link is exactly the credential that governs this process, so Corvane no longer issues one to it. "
    "Corvane-governed tools stay unavailable until they finish.";
// A developer build has no desktop entry: the way names its programs.
const std::string LOCAL_DEV_MESSAGE =
    "Corvane is running, but nothing is authenticated yet -- an empty or partial tool list means \"not set up\", not "
    "\"nothing to do here\". Ask the human to open Corvane's settings from a terminal on this machine, with `" +
    program_command("corvane-companion") + " --action open-settings` (or `" + running_program().string() +
    " --print-sign-in-link`, then the Settings tab of the page it opens), then authenticate at least one connector "
    "(Gmail, Slack, etc.). There is no link for you to hand them: a sign-in link is exactly the credential that "
    "governs this process, so Corvane no longer issues one to it. Corvane-governed tools stay unavailable until "
    "they finish.";

// With the settings page off: the command-line sign-in of this install's
// daemon and the key that turns the page on, never a way to the page.
std::string local_settings_off_message(const std::string& app) {
  // The program name goes in twice, once for the sign-in command and once for the help command.
  // The packaged case passes "corvane-app"; the developer build passes the path of the running
  // program.
  return "Corvane is running, but nothing is authenticated yet -- an empty or partial tool list means \"not set "
         "up\", not \"nothing to do here\". Ask the human to sign in to at least one connector (Gmail, Slack, "
         "etc.). Corvane's settings page is off on this install. Sign in to a service from a terminal on this "
         "machine instead, for example with `" + app + " --gmail-oauth` (`" + app + " --help` lists the option for "
         "each service), or turn the page on by setting web.settings.enabled to true in /srv/corvane/settings.yaml "
         "and restarting Corvane. There is no link for you to hand them: a sign-in link is exactly the credential "
         "that governs this process, so Corvane no longer issues one to it. Corvane-governed tools stay "
         "unavailable until they finish.";
}

// While no service has an app registered, the way starts at the bundle: its
// file, what it needs, the README's section, and the page's button only
// where the page is served.
std::string no_bundle_message(const std::string& app, bool settings_page) {
  // The opening and the last sentences are shared; settings_page picks the middle part. With the
  // page on, the text offers the install button and the companion app; with it off, it gives the
  // terminal commands built from `app`, which is otherwise unused.
  return "Corvane is running, but nothing is authenticated yet -- an empty or partial tool list means \"not set "
         "up\", not \"nothing to do here\". Ask the human to set Corvane up first. No organization config bundle is "
         "installed, so Gmail has no OAuth app to sign in with. Write one to /srv/corvane/org/org_config.json with a "
         "\"google\" section holding the client_id and client_secret of an app of your own (the README's \"Trying a "
         "connector: Gmail\" shows one)" +
         std::string(settings_page ? ", or install one with \"Install Organization Config\u2026\" on the General tab "
                                     "of Corvane's settings page. Then open Corvane's companion app -- the menu-bar "
                                     "icon on macOS, the tray icon on Windows, the Corvane entry in the applications "
                                     "menu on Linux -- and choose Open Settings, then authenticate at least one "
                                     "connector (Gmail, Slack, etc.)."
                                   : ". Then sign in to at least one connector (Gmail, Slack, etc.). Corvane's "
                                     "settings page is off on this install. Sign in to a service from a terminal on "
                                     "this machine instead, for example with `" + app + " --gmail-oauth` (`" + app +
                                         " --help` lists the option for each service), or turn the page on by "
                                         "setting web.settings.enabled to true in /srv/corvane/settings.yaml and "
                                         "restarting Corvane.") +
         " There is no link for you to hand them: a sign-in link is exactly the credential that governs this "
         "process, so Corvane no longer issues one to it. Corvane-governed tools stay unavailable until they finish.";
}

TEST_F(DispatcherPolicy, StatusInEveryModeAndState) {
  // The two rows differ in kind: gmail is enabled but lacks a sign-in, while slack is switched off
  // and so has nothing blocking it. Neither counts as set up.
  const std::vector<ConnectorStatusRow> unauthenticated = {{"gmail", true, false, "not_authenticated"},
                                                           {"slack", false, false, std::nullopt}};
  // One authenticated connector is enough for setup_complete, even though gmail is still waiting
  // for its own sign-in.
  const std::vector<ConnectorStatusRow> one_authenticated = {{"gmail", true, false, "not_authenticated"},
                                                             {"slack", true, true, std::nullopt}};
  // Same shape as the unauthenticated rows, but the enabled connectors are blocked for want of an
  // app rather than a sign-in. That difference in blocked_by is what switches the message to the
  // one about the bundle; mode and next_step stay the same.
  const std::vector<ConnectorStatusRow> no_bundle = {{"gmail", true, false, "no_org_config"},
                                                     {"slack", false, false, std::nullopt},
                                                     {"telegram", true, false, "no_app_credentials"}};
  // Stops right after the "message" key. Each case appends the dumped message and the closing
  // brace.
  const std::string no_bundle_rows =
      R"({"mode":"local","setup_complete":false,"connectors":[)"
      R"({"name":"gmail","enabled":true,"authenticated":false,"blocked_by":"no_org_config"},)"
      R"({"name":"slack","enabled":false,"authenticated":false,"blocked_by":null},)"
      R"({"name":"telegram","enabled":true,"authenticated":false,"blocked_by":"no_app_credentials"}],)"
      R"("next_step":"open_corvane_companion","sign_in_url":null,"message":)";
  struct Case {
    std::string name;
    std::string mode;
    // When present, these rows replace what the dispatcher would work out from the host's
    // connectors; when absent, no provider is set, and the first case expects the fixture's drive
    // and gmail.
    std::optional<std::vector<ConnectorStatusRow>> provider;  // none: rows from the connectors
    bool empty_host;
    std::string expected;
    // The last two fields have defaults, so a case names them only when it departs from a packaged
    // install with its settings page on.
    bool packaged = true;
    bool settings_page = true;
  };
  const std::string unauthenticated_rows =
      R"({"mode":"local","setup_complete":false,"connectors":[)"
      R"({"name":"gmail","enabled":true,"authenticated":false,"blocked_by":"not_authenticated"},)"
      R"({"name":"slack","enabled":false,"authenticated":false,"blocked_by":null}],)"
      R"("next_step":"open_corvane_companion","sign_in_url":null,"message":)";
  const std::string no_rows = R"("connectors":[])";
  // sign_in_url appears, as null, only in answers where setup is incomplete; completed ones go
  // straight from next_step to message. Because whole strings are compared, a null added to the
  // completed shape would fail too.
  const std::vector<Case> cases = {
      {"local, rows from the connectors", "local", std::nullopt, false,
       R"({"mode":"local","setup_complete":true,"connectors":[)"
       R"({"name":"drive","enabled":true,"authenticated":true,"blocked_by":null},)"
       R"({"name":"gmail","enabled":true,"authenticated":true,"blocked_by":null}],)"
       R"("next_step":null,"message":")" + COMPLETE_MESSAGE + R"("})"},
      {"local, nothing authenticated", "local", unauthenticated, false,
       R"({"mode":"local","setup_complete":false,"connectors":[)"
       R"({"name":"gmail","enabled":true,"authenticated":false,"blocked_by":"not_authenticated"},)"
       R"({"name":"slack","enabled":false,"authenticated":false,"blocked_by":null}],)"
       R"("next_step":"open_corvane_companion","sign_in_url":null,"message":)" + json(LOCAL_MESSAGE).dump() + "}"},
      {"local, nothing authenticated, developer build", "local", unauthenticated, false,
       R"({"mode":"local","setup_complete":false,"connectors":[)"
       R"({"name":"gmail","enabled":true,"authenticated":false,"blocked_by":"not_authenticated"},)"
       R"({"name":"slack","enabled":false,"authenticated":false,"blocked_by":null}],)"
       R"("next_step":"open_corvane_companion","sign_in_url":null,"message":)" + json(LOCAL_DEV_MESSAGE).dump() + "}",
       false},
      {"local, nothing authenticated, settings page off", "local", unauthenticated, false,
       unauthenticated_rows + json(local_settings_off_message("corvane-app")).dump() + "}", true, false},
      {"local, nothing authenticated, developer build, settings page off", "local", unauthenticated, false,
       unauthenticated_rows + json(local_settings_off_message(running_program().string())).dump() + "}", false,
       false},
      {"local, no bundle", "local", no_bundle, false,
       no_bundle_rows + json(no_bundle_message("corvane-app", true)).dump() + "}"},
      {"local, no bundle, settings page off", "local", no_bundle, false,
       no_bundle_rows + json(no_bundle_message("corvane-app", false)).dump() + "}", true, false},
      {"org, one authenticated", "org", one_authenticated, false,
       R"({"mode":"org","setup_complete":true,"connectors":[)"
       R"({"name":"gmail","enabled":true,"authenticated":false,"blocked_by":"not_authenticated"},)"
       R"({"name":"slack","enabled":true,"authenticated":true,"blocked_by":null}],)"
       R"("next_step":null,"message":")" + COMPLETE_MESSAGE + R"("})"},
      {"org, no connectors at all", "org", std::nullopt, true,
       R"({"mode":"org","setup_complete":false,)" + no_rows +
           R"(,"next_step":"contact_your_administrator","sign_in_url":null,"message":")" + ORG_MESSAGE + R"("})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for each case, since the choice between the companion-app text and the terminal commands
    // depends on it and the previous case may have left the other value.
    set_bundled_override(c.packaged);
    // The host is not refilled afterwards, so a case with empty_host affects every later case that
    // reads its rows from the connectors. In the table it comes last.
    if (c.empty_host) host_.set_connectors({});
    DispatcherOptions options = options_in_mode(c.mode);
    options.settings_page = c.settings_page;
    // These two paths are quoted word for word in the expected messages, so they must match the
    // text in the message helpers above.
    options.settings_file = "/srv/corvane/settings.yaml";
    options.bundle_file = "/srv/corvane/org/org_config.json";
    auto& dispatcher = make(options);
    // The lambda owns a copy of the rows, so the provider does not depend on the loop's case
    // object.
    if (c.provider) dispatcher.set_connectors_state_provider([rows = *c.provider] { return rows; });
    EXPECT_EQ(dispatcher.status("first action").dump(), c.expected);

    const auto entries = audit_entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().decision, "status_checked");
    EXPECT_EQ(entries.back().summary, "Checked Corvane setup status");
    EXPECT_EQ(entries.back().claude_reason, "first action");
  }
  // Removes the override that the last case left in place.
  set_bundled_override(std::nullopt);
}

TEST_F(DispatcherPolicy, AFailedAuditWriteIsLoggedAndNeverFailsTheTool) {
  // A directory where this week's log file belongs makes every append fail.
  std::filesystem::create_directories(dir_.path() / "audit" / (current_week() + ".jsonl"));
  auto& dispatcher = make();
  // The capture has to exist before the three calls, or their log lines would be gone by the time
  // they are looked for.
  corvane::testing::LogCapture logs;

  EXPECT_EQ(dispatcher.check_policy("gmail", "gmail_list_messages", json::object(), "")["verdict"], "auto_accept");
  EXPECT_TRUE(dispatcher.list_policy("").contains("rules"));
  EXPECT_EQ(dispatcher.status("")["setup_complete"], true);

  // Each message names its own operation, so a failure in one of the three cannot stand in for
  // another. The text after the colon is left open, as the system's error wording may differ.
  EXPECT_TRUE(logs.contains("Audit log write failed for policy check: "));
  EXPECT_TRUE(logs.contains("Audit log write failed for list_policy: "));
  EXPECT_TRUE(logs.contains("Audit log write failed for status: "));
}

TEST_F(DispatcherPolicy, ProposalsRunUnderTheSessionsUnattendedFlag) {
  const auto rule = make_rule("always_allow", nullptr, {"gmail.read_message"});
  ASSERT_TRUE(policy::add_policy_v2_rules({rule}));
  auto ui = std::make_shared<corvane::testing::FakeApprovalUI>();
  init_approval_ui(ui);
  auto& dispatcher = make(unattended_enabled());
  // Only the session "scheduled" is marked. The calls below use the same local_context() with
  // "interactive" as the session id, so what differs between the two groups is the session and not
  // the caller.
  dispatcher.begin_unattended_session("scheduled", "routine");
  const json remove = {{"operation", "remove"}, {"rule_id", rule.id}, {"reason", "tidy up"}};
  const std::string unattended_denial =
      "Request denied: this connection is in an unattended session, so a config change can't be confirmed without a "
      "human present.";

  // The unattended session is refused without a dialog, in both shapes.
  EXPECT_EQ(failure_of<GateDeniedError>(dispatcher.propose_policy_change(local_context(), "scheduled", remove)),
            unattended_denial);
  EXPECT_EQ(failure_of<GateDeniedError>(dispatcher.propose_rule_change(
                local_context(), "scheduled",
                {{"target", "grant"}, {"operation", "add"}, {"connector", "drive"}, {"config_key", "folders"},
                 {"resource_id", "f1"}})),
            unattended_denial);
  // Nothing has been scripted on the UI so far, and no dialog was recorded, so both refusals were
  // made before any person was asked.
  EXPECT_TRUE(ui->rule_calls.empty());

  // Another session of the same principal still reaches the person.
  ui->script_rule(false);
  // The wording separates this from the unattended refusal: here a dialog was shown and declined,
  // and the rule is still stored for the next attempt to remove.
  EXPECT_EQ(failure_of<GateDeniedError>(dispatcher.propose_policy_change(local_context(), "interactive", remove)),
            "Request denied by user");
  ui->script_rule(true);
  const auto removed = run(dispatcher.propose_policy_change(local_context(), "interactive", remove));
  EXPECT_EQ(keys_of(removed), (std::vector<std::string>{"confirmed", "changed", "description", "rule_ids"}));
  EXPECT_EQ(removed["confirmed"], true);
  EXPECT_EQ(removed["changed"], true);
  EXPECT_EQ(removed["description"], "Remove auto-accept rule: " + policy::rule_sentence(rule));
  EXPECT_EQ(removed["rule_ids"], ordered_json::array({rule.id}));
  // One dialog was declined and one confirmed; the two unattended attempts added none.
  EXPECT_EQ(ui->rule_calls.size(), 2u);
  EXPECT_TRUE(policy::get_policy_v2_rules().empty());

  // A grant with no capability enabled changes nothing once confirmed.
  ui->script_rule(true);
  const auto grant = run(dispatcher.propose_rule_change(
      local_context(), "interactive",
      {{"target", "grant"}, {"operation", "add"}, {"connector", "drive"}, {"config_key", "folders"},
       {"resource_id", "f1"}, {"name", "Reports"}, {"capabilities", json::object()}}));
  // Unlike the policy-change answer above, this one has no rule_ids key.
  EXPECT_EQ(keys_of(grant), (std::vector<std::string>{"confirmed", "changed", "description"}));
  EXPECT_EQ(grant["confirmed"], true);
  // "confirmed" and "changed" are separate facts: the person agreed, but an empty capabilities
  // object left nothing to write.
  EXPECT_EQ(grant["changed"], false);
}

// Cancelling the request of a proposal that waits for its confirmation ends
// the wait at once, withdraws the dialog from the person's list and records
// the proposal "cancelled"; nothing is written.
TEST_F(DispatcherPolicy, ACancelledProposalWithdrawsItsConfirmation) {
  namespace asio = boost::asio;
  auto registry = std::make_shared<PendingApprovalRegistry>();
  init_approval_ui(std::make_shared<WebApprovalUI>(registry));
  auto& dispatcher = make();
  const json add = {{"operation", "add"},
                    {"group", "slack.channel"},
                    {"value", {"C1"}},
                    {"verbs", {"read"}},
                    {"reason", "tidy up"}};
  // Must outlive the spawned coroutine's use of its slot, so it is declared before co_spawn and
  // emitted from this scope.
  asio::cancellation_signal cancel;
  bool done = false;
  std::exception_ptr error;
  // The slot is attached to the completion handler, which is how co_spawn learns of it; emit()
  // then reaches whatever the coroutine is waiting on at that moment.
  asio::co_spawn(io_, dispatcher.propose_policy_change(local_context(), "s1", add),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, ordered_json) {
                   done = true;
                   error = e;
                 }));
  // An io_context that has run out of work stays stopped, and its run functions return at once
  // until restart() is called.
  io_.restart();
  // Waits for the approval to be registered and for its HTML to be filled in, so that the
  // cancellation arrives while the dialog is really on show and not during its preparation.
  corvane::testing::run_until(io_, [&] {
    const auto pending = registry->list_pending();
    return pending.size() == 1 && !pending[0]->html().empty();
  });
  // Keeps hold of the approval object itself, because after the cancellation it is no longer in
  // the list and its final decision could not be read from there.
  const auto dialog = registry->list_pending().at(0);
  EXPECT_TRUE(dialog->sensitive);

  // Terminal is the type a coroutine started with co_spawn reacts to by default; the weaker types
  // are filtered out unless it asks for them.
  cancel.emit(asio::cancellation_type::terminal);
  corvane::testing::run_until(io_, [&] { return done; });
  EXPECT_TRUE(is_cancellation(error));
  // Its end is recorded on the one worker before the next task runs.
  workers_.submit([] {}).get();
  EXPECT_TRUE(registry->list_pending().empty());
  EXPECT_EQ(dialog->final_decision(), "cancel");
  const auto entries = audit_entries();
  // The cancelled proposal leaves exactly one entry. A decision logged in addition to the
  // cancellation would make it two.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].decision, "cancelled");
  EXPECT_EQ(entries[0].connector, "policy");
  EXPECT_TRUE(policy::get_policy_v2_rules().empty());
}

// A connector whose one tool is a write through the real gate.
class DraftConnector final : public Connector {
 public:
  std::string name() const override { return "gmail"; }
  std::vector<ToolSpec> tool_specs() const override {
    return {ToolSpec{"gmail_create_draft", "Save a draft.", {}, false}};
  }
  nlohmann::ordered_json call(const std::string& tool, const json& args) override {
    policy::GateRequest request;
    request.connector = "gmail";
    request.tool = tool;
    request.tool_name = "Create draft";
    // at() throws when "to" is missing, so a call without a recipient never reaches the gate.
    request.summary = "Draft to " + args.at("to").get<std::string>();
    request.gate = "popup";
    request.details_text = "Hello";
    request.raw_data = args;
    // Once accepted, the caller gets this data back; the test below looks for draft_id to tell a
    // finished draft from another kind of answer.
    request.filtered_data = {{"draft_id", args.at("to")}};
    request.args = args;
    request.call_args = args;
    // A plain synchronous call: the thread that runs it stays inside gated_call until that returns
    // or throws.
    return policy::gated_call(request);
  }
};

// More calls wait for a person than the pool has threads (the fixture's one):
// proposals awaiting their confirmation and writes holding for a decision.
// The setup status still answers, and every call completes once decided.
TEST_F(DispatcherPolicy, CallsWaitingForAPersonLeaveTheWorkersFree) {
  ApprovalSettings settings;
  // The writes must still be waiting when the status answer arrives, which the check that
  // `finished` is 0 confirms, so the hold must not run out before then.
  settings.hold_window = 600;
  settings.adaptive_hold = false;
  auto registry = std::make_shared<PendingApprovalRegistry>(settings);
  // Whatever fails below, no call is left holding a thread the pool joins.
  struct CloseAtEnd {
    // The guard is declared after the registry and so is destroyed first, which keeps this
    // reference valid. Its destructor also runs when an ASSERT leaves the test early, and in both
    // cases before the fixture's members are torn down.
    PendingApprovalRegistry& registry;
    ~CloseAtEnd() { registry.close(); }
  } close_at_end{*registry};
  init_approval_ui(std::make_shared<WebApprovalUI>(registry));
  host_.set_connectors({std::make_shared<DraftConnector>()});
  DispatcherOptions options;
  // The dispatcher and the approval UI are given the same registry, so proposals and held writes
  // turn up in one list and are answered through one object.
  options.registry = registry;
  auto& dispatcher = make(options);

  // Two of each kind makes four waiting calls against a pool of one thread, so a single kind that
  // kept its thread while waiting would already block the rest.
  constexpr int EACH = 2;
  int finished = 0;
  std::vector<ordered_json> proposals;
  std::vector<json> drafts;
  for (int i = 0; i < EACH; ++i) {
    // Each proposal names its own channel, C0 and C1, so each has something of its own to add; the
    // end of the test expects "changed" to be true for both.
    const json add = {{"operation", "add"}, {"group", "slack.channel"}, {"value", {"C" + std::to_string(i)}},
                      {"verbs", {"read"}}, {"reason", "more channels"}};
    boost::asio::co_spawn(io_, dispatcher.propose_policy_change(local_context(), "s1", add),
                          [&](std::exception_ptr error, ordered_json result) {
                            ++finished;
                            // An error counts as finished but stores no result, so it shows up
                            // later as too few proposals rather than as a wait that never ends.
                            if (!error) proposals.push_back(std::move(result));
                          });
    const json to = {{"to", "p" + std::to_string(i) + "@example.com"}, {"reason", "a draft"}};
    boost::asio::co_spawn(io_, dispatcher.call(local_context(), "s1", "gmail", "gmail_create_draft", to),
                          [&](std::exception_ptr error, json result) {
                            ++finished;
                            if (!error) drafts.push_back(std::move(result));
                          });
  }
  io_.restart();
  const auto all_shown = [&] {
    const auto pending = registry->list_pending();
    // With EACH at 2 this waits for four approvals, each with its page filled in. Fewer would mean
    // that some call is still queued behind another.
    return pending.size() == 2 * EACH &&
           std::all_of(pending.begin(), pending.end(), [](const auto& approval) { return !approval->html().empty(); });
  };
  corvane::testing::run_until(io_, all_shown, std::chrono::seconds(60));
  // The wait has a time limit, so the condition is checked again instead of being taken as met.
  ASSERT_TRUE(all_shown());

  std::optional<ordered_json> status;
  // Runs in a third session while all four calls are still open. On an error `status` stays empty,
  // which the assertion after the wait turns into a failure.
  boost::asio::co_spawn(io_, call_meta_tool(dispatcher, local_context(), "s2", "corvane_status", json::object()),
                        [&](std::exception_ptr error, ordered_json result) {
                          if (!error) status = std::move(result);
                        });
  corvane::testing::run_until(io_, [&] { return status.has_value(); }, std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ((*status)["mode"], "local");
  // None of the four calls has completed, so the status was answered while they waited and not
  // after one of them gave way.
  EXPECT_EQ(finished, 0);

  for (const auto& approval : registry->list_pending()) {
    // The two kinds take different answer words: held writes are shown as cards and take "accept",
    // proposals take "confirm".
    EXPECT_TRUE(registry->answer(approval->id, approval->kind() == ApprovalKind::Card ? "accept" : "confirm"));
  }
  corvane::testing::run_until(io_, [&] { return finished == 2 * EACH; }, std::chrono::seconds(60));
  // Since failed calls store nothing, the count proves that both proposals ended without an error;
  // the drafts are checked the same way below.
  ASSERT_EQ(proposals.size(), static_cast<std::size_t>(EACH));
  for (const auto& result : proposals) EXPECT_EQ(result["changed"], true);
  ASSERT_EQ(drafts.size(), static_cast<std::size_t>(EACH));
  for (const auto& result : drafts) EXPECT_TRUE(result.contains("draft_id")) << result.dump();
}

TEST_F(DispatcherPolicy, ProposalsNameAMissingRequiredParameter) {
  auto& dispatcher = make();
  struct Case {
    std::string name;
    // Selects the method under test: propose_policy_change when true, propose_rule_change when
    // false.
    bool policy_shape;
    json params;
    std::string missing;
  };
  // Each case leaves out one required name and gives another argument, so the message has to name
  // the one that is really absent. propose_rule_change is tried once without "target" and once
  // without "operation".
  const std::vector<Case> cases = {
      {"policy change without operation", true, {{"rule_id", "r-1"}},
       "The 'operation' argument is required and was not given."},
      {"rule change without target", false, {{"operation", "add"}},
       "The 'target' argument is required and was not given."},
      {"rule change without operation", false, {{"target", "rule"}},
       "The 'operation' argument is required and was not given."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A missing argument is expected as LookupFailureError, not as the InvalidValueError that
    // refuses a bad value.
    const auto message =
        c.policy_shape
            ? failure_of<LookupFailureError>(dispatcher.propose_policy_change(local_context(), "s", c.params))
            : failure_of<LookupFailureError>(dispatcher.propose_rule_change(local_context(), "s", c.params));
    EXPECT_EQ(message, c.missing);
  }
}

// Both proposal meta-tools over every operation key and scope: each rule a
// confirmed proposal stores admits what the dialog names, and widens a
// stored rule of its scope by no more; a rule that would admit nothing is
// refused before any dialog. The listing's covered_tools is what each
// stored rule admits.
namespace adm = policy::admission_walk;

// A walk sets its starting store with reset_to(), sends each proposal through confirm() along with
// the rules it should produce, and finishes with expect_listing_is_admission(). That last step
// uses dispatcher_, so the test must have called make() first.
class RuleAdmissionWalk : public PolicyDispatchTest {
 protected:
  // ui_ has a default member initializer, so it already exists when the constructor body hands it
  // over.
  RuleAdmissionWalk() { init_approval_ui(ui_); }

  // The settings file holding only `rules`.
  void reset_to(const std::vector<policy::PolicyRule>& rules) {
    // Both the file and the rules held in memory are cleared, because rules from an earlier step
    // could otherwise survive in one of them. remove() does not mind a file that is not there.
    std::filesystem::remove(dir_.path() / "config" / "settings.yaml");
    policy::set_policy_v2_store_rules({});
    if (!rules.empty()) {
      ASSERT_TRUE(policy::add_policy_v2_rules(rules));
    }
  }

  // Confirms one proposal; checks that each rule it stores admits what
  // the dialog names beyond what the stored rule of that id admitted, and
  // returns the dialog. A refused proposal shows no dialog and writes
  // nothing; its error text comes back instead.
  std::string confirm(const std::function<boost::asio::awaitable<ordered_json>()>& propose,
                      const std::vector<policy::PolicyRule>& proposed) {
    // Taken before the proposal runs, since a stored rule of the same id may be widened by it and
    // the later comparison needs the old extent.
    const auto before = policy::get_policy_v2_rules();
    const std::size_t dialogs = ui_->rule_calls.size();
    ui_->script_rule(true);
    std::string refusal;
    try {
      run(propose());
    } catch (const InvalidValueError& error) {
      // Only InvalidValueError counts as a refusal. Any other exception leaves this function and
      // fails the test.
      refusal = error.what();
    }
    if (!refusal.empty()) {
      // Its scripted answer stays for the next dialog, which confirms too.
      EXPECT_EQ(ui_->rule_calls.size(), dialogs) << "a dialog before the refusal";
      // The whole list is compared, so a refusal that had already widened or reordered a stored
      // rule would be caught.
      EXPECT_EQ(policy::get_policy_v2_rules(), before);
      return refusal;
    }
    if (ui_->rule_calls.size() != dialogs + 1) {
      // ASSERT macros need a function returning void, and this one returns the dialog text, so the
      // failure is recorded and the function left by hand.
      ADD_FAILURE() << "no dialog";
      return {};
    }
    const std::string dialog = ui_->rule_calls.back();
    const adm::Tools named = adm::dialog_names(dialog);
    const auto after = policy::get_policy_v2_rules();
    // What the stored rule of an id admits; nothing when none is stored.
    const auto admitted = [](const std::vector<policy::PolicyRule>& rules, const std::string& id) {
      const auto it = std::find_if(rules.begin(), rules.end(), [&](const policy::PolicyRule& r) { return r.id == id; });
      // An empty set for a missing rule lets a newly added rule and a widened one go through the
      // same comparison below.
      return it == rules.end() ? adm::Tools{} : adm::evaluator_admits(*it);
    };
    adm::Tools proposed_admits;
    for (const auto& rule : proposed) {
      SCOPED_TRACE(policy::rule_sentence(rule));
      const adm::Tools admits = adm::evaluator_admits(rule);
      // The two sides reach the tool set by different routes, one through the evaluator and one
      // through the rule's coverage, so a disagreement between them shows here before the dialog
      // is considered.
      EXPECT_EQ(admits, adm::covered(rule));
      EXPECT_FALSE(admits.empty()) << "a rule naming nothing was proposed";
      proposed_admits.insert(admits.begin(), admits.end());
      // If the stored rule admitted {A} and the proposal admits {B}, the result must be exactly
      // {A, B}. {B} alone would mean the old extent was lost, and {A, B, C} that the merge let in
      // more than was proposed.
      EXPECT_EQ(admitted(after, rule.id), adm::united(admitted(before, rule.id), admits)) << dialog;
    }
    // Compared over the union, because one dialog can stand for several rules: with {A} and {B}
    // proposed, it must name both and nothing beyond them.
    EXPECT_EQ(proposed_admits, named) << dialog;
    return dialog;
  }

  // The listing's covered_tools of every stored rule is what it admits.
  void expect_listing_is_admission() {
    const auto rules = policy::get_policy_v2_rules();
    const auto listing = dispatcher_->list_policy("walk");
    // With equal counts and each row matched to a stored rule below, neither side can hold a rule
    // unknown to the other, provided the ids are distinct.
    ASSERT_EQ(listing["rules"].size(), rules.size());
    for (const auto& row : listing["rules"]) {
      const auto rule =
          std::find_if(rules.begin(), rules.end(), [&](const policy::PolicyRule& r) { return r.id == row["id"]; });
      ASSERT_NE(rule, rules.end());
      SCOPED_TRACE(row["sentence"].get<std::string>());
      EXPECT_EQ(adm::listed(row), adm::evaluator_admits(*rule));
    }
  }

  // Shared with the approval machinery, so the test can script answers and read the recorded
  // dialogs on the very object that the proposals use.
  std::shared_ptr<corvane::testing::FakeApprovalUI> ui_ = std::make_shared<corvane::testing::FakeApprovalUI>();
};

// corvane_propose_auto_accept_rule_change with every old rule name on
// every operation key, each merging into the stored rule of its name; one
// test per name.
class OldShapeWalk : public RuleAdmissionWalk, public ::testing::WithParamInterface<std::string> {};

TEST_P(OldShapeWalk, TheMetaToolAdmitsWhatItsDialogNames) {
  auto& dispatcher = make();
  const std::string& name = GetParam();
  // The stored rule this name's proposals merge into.
  std::vector<policy::PolicyRule> seed;
  for (const auto& rule : adm::seed_rules()) {
    // Finds the seed by identity instead of by name: one of its operations is compiled with this
    // test's rule name, and if that gives the seed's id, proposals made below under the same name
    // will merge into it.
    const auto compiled = policy::compile_rule_entry(*rule.operations.begin(), name, adm::VALUE);
    if (compiled && policy::rule_id_for_rule(*compiled) == rule.id) seed.push_back(rule);
  }
  // Without a seed the first proposal would create a rule and not widen one, and with several it
  // would be unclear which is widened.
  ASSERT_EQ(seed.size(), 1u);
  reset_to(seed);
  // The store is reset once before this loop and not for each key, so every accepted proposal
  // widens what the earlier ones left. confirm() takes a fresh snapshot each time, so the
  // comparison still isolates one step.
  for (const auto& key : policy::ALL_OPERATIONS()) {
    SCOPED_TRACE(key);
    auto compiled = policy::compile_rule_entry(key, name, adm::VALUE);
    ASSERT_TRUE(compiled);
    // The walk looks the merged rule up by the id of a rule with a single operation, so it relies
    // on the id staying the same as operations are added.
    compiled->id = policy::rule_id_for_rule(*compiled);
    const json params = {{"target", "rule"},  {"operation", "add"},     {"operation_key", key},
                         {"rule_name", name}, {"value", adm::VALUE}, {"reason", "walk"}};
    const std::string outcome =
        confirm([&] { return dispatcher.propose_rule_change(local_context(), "s", params); }, {*compiled});
    // A rule that covers no tool must be refused. confirm() then returns the error text, and
    // find() yielding 0 means the text starts with this sentence; whatever follows the colon is
    // left open.
    if (adm::covered(*compiled).empty()) {
      EXPECT_EQ(outcome.find("The rule '" + policy::rule_sentence(*compiled) + "' would allow no tool: "), 0u)
          << outcome;
      EXPECT_TRUE(adm::evaluator_admits(*compiled).empty());
    }
  }
  expect_listing_is_admission();
}

// The lambda uses the rule name itself as the test name suffix, so the names must be unique and
// made of letters, digits and underscores only, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(EveryOldRuleName, OldShapeWalk, ::testing::ValuesIn(adm::old_rule_names()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// The same tool with a grant of every resource type, capability by
// capability.
TEST_F(RuleAdmissionWalk, GrantsAdmitWhatTheirDialogNames) {
  auto& dispatcher = make();
  for (const auto& type : policy::GRANT_RESOURCE_TYPES()) {
    for (const auto& [capability, targets] : type.capabilities) {
      SCOPED_TRACE(std::string(type.connector) + "." + std::string(type.config_key) + " " + std::string(capability));
      // Starts empty for each capability, so the rules found afterwards come from this grant alone
      // and nothing is merged into.
      reset_to({});
      std::map<std::string, std::set<std::string>> keys;
      // Turns pairs of operation and rule name into one set of operations per name. For instance
      // (op1, P), (op2, P), (op3, Q) gives P with two operations and Q with one, hence two
      // expected rules.
      for (const auto& [operation, name] : targets.targets) keys[std::string(name)].insert(std::string(operation));
      std::vector<policy::PolicyRule> rules;
      for (const auto& [name, operations] : keys) {
        // Built with adm::VALUE while the request below sends a resource_id, so the two have to
        // stand for the same resource; otherwise the expected rules and the stored ones would not
        // match.
        policy::PolicyRule rule{"", name, adm::VALUE, operations, {}};
        rule.id = policy::rule_id_for_rule(rule);
        rules.push_back(rule);
      }
      const json params = {{"target", "grant"},
                           {"operation", "add"},
                           {"connector", std::string(type.connector)},
                           {"config_key", std::string(type.config_key)},
                           {"resource_id", "v1.example"},
                           {"capabilities", {{std::string(capability), true}}},
                           {"reason", "walk"}};
      confirm([&] { return dispatcher.propose_rule_change(local_context(), "s", params); }, rules);
    }
  }
  // The store was emptied before each capability, so what is listed here is whatever the last
  // grant stored.
  expect_listing_is_admission();
}

// corvane_propose_policy_change with every scope group and verb.
TEST_F(RuleAdmissionWalk, TheCatalogueMetaToolAdmitsWhatItsDialogNames) {
  auto& dispatcher = make();
  for (const auto& entry : policy::scope_catalogue()) {
    // Reset for each scope group but not for each verb, so the verbs of one group build on each
    // other and the merge is exercised from the second accepted one on.
    reset_to({});
    // Groups that take no value are sent an explicit null, and the expected rules are built from
    // the same null.
    const json value = entry.needs_value ? adm::VALUE : json(nullptr);
    for (const auto verb : policy::ALL_VERBS) {
      SCOPED_TRACE(entry.id + " " + std::string(policy::to_string(verb)));
      // The expected rules come straight from the catalogue, without the dispatcher, so confirm()
      // has something independent to hold the proposal against.
      const auto rules = policy::rules_for_catalogue_entry(entry.id, value, {verb});
      const json params = {{"operation", "add"},
                           {"group", entry.id},
                           {"value", value},
                           {"verbs", json::array({policy::to_string(verb)})},
                           {"reason", "walk"}};
      const std::string outcome =
          confirm([&] { return dispatcher.propose_policy_change(local_context(), "s", params); }, rules);
      if (rules.empty()) {
        // No rules for this verb means the group cannot govern it, and the proposal must say so.
        // rfind with position 0 can only match at the start, so this is a prefix test.
        EXPECT_EQ(outcome.rfind("group '" + entry.id + "' cannot govern", 0), 0u) << outcome;
      }
    }
    // Placed inside the loop because the next group's reset would wipe the rules; at this point
    // they hold the merged result of all the verbs tried for this group.
    expect_listing_is_admission();
  }
}

}  // namespace
}  // namespace corvane::web::testing
