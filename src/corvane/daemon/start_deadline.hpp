// How long a start may wait on a data directory that stopped answering.
// A file call on a network share or FUSE mount that went away blocks in the
// kernel and nothing interrupts it, so a start held by one would never
// serve and never say why. The start runs on a thread of its own; the
// process's main thread waits on this deadline and ends the process when it
// fires.
//
// The clock runs only while the data directory does not answer: a thread
// of its own looks at the directory again and again (a stat and a statvfs,
// which a stalled mount holds like any other call), and the deadline fires
// once one such look has given nothing for the limit while the start is
// unfinished. A start that is slow for any other reason (a prompt, a
// network, a busy machine) is never ended by it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

namespace corvane::daemon {

// How often the directory is looked at while the start runs.
inline constexpr std::chrono::milliseconds START_PROBE_INTERVAL{1000};

class StartDeadline {
 public:
  // One look at `directory`; whatever it answers (even that it does not
  // exist) counts as an answer. Must own what it touches: after a stall it
  // runs on without anyone waiting for it.
  using Probe = std::function<void(const std::filesystem::path& directory)>;

  explicit StartDeadline(std::chrono::milliseconds limit, Probe probe = probe_directory,
                         std::chrono::milliseconds interval = START_PROBE_INTERVAL);
  // Stops looking; a look the system still holds is left to end whenever
  // the kernel lets it go.
  ~StartDeadline();
  StartDeadline(const StartDeadline&) = delete;
  StartDeadline& operator=(const StartDeadline&) = delete;

  // From the start's thread, once: the start uses `directory` from now on,
  // and the clock may run from here.
  void watch(std::filesystem::path directory);
  // From the start's thread: the start finished (it serves, or it ended).
  void finished();
  // Blocks until finished() (true), or until a look at the watched
  // directory has given nothing for the limit while the start had not
  // finished (false).
  bool wait();

  // The watched directory (empty before watch()).
  std::filesystem::path directory() const;
  std::chrono::milliseconds limit() const { return limit_; }

  // stat and statvfs on `directory`.
  static void probe_directory(const std::filesystem::path& directory);

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::chrono::milliseconds limit_;
};

}  // namespace corvane::daemon
