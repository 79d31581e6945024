// Waiting on an approval's events against an injected clock.
#include "corvane/approvals/approval_event.hpp"

#include <algorithm>
#include <chrono>

#include "corvane/clock.hpp"

namespace corvane {
namespace {

// One sleep never exceeds this, so a huge timeout cannot overflow the
// condition variable's own deadline arithmetic.
constexpr double MAX_SLEEP_SECONDS = 3600.0;

// Counts the calling thread among the waiters while it holds `lock`'s scope.
class WaiterCount {
 public:
  explicit WaiterCount(std::size_t& count) : count_(count) { ++count_; }
  ~WaiterCount() { --count_; }
  WaiterCount(const WaiterCount&) = delete;
  WaiterCount& operator=(const WaiterCount&) = delete;

 private:
  std::size_t& count_;
};

}  // namespace

void ApprovalEvent::wait() const {
  std::unique_lock lock(mutex_);
  WaiterCount counted(waiters_);
  changed_.wait(lock, [this] { return is_set(); });
}

std::size_t ApprovalEvent::waiters() const {
  std::lock_guard lock(mutex_);
  return waiters_;
}

bool ApprovalEvent::wait_for(double timeout_seconds, const Clock& clock) const {
  if (is_set()) return true;
  if (!(timeout_seconds > 0.0)) return false;
  const double deadline = clock.monotonic() + timeout_seconds;
  std::unique_lock lock(mutex_);
  WaiterCount counted(waiters_);
  while (!is_set()) {
    // Read under the lock: poke() takes it too, so a clock moved before a
    // poke is always seen by the next pass of this loop.
    const double remaining = deadline - clock.monotonic();
    if (remaining <= 0.0) return false;
    changed_.wait_for(lock, std::chrono::duration<double>(std::min(remaining, MAX_SLEEP_SECONDS)));
  }
  return true;
}

void ApprovalEvent::poke() const {
  std::lock_guard lock(mutex_);
  changed_.notify_all();
}

void ApprovalEvent::set() {
  std::lock_guard lock(mutex_);
  set_.store(true, std::memory_order_release);
  changed_.notify_all();
}

}  // namespace corvane
