// The local-mode hooks that put a question or a recovery code in front of
// the person at the desktop by way of the companion. A missing or declining
// companion is an answer with a reason, never an exception: the security
// page and the control channel pass the reason on to the person.
#include "corvane/web/step_up/companion_hooks.hpp"

#include "corvane/logging/logging.hpp"
#include "corvane/platform.hpp"
#include "corvane/call/principal.hpp"
#include "corvane/install/privilege_separation.hpp"
#include "corvane/web/step_up/step_up.hpp"
#include "corvane/web/step_up/step_up_config.hpp"
#include "corvane/web/step_up/webauthn_store.hpp"

namespace corvane::web {
namespace {

std::shared_ptr<spdlog::logger> log() { return get_logger("corvane.web_server"); }

}  // namespace

ChannelOutcome confirm_first_passkey_enrollment() {
  // A packaged build never reads the override: on a person's install an
  // environment variable must not replace the companion's question.
  if (!is_bundled() && dev_allows_unseparated()) {
    log()->warn(
        "{} is set on this non-packaged install: enrolling a first passkey without asking the companion to confirm "
        "it.",
        DEV_ALLOW_UNSEPARATED_ENV);
    return {true, ""};
  }
  auto [confirmed, reason] = request_enrollment_confirmation();
  if (!confirmed && !is_bundled()) {
    // The reason names the companion program already; the override is the
    // other way on a checkout.
    reason += " On a source checkout you can also set ";
    reason += DEV_ALLOW_UNSEPARATED_ENV;
    reason += "=1 for local development.";
  }
  return {confirmed, std::move(reason)};
}

ChannelOutcome present_recovery_code(std::string_view code) { return send_recovery_code(code); }

// The new code becomes live only after the person confirmed the reissue and
// acknowledged the dialog that showed it; until then the old one still works.
// Not while a passkey is enrolled: the code removes every passkey, and a
// dialog is answered by any program of the person's account, so then only
// the passkey (on the security page) may ask for one.
ChannelOutcome reissue_local_recovery_code() {
  if (has_credentials(LOCAL_PRINCIPAL)) return {false, std::string(RECOVERY_NEEDS_PASSKEY)};
  auto [confirmed, reason] = request_recovery_confirmation();
  if (!confirmed) {
    return {false, reason.empty() ? "the companion did not confirm a new recovery code" : std::move(reason)};
  }
  const std::string code = mint_recovery_code();
  auto [shown, show_reason] = send_recovery_code(code);
  if (!shown) {
    return {false, show_reason.empty() ? "the companion could not show the recovery code" : std::move(show_reason)};
  }
  store_recovery_code(LOCAL_PRINCIPAL, code);
  return {true, ""};
}

std::string local_enrollment_state(const std::shared_ptr<LiveStepUpConfig>& step_up) {
  if (!step_up) return "ok";
  const auto config = step_up->current();  // one view of both flags
  if (!config->required()) return "ok";
  return has_credentials(LOCAL_PRINCIPAL) ? "ok" : "pending";
}

}  // namespace corvane::web
