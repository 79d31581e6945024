// The daemon's log file as a log output that never blocks the thread that
// logs. Lines are queued and a thread of the file's own appends them; on a
// disk or network share that stopped answering only that thread waits in
// the kernel, while the event loop, the workers and the stop go on. Lines
// that come while the queue is full are dropped and counted, and the file
// says how many once it takes lines again. The thread is never joined: it
// ends once its queue is empty and the sink is gone, or with the process.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>

namespace corvane::daemon {

// Pending text past which further lines are dropped.
inline constexpr std::size_t LOG_FILE_QUEUE_BYTES = 4 * 1024 * 1024;

class LogFileSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Appends to `path` (created 0600; an existing file is tightened to 0600).
  explicit LogFileSink(std::filesystem::path path, std::size_t queue_bytes = LOG_FILE_QUEUE_BYTES);
  // Lets the thread end once it has written what is queued; never waits.
  ~LogFileSink() override;

  // Waits up to `limit` for every queued line to be written; false when the
  // file did not take them in time.
  bool drain(std::chrono::milliseconds limit);
  // Lines dropped so far because the queue was full.
  std::size_t dropped() const;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  // The thread writes as lines come; a flush never waits on the file.
  void flush_() override {}

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace corvane::daemon
