// The step-up primitives: a challenge is stored together with the
// fingerprint of the decision it was issued for, so an assertion made for one
// answer (or one batch) can never release another.
#include "corvane/web/step_up/step_up_decide.hpp"

#include <nlohmann/json.hpp>

#include "corvane/call/principal.hpp"
#include "corvane/web/step_up/step_up.hpp"
#include "corvane/web/step_up/webauthn_ceremonies.hpp"

namespace corvane::web {

std::optional<std::string> begin_step_up(const Principal& principal, std::string_view rp_id,
                                         std::string_view subject_key, std::string_view fingerprint,
                                         StepUpChallengeStore& challenges) {
  if (rp_id.empty()) return std::nullopt;
  std::optional<WebAuthnOptions> options = begin_assertion(principal, rp_id);
  if (!options) return std::nullopt;
  challenges.put(principal.id, subject_key, std::move(options->challenge), std::string(fingerprint));
  return std::move(options->json);
}

void verify_step_up(const Principal& principal, std::string_view rp_id, std::string_view origin,
                    std::string_view subject_key, std::string_view fingerprint, const nlohmann::json& assertion,
                    StepUpChallengeStore& challenges) {
  // Popped before anything is checked: a failed attempt spends the challenge
  // too, so an assertion cannot be retried against it.
  std::optional<StepUpChallenge> stored = challenges.pop(principal.id, subject_key);
  if (!stored || stored->fingerprint != fingerprint) {
    throw StepUpExpired("No live passkey challenge matches this decision; start it again.");
  }
  verify_assertion(principal, assertion, stored->challenge, rp_id, origin);
}

}  // namespace corvane::web
