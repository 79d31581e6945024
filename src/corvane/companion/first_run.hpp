// The companion's first-run checks, on a thread of their own once its
// channel listens: complete the person's pending membership of the service
// group (behind the system's password prompt), then offer the first passkey
// enrolment when the daemon requires one and has none. Once per process: a
// new group membership only takes effect in a new login session.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/install/privilege_separation.hpp"

namespace corvane::companion {

inline constexpr int ENROLLMENT_ATTEMPTS = 5;
inline constexpr std::chrono::milliseconds ENROLLMENT_RETRY_INTERVAL{2000};
inline constexpr std::string_view FIRST_RUN_THREAD_NAME = "corvane-first-run";

// Unset members take the real machine's and daemon's.
struct FirstRunOptions {
  std::function<std::optional<Separation>()> separation;
  std::function<bool()> membership_pending;   // owner_membership_pending
  std::function<bool()> complete_membership;  // complete_per_user_separation
  std::function<std::string()> user_name;     // current_user_name
  // "ok" or "pending"; ChannelTransportError while nothing listens,
  // ControlChannelError for a refusal.
  std::function<std::string()> enrollment_state;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::chrono::milliseconds retry_interval = ENROLLMENT_RETRY_INTERVAL;
  // Opens a page through this process's channel; required.
  std::function<bool(std::string_view path)> open_page;
};

// Runs both checks on the calling thread; never throws.
void run_first_run_checks(const FirstRunOptions& options);

// Runs them on a detached thread named corvane-first-run, so a password
// prompt or a daemon still starting never holds up the icon or the channel.
void start_first_run_thread(FirstRunOptions options);

}  // namespace corvane::companion
