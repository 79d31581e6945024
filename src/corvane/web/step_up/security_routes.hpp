// The /security page and the JSON routes behind it: enrolling a passkey
// (gated by an assertion with an enrolled one, or for a first passkey by the
// mode's confirmation), finishing the enrolment with the one-time recovery
// code, removing a passkey, trading the recovery code for the removal of
// every passkey, a new recovery code, and confirming a passkey enrolled after
// a recovery. Both modes build the same set, each with its own session
// functions; local mode's builder is local_security_routes.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/clock.hpp"
#include "corvane/control/control_channel_clients.hpp"
#include "corvane/web/http/approving_sign_ins.hpp"
#include "corvane/web/http/page_shell.hpp"
#include "corvane/web/http/router.hpp"
#include "corvane/web/http/route_groups.hpp"

namespace corvane {
class WorkerPool;
}

namespace corvane::web {

class LiveStepUpConfig;

// Fixed paths of the route set.
inline constexpr std::string_view SECURITY_PAGE_PATH = "/security";
inline constexpr std::string_view REGISTER_OPTIONS_PATH = "/api/security/webauthn/register/options";
inline constexpr std::string_view REGISTER_VERIFY_PATH = "/api/security/webauthn/register/verify";
inline constexpr std::string_view DELETE_CREDENTIAL_PATH = "/security/credentials/{credential_id}/delete";
inline constexpr std::string_view RECOVER_PATH = "/security/recover";
// A new recovery code, with a passkey's assertion.
inline constexpr std::string_view NEW_RECOVERY_CODE_PATH = "/api/security/recovery-code";
// Confirms, with a passkey's assertion, a passkey enrolled after a recovery.
inline constexpr std::string_view CONFIRM_ENROLLMENT_PATH = "/api/security/enrollment/confirm";
inline constexpr std::size_t MAX_PASSKEY_LABEL_CHARS = 64;

struct SecurityRouteOptions {
  // The signed-in principal of a request, or none.
  std::function<std::optional<Principal>(const HttpRequest&)> resolve_principal;
  // (request, the body's "csrf") -> whether the anti-forgery value holds.
  std::function<bool(const HttpRequest&, std::string_view)> check_csrf;
  std::function<bool(const HttpRequest&)> check_origin;
  // The answer to a page view without a session.
  std::function<HttpResponse(const HttpRequest&)> unauthenticated_response;
  // The cookie whose value the page embeds as its anti-forgery value.
  std::string session_cookie_name;
  // Given: the value the page embeds instead (org mode derives it from the
  // session id, which the page must never carry).
  std::function<std::string(const HttpRequest&)> page_csrf;
  // With nav_items: the shell's header offers sign-out.
  bool offer_sign_out = false;
  // Read per request, so a changed setting applies to the next one.
  std::shared_ptr<LiveStepUpConfig> step_up;
  // The origin ceremonies must come from; a trailing "/" is dropped.
  std::function<std::string()> issuer_url;
  std::pair<std::string, std::string> back_link{"/connect", "Back to connections"};
  std::optional<std::string> dev_unseparated_notice;
  // Given: the page is wrapped in the shared shell, without the back link.
  std::optional<std::vector<NavItem>> nav_items;
  // (confirmed, reason); blocks while a person is asked. None: a first
  // enrolment passes on the session alone.
  std::function<ChannelOutcome()> confirm_first_enrollment;
  // Asked on the loop before a first passkey: the answer to send instead
  // (org mode's re-login at the identity provider), or none to go on.
  std::function<std::optional<HttpResponse>(const HttpRequest&, const Principal&)> first_enrollment_gate;
  // (shown, reason); blocks while a person is asked. None: the code goes
  // back in the enrolment's answer.
  std::function<ChannelOutcome(std::string_view)> deliver_recovery_code;
  // The sign-ins that can approve not yet seen, as shown to this request's
  // session (which may count them as seen); none: only the audit's newest.
  std::function<std::vector<ApprovingSignIns::Row>(const HttpRequest&)> kept_sign_ins;
  // Where the two blocking calls run; none: the prompt pool.
  std::shared_ptr<WorkerPool> workers;
  // Times the challenge stores; none: the system clock.
  std::shared_ptr<const Clock> clock;
};

// The seven routes with their own challenge stores. Throws InvalidValueError
// when a callable, the cookie name or the step-up record is missing.
std::vector<Route> build_routes(SecurityRouteOptions options);

// Local mode's set from a route context: the local principal for a live
// session, the local session checks, the 401 sign-in page, "cv_session",
// the companion's confirmation, and its delivery of the recovery code on a
// packaged build. Mounts nothing without a step-up record with a
// relying-party id. `dev_notice` yields the developer-override notice (it
// lives with the daemon's separation checks, which this library cannot see).
LocalRouteGroup local_security_routes(std::function<std::optional<std::string>()> dev_notice = {});

}  // namespace corvane::web
