// Work on one untrusted document in a child process with a bound on what it
// may cost: a ceiling on its processor time and a deadline on the clock.
//
// poppler offers no hook to stop a page part-way, and the work a page asks
// for has no bound of its own: text drawn off the page counts towards no
// character cap, so one page of a few hundred kilobytes can keep a worker
// busy for seconds, on the gated call's path before the card. A forked child
// can be stopped at any instruction: the kernel ends it when its CPU time
// passes the ceiling, and the parent kills it at the deadline (a child that
// waits instead of computing). Its memory is its own copy, so a child
// stopped mid-page leaves nothing half-changed behind.
//
// The child runs only the given work: no logging, no locks of the parent,
// and it ends with _exit. POSIX only.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace corvane::documents {

struct ChildLimits {
  // Processor time the child may use, user and system together.
  std::chrono::milliseconds cpu_time;
  // Time on the clock until the child is killed, for a child that stalls.
  std::chrono::milliseconds wall_time;
  // The most text the work may return.
  std::size_t max_output_bytes;
};

// The text `work` returns, computed in a child process. Throws RuntimeError
// when it does not come back whole: the work threw (with its message), the
// child passed a limit or ended abnormally, or no child could be started.
std::string run_in_bounded_child(const std::function<std::string()>& work, const ChildLimits& limits);

}  // namespace corvane::documents
