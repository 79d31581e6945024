/*
 * Checks the layers that wrap a request handler, each on its own around a small route and then
 * stacked as a chain. A layer either answers a request itself or lets it through, and the
 * RecordingRoute behind it shows which happened and what nonce and principal the route was given.
 * Many checks read the request again after it was served, because the layers leave their results
 * in it. The pure functions the layers rest on, for Host headers, nonces and loggable targets, are
 * checked with tables of input and expected result.
 */
#include "corvane/web/http/request_layers.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvane/clock.hpp"
#include "corvane/errors.hpp"
#include "corvane/web/http/csp_nonce.hpp"
#include "corvane/web/http/local_sessions.hpp"
#include "corvane/web/http/router.hpp"
#include "corvane/web/loop_helpers.hpp"
#include "test_support.hpp"

namespace corvane::web {
namespace {

namespace asio = boost::asio;

using corvane::testing::serve;

// Builds a GET whose path and query are parsed from the target. A target that does not parse fails
// the test, so cases with odd targets or no Host header build their request by hand.
HttpRequest request_for(std::string target, std::string host = "localhost") {
  HttpRequest request;
  request.method = "GET";
  request.target = std::move(target);
  EXPECT_TRUE(parse_request_target(request));
  request.headers.add("Host", std::move(host));
  return request;
}

// A route that records what it saw and answers 200 "route".
struct RecordingRoute {
  int calls = 0;
  // The nonce the route got while it ran, to be compared with the one in the response's headers.
  std::string nonce;
  Principal principal;
};

// The pointer is taken by value because a coroutine keeps its own copy of such parameters, so the
// recorder lives until the answer is done. The request is a reference and has to be kept alive by
// the caller.
asio::awaitable<HttpResponse> record(std::shared_ptr<RecordingRoute> seen, HttpRequest& request) {
  ++seen->calls;
  seen->nonce = nonce_for(request);
  seen->principal = request.principal;
  co_return HttpResponse::text(200, "route");
}

HttpHandler recording(std::shared_ptr<RecordingRoute> seen) {
  // This lambda is not a coroutine itself. It passes the pointer on to record, so nothing depends
  // on the lambda still existing while the answer is being awaited.
  return [seen](HttpRequest& request) { return record(seen, request); };
}

// Sets headers that the security layer also sets, with other values, and puts the nonce in its
// body so that body and header can be compared.
asio::awaitable<HttpResponse> with_own_headers(HttpRequest& request) {
  HttpResponse response = HttpResponse::html(200, "<p nonce=\"" + nonce_for(request) + "\">");
  response.headers.add("Content-Security-Policy", "default-src *");
  // The same header again in lower case. add keeps both, so the layer has to remove two entries
  // under two spellings.
  response.headers.add("content-security-policy", "script-src *");
  response.headers.add("X-Frame-Options", "SAMEORIGIN");
  // As a previous holder of the port would: kept in the cache for a year.
  response.headers.add("Cache-Control", "max-age=31536000");
  co_return response;
}

asio::awaitable<HttpResponse> baked_document(HttpRequest& request) {
  // Replaces the request's nonce from inside the route, as a document with a nonce already written
  // into it needs.
  set_nonce(request, "baked-nonce-of-the-card-");
  co_return HttpResponse::html(200, "<script nonce=\"baked-nonce-of-the-card-\"></script>");
}

asio::awaitable<HttpResponse> failing(HttpRequest&) {
  throw std::runtime_error("the route broke");
  // Never reached, but it makes the function a coroutine. The exception is therefore thrown when
  // the layer awaits the answer, not when it calls the route.
  co_return HttpResponse::text(200, "unreachable");
}

bool is_nonce(const std::string& value) {
  // The allowed characters are those of URL-safe base64 without padding, so a nonce needs no
  // escaping in an HTML attribute or a header.
  return value.size() == NONCE_LENGTH &&
         value.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
             std::string::npos;
}

// Every security header once, with its value; HSTS only when asked for.
void expect_security_headers(const HttpResponse& response, const std::string& nonce, bool hsts) {
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"X-Frame-Options", "DENY"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Content-Security-Policy", build_csp(nonce)},
      {"Permissions-Policy", std::string(PERMISSIONS_POLICY)},
      {"Cross-Origin-Opener-Policy", "same-origin"},
      {"Cache-Control", "no-store"},
  };
  for (const auto& [name, value] : expected) {
    SCOPED_TRACE(name);
    // Comparing the whole list with a single value fails on a missing header, a second copy and a
    // wrong value alike.
    EXPECT_EQ(response.headers.get_all(name), std::vector<std::string>{value});
  }
  if (hsts) {
    EXPECT_EQ(response.headers.get_all("strict-transport-security"), std::vector<std::string>{std::string(HSTS_VALUE)});
  } else {
    EXPECT_FALSE(response.headers.contains("strict-transport-security"));
  }
}

TEST(SecurityHeaders, EveryHeaderOnceWithTheNonceTheRouteUsed) {
  for (bool hsts : {false, true}) {
    SCOPED_TRACE(hsts ? "org mode" : "local mode");
    auto seen = std::make_shared<RecordingRoute>();
    HttpHandler handler = with_security_headers(recording(seen), hsts);

    HttpRequest first = request_for("/approvals");
    HttpResponse response = serve(handler, first);
    EXPECT_EQ(response.body, "route");
    EXPECT_TRUE(is_nonce(seen->nonce));
    // The expected policy is built from the nonce the route was given. A header with a different
    // nonce would make the browser block the page's own script and style.
    expect_security_headers(response, seen->nonce, hsts);

    HttpRequest second = request_for("/approvals");
    // Copied before the next request, which overwrites seen->nonce.
    std::string first_nonce = seen->nonce;
    serve(handler, second);
    // Both requests go through one handler, so the nonce has to be made for each request and not
    // once for the layer.
    EXPECT_NE(seen->nonce, first_nonce);
  }
}

TEST(SecurityHeaders, PagesThatPostFormsNameTheirOriginOnlyToThemselves) {
  HttpRequest request = request_for("/settings");
  HttpResponse response = serve(with_security_headers(with_own_headers, true, /*forms_to_self=*/true), request);
  // The layer leaves its nonce in the request, so the expected policy can be built after the
  // request was served.
  EXPECT_EQ(response.headers.get_all("Content-Security-Policy"),
            std::vector<std::string>{build_csp(request.csp_nonce, true)});
  // Under "no-referrer" a browser posts a form with "Origin: null". With "same-origin" the page's
  // own server sees the real origin and other sites still get no referrer.
  EXPECT_EQ(response.headers.get_all("Referrer-Policy"), std::vector<std::string>{"same-origin"});
}

TEST(SecurityHeaders, ReplacesHeadersTheRouteSetWhateverTheirCase) {
  HttpRequest request = request_for("/");
  HttpResponse response = serve(with_security_headers(with_own_headers, false), request);
  expect_security_headers(response, request.csp_nonce, false);
  // The route's body and the policy must name the same nonce, here read back from the request.
  EXPECT_NE(response.body.find(request.csp_nonce), std::string::npos);
}

// A connection the transport refused (another account's) is answered 403
// with its reason, by the layer and by the head checks alike, before the
// Host check, the routes or anything behind them.
TEST(ConnectionCheck, ARefusedConnectionGetsNothingElse) {
  auto seen = std::make_shared<RecordingRoute>();
  // The connection check sits inside the security headers, which is why its refusal carries them
  // too.
  const HttpHandler handler = with_security_headers(with_connection_check(recording(seen)), false);
  int route_checks = 0;
  // Counts how often the route's own check is asked, which must not happen for a refused
  // connection.
  const HttpPrecheck check = head_checks(
      [&](HttpRequest&) -> std::optional<HttpResponse> {
        ++route_checks;
        return std::nullopt;
      },
      {"localhost"}, false);
  // The second host is not on the allowlist and would get 400. That it gets 403 as well shows that
  // the connection is judged first.
  for (const std::string host : {"localhost", "evil.example"}) {
    SCOPED_TRACE(host);
    HttpRequest request = request_for("/approvals?bootstrap=code", host);
    request.connection_refusal = "This connection comes from the account mallory.";
    HttpResponse refused = serve(handler, request);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, *request.connection_refusal);
    expect_security_headers(refused, request.csp_nonce, false);
    const auto head_refusal = check(request);
    ASSERT_TRUE(head_refusal.has_value());
    EXPECT_EQ(head_refusal->status, 403);
  }
  EXPECT_EQ(seen->calls, 0);
  EXPECT_EQ(route_checks, 0);

  // A request without a connection_refusal passes both ways. This comes after the zero checks
  // above because the route's own check runs here.
  HttpRequest own = request_for("/approvals");
  EXPECT_EQ(serve(handler, own).status, 200);
  EXPECT_FALSE(check(own).has_value());
}

TEST(SecurityHeaders, RouteReplacingTheNonceGetsItInTheHeader) {
  HttpRequest request = request_for("/approvals/a1");
  HttpResponse response = serve(with_security_headers(baked_document, false), request);
  // The policy follows the nonce the route chose, not the one the layer started with, so the
  // header can only be written once the route has answered.
  EXPECT_EQ(response.headers.get_all("content-security-policy"),
            std::vector<std::string>{build_csp("baked-nonce-of-the-card-")});
}

TEST(SecurityHeaders, KeepsANonceAlreadyStored) {
  auto seen = std::make_shared<RecordingRoute>();
  HttpRequest request = request_for("/");
  // Stored before the layer runs. The layer makes a nonce only when there is none, so both the
  // route and the header get this one.
  set_nonce(request, "stored-earlier");
  HttpResponse response = serve(with_security_headers(recording(seen), false), request);
  EXPECT_EQ(seen->nonce, "stored-earlier");
  EXPECT_EQ(response.headers.get("content-security-policy"), build_csp("stored-earlier"));
}

TEST(SecurityHeaders, RouteFailureIs500WithHeadersAndLogsNoQuery) {
  // Has to exist before the request is served, since it is to catch what is logged on the way.
  testing::LogCapture logs;
  HttpRequest request = request_for("/approvals?bootstrap=secret-code&x=1");
  HttpResponse response = serve(with_security_headers(failing, false), request);

  EXPECT_EQ(response.status, 500);
  // The client gets a fixed text. The exception's own words appear only in the log line, next to
  // the method and the path without its query.
  EXPECT_EQ(response.body, "Internal Server Error");
  EXPECT_EQ(response.headers.get("content-type"), "text/plain; charset=utf-8");
  expect_security_headers(response, request.csp_nonce, false);
  EXPECT_TRUE(logs.contains("GET /approvals: the route broke"));
  EXPECT_FALSE(logs.contains("secret-code"));
}

TEST(Nonce, WithoutTheLayerEachCallIsFreshAndNothingIsStored) {
  HttpRequest request = request_for("/");
  std::string first = nonce_for(request);
  std::string second = nonce_for(request);
  EXPECT_TRUE(is_nonce(first));
  EXPECT_TRUE(is_nonce(second));
  EXPECT_NE(first, second);
  // Outside the layer each call makes a new value and leaves the request as it was, so a route
  // that needs one nonce in two places has to keep it or store it with set_nonce.
  EXPECT_TRUE(request.csp_nonce.empty());

  set_nonce(request, "chosen");
  EXPECT_EQ(nonce_for(request), "chosen");
}

TEST(HostHeader, AcceptsTheAuthorityForms) {
  struct Case {
    std::string header;
    std::string host;
  };
  // The result is in lower case, without port or brackets, which is the form the allowlist is
  // written in. "[::FFFF:7F00:1]" becomes "::ffff:7f00:1" and is not turned into the IPv4 address
  // it maps.
  const std::vector<Case> cases = {
      {"localhost", "localhost"},
      {"LOCALHOST:8765", "localhost"},
      {"127.0.0.1", "127.0.0.1"},
      {"127.0.0.1:0", "127.0.0.1"},
      {"[::1]", "::1"},
      {"[::1]:8443", "::1"},
      {"[::FFFF:7F00:1]", "::ffff:7f00:1"},
      {"localhost:65535", "localhost"},
      // An empty port is no port, as in a URL.
      {"localhost:", "localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(parse_host_header(c.header), c.host);
  }
}

TEST(HostHeader, RefusesMalformedHeaders) {
  // 65535 is the last valid port, so 65536 is refused. A bare "::1" is refused because without
  // brackets its colons cannot be told from the one before a port. Anything that belongs to other
  // parts of a URL, such as a user, path, query or fragment, is refused and not cut off.
  for (std::string header : {"", ":8765", "user@localhost", "user:pw@localhost:8765", "localhost:abc",
                             "localhost:99999", "localhost:65536", "localhost:123456", "localhost/x", "localhost?x",
                             "localhost#x", "[::1", "::1", "local host", "[::1]x"}) {
    SCOPED_TRACE(header);
    EXPECT_EQ(parse_host_header(header), std::nullopt);
  }
  // Well formed, yet never equal to an allowed name.
  EXPECT_EQ(parse_host_header("localhost."), "localhost.");
  // Percent escapes are not decoded: this would read "localhost" if they were, and then match the
  // allowlist.
  EXPECT_EQ(parse_host_header("local%68ost"), "local%68ost");
}

TEST(HostAllowlist, OnlyAllowedHostsReachTheRoute) {
  struct Case {
    std::string host;
    bool allowed;
  };
  // The refused hosts are of two kinds with one answer: those that do not parse, and those that
  // parse but are not on the list, such as "localhost." and "evil.example".
  const std::vector<Case> cases = {
      {"localhost", true},   {"LOCALHOST:8765", true},       {"127.0.0.1", true},    {"[::1]", true},
      {"[::1]:8443", true},  {"localhost.", false},          {"user@localhost", false}, {":8765", false},
      {"localhost:abc", false}, {"localhost:99999", false},  {"localhost/x", false}, {"localhost?x", false},
      {"[::1", false},       {"evil.example", false},        {"", false},            {"local%68ost", false},
  };
  for (bool wrapped : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE((wrapped ? "behind security headers: " : "alone: ") + c.host);
      auto seen = std::make_shared<RecordingRoute>();
      HttpHandler handler = with_host_allowlist(recording(seen), {"localhost", "127.0.0.1", "::1"});
      // Put around the allowlist, so a refusal passes through this layer on its way out and gets
      // the headers as well.
      if (wrapped) handler = with_security_headers(handler, true);
      // For the empty host this still adds a Host header, only with no value. A request with no
      // such header is tested separately below.
      HttpRequest request = request_for("/", c.host);
      HttpResponse response = serve(handler, request);
      if (c.allowed) {
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(seen->calls, 1);
      } else {
        EXPECT_EQ(response.status, 400);
        EXPECT_EQ(response.body, "Invalid Host header");
        EXPECT_EQ(response.headers.get("content-type"), "text/plain; charset=utf-8");
        EXPECT_EQ(seen->calls, 0);
      }
      if (wrapped) expect_security_headers(response, request.csp_nonce, true);
    }
  }
}

TEST(HostAllowlist, MissingOrRepeatedHostIsRefused) {
  auto seen = std::make_shared<RecordingRoute>();
  // Both names are allowed, so the repeated header below is refused for being repeated and not for
  // its second value.
  HttpHandler handler = with_host_allowlist(recording(seen), {"localhost", "evil.example"});

  HttpRequest missing;
  // Set by hand because request_for would add a Host header.
  missing.target = missing.path = "/";
  EXPECT_EQ(serve(handler, missing).status, 400);

  HttpRequest repeated = request_for("/", "localhost");
  repeated.headers.add("Host", "evil.example");
  EXPECT_EQ(serve(handler, repeated).status, 400);
  EXPECT_EQ(seen->calls, 0);
}

// The checks a request's head alone decides, for the transport to run
// before it reads a body: answered as the layers would answer them.
TEST(HeadChecks, RefuseAsTheLayersWouldBeforeAnyBody) {
  struct Case {
    std::string name;
    std::string host;
    bool route_refuses;
    int status;  // 0: none, the body is read
    bool hsts;
  };
  const std::vector<Case> cases = {
      {"allowed host, the route has no objection", "localhost", false, 0, false},
      {"a host not allowed", "evil.example", false, 400, false},
      {"the host is judged first", "evil.example", true, 400, true},
      {"the route refuses", "127.0.0.1:8765", true, 401, false},
      {"the route refuses, org mode", "127.0.0.1", true, 401, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Tells a refusal for the host from one by the route: the route's check must stay unasked when
    // the host is wrong.
    int route_checks = 0;
    HttpPrecheck route = [&](HttpRequest&) -> std::optional<HttpResponse> {
      ++route_checks;
      if (c.route_refuses) return HttpResponse::text(401, "no token");
      return std::nullopt;
    };
    const HttpPrecheck check = head_checks(route, {"localhost", "127.0.0.1"}, c.hsts);
    HttpRequest request = request_for("/mcp", c.host);
    // Given beforehand so that the policy in a refusal can be compared with a known value.
    request.csp_nonce = "nonce-of-this-request-24";
    const auto refusal = check(request);
    // A check that returns nothing means the request may go on, which the table writes as 0.
    EXPECT_EQ(refusal ? refusal->status : 0, c.status);
    if (c.status == 400) {
      EXPECT_EQ(refusal->body, "Invalid Host header");
      EXPECT_EQ(route_checks, 0);
    }
    // The refusal comes from head_checks and not from the layers, so it has to carry the full set
    // of security headers by itself.
    if (refusal) expect_security_headers(*refusal, request.csp_nonce, c.hsts);
  }
}

TEST(PrincipalScope, StoresTheResolversPrincipalInTheRequest) {
  auto seen = std::make_shared<RecordingRoute>();
  // Stands in for a session lookup: one cookie value is a known person, and everything else is
  // anonymous.
  auto resolver = [](const HttpRequest& request) {
    return request.cookie("org_session") == "s1" ? Principal{"p-7", "a@example.com", "A", false} : ANONYMOUS_PRINCIPAL;
  };
  HttpHandler handler = with_principal_scope(recording(seen), resolver);

  HttpRequest signed_in = request_for("/");
  signed_in.headers.add("Cookie", "org_session=s1");
  serve(handler, signed_in);
  EXPECT_EQ(seen->principal.id, "p-7");
  // The principal is in the caller's request too, so it stays readable after the route has
  // answered.
  EXPECT_EQ(signed_in.principal.id, "p-7");

  HttpRequest anonymous = request_for("/");
  serve(handler, anonymous);
  EXPECT_EQ(seen->principal.id, ANONYMOUS_PRINCIPAL_ID);

  // An empty resolver is refused when the layer is built, not at the first request.
  EXPECT_THROW(with_principal_scope(recording(seen), PrincipalResolver{}), InvalidValueError);
}

class BootstrapExchange : public ::testing::Test {
 protected:
  // Sends no Sec-Fetch headers, which counts as a plain client, so a code can be redeemed this
  // way.
  HttpResponse send(std::string target) {
    HttpRequest request = request_for(std::move(target));
    return serve(handler_, request);
  }

  // The session id a Set-Cookie header opened, after checking its form.
  std::string session_from(const HttpResponse& response) {
    std::vector<std::string> cookies = response.headers.get_all("set-cookie");
    EXPECT_EQ(cookies.size(), 1u);
    // An ASSERT cannot be used in a function that returns a value, so the failure is recorded
    // above and this return keeps cookies[0] from being read when there is none.
    if (cookies.size() != 1) return "";
    const std::string prefix = "cv_session=";
    const std::string suffix = "; HttpOnly; SameSite=Strict; Path=/";
    EXPECT_TRUE(cookies[0].starts_with(prefix)) << cookies[0];
    EXPECT_TRUE(cookies[0].ends_with(suffix)) << cookies[0];
    // What is left between prefix and suffix is the id: the two take up 11 and 35 characters of
    // the header.
    return cookies[0].substr(prefix.size(), cookies[0].size() - prefix.size() - suffix.size());
  }

  // The clock comes first because both stores are built from it, and handler_ comes last because
  // it takes both stores. Changing the order would pass on pointers that are not set yet.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<BootstrapStore> codes_ = std::make_shared<BootstrapStore>(clock_);
  std::shared_ptr<LocalSessionStore> sessions_ = std::make_shared<LocalSessionStore>(clock_);
  std::shared_ptr<RecordingRoute> seen_ = std::make_shared<RecordingRoute>();
  HttpHandler handler_ = with_bootstrap_exchange(recording(seen_), codes_, sessions_);
};

TEST_F(BootstrapExchange, LiveCodeOpensOneSessionAndRedirectsToThePathAlone) {
  std::string code = codes_->mint(PROVENANCE_HUMAN);

  // The extra parameter is there to be dropped: the redirect keeps the path and nothing else of
  // the query.
  HttpResponse first = send("/approvals?bootstrap=" + code + "&theme=dark");
  EXPECT_EQ(first.status, 303);
  // The path alone and the ticket whose page hands the tab its origin key;
  // whatever a former holder of the port left goes first.
  const std::string location = first.headers.get("location").value_or("");
  const std::string prefix = "/approvals?cv_page=";
  ASSERT_TRUE(location.starts_with(prefix)) << location;
  EXPECT_EQ(location.size(), prefix.size() + TOKEN_LENGTH);
  EXPECT_EQ(first.headers.get_all("clear-site-data"), std::vector<std::string>{"\"cache\", \"storage\""});
  std::string session = session_from(first);
  EXPECT_TRUE(sessions_->touch(session));
  EXPECT_EQ(sessions_->provenance(session), PROVENANCE_HUMAN);
  // Redeemed for the session the cookie opened and for the plain path, which shows what the ticket
  // is tied to. Its flag is the one that lets the page hand the key over.
  const auto ticket = sessions_->redeem_page_ticket(session, location.substr(prefix.size()), "/approvals");
  ASSERT_TRUE(ticket);
  EXPECT_TRUE(ticket->hands_over_key);

  // A spent code still gets a redirect, but with no ticket, no cookie and no second session.
  HttpResponse again = send("/approvals?bootstrap=" + code + "&theme=dark");
  EXPECT_EQ(again.status, 303);
  EXPECT_EQ(again.headers.get("location"), "/approvals");
  EXPECT_FALSE(again.headers.contains("set-cookie"));
  EXPECT_EQ(sessions_->session_count(), 1u);
  EXPECT_EQ(seen_->calls, 0);
}

// A service worker relaying or preloading the navigation would read the
// answer: refused, with the code left for the browser's own navigation.
TEST_F(BootstrapExchange, OnlyABrowsersOwnNavigationRedeemsACode) {
  std::string code = codes_->mint(PROVENANCE_HUMAN);
  // A navigation with no destination, a plain fetch and a preload: may_be_top_level_navigation
  // turns down each of these header sets.
  const std::vector<std::vector<std::pair<std::string, std::string>>> relayed = {
      {{"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "empty"}},
      {{"Sec-Fetch-Mode", "cors"}, {"Sec-Fetch-Dest", "empty"}},
      {{"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}, {"Service-Worker-Navigation-Preload", "true"}},
  };
  for (const auto& headers : relayed) {
    HttpRequest request = request_for("/approvals?bootstrap=" + code);
    for (const auto& [name, value] : headers) request.headers.add(name, value);
    HttpResponse refused = serve(handler_, request);
    EXPECT_EQ(refused.status, 401);
    // Clearing goes out with the refusal too, so cache and storage at this origin are emptied
    // before the code is used.
    EXPECT_EQ(refused.headers.get("clear-site-data"), "\"cache\", \"storage\"");
    EXPECT_FALSE(refused.headers.contains("set-cookie"));
  }
  EXPECT_EQ(sessions_->session_count(), 0u);
  // The code from above once more: three refusals have not spent it.
  HttpRequest navigation = request_for("/approvals?bootstrap=" + code);
  navigation.headers.add("Sec-Fetch-Mode", "navigate");
  navigation.headers.add("Sec-Fetch-Dest", "document");
  HttpResponse opened = serve(handler_, navigation);
  EXPECT_EQ(opened.status, 303);
  EXPECT_FALSE(session_from(opened).empty());
}

TEST_F(BootstrapExchange, UnattestedProvenanceIsCarried) {
  // Minted without a provenance. The code holds the value and passes it to the session it opens,
  // so a session is never better attested than its code.
  std::string code = codes_->mint();
  std::string session = session_from(send("/settings?bootstrap=" + code));
  EXPECT_EQ(sessions_->provenance(session), PROVENANCE_UNATTESTED);
}

TEST_F(BootstrapExchange, DeadOrUnknownCodeRedirectsWithoutCookie) {
  std::string expired = codes_->mint(PROVENANCE_HUMAN);
  clock_->advance(BOOTSTRAP_TTL_SECONDS + 1);
  // An expired code and one that never existed get the same answer, so the redirect does not tell
  // which it was.
  for (std::string code : {expired, std::string("never-minted")}) {
    SCOPED_TRACE(code);
    HttpResponse response = send("/approvals?bootstrap=" + code);
    EXPECT_EQ(response.status, 303);
    EXPECT_EQ(response.headers.get("location"), "/approvals");
    EXPECT_FALSE(response.headers.contains("set-cookie"));
    EXPECT_FALSE(response.headers.contains("clear-site-data"));
  }
  EXPECT_EQ(sessions_->session_count(), 0u);
  // The expired code is gone from the store after it was tried, although it opened nothing.
  EXPECT_EQ(codes_->code_count(), 0u);
}

TEST_F(BootstrapExchange, RedirectNeverLeavesTheSite) {
  struct Case {
    std::string target;
    std::string location;
  };
  // The path is decoded, the slashes and backslashes at its start become one slash, and the rest
  // is encoded again. "/%2F%2Fevil.example/path" decodes to "///evil.example/path" and ends as
  // "/evil.example/path". Without this a browser would read "//x" or "/\x" as another host.
  // Encoding again keeps a decoded line break out of the header and a decoded "?" or "#" inside
  // the path.
  const std::vector<Case> cases = {
      {"//x?bootstrap=c", "/x"},
      {"/\\evil.example?bootstrap=c", "/evil.example"},
      {"/%5Cevil.example?bootstrap=c", "/evil.example"},
      {"\\\\/evil?bootstrap=c", "/evil"},
      {"/%2F%2Fevil.example/path?bootstrap=c", "/evil.example/path"},
      {"///?bootstrap=c", "/"},
      {"/a/\\b?bootstrap=c", "/a/%5Cb"},
      {"/a b?bootstrap=c", "/a%20b"},
      {"/x%0D%0ASet-Cookie:%20y=1?bootstrap=c", "/x%0D%0ASet-Cookie:%20y=1"},
      {"/approvals/a%3Fb%23c?bootstrap=c", "/approvals/a%3Fb%23c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Built by hand because request_for fails the test when a target does not parse, and some of
    // these do not.
    HttpRequest request;
    request.method = "GET";
    request.target = c.target;
    // The transport refuses a target not in origin form; this layer must
    // still hold when given one that slipped through as a path.
    if (!parse_request_target(request)) {
      request.path = c.target.substr(0, c.target.find('?'));
      request.query = {{"bootstrap", "c"}};
    }
    HttpResponse response = serve(handler_, request);
    EXPECT_EQ(response.status, 303);
    // The code "c" was never minted, so the location is the bare path with no ticket behind it.
    EXPECT_EQ(response.headers.get_all("location"), std::vector<std::string>{c.location});
  }
}

TEST_F(BootstrapExchange, EmptyOrMissingCodePassesThrough) {
  std::string code = codes_->mint();
  // The last target carries a live code under another name. Only the bootstrap parameter is looked
  // at, so the request goes to the route.
  for (const std::string& target : std::vector<std::string>{"/approvals?bootstrap=", "/approvals", "/approvals?other=" + code}) {
    SCOPED_TRACE(target);
    int before = seen_->calls;
    HttpResponse response = send(target);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "route");
    EXPECT_EQ(seen_->calls, before + 1);
  }
  // The live code was not spent by any of the three requests.
  EXPECT_EQ(codes_->code_count(), 1u);
}

TEST_F(BootstrapExchange, NeedsBothStores) {
  // Both missing stores are refused when the layer is built, before any request could spend a code
  // without a session to open.
  EXPECT_THROW(with_bootstrap_exchange(recording(seen_), nullptr, sessions_), InvalidValueError);
  EXPECT_THROW(with_bootstrap_exchange(recording(seen_), codes_, nullptr), InvalidValueError);
}

TEST(LayerChain, RefusedHostSpendsNoCodeAndTheRedirectCarriesTheHeaders) {
  auto clock = std::make_shared<ManualClock>();
  auto codes = std::make_shared<BootstrapStore>(clock);
  auto sessions = std::make_shared<LocalSessionStore>(clock);
  RouteTable routes;
  routes.add({{"GET"}, "/approvals", recording(std::make_shared<RecordingRoute>())});
  // Wrapped from the inside out, so a request meets the layers in reverse: security headers, Host
  // check, principal, code exchange, routes.
  HttpHandler app = with_bootstrap_exchange(routes.as_handler(), codes, sessions);
  app = with_principal_scope(app, [](const HttpRequest&) { return LOCAL_PRINCIPAL; });
  app = with_host_allowlist(app, {"localhost", "127.0.0.1", "::1"});
  app = with_security_headers(app, false);
  std::string code = codes->mint(PROVENANCE_HUMAN);

  HttpRequest rebinding = request_for("/approvals?bootstrap=" + code, "evil.example");
  EXPECT_EQ(serve(app, rebinding).status, 400);
  // The code is still there because the Host check stands outside the exchange. Swapping the two
  // layers would let a request for a foreign host use it up.
  EXPECT_EQ(codes->code_count(), 1u);

  HttpRequest request = request_for("/approvals?bootstrap=" + code, "127.0.0.1:8765");
  HttpResponse response = serve(app, request);
  EXPECT_EQ(response.status, 303);
  EXPECT_EQ(response.headers.get_all("set-cookie").size(), 1u);
  // The redirect comes from the innermost layer and still gets the full set of headers, because it
  // passes the outermost one on its way back.
  expect_security_headers(response, request.csp_nonce, false);
}

TEST(LoggableTarget, DropsCodesAndDownloadTokens) {
  struct Case {
    std::string target;
    std::string logged;
  };
  // One sensitive name drops the whole query, even a harmless x=1 beside it. Names are compared
  // decoded and without regard to case, so "%62ootstrap" and "BOOTSTRAP" count too. Under
  // /downloads/ all that follows is replaced by an ellipsis while a harmless query stays.
  // "/downloadsX/y" is a different first segment and is left as it is.
  const std::vector<Case> cases = {
      {"/approvals", "/approvals"},
      {"/approvals?x=1&y=2", "/approvals?x=1&y=2"},
      {"/approvals?bootstrap=SECRET", "/approvals"},
      {"/approvals?x=1&bootstrap=SECRET", "/approvals"},
      {"/approvals?%62ootstrap=SECRET", "/approvals"},
      {"/approvals?BOOTSTRAP=SECRET", "/approvals"},
      {"/approvals/a1?cv_page=TICKET", "/approvals/a1"},
      {"/api/state/stream?origin_key=KEY", "/api/state/stream"},
      {"/downloads/TOKEN", "/downloads/\u2026"},
      {"/downloads/TOKEN/file.pdf?x=1", "/downloads/\u2026?x=1"},
      {"/%64ownloads/TOKEN", "/downloads/\u2026"},
      {"/downloads", "/downloads"},
      {"/downloadsX/y", "/downloadsX/y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(loggable_target(c.target), c.logged);
  }
}

}  // namespace
}  // namespace corvane::web
