// The web server over real HTTP on a free loopback port: security headers
// and nonces, the Host allowlist, the sign-in-code exchange and session
// lifetimes, discovery files, org mode, the state stream, TLS and forwarded
// headers. Requests go through a raw socket, so what is checked is what a
// browser would receive.
#include "corvane/web/web_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <pthread.h>

#include "corvane/approvals/approvals.hpp"
#include "corvane/errors.hpp"
#include "corvane/held_sockets.hpp"
#include "corvane/layout_fixture.hpp"
#include "corvane/install/paths.hpp"
#include "corvane/install/privilege_separation.hpp"
#include "corvane/control/control_channel_clients.hpp"
#include "corvane/web/http/csp_nonce.hpp"
#include "corvane/net/held_addresses.hpp"
#include "corvane/web/http/local_sessions.hpp"
#include "corvane/mcp/mcp_dispatcher.hpp"
#include "corvane/mcp/mcp_sessions.hpp"
#include "corvane/mcp/mcp_token.hpp"
#include "corvane/mcp/org_oauth.hpp"
#include "corvane/web/step_up/step_up_config.hpp"
#include "corvane/web/approvals/web_approval_ui.hpp"
#include "corvane/threads/worker_pool.hpp"
#include "fakes/test_certificate.hpp"
#include "test_support.hpp"

namespace corvane::web {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Talks to a started WebServer as a client would and compares the bytes that come back.
// request_text() builds a request, exchange_raw() sends it and reads until the server closes, and
// parse_reply() turns the bytes into a Reply; get() and post() join these steps. The WebServerTest
// fixture builds options for local or org mode with port 0, a manual clock, a shared approval UI
// and a fake OAuth provider, and mounts test_routes() as the approvals pages. Requests normally
// ask for Connection: close, since without a close a read lasts until READ_DEADLINE.
const std::vector<std::string> SECURITY_HEADERS = {
    "x-frame-options",    "x-content-type-options",  "referrer-policy",
    "content-security-policy", "permissions-policy", "cross-origin-opener-policy"};

// The whole policy of local mode, so that a directive added, dropped or loosened fails the
// comparison. Org mode allows form-action 'self', which is why its test looks at parts of the
// policy instead.
std::string expected_csp(const std::string& nonce) {
  return "default-src 'none'; script-src 'nonce-" + nonce + "'; style-src-elem 'nonce-" + nonce +
         "'; style-src-attr 'unsafe-inline'; img-src data:; font-src data:; object-src data:; frame-src data:; "
         "connect-src 'self'; worker-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

// Reads the first nonce alone: the search stops at the opening quote, 7 skips the characters of
// 'nonce- and the next quote ends the value. From script-src 'nonce-abc' it gives abc. A policy
// without a nonce gives an empty string.
std::string nonce_in_csp(const std::string& csp) {
  auto start = csp.find("'nonce-");
  if (start == std::string::npos) return {};
  start += 7;
  return csp.substr(start, csp.find('\'', start) - start);
}

// ---- a small HTTP client over raw sockets ----

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower case
  std::string body;

  // Keeps repeated headers apart and in the order received. Checks that a header was sent exactly
  // once, or not at all, depend on this.
  std::vector<std::string> all(const std::string& name) const {
    std::vector<std::string> values;
    for (const auto& [n, v] : headers) {
      if (n == name) values.push_back(v);
    }
    return values;
  }
  // A missing header and one with an empty value both give an empty string, so tests of absence
  // use all() instead.
  std::string header(const std::string& name) const {
    auto values = all(name);
    return values.empty() ? std::string() : values.front();
  }
};

std::string lower(std::string text) {
  // std::tolower is undefined for negative values, which a plain char above 127 can have; hence
  // the cast to unsigned char.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// One response from the front of `raw` (Content-Length framed or up to the
// end); `consumed` tells where the next one starts.
Reply parse_reply(const std::string& raw, std::size_t* consumed = nullptr) {
  Reply reply;
  auto head_end = raw.find("\r\n\r\n");
  // With no complete head, such as an empty answer, the status stays 0. The caller's status check
  // then fails with a clear value instead of an exception.
  if (head_end == std::string::npos) return reply;
  std::string head = raw.substr(0, head_end);
  std::size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  // In "HTTP/1.1 200 OK" the version and the space take nine characters, so three characters from
  // index 9 are the status.
  reply.status = std::stoi(status_line.substr(9, 3));
  // The head was cut before its closing blank line. A response with no headers therefore has no
  // line break left, and starting at the end skips the loop.
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t next = head.find("\r\n", pos);
    if (next == std::string::npos) next = head.size();
    std::string line = head.substr(pos, next - pos);
    auto colon = line.find(':');
    std::string value = line.substr(colon + 1);
    // For a blank value find_first_not_of returns npos, and erase then clears the whole string,
    // which is the right result.
    value.erase(0, value.find_first_not_of(' '));
    reply.headers.emplace_back(lower(line.substr(0, colon)), value);
    // After the last line this passes the end of the head by two, which ends the loop.
    pos = next + 2;
  }
  std::size_t body_start = head_end + 4;
  std::string length = reply.header("content-length");
  // Without a Content-Length the rest of the input is the body. Chunk framing is not undone, so
  // for a chunked stream only the head of the Reply is meaningful.
  std::size_t body_size = length.empty() ? raw.size() - body_start : std::stoul(length);
  reply.body = raw.substr(body_start, body_size);
  if (consumed) *consumed = body_start + body_size;
  return reply;
}

// Shared by read_to_end() and StreamReader, so both give up on a silent server after the same
// time.
constexpr auto READ_DEADLINE = std::chrono::seconds(10);

// Reads from `stream` until the peer closes or the deadline passes, so a
// server that never answers fails the test instead of hanging it.
template <class Stream>
std::string read_to_end(asio::io_context& io, Stream& stream) {
  std::string raw;
  // The handler ignores its error because the peer's close is the normal end of the read and also
  // arrives as an error. What was received by then is in raw.
  asio::async_read(stream, asio::dynamic_buffer(raw), [](boost::system::error_code, std::size_t) {});
  // An io_context that has run out of work stays stopped, and a later run would return at once;
  // restart clears that state.
  io.restart();
  io.run_for(READ_DEADLINE);
  return raw;
}

// Sends raw bytes and reads until the server closes.
std::string exchange_raw(unsigned short port, const std::string& request, const std::string& address = "127.0.0.1") {
  asio::io_context io;
  tcp::socket socket(io);
  // This overload throws when the connection is refused, so a server that is not listening fails
  // the test here, not as an empty reply.
  socket.connect({asio::ip::make_address(address), port});
  asio::write(socket, asio::buffer(request));
  return read_to_end(io, socket);
}

// An absent host leaves the Host line out, while an empty string sends the header with no value;
// the Host tests need both. Text in extra_headers must end each of its lines with CR LF, because
// the Connection line follows directly.
std::string request_text(const std::string& target, std::optional<std::string> host = "localhost",
                         const std::string& extra_headers = "", const std::string& method = "GET") {
  std::string text = method + " " + target + " HTTP/1.1\r\n";
  if (host) text += "Host: " + *host + "\r\n";
  // Connection: close is what lets exchange_raw() return as soon as the answer is complete.
  return text + extra_headers + "Connection: close\r\n\r\n";
}

Reply get(unsigned short port, const std::string& target, std::optional<std::string> host = "localhost",
          const std::string& extra_headers = "") {
  return parse_reply(exchange_raw(port, request_text(target, std::move(host), extra_headers)));
}

// Adapts a finished response to the awaitable that a route handler must return. The response is
// taken by value, so it lives in the coroutine frame and not in the caller's scope.
asio::awaitable<HttpResponse> answer(HttpResponse response) { co_return response; }

// Content-Length is computed from the body, and Connection: close ends the read as in
// request_text(). extra_headers again needs CR LF after each line.
Reply post(unsigned short port, const std::string& target, const std::string& host, const std::string& extra_headers,
           const std::string& body) {
  std::string text = "POST " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra_headers +
                     "Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\n" +
                     "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  return parse_reply(exchange_raw(port, text));
}

// A JSON-RPC initialize request. Posted to /mcp with an accepted token it opens a session, so the
// same body serves the refused and the accepted cases and only the headers differ.
const std::string INITIALIZE =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
    R"("clientInfo":{"name":"test","version":"1"}}})";

// Accepts one bearer token for one organisation member; the callback fails
// for any state but "known".
class FakeOrgProvider final : public OrgOAuthProvider {
 public:
  std::optional<AccessToken> verify_token(std::string_view token) const override {
    // The subject set below becomes the principal of the MCP session: org-token leads to a session
    // whose principal_id is alice.
    if (token != "org-token") return std::nullopt;
    AccessToken record;
    record.token = token;
    record.client_id = "client-1";
    record.subject = "alice";
    return record;
  }
  std::vector<Route> authorization_server_routes(const std::string& issuer_url) override {
    // Keeps what the server passed in, so a test can see that the issuer's trailing slash was
    // taken off and its capitals were kept.
    issuer_seen = issuer_url;
    Route authorize;
    authorize.methods = {"GET"};
    authorize.pattern = "/authorize";
    authorize.handler = [](HttpRequest&) { return answer(HttpResponse::text(200, "authorize")); };
    return {std::move(authorize)};
  }
  asio::awaitable<ConsentRequest> handle_idp_callback(std::string state, std::string code,
                                                      std::optional<std::string>) override {
    // The message contains the code. The callback test compares the whole reply body, so it also
    // shows that this text does not reach the browser.
    if (state != "known") throw InvalidValueError("no pending attempt for code " + code);
    ConsentRequest consent;
    consent.state = state;
    // The angle brackets make the consent page prove its escaping: the test looks for &lt;One&gt;
    // in the HTML.
    consent.client_name = "Client <One>";
    co_return consent;
  }
  ConsentAnswer decide_consent(std::string_view, const std::optional<std::string>&, std::string_view,
                               bool) override {
    return {"http://127.0.0.1:3000/cb?code=daemon-code&state=client-state", "http://127.0.0.1:3000"};
  }

  std::string issuer_seen;
};

// Cuts the attributes off: "cv_session=abc; HttpOnly" gives "cv_session=abc", which is the form a
// Cookie header takes. Without a Set-Cookie the result is empty.
std::string cookie_of(const Reply& reply) {
  std::string set_cookie = reply.header("set-cookie");
  return set_cookie.substr(0, set_cookie.find(';'));
}

// The headers a page of the session a sign-in opened sends: its cookie and
// its origin key, which the page is handed and the store knows.
std::string session_headers(const LocalSessionStore& sessions, const Reply& signed_in) {
  const std::string cookie = cookie_of(signed_in);
  const std::string id = cookie.substr(cookie.find('=') + 1);
  // For an id the store does not know, value_or sends an empty key instead of throwing, so the
  // test goes on to the server's answer.
  return "Cookie: " + cookie + "\r\n" + std::string(ORIGIN_KEY_HEADER) + ": " + sessions.origin_key(id).value_or("") +
         "\r\n";
}

// ---- test routes ----

Route route(std::string pattern, std::function<HttpResponse(HttpRequest&)> serve) {
  Route r;
  r.methods = {"GET"};
  r.pattern = std::move(pattern);
  r.handler = [serve = std::move(serve)](HttpRequest& request) { return answer(serve(request)); };
  return r;
}

// The pages that both modes mount in place of the real approvals routes. sessions is null in org
// mode, where /private therefore refuses whatever cookie it gets.
std::vector<Route> test_routes(std::shared_ptr<LocalSessionStore> sessions) {
  std::vector<Route> routes;
  routes.push_back(route("/page", [](HttpRequest& request) {
    // Writes the request's nonce into the page, so the test can compare the body with the nonce in
    // the policy header.
    auto response = HttpResponse::html(200, "<script nonce=\"" + nonce_for(request) + "\"></script>");
    // The layer's values must win over a route's own.
    response.headers.add("Content-Security-Policy", "default-src *");
    // Differs from the DENY that the tests expect, so a route's value that got through would show.
    response.headers.add("X-Frame-Options", "SAMEORIGIN");
    return response;
  }));
  routes.push_back(route("/baked", [](HttpRequest& request) {
    // Replaces the request's nonce, as a document that already contains one needs. The policy
    // header must then name this value and not a fresh one.
    set_nonce(request, "baked-nonce-of-a-document");
    return HttpResponse::html(200, "<p>baked</p>");
  }));
  routes.push_back(route("/private", [sessions](HttpRequest& request) {
    // A missing cookie is passed on as an empty string. This handler gives authenticated() the
    // cookie and the store but no origin key, so the 401 that tests expect for a cookie alone has
    // to come about outside it.
    if (sessions && authenticated(request.cookie(SESSION_COOKIE).value_or(""), *sessions)) {
      return HttpResponse::text(200, "secret");
    }
    auto [html, status] = unauthorized_html();
    auto refused = HttpResponse::html(status, std::move(html));
    // The expiry test checks for this header, so that a refusal is not kept and shown again after
    // the person has signed in.
    refused.headers.set("Cache-Control", "no-store");
    return refused;
  }));
  routes.push_back(route("/approvals", [](HttpRequest&) { return HttpResponse::text(200, "approvals"); }));
  // Gives the off-site redirect cases a route at the path they end on once their leading slashes
  // are reduced to one.
  routes.push_back(route("/evil.example/x", [](HttpRequest&) { return HttpResponse::text(200, "x"); }));
  routes.push_back(route("/whoami", [](HttpRequest& request) {
    return HttpResponse::text(200, request.peer_address + " " + request.scheme + " " + request.principal.id);
  }));
  routes.push_back(route("/split", [](HttpRequest&) {
    auto response = HttpResponse::text(200, "split");
    // Sent as it stands, the CR LF would end X-Echo and begin a separate Set-Cookie line. The
    // route exists to show that such a response is not sent.
    response.headers.set("X-Echo", "a\r\nSet-Cookie: planted=1");
    return response;
  }));
  // Carries its token in the path, where a request log would pick it up; the logging test uses it.
  routes.push_back(route("/downloads/{token}", [](HttpRequest&) { return HttpResponse::text(200, "file"); }));
  return routes;
}

class WebServerTest : public corvane::testing::InstalledLayout {
 protected:
  // Port 0 lets the system choose a free port, which port() reports after the start. The clock is
  // the fixture's manual one, so expiry is tested without waiting.
  WebServerOptions local_options() {
    WebServerOptions options;
    options.web_ui = ui_;
    options.port = 0;
    options.clock = clock_;
    // context.sessions is the server's own store, so /private judges the very sessions that the
    // sign-in exchange opens.
    options.local_routes.approvals = [](const LocalRouteContext& context) { return test_routes(context.sessions); };
    return options;
  }

  // The issuer is written with capitals and a trailing slash. Tests expect the slash gone, the
  // capitals kept in published URLs, and a lower-case host in the allowlist.
  WebServerOptions org_options() {
    WebServerOptions options;
    options.web_ui = ui_;
    options.host = "127.0.0.1";
    options.port = 0;
    OrgAuth org;
    org.provider = provider_;
    org.issuer_url = "https://Org.Example:8443/";
    org.approvals = [](const OrgRouteContext&) { return test_routes(nullptr); };
    options.org = std::move(org);
    return options;
  }

  // start() throws when the server cannot come up, which ends the test at this point. Tests of a
  // failing start therefore build a WebServer themselves.
  std::unique_ptr<WebServer> started(WebServerOptions options) {
    auto server = std::make_unique<WebServer>(std::move(options));
    server->start();
    return server;
  }

  // Shared pointers, because the test keeps its end of these objects while the server uses them:
  // it advances the clock, registers approvals and reads issuer_seen on the running server.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<WebApprovalUI> ui_ = std::make_shared<WebApprovalUI>();
  std::shared_ptr<FakeOrgProvider> provider_ = std::make_shared<FakeOrgProvider>();
};

TEST_F(WebServerTest, EveryResponseCarriesEachSecurityHeaderOnce) {
  auto server = started(local_options());
  struct Case {
    std::string name;
    std::string target;
    std::optional<std::string> host;
    int status;
  };
  // The cases reach different places that can produce an answer: a route, the not-found reply, the
  // Host check, the sign-in redirect and a route's own refusal. The headers must be present
  // whichever of them replies.
  const std::vector<Case> cases = {
      {"page that sets its own CSP and frame options", "/page", "localhost", 200},
      {"unknown path", "/nowhere", "localhost", 404},
      {"refused Host", "/page", "evil.example", 400},
      {"missing Host", "/page", std::nullopt, 400},
      {"sign-in code exchange", "/approvals?bootstrap=unknown", "localhost", 303},
      {"unauthenticated page", "/private", "localhost", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = get(server->port(), c.target, c.host);
    EXPECT_EQ(reply.status, c.status);
    for (const auto& name : SECURITY_HEADERS) EXPECT_EQ(reply.all(name).size(), 1u) << name;
    // Local mode over plain HTTP sends no Strict-Transport-Security; org mode is expected to.
    EXPECT_TRUE(reply.all("strict-transport-security").empty());
    EXPECT_EQ(reply.header("x-frame-options"), "DENY");
    EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(reply.header("referrer-policy"), "no-referrer");
    EXPECT_EQ(reply.header("permissions-policy"), PERMISSIONS_POLICY);
    EXPECT_EQ(reply.header("cross-origin-opener-policy"), "same-origin");
    std::string csp = reply.header("content-security-policy");
    // The nonce is random, so it is read from the header and put into the expected text. The match
    // then proves that the rest of the policy is right and that both directives carry the same
    // nonce.
    EXPECT_EQ(csp, expected_csp(nonce_in_csp(csp)));
    // Rules out an empty or shortened nonce, which the comparison above would accept.
    EXPECT_EQ(nonce_in_csp(csp).size(), NONCE_LENGTH);
  }
}

TEST_F(WebServerTest, NonceIsFreshPerResponseAndMatchesThePage) {
  auto server = started(local_options());
  // Two requests on one kept-alive connection: both answered, each its own nonce.
  std::string raw = exchange_raw(server->port(), "GET /page HTTP/1.1\r\nHost: localhost\r\n\r\n" +
                                                     request_text("/page"));
  // The first request leaves out Connection: close, so the connection stays open for the second,
  // which does ask for the close. first_size is where the first response ends in the joined bytes.
  std::size_t first_size = 0;
  Reply first = parse_reply(raw, &first_size);
  Reply second = parse_reply(raw.substr(first_size));
  for (const Reply* reply : {&first, &second}) {
    ASSERT_EQ(reply->status, 200);
    std::string nonce = nonce_in_csp(reply->header("content-security-policy"));
    EXPECT_EQ(reply->body, "<script nonce=\"" + nonce + "\"></script>");
  }
  // The policies are otherwise constant text, so a difference between them is a difference of
  // nonce.
  EXPECT_NE(first.header("content-security-policy"), second.header("content-security-policy"));

  Reply baked = get(server->port(), "/baked");
  EXPECT_EQ(baked.header("content-security-policy"), expected_csp("baked-nonce-of-a-document"));
}

TEST_F(WebServerTest, HostHeaderIsCheckedOnTheWire) {
  auto server = started(local_options());
  struct Case {
    std::string name;
    std::optional<std::string> host;
    int status;
  };
  // The port is not compared with the server's own: localhost names pass with 8443, 8765 or 1234.
  // The shape of the value is strict, though, so a trailing dot, user information, a non-numeric
  // port or a path is refused even when the host part is a local one.
  const std::vector<Case> cases = {
      {"IPv6 loopback with port", "[::1]:8443", 200},
      {"IPv6 loopback", "[::1]", 200},
      {"bind host", "localhost", 200},
      {"bind host with port, any case", "LocalHost:8765", 200},
      {"IPv4 loopback with port", "127.0.0.1:1234", 200},
      {"trailing dot", "localhost.", 400},
      {"user information", "user@localhost", 400},
      {"port without host", ":8765", 400},
      {"port that is no number", "localhost:http", 400},
      {"path behind the host", "localhost/x", 400},
      {"another host", "evil.example", 400},
      {"empty header", "", 400},
      {"no header", std::nullopt, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // /approvals answers 200 to anyone, so a 400 here comes from the Host check and not from the
    // route.
    Reply reply = get(server->port(), "/approvals", c.host);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(reply.body, "Invalid Host header");
      EXPECT_THAT(reply.header("content-type"), StartsWith("text/plain"));
    }
  }
}

TEST_F(WebServerTest, SignInCodeOpensOneSessionOnce) {
  auto server = started(local_options());
  std::string code = server->bootstrap()->mint();
  // The extra tab parameter shows that the code is found among other parameters and that the
  // redirect still goes to the page's path.
  std::string link = "/approvals?bootstrap=" + code + "&tab=2";

  Reply first = get(server->port(), link);
  EXPECT_EQ(first.status, 303);
  EXPECT_THAT(first.header("location"), StartsWith("/approvals?cv_page="));
  ASSERT_EQ(first.all("set-cookie").size(), 1u);
  std::string set_cookie = first.header("set-cookie");
  EXPECT_THAT(set_cookie, StartsWith("cv_session="));
  EXPECT_THAT(set_cookie, HasSubstr("HttpOnly"));
  EXPECT_THAT(set_cookie, HasSubstr("SameSite=Strict"));
  EXPECT_THAT(set_cookie, HasSubstr("Path=/"));
  // The cookie alone, as any other localhost port hears it, opens nothing.
  EXPECT_EQ(get(server->port(), "/private", "localhost", "Cookie: " + cookie_of(first) + "\r\n").status, 401);
  // The same cookie together with its origin key opens the page, so the 401 above was due to the
  // missing key and not to a bad session.
  EXPECT_EQ(get(server->port(), "/private", "localhost", session_headers(*server->sessions(), first)).status, 200);

  // The first request spent the code. The second still redirects to the plain path, but sets no
  // cookie and adds no cv_page.
  Reply again = get(server->port(), link);
  EXPECT_EQ(again.status, 303);
  EXPECT_EQ(again.header("location"), "/approvals");
  EXPECT_TRUE(again.all("set-cookie").empty());

  struct Case {
    std::string name;
    std::string path;
    std::string location;
  };
  // Browsers read a Location that begins with two slashes as another host, and they treat a
  // backslash like a slash. //evil.example/x must therefore come back as /evil.example/x, which
  // stays on this server.
  const std::vector<Case> off_site = {
      {"two leading slashes", "//evil.example/x", "/evil.example/x"},
      {"escaped backslash", "/%5Cevil.example/x", "/evil.example/x"},
  };
  for (const auto& c : off_site) {
    SCOPED_TRACE(c.name);
    // A fresh code for each case, since a code works once; with a spent one the redirect would
    // lack cv_page and the cookie.
    Reply reply = get(server->port(), c.path + "?bootstrap=" + server->bootstrap()->mint());
    EXPECT_EQ(reply.status, 303);
    EXPECT_THAT(reply.header("location"), StartsWith(c.location + "?cv_page="));
    EXPECT_EQ(reply.all("set-cookie").size(), 1u);
  }
}

// A service manager that held the port while the daemon was down passes
// its listening sockets on: the server serves them, at their port. A set
// that leaves out an address of localhost stops the start, naming it.
TEST_F(WebServerTest, ServesTheListeningSocketsItWasGiven) {
  // Port 0 lets the system pick, and given.port tells which port it was. The sockets are already
  // listening before the server exists.
  HeldSockets given = hold_addresses("localhost", 0, 8);
  const int port = given.port;
  auto options = local_options();
  options.port = 1;  // not what is served
  options.listen_sockets = given;
  auto server = started(std::move(options));
  EXPECT_EQ(server->port(), port);
  // The published address must name the port of the sockets handed over, not the 1 from the
  // options, or readers of the file would go to the wrong place.
  EXPECT_EQ(corvane::testing::read_file(handoff_dir() / "web_base_url"), "http://localhost:" + std::to_string(port));
  EXPECT_EQ(get(server->port(), "/page").status, 200);
}

TEST_F(WebServerTest, RefusesAGivenSocketSetWithoutEveryLoopback) {
  HeldSockets given = hold_addresses("127.0.0.1", 0, 8);
  try {
    for (const int fd : hold_addresses("::1", 0, 1).sockets) ::close(fd);
  } catch (const RuntimeError&) {
    ::close(given.sockets.front());
    GTEST_SKIP() << "no ::1 here: 127.0.0.1 alone holds localhost";
  }
  auto options = local_options();
  options.listen_sockets = given;
  WebServer server(std::move(options));
  try {
    server.start();
    ADD_FAILURE() << "started with ::1 left to anyone";
  } catch (const RuntimeError& e) {
    // The message gives the setting to add for the missing address, with the port the given
    // sockets already use.
    EXPECT_THAT(e.what(), HasSubstr("ListenStream=[::1]:" + std::to_string(given.port))) << e.what();
  }
  ::close(given.sockets.front());
}

// Only the person's account is served: a connection the kernel says is
// another account's, or whose owner cannot be told, gets a 403 on every
// request (a sign-in code it carries stays unspent, a body is never read);
// where the platform names no owner, everyone is served.
TEST_F(WebServerTest, ServesOnlyConnectionsOfThePersonsAccount) {
  using Kind = platform::PeerOwner::Kind;
  // Shared between the test and the server's lookup, so that the answer can be changed between
  // requests without starting another server. The lookup reads it anew each time it is called.
  auto owner = std::make_shared<platform::PeerOwner>();
  auto seen = std::make_shared<std::vector<platform::TcpEnds>>();
  auto options = local_options();
  options.peer_owner = [owner, seen](const platform::TcpEnds& ends) {
    seen->push_back(ends);
    return *owner;
  };
  auto server = started(std::move(options));
  // The test process plays the person, so the uid that counts as served is its own.
  const uid_t person = ::geteuid();

  struct Case {
    std::string name;
    platform::PeerOwner owner;
    bool served;
  };
  // Not knowing has two forms with opposite results: unresolved means that the platform can tell
  // owners but failed for this connection, which is refused; not_reported means that it names no
  // owners at all, which is served.
  const std::vector<Case> cases = {
      {"another account", {Kind::account, person + 1, {}}, false},
      {"an owner the kernel cannot find", {Kind::unresolved, 0, "the connection's other end is no longer open"}, false},
      {"the person", {Kind::account, person, {}}, true},
      {"a platform that names no owner", {Kind::not_reported, 0, {}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *owner = c.owner;
    // Minted before the refused request that carries it, so that the case can show afterwards that
    // the code is still good.
    const std::string code = server->bootstrap()->mint();
    Reply sign_in = get(server->port(), "/approvals?bootstrap=" + code);
    Reply page = get(server->port(), "/page");
    Reply posted = post(server->port(), "/approvals", "localhost", "", "{}");
    // For served cases it is enough that sign-in and page work; the POST result is looked at only
    // where a refusal is expected.
    if (c.served) {
      EXPECT_EQ(sign_in.status, 303);
      EXPECT_EQ(sign_in.all("set-cookie").size(), 1u);
      EXPECT_EQ(page.status, 200);
      continue;
    }
    for (const Reply* refused : {&sign_in, &page, &posted}) {
      EXPECT_EQ(refused->status, 403);
      EXPECT_TRUE(refused->all("set-cookie").empty());
      EXPECT_EQ(refused->header("cache-control"), "no-store");
      for (const auto& name : SECURITY_HEADERS) EXPECT_EQ(refused->all(name).size(), 1u) << name;
    }
    // The reason differs by kind: a foreign account is named as such, while for an unresolved
    // owner the text given by the lookup is passed on to the page.
    EXPECT_THAT(page.body, HasSubstr(c.owner.kind == Kind::account ? "comes from the account" : "no longer open"));
    // Unspent: the person's own connection still signs in with it.
    *owner = {Kind::account, person, {}};
    EXPECT_EQ(get(server->port(), "/approvals?bootstrap=" + code).all("set-cookie").size(), 1u);
  }
  ASSERT_FALSE(seen->empty());
  // Checks the direction of the ends. The local side is the server's listening port and the peer
  // side is the client's temporary one; swapped, the lookup would ask about the wrong socket.
  EXPECT_EQ(seen->front().local_port, server->port());
  EXPECT_EQ(seen->front().local_address, "127.0.0.1");
  EXPECT_NE(seen->front().peer_port, 0);
}

// The owner lookup is a blocking question to the kernel: one that does not
// answer holds its own connection only, while the others are served.
TEST_F(WebServerTest, AnOwnerLookupThatHangsHoldsOnlyItsOwnConnection) {
  using Kind = platform::PeerOwner::Kind;
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto first = std::make_shared<std::atomic<bool>>(true);
  auto options = local_options();
  options.peer_owner = [first, released](const platform::TcpEnds&) {
    // exchange returns the old value, so just one caller sees true and waits. Later lookups see
    // false and answer at once.
    if (first->exchange(false)) released.wait();
    return platform::PeerOwner{Kind::account, ::geteuid(), {}};
  };
  auto server = started(std::move(options));
  const unsigned short port = server->port();

  // Runs in its own thread, because this request cannot finish until the lookup is released.
  auto held = std::async(std::launch::async, [port] { return get(port, "/page"); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (*first && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // Releases before the assertion may leave the test, so that a lookup that starts late does not
  // wait for a promise nobody fulfils.
  if (*first) release->set_value();
  ASSERT_FALSE(*first) << "the first connection's owner was never asked";
  auto other = std::async(std::launch::async, [port] { return get(port, "/page"); });
  const bool served = other.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Comes before the assertion for the same reason: on failure the test returns, and the
  // destructors of the two futures wait for their threads.
  release->set_value();
  ASSERT_TRUE(served) << "a connection waited for another's owner lookup";
  // Needed beside the wait above: get() also returns when nothing was answered within
  // READ_DEADLINE, but then with status 0.
  EXPECT_EQ(other.get().status, 200);
  EXPECT_EQ(held.get().status, 200);
}

// The person is this process's own account, or on a separated install
// (where the daemon runs as its own account) the marker's owner.
TEST_F(WebServerTest, ThePersonIsTheMarkersOwnerOnASeparatedInstall) {
  // Without a marker file the person is the account that runs the process.
  EXPECT_EQ(person_account().uid, ::geteuid()) << "not separated";
  struct Case {
    std::string owner;
    std::optional<uid_t> uid;
    std::string problem;
  };
  for (const auto& c : std::vector<Case>{{"root", 0, ""},
                                         {"", std::nullopt, "names no owner account"},
                                         {"no-such-account-cv", std::nullopt, "does not exist"}}) {
    SCOPED_TRACE(c.owner);
    // Writes the marker of a separated install. Only the owner differs between cases; the service
    // account stays the same and must not be taken for the person.
    corvane::testing::write_file(system_.path() / "privilege-separation.json",
                                 nlohmann::json{{"version", 1},
                                                {"platform", "linux"},
                                                {"service_account", "corvane"},
                                                {"service_group", "corvane"},
                                                {"owner_user", c.owner}}
                                     .dump());
    // Drops what was remembered about the install, so that the marker just written is read instead
    // of the previous case's state.
    reset_cache();
    // Makes sure the marker was accepted. Otherwise person_account() might answer for an install
    // that is not separated, and the checks below would test something else.
    ASSERT_TRUE(is_enabled());
    const PersonAccount person = person_account();
    EXPECT_EQ(person.uid, c.uid);
    // For root the expected problem is empty and HasSubstr matches any text, so that case rests on
    // the uid alone.
    EXPECT_THAT(person.problem, HasSubstr(c.problem));
  }
}

// A person the install cannot name is nobody: every connection is refused,
// saying why.
TEST(ConnectionOwner, APersonWhoCannotBeToldRefusesEveryone) {
  using Kind = platform::PeerOwner::Kind;
  // The lookup names this process's own account, which would normally be served. The refusal
  // therefore comes from the missing person and not from a mismatch.
  auto judge = person_only({std::nullopt, "the marker names no owner"},
                           [](const platform::TcpEnds&) { return platform::PeerOwner{Kind::account, ::geteuid(), {}}; });
  // The addresses and ports are arbitrary, because the lookup above ignores them.
  const auto refusal = judge({"127.0.0.1", 1, "127.0.0.1", 2});
  ASSERT_TRUE(refusal.has_value());
  EXPECT_THAT(*refusal, HasSubstr("the marker names no owner"));
}

TEST_F(WebServerTest, CodesAndSessionsExpireOnTheInjectedClock) {
  auto server = started(local_options());
  struct CodeCase {
    std::string name;
    double age;
    bool opens_session;
  };
  // The limit is inclusive: a code aged exactly 600 s opens a session, and one aged 601 s does
  // not.
  for (const auto& c : std::vector<CodeCase>{{"at 600 s", 600, true}, {"after 600 s", 601, false}}) {
    SCOPED_TRACE(c.name);
    std::string code = server->bootstrap()->mint();
    clock_->advance(c.age);
    Reply reply = get(server->port(), "/approvals?bootstrap=" + code);
    // Both cases redirect, so the status says nothing about success; the cookie does.
    EXPECT_EQ(reply.status, 303);
    EXPECT_EQ(reply.all("set-cookie").size(), c.opens_session ? 1u : 0u);
  }

  // Returns the Cookie and origin key lines of a new session, ready to be sent with a later
  // request.
  auto sign_in = [&] {
    return session_headers(*server->sessions(),
                           get(server->port(), "/approvals?bootstrap=" + server->bootstrap()->mint()));
  };
  auto private_status = [&](const std::string& cookie) {
    return get(server->port(), "/private", "localhost", cookie).status;
  };

  std::string idle = sign_in();
  clock_->advance(1800);
  EXPECT_EQ(private_status(idle), 200) << "exactly the idle time-out is still live";
  // The request above was a use of the session, so this is 1,801 s since the last use, one second
  // over the limit.
  clock_->advance(1801);
  Reply refused = get(server->port(), "/private", "localhost", idle);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.header("cache-control"), "no-store");
  EXPECT_THAT(refused.header("content-type"), StartsWith("text/html"));

  // Used every 1,500 s, a session still ends once a day has passed.
  std::string busy = sign_in();
  double age = 0;
  while (age < 86400) {
    // The last step is shortened to land on the limit itself: 57 steps of 1,500 s make 85,500 s,
    // and the 58th adds 900 s to reach 86,400 s, where the session must still be live.
    double step = std::min(1500.0, 86400 - age);
    clock_->advance(step);
    age += step;
    ASSERT_EQ(private_status(busy), 200) << "at " << age << " s";
  }
  // One second more makes 86,401 s since sign-in. The last use was a second ago, so the refusal
  // comes from the session's full age and not from idleness.
  clock_->advance(1);
  EXPECT_EQ(private_status(busy), 401);
}

TEST_F(WebServerTest, DiscoveryFilesFollowTheServer) {
  auto legacy_dir = handoff_dir();
  // Leaves files behind as if an earlier run had written them. Starting the server has to clear
  // them away, as the loop further down checks.
  for (const char* name : {"approvals_url", "settings_url", "security_url"}) {
    corvane::testing::write_file(legacy_dir / name, "http://localhost:1/?bootstrap=old");
  }
  // Declared before the server and therefore destroyed after it, so the dispatcher's pool outlives
  // the server that uses it.
  WorkerPool workers("test-workers", 1);
  auto options = local_options();
  options.mcp_dispatcher =
      std::make_shared<McpDispatcher>(workers, [] { return std::make_shared<const ConnectorMap>(); });
  options.mcp_token = "test-token";
  auto server = started(std::move(options));

  auto dir = handoff_dir();
  EXPECT_EQ(server->base_url(), "http://localhost:" + std::to_string(server->port()));
  // The file must hold the port actually bound, since the options asked for port 0.
  EXPECT_EQ(corvane::testing::read_file(dir / "web_base_url"), server->base_url());
  EXPECT_EQ(corvane::testing::read_file(dir / "mcp_url"), server->base_url() + "/mcp");
  EXPECT_EQ(server->mcp_url(), server->base_url() + "/mcp");
  // Readable and writable by the owner alone.
  EXPECT_EQ(corvane::testing::mode_of(dir / "web_base_url"), 0600u);
  for (const char* name : {"approvals_url", "settings_url", "security_url"}) {
    EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "mcp_token")) << "a given token is not written";

  // Stopping removes both files, so nobody is led to a port that no longer answers.
  server->stop();
  EXPECT_FALSE(std::filesystem::exists(dir / "web_base_url"));
  EXPECT_FALSE(std::filesystem::exists(dir / "mcp_url"));
}

TEST_F(WebServerTest, LocalMcpUsesTheTokenFile) {
  WorkerPool workers("test-workers", 1);
  auto options = local_options();
  options.mcp_dispatcher =
      std::make_shared<McpDispatcher>(workers, [] { return std::make_shared<const ConnectorMap>(); });
  auto server = started(std::move(options));
  // Asserted, because the session count is read through this pointer later.
  ASSERT_NE(server->mcp_sessions(), nullptr);

  const std::string token = corvane::testing::read_file(handoff_dir() / "mcp_token");
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(load_or_create_mcp_token(handoff_dir()), token) << "created once, then reused";

  const auto port = server->port();
  Reply missing = post(port, "/mcp", "localhost", "", INITIALIZE);
  EXPECT_EQ(missing.status, 401);
  EXPECT_THAT(missing.header("www-authenticate"), StartsWith("Bearer"));
  EXPECT_EQ(post(port, "/mcp", "localhost", "Authorization: Bearer " + std::string(64, '0') + "\r\n", INITIALIZE).status,
            401);

  const std::string bearer = "Authorization: Bearer " + token + "\r\n";
  // The token is right, so the 403 is due to the origin alone: a page from another site gains
  // nothing by having the token.
  Reply foreign = post(port, "/mcp", "localhost", bearer + "Origin: http://evil.example\r\n", INITIALIZE);
  EXPECT_EQ(foreign.status, 403);
  // A loopback origin is accepted although its port, 1234, is not the server's.
  Reply opened = post(port, "/mcp", "localhost", bearer + "Origin: http://localhost:1234\r\n", INITIALIZE);
  EXPECT_EQ(opened.status, 200);
  EXPECT_FALSE(opened.header("mcp-session-id").empty());
  // One session after four requests: the three refused ones left none behind.
  EXPECT_EQ(server->mcp_sessions()->size(), 1u);
  EXPECT_EQ(opened.all("content-security-policy").size(), 1u) << "the server's layers wrap /mcp too";

  // Refused on the head alone: the megabyte these announce is never waited
  // for, and the answer is the layers' own.
  const std::string announced = "POST /mcp HTTP/1.1\r\nContent-Length: 1000000\r\n";
  struct Case {
    const char* name;
    std::string head;
    int status;
  };
  // Each head has one reason to be refused, and the statuses tell them apart: 401 for the token,
  // 403 for the origin, 400 for the host. The last two carry a valid token, so the token check
  // cannot answer for them.
  const std::vector<Case> cases = {
      {"no token", announced + "Host: localhost\r\n\r\n", 401},
      {"a foreign origin", announced + "Host: localhost\r\n" + bearer + "Origin: http://evil.example\r\n\r\n", 403},
      {"a foreign host", announced + "Host: evil.example\r\n" + bearer + "\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sends the head and nothing more. A server that waited for the body would run into
    // READ_DEADLINE, and the status would be 0.
    Reply early = parse_reply(exchange_raw(port, c.head));
    EXPECT_EQ(early.status, c.status);
    EXPECT_EQ(early.all("content-security-policy").size(), 1u);
  }
}

TEST_F(WebServerTest, OrgModeMountsMcpBehindItsAuthorizationServer) {
  WorkerPool workers("test-workers", 1);
  auto options = org_options();
  options.mcp_dispatcher =
      std::make_shared<McpDispatcher>(workers, [] { return std::make_shared<const ConnectorMap>(); });
  auto server = started(std::move(options));
  const auto port = server->port();
  // The public host and port of the issuer, not the port that is connected to, as a request passed
  // on by a front end would show them.
  const std::string host = "org.example:8443";
  EXPECT_EQ(provider_->issuer_seen, "https://Org.Example:8443");
  EXPECT_EQ(get(port, "/authorize", host).body, "authorize");

  Reply metadata = get(port, "/.well-known/oauth-protected-resource/mcp", host);
  ASSERT_EQ(metadata.status, 200);
  auto document = nlohmann::json::parse(metadata.body);
  // The resource is the issuer's URL plus /mcp. Clients compare it with the address they use, so
  // the loopback port must not appear here.
  EXPECT_EQ(document["resource"], "https://Org.Example:8443/mcp");
  EXPECT_EQ(document["authorization_servers"], nlohmann::json::array({"https://Org.Example:8443"}));
  EXPECT_EQ(document["resource_name"], "Corvane");

  Reply refused = post(port, "/mcp", host, "", INITIALIZE);
  EXPECT_EQ(refused.status, 401);
  // The challenge leads to the metadata document fetched above, which is how a client without a
  // token finds the authorization server.
  EXPECT_THAT(refused.header("www-authenticate"),
              HasSubstr("resource_metadata=\"https://Org.Example:8443/.well-known/oauth-protected-resource/mcp\""));
  // The origin is in lower case while the issuer has capitals, so hosts have to be compared
  // without regard to case.
  Reply opened = post(port, "/mcp", host, "Authorization: Bearer org-token\r\nOrigin: https://org.example:8443\r\n",
                      INITIALIZE);
  EXPECT_EQ(opened.status, 200);
  EXPECT_EQ(server->mcp_sessions()->find(opened.header("mcp-session-id"))->principal_id, "alice");
  // Org mode takes its tokens from the provider, so no local token file may appear.
  EXPECT_FALSE(std::filesystem::exists(handoff_dir() / "mcp_token"));
  EXPECT_EQ(corvane::testing::read_file(handoff_dir() / "mcp_url"), "https://Org.Example:8443/mcp");

  struct Case {
    std::string query;
    int status;
    std::string body;
  };
  // An error parameter is reported as an authorization that was not completed. A missing code or
  // an empty state is refused as invalid. The stale state passes those checks, makes the provider
  // throw and ends in a general message without the thrown text.
  const std::vector<Case> cases = {
      {"?error=access_denied", 400, "Authorization was not completed."},
      {"?state=known", 400, "Invalid IdP callback."},
      {"?state=&code=abc", 400, "Invalid IdP callback."},
      {"?state=stale&code=abc", 400, "Authorization failed. Please try again."},
  };
  for (const auto& c : cases) {
    Reply reply = get(port, "/oauth/idp/callback" + c.query, host);
    EXPECT_EQ(reply.status, c.status) << c.query;
    EXPECT_EQ(reply.body, c.body) << c.query;
    EXPECT_EQ(reply.header("cache-control"), "no-store") << c.query;
  }
  // The provider's return shows the consent page, framed by nothing.
  const Reply consent = get(port, "/oauth/idp/callback?state=known&code=abc", host);
  EXPECT_EQ(consent.status, 200);
  EXPECT_THAT(consent.body, HasSubstr("Client &lt;One&gt;"));
  EXPECT_EQ(consent.header("x-frame-options"), "DENY");
  EXPECT_EQ(consent.header("cache-control"), "no-store");
}

TEST(ProtectedResourceMetadataUrl, PutsTheWellKnownPrefixBeforeThePath) {
  // The well-known part goes between host and path. With no path the result ends in /mcp; with
  // /corvane it ends in /corvane/mcp.
  EXPECT_EQ(protected_resource_metadata_url("https://corvane.example.com/"),
            "https://corvane.example.com/.well-known/oauth-protected-resource/mcp");
  EXPECT_EQ(protected_resource_metadata_url("https://example.com:8443/corvane"),
            "https://example.com:8443/.well-known/oauth-protected-resource/corvane/mcp");
  EXPECT_THROW(protected_resource_metadata_url("not a url"), InvalidValueError);
}

TEST_F(WebServerTest, OrgModeHasNoLocalSignIn) {
  auto server = std::make_unique<WebServer>(org_options());
  auto before = std::chrono::steady_clock::now();
  // The server has not been started, yet org mode answers at once with no loop. The time check
  // shows that the call did not wait for a start.
  EXPECT_FALSE(server->wait_until_ready().has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
  server->start();

  EXPECT_TRUE(server->org_mode());
  EXPECT_EQ(server->sessions(), nullptr);
  EXPECT_EQ(server->base_url(), "https://Org.Example:8443");
  // Holds both loopback addresses and the issuer's host in lower case, without its port.
  EXPECT_EQ(server->allowed_hosts(), (std::set<std::string>{"127.0.0.1", "::1", "org.example"}));

  // Local mode would answer this with a 303. Here the parameter means nothing, so the route itself
  // replies.
  Reply reply = get(server->port(), "/approvals?bootstrap=anything", "org.example:8443");
  EXPECT_EQ(reply.status, 200) << "the code is not exchanged";
  EXPECT_TRUE(reply.all("set-cookie").empty());
  EXPECT_EQ(reply.all("strict-transport-security"), std::vector<std::string>{std::string(HSTS_VALUE)});
  // The org pages post ordinary forms to their own origin, and nowhere else.
  ASSERT_EQ(reply.all("content-security-policy").size(), 1u);
  const std::string csp = reply.all("content-security-policy")[0];
  EXPECT_THAT(csp, HasSubstr("; form-action 'self'; "));
  EXPECT_EQ(csp.find("form-action 'none'"), std::string::npos);
  EXPECT_EQ(reply.all("referrer-policy"), std::vector<std::string>{"same-origin"});

  Reply refused = get(server->port(), "/approvals", "evil.example");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.all("strict-transport-security").size(), 1u);
  for (const auto& name : SECURITY_HEADERS) EXPECT_EQ(refused.all(name).size(), 1u) << name;

  // The request carries no credentials, so the principal is anonymous and not the local one.
  EXPECT_THAT(get(server->port(), "/whoami", "org.example").body, HasSubstr(" anonymous"));
  // The answer is 404 and not 401, so the route itself is absent in org mode.
  EXPECT_EQ(get(server->port(), "/api/state/stream", "org.example").status, 404);
  EXPECT_FALSE(std::filesystem::exists(handoff_dir() / "web_base_url"));
}

TEST_F(WebServerTest, ReadyReturnsTheServerLoop) {
  auto server = std::make_unique<WebServer>(local_options());
  // Before the start the call waits out its 50 ms and returns nothing. This is the local-mode
  // counterpart of the immediate answer in org mode.
  EXPECT_FALSE(server->wait_until_ready(std::chrono::milliseconds(50)).has_value());
  server->start();
  auto loop = server->wait_until_ready();
  ASSERT_TRUE(loop.has_value());
  std::promise<std::string> thread_name;
  // Capturing thread_name by reference is sound because the test waits on its future below, and so
  // does not leave before the posted function has set the value.
  asio::post(*loop, [&thread_name] {
    // Linux thread names take at most 16 bytes with the closing null, so the buffer holds any of
    // them.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    thread_name.set_value(name);
  });
  EXPECT_EQ(thread_name.get_future().get(), "web-server");
  EXPECT_EQ(get(server->port(), "/whoami").body, "127.0.0.1 http local");
}

// Reads from an open event stream until `fragment` appears after `from`.
class StreamReader {
 public:
  // Connects and sends the request at once; reading starts with the first wait_for(). The request
  // has no Connection: close, so the stream stays open.
  StreamReader(unsigned short port, const std::string& request) : socket_(io_) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(socket_, asio::buffer(request));
  }
  // The offset just past `fragment`, or npos when the stream ended or the
  // deadline passed first.
  std::size_t wait_for(const std::string& fragment, std::size_t from = 0) {
    auto deadline = std::chrono::steady_clock::now() + READ_DEADLINE;
    while (true) {
      // Searches what has already arrived before reading more, since one read may have brought
      // several events. A from offset past an earlier match keeps an old event from counting
      // again.
      auto found = received_.find(fragment, from);
      if (found != std::string::npos) return found + fragment.size();
      bool failed = false;
      char chunk[4096];
      // The handler writes to chunk and failed, which live in this loop pass, so the pass must not
      // end while the read is pending.
      socket_.async_read_some(asio::buffer(chunk), [&](boost::system::error_code ec, std::size_t n) {
        failed = static_cast<bool>(ec);
        received_.append(chunk, n);
      });
      io_.restart();
      io_.run_until(deadline);
      // Not stopped means that the deadline came while the read was still pending. Cancelling it
      // and running the context again lets the handler finish while chunk and failed still exist.
      if (!io_.stopped()) {
        socket_.cancel();
        io_.restart();
        io_.run();
        return std::string::npos;
      }
      if (failed) return std::string::npos;
    }
  }
  const std::string& received() const { return received_; }

 private:
  // Declared before socket_, because members are built in this order and the socket needs the
  // context.
  asio::io_context io_;
  tcp::socket socket_;
  std::string received_;
};

TEST_F(WebServerTest, StateStreamFollowsPendingApprovals) {
  auto server = started(local_options());
  EXPECT_EQ(get(server->port(), "/api/state/stream").status, 401);

  // Opens a session directly in the store, because the sign-in exchange is not the subject here.
  std::string session = server->sessions()->create();
  const std::string key = server->sessions()->origin_key(session).value_or("");
  EXPECT_EQ(get(server->port(), "/api/state/stream", "localhost", "Cookie: cv_session=" + session + "\r\n").status, 401)
      << "the cookie alone streams nothing";
  // An event stream sends no header of its own: the key is a parameter.
  StreamReader stream(server->port(), "GET /api/state/stream?origin_key=" + key +
                                          " HTTP/1.1\r\nHost: localhost\r\nCookie: cv_session=" + session + "\r\n\r\n");
  // The current list comes as soon as the stream opens, even when it is empty, so a page need not
  // wait for a change.
  std::size_t at = stream.wait_for("event: approvals\ndata: []\n\n");
  ASSERT_NE(at, std::string::npos) << stream.received();
  // Only the head is used: the stream has no length, and its body is still in chunk framing.
  Reply head = parse_reply(stream.received());
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-type"), "text/event-stream");
  EXPECT_EQ(head.header("cache-control"), "no-store");
  EXPECT_EQ(head.header("transfer-encoding"), "chunked");
  EXPECT_EQ(stream.received().find("event: settings"), std::string::npos) << "no settings controller is wired";

  auto approval = ui_->deferred_registry()->register_confirm();
  // Starts at the end of the first event, and the new offset marks the end of the id just found.
  at = stream.wait_for("\"id\":\"" + approval->id + "\"", at);
  ASSERT_NE(at, std::string::npos) << stream.received();

  ui_->deferred_registry()->finalize(approval->id, "deny");
  auto decided = std::chrono::steady_clock::now();
  // Searching from at matters: the stream began with the same empty list, which would match at
  // once from the start.
  ASSERT_NE(stream.wait_for("event: approvals\ndata: []\n\n", at), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - decided, std::chrono::milliseconds(2500));

  // An open stream must not hold up shutdown.
  auto stopping = std::chrono::steady_clock::now();
  server->stop();
  // The client still has its connection open, so stop() must have ended the stream itself and not
  // waited for the peer.
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(2));
}

// A self-signed certificate for localhost and 127.0.0.1.
void write_self_signed(const std::filesystem::path& cert_path, const std::filesystem::path& key_path) {
  const auto identity = fakes::make_test_tls_identity();
  corvane::testing::write_file(cert_path, identity.certificate_pem);
  corvane::testing::write_file(key_path, identity.private_key_pem);
}

TEST_F(WebServerTest, ServesHttpsWithItsOwnCertificate) {
  corvane::testing::TempDir tls_dir;
  auto cert = tls_dir / "cert.pem";
  auto key = tls_dir / "key.pem";
  write_self_signed(cert, key);
  auto options = local_options();
  options.ssl_certfile = cert;
  options.ssl_keyfile = key;
  auto server = started(std::move(options));

  asio::io_context io;
  asio::ssl::context client(asio::ssl::context::tls_client);
  // The certificate is self-signed, so the client has to trust that very file; verification would
  // fail against the system's authorities.
  client.load_verify_file(cert.string());
  client.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<tcp::socket> stream(io, client);
  // Verifying the chain does not compare names. This callback does, so the certificate must really
  // be for localhost.
  stream.set_verify_callback(asio::ssl::host_name_verification("localhost"));
  SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
  stream.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), server->port()});
  stream.handshake(asio::ssl::stream_base::client);
  // The same request text and the same reader serve here, since both work on any stream. The
  // whoami reply then shows https as the scheme.
  asio::write(stream, asio::buffer(request_text("/whoami")));
  Reply reply = parse_reply(read_to_end(io, stream));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "127.0.0.1 https local");

  // Plain HTTP to the TLS port gets no answer.
  EXPECT_EQ(exchange_raw(server->port(), request_text("/whoami")), "");
}

TEST_F(WebServerTest, BadTlsFilesAndBusyPortsFailStart) {
  corvane::testing::TempDir tls_dir;
  auto cert = tls_dir / "cert.pem";
  auto key = tls_dir / "key.pem";
  write_self_signed(cert, key);
  corvane::testing::write_file(tls_dir / "garbage.pem", "not a certificate");

  struct Case {
    std::string name;
    std::filesystem::path cert;
    std::filesystem::path key;
    std::string message;
  };
  // The message names the file at fault, the certificate or the key. In the second case the
  // certificate is good, so only the key can be blamed.
  const std::vector<Case> cases = {
      {"missing certificate", tls_dir / "absent.pem", key, "The TLS certificate file"},
      {"garbage key", cert, tls_dir / "garbage.pem", "The TLS key file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = local_options();
    options.ssl_certfile = c.cert;
    options.ssl_keyfile = c.key;
    WebServer server(std::move(options));
    try {
      server.start();
      ADD_FAILURE() << "started";
    } catch (const RuntimeError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
    // A failed start must leave no address file, or others would try to reach a server that is not
    // there.
    EXPECT_FALSE(std::filesystem::exists(handoff_dir() / "web_base_url"));
  }

  auto first = started(local_options());
  auto options = local_options();
  options.port = first->port();
  WebServer second(std::move(options));
  try {
    second.start();
    ADD_FAILURE() << "bound a busy port";
  } catch (const RuntimeError& e) {
    EXPECT_THAT(e.what(), HasSubstr("could not listen on localhost port " + std::to_string(first->port()) +
                                    " (address 127.0.0.1): Address already in use."));
  }
}

TEST_F(WebServerTest, EveryAddressItsUrlsLeadToIsItsOwn) {
  if (corvane::testing::bind_error("::1", 0) != 0) GTEST_SKIP() << "no IPv6 loopback here";
  // Another program on the IPv6 loopback at the port: the server does not
  // start beside it, and says which address.
  // The server binds the IPv4 loopback first: the port must be free there,
  // or a test running beside this one would answer for the other address.
  std::optional<corvane::testing::ForeignListener> held;
  // Looks for a port that is taken on ::1 but free on 127.0.0.1. emplace destroys the previous
  // listener before the next try, so unsuitable ports are given back.
  for (int tries = 0; tries < 100; ++tries) {
    held.emplace("::1", 0);
    ASSERT_TRUE(held->ok());
    if (corvane::testing::bind_error("127.0.0.1", held->port()) == 0) break;
  }
  const corvane::testing::ForeignListener& other = *held;
  auto options = local_options();
  options.port = static_cast<unsigned short>(other.port());
  WebServer beside(std::move(options));
  try {
    beside.start();
    ADD_FAILURE() << "started beside another program's listener";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), ("The web server could not listen on localhost port " + std::to_string(other.port()) +
                            " (address ::1): Address already in use.")
                               .c_str());
  }
  EXPECT_FALSE(std::filesystem::exists(handoff_dir() / "web_base_url"));

  // Started, it holds both: a browser that resolves localhost to either
  // reaches this server, and nobody else can listen there afterwards.
  auto server = started(local_options());
  EXPECT_EQ(corvane::testing::read_file(handoff_dir() / "web_base_url"),
            "http://localhost:" + std::to_string(server->port()));
  for (const std::string address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    EXPECT_TRUE(corvane::testing::listening_here(address, server->port()));
    // Trying to bind the address shows that no second program can take it, which a successful
    // request alone would not prove.
    EXPECT_EQ(corvane::testing::bind_error(address, server->port()), EADDRINUSE);
    const Reply reply = parse_reply(exchange_raw(server->port(), request_text("/whoami"), address));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.all("content-security-policy").size(), 1u);
  }
}

// Org mode bound to 127.0.0.1 with an issuer naming localhost once left
// [::1] at its port to anyone, and Chromium reached a listener there. Every
// address the issuer names at the server's port is held, or the server does
// not start.
TEST_F(WebServerTest, OrgModeHoldsEveryAddressItsIssuerNames) {
  if (corvane::testing::bind_error("::1", 0) != 0) GTEST_SKIP() << "no IPv6 loopback here";
  // The port must be known before the options are built, because the issuer's URL contains it. The
  // probe's listener goes away when the lambda returns, so that the port can be bound again.
  const auto port = [] {
    corvane::testing::ForeignListener probe("127.0.0.1", 0);
    return static_cast<unsigned short>(probe.port());
  }();
  const auto at_localhost = [this, port] {
    auto options = org_options();
    options.port = port;
    options.org->issuer_url = "http://localhost:" + std::to_string(port) + "/";
    return options;
  };
  {
    // The block ends this listener's life, so ::1 is free again when the second server starts at
    // the same port.
    corvane::testing::ForeignListener other("::1", port);
    ASSERT_TRUE(other.ok());
    WebServer beside(at_localhost());
    try {
      beside.start();
      ADD_FAILURE() << "started beside another program's listener";
    } catch (const RuntimeError& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr("(address ::1): Address already in use."));
    }
  }
  auto server = started(at_localhost());
  for (const std::string address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    EXPECT_EQ(corvane::testing::bind_error(address, port), EADDRINUSE);
    EXPECT_TRUE(corvane::testing::listening_here(address, port));
  }
}

TEST_F(WebServerTest, ForwardedHeadersOnlyFromTrustedProxies) {
  auto trusting_options = local_options();
  trusting_options.trusted_proxies = {"127.0.0.1"};
  auto trusting = started(std::move(trusting_options));
  auto plain = started(local_options());
  const std::string forwarded = "X-Forwarded-For: 198.51.100.9, 203.0.113.7, 127.0.0.1\r\nX-Forwarded-Proto: https\r\n";

  EXPECT_EQ(get(trusting->port(), "/whoami", "localhost", forwarded).body, "203.0.113.7 https local");
  // A trusted proxy that sends no such headers changes nothing; the connection's own address and
  // scheme stand.
  EXPECT_EQ(get(trusting->port(), "/whoami").body, "127.0.0.1 http local");
  EXPECT_EQ(get(plain->port(), "/whoami", "localhost", forwarded).body, "127.0.0.1 http local");

  auto bad = local_options();
  bad.trusted_proxies = {"proxy.example"};
  // The entry is a host name and not an address. The constructor refuses it, before anything
  // listens.
  EXPECT_THROW(WebServer server(std::move(bad)), InvalidValueError);
}

TEST_F(WebServerTest, OversizedBodyIsRefused) {
  auto server = started(local_options());
  // Announces 1,048,577 bytes, one more than a mebibyte, and sends none of them. The 413 must
  // therefore come from the announced length.
  std::string head = "POST /approvals HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                     std::to_string(1024 * 1024 + 1) + "\r\n\r\n";
  EXPECT_EQ(parse_reply(exchange_raw(server->port(), head)).status, 413);
}

TEST_F(WebServerTest, HeaderWithLineBreakIsNeverSent) {
  auto server = started(local_options());
  std::string raw = exchange_raw(server->port(), request_text("/split"));
  EXPECT_EQ(parse_reply(raw).status, 500);
  // Looks at the raw bytes and not at the parsed reply, so the planted text is found wherever it
  // might stand.
  EXPECT_EQ(raw.find("planted"), std::string::npos);
}

TEST_F(WebServerTest, LocalModeRunsTheControlChannelWhileServing) {
  auto org = started(org_options());
  EXPECT_FALSE(std::filesystem::exists(posix_socket_path())) << "org mode has no control channel";
  org->stop();

  // Declared before the server, because the callback holds a reference to it and may run for as
  // long as the server does.
  int shutdowns = 0;
  auto options = local_options();
  options.request_shutdown = [&shutdowns] { ++shutdowns; };
  // Requires a passkey while none is enrolled, which is what makes enrollment_state() answer
  // pending below.
  StepUpConfig required;
  required.enabled = true;
  required.require_passkey = true;
  options.step_up = std::make_shared<LiveStepUpConfig>(required);
  WebServer server(std::move(options));
  EXPECT_FALSE(std::filesystem::exists(posix_socket_path())) << "nothing listens before start";
  server.start();

  // The code is minted over the control channel and spent over HTTP, so both must use the same
  // store of codes.
  Reply exchanged = get(server.port(), "/approvals?bootstrap=" + mint_bootstrap_code());
  EXPECT_EQ(exchanged.status, 303);
  EXPECT_THAT(cookie_of(exchanged), StartsWith("cv_session="));
  EXPECT_EQ(enrollment_state(), "pending") << "bound to the server's step-up record";
  request_quit();
  EXPECT_EQ(shutdowns, 1);

  server.stop();
  EXPECT_FALSE(std::filesystem::exists(posix_socket_path()));
  // With the socket gone the client reports a transport error, which callers can tell from a
  // refusal by a running server.
  EXPECT_THROW(mint_bootstrap_code(), ChannelTransportError);
}

TEST_F(WebServerTest, ChannelThatCannotBindEndsTheStart) {
  // A non-empty directory where the socket goes cannot be cleared away.
  std::filesystem::create_directories(posix_socket_path() / "occupied");
  WebServer server(local_options());
  EXPECT_THROW(server.start(), RuntimeError);
  EXPECT_FALSE(std::filesystem::exists(handoff_dir() / "web_base_url"));
  // A port other than 0 shows that the HTTP side was already bound when the channel failed, so the
  // check that follows tests the undoing and not a start that never got there.
  ASSERT_NE(server.port(), 0) << "it had bound its HTTP port";
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  // This overload reports failure in ec instead of throwing, since failure is what the test
  // expects.
  socket.connect({asio::ip::make_address("127.0.0.1"), server.port()}, ec);
  EXPECT_TRUE(ec) << "the HTTP side was stopped again";
}

TEST_F(WebServerTest, LogsCarryNoSignInCodeOrDownloadToken) {
  auto logger = get_logger("corvane.web_server");
  auto previous = logger->level();
  // Requests are logged at debug, so the level is lowered for this test and put back afterwards;
  // the logger is shared with other tests in the process.
  logger->set_level(spdlog::level::debug);
  corvane::testing::LogCapture capture;
  auto server = started(local_options());
  std::string code = server->bootstrap()->mint();
  get(server->port(), "/approvals?bootstrap=" + code);
  get(server->port(), "/downloads/secret-download-token");
  get(server->port(), "/approvals?tab=2");
  // Stops the server before the level goes back, so that what it logs while finishing is captured
  // too.
  server->stop();
  logger->set_level(previous);

  // Proves that request lines reached the capture at all. Without it the two checks below would
  // also pass if nothing were logged.
  EXPECT_TRUE(capture.contains("/approvals?tab=2")) << "requests are logged at debug";
  EXPECT_FALSE(capture.contains(code));
  EXPECT_FALSE(capture.contains("secret-download-token"));
}

}  // namespace
}  // namespace corvane::web
