// The settings controller's snapshot and wiring: every default without a
// settings file, the connector rows, a broken bundle or settings file that
// leaves the page usable, rule rows with usage and name lookups, the
// migration notice, change listeners, and completions that arrive after the
// controller is gone.
#include "corvane/web/settings/settings_controller.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <future>

#include "corvane/audit/audit_entry.hpp"
#include "corvane/errors.hpp"
#include "corvane/policy/catalogue.hpp"
#include "corvane/policy/describe.hpp"
#include "corvane/policy/resource_names.hpp"
#include "corvane/policy/store.hpp"
#include "corvane/threads/worker_pool.hpp"
#include "corvane/web/settings_controller_fixture.hpp"

namespace corvane::web {
namespace {

using namespace testing;

// The id is computed from the finished rule, so it has to be assigned last. Tests use it to find a
// rule's row, its audit entries and its place in the migration notice.
policy::PolicyRule make_rule(std::string predicate, json value, std::set<std::string> operations) {
  policy::PolicyRule rule{"", std::move(predicate), std::move(value), std::move(operations), {}};
  rule.id = policy::rule_id_for_rule(rule);
  return rule;
}

// The migration mark is written just when asked for, so by default the file looks like one that
// never went through a migration.
std::string settings_with_rules(const std::vector<policy::PolicyRule>& rules, bool migrated = false) {
  ordered_json settings = ordered_json::object();
  settings["auto_accept"] = policy::rules_to_config(rules);
  if (migrated) settings["migrated_to_policy_v2"] = true;
  return dump_yaml(settings);
}

// A page drops a snapshot older than the one it drew, so each later snapshot
// must carry a larger revision, whichever change made it.
TEST_F(SettingsControllerTest, EverySnapshotCarriesALargerRevision) {
  SettingsController& controller = make();
  const auto first = controller.snapshot()["revision"].get<std::uint64_t>();
  // The answer to a change is a snapshot too and takes a revision of its own, so a page can
  // compare it with pushes and plain reads.
  const auto second = controller.toggle_pii_detection()["revision"].get<std::uint64_t>();
  const auto third = controller.snapshot()["revision"].get<std::uint64_t>();
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
}

TEST_F(SettingsControllerTest, SnapshotWithoutSettingsFileShowsEveryDefault) {
  // Unset so that a value in the environment of the machine running the test cannot give Telegram
  // a registration; its row is expected to have has_org false.
  ScopedEnv id("CORVANE_TELEGRAM_API_ID", std::nullopt);
  const ordered_json state = make().snapshot();

  // Compared as a list, so the order of the sections counts as well as their names.
  EXPECT_EQ(keys_of(state), (std::vector<std::string>{"error", "notices", "general", "connectors", "telegram_auth",
                                                      "auto_accept", "privacy", "audit", "about",
                                                      "revision"}));
  EXPECT_EQ(state["error"], "");

  const ordered_json expected_general = {
      {"pii_enabled", true},
      {"pii_ip", true},
      {"pii_financial", true},
      {"update_check_enabled", true},
      {"update_check_beta", false},
      {"notifications_enabled", true},
      {"notifications_detail", "minimal"},
      {"update_available", false},
      {"update_latest_version", ""},
      {"update_release_url", ""},
      {"update_is_beta", false},
      {"org_installed", false},
      {"org_installed_date", ""},
      {"org_button_label", "Install Organization Config\u2026"},
      {"version", program_version()},
      {"step_up_available", false},
      {"step_up_on", false},
      {"step_up_has_passkey", false},
      {"org_missing_advice",
       "No organization config bundle is installed, so Gmail has no OAuth app to sign in with. Write one to " +
           (org_dir() / "org_config.json").string() +
           " with a \"google\" section holding the client_id and client_secret of an app of your own (the README's "
           "\"Trying a connector: Gmail\" shows one), or install one with \"Install Organization Config\u2026\" on "
           "the General tab of Corvane's settings page."},
  };
  EXPECT_EQ(state["general"], expected_general);
  EXPECT_EQ(keys_of(state["general"]), keys_of(expected_general));

  // In the order of ALL_CONNECTORS, because the loop below pairs both lists by index; a new
  // connector has to go into the same position here.
  const std::vector<std::string> labels = {"Gmail", "Drive", "Contacts", "Calendar", "Tasks",
                                           "Slack", "Jira",  "Confluence", "Salesforce", "Telegram"};
  ASSERT_EQ(state["connectors"].size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) {
    const auto& row = state["connectors"][i];
    SCOPED_TRACE(labels[i]);
    EXPECT_EQ(keys_of(row), (std::vector<std::string>{"key", "label", "icon", "authed", "enabled", "busy", "has_org",
                                                      "blocked_by", "auth_label", "sign_in_address",
                                                      "sign_in_error"}));
    EXPECT_EQ(row["key"], std::string(ALL_CONNECTORS[i]));
    EXPECT_EQ(row["label"], labels[i]);
    EXPECT_EQ(row["icon"], std::string(ALL_CONNECTORS[i]));
    EXPECT_EQ(row["authed"], false);
    EXPECT_EQ(row["enabled"], true);
    EXPECT_EQ(row["busy"], false);
    EXPECT_EQ(row["has_org"], false);
    // Not blocked even though has_org is false: the reason comes from the failures of the last
    // build, and no build has recorded one here.
    EXPECT_TRUE(row["blocked_by"].is_null());
    EXPECT_EQ(row["auth_label"], "Authenticate\u2026");
    EXPECT_TRUE(row["sign_in_address"].is_null());
  }

  EXPECT_EQ(state["telegram_auth"], (ordered_json{{"step", nullptr}, {"error", ""}}));

  const auto& rules = state["auto_accept"];
  EXPECT_EQ(keys_of(rules), (std::vector<std::string>{"rules", "scope_groups", "connectors"}));
  EXPECT_TRUE(rules["rules"].empty());
  // One group per catalogue entry, in catalogue order, so the page needs no list of its own.
  EXPECT_EQ(rules["scope_groups"].size(), policy::scope_catalogue().size());
  EXPECT_EQ(rules["scope_groups"][0], policy::catalogue_entry_to_dict(policy::scope_catalogue()[0]));
  // A set, because several entries can belong to one connector. It removes the repeats and sorts
  // the names, which gives the order the page receives.
  std::set<std::string> catalogue_connectors;
  for (const auto& entry : policy::scope_catalogue()) catalogue_connectors.insert(entry.connector);
  EXPECT_EQ(rules["connectors"], ordered_json(catalogue_connectors));

  const auto& privacy = state["privacy"];
  EXPECT_EQ(keys_of(privacy), (std::vector<std::string>{"groups", "default_policy", "categories", "calendar_free_busy"}));
  // Seven groups but six default policies: Calendar has no default_policy and is governed by the
  // calendar_free_busy switch instead.
  ASSERT_EQ(privacy["groups"].size(), 7u);
  EXPECT_EQ(privacy["groups"][0], (ordered_json{{"key", "privacy"}, {"label", "Gmail"}}));
  EXPECT_EQ(privacy["groups"][6], (ordered_json{{"key", "calendar"}, {"label", "Calendar"}}));
  EXPECT_EQ(keys_of(privacy["default_policy"]),
            (std::vector<std::string>{"privacy", "drive_privacy", "slack_privacy", "contacts_privacy", "tasks_privacy",
                                      "confluence_privacy"}));
  for (const auto& [group, policy] : privacy["default_policy"].items()) EXPECT_EQ(policy, "allow") << group;
  EXPECT_EQ(privacy["categories"]["slack_privacy"].size(), 6u);
  EXPECT_EQ(privacy["categories"]["privacy"][1],
            (ordered_json{{"key", "metadata"}, {"label", "Metadata (sender / recipients / date / subject)"},
                          {"policy", "allow"}}));
  EXPECT_EQ(privacy["calendar_free_busy"], true);

  // Taken from the test's clock, the same one the controller uses, so the expected file names do
  // not depend on the day the test runs.
  const std::string week = current_week(*clock_);
  EXPECT_EQ(state["audit"], (ordered_json{{"log_level", "INFO"},
                                          {"log_file", "logs/corvane.log"},
                                          {"export_hint", "logs/audit/" + week + ".jsonl \u2192 " + week + ".xlsx"},
                                          {"recent", ordered_json::array()}}));
  EXPECT_EQ(state["about"], (ordered_json{{"version", program_version()}, {"license", LICENSE_NAME},
                                          {"repo_url", REPO_URL}}));
}

// Settings fall back to their defaults one by one: detect_financial is absent here and stays true,
// although its neighbours in the same section are set.
TEST_F(SettingsControllerTest, SnapshotReadsConfiguredValues) {
  // The values also test the reading rules: the quoted text 'no' counts as false, the level debug
  // is shown in capitals, and the category dm_list overrides its group's default.
  write_settings(
      "pii_detection: {enabled: false, detect_ip_addresses: 'no'}\n"
      "update_check: {include_beta: true}\n"
      "web: {notifications: {enabled: false, detail: detailed}}\n"
      "logging: {level: debug, file: /tmp/x.log}\n"
      "calendar: {free_busy_full_event_details: false}\n"
      "slack_privacy: {default_policy: redact, categories: {dm_list: block}}\n");
  const ordered_json state = make().snapshot();
  EXPECT_EQ(state["general"]["pii_enabled"], false);
  EXPECT_EQ(state["general"]["pii_ip"], false);
  EXPECT_EQ(state["general"]["pii_financial"], true);
  EXPECT_EQ(state["general"]["update_check_beta"], true);
  EXPECT_EQ(state["general"]["notifications_enabled"], false);
  EXPECT_EQ(state["general"]["notifications_detail"], "detailed");
  EXPECT_EQ(state["audit"]["log_level"], "DEBUG");
  EXPECT_EQ(state["audit"]["log_file"], "/tmp/x.log");
  EXPECT_EQ(state["privacy"]["calendar_free_busy"], false);
  EXPECT_EQ(state["privacy"]["default_policy"]["slack_privacy"], "redact");
  const auto& slack = state["privacy"]["categories"]["slack_privacy"];
  EXPECT_EQ(slack[0]["policy"], "redact");  // message_content: the group default
  EXPECT_EQ(slack[4], (ordered_json{{"key", "dm_list"}, {"label", "DM list"}, {"policy", "block"}}));
}

TEST_F(SettingsControllerTest, MalformedPrivacyGroupRendersAsAllow) {
  write_settings("privacy: {default_policy: shred}\n");
  LogCapture logs;
  const ordered_json state = make().snapshot();
  // "shred" is no known policy. The page still renders, showing the default for that group, and
  // the log line is what tells that the file has a bad value.
  EXPECT_EQ(state["privacy"]["default_policy"]["privacy"], "allow");
  EXPECT_TRUE(logs.contains("Could not render current privacy settings"));
}

// Checks one state through two views, the page's rows and the status list. A reason is shown just
// for a connector that is enabled and not built; otherwise the recorded failure is hidden.
TEST_F(SettingsControllerTest, ConnectorRowsShowBuiltEnabledAndBlockedBy) {
  write_settings("connectors: {slack: {enabled: false}, jira: {enabled: false}}\n");
  // Besides the real failures, this records one for gmail, which is built, and for slack and jira,
  // which are disabled, to show that none of these three reaches its row.
  make({"gmail", "calendar"}, {{"gmail", "stale failure"},
                                {"drive", "not_authenticated"},
                                {"apps_script", "not_authenticated"},
                                {"slack", "no_org_config"},
                                {"jira", "Jira sign-in expired."}});
  struct Case {
    std::string name;
    bool authed;
    bool enabled;
    ordered_json blocked_by;
    std::string auth_label;
  };
  const std::vector<Case> cases = {
      {"gmail", true, true, nullptr, "Reconnect\u2026"},             // built: never blocked
      {"drive", false, true, "not_authenticated", "Authenticate\u2026"},
      {"contacts", false, true, nullptr, "Authenticate\u2026"},       // nothing recorded
      {"calendar", true, true, nullptr, "Reconnect\u2026"},
      {"slack", false, false, nullptr, "Authenticate\u2026"},         // disabled hides the failure
      {"jira", false, false, nullptr, "Authenticate\u2026"},
  };
  const ordered_json state = controller_->snapshot();
  const auto status = controller_->status_connectors();
  // The page's ten and Apps Script, which only the command line signs in.
  std::vector<std::string> names;
  for (const auto& row : status) names.push_back(row.name);
  EXPECT_EQ(names, (std::vector<std::string>{"gmail", "drive", "contacts", "calendar", "tasks", "apps_script", "slack",
                                             "jira", "confluence", "salesforce", "telegram"}));
  const auto apps_script =
      std::find_if(status.begin(), status.end(), [](const auto& s) { return s.name == "apps_script"; });
  // Guards the reads below, since the iterator must not be dereferenced if the name was not found.
  ASSERT_NE(apps_script, status.end());
  EXPECT_TRUE(apps_script->enabled);
  EXPECT_FALSE(apps_script->authenticated);
  EXPECT_EQ(apps_script->blocked_by, "not_authenticated");
  EXPECT_EQ(connector_row(state, "apps_script"), nullptr) << "no row on the page";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& row = connector_row(state, c.name);
    EXPECT_EQ(row["authed"], c.authed);
    EXPECT_EQ(row["enabled"], c.enabled);
    EXPECT_EQ(row["blocked_by"], c.blocked_by);
    EXPECT_EQ(row["auth_label"], c.auth_label);
    const auto it = std::find_if(status.begin(), status.end(), [&](const auto& s) { return s.name == c.name; });
    ASSERT_NE(it, status.end());
    EXPECT_EQ(it->enabled, c.enabled);
    EXPECT_EQ(it->authenticated, c.authed);
    // The two views express "not blocked" differently, the status by an empty optional and the
    // page by null, so the test compares presence first and the text afterwards.
    EXPECT_EQ(it->blocked_by.has_value(), c.blocked_by.is_string());
    if (it->blocked_by) {
      EXPECT_EQ(*it->blocked_by, c.blocked_by.get<std::string>());
    }
  }
  EXPECT_TRUE(controller_->any_connector_authenticated());
}

// A bundle installed while the daemon runs: the page says "Not connected"
// at once, and the status the assistant reads says the same.
TEST_F(SettingsControllerTest, ARegistrationInstalledSinceTheBuildLeavesOnlyTheSignIn) {
  ScopedEnv id("CORVANE_TELEGRAM_API_ID", "12345");
  ScopedEnv hash("CORVANE_TELEGRAM_API_HASH", "abcdef");
  use_bundle({{"google", {{"client_id", "x"}}}, {"slack", {{"client_id", "y"}}}});
  // Recorded as if by a build that ran before the bundle and the credentials above were in place.
  make({}, {{"gmail", "no_org_config"},
            {"apps_script", "no_org_config"},
            {"slack", "no_org_config"},
            {"salesforce", "no_org_config"},
            {"telegram", "no_app_credentials"},
            {"drive", "Drive sign-in expired."}});
  // Just the two registration codes are translated, and just where the registration now exists.
  // Salesforce still lacks its section, and Drive's reason is another kind of failure, so both
  // stay as recorded.
  const std::map<std::string, std::string> expected = {
      {"gmail", "not_authenticated"},       {"apps_script", "not_authenticated"},
      {"slack", "not_authenticated"},       {"salesforce", "no_org_config"},  // still not in the bundle
      {"telegram", "not_authenticated"},    {"drive", "Drive sign-in expired."}};
  const ordered_json state = controller_->snapshot();
  const auto status = controller_->status_connectors();
  for (const auto& [name, blocked_by] : expected) {
    SCOPED_TRACE(name);
    // apps_script has no row on the page, so it is checked through the status alone.
    if (name != "apps_script") {
      EXPECT_EQ(connector_row(state, name)["blocked_by"], blocked_by);
    }
    const auto it = std::find_if(status.begin(), status.end(), [&](const auto& s) { return s.name == name; });
    ASSERT_NE(it, status.end());
    EXPECT_EQ(it->blocked_by, blocked_by);
  }
}

TEST_F(SettingsControllerTest, AnyConnectorAuthenticatedNeedsABuiltConnector) {
  EXPECT_FALSE(make().any_connector_authenticated());
  // Being signed in means being in the set of built connectors; the first controller above has
  // none and so answers false.
  EXPECT_TRUE(make({"slack"}).any_connector_authenticated());
}

TEST_F(SettingsControllerTest, HasOrgFollowsTheBundleSectionsAndTelegramCredentials) {
  ScopedEnv id("CORVANE_TELEGRAM_API_ID", "12345");
  ScopedEnv hash("CORVANE_TELEGRAM_API_HASH", "abcdef");
  // A section counts when it holds something: Slack's empty object does not, while Atlassian's
  // does whatever its key is called. One google section serves five connectors, one atlassian
  // section two.
  use_bundle({{"version", 1}, {"google", {{"client_id", "x"}}}, {"slack", json::object()}, {"atlassian", {{"a", 1}}}});
  const ordered_json state = make().snapshot();
  const std::map<std::string, bool> expected = {
      {"gmail", true}, {"drive", true},  {"contacts", true}, {"calendar", true},    {"tasks", true},
      {"slack", false}, {"jira", true},  {"confluence", true}, {"salesforce", false}, {"telegram", true}};
  for (const auto& [name, has_org] : expected) EXPECT_EQ(connector_row(state, name)["has_org"], has_org) << name;
  EXPECT_EQ(state["error"], "");
}

// A broken bundle costs the OAuth connectors their registration but not the page its rows.
// Telegram keeps has_org because its credentials come from the environment.
TEST_F(SettingsControllerTest, BrokenBundleShowsItsErrorAndOnlyTelegramKeepsItsRegistration) {
  ScopedEnv id("CORVANE_TELEGRAM_API_ID", "12345");
  ScopedEnv hash("CORVANE_TELEGRAM_API_HASH", "abcdef");
  hooks_.load_org_config = []() -> json { throw ConfigurationError("The organization config bundle is broken."); };
  const ordered_json state = make().snapshot();
  EXPECT_EQ(state["error"], "The organization config bundle is broken.");
  for (const auto& row : state["connectors"]) {
    EXPECT_EQ(row["has_org"], row["key"] == "telegram") << row["key"];
  }
  EXPECT_EQ(controller_->status_connectors().size(), 11u);
}

TEST_F(SettingsControllerTest, UnparsableSettingsFileRendersDefaultsWithItsError) {
  // Both the brace and the bracket stay open, so parsing fails. The enabled: false inside must not
  // be used, which is why pii_enabled is expected to show its default of true.
  write_settings("pii_detection: {enabled: false\nconnectors: [\n");
  const ordered_json state = make().snapshot();
  const std::string error = state["error"];
  // Searching backwards from position 0 can match at the start alone, so this tests that the
  // message begins with the path. The parser's own wording after it is left open.
  EXPECT_EQ(error.rfind("Could not read " + config_path_.string() + ": ", 0), 0u) << error;
  EXPECT_NE(error.find("Fix or remove the file; nothing was changed."), std::string::npos) << error;
  EXPECT_EQ(state["general"]["pii_enabled"], true);
  EXPECT_EQ(state["connectors"].size(), 10u);

  // Valid YAML of the wrong shape is an error as well. The same controller reports it, so the file
  // is read again for each snapshot.
  write_settings("- a list\n- not settings\n");
  EXPECT_NE(controller_->snapshot()["error"].get<std::string>().find("does not hold a mapping"), std::string::npos);

  // An empty file counts as no settings rather than as a wrong shape, and the earlier error goes
  // away with the file's content.
  write_settings("");
  EXPECT_EQ(controller_->snapshot()["error"], "");
}

TEST_F(SettingsControllerTest, OrgInstalledShowsTheFileDate) {
  const auto file = org_dir() / "org_config.json";
  write_file(file, "{\"version\": 1}");
  // Noon on 5 March 2026 in local time. Years count from 1900 and months from 0, so March is 2;
  // tm_isdst of -1 lets mktime work out whether summer time applies.
  std::tm local{};
  local.tm_year = 2026 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 5;
  local.tm_hour = 12;
  local.tm_isdst = -1;
  const auto written = std::chrono::system_clock::from_time_t(std::mktime(&local));
  // The shown date comes from the file's modification time, so the test sets it. File times use a
  // clock of their own, hence the conversion from the system clock.
  std::filesystem::last_write_time(
      file, std::chrono::file_clock::from_sys(
                std::chrono::time_point_cast<std::chrono::file_clock::duration>(written)));
  // A bundle with just a version still counts as installed: the button label changes and the
  // advice for a missing bundle becomes empty.
  use_bundle(json{{"version", 1}});
  const auto general = make().snapshot()["general"];
  EXPECT_EQ(general["org_installed"], true);
  EXPECT_EQ(general["org_installed_date"], "Mar 5, 2026");
  EXPECT_EQ(general["org_button_label"], "Install/Update Organization Config\u2026");
  EXPECT_EQ(general["org_missing_advice"], "");
}

TEST(SettingsRelativeTime, CountsWholeUnits) {
  using namespace std::chrono;
  // Noon UTC, written as a fixed time so that the expected texts do not depend on the machine's
  // zone.
  const system_clock::time_point now = sys_days(year(2026) / 3 / 5) + hours(12);
  struct Case {
    std::string name;
    std::string timestamp;
    std::string expected;
  };
  // Units are cut off and not rounded: 11:00:01.5 is 59 minutes 58.5 seconds ago and gives 59m. A
  // zone offset is applied first, so 13:00+02:00 is 11:00 UTC and gives 1h. Future times read as
  // "just now", and text that is no timestamp gives an empty string.
  const std::vector<Case> cases = {
      {"59 seconds", "2026-03-05T11:59:01+00:00", "just now"},
      {"60 seconds", "2026-03-05T11:59:00Z", "1m ago"},
      {"59 minutes 59 seconds", "2026-03-05T11:00:01.500000+00:00", "59m ago"},
      {"3600 seconds", "2026-03-05T11:00:00+00:00", "1h ago"},
      {"23 hours", "2026-03-04T12:00:01+00:00", "23h ago"},
      {"86400 seconds", "2026-03-04T12:00:00+00:00", "1d ago"},
      {"ten days", "2026-02-23T12:00:00+00:00", "10d ago"},
      {"no zone counts as UTC", "2026-03-05T10:00:00", "2h ago"},
      {"another zone", "2026-03-05T13:00:00+02:00", "1h ago"},
      {"in the future", "2026-03-06T12:00:00+00:00", "just now"},
      {"unparsable", "yesterday", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(relative_time(c.timestamp, now), c.expected);
  }
}

TEST(SettingsShortenIdentifier, KeepsShortIdsAndCutsLongOnesByCharacters) {
  // Up to 15 characters stay whole. From 16 on, the first eight and the last six remain around an
  // ellipsis: C0123456789ABCDE becomes C0123456, the ellipsis and 9ABCDE. Counting is by character
  // and not by byte, so fifteen accented letters, 30 bytes in UTF-8, are left alone.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"C0123456789ABCD", "C0123456789ABCD"},    // 15: whole
      {"C0123456789ABCDE", "C0123456\u20269ABCDE"},  // 16
      {"1BxiMVs0XRA5nFMdKvBdBZjgmUUqptlbs74OgVE2upms", "1BxiMVs0\u2026E2upms"},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
       "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9xyzabc\u00fc\u00fc\u00fc\u00fc\u00fc\u00fc",
       "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u2026\u00fc\u00fc\u00fc\u00fc\u00fc\u00fc"},
  };
  for (const auto& [id, expected] : cases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(shorten_identifier(id), expected);
  }
}

// A Slack client whose channel listing is scripted. A held listing answers
// only once the test releases it, so the test, not the scheduler, decides
// whether a snapshot renders before or after the name arrives.
class FakeNameClient : public policy::ResourceNameClient {
 public:
  explicit FakeNameClient(json channels, bool held = false) : channels_(std::move(channels)), held_(held) {}
  json list_channels() override {
    // Counted before the wait, so a held listing is already included while it blocks.
    ++calls;
    // Bounded so a test that fails before releasing cannot hang the run.
    if (held_) released_.wait_for(std::chrono::seconds(60));
    return channels_;
  }
  // May be called once per client, because setting a promise a second time throws.
  void release() { release_.set_value(); }
  // Atomic, since lookups count on a job's thread while the test reads it from its own.
  std::atomic<int> calls{0};

 private:
  json channels_;
  bool held_;
  std::promise<void> release_;
  // Declared after release_, whose future it takes while the object is being constructed.
  std::shared_future<void> released_ = release_.get_future().share();
};

TEST_F(SettingsControllerTest, RuleRowsDescribeEachRuleSortedBySentence) {
  // One id is long enough to be shortened and one is not, so the row shows both forms side by
  // side.
  const auto channel = make_rule("approved_channel", json::array({"C0123456789ABCDEF", "C42"}), {"slack.read_messages"});
  const auto folder = make_rule("approved_folder", json::array({"F1"}), {"drive.read_file_contents"});
  write_settings(settings_with_rules({channel, folder}));
  const auto rows = make().snapshot()["auto_accept"]["rules"];
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_LT(rows[0]["sentence"].get<std::string>(), rows[1]["sentence"].get<std::string>());
  // Found by id, because the rows are sorted by sentence and the wording decides which of the two
  // comes first.
  const auto& slack = rows[0]["id"] == channel.id ? rows[0] : rows[1];
  EXPECT_EQ(keys_of(slack), (std::vector<std::string>{"id", "sentence", "connector", "connector_label", "scope_type",
                                                      "value", "value_ids", "verbs", "covered_tools", "match_count",
                                                      "last_matched", "never_matched"}));
  EXPECT_EQ(slack["sentence"], policy::rule_sentence(channel));
  EXPECT_EQ(slack["connector"], "slack");
  EXPECT_EQ(slack["connector_label"], "Slack");
  EXPECT_EQ(slack["scope_type"], policy::scope_type_of(channel));
  // The text is for display, with each id shortened by itself and then joined. The full ids stay
  // in value_ids, so nothing is lost to the page.
  EXPECT_EQ(slack["value"], "C0123456\u2026ABCDEF, C42");
  EXPECT_EQ(slack["value_ids"], (ordered_json{"C0123456789ABCDEF", "C42"}));
  ordered_json verbs = ordered_json::array();
  for (auto verb : policy::rule_verbs(channel)) {
    verbs.push_back({{"verb", policy::to_string(verb)}, {"family", policy::to_string(policy::verb_family(verb))}});
  }
  // Without this, two empty lists would compare equal below and the verbs would go untested.
  ASSERT_FALSE(verbs.empty());
  EXPECT_EQ(slack["verbs"], verbs);
  EXPECT_EQ(slack["covered_tools"], ordered_json(policy::covered_tools(channel)));
  // No audit log has been written in this test, so the usage fields show their empty forms: a
  // count of 0, no time, and never_matched set.
  EXPECT_EQ(slack["match_count"], 0);
  EXPECT_EQ(slack["last_matched"], "");
  EXPECT_EQ(slack["never_matched"], true);
}

// Domains are readable as they stand, so they are not shortened even beyond 15 characters, and no
// name is looked up for them. A single value and a list take the same path.
TEST_F(SettingsControllerTest, RuleValuesWithoutAResourceTypeAreJoinedAsTheyAre) {
  const auto single = make_rule("trusted_sender_domain", "example.com", {"gmail.read_message"});
  const auto listed = make_rule("trusted_sender_domain", json::array({"a-very-long-domain-name.example", "b.org"}),
                                {"gmail.read_thread"});
  write_settings(settings_with_rules({single, listed}));
  std::map<std::string, std::pair<std::string, ordered_json>> by_id;
  // Kept in a variable, because the loop below refers into it; a temporary snapshot would be
  // destroyed before the rows were read.
  const ordered_json state = make().snapshot();
  for (const auto& row : state["auto_accept"]["rules"]) by_id[row["id"]] = {row["value"], row["value_ids"]};
  EXPECT_EQ(by_id[single.id].first, "example.com");
  // A value stored as plain text still becomes a list of one, so the page can treat value_ids
  // alike for both rules.
  EXPECT_EQ(by_id[single.id].second, (ordered_json{"example.com"}));
  EXPECT_EQ(by_id[listed.id].first, "a-very-long-domain-name.example, b.org");
}

TEST_F(SettingsControllerTest, RuleUsageComesFromTheLocalAuditLog) {
  const auto rule = make_rule("approved_channel", json::array({"C1"}), {"slack.read_messages"});
  write_settings(settings_with_rules({rule}));
  // The directory the controller reads usage from; entries written elsewhere would leave the count
  // at 0.
  const auto audit_dir = authority_dir() / "logs" / "audit";
  AuditLogger logger(audit_dir, {}, {}, nullptr, clock_);
  // Written oldest first, so the checks below can tell the order apart: the newer entry must
  // supply last_matched and come first in the recent list.
  for (int hours_ago : {5, 2}) {
    AuditEntry entry;
    entry.timestamp = iso_utc_timestamp(clock_->now() - std::chrono::hours(hours_ago));
    entry.week = current_week(*clock_);
    entry.connector = "slack";
    entry.tool = "read_messages";
    entry.decision = "auto_accepted";
    // The link between an audit entry and its rule; the match count is taken through this id.
    entry.rule_id = rule.id;
    logger.record(entry);
  }
  const ordered_json state = make().snapshot();
  const auto& row = state["auto_accept"]["rules"][0];
  EXPECT_EQ(row["match_count"], 2);
  EXPECT_EQ(row["last_matched"], "2h ago");
  EXPECT_EQ(row["never_matched"], false);
  ASSERT_EQ(state["audit"]["recent"].size(), 2u);
  EXPECT_EQ(state["audit"]["recent"][0], (ordered_json{{"connector", "Slack"}, {"tool", "read_messages"},
                                                       {"decision", "auto_accepted"}, {"time", "2h ago"}}));
}

// Rendering does not wait for a name. It shows the shortened id, starts the lookup in the
// background, and one push replaces the id once the name is there.
TEST_F(SettingsControllerTest, NameLookupPushesOnceAndThenShowsTheName) {
  const auto rule = make_rule("approved_channel", json::array({"C0123456789ABCDEF"}), {"slack.read_messages"});
  write_settings(settings_with_rules({rule}));
  auto client = std::make_shared<FakeNameClient>(json::array({{{"id", "C0123456789ABCDEF"}, {"name", "general"}}}),
                                                 /*held=*/true);
  hooks_.name_client_for = [client](const std::shared_ptr<Connector>& c) -> std::shared_ptr<policy::ResourceNameClient> {
    // No client for other connectors, so nothing but Slack can be asked for names.
    return c->name() == "slack" ? client : nullptr;
  };
  make({"slack"});
  // The render starts the lookup and, while it is held, shows the shortened id.
  EXPECT_EQ(controller_->snapshot()["auto_accept"]["rules"][0]["value"], "C0123456\u2026ABCDEF");
  client->release();
  // The lookup's completion makes a new snapshot. The name is cached by then, so the pushed row
  // shows it.
  ASSERT_TRUE(queue_->run(1));
  ASSERT_EQ(pushes_->size(), 1u);
  EXPECT_EQ((*pushes_)[0]["auto_accept"]["rules"][0]["value"], "#general");
  // Everything is cached now: no further lookup starts.
  EXPECT_EQ(controller_->snapshot()["auto_accept"]["rules"][0]["value"], "#general");
  // A cached name must not start another lookup, or each push would render, look up and push
  // again. The call count of 1 confirms it from the client's side.
  EXPECT_FALSE(queue_->run(1, std::chrono::seconds(1)));
  EXPECT_EQ(client->calls, 1);
}

// The lookup's completion arrives as usual, but with no name learned the page would look the same,
// so nothing is pushed. This also keeps an unknown id from causing repeated pushes.
TEST_F(SettingsControllerTest, NameThatCannotBeResolvedPushesNothing) {
  const auto rule = make_rule("approved_channel", json::array({"C0123456789ABCDEF"}), {"slack.read_messages"});
  write_settings(settings_with_rules({rule}));
  auto client = std::make_shared<FakeNameClient>(json::array());
  hooks_.name_client_for = [client](const std::shared_ptr<Connector>&) { return client; };
  make({"slack"}).snapshot();
  ASSERT_TRUE(queue_->run(1));
  EXPECT_TRUE(pushes_->empty());
}

TEST_F(SettingsControllerTest, MigrationNoticeListsDestructiveAndSendRules) {
  // Mixes a send with a read. One sending operation is enough to list the rule, and the notice
  // then names both of its operations.
  const auto send = make_rule("approved_recipient", json::array({"U1"}), {"slack.send_message", "slack.read_messages"});
  const auto read = make_rule("approved_channel", json::array({"C1"}), {"slack.read_messages"});

  // The rules alone are not enough: without the migration mark there is no notice, even though one
  // of them allows sending.
  write_settings(settings_with_rules({send, read}, false));
  EXPECT_EQ(make().policy_v2_migration_notice_html(), std::nullopt);

  // The reverse case, marked but with nothing to warn about. The controller is the same one, so
  // the notice is worked out from the file at each call.
  write_settings(settings_with_rules({read}, true));
  EXPECT_EQ(controller_->policy_v2_migration_notice_html(), std::nullopt);

  write_settings(settings_with_rules({send, read}, true));
  // The count and the list cover just the rule that sends; the read rule beside it is left out.
  EXPECT_EQ(controller_->policy_v2_migration_notice_html(),
            "Your auto-accept rules were migrated to the new format. 1 existing rule(s) allow a <b>destructive</b> or "
            "<b>send</b> action without review: <ul><li><code>" +
                send.id +
                "</code> (Slack \u2013 Read messages, Slack \u2013 Send message)</li></ul> Review them under Rules.");
}

TEST_F(SettingsControllerTest, ChangeListenersGetEachPushInOrderAndCanBeRemoved) {
  make();
  std::vector<std::string> calls;
  auto first = make_change_listener([&](const ordered_json&) { calls.push_back("first"); });
  auto second = make_change_listener([&](const ordered_json&) { calls.push_back("second"); });
  controller_->set_on_change([&](const ordered_json&) { calls.push_back("on_change"); });
  controller_->add_change_listener(first);
  controller_->add_change_listener(second);
  // Listeners are told apart by the handle that was added and not by what they do, so a newly made
  // one matches nothing and both real listeners stay.
  controller_->remove_change_listener(make_change_listener([](const ordered_json&) {}));  // never added: ignored

  // A rule added elsewhere (an approval card) reaches the page once.
  const auto rule = make_rule("approved_channel", json::array({"C1"}), {"slack.read_messages"});
  // Goes to the rule store directly and not through the controller, so the push shows that the
  // controller listens to the store.
  ASSERT_TRUE(policy::add_policy_v2_rules({rule}));
  ASSERT_TRUE(queue_->run(1));
  // The on_change callback runs first, then the listeners in the order they were added.
  EXPECT_EQ(calls, (std::vector<std::string>{"on_change", "first", "second"}));
  ASSERT_EQ(pushes_->size(), 1u);
  EXPECT_EQ((*pushes_)[0]["auto_accept"]["rules"][0]["id"], rule.id);

  controller_->remove_change_listener(first);
  calls.clear();
  ASSERT_TRUE(policy::remove_policy_v2_rule(rule.id));
  ASSERT_TRUE(queue_->run(1));
  // Removing the first listener leaves the other two callbacks and their order as they were.
  EXPECT_EQ(calls, (std::vector<std::string>{"on_change", "second"}));
  EXPECT_EQ(pushes_->size(), 2u);
  // Each store change queued one completion and both have been run, so nothing is left that could
  // push a second time.
  EXPECT_EQ(queue_->waiting(), 0u);
}

TEST_F(SettingsControllerTest, UnattendedSessionChangesPushOnce) {
  // Declared before the dispatcher, which holds on to it, so that it is destroyed after it.
  WorkerPool workers("settings-test", 1);
  DispatcherOptions options;
  // Switched on explicitly, because this test depends on the dispatcher accepting unattended
  // sessions.
  options.unattended_sessions_enabled = true;
  McpDispatcher dispatcher(workers, [this] { return host_.connectors(); }, options);
  make().wire_unattended_listener(dispatcher);
  // Beginning and ending a session are two separate changes, and each is expected to lead to one
  // push.
  dispatcher.begin_unattended_session("session-1", "overnight batch");
  ASSERT_TRUE(queue_->run(1));
  EXPECT_EQ(pushes_->size(), 1u);
  dispatcher.end_unattended_session("session-1", "");
  ASSERT_TRUE(queue_->run(1));
  EXPECT_EQ(pushes_->size(), 2u);
}

TEST_F(SettingsControllerTest, CompletionAfterTheControllerIsGoneIsDropped) {
  *built_ = {"gmail"};
  make().refresh_connectors();
  // Keeps the recorded pushes within reach independently of the controller that is about to be
  // destroyed.
  auto pushes = pushes_;
  // The build's completion runs when the test asks the queue for it, so destroying the controller
  // first fixes the order without any timing. The completion has to notice that its controller is
  // gone.
  controller_.reset();
  ASSERT_TRUE(queue_->run(1));
  EXPECT_TRUE(pushes->empty());
  // The build did find gmail, but its result is dropped as a whole: no push, and no swap of the
  // host's connectors.
  EXPECT_TRUE(host_.connectors()->empty());
}

TEST_F(SettingsControllerTest, WithoutADispatcherCompletionsRunOnTheJobThread) {
  // An empty dispatcher leaves nowhere to queue completions, so they run directly on the job's
  // thread. The test has to wait for a signal instead of running the queue.
  set_main_dispatcher({});
  // Shared: the job thread may still be leaving set_value when the test ends.
  auto pushed = std::make_shared<std::promise<void>>();
  auto done = pushed->get_future();
  *built_ = {"drive"};
  // The promise can be set once, so this relies on the refresh making a single push.
  make().add_change_listener(make_change_listener([pushed](const ordered_json&) { pushed->set_value(); }));
  controller_->refresh_connectors();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // By the time the listener is called the new set is already in the host, so a listener may read
  // it.
  EXPECT_EQ(host_.connectors()->count("drive"), 1u);
}

}  // namespace
}  // namespace corvane::web
