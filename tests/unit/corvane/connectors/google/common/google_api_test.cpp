// The Google REST layer against a loopback fake: requests as sent, the error
// form of failed calls, downloads, and the checks on configured addresses.
#include "corvane/connectors/google/common/google_api.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "corvane/loopback_http_server.hpp"
#include "corvane/net/url_text.hpp"
#include "fakes/rest_fake.hpp"

namespace corvane::connectors {
namespace {

using fakes::RestFake;
using fakes::RestReply;
using fakes::RestRequest;
using nlohmann::json;

// Exercises the REST client from both ends: a fake server on loopback records what arrived, and
// the client's return value or exception shows what came back. Route handlers echo path
// parameters, body or headers as JSON, so one answer tells how a request was encoded and decoded.
// Failures are queued on a route or provoked by an unusable answer, and are checked through the
// status, reason and text of GoogleApiError. The address checks at the end need no server: they
// are tables of literal URLs run straight through the functions.
class GoogleApiTest : public ::testing::Test {
 protected:
  // Declared ahead of the server and the client, so it is in force before either exists and is
  // released only after both are gone.
  testing::ScopedNoProxy no_proxy_;
  RestFake fake_;
  // The initializer reads the address of fake_, so fake_ has to stay declared above this member.
  // The fixed token lets the tests compare the exact header and search error texts for it.
  GoogleApi api_{fake_.base_url(), std::string("token-123")};
};

TEST_F(GoogleApiTest, SendsBearerJsonAndEncodedQuery) {
  // The handler hands back the path parameters as the server decoded them, so the answer shows
  // whether the id survived encoding and routing.
  fake_.route("POST", "/gmail/v1/users/{user}/messages/{id}/modify", [](const RestRequest& request) {
    return RestReply::json({{"user", request.params.at("user")},
                            {"id", request.params.at("id")},
                            {"echo", request.json()},
                            {"labels", json::array()}});
  });
  // path_segment has to escape the slash in the id. Left raw, "a/b c" would become two segments
  // and the pattern with a single {id} would not fit. The query is a list of pairs because
  // labelIds occurs twice, and the "&" in "A&B" must be escaped or it would start a new parameter.
  const json answer =
      api_.post("/gmail/v1/users/me/messages/" + GoogleApi::path_segment("a/b c") + "/modify",
                {{"addLabelIds", {"INBOX"}}, {"note", "h\u00e9"}}, {{"labelIds", "A&B"}, {"labelIds", "C D"}});
  EXPECT_EQ(answer["user"], "me");
  EXPECT_EQ(answer["id"], "a/b c");  // an id with "/" stays one segment
  EXPECT_EQ(answer["echo"]["note"], "h\u00e9");

  const auto requests = fake_.requests();
  // An ASSERT rather than an EXPECT, since the lines below index requests[0] and must not run on
  // an empty list.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer token-123");
  EXPECT_EQ(requests[0].header("content-type"), "application/json; charset=UTF-8");
  // A list of pairs keeps both labelIds values and their order; a map keyed by name would hold
  // just one of them.
  const std::vector<std::pair<std::string, std::string>> expected_query = {{"labelIds", "A&B"}, {"labelIds", "C D"}};
  EXPECT_EQ(requests[0].query_all, expected_query);
}

TEST_F(GoogleApiTest, MethodsAndEmptyAnswers) {
  for (const std::string method : {"GET", "PUT", "PATCH", "DELETE"}) {
    // The handler captures method by value, because it runs after the loop has ended and the loop
    // variable is gone.
    fake_.route(method, "/v1/items/{id}", [method](const RestRequest& request) {
      if (method == "DELETE") return RestReply::empty(204);
      return RestReply::json({{"method", request.method}, {"id", request.params.at("id")}});
    });
  }
  EXPECT_EQ(api_.get("/v1/items/1")["method"], "GET");
  EXPECT_EQ(api_.put("/v1/items/2", {{"a", 1}})["method"], "PUT");
  EXPECT_EQ(api_.patch("/v1/items/3", {{"a", 1}})["id"], "3");
  // A 204 carries no body. The client turns that into JSON null instead of failing to parse an
  // empty text, so callers of remove get a value they can ignore.
  EXPECT_TRUE(api_.remove("/v1/items/4").is_null());
  // The path asked for here is shorter than the one requested, "/v1/items/4", so the count relies
  // on requests_to matching by more than equality.
  EXPECT_EQ(fake_.requests_to("DELETE", "/v1/items").size(), 1u);
}

TEST_F(GoogleApiTest, ErrorForm) {
  fake_.route("GET", "/v1/thing", [](const RestRequest&) { return RestReply::json({{"ok", true}}); });
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string what;
    std::string reason;
  };
  // The table fixes where the reason comes from. The first entry of "errors" wins over the status
  // word, as in the 403 row that has both; the status word serves when there is no such list, as
  // in the 404 row; with neither, the reason is empty. In the OAuth form "error" is a text, which
  // becomes the reason and is joined to the description with a colon. Line breaks and runs of
  // blanks in a plain body shrink to one space.
  const std::vector<Case> cases = {
      {"forbidden with reason", 403,
       R"({"error":{"code":403,"message":"Insufficient Permission","status":"PERMISSION_DENIED",)"
       R"("errors":[{"reason":"insufficientPermissions"}]}})",
       "HTTP 403: Insufficient Permission", "insufficientPermissions"},
      {"not found, status word only", 404,
       R"({"error":{"code":404,"message":"Requested entity was not found.","status":"NOT_FOUND"}})",
       "HTTP 404: Requested entity was not found.", "NOT_FOUND"},
      {"server error without message", 500, R"({"error":{"code":500}})", "HTTP 500: no error message", ""},
      {"OAuth form", 401, R"({"error":"invalid_token","error_description":"Expired"})",
       "HTTP 401: invalid_token: Expired", "invalid_token"},
      {"non-JSON body collapsed to one line", 502, "<html>\n  <b>Bad</b>\r\n gateway</html>",
       "HTTP 502: <html> <b>Bad</b> gateway</html>", ""},
      {"empty body", 503, "", "HTTP 503: empty response body", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Queues a single failure ahead of the route's normal handler. Each case uses up its own, so
    // nothing is left over for the next case or for the final call after the loop.
    fake_.fail_next("GET", "/v1/thing", c.status, c.body);
    try {
      api_.get("/v1/thing");
      // Records a failure without throwing, so a call that wrongly succeeds is reported and the
      // handler below does not hide it.
      ADD_FAILURE() << "no error";
    } catch (const GoogleApiError& e) {
      EXPECT_EQ(e.status(), c.status);
      EXPECT_EQ(std::string(e.what()), c.what);
      EXPECT_EQ(e.reason(), c.reason);
      // Error texts end up in logs and messages, so the bearer token must not appear in them.
      EXPECT_EQ(std::string(e.what()).find("token-123"), std::string::npos);
    }
  }
  // The injected failures were used up; the route answers again.
  EXPECT_EQ(api_.get("/v1/thing")["ok"], true);
}

TEST_F(GoogleApiTest, SuccessThatIsNotJsonAndTransportFailure) {
  // A success status with a body that does not parse is still an error, and it keeps status 200 so
  // that a caller can tell it from a refusal.
  fake_.route("GET", "/v1/html", [](const RestRequest&) { return RestReply::text(200, "<html>hi</html>"); });
  try {
    api_.get("/v1/html");
    ADD_FAILURE() << "no error";
  } catch (const GoogleApiError& e) {
    EXPECT_EQ(e.status(), 200);
    EXPECT_NE(std::string(e.what()).find("not JSON"), std::string::npos);
  }

  // A port nothing listens on: no answer at all.
  int closed_port = 0;
  {
    // This server exists only to obtain a port number. Leaving the block destroys it, and the port
    // is then closed when the client below tries it.
    RestFake gone;
    closed_port = gone.port();
  }
  const GoogleApi nowhere("http://127.0.0.1:" + std::to_string(closed_port), std::string("t"));
  try {
    nowhere.get("/v1/x");
    ADD_FAILURE() << "no error";
  } catch (const GoogleApiError& e) {
    // Status 0 marks a call that never got an HTTP answer, which no real response can be confused
    // with.
    EXPECT_EQ(e.status(), 0);
    EXPECT_FALSE(std::string(e.what()).empty());
  }
}

TEST_F(GoogleApiTest, TokenSourceAskedPerRequest) {
  int calls = 0;
  // The token comes from a function here instead of a fixed string. The counter goes up before it
  // is read, so the first request carries "t1" and the second "t2"; a client that cached the token
  // would send "t1" twice. The slash added to the address must be dropped again, or joined paths
  // would start with two.
  const GoogleApi api(fake_.base_url() + "/", [&calls] { return "t" + std::to_string(++calls); });
  fake_.route("GET", "/v1/who", [](const RestRequest& request) {
    return RestReply::json({{"auth", request.header("authorization")}});
  });
  EXPECT_EQ(api.root(), fake_.base_url());
  EXPECT_EQ(api.get("/v1/who")["auth"], "Bearer t1");
  EXPECT_EQ(api.get("/v1/who")["auth"], "Bearer t2");
}

TEST_F(GoogleApiTest, RangedAndWholeDownloads) {
  const std::string content = "0123456789";
  fake_.route("GET", "/files/{id}", [content](const RestRequest& request) {
    // Plays a server with range support. For "bytes=2-4" the dash is at index 7, so one character
    // from index 6 gives first = 2 and the rest gives last = 4; both ends count, hence the + 1 and
    // the three bytes "234". For "bytes=7-" the end is empty and becomes 9, the last index, which
    // yields "789".
    const std::string range = request.header("range");
    if (range.empty()) return RestReply{200, {{"Content-Type", "application/pdf"}}, content};
    const auto dash = range.find('-');
    const std::size_t first = std::stoul(range.substr(6, dash - 6));
    const std::string last_text = range.substr(dash + 1);
    const std::size_t last = last_text.empty() ? content.size() - 1 : std::stoul(last_text);
    return RestReply{206, {{"Content-Type", "application/pdf"}}, content.substr(first, last - first + 1)};
  });
  const GoogleBytes whole = api_.get_bytes("/files/f1", {{"alt", "media"}});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.data, content);
  EXPECT_EQ(whole.content_type, "application/pdf");
  EXPECT_EQ(fake_.requests().back().query.at("alt"), "media");

  const GoogleBytes head = api_.get_bytes("/files/f1", {}, ByteRange{2, 4});
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.data, "234");
  EXPECT_EQ(fake_.requests().back().header("range"), "bytes=2-4");
  EXPECT_EQ(api_.get_bytes("/files/f1", {}, ByteRange{7, std::nullopt}).data, "789");

  try {
    // The last argument limits the size: ten bytes arrive where five are allowed. The error has
    // status 0 although the server answered 200, because the download was given up on this side.
    api_.get_bytes("/files/f1", {}, std::nullopt, 5);
    ADD_FAILURE() << "no error";
  } catch (const GoogleApiError& e) {
    EXPECT_EQ(e.status(), 0);
  }
}

TEST(GoogleApiRoot, Table) {
  const std::string google = "https://gmail.googleapis.com";
  struct Case {
    std::string name;
    json section;
    std::string expected;  // empty: ConfigurationError
  };
  // Absent, null and empty settings all mean the default. Plain http is accepted for loopback
  // hosts only, https for other hosts too. The look-alike row would slip past a check that
  // compared only the start of the host. A path, query or user is refused because this value is a
  // bare root. The host comes back in lower case and a lone trailing slash is removed.
  const std::vector<Case> cases = {
      {"no section", json(), google},
      {"no key", json::object(), google},
      {"null", {{"api_root", nullptr}}, google},
      {"empty", {{"api_root", ""}}, google},
      {"loopback v4 http", {{"api_root", "http://127.0.0.1:8080"}}, "http://127.0.0.1:8080"},
      {"trailing slash dropped", {{"api_root", "http://127.0.0.1:8080/"}}, "http://127.0.0.1:8080"},
      {"other 127/8 address", {{"api_root", "http://127.3.4.5:9"}}, "http://127.3.4.5:9"},
      {"localhost any case", {{"api_root", "http://LocalHost:81"}}, "http://localhost:81"},
      {"loopback v6", {{"api_root", "http://[::1]:8080"}}, "http://[::1]:8080"},
      {"https anywhere", {{"api_root", "https://google.example.org"}}, "https://google.example.org"},
      {"http elsewhere", {{"api_root", "http://google.example.org"}}, ""},
      {"http on a private address", {{"api_root", "http://10.0.0.1:80"}}, ""},
      {"look-alike host", {{"api_root", "http://127.0.0.1.example.com"}}, ""},
      {"v4-mapped v6 is not loopback here", {{"api_root", "http://[::ffff:10.0.0.1]"}}, ""},
      {"other scheme", {{"api_root", "ftp://127.0.0.1"}}, ""},
      {"with a path", {{"api_root", "http://127.0.0.1:1/gmail"}}, ""},
      {"with a query", {{"api_root", "https://example.org/?a=b"}}, ""},
      {"with a user", {{"api_root", "https://u:p@example.org"}}, ""},
      {"not a URL", {{"api_root", "nonsense"}}, ""},
      {"not a text", {{"api_root", 8080}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.expected.empty()) {
      EXPECT_THROW(google_api_root(c.section, google), ConfigurationError);
    } else {
      EXPECT_EQ(google_api_root(c.section, google), c.expected);
    }
  }
}

TEST(GoogleEndpoint, PathsAllowedSchemeChecked) {
  // Unlike the API root, an endpoint may have a path. The scheme rule is the same: http is fine
  // for the loopback token_uri and refused for the auth_uri on another host.
  const json section = {{"token_uri", "http://127.0.0.1:5/token"},
                        {"auth_uri", "http://accounts.example.com/auth"}};
  EXPECT_EQ(google_endpoint(section, "token_uri", "https://x/token"), "http://127.0.0.1:5/token");
  EXPECT_EQ(google_endpoint(json::object(), "token_uri", "https://x/token"), "https://x/token");
  try {
    google_endpoint(section, "auth_uri", "https://x/auth");
    ADD_FAILURE() << "no error";
  } catch (const ConfigurationError& e) {
    // The text names the setting with its section in front, so the person can find the entry to
    // correct.
    EXPECT_NE(std::string(e.what()).find("google.auth_uri"), std::string::npos);
  }
  EXPECT_TRUE(is_token_safe_url("https://oauth2.googleapis.com/token"));
  EXPECT_FALSE(is_token_safe_url("http://oauth2.googleapis.com/token"));
  EXPECT_FALSE(is_token_safe_url(""));
}

TEST(GoogleApiRoots, OnlyGoogleHostsOrTheConfiguredRootGetATokenForALinkFromData) {
  const std::string fake_root = "http://127.0.0.1:4100";
  // Each row pairs a link with the configured root. With no root, only https links on Google
  // domains or their subdomains qualify; a host that merely ends in the same letters, continues
  // after the domain, or has a user in front does not. A configured root adds links that agree
  // with it in scheme, host and port: port 4101 or https fails against a root of http on port
  // 4100.
  const struct {
    const char* url;
    std::string root;
    bool expected;
  } cases[] = {
      {"https://lh3.googleusercontent.com/abc=s220", "", true},
      {"https://drive.google.com/thumbnail?id=1", "", true},
      {"https://www.googleapis.com/x", "https://www.googleapis.com", true},
      {"https://googleusercontent.com/x", "", true},
      {"http://lh3.googleusercontent.com/abc", "", false},
      {"https://lh3.googleusercontent.com.evil.example/abc", "", false},
      {"https://evilgoogle.com/x", "", false},
      {"https://user@lh3.googleusercontent.com/abc", "", false},
      {"https://thumbs.example/x", "https://www.googleapis.com", false},
      {"http://127.0.0.1:4100/thumbnails/t1", fake_root, true},
      {"http://127.0.0.1:4101/thumbnails/t1", fake_root, false},
      {"http://127.0.0.1:4100/thumbnails/t1", "", false},
      {"https://127.0.0.1:4100/thumbnails/t1", fake_root, false},
      // A root that could not carry a token in the first place grants nothing.
      {"http://thumbs.example/x", "http://thumbs.example", false},
      {"not a url", "", false},
  };
  for (const auto& c : cases) {
    // The root is part of the trace because one thumbnail link appears in two rows that differ
    // only in the root.
    SCOPED_TRACE(std::string(c.url) + " with root '" + c.root + "'");
    EXPECT_EQ(is_google_owned_url(c.url, c.root), c.expected);
  }
}

}  // namespace
}  // namespace corvane::connectors
