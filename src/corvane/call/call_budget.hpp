// The time one tool call may spend on services, and the waits inside it.
// A call's requests share one budget, so a service that answers each
// request just inside its own time limit still cannot make a call last a
// multiple of it; the time the call waits on a person is not spent. Every
// wait of a call (a pause a service asked for, an answer of a local
// library, a local file) goes through wait_interruptibly, which ends when
// the call is cancelled or the daemon stops.
//
// The budget is made when the call arrives, so time it waits for a worker
// is spent too, and is shared: the dispatcher enters it around the call on
// its worker thread (thread-local, like the cancel token) and watches it
// from the event loop, answering a call whose time passed even while its
// worker is still held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "corvane/errors.hpp"

namespace corvane {

class Clock;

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

// One call's budget of `time` for its service work, from its making on
// `clock` (the system clock when none); `service` ("Slack", "Gmail") names
// it in the texts above. Safe to read from any thread.
class CallBudget {
 public:
  CallBudget(std::string service, std::chrono::milliseconds time, std::shared_ptr<const Clock> clock = nullptr);

  const std::string& service() const { return service_; }
  std::chrono::milliseconds time() const { return time_; }
  // The time the call may still spend (zero or less once spent); none while
  // it is paused.
  std::optional<std::chrono::milliseconds> left() const;
  // While paused (the call waits on a person) the budget is not spent.
  void pause();
  void resume();

 private:
  const std::string service_;
  const std::chrono::milliseconds time_;
  const std::shared_ptr<const Clock> clock_;
  mutable std::mutex mutex_;
  double deadline_;  // on the clock's monotonic seconds
  int paused_ = 0;
  double paused_at_ = 0;
};

// Makes `budget` the calling thread's; nests, and restores the previous
// budget on exit. The second form makes a budget of its own.
class call_budget_scope {
 public:
  explicit call_budget_scope(std::shared_ptr<CallBudget> budget);
  call_budget_scope(std::string service, std::chrono::milliseconds time);
  ~call_budget_scope();
  call_budget_scope(const call_budget_scope&) = delete;
  call_budget_scope& operator=(const call_budget_scope&) = delete;

 private:
  std::shared_ptr<CallBudget> previous_;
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
  std::shared_ptr<CallBudget> budget_;
};

// The calling thread's budget; none outside one.
std::shared_ptr<CallBudget> current_call_budget();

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

// The same for one request whose own time-out (`timeout`, shorter than
// what the call had left) passed: "<service> did not answer within <n>
// seconds, so this call was stopped. Try again later."
std::string request_timed_out_text(const std::string& service, std::chrono::milliseconds timeout,
                                   bool may_have_acted);

// Waits on `changed` until `done` holds or `deadline` passes, and returns
// whether `done` holds. Throws StoppingError once the daemon stops and
// CallCancelledError once the thread's call is cancelled, within a
// fraction of a second of either, whatever notifies `changed`.
bool wait_interruptibly(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                        std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done);

}  // namespace corvane
