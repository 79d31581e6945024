// What the signed-in local page routes (approvals, settings) share: the
// session cookie, the answers they send, the anti-forgery and origin checks
// on a post, the step-up banner and the assertion check of a step-up round
// trip, and the table entry binding a handler to the routes' shared state.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/canonical_json.hpp"
#include "corvane/web/http_message.hpp"
#include "corvane/web/router.hpp"

namespace corvane::web {

class StepUpChallengeStore;
struct StepUpConfig;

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

// The enrolment banner and the switch-off notice joined by a space, each
// when present; none when neither is.
std::optional<std::string> step_up_banner(const StepUpConfig& config);

// Verifies a step-up assertion for the local person: none when it passes,
// else 400 "step_up_expired" (no matching challenge) or 401 with the
// verifier's message.
std::optional<HttpResponse> step_up_assertion_refusal(const StepUpConfig& config, std::string_view origin,
                                                      std::string_view subject, std::string_view fingerprint,
                                                      const nlohmann::json& assertion,
                                                      StepUpChallengeStore& challenges);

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

}  // namespace corvane::web
