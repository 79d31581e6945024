/*
 * Keeps one call's time budget as a deadline on a monotonic clock and makes it reachable through a
 * thread-local pointer that scopes swap in and put back. The free functions read that pointer, so
 * they answer for the calling thread only, and another thread must be given the shared budget
 * itself. Pausing hides the time left, and the last resume moves the deadline later. The wait loop
 * at the end takes its own deadline and does not consult the budget.
 */
#include "corvane/call/call_budget.hpp"

#include <algorithm>

#include "corvane/call/cancel_token.hpp"
#include "corvane/clock.hpp"

namespace corvane {

namespace {

thread_local std::shared_ptr<CallBudget> t_budget;

// How often a wait looks at the stop and the call's cancellation: nothing
// notifies a condition variable of either.
constexpr std::chrono::milliseconds INTERRUPT_CHECK{50};

}  // namespace

// The deadline is computed from clock_, so clock_ must stay declared before deadline_ in the
// class.
CallBudget::CallBudget(std::string service, std::chrono::milliseconds time, std::shared_ptr<const Clock> clock)
    : service_(std::move(service)),
      time_(time),
      clock_(clock ? std::move(clock) : system_clock()),
      deadline_(clock_->monotonic() + std::chrono::duration<double>(time).count()) {}

std::optional<std::chrono::milliseconds> CallBudget::left() const {
  std::lock_guard lock(mutex_);
  if (paused_ > 0) return std::nullopt;
  // The cast drops fractions of a millisecond: 1.2345 s left reads as 1234 ms, and 0.4 ms left
  // already reads as zero.
  return std::chrono::milliseconds(static_cast<std::int64_t>((deadline_ - clock_->monotonic()) * 1000.0));
}

void CallBudget::pause() {
  std::lock_guard lock(mutex_);
  // Pauses may overlap, so only the first one notes the time.
  if (paused_++ == 0) paused_at_ = clock_->monotonic();
}

void CallBudget::resume() {
  std::lock_guard lock(mutex_);
  // The time waited is given back, so the call resumes with what it had.
  if (paused_ > 0 && --paused_ == 0) deadline_ += clock_->monotonic() - paused_at_;
}

call_budget_scope::call_budget_scope(std::shared_ptr<CallBudget> budget) : previous_(std::move(t_budget)) {
  t_budget = std::move(budget);
}

call_budget_scope::call_budget_scope(std::string service, std::chrono::milliseconds time)
    : call_budget_scope(std::make_shared<CallBudget>(std::move(service), time)) {}

call_budget_scope::~call_budget_scope() { t_budget = std::move(previous_); }

// Holds the budget itself, so the destructor resumes the one it paused even if the thread's
// current budget has changed since.
call_budget_pause::call_budget_pause() : budget_(t_budget) {
  if (budget_) budget_->pause();
}

call_budget_pause::~call_budget_pause() {
  if (budget_) budget_->resume();
}

std::shared_ptr<CallBudget> current_call_budget() { return t_budget; }

std::optional<std::chrono::milliseconds> call_time_left() {
  return t_budget ? t_budget->left() : std::nullopt;
}

std::string call_service() { return t_budget ? t_budget->service() : std::string(); }

std::chrono::milliseconds call_budget_time() { return t_budget ? t_budget->time() : std::chrono::milliseconds(0); }

namespace {

std::string not_answered_text(const std::string& service, const std::string& limit, bool may_have_acted) {
  const std::string who = service.empty() ? "The service" : service;
  if (may_have_acted) {
    return who + " did not answer " + limit + ", so Corvane cannot tell whether the change was made. Check in " +
           (service.empty() ? std::string("the service") : service) + " before calling the tool again.";
  }
  return who + " did not answer " + limit + ", so this call was stopped. Try again later.";
}

}  // namespace

std::string out_of_time_text(const std::string& service, std::chrono::milliseconds budget, bool may_have_acted) {
  return not_answered_text(
      service, "within the " + std::to_string(budget.count() / 1000) + " seconds one call may spend on it",
      may_have_acted);
}

std::string request_timed_out_text(const std::string& service, std::chrono::milliseconds timeout,
                                   bool may_have_acted) {
  // Rounds up, so 1500 ms reads as 2 seconds and a limit under a second never reads as 0.
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(timeout).count();
  return not_answered_text(service, "within " + std::to_string(seconds) + " seconds", may_have_acted);
}

// The caller holds `lock` on entry, and `done` runs under it. It is tested before the interrupt
// and the deadline, so a result already there is returned even when the time has passed.
bool wait_interruptibly(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                        std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done) {
  for (;;) {
    if (done()) return true;
    throw_if_interrupted();
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // Sleeps 50 ms at most, or less when the deadline is nearer; an early wake-up only repeats the
    // checks.
    changed.wait_until(lock, std::min(deadline, now + INTERRUPT_CHECK));
  }
}

}  // namespace corvane
