// The route table: first match wins, in the order route groups were added.
// Patterns are matched segment by segment and never by regular expression,
// so a path cannot make matching slow or match more than its segments say.
#include "corvane/web/http/router.hpp"

#include <algorithm>
#include <memory>
#include <utility>

namespace corvane::web {
namespace {

// Leading and trailing slashes yield empty segments: "/approvals/7/" becomes "", "approvals", "7",
// "", and an empty path becomes one empty segment. The views point into the caller's string, which
// must outlive them.
std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> segments;
  while (true) {
    std::size_t slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

// A bare "{}" has no name to store a value under, so it counts as literal text.
bool is_placeholder(std::string_view segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

bool serves_method(const Route& route, const std::string& method) {
  return route.methods.empty() || std::find(route.methods.begin(), route.methods.end(), method) != route.methods.end();
}

}  // namespace

bool match_route_pattern(const std::string& pattern, const std::string& path,
                         std::map<std::string, std::string>& params) {
  // Empty segments are kept, so "/approvals/" and "/approvals" differ.
  std::vector<std::string_view> wanted = split_segments(pattern);
  std::vector<std::string_view> given = split_segments(path);
  if (wanted.size() != given.size()) return false;

  // Values are collected apart from `params`, so a mismatch in a later segment leaves the caller's
  // map untouched.
  std::vector<std::pair<std::string, std::string>> found;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (is_placeholder(wanted[i])) {
      // A placeholder needs text: "/approvals//decide" does not match "/approvals/{id}/decide".
      if (given[i].empty()) return false;
      found.emplace_back(std::string(wanted[i].substr(1, wanted[i].size() - 2)), std::string(given[i]));
    } else if (wanted[i] != given[i]) {
      return false;
    }
  }
  // If a pattern repeats a name, the last segment's value wins.
  for (auto& [name, value] : found) params[std::move(name)] = std::move(value);
  return true;
}

void RouteTable::add(Route route) { routes_.push_back(std::move(route)); }

void RouteTable::add_all(std::vector<Route> routes) {
  for (auto& route : routes) routes_.push_back(std::move(route));
}

// The handler is awaited through a reference into `routes_`, so the table must not change while a
// request is in progress.
boost::asio::awaitable<HttpResponse> RouteTable::dispatch(HttpRequest& request) const {
  std::vector<std::string> allowed;
  bool path_matched = false;
  for (const Route& route : routes_) {
    std::map<std::string, std::string> params;
    if (!match_route_pattern(route.pattern, request.path, params)) continue;
    if (serves_method(route, request.method)) {
      request.path_params = std::move(params);
      co_return co_await route.handler(request);
    }
    // The search goes on, since a later route may serve the same path with another method. With
    // one route for GET and one for POST, a PUT passes both and gets 405 with "Allow: GET, POST".
    path_matched = true;
    for (const auto& method : route.methods) {
      if (std::find(allowed.begin(), allowed.end(), method) == allowed.end()) allowed.push_back(method);
    }
  }
  if (!path_matched) co_return HttpResponse::text(404, "Not Found");

  HttpResponse response = HttpResponse::text(405, "Method Not Allowed");
  std::string allow;
  for (const auto& method : allowed) {
    if (!allow.empty()) allow += ", ";
    allow += method;
  }
  response.headers.set("Allow", std::move(allow));
  co_return response;
}

// Picks the route by the same order and tests as dispatch, so both settle on the same one. A path
// or method that no route serves yields none here, leaving the 404 or 405 to dispatch.
std::optional<HttpResponse> RouteTable::precheck(HttpRequest& request) const {
  for (const Route& route : routes_) {
    std::map<std::string, std::string> params;
    if (!match_route_pattern(route.pattern, request.path, params) || !serves_method(route, request.method)) continue;
    if (!route.precheck) return std::nullopt;
    // Filled in before the call so the check can read the path's values; dispatch matches again
    // and sets them anew.
    request.path_params = std::move(params);
    return route.precheck(request);
  }
  return std::nullopt;
}

HttpHandler RouteTable::as_handler() const {
  return [this](HttpRequest& request) { return dispatch(request); };
}

}  // namespace corvane::web
