// The step-up parts the page routes share; see the header.
#include "corvane/web/step_up/step_up_checks.hpp"

#include "corvane/call/principal.hpp"
#include "corvane/web/http/route_support.hpp"
#include "corvane/web/step_up/step_up.hpp"
#include "corvane/web/step_up/step_up_config.hpp"
#include "corvane/web/step_up/step_up_decide.hpp"
#include "corvane/web/step_up/webauthn_store.hpp"

namespace corvane::web {
namespace {

constexpr std::string_view ENROLL_URL = "/security";

}  // namespace

std::optional<std::string> step_up_banner(const StepUpConfig& config) {
  std::string banner;
  auto add = [&banner](const std::optional<std::string>& part) {
    if (!part || part->empty()) return;
    if (!banner.empty()) banner += " ";
    banner += *part;
  };
  add(config.local_enrollment_banner(has_credentials(LOCAL_PRINCIPAL)));
  add(step_up_disabled_notice(LOCAL_PRINCIPAL));
  add(enrollment_after_recovery_notice(LOCAL_PRINCIPAL));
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

std::optional<HttpResponse> step_up_challenge(const StepUpConfig& config, const Principal& principal,
                                              std::string_view subject, std::string_view fingerprint,
                                              StepUpChallengeStore& challenges,
                                              const std::optional<std::string>& relogin_url,
                                              const std::optional<std::string>& batch_id) {
  nlohmann::ordered_json body{{"error", "step_up_required"}};
  if (batch_id) body["batch_id"] = *batch_id;
  const auto options = begin_step_up(principal, config.rp_id, subject, fingerprint, challenges);
  if (options) body["webauthn_options"] = nlohmann::ordered_json::parse(*options);
  if (config.require_passkey) {
    if (!options) {
      return json_reply(403,
                        nlohmann::ordered_json{{"error", "passkey_enrollment_required"}, {"enroll_url", ENROLL_URL}});
    }
  } else if (relogin_url) {
    body["idp_stepup_url"] = *relogin_url;
  }
  if (!options && !body.contains("idp_stepup_url")) return std::nullopt;
  return json_reply(428, body);
}

std::optional<HttpResponse> step_up_answer(const StepUpConfig& config, std::string_view origin,
                                           const Principal& principal, std::string_view subject,
                                           std::string_view fingerprint, const nlohmann::json* assertion,
                                           StepUpChallengeStore& challenges,
                                           const std::optional<std::string>& relogin_url) {
  if (assertion) {
    return step_up_assertion_refusal(config, origin, subject, fingerprint, *assertion, challenges, principal);
  }
  return step_up_challenge(config, principal, subject, fingerprint, challenges, relogin_url);
}

}  // namespace corvane::web
