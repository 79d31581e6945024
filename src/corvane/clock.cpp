/*
 * Reads the steady clock as seconds in a double and the system clock for timestamps, through one
 * shared instance built on first use.
 */
#include "corvane/clock.hpp"

namespace corvane {

double SystemClock::monotonic() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::chrono::system_clock::time_point SystemClock::now() const {
  return std::chrono::system_clock::now();
}

std::shared_ptr<const Clock> system_clock() {
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

}  // namespace corvane
