// The fakes' REST server: route patterns, the request log and injected
// failures, and the OAuth fake's binding of a code to its PKCE verifier
// (which the sign-in tests rely on to prove the client sends the right one).
#include "fakes/rest_fake.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "corvane/crypto_util.hpp"
#include "corvane/net/http_client.hpp"
#include "corvane/loopback_http_server.hpp"
#include "fakes/google_oauth_fake.hpp"

namespace corvane::fakes {
namespace {

using nlohmann::json;

// Each call uses a new client with default options. Redirects must stay unfollowed here, since the
// consent step below reads the 302 and its location header itself.
HttpResponse send(const std::string& method, const std::string& url, const std::string& body = "") {
  HttpRequest request;
  request.method = method;
  request.url = url;
  request.body = body;
  if (!body.empty()) request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  return HttpClient().send(request);
}

TEST(RestFake, RoutePatterns) {
  testing::ScopedNoProxy no_proxy;
  RestFake fake;
  // Sends the captured params back as JSON, so the table can check what a pattern captured as well
  // as whether it matched.
  const auto echo = [](const RestRequest& request) { return RestReply::json({{"params", request.params}}); };
  fake.route("GET", "/v1/scripts/{id}:run", echo);
  fake.route("GET", "/v1/files/{id}", echo);
  // Overlaps both routes above: a files path fits this pattern too, so the first two cases pass
  // only while the narrower routes win.
  fake.route("GET", "/v1/{resource...}", echo);
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    int status;
    json params;
  };
  // Matching has to split the path before decoding it: `a%2Fb` is one segment with id `a/b`,
  // whereas decoding first would leave two segments for the catch-all. With an empty id,
  // `/v1/scripts/:run` falls through to the catch-all, which captures `scripts/:run`. The null
  // params of the 404 rows are not compared.
  const std::vector<Case> cases = {
      {"literal around a param", "GET", "/v1/scripts/abc:run", 200, {{"id", "abc"}}},
      {"encoded slash stays in its segment", "GET", "/v1/files/a%2Fb", 200, {{"id", "a/b"}}},
      {"rest of the path", "GET", "/v1/people/c1/x", 200, {{"resource", "people/c1/x"}}},
      {"empty param does not match", "GET", "/v1/scripts/:run", 200, {{"resource", "scripts/:run"}}},
      {"method must match", "POST", "/v1/files/x", 404, nullptr},
      {"no route", "GET", "/v2/x", 404, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse response = send(c.method, fake.base_url() + c.path);
    EXPECT_EQ(response.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(json::parse(response.body)["params"], c.params);
    } else {
      EXPECT_EQ(json::parse(response.body)["error"]["code"], 404);
    }
  }
  // Unmatched requests are logged too: six cases, two of them 404s, give six entries.
  EXPECT_EQ(fake.requests().size(), cases.size());
  fake.clear_requests();
  EXPECT_TRUE(fake.requests().empty());
}

TEST(RestFake, InjectedFailuresCountDownPerPrefixAndMethod) {
  testing::ScopedNoProxy no_proxy;
  RestFake fake;
  fake.route("GET", "/a/{x}", [](const RestRequest&) { return RestReply::json({{"ok", true}}); });
  fake.route("POST", "/a/{x}", [](const RestRequest&) { return RestReply::json({{"ok", true}}); });
  // The count of 2 is used up by the GETs of /a/1 and /a/2, so /a/3 reaches the route again. The
  // POST sent first must not use up any of it.
  fake.fail_next("GET", "/a/", 500, "boom", 2);
  EXPECT_EQ(send("POST", fake.base_url() + "/a/1", "k=v").status, 200);  // other method untouched
  EXPECT_EQ(send("GET", fake.base_url() + "/a/1").body, "boom");
  EXPECT_EQ(send("GET", fake.base_url() + "/a/2").status, 500);
  EXPECT_EQ(send("GET", fake.base_url() + "/a/3").status, 200);
  const auto posts = fake.requests_to("POST", "/a");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].form().at("k"), "v");
}

TEST(GoogleOAuthFake, CodeBoundToVerifierAndUsedOnce) {
  testing::ScopedNoProxy no_proxy;
  RestFake rest;
  GoogleOAuthFake oauth(rest);
  const std::string verifier = "v-" + random_hex(32);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  // The digest is raw bytes and may hold a zero, so its length is passed explicitly. The challenge
  // encodes these 32 bytes, not their hex text.
  const std::string challenge = base64url_encode(std::string_view(reinterpret_cast<char*>(digest), sizeof(digest)));
  // Nothing has to listen on this port, because the redirect to it is read and not followed.
  const std::string redirect = "http://127.0.0.1:9/";
  const auto get_code = [&] {
    const HttpResponse consent =
        send("GET", oauth.auth_uri() + "?client_id=" + oauth.client_id() +
                        "&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2F&response_type=code&scope=s&state=st"
                        "&code_challenge=" + challenge + "&code_challenge_method=S256");
    EXPECT_EQ(consent.status, 302);
    const std::string location = consent.headers.at("location");
    EXPECT_TRUE(location.starts_with(redirect + "?state=st&code=")) << location;
    // Skips the five characters of `code=`. If no `&` follows, the end is npos and substr stops at
    // the end of the string.
    const auto code_at = location.find("code=") + 5;
    return url_decode(location.substr(code_at, location.find('&', code_at) - code_at));
  };
  const auto exchange = [&](const std::string& code, const std::string& code_verifier) {
    return send("POST", oauth.token_uri(),
                "grant_type=authorization_code&code=" + code + "&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2F" +
                    "&client_id=" + oauth.client_id() + "&client_secret=" + oauth.client_secret() +
                    "&code_verifier=" + code_verifier);
  };
  const std::string first = get_code();
  EXPECT_EQ(exchange(first, "wrong").status, 400);
  EXPECT_EQ(exchange(first, verifier).status, 400);  // a failed attempt used the code up

  // The first code is spent, so a successful exchange needs a new consent.
  const std::string second = get_code();
  const HttpResponse granted = exchange(second, verifier);
  ASSERT_EQ(granted.status, 200);
  EXPECT_TRUE(oauth.is_valid_access_token(json::parse(granted.body)["access_token"]));
  EXPECT_EQ(json::parse(exchange(second, verifier).body)["error"], "invalid_grant");
  // Four exchanges were posted, but only the granted one counts.
  EXPECT_EQ(oauth.code_exchanges(), 1);
}

}  // namespace
}  // namespace corvane::fakes
