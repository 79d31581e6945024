// Tests of per-person service connection through its routes, against the
// loopback fakes of Google, Slack and Atlassian and the fake libtdjson: the
// page's rows and flash boxes, the OAuth start and the callback bound to the
// browser and the person that started it, token files under the person's
// own root, eviction of their connectors, refusals that write nothing, and
// Telegram's form steps with their anti-forgery and origin checks.
#include "corvane/web/org/routes_connect.hpp"

#include <gtest/gtest.h>

#include "corvane/clock.hpp"
#include "corvane/connector_model/connector_registry.hpp"
#include "corvane/connectors/telegram/telegram_auth.hpp"
#include "corvane/connectors/telegram_test_paths.hpp"
#include "corvane/net/http_client.hpp"
#include "corvane/layout_fixture.hpp"
#include "corvane/loopback_http_server.hpp"
#include "corvane/install/paths.hpp"
#include "corvane/web/http/org_sessions.hpp"
#include "corvane/web/loop_helpers.hpp"
#include "corvane/web/org/org_idp_fake.hpp"
#include "corvane/threads/worker_pool.hpp"
#include "fakes/atlassian_fake.hpp"
#include "fakes/google_oauth_fake.hpp"
#include "fakes/rest_fake.hpp"
#include "fakes/slack_oauth_fake.hpp"

namespace corvane::web::org {
namespace {

using corvane::testing::url_query_value;
using nlohmann::json;

// No trailing slash: build() adds one for the issuer URL, consent() cuts exactly this prefix off a
// redirect, and post() sends it unchanged as the Origin.
const std::string BASE = "http://localhost:8765";
const Principal ANN{"ann-1", "ann@example.com", "Ann", false};
const Principal BOB{"bob-1", "bob@example.com", "Bob", false};
// Keyed by grant rather than by row of the page: jira and confluence have no entry of their own
// and share "atlassian". The paths are relative to the person's directory.
const std::map<std::string, std::string, std::less<>> TOKEN_FILES = {
    {"gmail", "credentials/token.json"},
    {"drive", "credentials/drive_token.json"},
    {"calendar", "credentials/calendar_token.json"},
    {"contacts", "credentials/contacts_token.json"},
    {"tasks", "credentials/tasks_token.json"},
    {"slack", "credentials/slack_token.json"},
    {"salesforce", "credentials/salesforce_token.json"},
    {"atlassian", "credentials/atlassian_token.json"},
    {"telegram", "credentials/telegram.session"},
};

std::size_t count_of(const std::string& text, const std::string& fragment) {
  // The search resumes one character after each hit, so overlapping hits count too: "aa" is found
  // twice in "aaa".
  std::size_t count = 0;
  for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++count;
  return count;
}

// The markup of one service's row on the page.
std::string row_of(const std::string& page, const std::string& service) {
  // The row runs from its marker to the first closing div after it. A service without a row gives
  // an empty string, so a test that some text is missing from a row also passes when the whole row
  // is missing.
  const auto start = page.find("data-service=\"" + service + "\"");
  if (start == std::string::npos) return "";
  return page.substr(start, page.find("</div>", start) - start);
}

// Drives the connect routes in process, while the OAuth providers answer over loopback. Sessions,
// registry and workers live as long as the fixture; the route table is replaced by each build(),
// so a test can change bundle_ or clock_ and build again with Ann's and Bob's sessions still
// valid.
class ConnectRoutesTest : public corvane::testing::InstalledLayout {
 protected:
  void SetUp() override {
    InstalledLayout::SetUp();
    // There is no salesforce section, which is what makes that row read as not set up. The bundle
    // has to be filled before build() passes it to the routes.
    bundle_ = {{"google", google_.google_section()},
               {"slack", slack_.slack_section()},
               {"atlassian", atlassian_.atlassian_section()}};
    build();
    ann_ = sessions_->create(ANN);
    bob_ = sessions_->create(BOB);
  }
  void TearDown() override {
    // The library path is set through a free function and outlives the fixture, so it is cleared
    // here to keep one test's fake from reaching the next.
    connectors::telegram::set_tdjson_path({});
    InstalledLayout::TearDown();
  }

  void build() {
    ConnectOptions options;
    options.sessions = sessions_;
    options.registry = registry_;
    options.org_config = bundle_;
    options.issuer_url = BASE + "/";
    options.token_files = TOKEN_FILES;
    options.workers = workers_;
    options.clock = clock_;
    routes_ = std::make_unique<RouteTable>();
    routes_->add_all(connect_routes(std::move(options)));
  }

  // `attempt_cookie` ("name=value") is the start's cookie the browser holds.
  HttpResponse send(const std::string& method, const std::string& target, const std::string& session,
                    std::string body = "", std::optional<std::string> origin = std::nullopt,
                    const std::string& attempt_cookie = "") {
    HttpRequest request;
    request.method = method;
    request.target = target;
    request.body = std::move(body);
    request.headers.set("Host", "localhost:8765");
    // An empty session means a browser that is not signed in. With both values the header reads
    // "session=...; attempt=..." in form, with one value there is no separator, and with neither
    // the header is left out entirely.
    std::string cookies = session.empty() ? "" : std::string(SESSION_COOKIE) + "=" + session;
    if (!attempt_cookie.empty()) cookies += (cookies.empty() ? "" : "; ") + attempt_cookie;
    if (!cookies.empty()) request.headers.set("Cookie", cookies);
    if (origin) request.headers.set("Origin", *origin);
    // Runs after the target is set, since it works from the request's target.
    parse_request_target(request);
    return corvane::testing::serve(routes_->as_handler(), request);
  }

  std::string page(const std::string& session, const std::string& query = "") {
    const HttpResponse response = send("GET", "/connect" + query, session);
    // Checked here so that each page a test reads is also checked for its status and for not being
    // cacheable.
    EXPECT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(response.headers.get("Cache-Control"), "no-store");
    return response.body;
  }

  // GET /oauth/start/<service>; the provider's authorization URL. The
  // attempt cookie it hands the browser is kept in attempt_cookie_.
  std::string start(const std::string& session, const std::string& service) {
    // Sends no attempt cookie, so each start looks like one from a browser with no attempt under
    // way.
    const HttpResponse response = send("GET", "/oauth/start/" + service, session);
    EXPECT_EQ(response.status, 302) << response.body;
    EXPECT_EQ(response.headers.get("Cache-Control"), "no-store");
    const std::string set_cookie = response.headers.get("Set-Cookie").value_or("");
    EXPECT_NE(set_cookie.find("cv_attempt_connect="), std::string::npos) << set_cookie;
    // Keeps the "name=value" part that a browser would send back and drops the attributes after
    // the first semicolon. Each start overwrites the member, so a test juggling two attempts must
    // save the first cookie itself.
    attempt_cookie_ = set_cookie.substr(0, set_cookie.find(';'));
    return response.headers.get("Location").value_or("");
  }

  // The browser at the provider's consent page: the daemon path it is sent
  // back to.
  static std::string consent(const std::string& authorization_url) {
    // The qualified name picks the HTTP client's request type; the bare name in this namespace is
    // the server's, which send() uses.
    corvane::HttpRequest request;
    request.url = authorization_url;
    // The client hands back the 302 itself rather than following it, so the test can deliver the
    // callback through send() with the cookies of its choice.
    const corvane::HttpResponse redirect = HttpClient().send(request);
    EXPECT_EQ(redirect.status, 302) << redirect.body;
    const std::string location = redirect.headers.count("location") ? redirect.headers.at("location") : "";
    EXPECT_TRUE(location.starts_with(BASE + "/oauth/callback/")) << location;
    return location.substr(BASE.size());
  }

  // A whole connection of `service` by the session's person in one browser;
  // the callback's answer.
  HttpResponse connect(const std::string& session, const std::string& service) {
    // A statement of its own because start() sets attempt_cookie_, which the next line reads;
    // inside one call the order in which arguments are evaluated would not be fixed.
    const std::string callback = consent(start(session, service));
    return send("GET", callback, session, "", std::nullopt, attempt_cookie_);
  }

  std::filesystem::path token_of(const Principal& person, const std::string& key) {
    // Takes a grant key such as "atlassian"; at() throws for a key that is not in the table, such
    // as "jira".
    return user_dir(person) / TOKEN_FILES.at(key);
  }

  std::string form(const std::string& session, std::string fields) {
    // The fields must already be form-encoded, as they are appended unchanged. With no fields the
    // body is the anti-forgery value alone, without a trailing ampersand.
    return "csrf=" + csrf_token(session) + (fields.empty() ? "" : "&" + fields);
  }
  // The origin defaults to the daemon's own, so a test of a refusal has to name another one.
  HttpResponse post(const std::string& path, const std::string& session, const std::string& body,
                    std::optional<std::string> origin = BASE) {
    return send("POST", path, session, body, std::move(origin));
  }

  corvane::testing::ScopedNoProxy no_proxy_;
  // Declared before the two fakes that are built on it, so it is constructed first and destroyed
  // last. Atlassian's fake gets a server of its own.
  fakes::RestFake rest_;
  fakes::GoogleOAuthFake google_{rest_};
  fakes::SlackOAuthFake slack_{rest_};
  fakes::RestFake atlassian_rest_;
  fakes::AtlassianFake atlassian_{atlassian_rest_};
  json bundle_;
  // Counts runs of the registry's factory. A get() that leaves it unchanged was served from
  // connectors already built, which is how the tests tell whether a person's connectors were
  // evicted.
  std::atomic<int> builds_{0};
  std::shared_ptr<ConnectorRegistry> registry_ = std::make_shared<ConnectorRegistry>([this](const Principal&) {
    ++builds_;
    // An empty list is enough, since the tests look at how often connectors are built and not at
    // what they are.
    return ConnectorList{};
  });
  std::shared_ptr<OrgSessionStore> sessions_ = std::make_shared<OrgSessionStore>();
  std::shared_ptr<const Clock> clock_;  // the system's unless a test sets one
  std::shared_ptr<WorkerPool> workers_ = std::make_shared<WorkerPool>("connect-test", 2);
  std::unique_ptr<RouteTable> routes_;
  std::string ann_;
  std::string bob_;
  std::string attempt_cookie_;
};

TEST_F(ConnectRoutesTest, PageListsTheTenServicesWithTheirStateAndFormsPostingHome) {
  const std::string body = page(ann_);
  EXPECT_NE(body.find("Connect your accounts"), std::string::npos);
  EXPECT_NE(body.find("Signed in as ann@example.com. Connecting a service"), std::string::npos);
  for (const char* service : {"gmail", "drive", "calendar", "contacts", "tasks", "slack", "jira", "confluence"}) {
    SCOPED_TRACE(service);
    const std::string row = row_of(body, service);
    // The link carries the row's own key, so jira and confluence each have their own start path
    // although they share one token.
    EXPECT_NE(row.find("href=\"/oauth/start/" + std::string(service) + "\">Connect</a>"), std::string::npos) << row;
  }
  // Salesforce has no section in the bundle, and this fixture sets up neither the Telegram library
  // path nor the API variables that ConnectTelegramTest adds.
  EXPECT_NE(row_of(body, "salesforce").find("Not set up by your organization"), std::string::npos);
  EXPECT_EQ(row_of(body, "salesforce").find("/oauth/start/"), std::string::npos);
  EXPECT_NE(row_of(body, "telegram").find("Not set up by your organization"), std::string::npos);
  // The eight services above plus salesforce and telegram; the count catches a row that none of
  // the other checks names.
  EXPECT_EQ(count_of(body, "data-service=\""), 10u);
  EXPECT_NE(body.find("action=\"/logout\""), std::string::npos);
  EXPECT_NE(body.find("value=\"" + csrf_token(ann_) + "\""), std::string::npos);
  // The form carries a token belonging to the session, never the session id, which would let a
  // reader of the markup act as Ann.
  EXPECT_EQ(body.find(ann_), std::string::npos) << "the page must not carry the session id";

  // No session and an unknown session get the same answer. A start without a session also leads
  // back to /connect after the login, not to the start itself.
  EXPECT_EQ(send("GET", "/connect", "").headers.get("Location"), "/login?next=/connect");
  EXPECT_EQ(send("GET", "/connect", "forged").headers.get("Location"), "/login?next=/connect");
  EXPECT_EQ(send("GET", "/oauth/start/gmail", "").headers.get("Location"), "/login?next=/connect");
}

TEST_F(ConnectRoutesTest, FlashBoxesOnlyForServiceKeys) {
  struct Case {
    std::string query;
    bool green;
    bool red;
  };
  // The last row pairs a key that has no row on the page with a value that decodes to "<b>";
  // neither may produce a box.
  const std::vector<Case> cases = {
      {"?connected=slack", true, false},
      {"?error=jira", false, true},
      {"?connected=slack&error=jira", true, true},
      {"?connected=apps_script&error=%3Cb%3E", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const std::string body = page(ann_, c.query);
    // Compares presence with the expected flag, so the same line proves the box is there in one
    // case and absent in another.
    EXPECT_EQ(body.find("Slack connected.") != std::string::npos, c.green);
    EXPECT_EQ(body.find("Could not connect Jira -- either sign-in was declined, or your organization hasn't "
                        "configured it yet.") != std::string::npos,
              c.red);
    // If the page echoed the query unescaped, the decoded "%3Cb%3E" would show up here.
    EXPECT_EQ(body.find("<b>"), std::string::npos);
  }
}

TEST_F(ConnectRoutesTest, IncompleteGoogleSectionShowsEveryGoogleRowNotSetUp) {
  for (const char* key : {"auth_uri", "token_uri"}) {
    SCOPED_TRACE(key);
    // Starts from a whole section each round, because the previous round erased the other key;
    // exactly one key is missing at a time.
    bundle_["google"] = google_.google_section();
    bundle_["google"].erase(key);
    // The routes of the previous build were given the earlier bundle, so they are built again from
    // the changed one.
    build();
    const std::string body = page(ann_);
    for (const char* service : {"gmail", "drive", "calendar", "contacts", "tasks"}) {
      EXPECT_NE(row_of(body, service).find("Not set up by your organization"), std::string::npos) << service;
    }
    // A known service that is not configured returns to the page with an error, while an unknown
    // one is answered with 404.
    EXPECT_EQ(send("GET", "/oauth/start/drive", ann_).headers.get("Location"), "/connect?error=drive");
  }
}

TEST_F(ConnectRoutesTest, GoogleConnectionWritesOnlyThePersonsTokenAndEvictsTheirConnectors) {
  // Builds both people's connectors first, so that an eviction shows later as one more build.
  registry_->get(ANN);
  registry_->get(BOB);
  ASSERT_EQ(builds_, 2);
  const std::string url = start(ann_, "gmail");
  EXPECT_TRUE(url.starts_with(google_.auth_uri() + "?")) << url;
  EXPECT_EQ(url_query_value(url, "redirect_uri"), BASE + "/oauth/callback/gmail");
  EXPECT_EQ(url_query_value(url, "access_type"), "offline");
  // The state begins with the service and a dot, which is the six characters counted below. The 43
  // are 32 bytes in unpadded base64url: 256 bits at 6 bits a character, rounded up.
  const std::string state = url_query_value(url, "state");
  EXPECT_TRUE(state.starts_with("gmail.")) << state;
  EXPECT_EQ(state.size(), 6u + 43u) << "32 random bytes after the service";

  const HttpResponse done = send("GET", consent(url), ann_, "", std::nullopt, attempt_cookie_);
  EXPECT_EQ(done.status, 302);
  // A Max-Age of zero tells the browser to drop the cookie at once.
  EXPECT_NE(done.headers.get("Set-Cookie").value_or("").find("Max-Age=0"), std::string::npos)
      << "the attempt's cookie is cleared";
  EXPECT_EQ(done.headers.get("Location"), "/connect?connected=gmail");
  EXPECT_EQ(done.headers.get("Cache-Control"), "no-store");
  EXPECT_TRUE(std::filesystem::exists(token_of(ANN, "gmail")));
  EXPECT_FALSE(std::filesystem::exists(token_of(BOB, "gmail")));
  const json token = json::parse(corvane::testing::read_file(token_of(ANN, "gmail")));
  EXPECT_EQ(token.at("token_uri"), google_.token_uri());

  // Ann's get() builds again and Bob's does not: 2 + 1 = 3. Had the connection evicted everyone,
  // the count would be 4.
  registry_->get(ANN);
  registry_->get(BOB);
  EXPECT_EQ(builds_, 3) << "only Ann's connectors are rebuilt";
  const std::string body = page(ann_, "?connected=gmail");
  EXPECT_NE(body.find("Gmail connected."), std::string::npos);
  EXPECT_NE(row_of(body, "gmail").find("Connected"), std::string::npos);
  EXPECT_NE(row_of(body, "gmail").find(">Reconnect</a>"), std::string::npos);
  // The match is case-sensitive and needs the whole word, so the "Connect" link in Bob's row does
  // not count as "Connected".
  EXPECT_EQ(row_of(page(bob_), "gmail").find("Connected"), std::string::npos);
}

TEST_F(ConnectRoutesTest, JiraWritesTheSharedAtlassianTokenAndBothShowConnected) {
  const std::string url = start(ann_, "jira");
  // The callback path names the grant, not the service. The service still survives the round trip,
  // since the final redirect says jira.
  EXPECT_EQ(url_query_value(url, "redirect_uri"), BASE + "/oauth/callback/atlassian");
  EXPECT_EQ(url_query_value(url, "code_challenge_method"), "S256");
  const HttpResponse done = send("GET", consent(url), ann_, "", std::nullopt, attempt_cookie_);
  EXPECT_EQ(done.headers.get("Location"), "/connect?connected=jira");
  EXPECT_TRUE(std::filesystem::exists(token_of(ANN, "atlassian")));
  const std::string body = page(ann_);
  EXPECT_NE(row_of(body, "jira").find("Connected"), std::string::npos);
  // Confluence was never started: its row follows the atlassian token that Jira's connection
  // wrote.
  EXPECT_NE(row_of(body, "confluence").find("Connected"), std::string::npos);
}

TEST_F(ConnectRoutesTest, UnknownServicesAnswerNotFound) {
  // Telegram is connected by form posts and has no OAuth start, and "atlassian" is the key of a
  // grant, not of a service. Both are refused just like a made-up name.
  for (const char* service : {"telegram", "apps_script", "atlassian", "nonsense"}) {
    SCOPED_TRACE(service);
    const HttpResponse response = send("GET", std::string("/oauth/start/") + service, ann_);
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.body, "Unknown service.");
    EXPECT_EQ(response.headers.get("Cache-Control"), "no-store");
  }
}

TEST_F(ConnectRoutesTest, AReturnToAnotherBrowserOrPersonWritesNothingAndSpendsTheState) {
  // Bob starts a connection and carries the provider's link to Ann, or Ann's
  // own link reaches a browser that did not start it.
  registry_->get(ANN);
  // Both people now have built connectors, so the count of 2 at the end shows that none of the
  // refused returns evicted anybody.
  registry_->get(BOB);
  // What attempt cookie the returning browser presents.
  enum class Jar { none, starters, its_own };
  struct Case {
    const char* name;
    std::string starter;
    std::string callback_session;
    Jar jar;
  };
  const std::vector<Case> cases = {
      {"Bob's link opened in Ann's browser", bob_, ann_, Jar::none},
      {"Bob's link opened in Ann's browser holding her own attempt", bob_, ann_, Jar::its_own},
      {"Ann's link opened in a browser without a session", ann_, "", Jar::none},
      {"the starting browser signed in as someone else since", ann_, bob_, Jar::starters},
      {"the starting browser signed out since", ann_, "", Jar::starters},
      {"Ann's link opened in Ann's other browser", ann_, ann_, Jar::none},
      {"Ann's link opened in Ann's other browser holding its own attempt", ann_, ann_, Jar::its_own},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string its_own;
    // The returning browser's own attempt is a genuine one, started first. Its cookie is saved
    // because the starter's start below overwrites attempt_cookie_.
    if (c.jar == Jar::its_own) {
      start(c.callback_session, "slack");
      its_own = attempt_cookie_;
    }
    const std::string callback = consent(start(c.starter, "slack"));
    // For Jar::none the saved cookie is still empty, so the request carries no attempt cookie at
    // all.
    const HttpResponse refused = send("GET", callback, c.callback_session, "", std::nullopt,
                                      c.jar == Jar::starters ? attempt_cookie_ : its_own);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.headers.get("Cache-Control"), "no-store");
    EXPECT_NE(refused.body.find("cv-flash-error"), std::string::npos);
    EXPECT_NE(refused.body.find("Could not connect Slack -- this sign-in was started in another browser or by "
                                "another person, so nothing was saved."),
              std::string::npos);
    // Both people are checked because a wrongly accepted return could save under the one who
    // started it or the one who came back.
    EXPECT_FALSE(std::filesystem::exists(token_of(ANN, "slack")));
    EXPECT_FALSE(std::filesystem::exists(token_of(BOB, "slack")));
    // Spent: not even the right browser can use it now.
    EXPECT_EQ(send("GET", callback, c.starter, "", std::nullopt, attempt_cookie_).body,
              std::string(INVALID_CONNECT_ATTEMPT));
  }
  registry_->get(ANN);
  registry_->get(BOB);
  EXPECT_EQ(builds_, 2) << "nobody's connectors were dropped";
}

TEST_F(ConnectRoutesTest, AFloodOfStartsFromOtherBrowsersVoidsNoConnectionInProgress) {
  const std::string callback = consent(start(ann_, "slack"));
  // The flood below goes through send(), not start(), so none of its cookies is kept and Ann's
  // browser holds this one throughout.
  const std::string anns_cookie = attempt_cookie_;
  // Bob's starts and those of Ann's other browsers, more than the server's
  // table of attempts once held: none presents the cookie of Ann's browser.
  for (int i = 0; i < 10'001; ++i) {
    // Even rounds are Bob's and odd ones Ann's.
    const HttpResponse other = send("GET", "/oauth/start/slack", i % 2 == 0 ? bob_ : ann_);
    // An assertion rather than an expectation, so a failure stops the loop instead of being
    // reported thousands of times.
    ASSERT_EQ(other.status, 302) << i;
  }
  const HttpResponse done = send("GET", callback, ann_, "", std::nullopt, anns_cookie);
  EXPECT_EQ(done.headers.get("Location"), "/connect?connected=slack");
  EXPECT_TRUE(std::filesystem::exists(token_of(ANN, "slack")));
  EXPECT_FALSE(std::filesystem::exists(token_of(BOB, "slack")));

  // The same return again, from the same browser: the state is spent.
  std::filesystem::remove(token_of(ANN, "slack"));
  // The token was removed first, so a replay that connected again would be seen by the file it
  // writes.
  const HttpResponse replayed = send("GET", callback, ann_, "", std::nullopt, anns_cookie);
  EXPECT_EQ(replayed.status, 400);
  EXPECT_EQ(replayed.body, std::string(INVALID_CONNECT_ATTEMPT));
  EXPECT_FALSE(std::filesystem::exists(token_of(ANN, "slack")));
}

TEST_F(ConnectRoutesTest, AnAttemptPastItsLifetimeOrAlteredIsRefused) {
  // Time moves only when the test advances it. The routes from SetUp were built before this clock
  // existed, so they have to be built again to use it.
  auto clock = std::make_shared<ManualClock>(1000.0, std::chrono::system_clock::now());
  clock_ = clock;
  build();
  struct Case {
    const char* name;
    double after;
    bool alter;
    bool completes;
  };
  // The completing case comes last because it leaves a token file, which the refused cases require
  // to be absent.
  const std::vector<Case> cases = {
      {"past its lifetime", PENDING_AUTH_TTL_SECONDS + 1, false, false},
      {"its sealed record altered", 0, true, false},
      {"just within its lifetime", PENDING_AUTH_TTL_SECONDS - 1, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string callback = consent(start(ann_, "slack"));
    // Each case makes a fresh start and advances from there, so the seconds count from its own
    // start even though the clock keeps the time added by earlier cases.
    clock->advance(c.after);
    const HttpResponse answer =
        send("GET", callback, ann_, "", std::nullopt, c.alter ? corvane::testing::altered_attempt_cookie(attempt_cookie_) : attempt_cookie_);
    if (c.completes) {
      EXPECT_EQ(answer.headers.get("Location"), "/connect?connected=slack");
      EXPECT_TRUE(std::filesystem::exists(token_of(ANN, "slack")));
    } else {
      EXPECT_EQ(answer.status, 400);
      EXPECT_EQ(answer.body, std::string(INVALID_CONNECT_ATTEMPT));
      EXPECT_FALSE(std::filesystem::exists(token_of(ANN, "slack")));
    }
  }
}

TEST_F(ConnectRoutesTest, StateIsSpentByACallbackOnAnotherGrantsPath) {
  const std::string callback = consent(start(ann_, "slack"));
  std::string wrong = callback;
  // Replaces the six characters "/slack" and keeps the question mark, so the state and code arrive
  // unchanged on the path of another grant.
  wrong.replace(wrong.find("/slack?"), 6, "/salesforce");
  // The order matters: the wrong path goes first and spends the state, so the correct callback
  // after it fails even with the right cookie. The third target carries a code but no state.
  for (const std::string& target : {wrong, callback, std::string("/oauth/callback/slack?code=x")}) {
    SCOPED_TRACE(target);
    const HttpResponse response = send("GET", target, ann_, "", std::nullopt, attempt_cookie_);
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.body, "Invalid or expired sign-in attempt. Return to /connect and try again.");
    EXPECT_EQ(response.headers.get("Cache-Control"), "no-store");
  }
  EXPECT_FALSE(std::filesystem::exists(token_of(ANN, "slack")));
}

TEST_F(ConnectRoutesTest, DeclinedOrFailedConnectionsChangeNoFile) {
  // A token from before the attempt shows that a declined sign-in neither removes nor overwrites a
  // working connection.
  corvane::testing::write_file(token_of(ANN, "slack"), "{\"access_token\": \"earlier\"}");
  slack_.set_consent(false);
  EXPECT_EQ(connect(ann_, "slack").headers.get("Location"), "/connect?error=slack");
  EXPECT_EQ(corvane::testing::read_file(token_of(ANN, "slack")), "{\"access_token\": \"earlier\"}");

  // A grant without a requested scope fails at the exchange; the reason
  // goes to the log only.
  google_.set_granted_scope("openid");
  // Has to exist before the connection runs, so that it sees the line logged during the exchange.
  corvane::testing::LogCapture logs;
  const HttpResponse failed = connect(ann_, "calendar");
  EXPECT_EQ(failed.headers.get("Location"), "/connect?error=calendar");
  // The person is told only which service failed; the log line checked next has the cause, with
  // the person's id and the service.
  EXPECT_TRUE(failed.body.find("granted scopes") == std::string::npos);
  EXPECT_TRUE(logs.contains("Service authorization failed for ann-1 (calendar): Google OAuth exchange failed: the "
                            "granted scopes are missing"));
  EXPECT_FALSE(std::filesystem::exists(token_of(ANN, "calendar")));
  EXPECT_NE(page(ann_, "?error=calendar").find("Could not connect Calendar"), std::string::npos);
}

class ConnectTelegramTest : public ConnectRoutesTest {
 protected:
  // The constructor runs before SetUp, so the clock is in place when the base class builds the
  // routes. telegram_clock_ is already initialised here, as members are before the constructor's
  // body.
  ConnectTelegramTest() { clock_ = telegram_clock_; }
  void SetUp() override {
    ConnectRoutesTest::SetUp();
    // Comes after the base SetUp; the base TearDown clears it again.
    connectors::telegram::set_tdjson_path(corvane::testing::fake_tdjson_path());
  }
  // A fixed wall time, 18,250 days after the epoch, keeps these tests independent of the day they
  // run.
  std::shared_ptr<ManualClock> telegram_clock_ = std::make_shared<ManualClock>(
      1000.0, std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 50)));
  // Both variables are members, so they are set before SetUp builds the routes and last until the
  // fixture is destroyed.
  corvane::testing::ScopedEnv api_id_{"CORVANE_TELEGRAM_API_ID", "12345678"};
  corvane::testing::ScopedEnv api_hash_{"CORVANE_TELEGRAM_API_HASH", "0123456789abcdef0123456789abcdef"};
};

TEST_F(ConnectTelegramTest, PhoneCodeAndPasswordStepsConnectTheAccount) {
  // A cancelled sign-in of an earlier test stays open until it is reaped.
  const int open_before = corvane::testing::fake_open_instances();
  EXPECT_NE(page(ann_).find("Connect Telegram</button>"), std::string::npos);
  // No code was asked for yet: the code step changes nothing.
  EXPECT_EQ(post("/connect/telegram/code", ann_, form(ann_, "code=12345")).status, 303);
  // A code posted before any phone number redirects like any other step, so the page is what shows
  // that no code step was opened.
  EXPECT_EQ(page(ann_).find("name=\"code\""), std::string::npos);

  // In a form body a plus sign means a space, so this phone number is blank. The answer is still
  // the plain redirect, and the message appears on the next page.
  EXPECT_EQ(post("/connect/telegram/start", ann_, form(ann_, "phone=+")).headers.get("Location"), "/connect");
  EXPECT_NE(page(ann_).find("Enter a phone number."), std::string::npos);

  // Builds Ann's connectors before the sign-in, so that its eviction can be seen in the count
  // further down.
  registry_->get(ANN);
  // "%2B" is a literal plus sign, unlike the bare one above. This number goes on to ask for a
  // password after the code.
  const HttpResponse sent = post("/connect/telegram/start", ann_, form(ann_, "phone=%2B15550002"));
  EXPECT_EQ(sent.status, 303);
  EXPECT_EQ(sent.headers.get("Location"), "/connect");
  EXPECT_EQ(sent.headers.get("Cache-Control"), "no-store");
  EXPECT_NE(page(ann_).find("placeholder=\"Verification code\""), std::string::npos);

  // A wrong code reports the refusal and keeps the code step open, so the person can try again
  // without asking for a new message.
  post("/connect/telegram/code", ann_, form(ann_, "code=99999"));
  const std::string refused = page(ann_);
  EXPECT_NE(refused.find("PHONE_CODE_INVALID"), std::string::npos);
  EXPECT_NE(refused.find("placeholder=\"Verification code\""), std::string::npos);

  // Decodes to " 12345 ": the spaces around a pasted code do not make it wrong.
  post("/connect/telegram/code", ann_, form(ann_, "code=+12345+"));
  EXPECT_NE(page(ann_).find("placeholder=\"Two-step verification password\""), std::string::npos);
  post("/connect/telegram/2fa", ann_, form(ann_, "password=+swordfish+"));

  const std::string done = page(ann_);
  EXPECT_NE(row_of(done, "telegram").find("Connected"), std::string::npos);
  EXPECT_NE(done.find("Reconnect Telegram</button>"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(token_of(ANN, "telegram")));
  EXPECT_FALSE(std::filesystem::exists(token_of(BOB, "telegram")));
  // Read just before the next get(), so the difference of one belongs to that call alone and
  // proves the earlier connectors were dropped.
  const int before = builds_;
  registry_->get(ANN);
  EXPECT_EQ(builds_, before + 1) << "Ann's connectors are rebuilt after the sign-in";
  // Compared with the number at the start rather than with zero, because an instance of an earlier
  // test may still be open.
  EXPECT_EQ(corvane::testing::fake_open_instances(), open_before) << "the sign-in's instance is closed";
}

TEST_F(ConnectTelegramTest, CancelClearsTheStepAndForgedPostsAreRefused) {
  // Brings Ann to the code step, so that a refused post that took effect anyway would change what
  // her page shows.
  post("/connect/telegram/start", ann_, form(ann_, "phone=%2B15550001"));
  EXPECT_NE(page(ann_).find("name=\"code\""), std::string::npos);

  struct Case {
    const char* name;
    std::string session;
    std::string body;
    std::optional<std::string> origin;
    int status;
    std::string text;
  };
  // Each row spoils one thing and keeps the rest valid: the two with a wrong origin carry Ann's
  // own token, so the 403 can come only from the origin. The same host on another port counts as
  // another origin.
  const std::vector<Case> cases = {
      {"no anti-forgery value", ann_, "code=12345", BASE, 401, "Unauthorized."},
      {"another session's value", ann_, "csrf=" + csrf_token(bob_) + "&code=12345", BASE, 401, "Unauthorized."},
      {"no session", "", form(ann_, "code=12345"), BASE, 401, "Unauthorized."},
      {"foreign origin", ann_, form(ann_, "code=12345"), "https://evil.example", 403, "Cross-origin request rejected."},
      {"another port", ann_, form(ann_, "code=12345"), "http://localhost:9999", 403, "Cross-origin request rejected."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same body goes to all four steps, although it has no phone or password field, because
    // the refusal must not depend on what a step would read from it.
    for (const char* step : {"start", "code", "2fa", "cancel"}) {
      const HttpResponse response = post(std::string("/connect/telegram/") + step, c.session, c.body, c.origin);
      EXPECT_EQ(response.status, c.status) << step;
      EXPECT_EQ(response.body, c.text) << step;
    }
  }
  // Checked after the whole table: a cancel that slipped through would have removed the code
  // field.
  EXPECT_NE(page(ann_).find("name=\"code\""), std::string::npos) << "no refused post changed the step";

  EXPECT_EQ(post("/connect/telegram/cancel", ann_, form(ann_, "")).status, 303);
  const std::string cancelled = page(ann_);
  EXPECT_EQ(cancelled.find("name=\"code\""), std::string::npos);
  // Cancelling leads back to the first step, where a phone number can be entered again.
  EXPECT_NE(cancelled.find("name=\"phone\""), std::string::npos);
}

TEST_F(ConnectTelegramTest, AWaitingCodeStaysAsLongAsTheSignInItContinues) {
  post("/connect/telegram/start", ann_, form(ann_, "phone=%2B15550001"));
  // A code message can take a while to be read: the step waits an hour.
  telegram_clock_->advance(3599);
  // One second short of the hour. This look at the page must not renew the wait, or the step would
  // still be there after the next two seconds.
  EXPECT_NE(page(ann_).find("name=\"code\""), std::string::npos);
  // The total is now 3601 seconds since the code was sent, just past the hour.
  telegram_clock_->advance(2);
  const std::string aged = page(ann_);
  EXPECT_EQ(aged.find("name=\"code\""), std::string::npos);
  // An aged step gives way to the phone form, the same state that a cancel leaves.
  EXPECT_NE(aged.find("name=\"phone\""), std::string::npos);
}

}  // namespace
}  // namespace corvane::web::org
