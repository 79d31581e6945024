// The first-run checks. A daemon started at the same login may not listen
// yet, so the enrolment query is retried a few times before it gives up
// without a word; a refusal (no step-up on this install) ends it at once.
#include "corvane/companion/first_run.hpp"

#include <pthread.h>

#include <exception>
#include <thread>

#include "corvane/control/control_channel_clients.hpp"
#include "corvane/daemon/separation_gates.hpp"
#include "corvane/logging/logging.hpp"

namespace corvane::companion {
namespace {

std::shared_ptr<spdlog::logger> log() { return get_logger("corvane.companion"); }

constexpr std::string_view PASSKEY_NEEDED =
    "Corvane requires a passkey and none is enrolled, so no approval can be released. Opening the security page "
    "to add one.";

FirstRunOptions with_defaults(FirstRunOptions o) {
  if (!o.separation) o.separation = [] { return corvane::separation(); };
  if (!o.membership_pending) o.membership_pending = [] { return daemon::owner_membership_pending(); };
  if (!o.complete_membership) o.complete_membership = [] { return daemon::complete_per_user_separation(); };
  if (!o.user_name) o.user_name = [] { return daemon::current_user_name(); };
  if (!o.enrollment_state) o.enrollment_state = [] { return web::enrollment_state(); };
  if (!o.sleep) o.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
  return o;
}

// Step 1 and 2: true when the person's session can reach the daemon.
bool membership_settled(const FirstRunOptions& o) {
  const auto marked = o.separation();
  if (marked && o.membership_pending() && o.complete_membership()) {
    log()->warn(
        "Added {} to the {} group. Group membership is evaluated when a session is created, so log out and back in "
        "before the approvals page or your MCP client can reach Corvane.",
        o.user_name(), marked->service_group);
  }
  // Pending still: this session cannot reach the daemon until a new login.
  return !o.membership_pending();
}

void offer_enrollment(const FirstRunOptions& o) {
  for (int attempt = 1; attempt <= ENROLLMENT_ATTEMPTS; ++attempt) {
    std::string state;
    try {
      state = o.enrollment_state();
    } catch (const web::ChannelTransportError&) {
      // Not listening yet: it may still be starting at login.
      if (attempt < ENROLLMENT_ATTEMPTS) {
        o.sleep(o.retry_interval);
        continue;
      }
      log()->info("Corvane is not running -- not checking whether a passkey is needed.");
      return;
    } catch (const std::exception& e) {
      log()->info("Corvane did not answer the passkey-enrollment query: {}", e.what());
      return;
    }
    if (state != "pending") return;
    log()->warn(PASSKEY_NEEDED);
    o.open_page("/security");
    return;
  }
}

}  // namespace

void run_first_run_checks(const FirstRunOptions& options) {
  try {
    const FirstRunOptions o = with_defaults(options);
    if (!membership_settled(o)) return;
    offer_enrollment(o);
  } catch (const std::exception& e) {
    log()->error("The companion's first-run checks failed: {}", e.what());
  }
}

void start_first_run_thread(FirstRunOptions options) {
  try {
    std::thread([options = std::move(options)] {
      // Linux refuses names past 15 bytes instead of cutting them.
      pthread_setname_np(pthread_self(), std::string(FIRST_RUN_THREAD_NAME.substr(0, 15)).c_str());
      run_first_run_checks(options);
    }).detach();
  } catch (const std::system_error& e) {
    log()->error("Could not start the companion's first-run checks: {}", e.what());
  }
}

}  // namespace corvane::companion
