// The settings controller's connector actions with fake sign-in hooks:
// switching connectors and the rebuild that follows, the sign-in dispatch
// with its registration refusals, busy marks and failure texts, the
// Atlassian site picker, and the Telegram phone, code and password steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "corvane/approvals/approval_ui.hpp"
#include "corvane/approvals/approvals.hpp"
#include "corvane/errors.hpp"
#include "corvane/net/sign_in_address.hpp"
#include "corvane/web/approvals/web_approval_ui.hpp"
#include "corvane/web/prompt_waits.hpp"
#include "corvane/install/paths.hpp"
#include "corvane/web/settings_controller_fixture.hpp"
#include "test_support.hpp"

namespace corvane::web {
namespace {

using namespace testing;

// Slack has no client_secret here and Salesforce no consumer_secret, so tests can show that a
// missing optional secret reaches the sign-in hook as an empty string. Telegram has no section,
// because its app credentials come from environment variables.
const json FULL_BUNDLE = {
    {"version", 1},
    {"google", {{"client_id", "g-id"}, {"client_secret", "g-secret"}}},
    {"slack", {{"client_id", "s-id"}}},
    {"salesforce", {{"consumer_key", "sf-key"}}},
    {"atlassian", {{"client_id", "a-id"}, {"client_secret", "a-secret"}}},
};

// Lets a job block until the test releases it.
struct Gate {
  // Must stay declared before wait: members are initialised in declaration order, and wait's
  // initialiser takes its future from this promise.
  std::promise<void> opened;
  // A shared_future, since its wait() is const and leaves the future usable, so a hook lambda can
  // block on it through a captured Gate without consuming it.
  std::shared_future<void> wait = opened.get_future().share();
};

// Follows one switch off and back on. The setting is written at once, while the connector set
// changes later through a queued rebuild, so the test looks at the state before and after that
// completion has run.
TEST_F(SettingsControllerTest, DisablingAConnectorRebuildsAndTellsTheClient) {
  int changed = 0;
  make({"gmail", "slack"});
  // Set after make(), because the listener belongs to the controller that make() creates.
  controller_->set_connectors_changed_listener([&] { ++changed; });
  *built_ = {"gmail"};
  // The answer mixes two sources: enabled comes from the settings just written, authed from the
  // connectors of the last build. Slack therefore reads as disabled but still signed in until the
  // rebuild lands.
  const ordered_json answer = controller_->disable_connector("slack");
  EXPECT_EQ(stored()["connectors"]["slack"]["enabled"], false);
  EXPECT_EQ(connector_row(answer, "slack")["enabled"], false);
  EXPECT_EQ(connector_row(answer, "slack")["authed"], true);  // the rebuild has not completed yet

  // Runs the rebuild's completion on the test thread. The connector swap, the listener call and
  // the push all happen inside it, so the checks below need no further waiting.
  ASSERT_TRUE(queue_->run(1));
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(*build_calls_, 1);
  ASSERT_EQ(pushes_->size(), 1u);
  EXPECT_EQ(connector_row(pushes_->back(), "slack")["authed"], false);
  EXPECT_TRUE(connector_row(pushes_->back(), "slack")["blocked_by"].is_null());
  // The host's set is replaced by what the build returned, not merged with it: slack was there
  // from make() and is gone now.
  EXPECT_EQ(host_.connectors()->size(), 1u);
  EXPECT_EQ(host_.connectors()->count("gmail"), 1u);

  *built_ = {"gmail", "slack"};
  // Same path in the other direction; the counter reaching 2 shows that each of the two switches
  // led to one listener call.
  controller_->enable_connector("slack");
  EXPECT_EQ(stored()["connectors"]["slack"]["enabled"], true);
  ASSERT_TRUE(queue_->run(1));
  EXPECT_EQ(changed, 2);
  EXPECT_EQ(connector_row(pushes_->back(), "slack")["authed"], true);
}

// A connector name would become a key in the settings file, so a name without a row on the page
// must be refused before anything is written or started.
TEST_F(SettingsControllerTest, UnknownConnectorNamesChangeNothing) {
  make();
  // apps_script is a connector the status knows but the page has no row for; Gmail shows that
  // matching is case-sensitive; gmail.enabled and ../etc would be harmful if names were used as a
  // key path or a file path.
  for (const std::string name : {"apps_script", "Gmail", "", "gmail.enabled", "../etc"}) {
    SCOPED_TRACE(name);
    controller_->enable_connector(name);
    controller_->disable_connector(name);
    controller_->authenticate_connector(name);
    // No settings file exists at the start, so one unwanted write, whatever it held, would be seen
    // as the file appearing.
    EXPECT_FALSE(std::filesystem::exists(config_path_));
  }
  // Telegram is a known connector, but it signs in by phone, code and password steps. The general
  // sign-in call leaves it alone, without an error.
  controller_->authenticate_connector("telegram");
  EXPECT_EQ(controller_->snapshot()["error"], "");
  // One wait at the end covers every call above: a rebuild or sign-in started by one of them would
  // have delivered a completion within this second.
  EXPECT_FALSE(queue_->run(1, std::chrono::seconds(1)));
}

// A build that throws has produced no set to swap in, so the old connectors and the old failure
// reasons both have to stay.
TEST_F(SettingsControllerTest, FailedRebuildKeepsThePreviousConnectors) {
  hooks_.build_connectors = [](const ordered_json&, const json&) -> ConnectorBuild {
    throw RuntimeError("Token store unreadable.");
  };
  int changed = 0;
  // Seeds the state of an earlier build: gmail was built, and drive failed with a recorded reason.
  make({"gmail"}, {{"drive", "not_authenticated"}});
  controller_->set_connectors_changed_listener([&] { ++changed; });
  controller_->refresh_connectors();
  ASSERT_TRUE(queue_->run(1));
  // The listener stands for a changed connector set, so it stays silent, although the page still
  // gets its one push after the attempt.
  EXPECT_EQ(changed, 0);
  ASSERT_EQ(pushes_->size(), 1u);
  EXPECT_EQ(connector_row(pushes_->back(), "gmail")["authed"], true);
  EXPECT_EQ(connector_row(pushes_->back(), "drive")["blocked_by"], "not_authenticated");
  EXPECT_EQ(pushes_->back()["error"], "");
}

// A bundle that cannot be loaded does not stop the rebuild. It runs as if nothing were registered,
// and its result counts like that of any other build.
TEST_F(SettingsControllerTest, RebuildUsesAnEmptyBundleWhenItIsBroken) {
  hooks_.load_org_config = []() -> json { throw ConfigurationError("Bundle signature mismatch."); };
  auto seen = std::make_shared<json>();
  hooks_.build_connectors = [seen](const ordered_json&, const json& org) {
    *seen = org;
    ConnectorBuild build;
    // The build returns normally, with no connectors and one failure. That is different from
    // throwing: this result replaces the old state.
    build.failures["gmail"] = "no_org_config";
    return build;
  };
  make({"gmail"}).refresh_connectors();
  ASSERT_TRUE(queue_->run(1));
  // The builder gets an empty object and not null, so it can look up sections without a special
  // case.
  EXPECT_EQ(*seen, json::object());
  // gmail was built before and is dropped now, because this rebuild succeeded; compare the
  // throwing build in the previous test, which keeps it.
  EXPECT_FALSE(controller_->any_connector_authenticated());
  EXPECT_EQ(connector_row(pushes_->back(), "gmail")["blocked_by"], "no_org_config");
}

// The registration is checked before a job starts. A refusal therefore comes back in the direct
// answer, with no busy mark, no queued completion and the reason on the connector's own row.
TEST_F(SettingsControllerTest, SignInWithoutTheAppRegistrationStartsNothing) {
  struct Case {
    std::string connector;
    json bundle;
    std::string error;
  };
  // Without a bundle the page says where one goes and what it needs; with
  // one, what the bundle lacks.
  const auto no_bundle = [](const std::string& service, const std::string& section) {
    // Builds the expected advice from the service name and its section. The article follows the
    // section, so atlassian gets "an" and google gets "a", and the path comes from org_dir() to
    // match the directory the test runs in.
    return "No organization config bundle is installed, so " + service + " has no OAuth app to sign in with. Write "
           "one to " + (org_dir() / "org_config.json").string() + (section == "atlassian" ? " with an \"" : " with a \"") +
           section + "\" section holding the "
           "client_id and client_secret of an app of your own (the README's \"Trying a connector: Gmail\" shows one), "
           "or install one with \"Install Organization Config\u2026\" on the General tab of Corvane's settings page.";
  };
  // Covers three situations: no bundle at all, a section that lacks a required key, and a bundle
  // without the section. An empty string counts as missing, as the tasks case shows. Google needs
  // both client_id and client_secret, and Salesforce's key is called consumer_key.
  const std::vector<Case> cases = {
      {"gmail", json::object(), no_bundle("Google", "google")},
      {"confluence", json::object(), no_bundle("Atlassian", "atlassian")},
      {"drive", {{"google", {{"client_id", "g-id"}}}},
       "The 'google' section of the installed organization config bundle has no client_secret."},
      {"tasks", {{"google", {{"client_id", "g-id"}, {"client_secret", ""}}}},
       "The 'google' section of the installed organization config bundle has no client_secret."},
      {"slack", {{"slack", {{"client_secret", "s"}}}},
       "The 'slack' section of the installed organization config bundle has no client_id."},
      {"salesforce", {{"salesforce", {{"consumer_secret", "s"}}}},
       "The 'salesforce' section of the installed organization config bundle has no consumer_key."},
      {"jira", {{"atlassian", {{"client_id", ""}}}},
       "The 'atlassian' section of the installed organization config bundle has no client_id."},
      {"jira", {{"google", {{"client_id", "g-id"}, {"client_secret", "g"}}}},
       "The installed organization config bundle has no 'atlassian' section (with client_id)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connector);
    // The bundle is set first and a new controller is made for each case, so a reason left on a
    // row by the previous case cannot satisfy this one.
    use_bundle(c.bundle);
    corvane::testing::LogCapture logs;
    const ordered_json state = make().authenticate_connector(c.connector);
    // The reason is the row's, not the page's, and it is logged once.
    EXPECT_EQ(state["error"], "");
    EXPECT_EQ(connector_row(state, c.connector)["sign_in_error"], c.error);
    // Looks at a row of a different service, which must stay clean. Salesforce serves for this
    // except in its own case, where gmail takes its place.
    EXPECT_EQ(connector_row(state, c.connector == "salesforce" ? "gmail" : "salesforce")["sign_in_error"], "");
    const auto lines = logs.lines();
    // The capture is new in each round, so a count of exactly one means that this single refusal
    // wrote one line, not that earlier rounds added up.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& line) { return line.find(c.error) != std::string::npos; }),
              1);
    // The mark would otherwise stay for good, since a refused sign-in has no completion that could
    // clear it.
    for (const auto& row : state["connectors"]) EXPECT_EQ(row["busy"], false) << row["key"];
  }
  EXPECT_FALSE(queue_->run(1, std::chrono::seconds(1)));
}

// Once a job has started, its failure arrives as a completion: the exception's text gets the
// service's name in front, goes to the affected rows, and the busy marks are cleared in the same
// push.
TEST_F(SettingsControllerTest, FailedSignInNamesTheServiceAndClearsTheBusyMark) {
  use_bundle(FULL_BUNDLE);
  hooks_.google_sign_in = [](const std::string&, const json&, const std::filesystem::path&) -> std::string {
    throw RuntimeError("The browser sign-in timed out.");
  };
  hooks_.atlassian_sign_in = [](const AtlassianSignIn&) { throw RuntimeError("Token exchange refused."); };
  struct Case {
    std::string connector;
    // The rows one sign-in occupies. Jira and Confluence share a single Atlassian sign-in, so
    // starting either marks both, and a failure is written on both.
    std::vector<std::string> busy;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"drive", {"drive"}, "Drive authentication failed: The browser sign-in timed out."},
      {"contacts", {"contacts"}, "Contacts authentication failed: The browser sign-in timed out."},
      {"confluence", {"jira", "confluence"}, "Atlassian authentication failed: Token exchange refused."},
      // Hooks this build lacks fail through the same path.
      {"slack", {"slack"}, "Slack authentication failed: Slack sign-in is not available in this build."},
      {"salesforce", {"salesforce"},
       "Salesforce authentication failed: Salesforce sign-in is not available in this build."},
  };
  // One controller serves the whole table, so pushes add up across cases. That is why the loop
  // compares against the count taken before each start.
  make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connector);
    const std::size_t pushed = pushes_->size();
    const ordered_json started = controller_->authenticate_connector(c.connector);
    for (const auto& name : c.busy) EXPECT_EQ(connector_row(started, name)["busy"], true) << name;
    ASSERT_TRUE(queue_->run(1));
    // Exactly one push for a failure. A successful sign-in would start a rebuild with a completion
    // of its own.
    ASSERT_EQ(pushes_->size(), pushed + 1);
    for (const auto& name : c.busy) EXPECT_EQ(connector_row(pushes_->back(), name)["sign_in_error"], c.error) << name;
    for (const auto& row : pushes_->back()["connectors"]) EXPECT_EQ(row["busy"], false) << row["key"];
  }
  // With the hook empty, Google sign-ins take the same failure path as Slack and Salesforce above,
  // and the text names the connector, Gmail, and not the company.
  hooks_.google_sign_in = nullptr;
  make().authenticate_connector("gmail");
  ASSERT_TRUE(queue_->run(1));
  EXPECT_EQ(connector_row(pushes_->back(), "gmail")["sign_in_error"],
            "Gmail authentication failed: Gmail sign-in is not available in this build.");
  // Six failed sign-ins have run by now and none has started a rebuild, since no new token was
  // stored that a build could pick up.
  EXPECT_EQ(*build_calls_, 0);
}

// Slack's failure stays on Slack's row; a new Gmail attempt starts with no
// reason shown, and ends with only its own; success clears it.
TEST_F(SettingsControllerTest, ASignInErrorBelongsToItsConnectorAndAttempt) {
  // Holds a Google section alone, so Slack is refused at once without a job while Gmail gets as
  // far as its hook.
  use_bundle({{"google", {{"client_id", "g-id"}, {"client_secret", "g"}}}});
  // The script for two Gmail attempts, used up from the front: the first throws its text, the
  // empty second one stands for success.
  auto outcomes = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"first refusal", ""});
  hooks_.google_sign_in = [outcomes](const std::string&, const json&, const std::filesystem::path&) {
    const std::string next = outcomes->front();
    outcomes->erase(outcomes->begin());
    if (!next.empty()) throw RuntimeError(next);
    return std::string("me@example.com");
  };
  make();
  corvane::testing::LogCapture logs;
  const std::string slack = "The installed organization config bundle has no 'slack' section (with client_id).";
  EXPECT_EQ(connector_row(controller_->authenticate_connector("slack"), "slack")["sign_in_error"], slack);

  // This answer is made before the job's completion has run, so it shows what the start itself
  // did: Gmail's row has no reason and the page has no error.
  const ordered_json first = controller_->authenticate_connector("gmail");
  EXPECT_EQ(first["error"], "");
  EXPECT_EQ(connector_row(first, "gmail")["sign_in_error"], "");
  ASSERT_TRUE(queue_->run(1));
  EXPECT_EQ(connector_row(pushes_->back(), "gmail")["sign_in_error"], "Gmail authentication failed: first refusal");
  EXPECT_EQ(connector_row(pushes_->back(), "slack")["sign_in_error"], slack);

  const ordered_json second = controller_->authenticate_connector("gmail");
  EXPECT_EQ(connector_row(second, "gmail")["sign_in_error"], "") << "a new attempt starts clean";
  *built_ = {"gmail"};
  // Two completions are needed before the row reads as signed in: the first ends the sign-in and
  // starts the rebuild, the second brings in the built gmail.
  ASSERT_TRUE(queue_->run(2));  // the sign-in, then its rebuild
  EXPECT_EQ(connector_row(pushes_->back(), "gmail")["sign_in_error"], "");
  EXPECT_EQ(connector_row(pushes_->back(), "gmail")["authed"], true);
  // Neither Gmail's failure nor its success may touch Slack's reason, because Slack has not been
  // tried again.
  EXPECT_EQ(connector_row(pushes_->back(), "slack")["sign_in_error"], slack);

  std::vector<std::string> failures;
  for (const auto& line : logs.lines()) {
    if (line.find("Sign-in from the settings page failed: ") != std::string::npos) failures.push_back(line);
  }
  // Two log lines for three attempts, in order: Slack's refusal, then Gmail's failure. The
  // successful attempt adds none.
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_NE(failures[0].find(slack), std::string::npos);
  EXPECT_NE(failures[1].find("Gmail authentication failed: first refusal"), std::string::npos);
}

// A sign-in that could open no browser on this machine shows its address
// on the rows it keeps busy, for as long as it waits; it goes with the job.
TEST_F(SettingsControllerTest, TheAddressOfASignInWithoutABrowserIsShownWhileItWaits) {
  use_bundle(FULL_BUNDLE);
  auto gate = std::make_shared<Gate>();
  const std::string url = "https://auth.atlassian.example/authorize?state=abc";
  // Reports the address from inside the job and then blocks, as a sign-in would while it waits for
  // the person. If nothing receives the address it throws, so the test fails with a reason instead
  // of waiting.
  hooks_.atlassian_sign_in = [gate, url](const AtlassianSignIn&) {
    if (!tell_sign_in_address({url, 53684, std::chrono::seconds(180)})) throw RuntimeError("nobody to tell");
    gate->wait.wait();
  };
  make();
  controller_->authenticate_connector("confluence");
  // The gate is still closed, so the one completion that can arrive is the address; the sign-in
  // cannot have finished yet.
  ASSERT_TRUE(queue_->run(1));  // the address reaches the loop
  ASSERT_EQ(pushes_->size(), 1u);
  // The wait is turned into words for the page, 180 seconds becoming "3 minutes", while the port
  // stays a number.
  const ordered_json expected = {{"url", url}, {"port", 53684}, {"wait", "3 minutes"}};
  for (const std::string name : {"jira", "confluence"}) {
    EXPECT_EQ(connector_row(pushes_->back(), name)["sign_in_address"], expected) << name;
    EXPECT_EQ(connector_row(pushes_->back(), name)["busy"], true) << name;
  }
  EXPECT_TRUE(connector_row(pushes_->back(), "slack")["sign_in_address"].is_null());

  // Opened after the checks above, because the sign-in's end removes the address they look for.
  gate->opened.set_value();
  ASSERT_TRUE(queue_->run(2));  // the sign-in's completion, then its rebuild
  for (const std::string name : {"jira", "confluence"}) {
    EXPECT_TRUE(connector_row(pushes_->back(), name)["sign_in_address"].is_null()) << name;
  }
  EXPECT_EQ(pushes_->back()["error"], "");
}

TEST_F(SettingsControllerTest, SuccessfulSignInRebuildsWhileBusyMarksLastOnlyAsLongAsTheJob) {
  use_bundle(FULL_BUNDLE);
  auto gate = std::make_shared<Gate>();
  // The hook fills this on the job's thread. The test reads it after the sign-in's completion has
  // run, so the copy is finished by then.
  auto request = std::make_shared<AtlassianSignIn>();
  hooks_.atlassian_sign_in = [gate, request](const AtlassianSignIn& r) {
    *request = r;
    gate->wait.wait();
  };
  make();
  controller_->install_org_config_bytes("not json");  // leaves an error for the success to clear
  ASSERT_NE(controller_->snapshot()["error"], "");
  *built_ = {"jira", "confluence"};
  const ordered_json started = controller_->authenticate_connector("jira");
  EXPECT_EQ(connector_row(started, "jira")["busy"], true);
  EXPECT_EQ(connector_row(started, "confluence")["busy"], true);
  // A separate snapshot shows the mark too, so it is kept in the controller and is not just part
  // of the answer to the start call.
  EXPECT_EQ(connector_row(controller_->snapshot(), "confluence")["busy"], true);
  gate->opened.set_value();

  ASSERT_TRUE(queue_->run(2));  // the sign-in, then the rebuild it starts
  // Two completions but one push: the sign-in's success leaves the push to the rebuild, so the
  // page sees the mark go and the connectors become signed in together.
  ASSERT_EQ(pushes_->size(), 1u);
  // The success also clears the page error that the rejected bundle bytes left above.
  EXPECT_EQ(pushes_->back()["error"], "");
  for (const std::string name : {"jira", "confluence"}) {
    EXPECT_EQ(connector_row(pushes_->back(), name)["busy"], false);
    EXPECT_EQ(connector_row(pushes_->back(), name)["authed"], true);
  }
  EXPECT_EQ(request->client_id, "a-id");
  EXPECT_EQ(request->client_secret, "a-secret");
  EXPECT_EQ(request->token_file, data_dir() / "credentials" / "atlassian_token.json");
  // The request carries the site choice as a callback, which the sign-in calls with the sites it
  // has found. For a list with a single site it returns that site.
  ASSERT_TRUE(request->pick_site);
  const json only = json::array({{{"id", "site-1"}}});
  EXPECT_EQ(request->pick_site(only), only[0]);
}

TEST_F(SettingsControllerTest, SignInsReceiveTheirRegistrationAndTokenFile) {
  // A copy, because FULL_BUNDLE is const; the added scope list shows that user_scopes is handed on
  // unchanged.
  json bundle = FULL_BUNDLE;
  bundle["slack"]["user_scopes"] = {"channels:history"};
  use_bundle(bundle);
  auto google = std::make_shared<std::tuple<std::string, json, std::filesystem::path>>();
  auto slack = std::make_shared<SlackSignIn>();
  // A list and not a single request, since Salesforce signs in twice with different bundles and
  // both requests are compared below.
  auto salesforce = std::make_shared<std::vector<SalesforceSignIn>>();
  hooks_.google_sign_in = [google](const std::string& c, const json& config, const std::filesystem::path& token) {
    *google = {c, config, token};
    return std::string("ada@example.com");
  };
  hooks_.slack_sign_in = [slack](const SlackSignIn& r) { *slack = r; };
  hooks_.salesforce_sign_in = [salesforce](const SalesforceSignIn& r) { salesforce->push_back(r); };
  make();
  for (const std::string name : {"calendar", "slack", "salesforce"}) {
    controller_->authenticate_connector(name);
    // Waits for the sign-in and its rebuild before the next connector starts, so the jobs of one
    // round cannot mix with those of the next.
    ASSERT_TRUE(queue_->run(2)) << name;
  }
  use_bundle({{"salesforce", {{"consumer_key", "k"}, {"consumer_secret", "s"}, {"login_url", "https://test.example"}}}});
  make().authenticate_connector("salesforce");
  ASSERT_TRUE(queue_->run(2));

  // The hook is told which Google connector asked, and the token file carries that name, so
  // Calendar's token is kept apart from those of the other Google connectors.
  EXPECT_EQ(std::get<0>(*google), "calendar");
  // The section is wrapped under "installed", the layout Google's client files use for desktop
  // apps.
  EXPECT_EQ(std::get<1>(*google), (json{{"installed", FULL_BUNDLE["google"]}}));
  EXPECT_EQ(std::get<2>(*google), data_dir() / "credentials" / "calendar_token.json");
  EXPECT_EQ(slack->client_id, "s-id");
  EXPECT_EQ(slack->client_secret, "");
  EXPECT_EQ(slack->token_file, data_dir() / "credentials" / "slack_token.json");
  EXPECT_EQ(slack->user_scopes, json::array({"channels:history"}));
  ASSERT_EQ(salesforce->size(), 2u);
  // FULL_BUNDLE sets no login_url, so the standard Salesforce address is filled in; the second
  // bundle's own address is used instead of it.
  EXPECT_EQ((*salesforce)[0].login_url, "https://login.salesforce.com");
  EXPECT_EQ((*salesforce)[0].consumer_secret, "");
  EXPECT_EQ((*salesforce)[1].login_url, "https://test.example");
  EXPECT_EQ((*salesforce)[1].consumer_secret, "s");
  EXPECT_EQ((*salesforce)[1].token_file, data_dir() / "credentials" / "salesforce_token.json");
}

// Calls the site picker directly, without a controller. The sites have three shapes, one with id
// and url, one with an id alone and one with just a name, so the picker must cope with missing
// fields when it offers them.
class AtlassianPickerTest : public ::testing::Test {
 protected:
  // The approval UI is global state. Leaving one installed would let a later test's picker wait
  // for an answer that nobody gives.
  void TearDown() override { init_approval_ui(nullptr); }

  const json sites_ = json::array({{{"id", "a"}, {"url", "https://one.atlassian.net"}},
                                   {{"id", "b"}},
                                   {{"name", "nameless"}}});
};

TEST_F(AtlassianPickerTest, WithoutARegistryTheFirstSiteIsConnected) {
  init_approval_ui(nullptr);
  EXPECT_EQ(pick_atlassian_site(sites_), sites_[0]);
  // With no site to fall back on the result is null, so a caller has to be ready for that.
  EXPECT_TRUE(pick_atlassian_site(json::array()).is_null());
}

TEST_F(AtlassianPickerTest, PersonChoosesOnTheApprovalsPage) {
  auto clock = std::make_shared<ManualClock>();
  auto registry = std::make_shared<PendingApprovalRegistry>(ApprovalSettings{}, clock);
  init_approval_ui(std::make_shared<WebApprovalUI>(registry));
  // Answers are positions counted from 0, so "1" picks the second site. The list has positions 0
  // to 2, so "3" is outside it and falls back to the first site, as does cancelling.
  const std::vector<std::pair<std::string, json>> cases = {
      {"1", sites_[1]},
      {"2", sites_[2]},
      {"3", sites_[0]},  // outside the offered list
      {"cancel", sites_[0]},
  };
  for (const auto& [answer, expected] : cases) {
    SCOPED_TRACE(answer);
    // The picker blocks until the prompt is answered, so it runs on its own thread while the test
    // plays the person on the page.
    auto chosen = std::async(std::launch::async, [this] { return pick_atlassian_site(sites_); });
    const auto pending = wait_for_documents(*registry, 1);
    ASSERT_EQ(pending.size(), 1u);
    const std::string html = pending[0]->html();
    EXPECT_NE(html.find("Choose the Atlassian site to connect:"), std::string::npos);
    EXPECT_NE(html.find("https://one.atlassian.net"), std::string::npos);
    // Answers by the id of the prompt that was just found, which releases the picker; the get()
    // below then collects its choice.
    ASSERT_TRUE(registry->answer(pending[0]->id, answer));
    EXPECT_EQ(chosen.get(), expected);
  }
}

// Adds scripted Telegram hooks that record each call as text before deciding its outcome, so
// refused calls are in the list too and tests can compare the exact sequence.
class TelegramSignInTest : public SettingsControllerTest {
 protected:
  void SetUp() override {
    SettingsControllerTest::SetUp();
    // Captures a copy of the shared pointer and not the fixture itself, so a hook that is still
    // running does not depend on the fixture being alive.
    hooks_.telegram_send_code = [calls = calls_](const std::string& phone, const std::filesystem::path& session,
                                                 const TelegramAppCredentials& app) {
      calls->push_back("send_code " + phone + " " + session.filename().string() + " " +
                       std::to_string(app.api_id) + " " + app.api_hash);
      if (phone == "+10000000000") throw RuntimeError("PHONE_NUMBER_INVALID");
      // The later sign_in call must hand this value back, which shows that the controller keeps it
      // between the phone and code steps.
      return std::string("hash-1");
    };
    hooks_.telegram_sign_in = [calls = calls_](const std::string& phone, const std::string& code,
                                               const std::string& hash, const std::filesystem::path&,
                                               const TelegramAppCredentials&) {
      calls->push_back("sign_in " + phone + " " + code + " " + hash);
      if (code == "00000") throw RuntimeError("PHONE_CODE_INVALID");
      // A distinct exception type, because the controller treats it differently: a refused code
      // may be typed again, but a closed sign-in has to start over from the phone number.
      if (code == "closed") throw TelegramSignInClosedError("This Telegram sign-in is no longer open.");
      // The true result means a password is still required, so the dialog goes on to the password
      // step instead of finishing.
      return TelegramSignInResult{true, ""};
    };
    hooks_.telegram_sign_in_2fa = [calls = calls_](const std::string& password, const std::filesystem::path&,
                                                   const TelegramAppCredentials&) {
      calls->push_back("sign_in_2fa " + password);
      if (password == "closed") throw TelegramSignInClosedError("This Telegram sign-in is no longer open.");
      if (password != "secret") throw RuntimeError("PASSWORD_HASH_INVALID");
      return std::string("Ada Lovelace");
    };
  }

  ordered_json auth(const ordered_json& state) const { return state["telegram_auth"]; }

  // As fixture members these hold from construction to destruction, so the credentials are set
  // before SetUp runs and a test can override them for a while with a ScopedEnv of its own.
  ScopedEnv id_{"CORVANE_TELEGRAM_API_ID", "12345"};
  ScopedEnv hash_{"CORVANE_TELEGRAM_API_HASH", "abcdef"};
  std::shared_ptr<std::vector<std::string>> calls_ = std::make_shared<std::vector<std::string>>();
};

TEST_F(TelegramSignInTest, PhoneCodeAndPasswordStepsEndInARebuild) {
  make();
  // No sign-in is open, so the code is ignored: the step stays null and no error appears.
  EXPECT_EQ(auth(controller_->telegram_submit_code("12345")), (ordered_json{{"step", nullptr}, {"error", ""}}));
  EXPECT_EQ(auth(controller_->telegram_start_auth("   ")),
            (ordered_json{{"step", "phone"}, {"error", "Enter a phone number."}}));

  const ordered_json started = controller_->telegram_start_auth(" +15550100 ");
  EXPECT_EQ(auth(started), (ordered_json{{"step", "phone"}, {"error", ""}}));
  EXPECT_EQ(connector_row(started, "telegram")["busy"], true);
  ASSERT_TRUE(queue_->run(1));
  EXPECT_EQ(auth(pushes_->back()), (ordered_json{{"step", "code"}, {"error", ""}}));
  EXPECT_EQ(connector_row(pushes_->back(), "telegram")["busy"], false);

  // A password sent during the code step is dropped without an error and the step does not move.
  // The call list at the end confirms that no hook ran for it.
  EXPECT_EQ(auth(controller_->telegram_submit_2fa("secret"))["step"], "code");  // not at that step yet
  EXPECT_EQ(auth(controller_->telegram_submit_code("  ")),
            (ordered_json{{"step", "code"}, {"error", "Enter the verification code."}}));
  controller_->telegram_submit_code("00000");
  // A refused code keeps the dialog on its step with the service's own text, so the person can
  // type another without asking for a new one.
  ASSERT_TRUE(queue_->run(1));
  EXPECT_EQ(auth(pushes_->back()), (ordered_json{{"step", "code"}, {"error", "PHONE_CODE_INVALID"}}));

  controller_->telegram_submit_code(" 12345 ");
  ASSERT_TRUE(queue_->run(1));
  EXPECT_EQ(auth(pushes_->back()), (ordered_json{{"step", "password"}, {"error", ""}}));

  EXPECT_EQ(auth(controller_->telegram_submit_2fa(" \t ")),
            (ordered_json{{"step", "password"}, {"error", "Enter your two-step verification password."}}));
  controller_->telegram_submit_2fa("wrong");
  ASSERT_TRUE(queue_->run(1));
  EXPECT_EQ(auth(pushes_->back()), (ordered_json{{"step", "password"}, {"error", "PASSWORD_HASH_INVALID"}}));

  *built_ = {"telegram"};
  controller_->telegram_submit_2fa(" secret ");
  ASSERT_TRUE(queue_->run(2));  // the step, then the rebuild
  EXPECT_EQ(auth(pushes_->back()), (ordered_json{{"step", nullptr}, {"error", ""}}));
  EXPECT_EQ(connector_row(pushes_->back(), "telegram")["authed"], true);

  // Five hook calls for ten submissions: blank and out-of-turn input is missing, the spaces around
  // phone, code and password are gone, and both codes went out with the hash of the first step.
  EXPECT_EQ(*calls_, (std::vector<std::string>{"send_code +15550100 telegram.session 12345 abcdef",
                                               "sign_in +15550100 00000 hash-1", "sign_in +15550100 12345 hash-1",
                                               "sign_in_2fa wrong", "sign_in_2fa secret"}));
}

// The same failure is shown in two places. The dialog has the bare text, and the connector's row
// has it with the service's name in front.
TEST_F(TelegramSignInTest, FailedFirstStepStaysOnThePhoneStep) {
  make().telegram_start_auth("+10000000000");
  ASSERT_TRUE(queue_->run(1));
  EXPECT_EQ(auth(pushes_->back()), (ordered_json{{"step", "phone"}, {"error", "PHONE_NUMBER_INVALID"}}));
  // The row keeps the reason after the dialog is gone; a new start clears it.
  EXPECT_EQ(connector_row(pushes_->back(), "telegram")["sign_in_error"],
            "Telegram authentication failed: PHONE_NUMBER_INVALID");
  controller_->telegram_cancel_auth();
  EXPECT_EQ(connector_row(controller_->telegram_start_auth("+15550100"), "telegram")["sign_in_error"], "");
  // Collects the completion of the second start, so its job is not left pending when the test
  // ends.
  ASSERT_TRUE(queue_->run(1));
}

// Cancelling clears the dialog but does not stop a job that is already running. When that job
// completes it sets the code step again, and a second cancel, with nothing running, is the one
// that lasts.
TEST_F(TelegramSignInTest, CancelDropsTheStateButARunningFirstStepSetsItAgain) {
  make().telegram_start_auth("+15550100");
  EXPECT_EQ(auth(controller_->telegram_cancel_auth())["step"], nullptr);
  ASSERT_TRUE(queue_->run(1));
  EXPECT_EQ(auth(pushes_->back())["step"], "code");
  EXPECT_EQ(auth(controller_->telegram_cancel_auth()), (ordered_json{{"step", nullptr}, {"error", ""}}));
}

TEST_F(TelegramSignInTest, AStepOfASignInNoLongerOpenStartsTheDialogAgain) {
  // Both later steps can find the sign-in closed. A new controller per round means the second
  // round starts without the first one's dialog state.
  for (const bool at_password : {false, true}) {
    SCOPED_TRACE(at_password ? "password step" : "code step");
    make().telegram_start_auth("+15550100");
    ASSERT_TRUE(queue_->run(1));
    if (at_password) {
      controller_->telegram_submit_code("12345");
      ASSERT_TRUE(queue_->run(1));
      controller_->telegram_submit_2fa("closed");
    } else {
      controller_->telegram_submit_code("closed");
    }
    ASSERT_TRUE(queue_->run(1));
    EXPECT_EQ(auth(pushes_->back()),
              (ordered_json{{"step", "phone"}, {"error", "This Telegram sign-in is no longer open."}}));
    // The code the person types next is not sent for the closed sign-in.
    const std::size_t before = calls_->size();
    // The dialog is back at the phone step, so this code is out of turn and is dropped like other
    // input for the wrong step.
    controller_->telegram_submit_code("12345");
    EXPECT_EQ(calls_->size(), before);
  }
}

TEST_F(TelegramSignInTest, MissingCredentialsStopEveryStep) {
  make().telegram_start_auth("+15550100");
  ASSERT_TRUE(queue_->run(1));
  // Taken away in the middle of the sign-in. The code step is refused although the phone step went
  // through, so the credentials are read again at each step and not kept from the start.
  ScopedEnv no_id("CORVANE_TELEGRAM_API_ID", std::nullopt);
  const ordered_json state = controller_->telegram_submit_code("12345");
  EXPECT_EQ(state["error"], "");
  EXPECT_EQ(connector_row(state, "telegram")["sign_in_error"],
            "Telegram app credentials are missing from this build. Set CORVANE_TELEGRAM_API_ID and "
            "CORVANE_TELEGRAM_API_HASH in Corvane's environment, then restart Corvane.");
  EXPECT_EQ(connector_row(state, "telegram")["has_org"], false);
  controller_->telegram_cancel_auth();
  EXPECT_EQ(auth(controller_->telegram_start_auth("+15550100"))["step"], nullptr);
  // The one call is the first send_code; neither the code nor the second start reached a hook.
  EXPECT_EQ(calls_->size(), 1u);
}

TEST_F(TelegramSignInTest, MistypedApiIdIsSaidInTheDialog) {
  ScopedEnv bad_id("CORVANE_TELEGRAM_API_ID", "12a45");
  const ordered_json state = make().telegram_start_auth("+15550100");
  // The conversion error's own text goes on the row, without the "authentication failed" wording,
  // as no sign-in was attempted.
  EXPECT_EQ(connector_row(state, "telegram")["sign_in_error"], "CORVANE_TELEGRAM_API_ID is not a decimal integer: '12a45'");
  EXPECT_EQ(connector_row(state, "telegram")["has_org"], false);
  EXPECT_EQ(calls_->size(), 0u);
}

TEST(TelegramAppCredentials, ComeOnlyFromBothEnvironmentVariables) {
  struct Case {
    std::string name;
    std::optional<std::string> id;
    std::optional<std::string> hash;
    std::optional<std::int64_t> expected_id;
    std::string expected_error;  // the conversion error, when the id is no integer
  };
  // There are two kinds of refusal. Absent or empty values, zero and negative ids give no
  // credentials and no error, while text that is no integer, or one beyond the 64-bit range (at
  // most 9223372036854775807), throws with the value in the message.
  const std::vector<Case> cases = {
      {"both set", "12345", "abc", 12345, ""},
      {"no id", std::nullopt, "abc", std::nullopt, ""},
      {"no hash", "12345", std::nullopt, std::nullopt, ""},
      {"empty hash", "12345", "", std::nullopt, ""},
      {"id not a number", "12a45", "abc", std::nullopt, "CORVANE_TELEGRAM_API_ID is not a decimal integer: '12a45'"},
      {"id zero", "0", "abc", std::nullopt, ""},
      {"id negative", "-5", "abc", std::nullopt, ""},
      {"id too large", "99999999999999999999", "abc", std::nullopt,
       "CORVANE_TELEGRAM_API_ID is out of range: '99999999999999999999'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv id("CORVANE_TELEGRAM_API_ID", c.id);
    ScopedEnv hash("CORVANE_TELEGRAM_API_HASH", c.hash);
    if (!c.expected_error.empty()) {
      try {
        telegram_app_credentials();
        // Reached when nothing was thrown; without it a mistyped id that is accepted would pass
        // the test unnoticed.
        ADD_FAILURE() << "a mistyped id was read";
      } catch (const InvalidValueError& e) {
        EXPECT_EQ(e.what(), c.expected_error);
      }
      continue;
    }
    const auto credentials = telegram_app_credentials();
    // Stops here on a mismatch, so the block below reads expected_id and hash just when the case
    // provides both.
    ASSERT_EQ(credentials.has_value(), c.expected_id.has_value());
    if (credentials) {
      EXPECT_EQ(credentials->api_id, *c.expected_id);
      EXPECT_EQ(credentials->api_hash, *c.hash);
    }
  }
}

}  // namespace
}  // namespace corvane::web
