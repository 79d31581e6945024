// The log file's own writer; see log_file_sink.hpp.
#include "corvane/daemon/log_file_sink.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <string>
#include <thread>

#include "corvane/files/file_handle.hpp"

namespace corvane::daemon {

struct LogFileSink::State {
  std::filesystem::path path;
  std::size_t queue_bytes = 0;

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> lines;
  std::size_t queued_bytes = 0;
  bool writing = false;          // the thread holds lines it took
  bool ending = false;           // the sink is gone
  std::size_t dropped = 0;       // in all
  std::size_t dropped_unsaid = 0;  // not yet said in the file

  // The thread's own.
  FileHandle file;

  void write_line(const std::string& line) {
    if (file.get() < 0) {
      file.reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
      if (file.get() < 0) return;
      struct stat st {};
      if (::fstat(file.get(), &st) == 0 && (st.st_mode & 0077) != 0) (void)::fchmod(file.get(), 0600);
    }
    std::size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::write(file.get(), line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a full disk: the line is lost, as a logging library loses it
      done += static_cast<std::size_t>(n);
    }
  }

  void run() {
    pthread_setname_np(pthread_self(), "log-file");
    for (;;) {
      std::deque<std::string> batch;
      std::size_t unsaid = 0;
      {
        std::unique_lock lock(mutex);
        writing = false;
        changed.notify_all();
        changed.wait(lock, [&] { return !lines.empty() || ending; });
        if (lines.empty()) return;
        batch.swap(lines);
        queued_bytes = 0;
        unsaid = dropped_unsaid;
        dropped_unsaid = 0;
        writing = true;
      }
      for (const auto& line : batch) write_line(line);
      if (unsaid > 0) {
        write_line(std::to_string(unsaid) + " log line(s) were dropped while this file did not take them.\n");
      }
    }
  }
};

LogFileSink::LogFileSink(std::filesystem::path path, std::size_t queue_bytes) : state_(std::make_shared<State>()) {
  state_->path = std::move(path);
  state_->queue_bytes = queue_bytes;
  // Born with every signal blocked: logging starts before the daemon
  // blocks its stop signals, and one delivered here would end the process
  // instead of stopping it.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  try {
    // Detached: a write held by a mount that stopped answering must keep
    // nothing else waiting, the stop least of all.
    std::thread([state = state_] { state->run(); }).detach();
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

LogFileSink::~LogFileSink() {
  {
    std::lock_guard lock(state_->mutex);
    state_->ending = true;
  }
  state_->changed.notify_all();
}

void LogFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  std::string line(formatted.data(), formatted.size());
  {
    std::lock_guard lock(state_->mutex);
    if (state_->queued_bytes + line.size() > state_->queue_bytes) {
      ++state_->dropped;
      ++state_->dropped_unsaid;
      return;
    }
    state_->queued_bytes += line.size();
    state_->lines.push_back(std::move(line));
  }
  state_->changed.notify_all();
}

bool LogFileSink::drain(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->lines.empty() && !state_->writing; });
}

std::size_t LogFileSink::dropped() const {
  std::lock_guard lock(state_->mutex);
  return state_->dropped;
}

}  // namespace corvane::daemon
