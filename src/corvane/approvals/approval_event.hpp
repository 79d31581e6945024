// The one-shot event a pending approval's waiters block on: the popup thread
// showing a card waits on its UI-step event, the gate's hold window on its
// finalize event.
//
// Deadlines are measured on an injected Clock, not on the steady clock, so a
// test can move time by hand. A waiter sleeps on its condition variable for
// the time the clock says is left and re-reads the clock whenever it wakes. A
// real clock wakes it by itself; whoever moves a manual clock calls poke()
// (PendingApprovalRegistry::notify_clock_advanced pokes every live approval)
// so waiters see the new time at once and no test ever sleeps.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace corvane {

class Clock;

class ApprovalEvent {
 public:
  ApprovalEvent() = default;
  ApprovalEvent(const ApprovalEvent&) = delete;
  ApprovalEvent& operator=(const ApprovalEvent&) = delete;

  bool is_set() const { return set_.load(std::memory_order_acquire); }

  // Blocks until the event is set.
  void wait() const;

  // Blocks until the event is set or `timeout_seconds` have passed on
  // `clock`'s monotonic time; returns whether it is set. A timeout of zero
  // (or less) only tests the event.
  bool wait_for(double timeout_seconds, const Clock& clock) const;

  // Wakes every waiter to re-read its clock; the event stays as it is.
  void poke() const;

  // Sets the event for good and wakes every waiter.
  void set();

  // How many threads are blocked in wait or wait_for right now; lets a test
  // know a waiter has arrived instead of sleeping and hoping.
  std::size_t waiters() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::atomic<bool> set_{false};
  mutable std::size_t waiters_ = 0;  // guarded by mutex_
};

}  // namespace corvane
