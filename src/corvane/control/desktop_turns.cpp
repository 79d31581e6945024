/*
 * Lines callers up by numbered ticket: each waits until serving_ reaches its own, and tickets
 * whose callers timed out are stepped over.
 */
#include "corvane/control/desktop_turns.hpp"

#include <algorithm>

namespace corvane::web {

bool DesktopTurns::take(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  if (!turn_.wait_for(lock, wait, [&] { return !busy_ && serving_ == ticket; })) {
    // Those behind must not wait for a caller that left the line.
    given_up_.push_back(ticket);
    skip_given_up();
    lock.unlock();
    turn_.notify_all();
    return false;
  }
  // serving_ stays on this ticket until give_back() moves it on.
  busy_ = true;
  return true;
}

void DesktopTurns::give_back() {
  {
    std::lock_guard lock(mutex_);
    busy_ = false;
    ++serving_;
    skip_given_up();
  }
  turn_.notify_all();
}

void DesktopTurns::skip_given_up() {
  // Searches again after each step, since neighbours may both have left: serving_ at 3 with 4 and
  // 3 given up ends at 5.
  for (auto found = std::find(given_up_.begin(), given_up_.end(), serving_); found != given_up_.end();
       found = std::find(given_up_.begin(), given_up_.end(), serving_)) {
    given_up_.erase(found);
    ++serving_;
  }
}

}  // namespace corvane::web
