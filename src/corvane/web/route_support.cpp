// What the signed-in local page routes share; see the header.
#include "corvane/web/route_support.hpp"

#include "corvane/principal.hpp"
#include "corvane/web/local_sessions.hpp"
#include "corvane/web/request_layers.hpp"
#include "corvane/web/step_up.hpp"
#include "corvane/web/step_up_config.hpp"
#include "corvane/web/step_up_decide.hpp"
#include "corvane/web/webauthn_store.hpp"

namespace corvane::web {

// Gives the local pages their shared request checks and replies. A check such as forgery_refusal
// returns nothing when the route may go on, else the finished response to send back. pinned_nonce
// writes the nonce it used back to the request, so a later reader there finds the page's value.
std::string pinned_nonce(HttpRequest& request) {
  std::string nonce = nonce_for(request);
  set_nonce(request, nonce);
  return nonce;
}

// A missing cookie and an empty one both give an empty string, so callers cannot tell them apart.
std::string session_of(const HttpRequest& request) { return request.cookie(SESSION_COOKIE).value_or(""); }

HttpResponse no_store(HttpResponse response) {
  response.headers.set("Cache-Control", "no-store");
  return response;
}

HttpResponse not_authorized(const HttpRequest& request) {
  // Paths under "/api/" get JSON with 401; the rest, "/api" itself included, get the HTML page and
  // the status that comes with it.
  if (request.path.starts_with("/api/")) return no_store(error_reply(401, "unauthorized"));
  auto [html, status] = unauthorized_html();
  return no_store(HttpResponse::html(status, std::move(html)));
}

HttpResponse error_reply(int status, std::string_view error) {
  return json_reply(status, nlohmann::ordered_json{{"error", error}});
}

HttpResponse human_session_required_reply(std::string_view what) {
  auto [body, status] = human_session_required_json(what);
  return json_reply(status, body);
}

// The token is checked first, so a request that fails both checks gets 401, not 403.
std::optional<HttpResponse> forgery_refusal(const HttpRequest& request, std::string_view csrf) {
  if (!check_csrf(session_of(request), csrf)) return error_reply(401, "unauthorized");
  const auto origin = request.headers.get("Origin");
  const std::string host = request.headers.get("Host").value_or("");
  // An absent Origin is passed on as none, distinct from an empty one; the view points into
  // `origin`, which must outlive the call.
  if (!check_origin(origin ? std::optional<std::string_view>(*origin) : std::nullopt, request.scheme, host)) {
    return error_reply(403, "cross-origin request rejected");
  }
  return std::nullopt;
}

std::optional<std::string> step_up_banner(const StepUpConfig& config) {
  std::string banner;
  auto add = [&banner](const std::optional<std::string>& part) {
    if (!part || part->empty()) return;
    // The space goes in only between parts: "A" and "B" give "A B", and "B" alone gives "B".
    if (!banner.empty()) banner += " ";
    banner += *part;
  };
  add(config.local_enrollment_banner(has_credentials(LOCAL_PRINCIPAL)));
  add(step_up_disabled_notice(LOCAL_PRINCIPAL));
  if (banner.empty()) return std::nullopt;
  return banner;
}

std::optional<HttpResponse> step_up_assertion_refusal(const StepUpConfig& config, std::string_view origin,
                                                      std::string_view subject, std::string_view fingerprint,
                                                      const nlohmann::json& assertion,
                                                      StepUpChallengeStore& challenges) {
  try {
    verify_step_up(LOCAL_PRINCIPAL, config.rp_id, origin, subject, fingerprint, assertion, challenges);
  } catch (const StepUpExpired&) {
    // An expired step-up has its own fixed code and status, while other WebAuthn errors answer 401
    // with their own text. Exceptions of other types reach the caller.
    return error_reply(400, "step_up_expired");
  } catch (const WebAuthnError& error) {
    return error_reply(401, error.what());
  }
  return std::nullopt;
}

}  // namespace corvane::web
