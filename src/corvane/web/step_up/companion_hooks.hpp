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
// The refusal of a reissue while a passkey is enrolled.
inline constexpr std::string_view RECOVERY_NEEDS_PASSKEY =
    "a passkey is enrolled on this install, so a new recovery code needs that passkey: open Corvane's security "
    "page (Passkeys) and choose \"New recovery code\". Lost every passkey? The recovery code you already have "
    "removes them";
// Confirm, mint, show, then store: a new code is live only once shown.
// Refused, asking nothing, while a passkey is enrolled.
ChannelOutcome reissue_local_recovery_code();
// "pending" when step-up is on, requires a passkey and the local principal
// has none enrolled; "ok" otherwise (also for a null step-up).
std::string local_enrollment_state(const std::shared_ptr<LiveStepUpConfig>& step_up);

}  // namespace corvane::web
