// The two step-up ceremony primitives every decision-time passkey check
// shares (the decide routes, the security page's removals and enrolments,
// the settings page's sensitive actions): begin stores a challenge bound to
// a fingerprint of exactly what is being decided, verify takes it out once.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "corvane/errors.hpp"

namespace corvane {
struct Principal;
}

namespace corvane::web {

class StepUpChallengeStore;

// No live challenge matches: none stored, expired, or another fingerprint.
// Answered 400 {"error": "step_up_expired"}.
class StepUpExpired : public InvalidValueError {
 public:
  using InvalidValueError::InvalidValueError;
};

// Assertion options as JSON text, or none when `rp_id` is empty or the
// principal has no passkey. With options, the challenge is stored with the
// fingerprint under (principal id, subject key), replacing an earlier one.
std::optional<std::string> begin_step_up(const Principal& principal, std::string_view rp_id,
                                         std::string_view subject_key, std::string_view fingerprint,
                                         StepUpChallengeStore& challenges);

// Takes the stored challenge out (single use) and verifies the assertion.
// Throws StepUpExpired, or WebAuthnError from the verifier (answered 401
// with its message).
void verify_step_up(const Principal& principal, std::string_view rp_id, std::string_view origin,
                    std::string_view subject_key, std::string_view fingerprint,
                    const nlohmann::json& assertion, StepUpChallengeStore& challenges);

}  // namespace corvane::web
