// The step-up parts the signed-in local page routes share: the banner that
// asks for enrolment or says step-up is off, and the check of an assertion
// sent back in a step-up round trip.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "corvane/principal.hpp"
#include "corvane/web/http/http_message.hpp"

namespace corvane::web {

class StepUpChallengeStore;
struct StepUpConfig;

// The enrolment banner and the switch-off notice joined by a space, each
// when present; none when neither is.
std::optional<std::string> step_up_banner(const StepUpConfig& config);

// Verifies a step-up assertion of `principal` (the local person by
// default): none when it passes, else 400 "step_up_expired" (no matching
// challenge) or 401 with the verifier's message.
std::optional<HttpResponse> step_up_assertion_refusal(const StepUpConfig& config, std::string_view origin,
                                                      std::string_view subject, std::string_view fingerprint,
                                                      const nlohmann::json& assertion,
                                                      StepUpChallengeStore& challenges,
                                                      const Principal& principal = LOCAL_PRINCIPAL);

}  // namespace corvane::web
