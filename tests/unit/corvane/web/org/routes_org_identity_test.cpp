// Tests of org mode's browser sign-in and sign-out through their routes,
// against a loopback identity provider that signs real ID tokens: where a
// sign-in lands, single-use attempts bound to the browser that began them,
// the fixed failure texts with the reason only in the log, the forged
// sign-out, and attempts kept in the browser's own cookie that no flood from
// other browsers can void.
#include "corvane/web/org/routes_org_identity.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "corvane/web/http/org_sessions.hpp"
#include "corvane/web/loop_helpers.hpp"
#include "corvane/web/org/org_idp_fake.hpp"
#include "corvane/threads/worker_pool.hpp"
#include "test_support.hpp"

namespace corvane::web::org {
namespace {

using nlohmann::json;
using corvane::testing::url_query_value;

const std::string BASE = "https://corvane.example.com";

// Percent-encodes everything outside the unreserved set, so a path such as "/settings?x=1" travels
// as "%2Fsettings%3Fx%3D1" and its own ? and = stay inside the one query value.
std::string encoded(const std::string& value) { return boost::urls::encode(value, boost::urls::unreserved_chars); }

// Looks through every Set-Cookie header, because a finished sign-in also clears the attempt cookie
// in the same response. The value runs from after "name=" to the first ';'. An empty result means
// that no session cookie was set, which the refusal tests rely on.
std::string cookie_value(const HttpResponse& response) {
  for (const auto& header : response.headers.get_all("Set-Cookie")) {
    const std::string prefix = std::string(SESSION_COOKIE) + "=";
    if (header.rfind(prefix, 0) == 0) return header.substr(prefix.size(), header.find(';') - prefix.size());
  }
  return "";
}

class OrgIdentityRoutesTest : public ::testing::Test {
 protected:
  OrgIdentityRoutesTest() { build({}); }

  // Replaces the whole route table, so a test can call it again with another policy. The provider,
  // session store, clock and worker pool are the fixture's own and carry over, but an attempt
  // should be started after the call, on the table that will finish it.
  void build(AuthzPolicyConfig policy) {
    OrgIdentityOptions options;
    options.idp = idp_.config();
    options.sessions = sessions_;
    // The trailing slash is deliberate input: the redirect URI is still expected to read BASE +
    // "/oauth/idp/login-callback", with a single slash at the join.
    options.base_url = BASE + "/";
    options.policy = std::move(policy);
    options.workers = workers_;
    options.clock = clock_;
    routes_ = std::make_unique<RouteTable>();
    routes_->add_all(org_identity_routes(std::move(options)));
  }

  // Nothing is remembered between calls: a request carries only the headers passed in, so leaving
  // them out stands for a browser without cookies.
  HttpResponse send(std::string method, std::string target, std::string body = "",
                    std::vector<std::pair<std::string, std::string>> headers = {}) const {
    HttpRequest request;
    request.method = std::move(method);
    request.target = std::move(target);
    request.body = std::move(body);
    for (auto& [name, value] : headers) request.headers.set(name, value);
    // Has to follow the assignment of the target, which it parses before the routes see the
    // request.
    parse_request_target(request);
    return corvane::testing::serve(routes_->as_handler(), request);
  }

  // GET /login; the provider's authorization URL it redirects to. The
  // attempt cookie it hands the browser ("name=value") goes to attempt_cookie_.
  std::string start(const std::optional<std::string>& next = std::nullopt) {
    // An absent next and an empty one are different requests: nullopt sends plain "/login", while
    // "" sends "/login?next=".
    const HttpResponse response = send("GET", next ? "/login?next=" + encoded(*next) : "/login");
    // EXPECT rather than ASSERT, since a fatal assertion can't be used in a function that returns
    // a value. After a failure the caller gets whatever Location there was, or "".
    EXPECT_EQ(response.status, 302) << response.body;
    EXPECT_EQ(response.headers.get("Cache-Control"), "no-store");
    const std::string set_cookie = response.headers.get("Set-Cookie").value_or("");
    // Only "name=value" is kept, as a browser would send it back. Each start overwrites the
    // previous one, so a test juggling two attempts must copy this member before starting the
    // second.
    attempt_cookie_ = set_cookie.substr(0, set_cookie.find(';'));
    return response.headers.get("Location").value_or("");
  }

  // The state is taken from the authorization URL and encoded again for the query, while the code
  // is appended as it is, so a code passed here must need no escaping.
  std::string callback_target(const std::string& authorization_url, const std::string& code = "the-code") {
    return std::string(LOGIN_CALLBACK_PATH) + "?state=" + encoded(url_query_value(authorization_url, "state")) +
           "&code=" + code;
  }
  // The provider's redirect reaching the browser that holds `cookie`.
  HttpResponse callback(const std::string& authorization_url, const std::string& cookie) {
    std::vector<std::pair<std::string, std::string>> headers;
    // An empty cookie leaves the header out altogether instead of sending a blank one.
    if (!cookie.empty()) headers.emplace_back("Cookie", cookie);
    return send("GET", callback_target(authorization_url), "", headers);
  }

  // A whole sign-in as `claims` in one browser; the callback's answer.
  HttpResponse sign_in(json claims, const std::optional<std::string>& next = std::nullopt) {
    const std::string url = start(next);
    // The nonce exists only once the login has been started, and the ID token has to carry it, so
    // the order is start, then claims, then callback.
    idp_.sign_in_as(std::move(claims), url_query_value(url, "nonce"));
    return callback(url, attempt_cookie_);
  }

  corvane::testing::OrgIdpFake idp_;
  corvane::testing::ScopedNoProxy no_proxy_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(1000.0, std::chrono::system_clock::now());
  std::shared_ptr<WorkerPool> workers_ = std::make_shared<WorkerPool>("identity-test", 2);
  // Built from clock_, so it must stay declared after it. The routes get the same clock, and one
  // advance() moves both.
  std::shared_ptr<OrgSessionStore> sessions_ = std::make_shared<OrgSessionStore>(clock_);
  std::unique_ptr<RouteTable> routes_;
  std::string attempt_cookie_;
};

// The address is at example.com: admitted under the fixture's default policy, but outside the
// corp.example domain that the failure test allows.
const json ANN = {{"sub", "ann-1"}, {"email", "ann@example.com"}, {"name", "Ann"}};

TEST_F(OrgIdentityRoutesTest, LoginSendsTheBrowserToTheProviderWithTheFixedRedirect) {
  const std::string url = start();
  EXPECT_EQ(url.rfind(idp_.base_url() + "/auth?", 0), 0u) << url;
  EXPECT_EQ(url_query_value(url, "redirect_uri"), BASE + "/oauth/idp/login-callback");
  EXPECT_EQ(url_query_value(url, "code_challenge_method"), "S256");
  EXPECT_EQ(url_query_value(url, "state").size(), 43u);
  EXPECT_EQ(url_query_value(url, "nonce").size(), 22u);
  // start() keeps only the cookie's name and value, so a second login is sent here to see the
  // attributes.
  const HttpResponse response = send("GET", "/login");
  const std::string set_cookie = response.headers.get("Set-Cookie").value_or("");
  // An https origin: a cookie only this host can set.
  EXPECT_TRUE(set_cookie.starts_with("__Host-cv_attempt_login=")) << set_cookie;
  // The __Host- prefix makes browsers insist on Secure, Path=/ and no Domain, and matching one
  // unbroken string shows that no Domain sits between these attributes. SameSite=Lax still sends
  // the cookie on the provider's top-level redirect back, which Strict would withhold.
  EXPECT_NE(set_cookie.find("; Max-Age=300; Path=/; HttpOnly; SameSite=Lax; Secure"), std::string::npos)
      << set_cookie;
}

TEST_F(OrgIdentityRoutesTest, OnlyTheBrowserThatStartedASignInFinishesIt) {
  // Bob stops at the callback URL and hands it to Ann: her browser holds no
  // cookie of his attempt, or one of her own, or a value of that name that
  // is not his.
  start();
  const std::string anns_own = attempt_cookie_;
  struct Case {
    const char* name;
    // A function, not a string, because Bob's cookie is known only after the loop has started his
    // attempt.
    std::function<std::string(const std::string& bobs)> cookie;
  };
  // The last case keeps the cookie's name up to and including '=' and swaps the value, so "n=abc"
  // would become "n=forged".
  const std::vector<Case> cases = {
      {"no cookie", [](const std::string&) { return std::string(); }},
      {"her own attempt's cookie", [&](const std::string&) { return anns_own; }},
      {"a forged value", [](const std::string& bobs) { return bobs.substr(0, bobs.find('=') + 1) + "forged"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = start();
    const std::string bobs = attempt_cookie_;
    // The provider is ready to vouch for Bob with the right nonce, which leaves the cookie as the
    // only reason to refuse.
    idp_.sign_in_as({{"sub", "bob-1"}, {"email", "bob@example.com"}}, url_query_value(url, "nonce"));
    corvane::testing::LogCapture log;
    const HttpResponse refused = callback(url, c.cookie(bobs));
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, SIGN_IN_FAILED);
    EXPECT_EQ(cookie_value(refused), "");
    EXPECT_TRUE(log.contains("Org sign-in failed: the browser did not present the sign-in's attempt cookie"));
    // Even Bob's genuine cookie comes too late now. The text differs from the one above:
    // SIGN_IN_FAILED answers a cookie that does not match, SIGN_IN_INVALID_ATTEMPT a state already
    // used.
    EXPECT_EQ(callback(url, bobs).body, SIGN_IN_INVALID_ATTEMPT) << "the first return spent the state";
  }
  EXPECT_EQ(idp_.token_requests(), 0) << "refused before any code exchange";
  EXPECT_EQ(sessions_->session_count(), 0u);
}

TEST_F(OrgIdentityRoutesTest, SignInLandsOnlyOnLocalPaths) {
  struct Case {
    const char* name;
    std::optional<std::string> next;
    std::string location;
  };
  // An unacceptable next does not fail the sign-in, it falls back to /approvals. Browsers read
  // "//host" as another site and treat a backslash like a slash, hence the mixed forms. Accepted
  // paths are escaped byte by byte: a tab becomes %09, and é, two bytes in UTF-8, becomes %C3%A9.
  const std::vector<Case> cases = {
      {"no next", std::nullopt, "/approvals"},
      {"empty", "", "/approvals"},
      {"two slashes", "//x", "/approvals"},
      {"slash and backslash", "/\\evil.example", "/approvals"},
      {"backslash and slash", "\\/evil.example", "/approvals"},
      {"absolute URL", "https://evil.example/approvals", "/approvals"},
      {"relative path", "settings", "/approvals"},
      {"path with query", "/settings?x=1", "/settings?x=1"},
      {"tab and line break escaped", "/a\t/\r\n//evil.example", "/a%09/%0D%0A//evil.example"},
      {"space and non-ASCII escaped", "/r\xC3\xA9sum\xC3\xA9 x", "/r%C3%A9sum%C3%A9%20x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse landed = sign_in(ANN, c.next);
    ASSERT_EQ(landed.status, 302) << landed.body;
    EXPECT_EQ(landed.headers.get("Location"), c.location);
    EXPECT_EQ(landed.headers.get("Cache-Control"), "no-store");
    // Looking the cookie's value up in the store shows that the browser was handed a live session,
    // and for the right person.
    const auto principal = sessions_->get(cookie_value(landed));
    ASSERT_TRUE(principal.has_value());
    EXPECT_EQ(principal->id, "ann-1");
    EXPECT_EQ(principal->email, "ann@example.com");
  }
}

TEST_F(OrgIdentityRoutesTest, ACallbackWorksOnce) {
  const std::string url = start();
  idp_.sign_in_as(ANN, url_query_value(url, "nonce"));
  const HttpResponse done = callback(url, attempt_cookie_);
  EXPECT_EQ(done.status, 302);
  bool cleared = false;
  // The response sets several cookies, so each header is checked for one that is both an attempt
  // cookie and expired.
  for (const auto& header : done.headers.get_all("Set-Cookie")) {
    cleared = cleared || (header.starts_with("__Host-cv_attempt_") && header.find("Max-Age=0") != std::string::npos);
  }
  EXPECT_TRUE(cleared) << "the attempt's cookie is cleared";
  // Sends the old cookie again although a browser would have dropped it, so the refusal must come
  // from the spent state and not from a missing cookie.
  const HttpResponse again = callback(url, attempt_cookie_);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, SIGN_IN_INVALID_ATTEMPT);
  EXPECT_EQ(idp_.token_requests(), 1);
  EXPECT_EQ(sessions_->session_count(), 1u);
}

TEST_F(OrgIdentityRoutesTest, TheProvidersRefusalLeavesTheAttemptInPlace) {
  corvane::testing::LogCapture log;
  const std::string url = start();
  const std::string state = encoded(url_query_value(url, "state"));
  // Sent without the attempt cookie but with the real state. Unlike a return that lacks a code,
  // this one must not use the attempt up, as the 302 at the end shows.
  const HttpResponse declined =
      send("GET", std::string(LOGIN_CALLBACK_PATH) + "?error=access_denied&state=" + state);
  EXPECT_EQ(declined.status, 400);
  EXPECT_EQ(declined.body, SIGN_IN_NOT_COMPLETED);
  EXPECT_TRUE(log.contains("Org sign-in declined by IdP: access_denied"));
  idp_.sign_in_as(ANN, url_query_value(url, "nonce"));
  EXPECT_EQ(callback(url, attempt_cookie_).status, 302);
}

TEST_F(OrgIdentityRoutesTest, ACallbackWithoutCodeUsesUpItsAttempt) {
  const std::string url = start();
  const std::string state = encoded(url_query_value(url, "state"));
  // State and cookie are both right and only the code is missing, yet that is enough to spend the
  // attempt: the complete return that follows is refused.
  const HttpResponse missing =
      send("GET", std::string(LOGIN_CALLBACK_PATH) + "?state=" + state, "", {{"Cookie", attempt_cookie_}});
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, SIGN_IN_INVALID_ATTEMPT);
  idp_.sign_in_as(ANN, url_query_value(url, "nonce"));
  EXPECT_EQ(callback(url, attempt_cookie_).body, SIGN_IN_INVALID_ATTEMPT);
  EXPECT_EQ(send("GET", std::string(LOGIN_CALLBACK_PATH) + "?code=x").body, SIGN_IN_INVALID_ATTEMPT);
}

TEST_F(OrgIdentityRoutesTest, EveryFailureShowsOneTextAndLogsTheReason) {
  // Must come before any start(), because it swaps the route table. From here on only addresses at
  // corp.example are admitted.
  build(AuthzPolicyConfig({"corp.example"}, "", {}));
  struct Case {
    const char* name;
    json claims;
    int idp_status;
    bool wrong_nonce;
    // Text the log must hold besides the common prefix. Only the policy row names a specific
    // reason.
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"refused by the admission policy", ANN, 200, false, "is not in an allowed domain"},
      {"the provider refuses the code", ANN, 400, false, "Org sign-in failed: "},
      {"another sign-in's nonce", {{"sub", "ann-1"}, {"email", "ann@corp.example"}}, 200, true,
       "Org sign-in failed: "},
      {"no subject", {{"email", "ann@corp.example"}}, 200, false, "Org sign-in failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each row, so that a line logged for an earlier one can't satisfy this one.
    corvane::testing::LogCapture log;
    const std::string url = start();
    idp_.sign_in_as(c.claims, c.wrong_nonce ? "another-nonce" : url_query_value(url, "nonce"));
    if (c.idp_status != 200) idp_.fail_with(c.idp_status);
    const HttpResponse failed = callback(url, attempt_cookie_);
    EXPECT_EQ(failed.status, 400);
    EXPECT_EQ(failed.body, SIGN_IN_FAILED);
    // A failed sign-in touches no cookie at all: no session is handed out and the attempt's cookie
    // is not cleared.
    EXPECT_FALSE(failed.headers.contains("Set-Cookie"));
    EXPECT_TRUE(log.contains("Org sign-in failed: ")) << ::testing::PrintToString(log.lines());
    EXPECT_TRUE(log.contains(c.logged)) << ::testing::PrintToString(log.lines());
  }
  EXPECT_EQ(sessions_->session_count(), 0u);
  // The counter-check: an admitted address gets through the same routes, so the refusals above
  // come from their own causes and not from the rebuilt table.
  EXPECT_EQ(sign_in({{"sub", "bob-1"}, {"email", "bob@corp.example"}}).status, 302);
}

TEST_F(OrgIdentityRoutesTest, SignOutNeedsTheAntiForgeryValue) {
  const std::string session = cookie_value(sign_in(ANN));
  const std::pair<std::string, std::string> cookie{"Cookie", std::string(SESSION_COOKIE) + "=" + session};
  const std::pair<std::string, std::string> form{"Content-Type", "application/x-www-form-urlencoded"};

  // In turn: no field, an empty value, the raw session id, and the right value with one character
  // too many. The session id is refused because the form must carry the value derived from it.
  for (const std::string& body : std::vector<std::string>{"", "csrf=", "csrf=" + session, "csrf=" + csrf_token(session) + "x"}) {
    SCOPED_TRACE(body);
    const HttpResponse refused = send("POST", "/logout", body, {cookie, form});
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, "Unauthorized.");
    EXPECT_TRUE(sessions_->get(session).has_value());
  }
  // The cookie alone is not enough, and a plain link can't sign anyone out, since the route does
  // not accept GET.
  EXPECT_EQ(send("GET", "/logout", "", {cookie}).status, 405);
  EXPECT_TRUE(sessions_->get(session).has_value());

  const HttpResponse out = send("POST", "/logout", "csrf=" + encoded(csrf_token(session)), {cookie, form});
  EXPECT_EQ(out.status, 302);
  EXPECT_EQ(out.headers.get("Location"), "/login");
  EXPECT_EQ(out.headers.get("Cache-Control"), "no-store");
  EXPECT_NE(out.headers.get("Set-Cookie").value_or("").find("Max-Age=0"), std::string::npos);
  // The session is gone from the store as well, so a copy of the cookie kept elsewhere stops
  // working.
  EXPECT_FALSE(sessions_->get(session).has_value());
}

TEST_F(OrgIdentityRoutesTest, AFloodOfSignInsFromOtherBrowsersVoidsNoSignInInProgress) {
  const std::string anns = start("/settings");
  const std::string anns_cookie = attempt_cookie_;
  // 1,001 cookie-less starts and 1,001 made-up returns, as a script would
  // make them while Ann is at the provider.
  for (int i = 0; i < 1001; ++i) {
    ASSERT_EQ(send("GET", "/login").status, 302) << i;
    ASSERT_EQ(send("GET", std::string(LOGIN_CALLBACK_PATH) + "?code=x&state=s" + std::to_string(i)).status, 400);
  }
  idp_.sign_in_as(ANN, url_query_value(anns, "nonce"));
  const HttpResponse landed = callback(anns, anns_cookie);
  ASSERT_EQ(landed.status, 302) << landed.body;
  // The landing path chosen at the start has survived the flood along with the attempt.
  EXPECT_EQ(landed.headers.get("Location"), "/settings");
  EXPECT_EQ(sessions_->session_count(), 1u);
}

TEST_F(OrgIdentityRoutesTest, ABrowserKeepsItsLatestSignInsInOneSmallCookie) {
  // Each start hands back the cookie with the one before it: the browser
  // holds the newest few, and each of them still completes.
  std::vector<std::string> urls;
  std::string held;
  for (int i = 0; i < 110; ++i) {
    const HttpResponse response = send("GET", "/login?next=/settings", "", {{"Cookie", held}});
    const std::string set_cookie = response.headers.get("Set-Cookie").value_or("");
    // The new cookie replaces the held one, as it would in a browser when the name stays the same.
    held = set_cookie.substr(0, set_cookie.find(';'));
    // Checked on every round, so the cookie must stay bounded throughout instead of growing with
    // each of the 110 starts.
    ASSERT_LT(held.size(), 1100u) << i;
    urls.push_back(response.headers.get("Location").value_or(""));
  }
  idp_.sign_in_as(ANN, url_query_value(urls.back(), "nonce"));
  EXPECT_EQ(callback(urls.back(), held).status, 302);
  // Index 109 is the newest, so 108 is the one before it. The same held cookie is used again,
  // without applying what the first callback set.
  idp_.sign_in_as(ANN, url_query_value(urls[108], "nonce"));
  EXPECT_EQ(callback(urls[108], held).status, 302) << "an earlier one of the latest few";
  idp_.sign_in_as(ANN, url_query_value(urls.front(), "nonce"));
  // SIGN_IN_FAILED, as for any cookie that doesn't match: this state was never spent, the cookie
  // just no longer vouches for it.
  EXPECT_EQ(callback(urls.front(), held).body, SIGN_IN_FAILED) << "the oldest were dropped from the cookie";
}

TEST_F(OrgIdentityRoutesTest, ASignInLapsesAfterItsLifetime) {
  const std::string url = start();
  // One second past the lifetime. The test still sends the cookie, which a browser would have
  // expired by itself, so the routes have to enforce the limit on their own.
  clock_->advance(LOGIN_ATTEMPT_TTL_SECONDS + 1);
  idp_.sign_in_as(ANN, url_query_value(url, "nonce"));
  EXPECT_EQ(callback(url, attempt_cookie_).body, SIGN_IN_FAILED);
  EXPECT_EQ(idp_.token_requests(), 0);
}

}  // namespace
}  // namespace corvane::web::org
