// The step-up parts the local page routes share; see the header.
#include "corvane/web/step_up/step_up_checks.hpp"

#include "corvane/principal.hpp"
#include "corvane/web/http/route_support.hpp"
#include "corvane/web/step_up/step_up.hpp"
#include "corvane/web/step_up/step_up_config.hpp"
#include "corvane/web/step_up/step_up_decide.hpp"
#include "corvane/web/step_up/webauthn_store.hpp"

namespace corvane::web {

std::optional<std::string> step_up_banner(const StepUpConfig& config) {
  std::string banner;
  auto add = [&banner](const std::optional<std::string>& part) {
    if (!part || part->empty()) return;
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
                                                      StepUpChallengeStore& challenges,
                                                      const Principal& principal) {
  try {
    verify_step_up(principal, config.rp_id, origin, subject, fingerprint, assertion, challenges);
  } catch (const StepUpExpired&) {
    return error_reply(400, "step_up_expired");
  } catch (const WebAuthnError& error) {
    return error_reply(401, error.what());
  }
  return std::nullopt;
}

}  // namespace corvane::web
