// The start's deadline: a thread that looks at the data directory, and the
// main thread's wait on it.
#include "corvane/daemon/start_deadline.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace corvane::daemon {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Shared with the looking thread, which may outlive the deadline while the
// system holds its last look.
struct StartDeadline::State {
  std::mutex mutex;
  std::condition_variable changed;
  Probe probe;
  std::chrono::milliseconds interval{};
  fs::path directory;
  bool finished = false;
  bool closed = false;
  // When the look in progress began; none between looks.
  std::optional<Clock::time_point> looking_since;
};

StartDeadline::StartDeadline(std::chrono::milliseconds limit, Probe probe, std::chrono::milliseconds interval)
    : state_(std::make_shared<State>()), limit_(limit) {
  state_->probe = std::move(probe);
  state_->interval = interval;
}

StartDeadline::~StartDeadline() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  state_->changed.notify_all();
}

void StartDeadline::watch(fs::path directory) {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->directory.empty()) return;
    state_->directory = std::move(directory);
  }
  // The stop signals are the daemon's signal watcher's: this thread, which
  // a stalled look may keep past the start, never takes one.
  sigset_t stop_signals;
  sigset_t previous;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);
  // Detached: a look on a stalled mount holds its thread for good.
  std::thread([state = state_] {
    pthread_setname_np(pthread_self(), "start-deadline");
    std::unique_lock lock(state->mutex);
    while (!state->finished && !state->closed) {
      const fs::path looked_at = state->directory;
      state->looking_since = Clock::now();
      state->changed.notify_all();
      lock.unlock();
      state->probe(looked_at);
      lock.lock();
      state->looking_since.reset();
      state->changed.notify_all();
      state->changed.wait_for(lock, state->interval, [&state] { return state->finished || state->closed; });
    }
  }).detach();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void StartDeadline::finished() {
  {
    std::lock_guard lock(state_->mutex);
    state_->finished = true;
  }
  state_->changed.notify_all();
}

bool StartDeadline::wait() {
  std::unique_lock lock(state_->mutex);
  for (;;) {
    if (state_->finished) return true;
    if (!state_->looking_since) {
      state_->changed.wait(lock);
      continue;
    }
    const Clock::time_point until = *state_->looking_since + limit_;
    if (Clock::now() >= until) return false;
    state_->changed.wait_until(lock, until);
  }
}

fs::path StartDeadline::directory() const {
  std::lock_guard lock(state_->mutex);
  return state_->directory;
}

void StartDeadline::probe_directory(const fs::path& directory) {
  // stat may be answered from a cache the mount keeps; statvfs asks the
  // file system itself.
  struct stat status {};
  (void)::stat(directory.c_str(), &status);
  struct statvfs volume {};
  (void)::statvfs(directory.c_str(), &volume);
}

}  // namespace corvane::daemon
