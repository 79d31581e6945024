// How many connections the web server keeps open at once, and the throttle
// on log lines for conditions that recur with every accept (the cap reached,
// an accept failing for want of descriptors), so a flood of clients cannot
// also flood the log.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

namespace corvane::web {

// Descriptors left to the daemon's own files, its connections to services
// and its control channel when the cap comes from the descriptor limit.
inline constexpr std::size_t RESERVED_DESCRIPTORS = 256;

// `configured` when it is not 0; else the soft descriptor limit less
// RESERVED_DESCRIPTORS (less a quarter of a limit too small for that).
std::size_t connection_cap(std::size_t configured);
// The same, for a given soft descriptor limit.
std::size_t connection_cap_for(std::size_t descriptor_limit);

// A log line for a condition that may recur many times a second: due the
// first time, then at most once per interval, carrying the count of the
// occurrences in between.
class ThrottledReport {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  explicit ThrottledReport(std::chrono::steady_clock::duration interval = std::chrono::minutes(1),
                           Now now = std::chrono::steady_clock::now);

  // Records one occurrence. When a line is due now, the number of
  // occurrences it reports (this one and every one since the last line).
  std::optional<std::size_t> due();

 private:
  std::chrono::steady_clock::duration interval_;
  Now now_;
  std::optional<std::chrono::steady_clock::time_point> last_;
  std::size_t occurrences_ = 0;
};

}  // namespace corvane::web
