// The time one tool call may spend on services, and the waits inside it.
// A call's requests share one budget, so a service that answers each
// request just inside its own time limit still cannot make a call last a
// multiple of it; the time the call waits on a person is not spent. Every
// wait of a call (a pause a service asked for, an answer of a local
// library, a local file) goes through wait_interruptibly, which ends when
// the call is cancelled or the daemon stops.
//
// The budget is thread-local, like the cancel token: the dispatcher enters
// it around the call on its worker thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "corvane/errors.hpp"

namespace corvane {

struct CallBudgetState;

// What one call may spend on its service before the person's decision, and
// again after it.
inline constexpr std::chrono::seconds CALL_SERVICE_TIME{60};

// A call whose service took more than its budget. Its text names the
// service and, for a request that may have changed something, says that it
// may have happened.
class CallOutOfTimeError : public RefusalError {
 public:
  using RefusalError::RefusalError;
};

// A service asked to be called again later than the call can wait.
class ServiceBusyError : public RefusalError {
 public:
  using RefusalError::RefusalError;
};

// Gives the calling thread a budget of `time` for the call's service work;
// `service` ("Slack", "Gmail") names it in the texts above. Nests, and
// restores the previous budget on exit.
class call_budget_scope {
 public:
  call_budget_scope(std::string service, std::chrono::milliseconds time);
  ~call_budget_scope();
  call_budget_scope(const call_budget_scope&) = delete;
  call_budget_scope& operator=(const call_budget_scope&) = delete;

 private:
  CallBudgetState* previous_;
};

// While it lives, the call's budget is not spent (the call waits on a
// person). Does nothing outside a budget.
class call_budget_pause {
 public:
  call_budget_pause();
  ~call_budget_pause();
  call_budget_pause(const call_budget_pause&) = delete;
  call_budget_pause& operator=(const call_budget_pause&) = delete;

 private:
  std::chrono::steady_clock::time_point started_;
};

// The time the call may still spend (zero or less once spent); none
// outside a budget or while it is paused.
std::optional<std::chrono::milliseconds> call_time_left();
// The service the budget names; empty outside one.
std::string call_service();
// The budget's whole time, for the texts; zero outside one.
std::chrono::milliseconds call_budget_time();

// "<service> did not answer within the <n> seconds one call may spend on
// it, so this call was stopped. Try again later." For a request that may
// have changed something (`may_have_acted`) it says instead that the change
// may have been made and to check before calling again.
std::string out_of_time_text(const std::string& service, std::chrono::milliseconds budget, bool may_have_acted);

// Waits on `changed` until `done` holds or `deadline` passes, and returns
// whether `done` holds. Throws StoppingError once the daemon stops and
// CallCancelledError once the thread's call is cancelled, within a
// fraction of a second of either, whatever notifies `changed`.
bool wait_interruptibly(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                        std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done);

}  // namespace corvane
