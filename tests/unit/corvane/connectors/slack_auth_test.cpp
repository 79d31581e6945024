// Slack sign-in against the Slack OAuth fake: the authorize URL, the code
// exchange with its e-mail lookup, the token file, and the whole browser
// sign-in through the loopback runner.
#include "corvane/connectors/slack/slack_auth.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "corvane/net/http_client.hpp"
#include "fakes/rest_fake.hpp"
#include "fakes/slack_oauth_fake.hpp"
#include "corvane/connectors/browser_threads.hpp"
#include "test_support.hpp"

namespace corvane::connectors::slack {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using corvane::testing::mode_of;
using corvane::testing::read_file;
using corvane::testing::TempDir;
using corvane::testing::write_file;

// Exercises Slack sign-in against a local HTTP fake that records requests and can be told to fail
// the next one. The lower-level tests take a code from the authorize redirect and hand it to the
// exchange, while the interactive ones run the whole flow, with a callback standing in for the
// browser. Googletest builds a new fixture for each test, so scripted answers and recorded
// requests carry over only within one test. Loops over cases therefore reset the settings that an
// earlier case may have changed.
const char* const DEFAULT_SCOPE_TEXT =
    "channels:read,groups:read,im:read,mpim:read,channels:history,groups:history,im:history,mpim:history,"
    "users:read,users:read.email,search:read,chat:write,im:write,channels:write,groups:write,mpim:write";

// Lets the system choose a port, reads it back and closes the socket. Nothing listens on the port
// afterwards, which suits both the sign-in listener that opens it later and the transport test
// that needs a root where nobody answers.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroing leaves sin_port at 0, which asks bind to pick an unused port.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  // The socket address holds the port in network byte order, while the callers put it into URLs as
  // a plain number.
  return ntohs(address.sin_port);
}

// Follows the authorize URL and its redirect back to the loopback listener,
// as the person's browser would after consenting.
void follow(const std::string& url) {
  HttpRequest request;
  request.url = url;
  // The code reaches the loopback listener through the provider's redirect, so a request that
  // stopped at the first answer would leave the sign-in waiting.
  request.follow_redirects = true;
  request.timeout = 60s;
  HttpClient().send(request);
}

// The query is kept twice: query for lookup by key, and query_all for order and repeated keys. The
// path keeps scheme and host, so a test can compare the entire address before the question mark.
fakes::RestRequest query_of(const std::string& url) {
  // Reuse the fake's decoding on the URL's query.
  fakes::RestRequest request;
  // The URL must have a question mark, since both the query and the path are cut at this position.
  const auto question = url.find('?');
  for (const auto& [key, value] : fakes::parse_form(url.substr(question + 1))) {
    request.query.emplace(key, value);
    request.query_all.emplace_back(key, value);
  }
  request.path = url.substr(0, question);
  return request;
}

// Pins the order of the keys as well as their values. An absent list and an empty one both have to
// give the default scopes, and a list of one's own replaces the defaults instead of adding to
// them.
TEST(SlackAuthorizeUrlTest, CarriesExactlyTheFourKeys) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> scopes;
    std::string expected_scope;
  };
  const std::vector<Case> cases = {
      {"absent", std::nullopt, DEFAULT_SCOPE_TEXT},
      {"empty list", std::vector<std::string>{}, DEFAULT_SCOPE_TEXT},
      {"own list", std::vector<std::string>{"channels:read", "chat:write"}, "channels:read,chat:write"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The space and the ampersand need escaping. Left raw, "st&ate" would split into "st" and a
    // fifth pair, and the count below would fail.
    const std::string url = build_authorize_url("cid 1", "http://127.0.0.1:53682/callback", "st&ate", c.scopes);
    const auto request = query_of(url);
    EXPECT_EQ(request.path, "https://slack.com/oauth/v2/authorize");
    // An assertion that ends the test, because the lines after it index the four entries.
    ASSERT_EQ(request.query_all.size(), 4u);
    EXPECT_EQ(request.query_all[0], std::make_pair(std::string("client_id"), std::string("cid 1")));
    EXPECT_EQ(request.query_all[1], std::make_pair(std::string("user_scope"), c.expected_scope));
    EXPECT_EQ(request.query_all[2],
              std::make_pair(std::string("redirect_uri"), std::string("http://127.0.0.1:53682/callback")));
    EXPECT_EQ(request.query_all[3], std::make_pair(std::string("state"), std::string("st&ate")));
  }
}

TEST(SlackApiRootTest, AcceptsHttpsOrLoopbackOnly) {
  struct Case {
    const char* name;
    json section;
    std::string expected;  // empty: ConfigurationError
  };
  const std::vector<Case> cases = {
      {"no section", json(), "https://slack.com"},
      {"no key", json::object(), "https://slack.com"},
      {"empty", {{"api_root", ""}}, "https://slack.com"},
      {"loopback http", {{"api_root", "http://127.0.0.1:8080/"}}, "http://127.0.0.1:8080"},
      {"https host", {{"api_root", "https://slack.internal.example"}}, "https://slack.internal.example"},
      {"remote http", {{"api_root", "http://slack.example.com"}}, ""},
      {"with a path", {{"api_root", "https://slack.example.com/api"}}, ""},
      {"with a query", {{"api_root", "https://slack.example.com?x=1"}}, ""},
      {"not text", {{"api_root", 5}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.expected.empty()) {
      EXPECT_THROW(slack_api_root(c.section), ConfigurationError);
    } else {
      EXPECT_EQ(slack_api_root(c.section), c.expected);
    }
  }
}

// An absent value and a JSON null both mean no list, which the authorize URL turns into the
// defaults. Text such as "a,b" is refused and not split at the comma, and one element that is not
// text spoils the whole list.
TEST(SlackUserScopesTest, ReadsTheSectionList) {
  EXPECT_EQ(user_scopes_from(std::nullopt), std::nullopt);
  EXPECT_EQ(user_scopes_from(json()), std::nullopt);
  EXPECT_EQ(user_scopes_from(json::array({"a", "b"})), (std::vector<std::string>{"a", "b"}));
  EXPECT_THROW(user_scopes_from(json("a,b")), InvalidValueError);
  EXPECT_THROW(user_scopes_from(json::array({"a", 1})), InvalidValueError);
}

// Holds the fakes, a temporary directory and the browser threads, with helpers for the two ways to
// sign in: consent and exchange step by step, or interactive options for the complete flow.
class SlackAuthTest : public ::testing::Test {
 protected:
  // Runs the authorize step as the browser would and returns the code.
  std::string consent(const std::string& redirect_uri) {
    const std::string url = build_authorize_url(fake_.client_id(), redirect_uri, "s", std::nullopt, fake_.root());
    HttpRequest request;
    request.url = url;
    // Unlike follow, this leaves follow_redirects unset: the code is read from the redirect's
    // location header, so no listener is needed at the redirect URI.
    const HttpResponse response = HttpClient().send(request);
    const std::string location = response.headers.at("location");
    // A redirect without a code makes at throw, so a consent that did not succeed stops the test
    // here and not later in the exchange.
    return query_of(location).query.at("code");
  }
  // Gets a code of its own on each call and gives the same redirect URI to both steps, as OAuth
  // requires the two to match.
  SlackTokenRecord exchange(const std::string& redirect_uri = "http://127.0.0.1:53682/callback") {
    return exchange_code(fake_.client_id(), fake_.client_secret(), consent(redirect_uri), redirect_uri, fake_.root());
  }
  // The person's browser, which follows the authorize URL on its own.
  UrlOpener following_browser() { return browser_.opener(follow); }
  // Each call picks another port, so the cases of a loop do not share a listener address. A test
  // that later checks the redirect URI has to keep the returned options.
  InteractiveOptions interactive(UrlOpener opener = {}) {
    InteractiveOptions o;
    o.port = free_port();
    o.root = fake_.root();
    o.timeout = 60s;
    // An empty opener selects the browser that follows the URL; the failure cases pass their own
    // to imitate one that does nothing or cannot be opened.
    o.open_browser = opener ? std::move(opener) : following_browser();
    return o;
  }

  fakes::RestFake rest_;
  // Built on rest_, which therefore has to be declared before it.
  fakes::SlackOAuthFake fake_{rest_};
  TempDir dir_;
  // Declared last and so destroyed first, while the fakes that its requests go to still exist.
  testing::BrowserThreads browser_;
};

TEST_F(SlackAuthTest, ExchangeYieldsTheRecordWithTheProfileEmail) {
  const SlackTokenRecord record = exchange();
  EXPECT_EQ(record.access_token, fake_.access_token());
  EXPECT_EQ(record.user_id, "U0FAKE1");
  EXPECT_EQ(record.team_id, "T0FAKE1");
  EXPECT_EQ(record.team_name, "Fake Workspace");
  EXPECT_EQ(record.email, "person@example.com");

  const auto calls = rest_.requests_to("POST", "/api/oauth.v2.access");
  ASSERT_EQ(calls.size(), 1u);
  const auto form = calls[0].form();
  // Four fields match the four values exchange_code takes besides the root. With no code_verifier
  // and no Authorization header, the exchange uses neither PKCE nor HTTP Basic credentials.
  EXPECT_EQ(form.size(), 4u);
  EXPECT_EQ(form.count("code_verifier"), 0u);
  EXPECT_EQ(calls[0].header("authorization"), "");
}

TEST_F(SlackAuthTest, ExchangeFailures) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string expected;
  };
  // Slack reports errors with status 200 and "ok": false, so the first two cases fail by their
  // body alone. The gateway page has no JSON to quote, and its message names the API method and
  // the status instead.
  const std::vector<Case> cases = {
      {"ok false", [&] { rest_.fail_next("POST", "/api/oauth.v2.access", 200, R"({"ok":false,"error":"invalid_code"})"); },
       "Slack OAuth exchange failed: invalid_code"},
      {"needed scope",
       [&] {
         rest_.fail_next("POST", "/api/oauth.v2.access", 200,
                         R"({"ok":false,"error":"missing_scope","needed":"users:read"})");
       },
       "Slack OAuth exchange failed: missing_scope (needed scope: users:read)"},
      {"not JSON", [&] { rest_.fail_next("POST", "/api/oauth.v2.access", 502, "<html>bad gateway</html>"); },
       "Slack OAuth exchange failed: The Slack API answered oauth.v2.access with HTTP status 502 and no JSON object."},
      {"no user token",
       [&] {
         // The answer is ok and holds a bot token, but none for the user. The bot token must not
         // be taken in its place, and comparing the whole message shows that nothing from the
         // answer, such as "secret-bits", is repeated in it.
         fake_.set_exchange_answer(json{{"ok", true},
                                        {"authed_user", {{"id", "U1"}, {"refresh", "secret-bits"}}},
                                        {"access_token", "xoxb-bot-token"},
                                        {"team", {{"id", "T1"}, {"name", "Secret Team"}}}});
       },
       "Slack OAuth did not return a user access token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes an answer scripted by an earlier case, so the order of the cases does not matter.
    fake_.set_exchange_answer(std::nullopt);
    const std::string redirect_uri = "http://127.0.0.1:53682/callback";
    // The code is fetched before the failure is arranged, so what fails is the exchange and not
    // the consent.
    const std::string code = consent(redirect_uri);
    c.arrange();
    try {
      exchange_code(fake_.client_id(), fake_.client_secret(), code, redirect_uri, fake_.root());
      // Reports the missing exception without throwing, so the remaining cases still run.
      ADD_FAILURE() << "the exchange succeeded";
    } catch (const SlackClientError& e) {
      EXPECT_EQ(std::string(e.what()), c.expected);
    }
  }
}

// A failed profile lookup must not cost the person the token: the record comes back with an empty
// e-mail. Without a user id there is nobody to look up, so no request may be sent.
TEST_F(SlackAuthTest, EmailLookupIsBestEffort) {
  fake_.set_users_info_error("missing_scope");
  const SlackTokenRecord failed = exchange();
  EXPECT_EQ(failed.access_token, fake_.access_token());
  EXPECT_EQ(failed.email, "");

  // Clears the error first; otherwise the empty e-mail below could come from the failed lookup and
  // not from the missing user id.
  fake_.set_users_info_error(std::nullopt);
  fake_.set_identity("", "T2", "Other");
  // Forgets the lookup made by the first exchange, which the check for no users.info request would
  // otherwise count.
  rest_.clear_requests();
  const SlackTokenRecord no_user = exchange();
  EXPECT_EQ(no_user.user_id, "");
  EXPECT_EQ(no_user.email, "");
  EXPECT_TRUE(rest_.requests_to("POST", "/api/users.info").empty());
}

TEST_F(SlackAuthTest, TransportFailureIsNotAnApiError) {
  // The port was closed just before, so the connection itself fails. Callers can tell this from a
  // refusal by Slack, because it arrives as HttpClientError and not as SlackClientError.
  const std::string dead_root = "http://127.0.0.1:" + std::to_string(free_port());
  EXPECT_THROW(exchange_code("c", "s", "code", "http://127.0.0.1:53682/callback", dead_root), HttpClientError);
}

TEST_F(SlackAuthTest, InteractiveSignInSavesTheRecordOwnerOnly) {
  const auto token_file = dir_ / "slack_token.json";
  const InteractiveOptions options = interactive();
  const SlackTokenRecord record =
      authorize_interactive(fake_.client_id(), fake_.client_secret(), token_file, std::nullopt, options);

  EXPECT_EQ(record.team_name, "Fake Workspace");
  // The file holds an access token, so group and others get no permission at all.
  EXPECT_EQ(mode_of(token_file), 0600u);
  const std::string text = read_file(token_file);
  // Parsed in file order, because plain json sorts its keys and would put email second, hiding the
  // order that the list below pins.
  const auto saved = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : saved.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"access_token", "user_id", "team_id", "team_name", "email"}));
  EXPECT_EQ(saved["access_token"], fake_.access_token());
  EXPECT_EQ(saved["email"], "person@example.com");
  EXPECT_EQ(load_token_file(token_file), json::parse(text));

  // The provider saw the runner's redirect URI and no PKCE challenge.
  const auto authorize = rest_.requests_to("GET", "/oauth/v2/authorize");
  ASSERT_EQ(authorize.size(), 1u);
  // The port comes from the options passed in, which shows that the listener used the requested
  // port and told the provider the same one.
  EXPECT_EQ(authorize[0].query.at("redirect_uri"), "http://127.0.0.1:" + std::to_string(options.port) + "/callback");
  EXPECT_EQ(authorize[0].query.count("code_challenge"), 0u);
  EXPECT_EQ(authorize[0].query.at("user_scope"), DEFAULT_SCOPE_TEXT);
}

TEST_F(SlackAuthTest, FailedSignInsLeaveTheEarlierTokenFile) {
  const auto token_file = dir_ / "slack_token.json";
  // Content that no sign-in here would write, so an overwritten, emptied or deleted file shows up
  // in the comparison after each case.
  write_file(token_file, R"({"access_token":"earlier"})");
  struct Case {
    const char* name;
    std::function<InteractiveOptions()> arrange;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"refused in the browser",
       [&] {
         fake_.set_consent(false);
         return interactive();
       },
       "Slack sign-in failed: access_denied"},
      {"abandoned in the browser",
       [&] {
         // The opener claims success but never visits the URL, so nothing reaches the listener.
         // The short timeout replaces the fixture's 60 seconds to keep the wait brief.
         auto o = interactive([](const std::string&) { return true; });
         o.timeout = 150ms;
         return o;
       },
       "Slack sign-in failed: Timed out waiting for sign-in to complete in the browser."},
      {"no browser",
       [&] { return interactive([](const std::string&) { return false; }); },
       "Slack sign-in failed: Could not open a browser. Visit manually: "},
      {"exchange refused",
       [&] {
         // The browser part succeeds here and the token request is refused, so this case gets
         // further than the others before it fails.
         rest_.fail_next("POST", "/api/oauth.v2.access", 200, R"({"ok":false,"error":"bad_client_secret"})");
         return interactive();
       },
       "Slack OAuth exchange failed: bad_client_secret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case turns consent off; without this the later ones would be refused too.
    fake_.set_consent(true);
    const InteractiveOptions o = c.arrange();
    try {
      authorize_interactive(fake_.client_id(), fake_.client_secret(), token_file, std::nullopt, o);
      ADD_FAILURE() << "the sign-in succeeded";
    } catch (const SlackClientError& e) {
      // Compares the beginning only, since the message for a missing browser goes on with the
      // authorize URL, which changes with the port.
      EXPECT_EQ(std::string(e.what()).rfind(c.expected, 0), 0u) << e.what();
    }
    EXPECT_EQ(read_file(token_file), R"({"access_token":"earlier"})");
  }
}

TEST_F(SlackAuthTest, LoadingTheTokenFile) {
  // The directory is missing as well as the file, and the answer is still the hint to sign in,
  // with the path that was tried.
  const auto missing = dir_ / "nothing" / "slack_token.json";
  try {
    load_token_file(missing);
    ADD_FAILURE() << "loaded a missing file";
  } catch (const SlackClientError& e) {
    EXPECT_EQ(std::string(e.what()), "No Slack token found at '" + missing.string() +
                                         "'. Use Authenticate\xE2\x80\xA6 in the Corvane Settings to sign in.");
  }
  const auto broken = dir_ / "broken.json";
  write_file(broken, "{not json");
  // A damaged file is not reported as a missing sign-in: the JSON library's own parse error
  // reaches the caller, who has to expect it beside SlackClientError.
  EXPECT_THROW(load_token_file(broken), json::parse_error);
}

}  // namespace
}  // namespace corvane::connectors::slack
