// What the signed-in local page routes (approvals, settings) share: the
// session cookie, the answers they send, the anti-forgery and origin checks
// on a post, and the table entry binding a handler to the routes' shared
// state.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/text/canonical_json.hpp"
#include "corvane/web/http/http_message.hpp"
#include "corvane/web/http/router.hpp"

namespace corvane::web {

// The response's nonce, stored so the policy header names exactly the one
// the document carries.
std::string pinned_nonce(HttpRequest& request);

// The session cookie's value, "" without one.
std::string session_of(const HttpRequest& request);
HttpResponse no_store(HttpResponse response);
// The answer to a request without a live session, never cached: for a JSON
// route (a path under /api/) 401 {"error": "unauthorized"}, which the page's
// script can read; for a page the 401 sign-in page.
HttpResponse not_authorized(const HttpRequest& request);

template <class Json>
HttpResponse json_reply(int status, const Json& body) {
  return HttpResponse::json(status, dump_json(body));
}
// {"error": error}
HttpResponse error_reply(int status, std::string_view error);
// The 403 for a session no person opened, naming what it may not do.
HttpResponse human_session_required_reply(std::string_view what);

// The anti-forgery check of `csrf` against the session (401), then the
// origin check (403); the refusal, or none when both pass.
std::optional<HttpResponse> forgery_refusal(const HttpRequest& request, std::string_view csrf);

inline boost::asio::awaitable<HttpResponse> ready_response(HttpResponse response) { co_return response; }

// A route for `method` and `pattern` answering with handler(*app, request).
template <class App, class Handler>
Route app_route(std::string method, std::string_view pattern, std::shared_ptr<App> app, Handler handler) {
  Route r;
  r.methods = {std::move(method)};
  r.pattern = std::string(pattern);
  r.handler = [app = std::move(app), handler](HttpRequest& request) { return ready_response(handler(*app, request)); };
  return r;
}

// A route whose coroutine handler(app, request) holds its own reference to
// the app, which it may need after the route set has gone.
template <class App, class Handler>
Route coroutine_route(std::string method, std::string_view pattern, std::shared_ptr<App> app, Handler handler) {
  Route r;
  r.methods = {std::move(method)};
  r.pattern = std::string(pattern);
  r.handler = [app = std::move(app), handler](HttpRequest& request) { return handler(app, request); };
  return r;
}

}  // namespace corvane::web
