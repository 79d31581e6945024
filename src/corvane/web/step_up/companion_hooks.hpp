// The local-mode hooks through which the security routes and the daemon's
// control channel reach the person at the desktop, by way of the companion.
// Each may block its caller up to 95 s (190 s for a reissue) and is never
// called on the event loop.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "corvane/control/control_channel_clients.hpp"

namespace corvane::web {

class LiveStepUpConfig;

// The companion confirms a first passkey (a non-packaged build with the
// developer override skips the question, with a warning).
ChannelOutcome confirm_first_passkey_enrollment();
// Shows a new recovery code at the companion; (shown, reason) unchanged.
ChannelOutcome present_recovery_code(std::string_view code);
// Confirm, mint, show, then store: a new code is live only once shown.
ChannelOutcome reissue_local_recovery_code();
// "pending" when step-up is on, requires a passkey and the local principal
// has none enrolled; "ok" otherwise (also for a null step-up).
std::string local_enrollment_state(const std::shared_ptr<LiveStepUpConfig>& step_up);

}  // namespace corvane::web
