// Tests of org browser sessions: both time limits on a hand-moved clock, the
// cookie, and the anti-forgery and origin checks on real requests.
#include "corvane/web/http/org_sessions.hpp"

#include <gtest/gtest.h>

#include "corvane/web/http/http_message.hpp"

namespace corvane::web::org {
namespace {

// Stored sessions are compared with the whole principal, so the email and display name must come
// back too, not just the id.
const Principal ALICE{"alice", "alice@example.com", "Alice", false};

HttpRequest request_with(std::optional<std::string> cookie, std::optional<std::string> origin = std::nullopt,
                         std::string host = "corvane.example.com:8443", std::string scheme = "https") {
  HttpRequest request;
  request.method = "POST";
  request.scheme = std::move(scheme);
  request.headers.set("Host", std::move(host));
  // An unrelated cookie goes first, so the reader has to find the session cookie by name and not
  // take the start of the header.
  if (cookie) request.headers.set("Cookie", "other=1; " + std::string(SESSION_COOKIE) + "=" + *cookie);
  if (origin) request.headers.set("Origin", *origin);
  return request;
}

class OrgSessions : public ::testing::Test {
 protected:
  // Declared before store_ because members are initialised in this order and the store is
  // constructed from the clock. The test and the store share the clock, so advance() moves the
  // store's time without sleeping.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  OrgSessionStore store_{clock_};
};

TEST_F(OrgSessions, IdleLimitIsStrictAndAnExpiredSessionIsRemoved) {
  const std::string live = store_.create(ALICE);
  const std::string idle = store_.create(ALICE);
  ASSERT_EQ(live.size(), 43u);
  clock_->advance(1800);
  // This read also counts as a use and restarts the idle time for this session, while the other
  // one is left untouched since its creation.
  EXPECT_EQ(store_.get(live), ALICE) << "exactly at the limit is still live";
  clock_->advance(1);
  // 1801 seconds have passed since this session was created, one more than the 1800 allowed. The
  // lookup itself drops the entry, as the count on the next line shows.
  EXPECT_EQ(store_.get(idle), std::nullopt);
  EXPECT_EQ(store_.session_count(), 1u);
  EXPECT_EQ(store_.get(live), ALICE) << "its last use was one second ago";
}

// Keeps a session in use so that the idle limit cannot end it, which leaves the 24-hour limit as
// the only cause.
TEST_F(OrgSessions, UseEvery29MinutesEndsAt24Hours) {
  const std::string id = store_.create(ALICE);
  double elapsed = 0;
  // Steps of 1740 seconds fit 49 times into 86400, so the loop stops at 85260.
  while (elapsed + 29 * 60 <= 86400) {
    clock_->advance(29 * 60);
    elapsed += 29 * 60;
    ASSERT_EQ(store_.get(id), ALICE) << "after " << elapsed << " s";
  }
  // Moves on by the remaining 1141 seconds, to 86401 in total. That is less than the 1800-second
  // idle limit, so the refusal can come only from the session's age.
  clock_->advance(86401 - elapsed);
  EXPECT_EQ(store_.get(id), std::nullopt);
  EXPECT_EQ(store_.session_count(), 0u);
}

TEST_F(OrgSessions, AuthenticatedReadsTheCookie) {
  const std::string id = store_.create(ALICE);
  EXPECT_EQ(authenticated(request_with(id), store_), ALICE);
  EXPECT_EQ(authenticated(request_with(std::nullopt), store_), std::nullopt);
  EXPECT_EQ(authenticated(request_with(""), store_), std::nullopt);
  EXPECT_EQ(authenticated(request_with("forged"), store_), std::nullopt);
  // Destroying an id the store does not hold must pass quietly, without an exception.
  store_.destroy("unknown");
  store_.destroy(id);
  EXPECT_EQ(authenticated(request_with(id), store_), std::nullopt);
}

TEST_F(OrgSessions, DestroyAllForRemovesOnlyThatPrincipal) {
  store_.create(ALICE);
  store_.create(ALICE);
  const std::string bob = store_.create(Principal{"bob", "", "", false});
  // The returned number is how many sessions were removed, here both of Alice's.
  EXPECT_EQ(store_.destroy_all_for("alice"), 2u);
  EXPECT_EQ(store_.get(bob), (Principal{"bob", "", "", false}));
}

TEST_F(OrgSessions, CookieAttributes) {
  HttpResponse set;
  set_session_cookie(set, "abc");
  EXPECT_EQ(set.headers.get("Set-Cookie"), "cv_org_session=abc; HttpOnly; Secure; SameSite=Lax; Path=/");
  HttpResponse cleared;
  clear_session_cookie(cleared);
  // A missing header becomes an empty string, so the checks below fail normally instead of reading
  // an empty optional.
  const std::string value = cleared.headers.get("Set-Cookie").value_or("");
  // rfind with position 0 looks only at the start, so this is a prefix test: the name is followed
  // directly by ';', meaning the value is empty. Max-Age=0 makes the browser delete the cookie,
  // and the path has to match the one it was set with.
  EXPECT_EQ(value.rfind("cv_org_session=;", 0), 0u);
  EXPECT_NE(value.find("Max-Age=0"), std::string::npos);
  EXPECT_NE(value.find("Path=/"), std::string::npos);
}

TEST_F(OrgSessions, OverHttpsTheCookieIsOneOnlyThisHostCanSet) {
  // The switch affects setting, clearing and reading alike and outlasts this call. Everything that
  // depends on it is collected first, then it is turned back off before the checks, so that other
  // tests see the plain name. Browsers accept a __Host- cookie only with Secure, Path=/ and no
  // Domain.
  use_host_only_session_cookie(true);
  HttpResponse set;
  set_session_cookie(set, "abc");
  HttpResponse cleared;
  clear_session_cookie(cleared);
  // Takes the whole Cookie header, because these cases need to choose the cookie name themselves.
  const auto carrying = [](const std::string& cookie) {
    HttpRequest request;
    request.headers.set("Cookie", cookie);
    return request;
  };
  const std::optional<Principal> with_prefix =
      authenticated(carrying("__Host-cv_org_session=" + store_.create(ALICE)), store_);
  // The session behind this cookie is live in the store, so only the missing prefix can be the
  // reason it is not accepted.
  const std::optional<Principal> planted = authenticated(carrying("cv_org_session=" + store_.create(ALICE)), store_);
  use_host_only_session_cookie(false);
  EXPECT_EQ(set.headers.get("Set-Cookie"), "__Host-cv_org_session=abc; HttpOnly; Secure; SameSite=Lax; Path=/");
  EXPECT_EQ(cleared.headers.get("Set-Cookie").value_or("").rfind("__Host-cv_org_session=;", 0), 0u);
  EXPECT_EQ(with_prefix, ALICE);
  EXPECT_EQ(planted, std::nullopt) << "a cookie without the prefix, which another site could set, is not read";
}

TEST_F(OrgSessions, AntiForgeryValueIsBoundToTheSessionButIsNotItsId) {
  const std::string id = store_.create(ALICE);
  const std::string other = store_.create(ALICE);
  const std::string token = csrf_token(id);
  std::string one_off = token;
  // Swaps the last character for one certain to differ: 'A' becomes 'B' and anything else becomes
  // 'A'. The length stays the same, so only the content can cause the refusal.
  one_off.back() = one_off.back() == 'A' ? 'B' : 'A';
  // The case with neither cookie nor value matters because two empty strings would compare equal;
  // a request without a session must be refused before that can count as a match.
  const struct {
    const char* name;
    std::optional<std::string> cookie;
    std::optional<std::string> submitted;
    bool expected;
  } cases[] = {
      {"the session's value", id, token, true},
      {"no cookie", std::nullopt, token, false},
      {"no cookie, nothing submitted", std::nullopt, "", false},
      {"nothing submitted", id, std::nullopt, false},
      {"empty submitted", id, "", false},
      {"one character off", id, one_off, false},
      {"another session's value", other, token, false},
      {"the session id itself", id, id, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpRequest request = request_with(c.cookie);
    // The view borrows from the case table, which outlives the call. An absent value stays
    // nullopt, distinct from an empty one, and both are refused.
    const std::optional<std::string_view> submitted =
        c.submitted ? std::optional<std::string_view>(*c.submitted) : std::nullopt;
    EXPECT_EQ(check_csrf(request, submitted), c.expected);
  }
  // The value must not contain the session id, so a page that carries it does not reveal the
  // cookie.
  EXPECT_EQ(token.find(id), std::string::npos);
}

// Scheme, host and port must all agree with the request, so a missing port counts as a difference
// from 8443. An absent Origin header is accepted, but the literal "null", which browsers send for
// opaque origins, is not.
TEST_F(OrgSessions, OriginMustBeTheRequestsOwn) {
  const struct {
    const char* name;
    std::optional<std::string> origin;
    bool expected;
  } cases[] = {
      {"missing", std::nullopt, true},
      {"same", "https://corvane.example.com:8443", true},
      {"null", "null", false},
      {"another port", "https://corvane.example.com:9443", false},
      {"no port", "https://corvane.example.com", false},
      {"plain http", "http://corvane.example.com:8443", false},
      {"another host", "https://evil.example.com:8443", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No session cookie is sent, which shows that the origin check does not depend on a session.
    EXPECT_EQ(check_origin(request_with(std::nullopt, c.origin)), c.expected);
  }
}

}  // namespace
}  // namespace corvane::web::org
