// Org mode's session functions for the shared passkey route set.
#include "corvane/web/org/routes_org_security.hpp"

#include "corvane/errors.hpp"
#include "corvane/web/http/http_message.hpp"
#include "corvane/web/http/org_sessions.hpp"
#include "corvane/web/http/page_shell.hpp"
#include "corvane/web/org/org_approvals_internal.hpp"
#include "corvane/web/org/org_step_up.hpp"
#include "corvane/web/step_up/security_routes.hpp"

namespace corvane::web::org {

// Fits the shared passkey route set to the org session by filling one SecurityRouteOptions with
// callbacks and handing it to build_routes. The session and step-up callbacks hold their own
// shared pointers, so the store and the step-up stay alive after this call's options are gone.
std::vector<Route> org_security_routes(OrgSecurityOptions options) {
  if (!options.sessions) throw InvalidValueError("The org passkey routes need the session store.");
  // Order matters: with an empty id the answer is no routes, even when the step-up is missing,
  // while a missing session store throws either way.
  if (options.step_up.rp_id.empty()) return {};
  if (!options.shared_step_up) throw InvalidValueError("The org passkey routes need the step-up.");
  auto sessions = options.sessions;

  SecurityRouteOptions security;
  security.resolve_principal = [sessions](const HttpRequest& request) { return authenticated(request, *sessions); };
  security.check_csrf = [](const HttpRequest& request, std::string_view submitted) {
    return check_csrf(request, submitted);
  };
  security.check_origin = [](const HttpRequest& request) { return check_origin(request); };
  // The redirect names the security page whatever path was asked for.
  security.unauthenticated_response = [](const HttpRequest&) { return login_redirect(SECURITY_PAGE_PATH); };
  security.session_cookie_name = std::string(session_cookie_name());
  security.page_csrf = [](const HttpRequest& request) {
    return csrf_token(request.cookie(session_cookie_name()).value_or(""));
  };
  security.offer_sign_out = true;
  security.first_enrollment_gate = [step_up = options.shared_step_up](const HttpRequest& request,
                                                                      const Principal& principal) {
    return step_up->ask_first_passkey(principal, session_binding(request), SECURITY_PAGE_PATH);
  };
  security.step_up = std::make_shared<LiveStepUpConfig>(options.step_up);
  // Captured by value, so each call returns the URL set when the routes were built, never one
  // taken from a request.
  security.issuer_url = [url = options.issuer_url] { return url; };
  security.nav_items = org_nav_items();
  security.workers = options.workers;
  return build_routes(std::move(security));
}

}  // namespace corvane::web::org
