/*
 * Runs run_sign_in for the command-line sign-in flags and checks its exit status, standard output
 * and standard error. A flag selects a service, that service's bundle section or environment
 * variables supply its registration, and a callback registered by the test plays the sign-in. What
 * the callback returns or throws decides the line printed. Registered callbacks outlive a single
 * run, so a test registers them before calling run, and the fixture clears them around each test.
 * The last two tests call cli_pick_atlassian_resource directly and need no fixture.
 */
#include "corvane/daemon/sign_in_runs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "corvane/daemon/command_line.hpp"
#include "corvane/daemon/daemon_paths.hpp"
#include "corvane/errors.hpp"
#include "corvane/net/http_client.hpp"
#include "corvane/layout_fixture.hpp"
#include "corvane/call/service_client_error.hpp"
#include "corvane/net/sign_in_address.hpp"
#include "corvane/install/paths.hpp"
#include "test_support.hpp"

namespace corvane::daemon {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;

// Expected in full, newline included, both when the two variables are unset and when only one of
// them holds a usable value.
const std::string TELEGRAM_REFUSAL =
    "Telegram setup failed: No Telegram app credentials in this build. For local dev, set CORVANE_TELEGRAM_API_ID and "
    "CORVANE_TELEGRAM_API_HASH.\n";

// A bundle carrying every service's registration.
const json FULL_BUNDLE = {
    {"google", {{"client_id", "g-id"}, {"client_secret", "g-secret"}}},
    {"slack", {{"client_id", "s-id"}, {"client_secret", "s-secret"}, {"user_scopes", {"search:read"}}}},
    {"salesforce", {{"consumer_key", "sf-key"}, {"consumer_secret", "sf-secret"}}},
    {"atlassian", {{"client_id", "a-id"}, {"client_secret", "a-secret"}}},
};

// Status starts at -1, which no test expects, so only a value returned by run_sign_in can satisfy
// a check.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Feeds input as the terminal and collects both output streams. With the default empty input, the
// first read meets end of input. Nothing is caught here, so an exception that escaped run_sign_in
// would fail the test instead of passing as a failure status.
RunResult run(const std::string& flag, const json& bundle, const std::string& input = "", bool settings_page = false) {
  std::istringstream in(input);
  std::ostringstream out;
  std::ostringstream err;
  RunResult result;
  result.status = run_sign_in(flag, bundle, in, out, err, settings_page);
  result.out = out.str();
  result.err = err.str();
  return result;
}

// Gives each test an installed layout, no registered sign-ins and no Telegram variables, so a test
// sees only what it sets up itself.
class SignInRuns : public testing::InstalledLayout {
 protected:
  // The base layout is set up first and torn down last, so the registrations are cleared while it
  // is in place both times.
  void SetUp() override {
    InstalledLayout::SetUp();
    clear_sign_in_registrations();
  }
  void TearDown() override {
    // The callbacks capture locals of the test body by reference, and those locals are gone by
    // now. A callback left registered could be called by a later test and touch dead variables.
    clear_sign_in_registrations();
    InstalledLayout::TearDown();
  }

  // Both variables are unset from construction on, so values in the developer's own shell cannot
  // change a result. A test that needs values declares its own ScopedEnv, which ends with the test
  // body, before these members are destroyed.
  testing::ScopedEnv telegram_id_{"CORVANE_TELEGRAM_API_ID", std::nullopt};
  testing::ScopedEnv telegram_hash_{"CORVANE_TELEGRAM_API_HASH", std::nullopt};
};

TEST_F(SignInRuns, AMissingRegistrationRefusesBeforeAnySignInRuns) {
  // Registered sign-ins prove that the refusal comes first.
  bool ran = false;
  // The flag is set when the sign-in is built, not when it authorizes, so even constructing it
  // before the refusal would fail the test.
  register_google_sign_in("gmail", [&](const json&, const fs::path&) {
    ran = true;
    return GoogleSignIn{[] { return std::string("x"); }};
  });
  register_slack_sign_in([&](const web::SlackSignIn&) {
    ran = true;
    return json::object();
  });
  register_telegram_setup(
      [&](const web::TelegramAppCredentials&, const fs::path&, std::istream&, std::ostream&) { ran = true; });

  // One refusal: the flag, the bundle handed to run_sign_in and the complete error text expected.
  struct Case {
    std::string flag;
    json bundle;
    std::string err;
  };
  // With no bundle at all, every flag refuses, the OAuth ones all with the
  // same "<Service> OAuth setup failed:" line saying where the bundle goes
  // and what it needs, and (the settings page being off) no page.
  const auto no_bundle = [](const std::string& label, const std::string& section, const std::string& keys) {
    // Label is the name shown to the person and section the key in the bundle; they differ for the
    // Google flags, where "Drive" goes with "google". Only "atlassian" takes the article "an". The
    // path comes from org_dir() when the helper is called, inside the test's own layout.
    return label + " OAuth setup failed: No organization config bundle is installed, so " + label +
           " has no OAuth app to sign in with. Write one to " + (org_dir() / "org_config.json").string() +
           (section == "atlassian" ? " with an \"" : " with a \"") + section + "\" section holding the " + keys +
           " of an app of your own (the README's \"Trying a connector: Gmail\" shows one).\n";
  };
  // Salesforce is the one OAuth service whose keys have other names, so its case spells them out.
  const std::string client = "client_id and client_secret";
  std::vector<Case> cases = {
      {"gmail-oauth", json::object(), no_bundle("Gmail", "google", client)},
      {"drive-oauth", json::object(), no_bundle("Drive", "google", client)},
      {"contacts-oauth", json::object(), no_bundle("Contacts", "google", client)},
      {"calendar-oauth", json::object(), no_bundle("Calendar", "google", client)},
      {"tasks-oauth", json::object(), no_bundle("Tasks", "google", client)},
      {"apps-script-oauth", json::object(), no_bundle("Apps Script", "google", client)},
      {"slack-oauth", json::object(), no_bundle("Slack", "slack", client)},
      {"salesforce-oauth", json::object(), no_bundle("Salesforce", "salesforce", "consumer_key and consumer_secret")},
      {"atlassian-oauth", json::object(), no_bundle("Atlassian", "atlassian", client)},
      {"telegram-setup", json::object(), TELEGRAM_REFUSAL},
  };
  // With a bundle installed, the refusal names what it lacks.
  cases.push_back({"apps-script-oauth", {{"google", {{"client_id", "id"}}}},
                   "Apps Script OAuth setup failed: The 'google' section of the installed organization config "
                   "bundle has no client_secret.\n"});
  // A section that is not an object is reported as no section at all, with both keys named, rather
  // than as a section lacking keys.
  cases.push_back({"gmail-oauth", {{"google", "not a section"}},
                   "Gmail OAuth setup failed: The installed organization config bundle has no 'google' section "
                   "(with client_id and client_secret).\n"});
  // The id is present, so only the secret is named as missing.
  cases.push_back({"slack-oauth", {{"slack", {{"client_id", "id"}}}},
                   "Slack OAuth setup failed: "
                   "The 'slack' section of the installed organization config bundle has no client_secret.\n"});
  // An empty string counts as missing: the message is the same as when the key is absent.
  cases.push_back({"slack-oauth", {{"slack", {{"client_id", "id"}, {"client_secret", ""}}}},
                   "Slack OAuth setup failed: "
                   "The 'slack' section of the installed organization config bundle has no client_secret.\n"});
  cases.push_back({"salesforce-oauth", {{"salesforce", {{"consumer_secret", "s"}}}},
                   "Salesforce OAuth setup failed: "
                   "The 'salesforce' section of the installed organization config bundle has no consumer_key.\n"});
  // An empty object, unlike a string, still counts as a section, so the message names the keys it
  // lacks, joined with "and".
  cases.push_back({"salesforce-oauth", {{"salesforce", json::object()}},
                   "Salesforce OAuth setup failed: "
                   "The 'salesforce' section of the installed organization config bundle has no consumer_key and "
                   "consumer_secret.\n"});
  // A value of the wrong type, here the number 7, is also reported as a missing key.
  cases.push_back({"atlassian-oauth", {{"atlassian", {{"client_id", "id"}, {"client_secret", 7}}}},
                   "Atlassian OAuth setup failed: "
                   "The 'atlassian' section of the installed organization config bundle has no client_secret.\n"});
  // A bundle with only another service's section is still an installed bundle, so the text is the
  // missing-section one and not the longer one about where to write a bundle.
  cases.push_back({"atlassian-oauth", {{"google", FULL_BUNDLE["google"]}},
                   "Atlassian OAuth setup failed: "
                   "The installed organization config bundle has no 'atlassian' section (with client_id and "
                   "client_secret).\n"});
  for (const auto& c : cases) {
    // The checks below do not stop the loop, so the trace tells which flag and bundle a failure
    // belongs to.
    SCOPED_TRACE(c.flag + " " + c.bundle.dump());
    const auto result = run(c.flag, c.bundle);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, "");
  }
  // Where the settings page is served, its install button is the other way.
  const auto served = run("slack-oauth", json::object(), "", true);
  // The usual text ends in ").\n". Cutting its last two characters, the full stop and the newline,
  // leaves ")" so that the sentence can go on with ", or install one with" and the button's name.
  EXPECT_EQ(served.err, no_bundle("Slack", "slack", client).substr(0, no_bundle("Slack", "slack", client).size() - 2) +
                            ", or install one with \"Install Organization Config\u2026\" on the General tab of "
                            "Corvane's settings page.\n");
  // Checked once at the end, so it covers every case above and the settings page run too.
  EXPECT_FALSE(ran);
}

// Each variable is tried both unset and empty while the other holds a value, and all four pairs
// give the same refusal. The full bundle is passed to show that registrations of other services do
// not stand in for these variables.
TEST_F(SignInRuns, TelegramCredentialsComeFromBothVariables) {
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> incomplete = {
      {std::nullopt, "abc"}, {"12345", std::nullopt}, {"", "abc"}, {"12345", ""}};
  for (const auto& [id, hash] : incomplete) {
    // An unset variable is written as <unset>, so the trace tells it apart from an empty one.
    SCOPED_TRACE(id.value_or("<unset>") + " / " + hash.value_or("<unset>"));
    testing::ScopedEnv id_env("CORVANE_TELEGRAM_API_ID", id);
    testing::ScopedEnv hash_env("CORVANE_TELEGRAM_API_HASH", hash);
    const auto result = run("telegram-setup", FULL_BUNDLE);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, TELEGRAM_REFUSAL);
  }
}

// A value the person can correct, or a failure of the sign-in itself, ends
// on the one Telegram failure line, never as a fatal error.
TEST_F(SignInRuns, TelegramFailuresReadLikeEveryOtherSignInFailure) {
  // The hash is valid throughout, which leaves the id or the setup itself as the only cause of
  // failure.
  testing::ScopedEnv hash("CORVANE_TELEGRAM_API_HASH", "abc");
  const std::string correct_it = ". Set it to your Telegram application's api_id (a number) and run this again.\n";
  // The second id is a proper decimal number and would even fit a signed 64-bit integer, whose
  // maximum is 9223372036854775807, so the accepted range is narrower than that. No setup is
  // registered yet, so these messages also show that the id is checked before a missing sign-in is
  // reported.
  for (const auto& [id, reason] : std::vector<std::pair<std::string, std::string>>{
           {"abc", "CORVANE_TELEGRAM_API_ID is not a decimal integer: 'abc'"},
           {"1234567890123456789", "CORVANE_TELEGRAM_API_ID is out of range: '1234567890123456789'"}}) {
    SCOPED_TRACE(id);
    testing::ScopedEnv id_env("CORVANE_TELEGRAM_API_ID", id);
    const auto result = run("telegram-setup", json::object());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Telegram setup failed: " + reason + correct_it);
  }

  testing::ScopedEnv id("CORVANE_TELEGRAM_API_ID", "12345");
  // With a valid id the setup is reached, and its exception message is printed unchanged, without
  // the advice about correcting the id.
  register_telegram_setup([](const web::TelegramAppCredentials&, const fs::path&, std::istream&, std::ostream&) {
    throw RuntimeError("Could not load TDLib's JSON library from /nowhere/libtdjson.so.");
  });
  const auto result = run("telegram-setup", json::object());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "Telegram setup failed: Could not load TDLib's JSON library from /nowhere/libtdjson.so.\n");
}

// A registration in place but no sign-in in this build: a plain failure
// line, never a success.
TEST_F(SignInRuns, AServiceWithoutItsSignInInThisBuildFails) {
  testing::ScopedEnv id("CORVANE_TELEGRAM_API_ID", "12345");
  testing::ScopedEnv hash("CORVANE_TELEGRAM_API_HASH", "abc");
  // Looping over SIGN_IN_FLAGS brings a newly added flag under this test without a change here.
  // The full bundle and the two variables satisfy each registration check, so the absent sign-in
  // is the only reason left to fail.
  for (const auto& flag : SIGN_IN_FLAGS) {
    SCOPED_TRACE(flag.flag);
    const std::string service(flag.service);
    const auto result = run(std::string(flag.flag), FULL_BUNDLE);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    // Telegram's prefix has no "OAuth" in it. For drive-oauth the whole line is "Drive OAuth setup
    // failed: Drive sign-in is not available in this build."
    const std::string prefix = flag.flag == "telegram-setup" ? "Telegram setup failed: " : service + " OAuth setup failed: ";
    EXPECT_EQ(result.err, prefix + service + " sign-in is not available in this build.\n");
  }
}

TEST_F(SignInRuns, GoogleSignInPrintsWhatTheCheckReturned) {
  json seen_config;
  fs::path seen_token;
  std::function<std::string()> authorize;
  // Google sign-ins work in two steps: this callback receives the configuration and token path and
  // returns an object holding the authorize function. It copies authorize at the moment it is
  // called, so assigning a new function below changes the next run without registering again.
  register_google_sign_in("gmail", [&](const json& config, const fs::path& token) {
    seen_config = config;
    seen_token = token;
    return GoogleSignIn{authorize};
  });

  authorize = [] { return std::string("ann@example.com"); };
  auto result = run("gmail-oauth", FULL_BUNDLE);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "Gmail OAuth complete. Authorized as: ann@example.com\n");
  EXPECT_EQ(result.err, "");
  // The bundle's google section is passed on whole, wrapped under the key "installed".
  EXPECT_EQ(seen_config, json({{"installed", FULL_BUNDLE["google"]}}));
  EXPECT_EQ(seen_token, data_root() / "credentials" / "token.json");

  // The prefix is added even though the message already says that the sign-in failed. The return
  // type is written out because a lambda that only throws would otherwise be deduced to return
  // void.
  authorize = []() -> std::string { throw ServiceClientError("Gmail sign-in failed: access_denied"); };
  result = run("gmail-oauth", FULL_BUNDLE);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Gmail OAuth setup failed: Gmail sign-in failed: access_denied\n");

  // Whatever else ends the sign-in takes the same form.
  authorize = []() -> std::string { throw std::runtime_error("browser vanished"); };
  result = run("gmail-oauth", FULL_BUNDLE);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "Gmail OAuth setup failed: browser vanished\n");

  // Only the service that registered runs.
  result = run("drive-oauth", FULL_BUNDLE);
  // Drive reads the same google section as Gmail, yet Gmail's registration does not serve it:
  // sign-ins are looked up per service.
  EXPECT_EQ(result.err, "Drive OAuth setup failed: Drive sign-in is not available in this build.\n");
}

TEST_F(SignInRuns, OAuthServicesPrintWhatTheTokenRecordReached) {
  web::SlackSignIn slack;
  web::SalesforceSignIn salesforce;
  web::AtlassianSignIn atlassian;
  // Each callback copies the request it received for the checks below and returns a token record.
  // This record also holds an access token, and the exact comparison of the output shows that only
  // the workspace name is printed.
  register_slack_sign_in([&](const web::SlackSignIn& request) {
    slack = request;
    return json{{"team_name", "Acme"}, {"access_token", "xoxp"}};
  });
  register_salesforce_sign_in([&](const web::SalesforceSignIn& request) {
    salesforce = request;
    return json{{"instance_url", "https://acme.my.salesforce.com"}};
  });
  register_atlassian_sign_in([&](const web::AtlassianSignIn& request) {
    atlassian = request;
    return json{{"site_url", "https://acme.atlassian.net"}};
  });

  struct Case {
    std::string flag;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"slack-oauth", "Slack OAuth complete. Authorized for workspace: Acme\n"},
      {"salesforce-oauth", "Salesforce OAuth complete. Authorized for instance: https://acme.my.salesforce.com\n"},
      {"atlassian-oauth", "Atlassian OAuth complete. Authorized for site: https://acme.atlassian.net\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    const auto result = run(c.flag, FULL_BUNDLE);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
  }
  EXPECT_EQ(slack.client_id, "s-id");
  EXPECT_EQ(slack.client_secret, "s-secret");
  EXPECT_EQ(slack.token_file, data_root() / "credentials" / "slack_token.json");
  EXPECT_EQ(slack.user_scopes, json({"search:read"}));
  EXPECT_EQ(salesforce.consumer_key, "sf-key");
  EXPECT_EQ(salesforce.consumer_secret, "sf-secret");
  // The salesforce section in FULL_BUNDLE has no login_url, so this is the default.
  EXPECT_EQ(salesforce.login_url, "https://login.salesforce.com");
  EXPECT_EQ(salesforce.token_file, data_root() / "credentials" / "salesforce_token.json");
  EXPECT_EQ(atlassian.client_id, "a-id");
  EXPECT_EQ(atlassian.token_file, data_root() / "credentials" / "atlassian_token.json");
  // Only checks that a chooser is supplied; AtlassianAsksOnTheTerminalWhenSitesDiffer calls it.
  EXPECT_TRUE(static_cast<bool>(atlassian.pick_site));

  // The section's own values where it has them; no scopes when it has none.
  json bundle = FULL_BUNDLE;
  bundle["salesforce"]["login_url"] = "https://test.salesforce.com";
  bundle["slack"].erase("user_scopes");
  // The results are not needed, only the requests. Each callback assigns the whole request, so
  // scopes left from the first run cannot survive into the check that there are none.
  run("salesforce-oauth", bundle);
  run("slack-oauth", bundle);
  EXPECT_EQ(salesforce.login_url, "https://test.salesforce.com");
  EXPECT_FALSE(slack.user_scopes.has_value());
}

// The module's own error and one that reached it from below (no network:
// the HTTP client's) end the same way, for every service.
TEST_F(SignInRuns, EverySignInFailureIsOneFailureLine) {
  // Captured by reference in the three callbacks, so each case below swaps in its own exception
  // without registering anything again.
  std::function<void()> fail;
  register_slack_sign_in([&](const web::SlackSignIn&) -> json {
    fail();
    return json::object();
  });
  register_salesforce_sign_in([&](const web::SalesforceSignIn&) -> json {
    fail();
    return json::object();
  });
  register_atlassian_sign_in([&](const web::AtlassianSignIn&) -> json {
    fail();
    return json::object();
  });
  struct Case {
    const char* name;
    std::function<void()> fail;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"own error", [] { throw ServiceClientError("sign-in failed: the browser flow was cancelled"); },
       "sign-in failed: the browser flow was cancelled"},
      {"no network",
       [] { throw HttpClientError("The POST request to https://slack.com failed: Could not resolve host."); },
       "The POST request to https://slack.com failed: Could not resolve host."},
  };
  for (const auto& c : cases) {
    fail = c.fail;
    for (const std::string service : {"Slack", "Salesforce", "Atlassian"}) {
      SCOPED_TRACE(std::string(c.name) + " " + service);
      std::string flag = service + "-oauth";
      // The flag is the service name in lower case: "Slack" gives "Slack-oauth" and then
      // "slack-oauth". The names used here have a single capital, so changing the first letter is
      // enough.
      flag[0] = static_cast<char>(std::tolower(flag[0]));
      const auto result = run(flag, FULL_BUNDLE);
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, service + " OAuth setup failed: " + c.reason + "\n");
    }
  }
}

// A sign-in that could open no browser prints its address on the terminal
// and goes on waiting; the address is a line of its own.
TEST_F(SignInRuns, AnAddressNoBrowserOpenedIsPrinted) {
  const std::string url = "https://slack.example/oauth/v2/authorize?client_id=s-id&state=abc";
  register_slack_sign_in([&](const web::SlackSignIn&) {
    // A true result means that someone was listening, which holds while run_sign_in is running.
    // The 180 seconds appear in the message as 3 minutes, and the port appears in both the
    // callback address and the ssh example.
    EXPECT_TRUE(tell_sign_in_address({url, 53682, std::chrono::seconds(180)}));
    return json{{"team_name", "Acme"}};
  });
  const auto result = run("slack-oauth", FULL_BUNDLE);
  EXPECT_EQ(result.status, 0);
  // The address goes to standard error, so standard output carries the result line alone.
  EXPECT_EQ(result.out, "Slack OAuth complete. Authorized for workspace: Acme\n");
  EXPECT_EQ(result.err,
            "No browser could be opened on this machine. To finish the Slack sign-in, open this address in a "
            "browser within 3 minutes:\n" + url +
                "\nIt sends the browser back to 127.0.0.1:53682, so use a browser on this machine, or from another "
                "computer forward that port first: ssh -L 53682:127.0.0.1:53682 <this machine>\n");
  // Outside the run nobody is told.
  EXPECT_FALSE(tell_sign_in_address({url, 53682, std::chrono::seconds(180)}));
}

TEST_F(SignInRuns, AtlassianAsksOnTheTerminalWhenSitesDiffer) {
  register_atlassian_sign_in([](const web::AtlassianSignIn& request) {
    // The chooser gets the full list of records and returns the chosen record, from which the
    // callback takes the url that ends up in the output.
    const json site = request.pick_site(json::array({{{"id", "1"}, {"url", "https://one.atlassian.net"}},
                                                     {{"id", "2"}, {"url", "https://two.atlassian.net"}}}));
    return json{{"site_url", site["url"]}};
  });
  // 7 is out of range and x is not a number, so each leads to another question; 1 then picks the
  // second site because the list counts from 0.
  const auto result = run("atlassian-oauth", FULL_BUNDLE, "7\nx\n1\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_THAT(result.out, HasSubstr("Invalid choice, try again.\nChoose a site [0-1]: "));
  EXPECT_THAT(result.out, ::testing::EndsWith("Atlassian OAuth complete. Authorized for site: "
                                               "https://two.atlassian.net\n"));
}

TEST_F(SignInRuns, TelegramSetupSavesTheSession) {
  testing::ScopedEnv id("CORVANE_TELEGRAM_API_ID", "12345");
  testing::ScopedEnv hash("CORVANE_TELEGRAM_API_HASH", "abc");
  web::TelegramAppCredentials seen_app;
  fs::path seen_session;
  // This callback returns nothing, so finishing without an exception is what counts as success.
  // The path in the output is the one run_sign_in itself passed in.
  register_telegram_setup([&](const web::TelegramAppCredentials& app, const fs::path& session, std::istream&,
                              std::ostream&) {
    seen_app = app;
    seen_session = session;
  });
  // An empty bundle is enough, because Telegram takes its credentials from the environment.
  const auto result = run("telegram-setup", json::object());
  EXPECT_EQ(result.status, 0);
  const fs::path session = data_root() / "credentials" / "telegram.session";
  EXPECT_EQ(result.out, "Telegram session saved to " + session.string() + "\n");
  EXPECT_EQ(seen_session, session);
  EXPECT_EQ(seen_app.api_id, 12345);
  EXPECT_EQ(seen_app.api_hash, "abc");
}

TEST(AtlassianSiteChooser, PicksWithoutAskingOrAsksUntilValid) {
  // The ids all differ, so a check on the id tells exactly which record was returned, even between
  // records that share a url.
  const json one = {{"url", "https://one.atlassian.net"}, {"id", "a"}};
  const json one_again = {{"url", "https://one.atlassian.net"}, {"id", "b"}};
  const json two = {{"url", "https://two.atlassian.net"}, {"id", "c"}};
  const json no_url = {{"id", "d"}};
  const json empty_url = {{"url", ""}, {"id", "e"}};
  // Printed once, before the first question. The site without a url is shown as "?" and can still
  // be chosen.
  const std::string listing =
      "Multiple Atlassian sites are accessible with this account:\n  [0] https://one.atlassian.net\n"
      "  [1] https://two.atlassian.net\n  [2] ?\n";
  const std::string prompt = "Choose a site [0-2]: ";
  const std::string invalid = "Invalid choice, try again.\n";

  struct Case {
    std::string name;
    json sites;
    std::string input;
    std::string picked_id;
    std::string out;
  };
  // Nothing is asked when the records amount to one site, and the first record wins. A missing url
  // and an empty one count as the same. In the last case 7, x, -1, a blank line and 1.0 are five
  // invalid answers, hence five repeats of the message and prompt before 0 is accepted.
  const std::vector<Case> cases = {
      {"a single record", json::array({one}), "", "a", ""},
      {"one site reached twice", json::array({one, one_again}), "", "a", ""},
      {"missing and empty urls are one", json::array({no_url, empty_url}), "", "d", ""},
      {"answer stripped", json::array({one, two, no_url}), "  1 \n", "c", listing + prompt},
      {"last index", json::array({one, two, no_url}), "2\n", "d", listing + prompt},
      {"re-asked until valid", json::array({one, two, no_url}), "7\nx\n-1\n\n1.0\n0\n", "a",
       listing + prompt + (invalid + prompt) + (invalid + prompt) + (invalid + prompt) + (invalid + prompt) +
           (invalid + prompt)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.input);
    std::ostringstream out;
    EXPECT_EQ(cli_pick_atlassian_resource(c.sites, in, out).value("id", ""), c.picked_id);
    EXPECT_EQ(out.str(), c.out);
  }
}

// No answer can be had from an empty list or from input that has ended, so the chooser throws.
// With "9\n" the bad answer leads to a second question, and the end of input there must stop the
// loop instead of repeating it for ever.
TEST(AtlassianSiteChooser, FailsWithoutSitesOrWhenInputEnds) {
  const json sites = json::array({{{"url", "https://one.atlassian.net"}}, {{"url", "https://two.atlassian.net"}}});
  for (const auto& [list, input] : std::vector<std::pair<json, std::string>>{
           {json::array(), ""}, {sites, ""}, {sites, "9\n"}}) {
    SCOPED_TRACE(list.dump() + " " + input);
    std::istringstream in(input);
    std::ostringstream out;
    EXPECT_THROW(cli_pick_atlassian_resource(list, in, out), RuntimeError);
  }
}

}  // namespace
}  // namespace corvane::daemon
