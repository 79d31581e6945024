/*
 * Keeps a thread's budget in a heap-allocated state behind one thread-local pointer, which the
 * scopes swap in and out and the free functions read. Scopes and pauses must therefore end on the
 * thread that began them, in reverse order. The deadline is set on entry and moves only when a
 * pause ends. Waiting takes its own deadline and does not consult the budget.
 */
#include "corvane/call_budget.hpp"

#include <algorithm>

#include "corvane/cancel_token.hpp"

namespace corvane {

struct CallBudgetState {
  std::string service;
  std::chrono::milliseconds time{0};
  std::chrono::steady_clock::time_point deadline;
  int paused = 0;
};

namespace {


thread_local CallBudgetState* t_budget = nullptr;

// How often a wait looks at the stop and the call's cancellation: nothing
// notifies a condition variable of either.
constexpr std::chrono::milliseconds INTERRUPT_CHECK{50};

}  // namespace

call_budget_scope::call_budget_scope(std::string service, std::chrono::milliseconds time)
    : previous_(t_budget) {
  t_budget = new CallBudgetState{std::move(service), time, std::chrono::steady_clock::now() + time, 0};
}

call_budget_scope::~call_budget_scope() {
  delete t_budget;
  t_budget = previous_;
}

call_budget_pause::call_budget_pause() : started_(std::chrono::steady_clock::now()) {
  if (t_budget != nullptr) ++t_budget->paused;
}

// Only the pause that brings the count back to zero moves the deadline, so nested pauses are not
// credited twice. Pauses begun at 10 s and 15 s and ended at 30 s and 20 s turn a deadline of 60 s
// into 80 s.
call_budget_pause::~call_budget_pause() {
  if (t_budget == nullptr) return;
  // The time waited is given back, so the call resumes with what it had.
  if (--t_budget->paused == 0) t_budget->deadline += std::chrono::steady_clock::now() - started_;
}

std::optional<std::chrono::milliseconds> call_time_left() {
  if (t_budget == nullptr || t_budget->paused > 0) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(t_budget->deadline - std::chrono::steady_clock::now());
}

std::string call_service() { return t_budget == nullptr ? std::string() : t_budget->service; }

std::chrono::milliseconds call_budget_time() {
  return t_budget == nullptr ? std::chrono::milliseconds(0) : t_budget->time;
}

std::string out_of_time_text(const std::string& service, std::chrono::milliseconds budget, bool may_have_acted) {
  const std::string who = service.empty() ? "The service" : service;
  const std::string limit = "within the " + std::to_string(budget.count() / 1000) + " seconds one call may spend on it";
  if (may_have_acted) {
    return who + " did not answer " + limit + ", so Corvane cannot tell whether the change was made. Check in " +
           (service.empty() ? std::string("the service") : service) + " before calling the tool again.";
  }
  return who + " did not answer " + limit + ", so this call was stopped. Try again later.";
}

bool wait_interruptibly(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                        std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done) {
  for (;;) {
    // Checked first, so a result that is already there wins over a cancellation or a passed
    // deadline. The caller must hold `lock`, and `done` runs under it.
    if (done()) return true;
    throw_if_interrupted();
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    changed.wait_until(lock, std::min(deadline, now + INTERRUPT_CHECK));
  }
}

}  // namespace corvane
