// Tests of org mode's settings routes behind the security-headers layer,
// with org sessions for an administrator and a person, each with their own
// settings file and audit log in a temporary layout, and an install-wide
// settings file: the sign-in redirects, the checks in their order, rules
// scoped to the person, the administrator-only privacy page and its writes.
#include "corvane/web/org/routes_org_settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "corvane/audit/audit_log.hpp"
#include "corvane/files/kept_files.hpp"
#include "corvane/layout_fixture.hpp"
#include "corvane/install/paths.hpp"
#include "corvane/policy/auto_accept.hpp"
#include "corvane/privacy/pii_detector.hpp"
#include "corvane/privacy/privacy_filter.hpp"
#include "corvane/settings/settings_yaml.hpp"
#include "corvane/web/http/org_sessions.hpp"
#include "corvane/web/http/request_layers.hpp"
#include "corvane/web/form_values.hpp"
#include "corvane/web/loop_helpers.hpp"
#include "corvane/web/org/org_install_policy.hpp"
#include "corvane/threads/worker_pool.hpp"

namespace corvane::web::org {
namespace {

using corvane::testing::form_value;
using corvane::testing::read_file;
using corvane::testing::write_file;
using nlohmann::json;
using nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::Not;

// The same scheme and host that request() puts in the Host header, so a post with this Origin
// counts as same-origin unless a test passes another.
const std::string ORIGIN = "https://corvane.example.com";
// The last field is the administrator flag: ANN gets the privacy page and its posts, BOB is
// refused both. The first field is the id that audit summaries quote, as in
// "(principal=settings-bob)".
const Principal ANN{"settings-ann", "ann@example.com", "Ann", true};
const Principal BOB{"settings-bob", "bob@example.com", "Bob", false};
// Sets the privacy group but leaves slack_privacy out, so one page shows both a configured group
// and one on its fallback. Tests of refused posts compare the file with this text byte for byte,
// so even a rewrite with equal settings would fail them.
const std::string INSTALL_YAML = "privacy:\n  default_policy: allow\npii_detection:\n  enabled: true\n";

json body_of(const HttpResponse& response) { return json::parse(response.body); }

// Requests skip the network: get() and post() build an HttpRequest by hand and serve it through
// app_, the route table inside the security-headers layer. What a request left behind is then read
// back through audit_of(), rules_of() or the install-wide file. GoogleTest makes a new fixture
// object for each test, so sessions and paths are not shared between tests.
class OrgSettingsRoutesTest : public corvane::testing::InstalledLayout {
 protected:
  void SetUp() override {
    InstalledLayout::SetUp();
    // The audit loggers and the auto-accept registry belong to the process, not the fixture, so
    // they are cleared here and again in TearDown; otherwise rules or open logs from one test
    // would show up in the next.
    reset_audit_loggers();
    policy::auto_accept_registry().reset();
    // Must come before build(), which loads this file when it creates the install-wide settings.
    write_file(install_path_, INSTALL_YAML);
    build(install_path_);
  }
  void TearDown() override {
    policy::auto_accept_registry().reset();
    reset_audit_loggers();
    InstalledLayout::TearDown();
  }

  // The settings are loaded from the member install_path_, while the parameter says where changes
  // are written. Tests use the difference: "" gives settings that can be read but have nowhere to
  // be saved, and a path that is a directory makes the write fail. A test that wants other
  // contents must rewrite install_path_ and then call build() again.
  void build(const std::filesystem::path& install_path) {
    live_ = std::make_shared<InstallWideSettings>(load_yaml_file(install_path_), install_path);
    OrgSettingsOptions options;
    // The session store is made once per fixture and handed to each build, so ann_ and bob_ stay
    // valid after a test builds the routes a second time.
    options.sessions = sessions_;
    options.install_wide = live_;
    options.workers = workers_;
    // As the daemon's loader: the person's own rule file, the install-wide policy.
    options.load_principal_settings = [live = live_] {
      // Takes the person from current_principal(), so the loader has to run inside that person's
      // scope; outside it, the rules would be bound to some other file.
      policy::init_config_path(settings_path(current_principal()));
      // Reads the settings as they stand when the loader runs, not as they were at build time, so
      // an administrator's saved change reaches later loads. The 0 returned by the callback
      // carries no meaning and is dropped.
      live->with_current([](const ordered_json& wide) {
        init_privacy_filter(wide, /*org_managed=*/true);
        init_pii_detection(read_pii_detection_settings(wide));
        return 0;
      });
    };
    table_ = std::make_unique<RouteTable>();
    table_->add_all(org_settings_routes(std::move(options)));
    app_ = with_security_headers(table_->as_handler(), true, true);
  }

  // The loader above, rules_of() and the check that a refused post creates no file share this
  // path, so the tests look at the very file the routes write.
  static std::filesystem::path settings_path(const Principal& who) {
    return authority_dir(who) / "config" / "settings.yaml";
  }

  // An empty session leaves the Cookie header out altogether, and a nullopt origin does the same
  // for Origin. That differs from sending an empty or "null" value, which the tests treat as cases
  // of their own.
  HttpRequest request(const std::string& method, const std::string& target, const std::string& session,
                      const std::string& body = {}, const std::optional<std::string>& origin = ORIGIN) {
    HttpRequest r;
    r.method = method;
    r.target = target;
    r.scheme = "https";
    r.headers.set("Host", "corvane.example.com");
    if (!session.empty()) r.headers.set("Cookie", std::string(SESSION_COOKIE) + "=" + session);
    if (origin) r.headers.set("Origin", *origin);
    r.body = body;
    // Works from r.target, so it has to follow the assignment above. The request is built by hand,
    // and nothing else here splits the target into its parts.
    parse_request_target(r);
    return r;
  }
  // Sends no Origin header, as browsers leave it out of ordinary page loads.
  HttpResponse get(const std::string& target, const std::string& session) {
    HttpRequest r = request("GET", target, session, {}, std::nullopt);
    return corvane::testing::serve(app_, r);
  }
  // The form with the session's own anti-forgery value unless it names one.
  HttpResponse post(const std::string& target, const std::string& session,
                    std::vector<std::pair<std::string, std::string>> fields,
                    const std::optional<std::string>& origin = ORIGIN) {
    // Looks at the field's name, not its value: {"csrf", ""} counts as given and is posted empty,
    // which is how the missing-value case is made. Without a csrf field the session's own token is
    // appended.
    bool has_csrf = false;
    std::string body;
    for (const auto& [name, value] : fields) {
      has_csrf = has_csrf || name == "csrf";
      // Values go through form_value() because they hold characters such as "|", "," and spaces;
      // names are written as they are, so a test must use plain ones.
      body += (body.empty() ? "" : "&") + name + "=" + form_value(value);
    }
    // The std::string around "csrf=" is needed: the conditional yields a const char*, and two C
    // strings cannot be joined with +.
    if (!has_csrf) body += (body.empty() ? "" : "&") + std::string("csrf=") + form_value(csrf_token(session));
    HttpRequest r = request("POST", target, session, body, origin);
    return corvane::testing::serve(app_, r);
  }

  // The scope makes get_audit_logger() return this person's logger. Entries come newest first, so
  // after an add and a remove, index 0 is the remove. At most 20 are returned, which is more than
  // a test here records.
  static std::vector<AuditEntry> audit_of(const Principal& who) {
    principal_scope scope(who);
    return get_audit_logger()->recent_entries(20);
  }
  // Points the policy code at this person's file before asking for the rules, since a request
  // served earlier may have left it on another's. The scope has to be open first and stay open
  // through the read.
  static std::vector<policy::PolicyRule> rules_of(const Principal& who) {
    principal_scope scope(who);
    policy::init_config_path(settings_path(who));
    return policy::get_policy_v2_rules();
  }

  std::filesystem::path install_path_ = home_.path() / "server" / "settings.yaml";
  // Shared with the routes, so a test can compare what is held in memory with what is on disk, as
  // the failed-write test does through snapshot().
  std::shared_ptr<InstallWideSettings> live_;
  // Has to be declared before ann_ and bob_: members are initialised in declaration order, and
  // both cookies' values come from this store.
  std::shared_ptr<OrgSessionStore> sessions_ = std::make_shared<OrgSessionStore>();
  // Two threads, so the work of two requests can overlap in the test that posts for both people at
  // once.
  std::shared_ptr<WorkerPool> workers_ = std::make_shared<WorkerPool>("org-settings-test", 2);
  std::string ann_ = sessions_->create(ANN);
  std::string bob_ = sessions_->create(BOB);
  std::unique_ptr<RouteTable> table_;
  HttpHandler app_;
};

// A 303 makes the browser fetch the location with GET, so reloading the page it lands on does not
// send the form again.
void expect_see_other(const HttpResponse& response, const std::string& location) {
  EXPECT_EQ(response.status, 303) << response.body;
  EXPECT_EQ(response.headers.get("Location"), location);
  EXPECT_EQ(response.headers.get("Cache-Control"), "no-store");
}

// Compares the whole JSON object, so an extra key fails too. A body that is not JSON makes the
// parse throw, which also fails the test.
void expect_error(const HttpResponse& response, int status, const std::string& error) {
  EXPECT_EQ(response.status, status) << response.body;
  EXPECT_EQ(body_of(response), json({{"error", error}}));
  EXPECT_EQ(response.headers.get("Cache-Control"), "no-store");
}

// The posts carry no anti-forgery value, yet they get the redirect and not a 401, which shows that
// the session is checked first. Their next value names the page that holds the form, since signing
// in leads on with a GET that a post-only route could not serve.
TEST_F(OrgSettingsRoutesTest, WithoutASessionEveryRouteSignsInFirst) {
  const struct {
    const char* method;
    const char* target;
    const char* next;
  } cases[] = {
      {"GET", "/settings", "%2Fsettings"},
      {"POST", "/api/settings/rules/add", "%2Fsettings"},
      {"POST", "/api/settings/rules/remove", "%2Fsettings"},
      {"GET", "/settings/privacy", "%2Fsettings%2Fprivacy"},
      {"POST", "/api/settings/privacy/policy", "%2Fsettings%2Fprivacy"},
      {"POST", "/api/settings/privacy/pii", "%2Fsettings%2Fprivacy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // The empty string sends no cookie at all; the other sends a cookie the store does not know.
    // Both must end at the same redirect.
    for (const std::string& session : {std::string(), std::string("expired-or-unknown")}) {
      HttpRequest r = request(c.method, c.target, session);
      const HttpResponse response = corvane::testing::serve(app_, r);
      EXPECT_EQ(response.status, 302);
      EXPECT_EQ(response.headers.get("Location"), std::string("/login?next=") + c.next);
      EXPECT_EQ(response.headers.get("Cache-Control"), "no-store");
    }
  }
}

TEST_F(OrgSettingsRoutesTest, TheRulesPageShowsThePersonsOwnRulesAndTheAdminLinkOnlyToAdministrators) {
  const HttpResponse empty = get("/settings", bob_);
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.headers.get("Cache-Control"), "no-store");
  EXPECT_THAT(empty.headers.get("Content-Security-Policy").value_or(""), HasSubstr("form-action 'self'"));
  EXPECT_THAT(empty.body, HasSubstr("<title>Corvane \u2014 Settings</title>"));
  EXPECT_THAT(empty.body, HasSubstr("Signed in as bob@example.com."));
  EXPECT_THAT(empty.body, HasSubstr("No auto-accept rules configured."));
  EXPECT_THAT(empty.body, Not(HasSubstr("/settings/privacy")));
  EXPECT_THAT(empty.body, HasSubstr("value=\"" + csrf_token(bob_) + "\""));
  EXPECT_THAT(empty.body, HasSubstr("<optgroup label=\"Apps Script\">"));
  EXPECT_THAT(empty.body, HasSubstr("value=\"slack.channel|read\""));
  EXPECT_THAT(empty.body, HasSubstr("Select a scope and verb\u2026"));

  expect_see_other(post("/api/settings/rules/add", bob_, {{"rule_choice", "slack.channel|read"}, {"value", " C1 , ,C2"}}),
                   "/settings");
  const auto rules = rules_of(BOB);
  ASSERT_EQ(rules.size(), 1u);
  // The posted " C1 , ,C2" is split at commas, each piece is trimmed and the blank middle one
  // dropped, which leaves C1 and C2.
  EXPECT_EQ(rules[0].value, json({"C1", "C2"}));
  const HttpResponse listed = get("/settings", bob_);
  EXPECT_THAT(listed.body, HasSubstr("name=\"rule_id\" value=\"" + rules[0].id + "\""));
  EXPECT_THAT(listed.body, Not(HasSubstr("No auto-accept rules configured.")));
  EXPECT_THAT(get("/settings", ann_).body, HasSubstr("No auto-accept rules configured."));

  // Rows are sorted by their sentence, not by when they were added.
  expect_see_other(post("/api/settings/rules/add", bob_, {{"rule_choice", "gmail.configure|configure"}}), "/settings");
  const std::string two = get("/settings", bob_).body;
  // Searching for the opening cell tag keeps the match to table rows; the names alone could also
  // be found in the form's list of scopes.
  const auto gmail = two.find("<td>Gmail");
  const auto slack = two.find("<td>Slack");
  // Both finds must succeed before the comparison: npos is the largest value of its type, so a
  // missing Slack row would otherwise pass as coming after Gmail.
  ASSERT_NE(gmail, std::string::npos) << two;
  ASSERT_NE(slack, std::string::npos) << two;
  EXPECT_LT(gmail, slack);

  EXPECT_THAT(get("/settings", ann_).body,
              HasSubstr("<a href=\"/settings/privacy\">Install-wide privacy/PII policy (admin)</a>"));
}

TEST_F(OrgSettingsRoutesTest, AFileKeptAsideIsNamedToAdministratorsOnly) {
  const corvane::testing::TempDir dir;
  const auto file = dir / "oauth_clients.json";
  // The JSON stops in the middle of the second client, like a file whose write was cut off.
  write_file(file, "{\"c1\": {\"client\": {\"client_id\": \"c1\"}}, \"c2\": {\"cli");
  const auto kept = set_aside_unreadable(file, OAUTH_CLIENTS_FILE, "cut short", "the clients read from it are kept");
  const std::string admin = get("/settings", ann_).body;
  EXPECT_THAT(admin, HasSubstr("Files kept aside"));
  EXPECT_THAT(admin, HasSubstr("It is kept unchanged as " + kept.string()));
  EXPECT_THAT(get("/settings", bob_).body, Not(HasSubstr(kept.string())));
}

TEST_F(OrgSettingsRoutesTest, RuleChangesAreRecordedOnceInThePersonsOwnLog) {
  // The second, identical add is answered with the same redirect as the first but stores no second
  // rule and writes no second entry, so the log below holds one line.
  for (int i = 0; i < 2; ++i) {
    expect_see_other(post("/api/settings/rules/add", bob_, {{"rule_choice", "slack.channel|read"}, {"value", "C1"}}),
                     "/settings");
  }
  auto entries = audit_of(BOB);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].decision, "settings_change");
  EXPECT_EQ(entries[0].summary, "Added auto-accept rule ('slack.channel', allow 'read') (principal=settings-bob)");
  EXPECT_EQ(entries[0].sender, "bob@example.com");
  EXPECT_EQ(entries[0].request_id.size(), 12u);
  EXPECT_TRUE(entries[0].connector.empty());
  EXPECT_TRUE(audit_of(ANN).empty());

  // An id the person does not have (Ann's own, say) changes and records nothing.
  expect_see_other(post("/api/settings/rules/remove", bob_, {{"rule_id", "r-0000000000"}}), "/settings");
  EXPECT_EQ(audit_of(BOB).size(), 1u);

  // The id is generated when the rule is added, so it is read back from the file. at(0) throws on
  // an empty list, which fails the test cleanly instead of reading past the end.
  const std::string id = rules_of(BOB).at(0).id;
  expect_see_other(post("/api/settings/rules/remove", bob_, {{"rule_id", id}}), "/settings");
  EXPECT_TRUE(rules_of(BOB).empty());
  entries = audit_of(BOB);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].summary, "Removed auto-accept rule '" + id + "' (principal=settings-bob)");
}

TEST_F(OrgSettingsRoutesTest, RulePostsAreCheckedBeforeAnythingIsWritten) {
  // Each case is wrong in one respect and otherwise acceptable, so the expected status and text
  // point to a single check. A value of " , " is left empty once its blank pieces are dropped, and
  // in "example.com, org" one bad entry refuses the whole list.
  const struct {
    const char* name;
    std::string session;
    std::vector<std::pair<std::string, std::string>> fields;
    std::optional<std::string> origin;
    int status;
    const char* error;
  } cases[] = {
      {"no anti-forgery value", bob_, {{"csrf", ""}, {"rule_choice", "slack.channel|read"}, {"value", "C1"}},
       ORIGIN, 401, "unauthorized"},
      {"another session's value", bob_,
       {{"csrf", csrf_token(ann_)}, {"rule_choice", "slack.channel|read"}, {"value", "C1"}}, ORIGIN, 401,
       "unauthorized"},
      {"foreign origin", bob_, {{"rule_choice", "slack.channel|read"}, {"value", "C1"}}, "https://evil.example",
       403, "cross-origin request rejected"},
      {"verb the group does not govern", bob_, {{"rule_choice", "slack.channel|delete"}, {"value", "C1"}}, ORIGIN,
       400, "unknown scope/verb combination"},
      {"unknown verb", bob_, {{"rule_choice", "slack.channel|devour"}, {"value", "C1"}}, ORIGIN, 400,
       "unknown scope/verb combination"},
      {"unknown group", bob_, {{"rule_choice", "slack.galaxy|read"}, {"value", "C1"}}, ORIGIN, 400,
       "unknown scope/verb combination"},
      {"no verb", bob_, {{"rule_choice", "slack.channel"}, {"value", "C1"}}, ORIGIN, 400,
       "unknown scope/verb combination"},
      {"value-needing scope without a value", bob_, {{"rule_choice", "slack.channel|read"}, {"value", " , "}},
       ORIGIN, 400, "unknown scope/verb combination"},
      {"a sender domain that is a public suffix", bob_,
       {{"rule_choice", "gmail.sender_domain|read"}, {"value", "example.com, org"}}, ORIGIN, 400,
       "'org' is a public suffix, under which anyone can register a domain, so a rule on it would cover every "
       "domain under it; name a domain of its own, such as example.org, instead."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(post("/api/settings/rules/add", c.session, c.fields, c.origin), c.status, c.error);
  }
  // Settings files are created by the first accepted change, so its absence shows that the
  // refusals came before any write.
  EXPECT_FALSE(std::filesystem::exists(settings_path(BOB)));
  EXPECT_TRUE(audit_of(BOB).empty());
  // Browsers send the literal text "null" as the Origin of an opaque context such as a sandboxed
  // frame; it is refused like a foreign site, not treated as a missing header.
  expect_error(post("/api/settings/rules/remove", bob_, {{"rule_id", "r-1"}}, "null"), 403,
               "cross-origin request rejected");
}

// Both requests are in flight on one loop and share the worker pool, so a current principal that
// leaked from one coroutine to the other would put a rule or a log entry in the wrong person's
// files.
TEST_F(OrgSettingsRoutesTest, TwoPeopleAddingRulesAtOnceChangeOnlyTheirOwnFilesAndLogs) {
  boost::asio::io_context io;
  std::vector<HttpRequest> requests;
  for (const auto& [session, channel] : {std::pair{ann_, "C-ANN"}, std::pair{bob_, "C-BOB"}}) {
    const std::string body = "rule_choice=slack.channel%7Cread&value=" + std::string(channel) +
                             "&csrf=" + form_value(csrf_token(session));
    requests.push_back(request("POST", "/api/settings/rules/add", session, body));
  }
  std::vector<int> statuses;
  // The vector is complete before the first coroutine is spawned and outlives io.run(), so
  // references to its elements stay valid while the handlers run.
  for (auto& r : requests) {
    boost::asio::co_spawn(io, app_(r), [&statuses](std::exception_ptr, HttpResponse response) {
      statuses.push_back(response.status);
    });
  }
  // Nothing runs until here, and run() returns once both coroutines have finished. The completions
  // run on this one thread, so statuses needs no lock.
  io.run();
  EXPECT_EQ(statuses, (std::vector<int>{303, 303}));
  for (const auto& [who, channel] : {std::pair{ANN, "C-ANN"}, std::pair{BOB, "C-BOB"}}) {
    SCOPED_TRACE(who.id);
    const auto rules = rules_of(who);
    ASSERT_EQ(rules.size(), 1u);
    // An exact match, so the other person's channel turning up here as well would fail.
    EXPECT_EQ(rules[0].value, json({channel}));
    const auto entries = audit_of(who);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_THAT(entries[0].summary, HasSubstr("(principal=" + who.id + ")"));
  }
}

TEST_F(OrgSettingsRoutesTest, ThePrivacyPageIsForAdministratorsOnly) {
  const HttpResponse refused = get("/settings/privacy", bob_);
  EXPECT_EQ(refused.status, 403);
  // The refused page is plain text for a person to read, whereas the refused posts further down
  // answer with a JSON error.
  EXPECT_EQ(refused.body, "Forbidden -- administrator access required.");
  EXPECT_EQ(refused.headers.get("Cache-Control"), "no-store");

  const HttpResponse page = get("/settings/privacy", ann_);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.get("Cache-Control"), "no-store");
  EXPECT_THAT(page.body, HasSubstr("<title>Corvane \u2014 Privacy policy</title>"));
  EXPECT_THAT(page.body, HasSubstr("Install-wide privacy / PII policy"));
  EXPECT_THAT(page.body, HasSubstr("a change here applies to every principal immediately"));
  EXPECT_THAT(page.body, HasSubstr("Detection is currently on: "));
  // The hidden field carries the state the button switches to, not the current one: detection is
  // on, so the form posts enabled=false.
  EXPECT_THAT(page.body, HasSubstr("name=\"action\" value=\"toggle_pii_detection\"><input type=\"hidden\" "
                                   "name=\"enabled\" value=\"false\"><button type=\"submit\">Disable</button>"));
  // Gmail is configured; Slack is absent and falls back to block everywhere.
  EXPECT_THAT(page.body, HasSubstr("name=\"group\" value=\"privacy\"><select name=\"policy\"><option "
                                   "value=\"allow\" selected>allow</option>"));
  EXPECT_THAT(page.body, HasSubstr("</form> -- <span class=\"cv-note\">explicitly configured</span></div><table>"));
  EXPECT_THAT(page.body, HasSubstr("<h3>Slack</h3><div>Default policy: "));
  EXPECT_THAT(page.body, HasSubstr("falling back to the org-mode block default (not present in settings.yaml)"));
  EXPECT_THAT(page.body, HasSubstr("<td>Message text</td>"));
  EXPECT_THAT(page.body, HasSubstr("<option value=\"\" selected>(inherit group default)</option>"));

  // A hand-made post from a non-administrator with a valid value changes nothing.
  for (const auto& [route, action] : {std::pair{"policy", "set_default_policy"}, std::pair{"pii", "toggle_pii_detection"}}) {
    SCOPED_TRACE(route);
    // The fields cover what either route needs, and post() adds Bob's own valid token, so the
    // refusal can only be about his role.
    expect_error(post(std::string("/api/settings/privacy/") + route, bob_,
                      {{"action", action}, {"group", "privacy"}, {"policy", "block"}, {"enabled", "false"}}),
                 403, "forbidden");
  }
  EXPECT_EQ(read_file(install_path_), INSTALL_YAML);
  EXPECT_TRUE(audit_of(BOB).empty());
}

TEST_F(OrgSettingsRoutesTest, AnAdministratorsChangeIsWrittenAppliedAndRecordedInTheirOwnLog) {
  expect_see_other(post("/api/settings/privacy/policy", ann_,
                        {{"action", "set_category_policy"}, {"group", "slack_privacy"}, {"category", "dm_list"},
                         {"policy", "redact"}}),
                   "/settings/privacy");
  expect_see_other(post("/api/settings/privacy/pii", ann_, {{"action", "toggle_pii_detection"}, {"enabled", "off"}}),
                   "/settings/privacy");
  // Read afresh from disk, not taken from live_, to show that the change was saved and not just
  // applied in memory.
  const ordered_json on_disk = load_yaml_file(install_path_);
  EXPECT_EQ(on_disk["slack_privacy"]["categories"]["dm_list"], "redact");
  // The form's text "off" is stored as the YAML boolean false, not as a string.
  EXPECT_EQ(on_disk["pii_detection"]["enabled"], false);
  const auto entries = audit_of(ANN);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].summary, "Set Slack / DM list privacy policy to 'redact' (admin=settings-ann)");
  EXPECT_EQ(entries[0].summary, "Disabled install-wide PII detection (admin=settings-ann)");
  EXPECT_EQ(entries[0].decision, "settings_change");

  // The page shows what it has just written: detection off, categories inert.
  const std::string page = get("/settings/privacy", ann_).body;
  EXPECT_THAT(page, HasSubstr("Detection is currently off: "));
  EXPECT_THAT(page, HasSubstr("Individual categories are inert while PII detection is off."));
  EXPECT_THAT(page, HasSubstr("<button type=\"submit\" disabled>Disable</button>"));
  EXPECT_THAT(page, HasSubstr("<option value=\"redact\" selected>redact</option>"));

  // Inheriting the group default again removes the entry.
  expect_see_other(post("/api/settings/privacy/policy", ann_,
                        {{"action", "set_category_policy"}, {"group", "slack_privacy"}, {"category", "dm_list"},
                         {"policy", ""}}),
                   "/settings/privacy");
  // The key itself must be gone, not left with an empty value. Indexing this temporary, non-const
  // object creates missing parents as null, and contains() on null is false, so the check holds
  // whether or not the emptied groups stay in the file.
  EXPECT_FALSE(load_yaml_file(install_path_)["slack_privacy"]["categories"].contains("dm_list"));
  EXPECT_EQ(audit_of(ANN).at(0).summary,
            "Cleared Slack / DM list privacy policy (inherits the group default) (admin=settings-ann)");
}

TEST_F(OrgSettingsRoutesTest, RefusedPrivacyPostsAnswerWithTheirReason) {
  // An action the route does not serve gets 404, even when the sibling route knows it; a known
  // action with a bad value gets 400. The boolean parser is strict about its words: "yes" is
  // refused although "off" is accepted in the test above.
  const struct {
    const char* name;
    const char* route;
    std::vector<std::pair<std::string, std::string>> fields;
    int status;
    std::string error;
  } cases[] = {
      {"the other route's action", "policy", {{"action", "toggle_pii_detection"}, {"enabled", "false"}}, 404,
       "unknown action"},
      {"no action", "pii", {{"enabled", "false"}}, 404, "unknown action"},
      {"a local action", "pii", {{"action", "enable_step_up"}}, 404, "unknown action"},
      {"unknown group", "policy", {{"action", "set_default_policy"}, {"group", "mail"}, {"policy", "block"}}, 400,
       "unknown privacy group 'mail'"},
      {"unknown category", "policy",
       {{"action", "set_category_policy"}, {"group", "privacy"}, {"category", "x"}, {"policy", "block"}}, 400,
       "unknown category 'x' for privacy group 'privacy'"},
      {"yes is no boolean", "pii", {{"action", "toggle_pii_detection"}, {"enabled", "yes"}}, 400,
       "enabled must be true or false, got yes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(post(std::string("/api/settings/privacy/") + c.route, ann_, c.fields), c.status, c.error);
  }
  EXPECT_EQ(read_file(install_path_), INSTALL_YAML);
  EXPECT_TRUE(audit_of(ANN).empty());
}

TEST_F(OrgSettingsRoutesTest, AGroupThatDoesNotParseShowsTheBlockDefaultAndIsLogged) {
  write_file(install_path_, "drive_privacy:\n  default_policy: nope\n");
  // The settings were loaded from the earlier text in SetUp, so the routes are built again to pick
  // up the new file.
  build(install_path_);
  // Has to exist before the request, because the message is logged while the page is rendered.
  corvane::testing::LogCapture logs;
  const HttpResponse page = get("/settings/privacy", ann_);
  ASSERT_EQ(page.status, 200);
  EXPECT_TRUE(logs.contains("Could not render effective drive_privacy policy: "));
  EXPECT_THAT(page.body, HasSubstr("name=\"group\" value=\"drive_privacy\"><select name=\"policy\"><option "
                                   "value=\"allow\">allow</option><option value=\"redact\">redact</option><option "
                                   "value=\"block\" selected>block</option>"));
}

TEST_F(OrgSettingsRoutesTest, WithoutAnInstallWidePathThePageIsReadOnlyAndPostsAreRefused) {
  build("");
  const std::string page = get("/settings/privacy", ann_).body;
  EXPECT_THAT(page, HasSubstr("Read-only: this daemon was started without a path"));
  EXPECT_THAT(page, Not(HasSubstr("<form")));
  // The contents still come from install_path_, so the page shows real settings; with no path to
  // write to, the state appears as plain text in place of a button.
  EXPECT_THAT(page, HasSubstr("Detection is currently on: <strong>on</strong>"));
  EXPECT_THAT(page, HasSubstr("<th>Category</th><th>Policy</th>"));
  expect_error(post("/api/settings/privacy/policy", ann_,
                    {{"action", "set_default_policy"}, {"group", "privacy"}, {"policy", "block"}}),
               400, std::string(NO_INSTALL_WIDE_PATH));
}

TEST_F(OrgSettingsRoutesTest, AFileThatCannotBeWrittenAnswers500) {
  // Puts a directory where the file should be. This makes the write fail whoever runs the test,
  // whereas removed permissions would not stop root.
  std::filesystem::create_directories(home_.path() / "blocked" / "settings.yaml");
  build(home_.path() / "blocked" / "settings.yaml");
  corvane::testing::LogCapture logs;
  expect_error(post("/api/settings/privacy/policy", ann_,
                    {{"action", "set_default_policy"}, {"group", "privacy"}, {"policy", "block"}}),
               500, "could not write settings.yaml");
  EXPECT_TRUE(logs.contains("Could not write the install-wide settings.yaml: "));
  // The post asked for block, so "allow" here shows that a failed write leaves the settings in
  // memory unchanged; otherwise the daemon would enforce a policy that a restart would lose.
  EXPECT_EQ(live_->snapshot()["privacy"]["default_policy"], "allow");
  EXPECT_TRUE(audit_of(ANN).empty());
}

}  // namespace
}  // namespace corvane::web::org
