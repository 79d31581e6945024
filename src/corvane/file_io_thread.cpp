/*
 * Runs blocking jobs on a detached worker thread while the caller waits only as long as they keep
 * reporting progress. Both sides share one State: run queues a job and waits, the worker takes
 * jobs in order and executes them outside the lock, and each progress call renews the deadline. A
 * wait that ends in an exception is kept in gave_up, which later run calls rethrow and which makes
 * progress return false to the job.
 */
#include "corvane/file_io_thread.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "corvane/call_budget.hpp"

namespace corvane {

struct FileIoThread::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::function<void(State&)>> jobs;
  std::chrono::steady_clock::time_point last_progress;
  bool ending = false;           // no more jobs will come
  std::exception_ptr gave_up;    // why the caller stopped waiting, once it did
};

namespace {

std::atomic<std::int64_t> g_stall_limit_ms{std::chrono::milliseconds(LOCAL_FILE_STALL_LIMIT).count()};

}  // namespace

std::chrono::milliseconds local_file_stall_limit() { return std::chrono::milliseconds(g_stall_limit_ms.load()); }

void set_local_file_stall_limit_for_tests(std::chrono::milliseconds limit) { g_stall_limit_ms.store(limit.count()); }

FileIoThread::FileIoThread(std::chrono::milliseconds stall_limit)
    : state_(std::make_shared<State>()), stall_limit_(stall_limit) {
  // Detached: nothing may wait on a thread the kernel may never let go.
  std::thread([state = state_] {
    pthread_setname_np(pthread_self(), "local-file");
    for (;;) {
      std::function<void(State&)> job;
      {
        std::unique_lock lock(state->mutex);
        state->changed.wait(lock, [&] { return !state->jobs.empty() || state->ending; });
        // Ending alone does not stop the worker: jobs queued before the destructor ran are still
        // worked off first.
        if (state->jobs.empty()) return;
        job = std::move(state->jobs.front());
        state->jobs.pop_front();
      }
      job(*state);
    }
  }).detach();
}

FileIoThread::~FileIoThread() {
  {
    std::lock_guard lock(state_->mutex);
    state_->ending = true;
  }
  state_->changed.notify_all();
}

void FileIoThread::run(std::function<void(const Progress& progress)> job) {
  struct Outcome {
    bool done = false;
    std::exception_ptr error;
  };
  // Shared, since a caller that gives up returns while the worker may still write here.
  auto outcome = std::make_shared<Outcome>();
  std::unique_lock lock(state_->mutex);
  if (state_->gave_up) std::rethrow_exception(state_->gave_up);
  state_->jobs.push_back([outcome, job = std::move(job)](State& state) {
    const Progress progress = [&state] {
      std::lock_guard lock(state.mutex);
      state.last_progress = std::chrono::steady_clock::now();
      state.changed.notify_all();
      return !state.gave_up;
    };
    std::exception_ptr error;
    try {
      job(progress);
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(state.mutex);
    outcome->done = true;
    outcome->error = error;
    state.changed.notify_all();
  });
  // Restarts the clock under the lock, so time idle since an earlier job does not count as a
  // stall.
  state_->last_progress = std::chrono::steady_clock::now();
  state_->changed.notify_all();
  try {
    for (;;) {
      if (wait_interruptibly(lock, state_->changed, state_->last_progress + stall_limit_,
                             [&] { return outcome->done; })) {
        break;
      }
      // Progress may have moved the deadline during the wait, so it is worked out afresh.
      if (std::chrono::steady_clock::now() >= state_->last_progress + stall_limit_) {
        // Rounds up to whole seconds: 1,500 ms gives 2.
        const auto seconds = (stall_limit_.count() + 999) / 1000;
        throw FileStalledError(std::to_string(seconds));
      }
    }
  } catch (...) {
    state_->gave_up = std::current_exception();
    throw;
  }
  // Outside the try, so a job's own failure leaves gave_up unset and the thread usable.
  if (outcome->error) std::rethrow_exception(outcome->error);
}

void FileIoThread::post_final(std::function<void()> job) {
  {
    std::lock_guard lock(state_->mutex);
    // Nothing catches here: an exception from this job would end the process through
    // std::terminate.
    state_->jobs.push_back([job = std::move(job)](State&) { job(); });
  }
  state_->changed.notify_all();
}

}  // namespace corvane
