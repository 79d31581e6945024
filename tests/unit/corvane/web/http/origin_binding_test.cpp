/*
 * Runs requests through the handler that with_origin_binding wraps around a small recording route,
 * and checks which of them reach that route and with which session. A request goes in through
 * send; the answer shows what the layer did, and the shared Seen object shows what the route got.
 * The tests and the layer use one session store, so a test can create a session, read its key or
 * issue a ticket directly. Time moves only when a test advances the clock, which is how tickets
 * and sessions run out here.
 */
#include "corvane/web/http/origin_binding.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/clock.hpp"
#include "corvane/web/http/local_sessions.hpp"
#include "corvane/web/http/request_layers.hpp"
#include "corvane/web/loop_helpers.hpp"
#include "test_support.hpp"

namespace corvane::web {
namespace {

using corvane::testing::serve;

// The title stands after a line break, so a script found directly behind the head tag was put
// there by the layer, ahead of the route's own markup.
constexpr std::string_view PAGE = "<!doctype html>\n<html><head>\n<title>Approvals</title></head><body>cards</body>";

// What the route behind the layer saw of a request.
struct Seen {
  // Compared before and after a request, this tells an answer the layer gave itself from one the
  // route gave.
  int calls = 0;
  // Empty when the route found no session cookie, but also before the first call, so it says
  // something only together with calls.
  std::optional<std::string> session;
  std::vector<std::string> cookie_headers;
};

class OriginBinding : public ::testing::Test {
 protected:
  // The members declared below have run their initialisers before this body, so seen_ and
  // sessions_ are set. The lambda holds a copy of the seen_ pointer, so route and test look at one
  // object.
  OriginBinding() {
    handler_ = with_origin_binding(
        [seen = seen_](HttpRequest& request) -> boost::asio::awaitable<HttpResponse> {
          ++seen->calls;
          seen->session = request.cookie(SESSION_COOKIE);
          seen->cookie_headers = request.headers.get_all("cookie");
          // Set while the route runs: the layer can match this nonce only by reading it after the
          // route has answered.
          set_nonce(request, "nonce-of-the-page-document");
          co_return HttpResponse::html(200, std::string(PAGE));
        },
        sessions_);
  }

  static HttpRequest request(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    // EXPECT and not ASSERT, because an ASSERT returns without a value and does not compile in a
    // function that returns a request.
    EXPECT_TRUE(parse_request_target(r));
    r.headers.add("Host", "localhost:8765");
    for (auto& [name, value] : headers) r.headers.add(name, value);
    return r;
  }

  // Takes the request by value, so changes the layer makes to it stay in this copy. Tests read
  // what the route received from seen_ instead.
  HttpResponse send(HttpRequest r) { return serve(handler_, r); }

  // Gets a ticket as a page would, with the session's cookie and key in the headers and the path
  // as JSON. The layer answers this itself, so it does not add to calls. An answer without a
  // ticket gives an empty string.
  std::string ticket_for(const std::string& session, const std::string& path) {
    HttpRequest r = request("POST", std::string(PAGE_TICKET_PATH),
                            {{"Cookie", "cv_session=" + session}, {std::string(ORIGIN_KEY_HEADER), key_of(session)}});
    r.body = nlohmann::json{{"path", path}}.dump();
    HttpResponse answer = send(std::move(r));
    EXPECT_EQ(answer.status, 200) << answer.body;
    return nlohmann::json::parse(answer.body).value("ticket", "");
  }

  // When the store has no key this returns an empty string. A search for an empty string succeeds
  // at position 0, so the checks that a page does not contain the key then fail instead of passing
  // unnoticed.
  std::string key_of(const std::string& session) { return sessions_->origin_key(session).value_or(""); }

  // Must stay declared before sessions_, which is built from it; members are initialised in the
  // order of declaration.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<LocalSessionStore> sessions_ = std::make_shared<LocalSessionStore>(clock_);
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  HttpHandler handler_;
};

// What another port hears is the cookie: it reaches no route, and a page
// opened with it is the sign-in page, whose opener shows nothing of the
// person's.
TEST_F(OriginBinding, TheCookieAloneReachesNoRouteAsASession) {
  const std::string session = sessions_->create(PROVENANCE_HUMAN);
  const std::string cookie = "cv_session=" + session + "; theme=dark";
  struct Case {
    std::string name;
    HttpRequest request;
  };
  // The third case sends the right key as a query parameter, which counts for /api/state/stream in
  // the next test but not for this path. The last two do send a key header, though a useless one,
  // and reach the route without a session; the loop further down sends no key at all and gets the
  // 401 page.
  const std::vector<Case> cases = {
      {"a decision", request("POST", "/api/approvals/a1/decide", {{"Cookie", cookie}})},
      {"the state stream", request("GET", "/api/state/stream", {{"Cookie", cookie}})},
      {"a key for another path as a parameter", request("GET", "/api/approvals/a1/preview?origin_key=" + key_of(session),
                                                        {{"Cookie", cookie}})},
      {"a wrong key", request("GET", "/approvals", {{"Cookie", cookie}, {std::string(ORIGIN_KEY_HEADER), "wrong"}})},
      {"an empty key", request("GET", "/approvals", {{"Cookie", cookie}, {std::string(ORIGIN_KEY_HEADER), ""}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest r = c.request;
    const int before = seen_->calls;
    send(std::move(r));
    EXPECT_EQ(seen_->calls, before + 1);
    EXPECT_EQ(seen_->session, std::nullopt);
    // Only the session is cut out: "cv_session=...; theme=dark" arrives as "theme=dark", so
    // unrelated cookies keep working.
    EXPECT_EQ(seen_->cookie_headers, std::vector<std::string>{"theme=dark"});
  }

  for (std::string path : {"/approvals", "/settings", "/security", "/approvals/a1"}) {
    SCOPED_TRACE(path);
    const int before = seen_->calls;
    HttpResponse page = send(request("GET", path, {{"Cookie", cookie}}));
    EXPECT_EQ(seen_->calls, before);
    EXPECT_EQ(page.status, 401);
    EXPECT_EQ(page.headers.get("Cache-Control"), "no-store");
    EXPECT_NE(page.body.find("Not authorized."), std::string::npos);
    EXPECT_NE(page.body.find("cv-opening"), std::string::npos);
    EXPECT_EQ(page.body.find(session), std::string::npos);
    EXPECT_EQ(page.body.find(key_of(session)), std::string::npos);
  }
}

TEST_F(OriginBinding, TheKeyLetsTheSessionThroughAndItsPagesSendItOn) {
  const std::string session = sessions_->create();
  HttpResponse page = send(request("GET", "/approvals",
                                   {{"Cookie", "cv_session=" + session}, {std::string(ORIGIN_KEY_HEADER), key_of(session)}}));
  EXPECT_EQ(seen_->session, session);
  ASSERT_EQ(page.status, 200);
  // First in the head, under the nonce the route's document carries.
  EXPECT_TRUE(page.body.starts_with("<!doctype html>\n<html><head><script nonce=\"nonce-of-the-page-document\">"))
      << page.body.substr(0, 120);
  // The request already brought the key, so the inserted script is given none. Compare the sign-in
  // ticket's page further down, where the key stands in this place.
  EXPECT_NE(page.body.find("\"given\":null"), std::string::npos);
  EXPECT_EQ(page.body.find(key_of(session)), std::string::npos);
  EXPECT_EQ(page.headers.get("Cache-Control"), "no-store");

  // A browser's EventSource cannot set request headers, so on this path the key is taken from the
  // query.
  send(request("GET", "/api/state/stream?origin_key=" + key_of(session), {{"Cookie", "cv_session=" + session}}));
  EXPECT_EQ(seen_->session, session);

  // Another session's key opens neither session.
  const std::string other = sessions_->create();
  // Both values are genuine, but the key has to belong to the session the cookie names.
  send(request("GET", "/api/approvals/a1/preview",
               {{"Cookie", "cv_session=" + session}, {std::string(ORIGIN_KEY_HEADER), key_of(other)}}));
  EXPECT_EQ(seen_->session, std::nullopt);
}

// Another port may set a cv_session of its own for localhost beside the
// person's: the one the key proves is the one the routes see.
TEST_F(OriginBinding, APlantedCookieBesideThePersonsChangesNothing) {
  // The planted cookie goes first in the header, so a layer that took the first cv_session it met
  // would fail here.
  const std::string planted = sessions_->create();
  const std::string own = sessions_->create(PROVENANCE_HUMAN);
  send(request("POST", "/api/approvals/a1/decide",
               {{"Cookie", "cv_session=" + planted + "; cv_session=" + own},
                {std::string(ORIGIN_KEY_HEADER), key_of(own)}}));
  EXPECT_EQ(seen_->session, own);
  EXPECT_EQ(seen_->cookie_headers, std::vector<std::string>{"cv_session=" + own});
}

TEST_F(OriginBinding, APageTicketOpensOneNavigationOfItsPath) {
  const std::string session = sessions_->create();
  const std::string cookie = "cv_session=" + session;
  const std::string ticket = ticket_for(session, "/approvals/a%20b");
  ASSERT_EQ(ticket.size(), TOKEN_LENGTH);

  const std::vector<std::pair<std::string, std::string>> navigation = {
      {"Cookie", cookie}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}};
  // A worker relaying the navigation changes what the browser says of it;
  // refused, the ticket is left for the browser's own navigation.
  auto relayed = navigation;
  // Index 2 is Sec-Fetch-Dest, so the order of the pairs above matters. The result is a navigation
  // whose destination is "empty".
  relayed[2].second = "empty";
  EXPECT_EQ(send(request("GET", "/approvals/a%20b?cv_page=" + ticket, relayed)).status, 401);
  EXPECT_EQ(seen_->calls, 0);
  HttpResponse page = send(request("GET", "/approvals/a%20b?cv_page=" + ticket, navigation));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(seen_->session, session);
  // The same ticket a second time: the successful navigation above has spent it.
  EXPECT_EQ(send(request("GET", "/approvals/a%20b?cv_page=" + ticket, navigation)).status, 401);

  // Presented for another path it is spent all the same.
  const std::string fresh = ticket_for(session, "/approvals/a%20b");
  EXPECT_EQ(send(request("GET", "/approvals/other?cv_page=" + fresh, navigation)).status, 401);
  EXPECT_EQ(send(request("GET", "/approvals/a%20b?cv_page=" + fresh, navigation)).status, 401);
  // Of the five page requests in this test only one reached the route; the two ticket requests
  // were answered by the layer.
  EXPECT_EQ(seen_->calls, 1);

  const std::string late = ticket_for(session, "/settings");
  clock_->advance(PAGE_TICKET_TTL_SECONDS + 1);
  // Sent without Sec-Fetch headers, which passes as a plain client, so the ticket's age is the one
  // thing left to refuse: one second over its lifetime.
  EXPECT_EQ(send(request("GET", "/settings?cv_page=" + late, {{"Cookie", cookie}})).status, 401);
}

TEST_F(OriginBinding, OnlyTheSignInsTicketHandsTheKeyOver) {
  const std::string session = sessions_->create(PROVENANCE_HUMAN);
  // hands_over_key is fixed when the ticket is issued, and ticket_for sends nothing but a path, so
  // this test asks the store itself.
  const auto ticket = sessions_->issue_page_ticket(session, "/approvals", /*hands_over_key=*/true);
  ASSERT_TRUE(ticket);
  HttpResponse page = send(request("GET", "/approvals?cv_page=" + *ticket, {{"Cookie", "cv_session=" + session}}));
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("\"given\":\"" + key_of(session) + "\""), std::string::npos);
}

TEST_F(OriginBinding, TicketsAreForAKeyOfALiveSessionFromThisOrigin) {
  const std::string session = sessions_->create();
  const std::string cookie = "cv_session=" + session;
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int status;
  };
  // Read while the session is alive, so that the expired request at the end still carries the
  // right key and fails for its session alone.
  const std::string key = key_of(session);
  const std::string header(ORIGIN_KEY_HEADER);
  // The other origin differs from the Host header by its port alone and still gets 403. A path of
  // "//evil.example/a" begins with a slash, yet a browser would read a host name in it, so it is
  // refused like a path with a query.
  const std::vector<Case> cases = {
      {"no key", {{"Cookie", cookie}}, R"({"path":"/approvals"})", 401},
      {"another origin", {{"Cookie", cookie}, {header, key}, {"Origin", "http://localhost:18199"}}, R"({"path":"/a"})", 403},
      {"no path", {{"Cookie", cookie}, {header, key}}, "{}", 400},
      {"a query in the path", {{"Cookie", cookie}, {header, key}}, R"({"path":"/a?b=c"})", 400},
      {"another host's path", {{"Cookie", cookie}, {header, key}}, R"({"path":"//evil.example/a"})", 400},
      {"no cookie", {{header, key}}, R"({"path":"/approvals"})", 401},
      {"same origin", {{"Cookie", cookie}, {header, key}, {"Origin", "http://localhost:8765"}}, R"({"path":"/a"})", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest r = request("POST", std::string(PAGE_TICKET_PATH), c.headers);
    r.body = c.body;
    EXPECT_EQ(send(std::move(r)).status, c.status);
  }
  // The clock has not moved since the session was created, so the requests above cannot have
  // extended it, and one step past the idle timeout ends it.
  clock_->advance(DEFAULT_IDLE_TIMEOUT_SECONDS + 1);
  HttpRequest expired = request("POST", std::string(PAGE_TICKET_PATH), {{"Cookie", cookie}, {header, key}});
  expired.body = R"({"path":"/approvals"})";
  EXPECT_EQ(send(std::move(expired)).status, 401);
  // Still zero after the accepted request too: the ticket path belongs to the layer and is not
  // passed on.
  EXPECT_EQ(seen_->calls, 0);
}

// A worker script this daemon did not write is answered with one that
// unregisters itself; the daemon's own goes to its route.
TEST_F(OriginBinding, AnyOtherWorkerScriptRetiresItself) {
  // The path is one the route would serve as a page; the Service-Worker header makes the
  // difference. The answer has to be a 200 with a JavaScript type, since a browser does not
  // install a worker from anything else.
  HttpResponse foreign = send(request("GET", "/approvals", {{"Service-Worker", "script"}}));
  EXPECT_EQ(foreign.status, 200);
  EXPECT_EQ(foreign.headers.get("Content-Type"), "application/javascript");
  EXPECT_NE(foreign.body.find("self.registration.unregister()"), std::string::npos);
  EXPECT_EQ(seen_->calls, 0);

  send(request("GET", std::string(OWN_SERVICE_WORKER_PATH), {{"Service-Worker", "script"}}));
  EXPECT_EQ(seen_->calls, 1);
}

TEST(TopLevelNavigation, OnlyWhatABrowserSaysOfItsOwnNavigation) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    bool navigation;
  };
  // Missing headers count in the client's favour: "cors" alone passes, while "cors" with a
  // destination of "empty" does not. Once a destination is named, the mode, the destination and
  // the preload header must all fit a navigation.
  const std::vector<Case> cases = {
      {"a plain client", {}, true},
      {"a script's fetch outside a browser", {{"Sec-Fetch-Mode", "cors"}}, true},
      {"a browser's navigation", {{"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}}, true},
      {"a worker relaying it", {{"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "empty"}}, false},
      {"a fetch", {{"Sec-Fetch-Mode", "cors"}, {"Sec-Fetch-Dest", "empty"}}, false},
      {"a relayed request naming a document", {{"Sec-Fetch-Mode", "same-origin"}, {"Sec-Fetch-Dest", "document"}}, false},
      {"a frame", {{"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "iframe"}}, false},
      {"a navigation preload",
       {{"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}, {"Service-Worker-Navigation-Preload", "true"}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No method, target or Host is set, so the answer rests on the headers alone.
    HttpRequest r;
    for (const auto& [name, value] : c.headers) r.headers.add(name, value);
    EXPECT_EQ(may_be_top_level_navigation(r), c.navigation);
  }
}

}  // namespace
}  // namespace corvane::web
