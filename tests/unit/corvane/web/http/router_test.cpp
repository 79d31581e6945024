/*
 * Checks pattern matching on its own, then the route table's dispatch. Handlers built here answer
 * with a tag plus the path parameters they received, so a response body shows both which route ran
 * and what it captured. The fixture fills one table with overlapping routes, where the order of
 * adding decides which one serves, and the tests send requests through the table's handler. The
 * remaining cases cover 404 and 405 answers and the check that runs ahead of a handler.
 */
#include "corvane/web/http/router.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "corvane/web/loop_helpers.hpp"

namespace corvane::web {
namespace {

namespace asio = boost::asio;
using Params = std::map<std::string, std::string>;

using corvane::testing::serve;

// Sets target and path to the same string, so these requests carry no query part for the table to
// ignore.
HttpRequest request_for(std::string method, std::string path) {
  HttpRequest request;
  request.method = std::move(method);
  request.target = std::move(path);
  request.path = request.target;
  return request;
}

// The tag is taken by value so that it lives in the coroutine frame; the request is only
// referenced and must outlive the coroutine.
asio::awaitable<HttpResponse> tagged(std::string tag, HttpRequest& request) {
  for (const auto& [name, value] : request.path_params) tag += " " + name + "=" + value;
  co_return HttpResponse::text(200, tag);
}

// A route handler answering with `tag` and the path parameters it saw.
HttpHandler answering(std::string tag) {
  // A plain lambda that calls the coroutine, not a coroutine itself: the captured tag is copied
  // into the frame of `tagged`, so the awaitable doesn't depend on the lambda staying alive.
  return [tag](HttpRequest& request) { return tagged(tag, request); };
}

TEST(MatchRoutePattern, SegmentsAndPlaceholders) {
  struct Case {
    std::string name;
    std::string pattern;
    std::string path;
    bool matches;
    Params params;
  };
  const std::vector<Case> cases = {
      {"root", "/", "/", true, {}},
      {"exact", "/approvals", "/approvals", true, {}},
      {"different segment", "/approvals", "/settings", false, {}},
      {"trailing slash on the path", "/approvals", "/approvals/", false, {}},
      {"trailing slash on the pattern", "/approvals/", "/approvals", false, {}},
      {"placeholder", "/approvals/{id}/decide", "/approvals/a-1/decide", true, {{"id", "a-1"}}},
      {"two placeholders", "/{kind}/{id}", "/x/y", true, {{"kind", "x"}, {"id", "y"}}},
      {"placeholder needs a segment", "/approvals/{id}", "/approvals/", false, {}},
      {"placeholder takes one segment only", "/approvals/{id}", "/approvals/a/b", false, {}},
      {"empty middle segment", "/approvals/{id}/decide", "/approvals//decide", false, {}},
      {"prefix is not a match", "/api", "/api/state", false, {}},
      {"braces inside a segment are literal", "/a{id}", "/a{id}", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each case, so nothing captured earlier can leak in; the rows that don't match also
    // expect it to stay empty.
    Params params;
    EXPECT_EQ(match_route_pattern(c.pattern, c.path, params), c.matches);
    EXPECT_EQ(params, c.params);
  }
}

class RouteTableTest : public ::testing::Test {
 protected:
  RouteTableTest() {
    table_.add({{"GET"}, "/approvals", answering("list")});
    // Order matters here: "/approvals/{id}" precedes "/approvals/batch", so a GET for the latter
    // yields "one id=batch". The empty method list on "/mcp" accepts GET and DELETE alike.
    table_.add_all({
        {{"POST"}, "/api/approvals/{id}/decide", answering("decide")},
        {{"GET"}, "/approvals/{id}", answering("one")},
        {{"GET"}, "/approvals/batch", answering("never: the placeholder route comes first")},
        {{"POST", "DELETE"}, "/approvals/{id}", answering("change")},
        {{"GET", "POST"}, "/approvals/{id}", answering("never: GET and POST are served above")},
        {{}, "/mcp", answering("mcp")},
    });
  }

  HttpResponse get(std::string method, std::string path) {
    HttpRequest request = request_for(std::move(method), std::move(path));
    return serve(table_.as_handler(), request);
  }

  RouteTable table_;
};

TEST_F(RouteTableTest, FirstMatchingRouteServesWithItsParams) {
  struct Case {
    std::string method;
    std::string path;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET", "/approvals", "list"},
      {"POST", "/api/approvals/a1/decide", "decide id=a1"},
      {"GET", "/approvals/batch", "one id=batch"},
      {"DELETE", "/approvals/a2", "change id=a2"},
      {"GET", "/mcp", "mcp"},
      {"DELETE", "/mcp", "mcp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    HttpResponse response = get(c.method, c.path);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, c.body);
  }
  // Routes that can never be reached still count: one from `add` and six from `add_all`.
  EXPECT_EQ(table_.routes().size(), 7u);
}

TEST_F(RouteTableTest, UnknownPathIs404) {
  // "/approvals/" is unknown because an empty last segment can't fill {id}, and the last path has
  // one segment too many.
  for (std::string path : {"/nowhere", "/approvals/", "/api/approvals/a1/decide/x"}) {
    SCOPED_TRACE(path);
    HttpResponse response = get("GET", path);
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.body, "Not Found");
    EXPECT_EQ(response.headers.get("content-type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(response.headers.contains("allow"));
  }
}

TEST_F(RouteTableTest, WrongMethodIs405WithEveryAllowedMethodOnce) {
  HttpResponse response = get("PUT", "/approvals/a1");
  EXPECT_EQ(response.status, 405);
  EXPECT_EQ(response.body, "Method Not Allowed");
  EXPECT_EQ(response.headers.get("content-type"), "text/plain; charset=utf-8");
  // Three routes match the path, with GET, then POST and DELETE, then GET and POST. The header
  // joins them in table order and drops the repeats, in a single field.
  EXPECT_EQ(response.headers.get_all("allow"), std::vector<std::string>{"GET, POST, DELETE"});

  EXPECT_EQ(get("GET", "/api/approvals/a1/decide").headers.get("allow"), "POST");
}

TEST_F(RouteTableTest, ParamsOfARefusedMethodDoNotReachTheRequest) {
  // Built here rather than through `get`, which discards its request, so the parameters can be
  // inspected afterwards.
  HttpRequest request = request_for("PUT", "/approvals/a1");
  serve(table_.as_handler(), request);
  EXPECT_TRUE(request.path_params.empty());
}

// The head check that runs before a body is read is the one of the route
// that would serve the request, with its path parameters.
TEST(RouteTable, ThePrecheckIsThatOfTheRouteThatWouldServe) {
  RouteTable table;
  Route refusing{{"POST"}, "/api/{kind}/upload", answering("upload")};
  refusing.precheck = [](HttpRequest& request) -> std::optional<HttpResponse> {
    if (request.path_params["kind"] == "open") return std::nullopt;
    return HttpResponse::text(401, "refused " + request.path_params["kind"]);
  };
  table.add(std::move(refusing));
  // Also matches "/api/secret/upload", but was added second, so the refusing route's precheck
  // applies there; "/api/secret/other" reaches only this one, which has no precheck.
  table.add({{"POST"}, "/api/{kind}/{action}", answering("action")});
  struct Case {
    std::string method;
    std::string path;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/secret/upload", "refused secret"},
      {"POST", "/api/open/upload", std::nullopt},
      {"POST", "/api/secret/other", std::nullopt},   // a route without one
      {"PUT", "/api/secret/upload", std::nullopt},    // no route serves it: the handler answers
      {"POST", "/elsewhere", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    HttpRequest request = request_for(c.method, c.path);
    const auto refusal = table.precheck(request);
    // Compares bodies as optionals, so an absent refusal, meaning the request may go on, is
    // distinct from one with an empty body.
    EXPECT_EQ(refusal ? std::optional<std::string>(refusal->body) : std::nullopt, c.refusal);
  }
}

TEST(RouteTable, EmptyTableAnswers404) {
  RouteTable table;
  HttpRequest request = request_for("GET", "/");
  EXPECT_EQ(serve(table.as_handler(), request).status, 404);
}

}  // namespace
}  // namespace corvane::web
