// Tests of org mode's authorization server through its HTTP endpoints, with
// a loopback identity provider that signs real ID tokens: registration and
// its caps and redirect-URI rules, authorization through the provider and
// the consent page in the browser that started it, code and refresh grants,
// rotation and the reuse of a rotated-out token, revocation, the 30-day
// chain and a restart; the per-address registration limit.
#include "corvane/mcp/org_authorization_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <atomic>
#include <future>
#include <thread>

#include "corvane/text/canonical_json.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/secrets/live_secrets.hpp"
#include "corvane/mcp/oauth_endpoints.hpp"
#include "corvane/mcp/oauth_client_registry.hpp"
#include "corvane/mcp/redirect_uri.hpp"
#include "corvane/org/sealed_refresh_store.hpp"
#include "corvane/web/http/address_rate_limiter.hpp"
#include "corvane/web/http/router.hpp"
#include "corvane/web/loop_helpers.hpp"
#include "corvane/web/org/org_idp_fake.hpp"
#include "corvane/threads/worker_pool.hpp"
#include "test_support.hpp"

namespace corvane::web {
namespace {

using json = nlohmann::json;
using corvane::testing::TempDir;
using corvane::testing::url_query_value;

// Start of the manual clock in Unix seconds. The ID token's times are built from it too, so no
// result depends on the date the tests run.
constexpr double START = 1'800'000'000;
constexpr double DAY = 86'400;
const std::string ISSUER = "https://corvane.example.com";
// The registered URI has a query of its own, so parameters added by the server must be joined with
// "&" and not with a second "?". sign_in checks this by expecting "?from=test&code=".
const std::string CLIENT_REDIRECT = "http://localhost:33418/callback?from=test";

// Fractional seconds do not convert implicitly to the system clock's integer ticks, hence the step
// through duration<double> and the cast.
std::shared_ptr<ManualClock> clock_at(double unix_seconds) {
  return std::make_shared<ManualClock>(
      1000.0, std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                  std::chrono::duration<double>(unix_seconds))));
}

// Builds a query string or a form body. Only values are percent-encoded, so names must be plain
// already: {"a", "x y"} and {"b", "1"} give a=x%20y&b=1.
std::string form(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    out += (out.empty() ? "" : "&") + name + "=" + boost::urls::encode(value, boost::urls::unreserved_chars);
  }
  return out;
}

// Runs the server's routes in process and plays both the OAuth client and the browser. The usual
// path is new_client, authorize, idp_return, consent, then exchange and refresh; sign_in covers
// the middle three. authorize leaves the browser's cookie in cookie_ and idp_return leaves the
// provider state in last_idp_state_, so a test that needs an older value must copy it before the
// next call.
class OrgAuthorizationServerTest : public ::testing::Test {
 protected:
  OrgAuthorizationServerTest() { start(); }

  // Also used for restarts. The directory, workers, clock and identity provider are kept, so a
  // second start() sees what was written to disk, while the previous server's memory is gone.
  void start() {
    OrgAuthorizationServerOptions options;
    options.idp = idp_.config();
    options.idp_callback_url = ISSUER + "/oauth/idp/callback";
    options.org_directory = dir_.path();
    options.workers = workers_;
    options.clock = clock_;
    server_ = std::make_shared<OrgAuthorizationServer>(std::move(options));
    routes_ = std::make_unique<RouteTable>();
    routes_->add_all(mount_org_oauth(server_, ISSUER));
  }

  // No socket is involved: the request is built by hand and given to the route table.
  // parse_request_target has to run after the target is set, because it works from that field. The
  // default peer address suits everything but registration, which is limited per address.
  HttpResponse send(std::string method, std::string target, std::string body = "",
                    std::vector<std::pair<std::string, std::string>> headers = {}, std::string peer = "127.0.0.1") {
    HttpRequest request;
    request.peer_address = std::move(peer);
    request.method = std::move(method);
    request.target = std::move(target);
    request.body = std::move(body);
    for (auto& [name, value] : headers) request.headers.set(name, value);
    parse_request_target(request);
    return corvane::testing::serve(routes_->as_handler(), request);
  }

  // Each from an address of its own: the tests of what a registration may
  // hold are not about how many one address may make.
  json register_client(json metadata) {
    // Returns the parsed body whatever the status was, so a refused registration can be examined
    // through its "error" field.
    const HttpResponse response = send("POST", "/register", metadata.dump(), {}, next_address());
    return json::parse(response.body);
  }
  std::string next_address() {
    ++registrations_;
    return "10.0." + std::to_string(registrations_ / 256) + "." + std::to_string(registrations_ % 256);
  }
  // Registers two scopes, while authorize asks for "mcp" alone. The tokens are therefore narrower
  // than the registration, which the scope checks build on.
  json new_client(const std::string& name = "Test client") {
    return register_client({{"redirect_uris", {CLIENT_REDIRECT}}, {"scope", "mcp tools"}, {"client_name", name}});
  }

  // GET /authorize in a browser; the identity provider's sign-in URL. The
  // attempt cookie the browser is handed ("name=value") goes to cookie_.
  std::string authorize(const json& client, const std::string& verifier = VERIFIER) {
    // The challenge is derived from the verifier here, and the exchange must later present that
    // same verifier. No Cookie header is sent, so each call looks like a browser that has not been
    // here before.
    const HttpResponse to_idp =
        send("GET", "/authorize?" + form({{"response_type", "code"},
                                          {"client_id", client["client_id"]},
                                          {"redirect_uri", CLIENT_REDIRECT},
                                          {"code_challenge", s256_challenge(verifier)},
                                          {"code_challenge_method", "S256"},
                                          {"scope", "mcp"},
                                          {"state", "client-state"},
                                          {"resource", ISSUER + "/mcp"}}));
    EXPECT_EQ(to_idp.status, 302) << to_idp.body;
    const std::string set_cookie = to_idp.headers.get("Set-Cookie").value_or("");
    // Keeps "name=value" and drops the attributes after the first semicolon, as a browser does
    // when it sends a cookie back.
    cookie_ = set_cookie.substr(0, set_cookie.find(';'));
    return to_idp.headers.get("Location").value_or("");
  }

  // The provider signs `subject` in and sends the browser holding `cookie`
  // back: the consent page, or the refusal.
  HttpResponse idp_return(const std::string& idp_url, const std::string& cookie,
                          const std::string& subject = "user-1") {
    // Times on the server's clock, which the ID token's checks read.
    idp_.sign_in_as({{"sub", subject}, {"email", "ann@example.com"}, {"name", "Ann"}, {"iat", START},
                     {"exp", START + 10 * DAY}},
                    url_query_value(idp_url, "nonce"));
    // Kept so that a test can send the same return a second time. The nonce just above likewise
    // comes from the sign-in URL, because the ID token has to carry the value this attempt was
    // started with.
    last_idp_state_ = url_query_value(idp_url, "state");
    std::vector<std::pair<std::string, std::string>> headers;
    // An empty cookie means that no header is sent at all, not a header with an empty value.
    if (!cookie.empty()) headers.emplace_back("Cookie", cookie);
    return send("GET", "/oauth/idp/callback?" + form({{"state", last_idp_state_}, {"code", "c"}}), "", headers);
  }

  // The consent page's Allow or Deny from the browser holding `cookie`.
  HttpResponse consent(const std::string& page, const std::string& cookie, const std::string& decision,
                       std::optional<std::string> csrf = std::nullopt,
                       const std::optional<std::string>& origin = std::nullopt) {
    // Without a csrf argument the value is read from the page. Passing "" is a different case: it
    // posts an empty value. An Origin header is sent only when one is given.
    std::vector<std::pair<std::string, std::string>> headers;
    if (origin) headers.emplace_back("Origin", *origin);
    if (!cookie.empty()) headers.emplace_back("Cookie", cookie);
    return send("POST", "/oauth/consent",
                form({{"state", field_of(page, "state")},
                      {"csrf", csrf.value_or(field_of(page, "csrf"))},
                      {"decision", decision}}),
                headers);
  }

  // /authorize, the provider, and Allow in one browser; the client's code.
  std::string sign_in(const json& client, const std::string& subject = "user-1", std::string verifier = VERIFIER) {
    // idp_return takes the cookie by reference. authorize, evaluated as the other argument, stores
    // the new cookie in cookie_ before the function body reads it, whichever argument is evaluated
    // first. A by-value parameter would lose that guarantee.
    const HttpResponse page = idp_return(authorize(client, verifier), cookie_, subject);
    EXPECT_EQ(page.status, 200) << page.body;
    const HttpResponse allowed = consent(page.body, cookie_, "allow");
    EXPECT_EQ(allowed.status, 200) << allowed.body;
    const std::string location = location_of(allowed);
    // The code is appended to the registered query, and the client's own state must come back
    // unchanged beside it.
    EXPECT_EQ(location.rfind("http://localhost:33418/callback?from=test&code=", 0), 0u) << location;
    EXPECT_EQ(url_query_value(location, "state"), "client-state");
    return url_query_value(location, "code");
  }

  // A hidden field's value on a page.
  static std::string field_of(const std::string& page, const std::string& name) {
    // Expects the value attribute directly after the name attribute. In name="csrf" value="abc" it
    // cuts out abc. A page without the field gives an empty string, which then goes into the post.
    const std::string marker = "name=\"" + name + "\" value=\"";
    const auto at = page.find(marker);
    if (at == std::string::npos) return "";
    const auto start = at + marker.size();
    return page.substr(start, page.find('"', start) - start);
  }
  // Where the hand-back page sends the browser.
  static std::string location_of(const HttpResponse& handed_back) {
    // The hand-back is a page with a link and not a Location header, so the target is read from
    // the first href. Only &amp; is decoded; each replacement shortens the text by four
    // characters, so the loop ends.
    const std::string marker = "<a href=\"";
    const auto at = handed_back.body.find(marker);
    if (at == std::string::npos) return "";
    std::string href = handed_back.body.substr(at + marker.size());
    href = href.substr(0, href.find('"'));
    for (std::size_t amp; (amp = href.find("&amp;")) != std::string::npos;) href.replace(amp, 5, "&");
    return href;
  }

  HttpResponse token(const json& client, std::vector<std::pair<std::string, std::string>> fields) {
    // Adds the client's credentials to the form body. The client must be the answer to a
    // successful registration, since both fields are read from it.
    fields.emplace_back("client_id", client["client_id"]);
    fields.emplace_back("client_secret", client["client_secret"]);
    return send("POST", "/token", form(fields));
  }
  // Sends the redirect URI that authorize used. A different one is refused even when the code is
  // right, as the code test shows.
  HttpResponse exchange(const json& client, const std::string& code, const std::string& verifier = VERIFIER) {
    return token(client, {{"grant_type", "authorization_code"},
                          {"code", code},
                          {"redirect_uri", CLIENT_REDIRECT},
                          {"code_verifier", verifier}});
  }
  HttpResponse refresh(const json& client, const std::string& refresh_token) {
    return token(client, {{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}});
  }
  // Gives "" when the answer has no error field. The body must be JSON, so the refusals of the
  // browser-facing pages, which are plain text, are compared by their body instead.
  static std::string error_of(const HttpResponse& response) { return json::parse(response.body).value("error", ""); }

  // Restarts the server with a refresh token of `client` stored by an
  // earlier version (random bytes, no chain in the file); the token.
  std::string restart_holding_an_earlier_token(const json& client) {
    // The running server is dropped first, so that the entry is written while no server is using
    // the directory and the new one finds it when it starts.
    server_.reset();
    routes_.reset();
    const std::string token = base64url_encode(random_bytes(32));
    SealedRefreshStore(dir_ / "oauth_refresh.json", clock_)
        .put(token, "user-1", START + 30 * DAY,
             SealedRefreshRecord{client["client_id"], {"mcp"}, "user-1", "ann@example.com", "Ann", false, START});
    start();
    return token;
  }

  // 50 + 9 = 59 characters, within the 43 to 128 that PKCE allows for a verifier.
  static inline const std::string VERIFIER = std::string(50, 'v') + "-verifier";
  // Members are destroyed in reverse order of declaration, so the routes and the server go before
  // the workers, the clock, the identity provider and the directory they were given. The
  // constructor's start() runs once these are all built.
  TempDir dir_;
  corvane::testing::OrgIdpFake idp_;
  corvane::testing::ScopedNoProxy no_proxy_;
  std::shared_ptr<ManualClock> clock_ = clock_at(START);
  // Two threads: the worker test blocks exactly two tasks to keep the pool busy, so a different
  // size here needs a change there.
  std::shared_ptr<WorkerPool> workers_ = std::make_shared<WorkerPool>("oauth-test", 2);
  std::shared_ptr<OrgAuthorizationServer> server_;
  std::unique_ptr<RouteTable> routes_;
  std::string last_idp_state_;
  std::string cookie_;
  int registrations_ = 0;
};

TEST_F(OrgAuthorizationServerTest, MetadataNamesTheEndpointsAndS256) {
  const json metadata = json::parse(send("GET", "/.well-known/oauth-authorization-server").body);
  EXPECT_EQ(metadata["issuer"], ISSUER);
  EXPECT_EQ(metadata["token_endpoint"], ISSUER + "/token");
  EXPECT_EQ(metadata["registration_endpoint"], ISSUER + "/register");
  // "plain" is not offered, in line with the authorize test, which has that method refused.
  EXPECT_EQ(metadata["code_challenge_methods_supported"], json::array({"S256"}));
  // The resource's path, /mcp, follows the well-known prefix, the place where protected-resource
  // metadata is looked up for a resource that has a path.
  const json resource = json::parse(send("GET", "/.well-known/oauth-protected-resource/mcp").body);
  EXPECT_EQ(resource["authorization_servers"], json::array({ISSUER}));
}

TEST_F(OrgAuthorizationServerTest, SignInThroughTheProviderYieldsTokensOfThatPerson) {
  const json client = new_client();
  const HttpResponse answer = exchange(client, sign_in(client));
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.headers.get("Cache-Control"), "no-store");
  const json tokens = json::parse(answer.body);
  EXPECT_EQ(tokens["token_type"], "Bearer");
  EXPECT_EQ(tokens["expires_in"], 3600);
  EXPECT_EQ(tokens["scope"], "mcp");
  // 43 characters is what 32 bytes take in base64url without padding: 256 bits at 6 bits a
  // character, rounded up.
  EXPECT_EQ(tokens["access_token"].get<std::string>().size(), 43u);
  const auto access = server_->verify_token(tokens["access_token"].get<std::string>());
  ASSERT_TRUE(access.has_value());
  EXPECT_EQ(access->subject, "user-1");
  EXPECT_EQ(access->email, "ann@example.com");
  EXPECT_EQ(access->display_name, "Ann");
  EXPECT_EQ(access->resource, ISSUER + "/mcp");
  // The clock has not moved since the sign-in, so the expiry is exactly START plus the 3600
  // seconds promised in expires_in.
  EXPECT_EQ(access->expires_at, static_cast<long long>(START) + 3600);
  EXPECT_EQ(corvane::testing::mode_of(dir_ / "oauth_refresh.json"), 0600u);
  // The registration is looked for in the journal, where a new client's line goes first. Both
  // files must be readable by their owner alone.
  EXPECT_EQ(corvane::testing::mode_of(dir_ / "oauth_clients.journal"), 0600u);
}

// The tokens it issued are the daemon's own secrets: no content carrying
// one leaves through a tool.
TEST_F(OrgAuthorizationServerTest, TheTokensItIssuedCountAsLiveSecrets) {
  const json client = new_client();
  const json tokens = json::parse(exchange(client, sign_in(client)).body);
  // The token is found inside surrounding text, and the label tells an access token from a refresh
  // token.
  EXPECT_EQ(find_live_secret("Bearer " + tokens["access_token"].get<std::string>()), "an MCP access token");
  EXPECT_EQ(find_live_secret("refresh=" + tokens["refresh_token"].get<std::string>()), "an MCP refresh token");
}

TEST_F(OrgAuthorizationServerTest, SubjectLocalGetsTheHashedId) {
  const json client = new_client();
  const json tokens = json::parse(exchange(client, sign_in(client, "local")).body);
  const auto access = server_->verify_token(tokens["access_token"].get<std::string>());
  ASSERT_TRUE(access.has_value());
  // A provider subject that is literally "local" is not taken over as it stands. It becomes "idp-"
  // and the first 32 hex digits, 16 bytes, of its SHA-256.
  EXPECT_EQ(access->subject, "idp-" + sha256_hex("local").substr(0, 32));
}

TEST_F(OrgAuthorizationServerTest, CodesAreSingleUseBoundAndShortLived) {
  const json client = new_client();
  const json other = new_client();
  // One code serves for the whole first half, so the order matters: three refused attempts come
  // first, and the correct exchange after them still succeeds. A refused attempt therefore does
  // not use the code up.
  const std::string code = sign_in(client);
  EXPECT_EQ(error_of(exchange(other, code)), "invalid_grant") << "another client's code reads as absent";
  EXPECT_EQ(error_of(exchange(client, code, std::string(50, 'x') + "-verifier")), "invalid_grant") << "PKCE";
  // A wrong redirect URI is reported as invalid_request, unlike the wrong client and the wrong
  // verifier, which both read as invalid_grant.
  EXPECT_EQ(error_of(token(client, {{"grant_type", "authorization_code"},
                                    {"code", code},
                                    {"redirect_uri", "http://localhost:33418/other"},
                                    {"code_verifier", VERIFIER}})),
            "invalid_request");
  ASSERT_EQ(exchange(client, code).status, 200);
  EXPECT_EQ(error_of(exchange(client, code)), "invalid_grant") << "exchanged twice";

  const std::string late = sign_in(client);
  // Counted from a fresh sign-in, so only the code's age can be the cause of this refusal.
  clock_->advance(301);
  EXPECT_EQ(error_of(exchange(client, late)), "invalid_grant");
}

TEST_F(OrgAuthorizationServerTest, RotationRetiresTheOldPair) {
  const json client = new_client();
  const json first = json::parse(exchange(client, sign_in(client)).body);
  const HttpResponse rotated = refresh(client, first["refresh_token"]);
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  const json second = json::parse(rotated.body);
  EXPECT_EQ(second["scope"], "mcp") << "no scope asked: the old ones";
  // Rotation withdraws the old access token at once, although its hour has not passed.
  EXPECT_EQ(server_->verify_token(first["access_token"].get<std::string>()), std::nullopt);
  const auto access = server_->verify_token(second["access_token"].get<std::string>());
  ASSERT_TRUE(access.has_value());
  // The first token was bound to the /mcp resource through the authorization request. This refresh
  // names no resource, and the new access token carries none.
  EXPECT_EQ(access->resource, std::nullopt);
  // Must come before the replay below: presenting the first refresh token again ends the chain,
  // after which this request would fail as invalid_grant. "admin" was not granted at sign-in, and
  // a refresh cannot add a scope.
  EXPECT_EQ(error_of(token(client, {{"grant_type", "refresh_token"},
                                    {"refresh_token", second["refresh_token"]},
                                    {"scope", "mcp admin"}})),
            "invalid_scope");
  EXPECT_EQ(error_of(refresh(client, first["refresh_token"])), "invalid_grant");
}

TEST_F(OrgAuthorizationServerTest, ExpiredAccessTokenIsDroppedAloneAndTheChainEndsAfter30Days) {
  const json client = new_client();
  json tokens = json::parse(exchange(client, sign_in(client)).body);
  // One second past the 3600 of an access token. The refresh that follows must still work.
  clock_->advance(3601);
  EXPECT_EQ(server_->verify_token(tokens["access_token"].get<std::string>()), std::nullopt);
  const HttpResponse renewed = refresh(client, tokens["refresh_token"]);
  ASSERT_EQ(renewed.status, 200) << "the refresh token outlives its access token";
  tokens = json::parse(renewed.body);

  // 3601 seconds have gone by already, so the total is 2,592,001, one second over 30 days. The
  // renewal in between handed out a new refresh token but did not restart the count, which runs
  // from the sign-in.
  clock_->advance(30 * DAY - 3601 + 1);  // 30 days and one second after the chain began
  EXPECT_EQ(error_of(refresh(client, tokens["refresh_token"])), "invalid_grant");
  const json sealed = json::parse(corvane::testing::read_file(dir_ / "oauth_refresh.json"));
  // Entries are keyed by the SHA-256 of the token, so the file can be searched without holding the
  // token itself. The expired entry must be gone from disk, not merely refused.
  EXPECT_FALSE(sealed.contains(sha256_hex(tokens["refresh_token"].get<std::string>())));
}

TEST_F(OrgAuthorizationServerTest, RefreshTokenSurvivesARestartOnceAndRotates) {
  const json client = new_client();
  const json tokens = json::parse(exchange(client, sign_in(client)).body);
  server_.reset();
  routes_.reset();
  start();
  // Access tokens are not carried over a restart; the client has to come back with its refresh
  // token, whose record restores the subject.
  EXPECT_EQ(server_->verify_token(tokens["access_token"].get<std::string>()), std::nullopt);
  const HttpResponse rotated = refresh(client, tokens["refresh_token"]);
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  const auto access = server_->verify_token(json::parse(rotated.body)["access_token"].get<std::string>());
  ASSERT_TRUE(access.has_value());
  EXPECT_EQ(access->subject, "user-1");
  // The token has just been rotated by the new server, so a second use fails as it would have
  // without a restart.
  EXPECT_EQ(error_of(refresh(client, tokens["refresh_token"])), "invalid_grant");
}

TEST_F(OrgAuthorizationServerTest, RevokeEndsBothHalves) {
  const json client = new_client();
  const json tokens = json::parse(exchange(client, sign_in(client)).body);
  // Only the access token is named in the request, yet its refresh token stops working as well:
  // revoking one half ends the pair.
  const HttpResponse revoked =
      send("POST", "/revoke",
           form({{"token", tokens["access_token"]}, {"client_id", client["client_id"]},
                 {"client_secret", client["client_secret"]}}));
  EXPECT_EQ(revoked.status, 200);
  EXPECT_EQ(server_->verify_token(tokens["access_token"].get<std::string>()), std::nullopt);
  EXPECT_EQ(error_of(refresh(client, tokens["refresh_token"])), "invalid_grant");
}

TEST_F(OrgAuthorizationServerTest, TokenEndpointRefusals) {
  const json client = new_client();
  // An empty description means that the text is not checked. The first two cases carry no client
  // credentials and still get unsupported_grant_type with 400 and not invalid_client with 401, so
  // the grant type is judged before the client is.
  const struct {
    const char* name;
    std::string body;
    int status;
    std::string error;
    std::string description;
  } cases[] = {
      {"identity assertion",
       form({{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"}, {"assertion", "x"}}), 400,
       "unsupported_grant_type", "This authorization server does not accept identity assertions"},
      {"password grant", form({{"grant_type", "password"}}), 400, "unsupported_grant_type", ""},
      {"wrong secret",
       form({{"grant_type", "refresh_token"}, {"refresh_token", "r"}, {"client_id", client["client_id"]},
             {"client_secret", "nope"}}),
       401, "invalid_client", ""},
      {"unknown client", form({{"grant_type", "refresh_token"}, {"refresh_token", "r"}, {"client_id", "who"}}), 401,
       "invalid_client", ""},
      {"repeated parameter", "grant_type=refresh_token&grant_type=refresh_token", 400, "invalid_request", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sent directly and not through token(), which would append the registered client's
    // credentials to each body.
    const HttpResponse response = send("POST", "/token", c.body);
    EXPECT_EQ(response.status, c.status);
    const json body = json::parse(response.body);
    EXPECT_EQ(body["error"], c.error);
    if (!c.description.empty()) {
      EXPECT_EQ(body["error_description"], c.description);
    }
  }
}

TEST_F(OrgAuthorizationServerTest, AuthorizeRequiresAKnownClientItsRedirectAndS256) {
  const json client = new_client();
  const std::string id = client["client_id"];
  const std::string challenge = s256_challenge(VERIFIER);
  const auto authorize = [&](std::vector<std::pair<std::string, std::string>> fields) {
    return send("GET", "/authorize?" + form(fields));
  };
  // An unknown client or an unregistered redirect URI is answered on the spot with 400.
  // Redirecting would send the browser to an address no registration vouches for. The second
  // request lacks just "?from=test", so the comparison is exact.
  EXPECT_EQ(authorize({{"client_id", "unknown"}, {"response_type", "code"}}).status, 400);
  EXPECT_EQ(authorize({{"client_id", id}, {"redirect_uri", "http://localhost:33418/callback"}}).status, 400)
      << "not the exact registered URI";
  // From here on client and redirect are valid, so errors travel back to the client as a redirect
  // that carries its state.
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> extra;
    std::string error;
  } cases[] = {
      {"no challenge", {{"code_challenge_method", "S256"}}, "invalid_request"},
      {"plain method", {{"code_challenge", challenge}, {"code_challenge_method", "plain"}}, "invalid_request"},
      {"unregistered scope", {{"code_challenge", challenge}, {"code_challenge_method", "S256"}, {"scope", "admin"}},
       "invalid_scope"},
      {"another resource",
       {{"code_challenge", challenge}, {"code_challenge_method", "S256"}, {"resource", "https://elsewhere/mcp"}},
       "invalid_target"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fields = c.extra;
    // The common fields go in front of those of the case. redirect_uri is left out on purpose:
    // with one registered URI the server fills it in.
    fields.insert(fields.begin(), {{"client_id", id}, {"response_type", "code"}, {"state", "s1"}});
    const HttpResponse response = authorize(fields);
    ASSERT_EQ(response.status, 302);
    const std::string location = response.headers.get("Location").value_or("");
    EXPECT_EQ(location.rfind(CLIENT_REDIRECT, 0), 0u) << "the only registered URI is implied";
    EXPECT_EQ(url_query_value(location, "error"), c.error);
    EXPECT_EQ(url_query_value(location, "state"), "s1");
    // An attempt cookie would mean that an authorization had begun; a refused request must not
    // leave one.
    EXPECT_FALSE(response.headers.contains("Set-Cookie")) << "nothing started";
  }
}

TEST_F(OrgAuthorizationServerTest, AFloodFromOtherBrowsersVoidsNoAuthorizationInProgress) {
  const json client = new_client();
  const std::string anns = authorize(client);
  // Copied now, because each authorize() in the loop overwrites cookie_ with another browser's
  // cookie.
  const std::string anns_cookie = cookie_;
  // 1,001 cookie-less authorizations and 1,001 made-up returns, as a script
  // would make them while Ann is at the provider.
  for (int i = 0; i < 1001; ++i) {
    // authorize returns the provider's sign-in URL. An empty "error" parameter there shows that
    // the flood itself is not turned away either; the point is that it displaces nobody.
    ASSERT_EQ(url_query_value(authorize(client), "error"), "") << i;
    ASSERT_EQ(send("GET", "/oauth/idp/callback?state=s" + std::to_string(i) + "&code=c").status, 400);
  }
  const HttpResponse page = idp_return(anns, anns_cookie);
  ASSERT_EQ(page.status, 200) << page.body;
  // Ann's attempt has to hold through each later step: the return, the consent and the exchange of
  // the code.
  const HttpResponse allowed = consent(page.body, anns_cookie, "allow");
  ASSERT_EQ(allowed.status, 200) << allowed.body;
  EXPECT_EQ(exchange(client, url_query_value(location_of(allowed), "code")).status, 200);
}

TEST_F(OrgAuthorizationServerTest, ABrowserKeepsItsLatestAuthorizationsInOneSmallCookie) {
  const json client = new_client();
  std::vector<std::string> urls;
  // The cookie is handed back on each round, as one browser would do, so the server can add the
  // new attempt to those already in it. authorize() cannot be used here, since it sends no cookie.
  std::string held;
  for (int i = 0; i < 110; ++i) {
    const HttpResponse to_idp =
        send("GET", "/authorize?" + form({{"response_type", "code"},
                                          {"client_id", client["client_id"]},
                                          {"redirect_uri", CLIENT_REDIRECT},
                                          {"code_challenge", s256_challenge(VERIFIER)},
                                          {"code_challenge_method", "S256"},
                                          {"state", "client-state"}}),
             "", {{"Cookie", held}});
    const std::string set_cookie = to_idp.headers.get("Set-Cookie").value_or("");
    held = set_cookie.substr(0, set_cookie.find(';'));
    // Checked on each of the 110 rounds, so the size has to level off and not merely be small at
    // the end.
    ASSERT_LT(held.size(), 1100u) << i;
    urls.push_back(to_idp.headers.get("Location").value_or(""));
  }
  // The attempt made first no longer fits and gets the generic refusal, while the newest, index
  // 109, and the one before it, index 108, can still be completed with the same cookie.
  EXPECT_EQ(idp_return(urls.front(), held).body, "Authorization failed. Please try again.")
      << "the oldest were dropped from the cookie";
  EXPECT_EQ(idp_return(urls.back(), held).status, 200);
  EXPECT_EQ(idp_return(urls[108], held).status, 200) << "an earlier one of the latest few";
}

TEST_F(OrgAuthorizationServerTest, AnAuthorizationTooLargeToKeepIsRefused) {
  const json client = new_client();
  // The 2,000-byte state is what makes this attempt too large. The redirect URI is left out and
  // implied, so the refusal can still reach the client through a redirect.
  const HttpResponse refused =
      send("GET", "/authorize?" + form({{"response_type", "code"},
                                        {"client_id", client["client_id"]},
                                        {"code_challenge", s256_challenge(VERIFIER)},
                                        {"code_challenge_method", "S256"},
                                        {"state", std::string(2000, 's')}}));
  ASSERT_EQ(refused.status, 302);
  EXPECT_EQ(url_query_value(refused.headers.get("Location").value_or(""), "error"), "invalid_request");
}

TEST_F(OrgAuthorizationServerTest, NoCodeExistsBeforeThePersonAllows) {
  // The client picks its own name, so the test registers one that holds markup and expects it to
  // be shown as text.
  const json client = new_client("Helper <script>alert(1)</script>");
  const std::string idp_url = authorize(client);
  // Browsers accept a cookie with the __Host- prefix only when it is Secure, has Path=/ and names
  // no Domain, so another host cannot set it for this one.
  EXPECT_TRUE(cookie_.starts_with("__Host-cv_attempt_mcp=")) << cookie_;
  const HttpResponse page = idp_return(idp_url, cookie_);
  ASSERT_EQ(page.status, 200) << page.body;
  // The provider's answer alone produces a page and not a redirect: nothing has been sent to the
  // client at this point.
  EXPECT_EQ(page.headers.get("Location"), std::nullopt);
  EXPECT_EQ(page.headers.get("Cache-Control"), "no-store");
  // Fragments the person needs for the decision: who is signed in, what the client calls itself
  // and that it chose the name, where the code goes, how long access lasts, and both buttons.
  for (const std::string& shown : {
           std::string("Signed in as ann@example.com."),
           std::string("calling itself <strong data-cv-client-name>Helper &lt;script&gt;alert(1)&lt;/script&gt;"),
           std::string("The client chose this name itself when it registered"),
           std::string("<strong data-cv-redirect-host>http://localhost:33418</strong>"),
           std::string("until its access is revoked or for at most 30 days"),
           std::string("name=\"decision\" value=\"allow\""),
           std::string("name=\"decision\" value=\"deny\""),
       }) {
    EXPECT_NE(page.body.find(shown), std::string::npos) << shown;
  }
  EXPECT_EQ(page.body.find("<script>alert"), std::string::npos);
  // Both attributes were found by the loop above, so this compares two real positions.
  EXPECT_LT(page.body.find("data-cv-redirect-host"), page.body.find("data-cv-client-name"))
      << "where the code goes is read before the self-declared name";
  EXPECT_EQ(server_->consent_count(), 1u);

  // Deny also goes back to the client, as access_denied with its state but without a code, so that
  // it need not wait for an answer.
  const HttpResponse denied = consent(page.body, cookie_, "deny");
  ASSERT_EQ(denied.status, 200) << denied.body;
  const std::string location = location_of(denied);
  EXPECT_EQ(location.rfind(CLIENT_REDIRECT + "&error=access_denied", 0), 0u) << location;
  EXPECT_EQ(url_query_value(location, "state"), "client-state");
  EXPECT_EQ(url_query_value(location, "code"), "");
  // The page forwards the browser by itself through a meta refresh. Max-Age=0 on the next line
  // makes the browser drop the attempt cookie, now that the attempt is over.
  EXPECT_NE(denied.body.find("http-equiv=\"refresh\""), std::string::npos);
  EXPECT_NE(denied.headers.get("Set-Cookie").value_or("").find("Max-Age=0"), std::string::npos);
  EXPECT_EQ(server_->consent_count(), 0u);
  // The question is used up by the first answer, so a later Allow on the same page cannot turn the
  // Deny around.
  EXPECT_EQ(consent(page.body, cookie_, "allow").status, 400) << "answered once";
}

TEST_F(OrgAuthorizationServerTest, TheReturnAndTheConsentAnswerOnlyTheBrowserThatStarted) {
  const json client = new_client();
  // Another browser's attempt cookie, and a value of the right name forged.
  authorize(client);
  // A genuine cookie, but of a different attempt. It is copied because the calls below replace
  // cookie_.
  const std::string other_browser = cookie_;
  for (const std::string& cookie : {std::string(), other_browser, std::string("forged")}) {
    SCOPED_TRACE(cookie);
    const std::string idp_url = authorize(client);
    // For the forged case the real cookie name is kept and the value replaced by "x", so that the
    // value and not the name is what fails.
    const std::string presented = cookie == "forged" ? cookie_.substr(0, cookie_.find('=') + 1) + "x" : cookie;
    const HttpResponse refused = idp_return(idp_url, presented);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, "Authorization failed. Please try again.");
  }
  // The check comes before the provider is contacted. A refused return therefore spends no
  // provider code and makes no outgoing request.
  EXPECT_EQ(idp_.token_requests(), 0) << "refused before the provider's code is redeemed";

  const HttpResponse page = idp_return(authorize(client), cookie_);
  ASSERT_EQ(page.status, 200);
  // A csrf of nullopt posts the value found on the page, while "" posts an empty one. A foreign
  // origin answers 403 although cookie and value are both right; the other cases answer 400.
  const struct {
    const char* name;
    std::string cookie;
    std::optional<std::string> csrf;
    std::optional<std::string> origin;
    int status;
  } forged[] = {
      {"no cookie", "", std::nullopt, std::nullopt, 400},
      {"another browser's cookie", other_browser, std::nullopt, std::nullopt, 400},
      {"no anti-forgery value", cookie_, "", std::nullopt, 400},
      {"another anti-forgery value", cookie_, field_of(page.body, "csrf") + "x", std::nullopt, 400},
      {"a foreign origin", cookie_, std::nullopt, "https://evil.example", 403},
  };
  for (const auto& c : forged) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(consent(page.body, c.cookie, "allow", c.csrf, c.origin).status, c.status);
    // Checked after each refused post: otherwise a page elsewhere could cancel the person's
    // question just by posting nonsense to it. The genuine Allow below relies on this.
    EXPECT_EQ(server_->consent_count(), 1u) << "a refused post leaves the page's question open";
  }
  const HttpResponse allowed = consent(page.body, cookie_, "allow");
  ASSERT_EQ(allowed.status, 200);
  EXPECT_EQ(exchange(client, url_query_value(location_of(allowed), "code")).status, 200);
}

TEST_F(OrgAuthorizationServerTest, AnUnansweredConsentLapses) {
  const json client = new_client();
  const HttpResponse page = idp_return(authorize(client), cookie_);
  ASSERT_EQ(page.status, 200);
  // One second past the limit. The post is refused, and the lapsed question no longer counts as
  // open.
  clock_->advance(CONSENT_TTL_SECONDS + 1);
  EXPECT_EQ(consent(page.body, cookie_, "allow").status, 400);
  EXPECT_EQ(server_->consent_count(), 0u);
}

TEST_F(OrgAuthorizationServerTest, RedirectUrisMustReachTheClientAlone) {
  const struct {
    std::string uri;
    bool accepted;
  } cases[] = {
      {"https://app.example.com/callback", true},
      {"http://127.0.0.1:4000/cb", true},
      {"http://[::1]:4000/cb", true},
      {"http://localhost/cb", true},
      {"HTTP://LOCALHOST:9/cb", true},
      {"com.example.app:/oauth2redirect", true},
      {"com.example.app://callback", true},
      {"http://app.example.com/callback", false},
      {"http://127.0.0.2/cb", false},
      {"http://localhost.evil.example/cb", false},
      {"javascript:alert(1)", false},
      {"data:text/html,hi", false},
      {"file:///etc/passwd", false},
      {"vbscript:msgbox", false},
      {"myapp:/callback", false},
      {"https:/no-host", false},
      {"https://app.example.com/cb#fragment", false},
      {"not a uri", false},
      // Look-alikes of a loopback host, which a lax parser reads as
      // 127.0.0.1 or [::1] followed by a path that does not begin with "/".
      {"http://127.0.0.1.evil.example/cb", false},
      {"http://127.0.0.1.nip.io/cb", false},
      {"http://127.0.0.1-evil.example:8080/cb", false},
      {"http://[::1]@evil.example/cb", false},
      {"http://[::1]:9@evil.example/cb", false},
      {"https://[::1]@evil.example/cb", false},
      // A name a URI library reads as 127.0.0.1 and a path: refused rather
      // than read one way here and another in the browser.
      {"https://127.0.0.1.evil.example/cb", false},
      {"http://user@127.0.0.1/cb", false},
      {"http://127.0.0.1\\@evil.example/cb", false},
      {"http://127.1/cb", false},
      {"http://2130706433/cb", false},
      {"http://0x7f.0.0.1/cb", false},
      {"http://127.0.0.1?.evil.example/cb", true},
      {"http://127.0.0.1%2eevil.example/cb", false},
      {"com.example.app://127.0.0.1@evil.example/cb", false},
      {"https://" + std::string(1100, 'a') + ".example/cb", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    // Each URI is registered next to one that is in order, so a single bad entry must refuse the
    // whole registration and not just be left out.
    const json answer = register_client({{"redirect_uris", {"https://ok.example.com/cb", c.uri}}});
    if (c.accepted) {
      EXPECT_TRUE(answer.contains("client_id")) << answer.dump();
    } else {
      EXPECT_EQ(answer["error"], "invalid_redirect_uri") << answer.dump();
      // The refusal quotes the URI unless it is over the length limit. The long case has 8 + 1100
      // + 11 = 1119 bytes against a limit of 1024, so its text is not looked for.
      if (c.uri.size() <= MAX_REDIRECT_URI_BYTES) {
        EXPECT_NE(answer["error_description"].get<std::string>().find(c.uri), std::string::npos);
      }
    }
  }
  EXPECT_EQ(register_client({{"redirect_uris", {7}}})["error"], "invalid_redirect_uri");
  // Eleven times 26 bytes is 286, far below the limit on the total length, so only the number of
  // entries can cause this refusal.
  EXPECT_EQ(register_client({{"redirect_uris", json(std::vector<std::string>(11, "https://app.example.com/cb"))}})["error"],
            "invalid_redirect_uri")
      << "at most ten";
}

TEST_F(OrgAuthorizationServerTest, ClientNamesAreShortAndCannotReorderThePage) {
  // Length is counted in characters: 100 of two bytes each pass, 101 of one byte do not. Line
  // breaks, control characters and marks that change the text direction are refused, because the
  // consent page shows this name. After U+202E, "moc.live" would be displayed as "evil.com".
  const struct {
    const char* name;
    std::string client_name;
    bool accepted;
  } cases[] = {
      {"plain", "Claude", true},
      {"accented and emoji", "Caf\xC3\xA9 \xF0\x9F\xA4\x96", true},
      {"100 characters", std::string(100, 'n'), true},
      {"100 two-byte characters", [] {
         // Appends the two bytes of one accented letter 100 times: 200 bytes, still 100
         // characters.
         std::string out;
         for (int i = 0; i < 100; ++i) out += "\xC3\xA9";
         return out;
       }(), true},
      {"101 characters", std::string(101, 'n'), false},
      {"a line break", "Claude\nreturns to 127.0.0.1", false},
      {"a tab", "Claude\t", false},
      {"DEL", "Claude\x7F", false},
      {"a C1 control", "Claude\xC2\x85", false},
      {"right-to-left override", "Claude \xE2\x80\xAEmoc.live", false},
      {"right-to-left mark", "Claude \xE2\x80\x8F", false},
      {"first-strong isolate", "Claude \xE2\x81\xA8x\xE2\x81\xA9", false},
      {"Arabic letter mark", "Claude \xD8\x9C", false},
      {"line separator", "Claude \xE2\x80\xA8", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json answer = register_client({{"redirect_uris", {CLIENT_REDIRECT}}, {"client_name", c.client_name}});
    if (c.accepted) {
      EXPECT_TRUE(answer.contains("client_id")) << answer.dump();
    } else {
      EXPECT_EQ(answer.value("error", ""), "invalid_client_metadata") << answer.dump();
    }
  }
}

TEST_F(OrgAuthorizationServerTest, ARotatedOutRefreshTokenPresentedAgainEndsTheChainForBothHolders) {
  const json client = new_client();
  const json first = json::parse(exchange(client, sign_in(client)).body);
  const json second = json::parse(refresh(client, first["refresh_token"]).body);
  ASSERT_TRUE(second.contains("refresh_token")) << second.dump();
  // Another chain of the same person and client is not touched.
  const json unrelated = json::parse(exchange(client, sign_in(client)).body);

  // Started right before the replay, so the log line found below belongs to it and not to the
  // rotations above.
  corvane::testing::LogCapture logs;
  // This replay is the trigger and must come first: until then the second pair is valid. The
  // server cannot tell which of the two holders is the rightful one, so both lose access and the
  // person signs in again.
  EXPECT_EQ(error_of(refresh(client, first["refresh_token"])), "invalid_grant");
  EXPECT_TRUE(logs.contains("A rotated-out refresh token was presented again; revoked its chain"));
  EXPECT_EQ(error_of(refresh(client, second["refresh_token"])), "invalid_grant");
  EXPECT_EQ(server_->verify_token(second["access_token"].get<std::string>()), std::nullopt);
  const json sealed = json::parse(corvane::testing::read_file(dir_ / "oauth_refresh.json"));
  // The chain is removed from disk too; otherwise a restart would bring the second refresh token
  // back.
  EXPECT_FALSE(sealed.contains(sha256_hex(second["refresh_token"].get<std::string>())));
  EXPECT_EQ(refresh(client, unrelated["refresh_token"]).status, 200);
}

TEST_F(OrgAuthorizationServerTest, ReuseIsRecognisedAfterARestartAndForTokensOfAnEarlierVersion) {
  const json client = new_client();
  // The stored token belongs to no chain yet, so the refresh below has to begin one for a later
  // replay to be recognised.
  const std::string earlier = restart_holding_an_earlier_token(client);

  const json rotated = json::parse(refresh(client, earlier).body);
  ASSERT_TRUE(rotated.contains("refresh_token")) << rotated.dump();
  server_.reset();
  routes_.reset();
  start();
  // The order counts: the replay ends the chain, and only then is the rotated token refused. Since
  // the server was restarted in between, the memory of the rotated-out token must have come from
  // disk.
  EXPECT_EQ(error_of(refresh(client, earlier)), "invalid_grant");
  EXPECT_EQ(error_of(refresh(client, rotated["refresh_token"])), "invalid_grant") << "the chain on disk ended too";
}

TEST_F(OrgAuthorizationServerTest, ATokenExchangeOrARefreshGivesTheClientTheLongLifetime) {
  const json exchanging = new_client("exchanging");
  const json refreshing = new_client("refreshing");
  // Reads what a restart would read, not the running server's memory. That is why the pool has to
  // finish its work before the last two checks.
  const auto obtained = [&](const json& client) {
    return OAuthClientRegistry::read_persisted(dir_ / "oauth_clients.json")[client["client_id"].get<std::string>()]
        ["obtained_tokens"];
  };
  EXPECT_EQ(obtained(exchanging), false);
  EXPECT_EQ(obtained(refreshing), false);
  // A client an earlier version's file judged unused, though it holds a
  // refresh token.
  const std::string held = restart_holding_an_earlier_token(refreshing);

  // This client never exchanges a code, so its mark can come from the refresh alone; the other
  // client covers the exchange.
  ASSERT_EQ(refresh(refreshing, held).status, 200);
  ASSERT_EQ(exchange(exchanging, sign_in(exchanging)).status, 200);
  // Written off the loop: the pool finishes its queue before it goes.
  server_.reset();
  // The fixture's own reference to the pool goes last, after the server and the routes that were
  // built with it.
  routes_.reset();
  workers_.reset();
  EXPECT_EQ(obtained(exchanging), true);
  EXPECT_EQ(obtained(refreshing), true);
}

TEST_F(OrgAuthorizationServerTest, IdpCallbackFailuresAnswerGenerically) {
  const json client = new_client();
  sign_in(client);
  // Sends the state that sign_in has used up once more, this time without a cookie. The answer is
  // the generic text and gives no reason.
  const HttpResponse reused = send("GET", "/oauth/idp/callback?" + form({{"state", last_idp_state_}, {"code", "c"}}));
  EXPECT_EQ(reused.status, 400);
  EXPECT_EQ(reused.body, "Authorization failed. Please try again.");
  // When the provider reports an error itself, the wording differs, but the provider's error code
  // is still not shown.
  const HttpResponse declined = send("GET", "/oauth/idp/callback?error=access_denied&state=x");
  EXPECT_EQ(declined.status, 400);
  EXPECT_EQ(declined.body, "Authorization was not completed.");
}

TEST_F(OrgAuthorizationServerTest, RegistrationSizeLimit) {
  // What the client sends is measured, also metadata that is not kept: find
  // the length of such a field that makes the request exactly 8,192 bytes.
  const auto metadata = [](std::size_t length) {
    return json{{"redirect_uris", {CLIENT_REDIRECT}}, {"software_id", std::string(length, 'n')}};
  };
  // Each further "n" adds one byte. With 10 of them the JSON takes 90 bytes, 80 of which are
  // fixed, so 10 + (8192 - 90) = 8112 fills the limit exactly, and one more goes over it.
  const std::size_t fits = 10 + (MAX_REGISTRATION_BYTES - metadata(10).dump().size());
  ASSERT_EQ(metadata(fits).dump().size(), MAX_REGISTRATION_BYTES);
  const json accepted = register_client(metadata(fits));
  EXPECT_TRUE(accepted.contains("client_id")) << accepted.dump();
  EXPECT_FALSE(accepted.contains("software_id")) << "not kept, so not echoed";
  const json refused = register_client(metadata(fits + 1));
  EXPECT_EQ(refused["error"], "invalid_client_metadata");
  EXPECT_EQ(refused["error_description"], "registration metadata exceeds 8192 bytes");
  // Two different errors: a URI that cannot be used is invalid_redirect_uri, while leaving the
  // list out altogether is invalid_client_metadata.
  EXPECT_EQ(register_client({{"redirect_uris", {"not a uri"}}})["error"], "invalid_redirect_uri");
  EXPECT_EQ(register_client({{"client_name", "no redirects"}})["error"], "invalid_client_metadata");
}

// A client keeps only what this server reads, each field bounded, so a
// full table stays small; what it asked for beyond that is neither kept
// nor echoed, and a field past its bound is refused by name.
TEST_F(OrgAuthorizationServerTest, AStoredClientHoldsOnlyBoundedFieldsTheServerReads) {
  // Mixes fields the server uses with ones it has no use for, including a nested object of 3,000
  // bytes, all within the size limit for a request.
  const json answer = register_client({{"redirect_uris", {CLIENT_REDIRECT}},
                                       {"client_name", "Claude"},
                                       {"scope", "mcp"},
                                       {"client_uri", "https://app.example.com"},
                                       {"logo_uri", "https://app.example.com/logo.png"},
                                       {"contacts", {"admin@example.com"}},
                                       {"software_version", "1.0"},
                                       {"x_private", {{"nested", std::string(3000, 'x')}}}});
  // nlohmann::json iterates its keys in alphabetical order, hence the alphabetical list below. It
  // is an exact match, so a newly kept field has to be added here.
  std::vector<std::string> keys;
  for (const auto& [key, value] : answer.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"client_id", "client_id_issued_at", "client_name", "client_secret",
                                            "client_secret_expires_at", "grant_types", "redirect_uris",
                                            "response_types", "scope", "token_endpoint_auth_method"}));
  // The stored client is the same object the caller received; nothing is kept that the answer did
  // not show.
  EXPECT_EQ(OAuthClientRegistry::read_persisted(dir_ / "oauth_clients.json")[answer["client_id"].get<std::string>()]
                ["client"],
            answer);

  // The largest client: every field at its bound, with the name's
  // characters as long as the file writes them (\uXXXX pairs).
  std::string name;
  for (std::size_t i = 0; i < 100; ++i) name += "\xF0\x9F\xA4\x96";
  json uris = json::array();
  for (std::size_t i = 0; i < 10; ++i) {
    const std::string prefix = "https://app.example.com/" + std::to_string(i) + "/";
    // The total of 2,048 bytes divided by ten gives 204 for each URI: a prefix of 26 and 178 times
    // "p". Together they make 2,040 bytes, just inside the limit.
    uris.push_back(prefix + std::string(MAX_REDIRECT_URIS_TOTAL_BYTES / 10 - prefix.size(), 'p'));
  }
  const json largest = register_client(
      {{"redirect_uris", uris}, {"client_name", name}, {"scope", std::string(MAX_SCOPE_BYTES, 's')}});
  ASSERT_TRUE(largest.contains("client_id")) << largest.dump();
  const json stored =
      OAuthClientRegistry::read_persisted(dir_ / "oauth_clients.json")[largest["client_id"].get<std::string>()];
  // Key order and indentation follow the file's own layout, since the indentation counts towards
  // the size measured below.
  JsonStyle file_style;
  file_style.sort_keys = true;
  file_style.indent = 2;
  // As the file holds it, one level in: under 5,000 bytes, so a full table
  // of 2,000 such clients stays under 10 MB.
  const std::size_t entry = dump_json(json{{largest["client_id"].get<std::string>(), stored}}, file_style).size();
  EXPECT_LT(entry, 5000u);

  // Each case breaks one bound only. In the first, the URIs have 1022, 1022 and 122 bytes: each is
  // within 1024, but the sum of 2166 exceeds 2048. The last column is looked for inside the
  // description, so the remaining wording may change.
  const struct {
    const char* name;
    json metadata;
    const char* error;
    const char* description_part;
  } refused[] = {
      {"redirect URIs together too long",
       {{"redirect_uris", {"https://a.example.com/" + std::string(1000, 'a'), "https://b.example.com/" + std::string(1000, 'b'),
                           "https://c.example.com/" + std::string(100, 'c')}}},
       "invalid_redirect_uri", "redirect_uris together exceed 2048 bytes"},
      {"one redirect URI too long",
       {{"redirect_uris", {"https://a.example.com/" + std::string(MAX_REDIRECT_URI_BYTES, 'a')}}},
       "invalid_redirect_uri", "longer than 1024 bytes"},
      {"scope too long",
       {{"redirect_uris", {CLIENT_REDIRECT}}, {"scope", std::string(MAX_SCOPE_BYTES + 1, 's')}},
       "invalid_client_metadata", "scope is longer than 512 bytes"},
      {"scope with a quote", {{"redirect_uris", {CLIENT_REDIRECT}}, {"scope", "mcp \"x"}},
       "invalid_client_metadata", "scope holds"},
      {"scope not text", {{"redirect_uris", {CLIENT_REDIRECT}}, {"scope", 7}}, "invalid_client_metadata",
       "scope must be a string"},
      {"name too long", {{"redirect_uris", {CLIENT_REDIRECT}}, {"client_name", std::string(101, 'n')}},
       "invalid_client_metadata", "client_name is longer than 100 characters"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const json answer = register_client(c.metadata);
    EXPECT_EQ(answer.value("error", ""), c.error) << answer.dump();
    EXPECT_NE(answer.value("error_description", "").find(c.description_part), std::string::npos) << answer.dump();
  }
}

// Anonymous registration is limited per address: a burst, then twenty a
// minute, answered 429 with Retry-After; other addresses are not held up,
// and an IPv6 host counts by its /64.
TEST_F(OrgAuthorizationServerTest, RegistrationsAreLimitedPerAddress) {
  const std::string body = json{{"redirect_uris", {CLIENT_REDIRECT}}}.dump();
  const auto from = [&](const std::string& address) { return send("POST", "/register", body, {}, address); };
  // The clock stands still, so nothing is refilled while the burst is being used up.
  for (int i = 0; i < static_cast<int>(REGISTRATION_BURST); ++i) {
    ASSERT_EQ(from("203.0.113.7").status, 201) << i;
  }
  const HttpResponse refused = from("203.0.113.7");
  EXPECT_EQ(refused.status, 429);
  // Twenty a minute is one every three seconds, and with an empty bucket the next registration is
  // a full three seconds away.
  EXPECT_EQ(refused.headers.get("Retry-After"), "3");
  EXPECT_EQ(refused.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(error_of(refused), "temporarily_unavailable");
  EXPECT_EQ(from("203.0.113.8").status, 201) << "another address still registers";

  // One more every three seconds.
  clock_->advance(2.9);
  EXPECT_EQ(from("203.0.113.7").status, 429);
  // 3.1 seconds in all since the bucket ran empty: enough for one registration, and the 0.1 left
  // over is not enough for a second. The refused try at 2.9 seconds cost nothing.
  clock_->advance(0.2);
  EXPECT_EQ(from("203.0.113.7").status, 201);
  EXPECT_EQ(from("203.0.113.7").status, 429);

  // Addresses of one IPv6 /64 share a bucket; written as IPv4-mapped, an
  // IPv4 address is itself.
  for (int i = 0; i < static_cast<int>(REGISTRATION_BURST); ++i) {
    ASSERT_EQ(from("2001:db8:1:2::" + std::to_string(i + 1)).status, 201) << i;
  }
  // The first four groups, 2001:db8:1:2, are those of the burst above, so a different second half
  // of the address does not help. The next line changes the fourth group and gets a bucket of its
  // own.
  EXPECT_EQ(from("2001:db8:1:2:ffff::9").status, 429);
  EXPECT_EQ(from("2001:db8:1:3::1").status, 201);
  EXPECT_EQ(from("::ffff:203.0.113.7").status, 429);
}

TEST_F(OrgAuthorizationServerTest, ClientCapAndPruningOfIdleClients) {
  // Restarts the server over a full table in which c0, c1 and c2 were last used idle_for seconds
  // ago and the others just now. The entries say nothing about tokens or the time of issue, and
  // such clients are not evicted to make room for a newcomer.
  const auto fill = [&](double idle_for) {
    json file = json::object();
    for (std::size_t i = 0; i < MAX_REGISTERED_CLIENTS; ++i) {
      file["c" + std::to_string(i)] = {
          {"client", {{"client_id", "c" + std::to_string(i)}, {"redirect_uris", {CLIENT_REDIRECT}}}},
          {"last_used_at", START - (i < 3 ? idle_for : 0)}};
    }
    corvane::testing::write_file(dir_ / "oauth_clients.json", file.dump());
    server_.reset();
    start();
  };
  fill(0);
  // With no client idle long enough to be pruned, the table stays full and the newcomer is turned
  // away.
  const json refused = new_client();
  EXPECT_EQ(refused["error"], "invalid_client_metadata");
  EXPECT_EQ(refused["error_description"],
            "this server has reached its registered-client limit; contact your administrator");

  fill(CLIENT_IDLE_PRUNE_SECONDS + 1);
  const json admitted = new_client();
  ASSERT_TRUE(admitted.contains("client_id")) << admitted.dump();
  const json file = OAuthClientRegistry::read_persisted(dir_ / "oauth_clients.json");
  // Three idle clients go and one newcomer arrives, so the count is the cap minus two.
  EXPECT_EQ(file.size(), MAX_REGISTERED_CLIENTS - 2);
  EXPECT_FALSE(file.contains("c0"));
  EXPECT_TRUE(file.contains(admitted["client_id"].get<std::string>()));
}

// A registration waits for the disk on a worker thread; the loop meanwhile
// serves other requests.
TEST_F(OrgAuthorizationServerTest, ARegistrationWaitsOnAWorkerNotOnTheLoop) {
  // Both worker tasks wait on this promise, which keeps the pool blocked until the test lets go.
  // The future is shared because each task holds a copy.
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::atomic<int> held = 0;
  for (int i = 0; i < 2; ++i) {
    workers_->post([released, &held] {
      ++held;
      released.wait();
    });
  }
  // Real time, not the manual clock: the test waits for actual threads, and the limit turns a hang
  // into a failure.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (held < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(held, 2) << "both workers busy";

  // The requests are put together by hand because both have to be in flight on one loop, while
  // send() returns only when its single request is answered.
  const HttpHandler handler = routes_->as_handler();
  HttpRequest registration;
  registration.method = "POST";
  registration.target = "/register";
  registration.body = json{{"redirect_uris", {CLIENT_REDIRECT}}}.dump();
  registration.peer_address = "192.0.2.1";
  parse_request_target(registration);
  HttpRequest metadata;
  metadata.method = "GET";
  metadata.target = std::string(AUTHORIZATION_SERVER_WELL_KNOWN);
  parse_request_target(metadata);
  boost::asio::io_context io;
  std::optional<HttpResponse> registered;
  std::optional<HttpResponse> described;
  // The registration is started first, so the metadata request is served while the earlier one is
  // still waiting.
  boost::asio::co_spawn(io, handler(registration), [&](std::exception_ptr, HttpResponse r) { registered = std::move(r); });
  boost::asio::co_spawn(io, handler(metadata), [&](std::exception_ptr, HttpResponse r) { described = std::move(r); });
  corvane::testing::run_until(io, [&] { return described.has_value(); }, std::chrono::seconds(30));
  EXPECT_EQ(described->status, 200);
  // The workers are still blocked, so a stored registration at this point could only mean that the
  // loop's own thread did the writing.
  EXPECT_FALSE(registered.has_value()) << "the registration is not stored on the loop";

  // Unblocks both workers; the queued registration then runs and its answer comes back through the
  // same loop.
  release.set_value();
  corvane::testing::run_until(io, [&] { return registered.has_value(); }, std::chrono::seconds(30));
  ASSERT_TRUE(registered.has_value());
  EXPECT_EQ(registered->status, 201) << registered->body;
}

// The per-address buckets behind the registration limit: the burst and the
// refill, the keys an address counts under, and a table no flood of
// addresses can grow past its bound.
TEST(AddressRateLimiter, ABurstThenTheRefillRate) {
  // A burst of 3, a refill of 0.5 a second and room for 10 addresses. The time is passed in with
  // each call, so no clock is needed.
  AddressRateLimiter limiter(RateLimit{3, 0.5, 10});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(limiter.take("192.0.2.1", 100), std::nullopt) << i;
  const auto wait = limiter.take("192.0.2.1", 100);
  ASSERT_TRUE(wait.has_value());
  // The result is the wait in seconds: one whole token at 0.5 a second takes 2. A call that is let
  // through returns nullopt.
  EXPECT_DOUBLE_EQ(*wait, 2.0);
  EXPECT_EQ(limiter.take("192.0.2.2", 100), std::nullopt);
  // Two seconds later exactly one token is back, and this call takes it, so the bucket is empty
  // again for the checks that follow.
  EXPECT_EQ(limiter.take("192.0.2.1", 102), std::nullopt);
  // A clock that went back refills nothing.
  EXPECT_TRUE(limiter.take("192.0.2.1", 50).has_value());
  // Never more than the burst, however long idle.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(limiter.take("192.0.2.1", 10'000), std::nullopt) << i;
  // The idle time would have earned well over 4,000 tokens at 0.5 a second, but the bucket stops
  // at 3, so the fourth call is refused.
  EXPECT_TRUE(limiter.take("192.0.2.1", 10'000).has_value());
}

TEST(AddressRateLimiter, KeysOfAddresses) {
  // IPv6 addresses are cut to their first four groups, IPv4-mapped ones are turned back into IPv4,
  // and text that is no address, the empty string included, serves as its own key.
  const struct {
    const char* address;
    const char* key;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::9", "2001:db8:1:2::/64"},
      {"::1", "::/64"},
      {"not an address", "not an address"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(rate_limit_key(c.address), c.key) << c.address;
}

TEST(AddressRateLimiter, AFloodOfAddressesNeverGrowsTheTablePastItsBound) {
  AddressRateLimiter limiter(RateLimit{2, 1, 4});
  // Spent buckets are kept while there is room.
  for (int i = 0; i < 2; ++i) limiter.take("198.51.100.1", 0);
  // Three more addresses at seconds 2 to 4 fill the table to its bound of 4 with the first one
  // still in it.
  for (int i = 2; i <= 4; ++i) limiter.take("198.51.100." + std::to_string(i), i);
  EXPECT_EQ(limiter.tracked(), 4u);
  // Half a second has earned half a token, too little for a call. Had the bucket been dropped, a
  // fresh one would let this call through.
  EXPECT_TRUE(limiter.take("198.51.100.1", 0.5).has_value()) << "still limited";

  for (int i = 0; i < 1000; ++i) {
    // All 1,000 addresses arrive within one second, so hardly any bucket has time to refill. The
    // bound must hold even when there is no refilled bucket to forget.
    limiter.take("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), 10 + i * 0.001);
    ASSERT_LE(limiter.tracked(), 4u) << i;
  }

  // At the bound, a bucket that has refilled is forgotten before an older
  // one that is still spent: that one stays limited rather than starting
  // afresh.
  AddressRateLimiter small(RateLimit{2, 0.001, 2});
  // Spends both tokens at second 0, while the second address spends one at 900. By 1900 the first
  // has earned 1.9 and is not full, but the second is back at 2, so the third address takes the
  // second one's place.
  small.take("198.51.100.1", 0);
  small.take("198.51.100.1", 0);
  small.take("198.51.100.2", 900);
  EXPECT_EQ(small.take("198.51.100.3", 1900), std::nullopt);
  EXPECT_EQ(small.tracked(), 2u);
  // The kept bucket holds 1.9 tokens, enough for one call but not for the next. A bucket begun
  // afresh would have allowed two.
  EXPECT_EQ(small.take("198.51.100.1", 1900), std::nullopt);
  EXPECT_TRUE(small.take("198.51.100.1", 1900).has_value()) << "its bucket was kept";
}

}  // namespace
}  // namespace corvane::web
