/*
 * Exercises the plain message types a handler works with: an ordered header list, a request whose
 * raw target is parsed into path and query, and a response built by factories. Parsing is a
 * separate step: a test sets the target, calls parse_request_target, and only then reads path,
 * query or query_param. Cookies are read from the headers and need no parsing first.
 */
#include "corvane/web/http/http_message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace corvane::web {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Lookup ignores case but stored spelling and order are kept. get() returns the first match,
// get_all() every one, and remove() drops all spellings at once.
TEST(HttpHeaders, NamesCompareWithoutCase) {
  HttpHeaders headers;
  headers.add("Set-Cookie", "a=1");
  headers.add("X-Other", "x");
  headers.add("set-cookie", "b=2");

  EXPECT_EQ(headers.get("SET-COOKIE"), "a=1");
  EXPECT_EQ(headers.get_all("Set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_FALSE(headers.get("Missing").has_value());
  EXPECT_TRUE(headers.get_all("Missing").empty());

  headers.remove("SET-cookie");
  EXPECT_EQ(headers.fields(), (Pairs{{"X-Other", "x"}}));
}

// Setting a name replaces its first field, takes over the new spelling and deletes later
// duplicates, so a policy set last leaves no older one beside it. An unused name goes to the end.
TEST(HttpHeaders, SetLeavesExactlyOneFieldInThePlaceOfTheFirst) {
  HttpHeaders headers;
  headers.add("Content-Security-Policy", "route-1");
  headers.add("X-Other", "x");
  headers.add("content-security-policy", "route-2");

  headers.set("content-security-policy", "layer");
  EXPECT_EQ(headers.fields(), (Pairs{{"content-security-policy", "layer"}, {"X-Other", "x"}}));

  headers.set("X-New", "n");
  EXPECT_EQ(headers.fields().back(), (std::pair<std::string, std::string>{"X-New", "n"}));
}

// Splitting comes before decoding, and "+" becomes a space before escapes are resolved: "a+b%2Bc"
// gives "a b+c", its escaped plus intact. A broken escape such as "%zz" stays as written and does
// not fail the request.
TEST(HttpRequest, ParsesTargetIntoDecodedPathAndQuery) {
  struct Case {
    std::string name;
    std::string target;
    std::string path;
    Pairs query;
  };
  const std::vector<Case> cases = {
      {"plain", "/approvals", "/approvals", {}},
      {"escaped path", "/a%20b/%E2%9C%93", "/a b/\xE2\x9C\x93", {}},
      {"plus stays in the path", "/a+b", "/a+b", {}},
      {"query in order with repeats", "/p?a=1&b=2&a=3", "/p", {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
      {"plus is a space in the query", "/p?q=a+b%2Bc", "/p", {{"q", "a b+c"}}},
      {"blank values kept, empty pairs skipped", "/p?bootstrap=&&flag", "/p", {{"bootstrap", ""}, {"flag", ""}}},
      {"only the first = splits", "/p?x=a=b", "/p", {{"x", "a=b"}}},
      {"escaped names", "/p?%62ootstrap=c", "/p", {{"bootstrap", "c"}}},
      {"malformed escapes kept", "/a%zz/%4?x=%G1%", "/a%zz/%4", {{"x", "%G1%"}}},
      {"empty query", "/p?", "/p", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request;
    request.target = c.target;
    ASSERT_TRUE(parse_request_target(request));
    EXPECT_EQ(request.path, c.path);
    EXPECT_EQ(request.query, c.query);
  }
}

// A refused target must also clear path and query, so a caller that reuses the request cannot act
// on values from an earlier parse.
TEST(HttpRequest, RefusesTargetNotInOriginForm) {
  for (std::string target : {"", "*", "http://evil.example/x", "approvals"}) {
    SCOPED_TRACE(target);
    HttpRequest request;
    request.target = target;
    request.path = "stale";
    request.query = {{"stale", "1"}};
    EXPECT_FALSE(parse_request_target(request));
    EXPECT_EQ(request.path, "");
    EXPECT_TRUE(request.query.empty());
  }
}

// Parameter names are case-sensitive, unlike header names. A blank value is present as an empty
// string, which differs from an absent one.
TEST(HttpRequest, QueryParamIsTheFirstValue) {
  HttpRequest request;
  request.target = "/p?a=1&a=2&empty=";
  ASSERT_TRUE(parse_request_target(request));
  EXPECT_EQ(request.query_param("a"), "1");
  EXPECT_EQ(request.query_param("empty"), "");
  EXPECT_FALSE(request.query_param("A").has_value());
}

// Headers are searched in order, and pairs in order within each, so "abc" wins over the two later
// cv_session values. Blanks around name and value are trimmed, and a piece without "=" is no
// cookie.
TEST(HttpRequest, CookiesFromEveryCookieHeaderFirstMatchWins) {
  HttpRequest request;
  request.headers.add("Cookie", "theme=dark;  cv_session = abc ; broken; =x; cv_session=later");
  request.headers.add("cookie", "other=2; cv_session=third");

  EXPECT_EQ(request.cookie("cv_session"), "abc");
  EXPECT_EQ(request.cookie("theme"), "dark");
  EXPECT_EQ(request.cookie("other"), "2");
  EXPECT_FALSE(request.cookie("broken").has_value());
  EXPECT_FALSE(request.cookie("missing").has_value());
  // Only trimmed: no unquoting or decoding.
  HttpRequest quoted;
  quoted.headers.add("Cookie", "q=\"a%20b\"");
  EXPECT_EQ(quoted.cookie("q"), "\"a%20b\"");
}

TEST(HttpResponse, FactoriesSetStatusBodyAndType) {
  struct Case {
    std::string name;
    HttpResponse response;
    int status;
    std::string content_type;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"text", HttpResponse::text(404, "Not Found"), 404, "text/plain; charset=utf-8", "Not Found"},
      {"text with type", HttpResponse::text(200, "x", "text/event-stream"), 200, "text/event-stream", "x"},
      {"html", HttpResponse::html(401, "<p>"), 401, "text/html; charset=utf-8", "<p>"},
      {"json", HttpResponse::json(403, "{\"ok\":false}"), 403, "application/json", "{\"ok\":false}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.response.status, c.status);
    // Comparing the full list proves there is exactly one content type, where get() would hide a
    // duplicate.
    EXPECT_EQ(c.response.headers.get_all("content-type"), std::vector<std::string>{c.content_type});
    EXPECT_EQ(c.response.body, c.body);
  }

  HttpResponse redirect = HttpResponse::redirect(303, "/approvals");
  EXPECT_EQ(redirect.status, 303);
  EXPECT_EQ(redirect.headers.get_all("location"), std::vector<std::string>{"/approvals"});
  EXPECT_EQ(redirect.body, "");
}

}  // namespace
}  // namespace corvane::web
