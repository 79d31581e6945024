/*
 * Exercises how the daemon turns settings and an organization bundle into connectors. Tests
 * register builders by connector name, then call build_connectors, which returns the built
 * connectors in a fixed order plus a map from connector name to failure text; the log carries a
 * longer explanation. Around this, the file covers per-principal token and settings paths, the
 * classification of exceptions, cache warming on threads or the event loop, and the loading and
 * key pinning of the bundle. The builder registry and the policy registry outlive a test, so the
 * fixtures clear them, while principal_scope decides whose files a call uses.
 */
#include "corvane/daemon/connector_building.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <set>

#include "corvane/daemon/daemon_paths.hpp"
#include "corvane/errors.hpp"
#include "corvane/net/http_client.hpp"
#include "corvane/install/install_commands.hpp"
#include "corvane/layout_fixture.hpp"
#include "corvane/org/org_bundle_signing.hpp"
#include "corvane/install/paths.hpp"
#include "corvane/privacy/pii_detector.hpp"
#include "corvane/policy/auto_accept.hpp"
#include "corvane/policy/store.hpp"
#include "corvane/call/principal.hpp"
#include "corvane/privacy/privacy_filter.hpp"
#include "corvane/call/safe_errors.hpp"
#include "corvane/call/service_client_error.hpp"

namespace corvane::daemon {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using testing::InstalledLayout;
using testing::LogCapture;
using testing::write_file;

// These three codes are the exact strings that appear as values in the failure map. Other failures
// appear there as a sentence, so a test that compares with a code also checks that no free text
// was used.
const std::string NOT_AUTH = "not_authenticated";
const std::string NO_ORG = "no_org_config";
const std::string NO_CREDENTIALS = "no_app_credentials";
// One character, U+2026, not three dots. The classification test below shows that the difference
// matters: "Use Authenticate..." with three dots is not taken for a missing sign-in.
const std::string ELLIPSIS = "\u2026";

// A connector that has nothing but a name, which is enough to see which builder ran and in what
// order. call() throws, so a test that reaches for a real tool call fails visibly.
class FakeConnector : public Connector {
 public:
  explicit FakeConnector(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  std::vector<ToolSpec> tool_specs() const override { return {}; }
  nlohmann::ordered_json call(const std::string&, const json&) override { throw RuntimeError("not a real connector"); }

 private:
  std::string name_;
};

// The name is captured by value because the builder is stored in the registry and runs after this
// function has returned.
ConnectorBuilder fake_builder(const std::string& name) {
  return [name](const ConnectorBuildContext&) { return std::make_shared<FakeConnector>(name); };
}

// Takes a callable rather than an exception object, so a case can throw any type, even a plain
// int, or let a library call such as json::parse do the throwing. The null return is reached only
// if the callable returns normally.
ConnectorBuilder throwing_builder(std::function<void()> thrower) {
  return [thrower](const ConnectorBuildContext&) -> std::shared_ptr<Connector> {
    thrower();
    return nullptr;
  };
}

// Keeps the order of built.connectors, so comparing the result with a vector checks the build
// order as well as the set of names.
std::vector<std::string> names_of(const BuiltConnectors& built) {
  std::vector<std::string> names;
  for (const auto& connector : built.connectors) names.push_back(connector->name());
  return names;
}

const json GOOGLE = {{"client_id", "google-id"}, {"client_secret", "google-secret"}};

// Every bundle section a connector needs, so a test can switch one off.
json full_bundle() {
  // Telegram has no section because its app credentials come from environment variables, as the
  // last test shows. Each call returns a fresh object, so a test may change or erase sections
  // freely.
  return {{"google", GOOGLE},
          {"slack", {{"client_id", "slack-id"}}},
          {"salesforce", {{"consumer_key", "sf-key"}}},
          {"atlassian", {{"client_id", "atl-id"}, {"site_url", "https://old.atlassian.net"}}}};
}

// Only the named connectors are enabled.
ordered_json only(const std::set<std::string>& enabled) {
  // Every known connector gets an explicit entry, because one that is left out of the settings
  // counts as enabled. only({"gmail"}) therefore has to write enabled: false for all the others.
  ordered_json connectors = ordered_json::object();
  for (const auto name : CONNECTOR_NAMES) {
    connectors[std::string(name)] = {{"enabled", enabled.count(std::string(name)) > 0}};
  }
  return {{"connectors", connectors}};
}

// Builders live in a registry shared by the whole process. It is cleared both before and after
// each test, so neither a builder left by other code nor one whose lambda refers to a finished
// test's locals can run later.
class ConnectorBuilding : public InstalledLayout {
 protected:
  void SetUp() override {
    InstalledLayout::SetUp();
    clear_connector_builders();
  }
  void TearDown() override {
    clear_connector_builders();
    InstalledLayout::TearDown();
  }
  // Spans the whole test, so lines from all cases of a table add up in it. A check that must
  // concern a single case needs its own LogCapture inside the loop.
  LogCapture logs_;
};

TEST_F(ConnectorBuilding, TokenFilesResolvePerPrincipal) {
  const fs::path local = data_root();
  const fs::path alice = local / "users" / "alice";
  struct Case {
    std::string principal;
    std::string name;
    fs::path expected;
  };
  // The local principal's files sit directly under the data root, while another principal's sit
  // under users/<id>. For alice, gmail resolves to users/alice/credentials/token.json.
  const std::vector<Case> cases = {
      {"local", "gmail", local / "credentials/token.json"},
      {"local", "atlassian", local / "credentials/atlassian_token.json"},
      {"local", "telegram", local / "credentials/telegram.session"},
      {"alice", "gmail", alice / "credentials/token.json"},
      {"alice", "slack", alice / "credentials/slack_token.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.principal + " " + c.name);
    // The scope ends with each iteration, so one case's principal does not leak into the next. The
    // path is worked out from the current principal at the time of the call.
    principal_scope scope(Principal{c.principal, "", "", false});
    EXPECT_EQ(token_file_path(c.name), c.expected);
  }
  // Jira and Confluence share the single "atlassian" token file, so "jira" is not a known token
  // name and is refused instead of being given a path.
  EXPECT_THROW(token_file_path("jira"), LookupFailureError);
}

// Relative paths are placed below the principal's root, with an extra authority/ level for
// resolve_authority_path. Absolute paths pass through unchanged, whoever the principal is.
TEST_F(ConnectorBuilding, ResolvesRelativePathsPerPrincipal) {
  const fs::path local = data_root();
  EXPECT_EQ(resolve_path("logs/x.log"), local / "logs/x.log");
  EXPECT_EQ(resolve_authority_path("config/settings.yaml"), local / "authority/config/settings.yaml");
  EXPECT_EQ(resolve_path("/abs/file"), fs::path("/abs/file"));
  EXPECT_EQ(resolve_authority_path("/abs/file"), fs::path("/abs/file"));

  principal_scope scope(Principal{"alice", "", "", false});
  EXPECT_EQ(resolve_path("logs/x.log"), local / "users/alice/logs/x.log");
  EXPECT_EQ(resolve_authority_path("config/settings.yaml"), local / "users/alice/authority/config/settings.yaml");
  EXPECT_EQ(resolve_path("/abs/file"), fs::path("/abs/file"));
}

TEST_F(ConnectorBuilding, FreshInstallWithoutBundleBuildsNothing) {
  // Registered builders must not run when the bundle lacks the registration.
  for (const auto name : CONNECTOR_NAMES) {
    register_connector_builder(std::string(name), [name](const ConnectorBuildContext&) -> std::shared_ptr<Connector> {
      ADD_FAILURE() << "builder ran for " << name;
      return nullptr;
    });
  }
  // Empty settings enable every connector, so each one reaches the bundle check and has to fail
  // there, before its builder is called.
  const auto built = build_connectors(ordered_json::object(), json::object());

  EXPECT_TRUE(built.connectors.empty());
  FailureMap expected;
  // All names start with the organization code and Telegram is then overwritten, because it
  // depends on app credentials and not on a bundle section. A new connector name is expected to
  // behave like the majority.
  for (const auto name : CONNECTOR_NAMES) expected[std::string(name)] = NO_ORG;
  expected["telegram"] = NO_CREDENTIALS;
  EXPECT_EQ(built.failures, expected);
  EXPECT_TRUE(logs_.contains("Gmail connector disabled: Google organization config not installed"));
  EXPECT_TRUE(logs_.contains("Apps Script connector disabled: Google organization config not installed"));
  EXPECT_TRUE(logs_.contains("Slack connector disabled: Slack organization config not installed"));
  EXPECT_TRUE(logs_.contains("Salesforce connector disabled: Salesforce organization config not installed"));
  EXPECT_TRUE(logs_.contains("Confluence connector disabled: Atlassian organization config not installed"));
  EXPECT_TRUE(logs_.contains("Telegram connector disabled: Telegram app credentials not available in this build"));
  // Without any bundle, each line says where one goes and what it needs;
  // the settings page being off, it offers no button there.
  EXPECT_TRUE(logs_.contains("Gmail connector disabled: Google organization config not installed. No organization "
                             "config bundle is installed, so Gmail has no OAuth app to sign in with. Write one to " +
                             (org_dir() / "org_config.json").string() +
                             " with a \"google\" section holding the client_id and client_secret of an app of your own "
                             "(the README's \"Trying a connector: Gmail\" shows one)."));
  EXPECT_TRUE(logs_.contains("Salesforce has no OAuth app to sign in with. Write one to " +
                             (org_dir() / "org_config.json").string() +
                             " with a \"salesforce\" section holding the consumer_key and consumer_secret"));
  EXPECT_TRUE(logs_.contains(" with an \"atlassian\" section holding the client_id and client_secret"));
  // The button exists only on the settings page, which is off with empty settings, so naming it
  // would send the reader to a page that is not there.
  EXPECT_FALSE(logs_.contains("Install Organization Config"));
}

// Uses the failure map as a probe for what is enabled. The bundle is empty, so every enabled
// connector must fail and show up as a key, whereas a switched-off one appears nowhere. For "slack
// off" the expected keys are all names except slack.
TEST_F(ConnectorBuilding, EnabledSwitches) {
  struct Case {
    std::string name;
    ordered_json settings;
    std::set<std::string> expected_keys;  // ignored when `throws`
    bool throws = false;
  };
  std::set<std::string> all(CONNECTOR_NAMES.begin(), CONNECTOR_NAMES.end());
  // Works on a copy of the full set, so the cases do not affect each other.
  auto without = [&](std::set<std::string> drop) {
    std::set<std::string> keys = all;
    for (const auto& d : drop) keys.erase(d);
    return keys;
  };
  const std::vector<Case> cases = {
      {"empty settings", ordered_json::object(), all},
      {"null section", {{"connectors", nullptr}}, all},
      {"null entry", {{"connectors", {{"slack", nullptr}}}}, all},
      {"entry without key", {{"connectors", {{"slack", ordered_json::object()}}}}, all},
      {"slack off", {{"connectors", {{"slack", {{"enabled", false}}}}}}, without({"slack"})},
      {"two off",
       {{"connectors", {{"gmail", {{"enabled", false}}}, {"telegram", {{"enabled", false}}}}}},
       without({"gmail", "telegram"})},
      {"explicitly on", {{"connectors", {{"slack", {{"enabled", true}}}}}}, all},
      {"text instead of boolean", {{"connectors", {{"slack", {{"enabled", "no"}}}}}}, {}, true},
      {"entry not a mapping", {{"connectors", {{"slack", false}}}}, {}, true},
      {"section not a mapping", {{"connectors", ordered_json::array()}}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.throws) {
      // Malformed values are refused instead of being read as on or off: the text "no" is not a
      // boolean, and guessing could enable something that was meant to be off. A null or a missing
      // entry, in contrast, means the default, enabled.
      EXPECT_THROW(build_connectors(c.settings, json::object()), ConfigurationError);
      continue;
    }
    // Fresh for each case, because the fixture's capture already holds "Slack connector disabled"
    // from earlier cases and the negative check would fail on it.
    LogCapture case_logs;
    std::set<std::string> keys;
    // Looping over a member of the returned temporary is fine: binding the range to the member
    // keeps the whole result alive until the loop ends.
    for (const auto& [key, value] : build_connectors(c.settings, json::object()).failures) keys.insert(key);
    EXPECT_EQ(keys, c.expected_keys);
    // A switched-off connector logs nothing.
    EXPECT_EQ(case_logs.contains("Slack connector disabled"), keys.count("slack") > 0);
    EXPECT_EQ(case_logs.contains("Gmail connector disabled"), keys.count("gmail") > 0);
  }
}

TEST_F(ConnectorBuilding, BundleRequirementsPerService) {
  struct Case {
    std::string name;
    json bundle;
    std::string connector;
    std::optional<std::string> failure;  // nullopt: built
  };
  // Replaces a whole section and does not merge into it. With google set to {"client_id": "x"},
  // the secret is gone, which is exactly what that case needs.
  auto with = [](const std::string& key, json value) {
    json bundle = full_bundle();
    bundle[key] = std::move(value);
    return bundle;
  };
  // The Google rows spread over gmail, drive, calendar and tasks because one "google" section
  // serves them all. Empty strings and wrong types count as not registered, so they give the same
  // code as a missing section. An Atlassian registration alone is not enough: without a sign-in
  // record the result is "not authenticated".
  const std::vector<Case> cases = {
      {"google complete", full_bundle(), "gmail", std::nullopt},
      {"google without secret", with("google", {{"client_id", "x"}}), "drive", NO_ORG},
      {"google empty id", with("google", {{"client_id", ""}, {"client_secret", "s"}}), "calendar", NO_ORG},
      {"google not an object", with("google", "x"), "tasks", NO_ORG},
      {"slack registered", full_bundle(), "slack", std::nullopt},
      {"slack empty id", with("slack", {{"client_id", ""}}), "slack", NO_ORG},
      {"salesforce registered", full_bundle(), "salesforce", std::nullopt},
      {"salesforce without key", with("salesforce", {{"consumer_secret", "s"}}), "salesforce", NO_ORG},
      {"atlassian without id", with("atlassian", json::object()), "jira", NO_ORG},
      {"atlassian without record", full_bundle(), "confluence", NOT_AUTH},
      {"telegram never has credentials here", full_bundle(), "telegram", NO_CREDENTIALS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A builder is registered even for the rows that must fail, so the failure can only come from
    // the requirement under test and not from a missing builder. No other connector is enabled,
    // which lets the whole map be compared.
    register_connector_builder(c.connector, fake_builder(c.connector));
    const auto built = build_connectors(only({c.connector}), c.bundle);
    if (c.failure) {
      EXPECT_TRUE(built.connectors.empty());
      EXPECT_EQ(built.failures, (FailureMap{{c.connector, *c.failure}}));
    } else {
      EXPECT_EQ(names_of(built), std::vector<std::string>{c.connector});
      EXPECT_TRUE(built.failures.empty());
    }
  }
  // These settings have no web section, so no settings page: the command line signs in.
  EXPECT_TRUE(logs_.contains("Confluence connector disabled: Confluence is not authenticated. Sign in with `" +
                             daemon_command() + " --atlassian-oauth` (the settings page, where Authenticate" +
                             ELLIPSIS + " is, is off on this install)."));
}

// With the settings page on, a sign-in missing is named with both ways in:
// someone reading the log may well be at a terminal.
TEST_F(ConnectorBuilding, ANotSignedInLineNamesTheSettingsPageAndTheCommandLine) {
  // The same failure as in the test above; only the web.settings.enabled switch differs, so it
  // alone accounts for the different advice in the log line.
  ordered_json settings = only({"confluence"});
  settings["web"] = {{"settings", {{"enabled", true}}}};
  register_connector_builder("confluence", fake_builder("confluence"));
  build_connectors(settings, full_bundle());
  EXPECT_TRUE(logs_.contains("Confluence connector disabled: Confluence is not authenticated. Use Authenticate" +
                             ELLIPSIS + " in Corvane Settings. Or sign in from a terminal with `" + daemon_command() +
                             " --atlassian-oauth`."));
}

// Gmail is built before Drive, so a Drive connector in the result proves that the loop went on
// after Gmail's builder threw. The table also fixes what may reach the failure map: a code for a
// missing sign-in, the project's own refusal text as it stands, and the generic message for
// service, library and unknown errors.
TEST_F(ConnectorBuilding, EveryBuilderFailureIsThatConnectorsAlone) {
  const std::string service_text = "Gmail connection check failed: 401 invalid_grant for user bob@example.com";
  struct Case {
    std::string name;
    std::function<void()> thrower;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"token file absent", [] { throw ServiceClientError("No OAuth token found at /x/credentials/token.json"); },
       NOT_AUTH},
      {"asks to authenticate",
       [] { throw ServiceClientError("Token revoked. Use Authenticate\u2026 in Corvane Settings."); }, NOT_AUTH},
      {"missing file error", [] { throw MissingFileError("token.json does not exist"); }, NOT_AUTH},
      {"ENOENT from the filesystem",
       [] {
         throw fs::filesystem_error("open", "/x/token.json",
                                    std::make_error_code(std::errc::no_such_file_or_directory));
       },
       NOT_AUTH},
      {"service error", [&] { throw ServiceClientError(service_text); }, std::string(GENERIC_PUBLIC_MESSAGE)},
      // A refused token write, as a read-only credentials folder gives.
      {"other filesystem error",
       [] { throw fs::filesystem_error("open", "/x", std::make_error_code(std::errc::permission_denied)); },
       std::string(GENERIC_PUBLIC_MESSAGE)},
      {"unparsable token file", [] { const json parsed = json::parse("{broken"); },
       std::string(GENERIC_PUBLIC_MESSAGE)},
      {"our own invalid value", [] { throw InvalidValueError("bad"); }, "bad"},
      {"not even an exception", [] { throw 42; }, std::string(GENERIC_PUBLIC_MESSAGE)},
  };
  register_connector_builder("drive", fake_builder("drive"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Registering again replaces the previous case's builder, so no clearing is needed between the
    // cases.
    register_connector_builder("gmail", throwing_builder(c.thrower));
    // Declared ahead of the macro because ASSERT_NO_THROW runs its statement in a block of its
    // own, and the result is needed after it.
    BuiltConnectors built;
    ASSERT_NO_THROW(built = build_connectors(only({"gmail", "drive"}), full_bundle()));
    EXPECT_EQ(names_of(built), std::vector<std::string>{"drive"}) << "the next connector is still built";
    EXPECT_EQ(built.failures, (FailureMap{{"gmail", c.failure}}));
  }
  // The log keeps the service's text for the administrator; the map never does.
  EXPECT_TRUE(logs_.contains("Gmail connector disabled: Gmail connection check failed: 401 invalid_grant"));
}

// The clients' "not signed in" texts send the person to Authenticate… on
// the settings page; where that page is off, the log names the sign-in
// option instead, and an unreachable service waits for a restart rather
// than a refresh on the page.
TEST_F(ConnectorBuilding, WithoutTheSettingsPageTheLogNamesTheCommandLineSignIn) {
  const std::string missing = "No OAuth token found at '/x/token.json'. Use Authenticate" + ELLIPSIS +
                              " in Corvane Settings to sign in.";
  const std::string refresh =
      "The service could not be reached. Refresh the connectors in Corvane Settings once the network is back.";
  // The lambda refers to the local text by reference. That holds because the builder runs only
  // within this test and TearDown clears the registry.
  register_connector_builder("gmail", throwing_builder([&] { throw ServiceClientError(missing); }));
  // Apps Script has no row on the page: its own hint names the option.
  register_connector_builder("apps_script", throwing_builder([] {
                               throw ServiceClientError("No OAuth token found at '/x/as.json'. Run the application "
                                                        "once with '--apps-script-oauth' to authorize.");
                             }));
  const std::string apps_script_line = "Apps Script connector disabled: No OAuth token found at '/x/as.json'. Sign in "
                                       "with `" + daemon_command() + " --apps-script-oauth`: Apps Script signs in "
                                       "only from a terminal.";
  // The failure map must not repeat this host name or the resolver's message; the expected text is
  // a fixed sentence about the service being unreachable.
  register_connector_builder("slack", throwing_builder([] {
                               throw HttpUnreachableError("GET https://slack.com:443 failed: Could not resolve host");
                             }));
  struct Case {
    std::string name;
    ordered_json web;  // none: no web section
    std::string gmail_line;
    std::string slack_failure;
  };
  // Only the advice is exchanged. The sentence that names the token file is kept, and the part
  // from "Use Authenticate" onwards gives way to the command, so the reader still learns which
  // file was looked for.
  const std::string off_line = "Gmail connector disabled: No OAuth token found at '/x/token.json'. Sign in with `" +
                               daemon_command() + " --gmail-oauth` (the settings page, where Authenticate" +
                               ELLIPSIS + " is, is off on this install).";
  const std::string off_failure = "The service could not be reached. Restart Corvane once the network is back.";
  const std::vector<Case> cases = {
      {"settings page on", {{"settings", {{"enabled", true}}}}, "Gmail connector disabled: " + missing, refresh},
      {"settings page off", {{"settings", {{"enabled", false}}}}, off_line, off_failure},
      {"no web section", nullptr, off_line, off_failure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ordered_json settings = only({"gmail", "slack", "apps_script"});
    // A null stands for settings without any web section, which must behave like a page that is
    // switched off. The key is left out altogether, so it is the absent section that is tested and
    // not a null one.
    if (!c.web.is_null()) settings["web"] = c.web;
    // A capture per case is needed because two cases expect the same Gmail line; with a shared
    // one, the last case would pass on the line logged by the case before it.
    LogCapture logs;
    const auto built = build_connectors(settings, full_bundle());
    // The codes for Gmail and Apps Script do not depend on the settings page; only the log text
    // and the advice for the unreachable service do. The Apps Script line is the same in all three
    // cases.
    EXPECT_EQ(built.failures, (FailureMap{{"gmail", NOT_AUTH}, {"slack", c.slack_failure}, {"apps_script", NOT_AUTH}}));
    EXPECT_TRUE(logs.contains(c.gmail_line)) << c.gmail_line;
    EXPECT_TRUE(logs.contains(apps_script_line)) << apps_script_line;
  }
  // Org mode's people sign in on their own connect page: its texts stay.
  LogCapture org_logs;
  json org_bundle = full_bundle();
  // This bundle is unsigned, which works here because build_connectors takes the bundle as handed
  // over. The demand for a signature in org mode belongs to load_org_config, tested further down.
  org_bundle["mode"] = "org";
  org_bundle["server"] = {{"issuer_url", "https://corvane.example.com"}};
  (void)build_connectors(only({"gmail"}), org_bundle);
  EXPECT_TRUE(org_logs.contains("Gmail connector disabled: " + missing));
}

TEST_F(ConnectorBuilding, MissingBuilderIsReportedNotFaked) {
  register_connector_builder("drive", fake_builder("drive"));
  // The bundle is complete, so these connectors pass their requirements and the only thing lacking
  // is a builder. Drive is registered to show that the gap stays with the connectors concerned.
  const auto built = build_connectors(only({"gmail", "drive", "apps_script"}), full_bundle());

  EXPECT_EQ(names_of(built), std::vector<std::string>{"drive"});
  EXPECT_EQ(built.failures, (FailureMap{{"gmail", "Gmail is not available in this build."},
                                        {"apps_script", "Apps Script is not available in this build."}}));
  EXPECT_TRUE(logs_.contains("Apps Script connector disabled: Apps Script is not available in this build."));
}

TEST_F(ConnectorBuilding, BuildsInFixedOrderAndLaterRegistrationWins) {
  // The first round registers builders whose connectors are all called "first". If an earlier
  // registration survived, that name would turn up in the result.
  for (const auto name : CONNECTOR_NAMES) register_connector_builder(std::string(name), fake_builder("first"));
  for (const auto name : CONNECTOR_NAMES)
    register_connector_builder(std::string(name), fake_builder(std::string(name)));
  // Jira and Confluence need a sign-in record besides the bundle section. The content hardly
  // matters here, but it has to be a JSON object.
  write_file(token_file_path("atlassian"), R"({"access_token": "t"})");

  const auto built = build_connectors(ordered_json::object(), full_bundle());

  // The list spells out the order instead of deriving it from CONNECTOR_NAMES, so a change to that
  // order has to be made here on purpose. Telegram is missing because no credentials are set.
  EXPECT_EQ(names_of(built), (std::vector<std::string>{"gmail", "drive", "calendar", "contacts", "tasks", "apps_script",
                                                       "slack", "salesforce", "jira", "confluence"}));
  EXPECT_EQ(built.failures, (FailureMap{{"telegram", NO_CREDENTIALS}}));
}

TEST_F(ConnectorBuilding, ContextCarriesBundleAndDownloadSettings) {
  std::vector<json> seen;
  // The builder copies what it sees into JSON while the context is alive and keeps no reference to
  // it. An inline_max of -1 marks a context without a download config, which keeps local mode
  // apart from a configured limit.
  register_connector_builder("gmail", [&](const ConnectorBuildContext& context) {
    seen.push_back({{"google", context.google_config},
                    {"mode", context.download_mode},
                    {"has_download_config", context.download_config.has_value()},
                    {"inline_max", context.download_config ? context.download_config->inline_max_bytes() : -1},
                    {"base_url", context.download_base_url},
                    {"settings_marker", context.settings.value("marker", "")}});
    return std::make_shared<FakeConnector>("gmail");
  });
  ordered_json settings = only({"gmail"});
  // An unrelated key: it shows that the builder receives the caller's settings as a whole and not
  // just its own section.
  settings["marker"] = "m";

  json org = full_bundle();
  org["mode"] = "org";
  // The trailing slash is deliberate. The base URL expected below has none, so a path can be
  // appended without producing a double slash.
  org["server"] = {{"issuer_url", "https://corvane.example.com/"}};
  org["download_delivery"] = {{"inline_max_bytes", 1234}};
  build_connectors(settings, full_bundle());
  build_connectors(settings, org);

  ASSERT_EQ(seen.size(), 2u);
  // The google section arrives wrapped under "installed" in both modes, the shape that
  // google_client_config returns.
  const json installed = {{"installed", GOOGLE}};
  EXPECT_EQ(seen[0], (json{{"google", installed},
                           {"mode", "local"},
                           {"has_download_config", false},
                           {"inline_max", -1},
                           {"base_url", ""},
                           {"settings_marker", "m"}}));
  EXPECT_EQ(seen[1], (json{{"google", installed},
                           {"mode", "org"},
                           {"has_download_config", true},
                           {"inline_max", 1234},
                           {"base_url", "https://corvane.example.com"},
                           {"settings_marker", "m"}}));
}

TEST_F(ConnectorBuilding, AtlassianRecordOverlaysTheBundleSection) {
  struct Case {
    std::string name;
    std::optional<std::string> record_file;  // nullopt: absent
    std::optional<json> expected_config;     // nullopt: no record, not authenticated
  };
  // The record is laid over the bundle section key by key. With {"cloud_id": "c"}, client_id and
  // the old site_url stay and cloud_id is added; a site_url in the record replaces the bundle's.
  // Without a record there is nothing to sign in with, so the builders must not run at all.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, std::nullopt},
      {"record wins", R"({"access_token": "a", "site_url": "https://new.atlassian.net"})",
       json{{"client_id", "atl-id"}, {"site_url", "https://new.atlassian.net"}, {"access_token", "a"}}},
      {"record without account_email", R"({"cloud_id": "c"})",
       json{{"client_id", "atl-id"}, {"site_url", "https://old.atlassian.net"}, {"cloud_id", "c"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = token_file_path("atlassian");
    // Removes the record of the previous case, so that each case starts with exactly the file it
    // describes.
    fs::remove_all(path);
    if (c.record_file) write_file(path, *c.record_file);

    std::vector<json> configs;
    for (const std::string name : {"jira", "confluence"}) {
      // The name is copied because it changes with each turn of the inner loop, while configs is
      // shared so that both builders append to one list. The reference is valid for one case only;
      // the next case registers new builders before it builds.
      register_connector_builder(name, [&configs, name](const ConnectorBuildContext& context) {
        EXPECT_TRUE(context.atlassian_record.has_value());
        configs.push_back(context.atlassian_config);
        return std::make_shared<FakeConnector>(name);
      });
    }
    const auto built = build_connectors(only({"jira", "confluence"}), full_bundle());
    if (!c.expected_config) {
      EXPECT_TRUE(configs.empty());
      EXPECT_EQ(built.failures, (FailureMap{{"jira", NOT_AUTH}, {"confluence", NOT_AUTH}}));
      continue;
    }
    EXPECT_TRUE(built.failures.empty());
    // Two equal entries, one per connector: Jira and Confluence are given the same merged
    // configuration from the one record.
    EXPECT_EQ(configs, (std::vector<json>{*c.expected_config, *c.expected_config}));
  }
  EXPECT_TRUE(logs_.contains("Jira connector disabled: Jira is not authenticated. Sign in with `" + daemon_command() +
                             " --atlassian-oauth`"));
}

// A record that exists but cannot be used must be told apart from a missing one. Reporting "not
// authenticated" would send the person to sign in again, although the file itself is the problem.
// Slack is enabled next to it to show that the damage stays with the Atlassian connectors.
TEST_F(ConnectorBuilding, BrokenAtlassianRecordFailsJiraAndConfluenceOnly) {
  const fs::path path = token_file_path("atlassian");
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string connector;
    std::string refusal;  // a fragment
  };
  std::vector<Case> cases = {
      {"not JSON", [&] { write_file(path, "{not json"); }, "jira", " is not valid JSON: "},
      {"not an object", [&] { write_file(path, "[1, 2]"); }, "confluence", " does not hold a JSON object."},
      // Present but unreadable is a broken install, not a missing sign-in.
      {"a directory in its place", [&] { fs::create_directories(path); }, "jira",
       "Could not read the Atlassian token file " + path.string() + ": "},
  };
  if (::geteuid() != 0) {  // root reads through any mode
    cases.push_back({"no read permission",
                     [&] {
                       write_file(path, R"({"access_token": "t"})");
                       fs::permissions(path, fs::perms::none);
                     },
                     "jira", "Could not read the Atlassian token file " + path.string() + ": Permission denied"});
  }
  register_connector_builder("slack", fake_builder("slack"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed before each arrangement, since the previous case may have left a file, a directory or
    // an unreadable file at this path. Deleting takes rights on the parent directory, not on the
    // file, so the mode of the last case does not get in the way.
    fs::remove_all(path);
    c.arrange();
    BuiltConnectors built;
    ASSERT_NO_THROW(built = build_connectors(only({c.connector, "slack"}), full_bundle()));
    EXPECT_EQ(names_of(built), std::vector<std::string>{"slack"});
    // An assertion, because at() below would throw on a missing key and hide the real cause.
    ASSERT_TRUE(built.failures.contains(c.connector));
    // Reported as broken, never as "not signed in".
    EXPECT_NE(built.failures.at(c.connector).find(c.refusal), std::string::npos) << built.failures.at(c.connector);
    EXPECT_TRUE(logs_.contains(c.refusal));
  }
  fs::remove_all(path);
  // Leaves a broken record in place on purpose. If the next two builds read it, they would report
  // a JSON error, so their expected results prove that it was not touched.
  write_file(path, "{not json");

  // Without a registration the record is never read.
  json bundle = full_bundle();
  bundle.erase("atlassian");
  EXPECT_EQ(build_connectors(only({"jira"}), bundle).failures, (FailureMap{{"jira", NO_ORG}}));
  // Neither Jira nor Confluence enabled: nothing reads it either.
  EXPECT_TRUE(build_connectors(only({"slack"}), full_bundle()).failures.empty());
  fs::remove_all(path);
}

// Runs the same build twice, first as the local principal and then as alice. The only differences
// are the files each of them owns, so the results show that neither falls back on the other's
// sign-in.
TEST_F(ConnectorBuilding, SecondPrincipalUsesItsOwnFiles) {
  const Principal alice{"alice", "alice@example.com", "Alice", false};
  {
    // The inner block ends alice's scope once her record is written. Without it, the first build
    // below would run as alice and not as the local principal.
    principal_scope scope(alice);
    write_file(token_file_path("atlassian"), R"({"access_token": "alice-token"})");
  }
  std::vector<std::string> seen;
  register_connector_builder("gmail", [&](const ConnectorBuildContext&) {
    // Asks for the path while the builder runs, not when it is registered, so one registered
    // builder reports a different file for each principal.
    seen.push_back(token_file_path("gmail").string());
    return std::make_shared<FakeConnector>("gmail");
  });
  register_connector_builder("jira", [&](const ConnectorBuildContext& context) {
    seen.push_back(context.atlassian_config.value("access_token", ""));
    return std::make_shared<FakeConnector>("jira");
  });

  const auto local = build_connectors(only({"gmail", "jira"}), full_bundle());
  // The local principal has no Atlassian record, so its Jira builder does not run. That is why
  // seen ends up with three entries and not four: two Gmail paths and one token from alice's Jira.
  EXPECT_EQ(local.failures, (FailureMap{{"jira", NOT_AUTH}}));

  principal_scope scope(alice);
  const auto theirs = build_connectors(only({"gmail", "jira"}), full_bundle());
  EXPECT_TRUE(theirs.failures.empty());
  EXPECT_EQ(seen,
            (std::vector<std::string>{(data_root() / "credentials/token.json").string(),
                                      (data_root() / "users/alice/credentials/token.json").string(), "alice-token"}));
}

// A client's own error raised from a request that got no answer, the way
// the clients wrap one.
std::exception_ptr nested_in_client_error() {
  // throw_with_nested attaches the exception being handled to the new one, so it has to be called
  // inside the inner handler. The outer handler returns the pair as a pointer, which lets the
  // table below hold it like any other failure. The final return is there for the compiler; the
  // inner block always throws.
  try {
    try {
      throw HttpUnreachableError("POST https://example.salesforce.com:443 failed: Couldn't connect to server.");
    } catch (const HttpClientError& e) {
      std::throw_with_nested(ServiceClientError(std::string("Salesforce connection check failed: ") + e.what()));
    }
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// The rows fix the order of the rules where a text matches more than one. A message with both
// "organization config not installed" and "Use Authenticate" plus the ellipsis counts as a missing
// sign-in, since that rule comes first. Network trouble is recognised by type, also when nested in
// a client error; a plain HttpClientError about an oversized answer falls through to the generic
// message.
TEST(ConnectorFailureClassification, FirstMatchingRuleWins) {
  struct Case {
    std::string name;
    std::exception_ptr failure;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"missing file", std::make_exception_ptr(MissingFileError("x")), NOT_AUTH},
      {"ENOENT",
       std::make_exception_ptr(fs::filesystem_error("x", std::make_error_code(std::errc::no_such_file_or_directory))),
       NOT_AUTH},
      {"authenticate wins over org config",
       std::make_exception_ptr(ServiceClientError("organization config not installed. Use Authenticate\u2026")),
       NOT_AUTH},
      {"three dots are not the ellipsis", std::make_exception_ptr(ServiceClientError("Use Authenticate...")),
       std::string(GENERIC_PUBLIC_MESSAGE)},
      {"google token absent", std::make_exception_ptr(ServiceClientError("No OAuth token found at /p")), NOT_AUTH},
      {"org config", std::make_exception_ptr(ServiceClientError("Slack organization config not installed")), NO_ORG},
      {"credentials", std::make_exception_ptr(RuntimeError("Telegram app credentials not available in this build")),
       NO_CREDENTIALS},
      {"service text hidden", std::make_exception_ptr(ServiceClientError("Jira connection check failed: secret")),
       std::string(GENERIC_PUBLIC_MESSAGE)},
      {"library error hidden", std::make_exception_ptr(std::runtime_error("boom")),
       std::string(GENERIC_PUBLIC_MESSAGE)},
      {"other filesystem error hidden",
       std::make_exception_ptr(fs::filesystem_error("x", std::make_error_code(std::errc::permission_denied))),
       std::string(GENERIC_PUBLIC_MESSAGE)},
      {"refusal shown", std::make_exception_ptr(GateDeniedError("Denied by the user.")), "Denied by the user."},
      {"unreachable service said in words, no host",
       std::make_exception_ptr(HttpUnreachableError("GET https://slack.com:443 failed: Could not resolve host")),
       "The service could not be reached. Refresh the connectors in Corvane Settings once the network is back."},
      {"client error raised from an unreachable service", nested_in_client_error(),
       "The service could not be reached. Refresh the connectors in Corvane Settings once the network is back."},
      {"an answer too large is no network fault",
       std::make_exception_ptr(HttpClientError("GET https://slack.com:443 failed: the response was larger")),
       std::string(GENERIC_PUBLIC_MESSAGE)},
      {"not an exception", std::make_exception_ptr(42), std::string(GENERIC_PUBLIC_MESSAGE)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The failure travels as an exception_ptr, so the function can handle anything that can be
    // thrown, including the int in the last row.
    EXPECT_EQ(classify_connector_failure(c.failure), c.expected);
  }
}

// The section is passed on under "installed" with all its keys, project_id included, once both id
// and secret are present. Otherwise the result is an empty object, not an error, even if the
// bundle itself is an array.
TEST(GoogleClientConfig, NeedsBothIdAndSecret) {
  struct Case {
    std::string name;
    json bundle;
    json expected;
  };
  const std::vector<Case> cases = {
      {"complete", {{"google", GOOGLE}}, {{"installed", GOOGLE}}},
      {"extra keys kept",
       {{"google", {{"client_id", "i"}, {"client_secret", "s"}, {"project_id", "p"}}}},
       {{"installed", {{"client_id", "i"}, {"client_secret", "s"}, {"project_id", "p"}}}}},
      {"no section", json::object(), json::object()},
      {"no secret", {{"google", {{"client_id", "i"}}}}, json::object()},
      {"null id", {{"google", {{"client_id", nullptr}, {"client_secret", "s"}}}}, json::object()},
      {"bundle not an object", json::array(), json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(google_client_config(c.bundle), c.expected);
  }
}

// Reports what warming looks like from the inside. The thread variant hands over its thread name
// and principal through a promise, because it runs concurrently with the test. The loop variant
// just sets a flag, which needs no synchronisation as the test thread runs the loop itself.
class Warming : public FakeConnector, public CacheWarming {
 public:
  Warming(std::string name, bool on_loop, bool fail) : FakeConnector(std::move(name)), on_loop_(on_loop), fail_(fail) {}
  bool warms_on_loop() const override { return on_loop_; }
  void warm_on_thread() override {
    // 16 bytes is the kernel's limit for a thread name including the terminating NUL, so a name
    // has room for 15 characters.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    done_.set_value(std::string(name) + "|" + current_principal().id);
  }
  void warm_on_loop() override {
    ran_on_loop_ = true;
    if (fail_) throw RuntimeError("chat list unavailable");
  }
  // Can be fulfilled once: a second warm_on_thread call on the same object would make set_value
  // throw.
  std::promise<std::string> done_;
  bool ran_on_loop_ = false;

 private:
  bool on_loop_;
  bool fail_;
};

TEST(WarmConnectorCaches, ThreadForSlackLikeLoopForTelegramLike) {
  LogCapture logs;
  boost::asio::io_context loop;
  auto slack = std::make_shared<Warming>("slack", false, false);
  auto jira = std::make_shared<Warming>("jira", false, false);
  auto telegram = std::make_shared<Warming>("telegram", true, true);
  // Does not implement CacheWarming, so it has to be passed over without disturbing the connectors
  // after it in the list.
  auto plain = std::make_shared<FakeConnector>("gmail");
  auto finished = slack->done_.get_future();
  auto jira_finished = jira->done_.get_future();
  {
    // The scope is closed before the results are read. Each thread must therefore carry the
    // principal over from the call; one that asked for it late without doing so would not report
    // alice.
    principal_scope scope(Principal{"alice", "", "", false});
    warm_connector_caches({plain, slack, jira, telegram}, loop.get_executor());
  }
  // An assertion with a time limit, because get() on a promise that is never fulfilled would block
  // the test run for good.
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_EQ(jira_finished.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Each thread named after its connector, cut to the kernel's 15 bytes.
  EXPECT_EQ(finished.get(), "slack-cache-war|alice");
  EXPECT_EQ(jira_finished.get(), "jira-cache-warm|alice");

  EXPECT_FALSE(telegram->ran_on_loop_) << "loop work must wait for the loop";
  // Runs the queued work on this thread and returns when none is left. The exception from
  // warm_on_loop must end up in the log; if it escaped, run() would throw here.
  loop.run();
  EXPECT_TRUE(telegram->ran_on_loop_);
  EXPECT_TRUE(logs.contains("Background Telegram cache warm failed: chat list unavailable"));
}

// Each test writes the bundle into the layout's organization directory and calls load_org_config,
// which takes its input from there and not from an argument.
class OrgConfigLoading : public InstalledLayout {
 protected:
  fs::path bundle_path() { return org_dir() / "org_config.json"; }
  void install(const json& bundle) { write_file(bundle_path(), bundle.dump()); }
  LogCapture logs_;
};

TEST_F(OrgConfigLoading, RefusesBrokenBundles) {
  const std::string path = (org_dir() / "org_config.json").string();
  // Returns an action that writes the text when it is called. The text is captured by value
  // because the action runs later, in the loop, when the argument is gone.
  const auto content = [this](std::string text) { return [this, text] { write_file(bundle_path(), text); }; };
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string expected_prefix;
  };
  const std::vector<Case> cases = {
      {"a directory", [this] { fs::create_directories(bundle_path()); },
       "Could not read organization config at " + path + ": it is a directory, not a regular file"},
      // Read until memory ran out, or blocked the start for ever.
      {"a link to /dev/zero", [this] { fs::create_symlink("/dev/zero", bundle_path()); },
       "Could not read organization config at " + path +
           ": it is a symbolic link (to /dev/zero), not a regular file"},
      {"a FIFO", [this] { ASSERT_EQ(::mkfifo(bundle_path().c_str(), 0600), 0); },
       "Could not read organization config at " + path + ": it is a FIFO (a named pipe), not a regular file"},
      {"not JSON", content("{mode: org"), "Organization config at " + path + " is not valid JSON: "},
      {"invalid UTF-8", content("{\"a\": \"\xff\"}"), "Organization config at " + path + " is not valid JSON: "},
      // Ended the process once something copied or signed it recursively.
      {"nested 50,000 levels",
       content("{\"version\":1,\"x\":" + std::string(50'000, '[') + std::string(50'000, ']') + "}"),
       "Organization config at " + path + " is not valid JSON: the JSON nests more than 128 levels deep"},
      {"not an object", content("[1, 2]"), "Organization config at " + path + " is not a JSON object"},
      {"org mode unsigned", content(R"({"mode": "org"})"),
       "Organization config at " + path +
           " has \"mode\": \"org\" but is not signed -- org mode requires a signed bundle (build one with "
           "scripts/build_org_bundle --sign-key ...; generate a signing key first with --generate-signing-key if "
           "you haven't yet)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case may have left a directory, a symbolic link or a FIFO, which a plain write
    // could not replace. remove_all deletes a link itself and does not follow it, so /dev/zero is
    // left alone.
    fs::remove_all(bundle_path());
    c.make();
    // Written out with try and catch because the message has to be compared, which EXPECT_THROW
    // cannot do. ADD_FAILURE catches the case in which nothing is thrown.
    try {
      load_org_config();
      ADD_FAILURE() << "loaded";
    } catch (const ConfigurationError& e) {
      // Compares only as much text as the prefix is long, so parser details after it may vary. If
      // the message is shorter, substr returns what there is and the comparison fails normally.
      EXPECT_EQ(std::string(e.what()).substr(0, c.expected_prefix.size()), c.expected_prefix);
    }
  }
}

TEST_F(OrgConfigLoading, AbsentIsLocalAndUnsignedWithoutModeLoads) {
  // No bundle at all is a normal state and gives an empty object, which the build tests above
  // treat as nothing being registered.
  EXPECT_EQ(load_org_config(), json::object());
  const json bundle = {{"slack", {{"client_id", "s"}}}, {"mode", "local"}};
  install(bundle);
  EXPECT_EQ(load_org_config(), bundle);
  json without_mode = bundle;
  without_mode.erase("mode");
  install(without_mode);
  EXPECT_EQ(load_org_config(), without_mode);
  // Loading unsigned bundles must not create a pin: from then on, unsigned bundles would be
  // refused, as the next test shows.
  EXPECT_FALSE(fs::exists(pinned_public_key_path(org_dir())));
}

// The first signed bundle decides which key is trusted, and its public key is written next to the
// bundle. From then on every load is checked against that file, whatever the mode of the new
// bundle. Only deleting the pin opens the way for another key.
TEST_F(OrgConfigLoading, PinsTheFirstSigningKeyAndRefusesAnother) {
  const json bundle = {{"mode", "org"}, {"server", {{"issuer_url", "https://corvane.example.com"}}}};
  const auto first = Ed25519PrivateKey::generate();
  const json signed_bundle = sign_bundle(bundle, first);
  const std::string pin = pinned_public_key_path(org_dir()).string();
  install(signed_bundle);

  EXPECT_EQ(load_org_config(), signed_bundle);
  EXPECT_TRUE(logs_.contains("Organization config bundle signing key trusted for the first time (TOFU) and pinned to " +
                             pin + " -- every future bundle must verify against this key"));
  EXPECT_TRUE(fs::exists(pin));
  // Remembers how many lines were logged so far. The first load has already written its TOFU line,
  // so only lines after this index may be searched to show that the second load pins nothing.
  const auto lines_after_pin = logs_.lines().size();
  EXPECT_EQ(load_org_config(), signed_bundle);
  for (std::size_t i = lines_after_pin; i < logs_.lines().size(); ++i) {
    EXPECT_EQ(logs_.lines()[i].find("TOFU"), std::string::npos) << "pinned only once";
  }

  const std::string path = bundle_path().string();
  // Three ways to miss the pinned key: a proper signature by a different key, a signature that no
  // longer matches because mode was changed afterwards, and no signature at all. The last bundle
  // would load on an install without a pin, so it also shows that switching to local mode is no
  // way round the check.
  const std::vector<std::pair<std::string, json>> untrusted = {
      {"another key", sign_bundle(bundle, Ed25519PrivateKey::generate())},
      {"tampered",
       [&] {
         json tampered = signed_bundle;
         tampered["mode"] = "local";
         return tampered;
       }()},
      {"unsigned after a pin", json{{"mode", "local"}}},
  };
  for (const auto& [name, candidate] : untrusted) {
    SCOPED_TRACE(name);
    install(candidate);
    try {
      load_org_config();
      ADD_FAILURE() << "loaded";
    } catch (const ConfigurationError& e) {
      const std::string text = e.what();
      EXPECT_EQ(text.rfind("Organization config at " + path + " failed signing-key verification (", 0), 0u) << text;
      // The reason in the brackets differs between the cases, so the text before it and the text
      // after it are compared separately.
      const std::string tail =
          ") -- refusing to start. If a legitimate signing-key rotation is expected, an "
          "administrator must delete " +
          pin + " to re-trust a new key.";
      // Must stop the test here: with a shorter message the subtraction below would wrap around to
      // a huge position and substr would throw.
      ASSERT_GE(text.size(), tail.size());
      EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    }
  }
}

// load_principal_settings leaves its rules in a registry that outlives the test, so they are reset
// while the layout they refer to still exists.
class PrincipalSettings : public InstalledLayout {
 protected:
  void TearDown() override {
    policy::auto_accept_registry().reset();
    InstalledLayout::TearDown();
  }
};

// Loading for a principal without a settings file creates one below that principal's own authority
// directory and makes it the active one. The local principal's file must not appear as a side
// effect.
TEST_F(PrincipalSettings, SeedsAndActivatesThePrincipalsOwnFile) {
  const Principal alice{"alice", "alice@example.com", "Alice", false};
  const fs::path path = data_root() / "users/alice/authority/config/settings.yaml";
  principal_scope scope(alice);

  const ordered_json config = load_principal_settings(nullptr);

  ASSERT_TRUE(fs::exists(path)) << "seeded from the packaged example";
  EXPECT_TRUE(config.is_object());
  // The active state has to point at alice's file, not just contain its values, so that the path
  // on record is the one belonging to her.
  EXPECT_EQ(policy::current_auto_accept_state()->config_path(), path);
  EXPECT_FALSE(fs::exists(data_root() / "authority/config/settings.yaml")) << "the local file is not touched";
}

TEST_F(PrincipalSettings, RulesFromOwnFileFiltersFromInstallWideSettings) {
  const Principal alice{"alice", "alice@example.com", "Alice", false};
  policy::PolicyRule rule{"r1", "sender_domain", json::array({"example.com"}), {"gmail.read_message"}, {}};
  // Every group differs from the install-wide settings below, so each later check shows which of
  // the two sources was used.
  ordered_json own = {{"auto_accept", policy::rules_to_config({rule})},
                      {"pii_detection", {{"enabled", true}}},
                      {"privacy", {{"default_policy", "allow"}}}};
  // JSON is also valid YAML, so the dumped object can serve as the settings file without a YAML
  // writer.
  write_file(data_root() / "users/alice/authority/config/settings.yaml", own.dump());
  // "off" as the YAML core schema leaves it: a text that still switches off.
  const ordered_json install_wide = {{"pii_detection", {{"enabled", "off"}}},
                                     {"privacy", {{"default_policy", "redact"}}}};

  struct Case {
    std::string name;
    // A null pointer means that the filters come from the principal's own file. Otherwise they
    // come from the mapping pointed to, while the rules still come from the principal's file.
    const ordered_json* wide;
    bool pii_enabled;
    std::string privacy;
  };
  const std::vector<Case> cases = {
      {"own settings", nullptr, true, "allow"},
      {"install-wide settings", &install_wide, false, "redact"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    principal_scope scope(alice);
    // With the pointer null, alice's own file gives PII detection on and "allow"; with
    // install_wide it gives off and "redact". The returned mapping and the rules are the same both
    // times, so only the filters change source.
    const ordered_json config = load_principal_settings(c.wide);
    EXPECT_EQ(config, own) << "the principal's own mapping comes back";
    const auto rules = policy::get_policy_v2_store_rules();
    // Asserted before use because the result is dereferenced on the next line.
    ASSERT_TRUE(rules);
    EXPECT_EQ(*rules, std::vector<policy::PolicyRule>{rule});
    EXPECT_EQ(is_pii_detection_enabled(), c.pii_enabled);
    EXPECT_EQ(category_policy("privacy", "body"), c.privacy);
    // Org-managed: a group the settings leave out blocks.
    EXPECT_EQ(category_policy("slack_privacy", "messages"), "block");
  }
}

}  // namespace
}  // namespace corvane::daemon

namespace corvane::daemon {
namespace {

// Telegram passes two checks in turn: app credentials from the environment, then a session on
// disk. The bundle is empty throughout, so no organization config is involved.
TEST_F(ConnectorBuilding, TelegramNeedsCredentialsAndASession) {
  testing::ScopedEnv id("CORVANE_TELEGRAM_API_ID", "12345");
  testing::ScopedEnv hash("CORVANE_TELEGRAM_API_HASH", "abc");
  register_connector_builder("telegram", fake_builder("telegram"));
  const fs::path session = token_file_path("telegram");
  struct Case {
    std::string name;
    // The path to create for the case; nullopt leaves the disk without a session. Either the
    // session path itself or the same path with .session appended is enough to count as signed in.
    std::optional<fs::path> made;
    std::optional<std::string> failure;
  };
  const std::vector<Case> cases = {
      {"no session", std::nullopt, NOT_AUTH},
      {"the session directory", session, std::nullopt},
      {"the session path with .session appended", fs::path(session.string() + ".session"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both spellings are removed each time, since a leftover of either one would make the next
    // case look signed in.
    fs::remove_all(session);
    fs::remove_all(session.string() + ".session");
    if (c.made) fs::create_directories(*c.made);
    const auto built = build_connectors(only({"telegram"}), json::object());
    if (c.failure) {
      EXPECT_TRUE(built.connectors.empty());
      EXPECT_EQ(built.failures, (FailureMap{{"telegram", *c.failure}}));
    } else {
      EXPECT_EQ(names_of(built), std::vector<std::string>{"telegram"});
    }
  }
  EXPECT_TRUE(logs_.contains("Telegram connector disabled: Telegram is not authenticated. Sign in with `" +
                             daemon_command() + " --telegram-setup`"));

  // Overrides the valid id for the rest of the test, and as the later local it is destroyed before
  // the first one. The session made by the last case is still on disk, so the failure below can
  // only come from the credentials: "12a45" has a letter in it and counts as no id at all.
  testing::ScopedEnv mistyped("CORVANE_TELEGRAM_API_ID", "12a45");
  EXPECT_EQ(build_connectors(only({"telegram"}), json::object()).failures,
            (FailureMap{{"telegram", NO_CREDENTIALS}}));
  EXPECT_TRUE(logs_.contains("CORVANE_TELEGRAM_API_ID is not a decimal integer: '12a45'"));
}

}  // namespace
}  // namespace corvane::daemon
