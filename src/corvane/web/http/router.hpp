// The route table: route groups (approvals, settings, security, MCP, state
// stream, org pages) register their routes here in the order the server
// mounts them, and the first matching route serves a request.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "corvane/web/http/http_message.hpp"

namespace corvane::web {

struct Route {
  // Methods served ("GET", "POST"...); empty serves every method.
  std::vector<std::string> methods;
  // An exact path, or segments of the form "{name}" that match one segment
  // and land in HttpRequest::path_params ("/approvals/{id}/decide").
  std::string pattern;
  HttpHandler handler;
  // The route's checks of a request's head, run before its body is read
  // (see HttpPrecheck); the handler must not rely on them having run.
  HttpPrecheck precheck = {};
};

class RouteTable {
 public:
  void add(Route route);
  void add_all(std::vector<Route> routes);
  const std::vector<Route>& routes() const { return routes_; }

  // Serves the request with the first route whose pattern and method match:
  // 404 when no pattern matches, 405 when only the method does not.
  boost::asio::awaitable<HttpResponse> dispatch(HttpRequest& request) const;

  // The handler above as a value, for wrapping in request layers. The table
  // must outlive it.
  HttpHandler as_handler() const;

  // The precheck of the route that would serve the request; none when that
  // route has none, or no route would.
  std::optional<HttpResponse> precheck(HttpRequest& request) const;

 private:
  std::vector<Route> routes_;
};

// True when `path` matches `pattern`; fills `params` from "{name}" segments.
bool match_route_pattern(const std::string& pattern, const std::string& path,
                         std::map<std::string, std::string>& params);

}  // namespace corvane::web
