#include "corvane/files/file_io_thread.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "corvane/call/call_budget.hpp"
#include "corvane/text/quoted_text.hpp"
#include "corvane/threads/worker_pool.hpp"

namespace corvane {

struct FileIoThread::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::function<void(State&)>> jobs;
  std::chrono::steady_clock::time_point last_progress;
  bool ending = false;           // no more jobs will come
  std::exception_ptr gave_up;    // why the caller stopped waiting, once it did
  bool counted_stalled = false;  // counted among the stalled file calls
  std::string path;
  // gave_up set, readable by the job without the mutex.
  std::atomic<bool> abandoned{false};
};

namespace {

// A file call not answered within this waits as a call waits on a person
// (WorkerPool::WaitingScope): its worker's place in its service's share goes
// to the calls queued behind it, so a folder that stopped answering holds
// up no other tool. Quick calls never get that far.
constexpr std::chrono::milliseconds SLOW_FILE_CALL{200};

// The running job's FileIoThread::State::abandoned, on the file's thread.
thread_local const std::atomic<bool>* t_abandoned = nullptr;

std::atomic<std::int64_t> g_stall_limit_ms{std::chrono::milliseconds(LOCAL_FILE_STALL_LIMIT).count()};

// The files of the calls given up on that the system still holds, one
// entry per call, and the slow calls whose workers stepped aside.
struct StalledCalls {
  std::mutex mutex;
  std::multiset<std::string> paths;
  std::size_t aside = 0;
};

StalledCalls& stalled_calls() {
  static StalledCalls* calls = new StalledCalls;  // outlives every detached thread
  return *calls;
}

void note_stalled(const std::string& path) {
  auto& calls = stalled_calls();
  std::lock_guard lock(calls.mutex);
  calls.paths.insert(path);
}

void note_released(const std::string& path) {
  auto& calls = stalled_calls();
  std::lock_guard lock(calls.mutex);
  if (const auto it = calls.paths.find(path); it != calls.paths.end()) calls.paths.erase(it);
}

// A slow call's leave to step aside. Each call stepped aside may yet become
// one the system holds for good, and the calls behind it start meanwhile:
// with those given up on they stay within STALLED_FILE_CALLS_LIMIT, so a
// burst of calls on a stalled mount holds no more threads than the bound
// (and the services' shares) lets. Empty when the bound leaves no room.
struct StepAside {
  static std::optional<StepAside> take() {
    auto& calls = stalled_calls();
    std::lock_guard lock(calls.mutex);
    if (calls.paths.size() + calls.aside >= STALLED_FILE_CALLS_LIMIT) return std::nullopt;
    ++calls.aside;
    return StepAside();
  }
  StepAside() = default;
  StepAside(StepAside&& other) noexcept : held(std::exchange(other.held, false)) {}
  StepAside& operator=(StepAside&&) = delete;
  ~StepAside() {
    if (!held) return;
    auto& calls = stalled_calls();
    std::lock_guard lock(calls.mutex);
    --calls.aside;
  }
  bool held = true;
};

// Throws StalledFilesLimitError while the stalled calls are at their limit.
void refuse_past_limit() {
  auto& calls = stalled_calls();
  std::lock_guard lock(calls.mutex);
  if (calls.paths.size() < STALLED_FILE_CALLS_LIMIT) return;
  // The file most calls wait on says best where the trouble is.
  std::string named;
  std::size_t most = 0;
  for (auto it = calls.paths.begin(); it != calls.paths.end(); it = calls.paths.upper_bound(*it)) {
    if (const std::size_t count = calls.paths.count(*it); count > most) {
      most = count;
      named = *it;
    }
  }
  throw StalledFilesLimitError("Corvane is still waiting on " + std::to_string(calls.paths.size()) +
                               " file calls that stopped answering, among them " +
                               (named.empty() ? std::string("an unnamed file") : quote_text(named)) +
                               ", so it starts no more until they end. Check the drive or network share that "
                               "holds it, then try again.");
}

}  // namespace

std::size_t stalled_file_calls() {
  auto& calls = stalled_calls();
  std::lock_guard lock(calls.mutex);
  return calls.paths.size();
}

bool caller_still_waits() { return t_abandoned == nullptr || !t_abandoned->load(); }

std::chrono::milliseconds local_file_stall_limit() { return std::chrono::milliseconds(g_stall_limit_ms.load()); }

void set_local_file_stall_limit_for_tests(std::chrono::milliseconds limit) { g_stall_limit_ms.store(limit.count()); }

FileIoThread::FileIoThread(std::chrono::milliseconds stall_limit, std::string path)
    : state_(std::make_shared<State>()), stall_limit_(stall_limit) {
  refuse_past_limit();
  state_->path = std::move(path);
  // Detached: nothing may wait on a thread the kernel may never let go.
  std::thread([state = state_] {
    pthread_setname_np(pthread_self(), "local-file");
    for (;;) {
      std::function<void(State&)> job;
      {
        std::unique_lock lock(state->mutex);
        state->changed.wait(lock, [&] { return !state->jobs.empty() || state->ending; });
        if (state->jobs.empty()) return;
        job = std::move(state->jobs.front());
        state->jobs.pop_front();
      }
      job(*state);
      std::lock_guard lock(state->mutex);
      if (state->counted_stalled) {
        // The system let the stalled call go.
        state->counted_stalled = false;
        note_released(state->path);
      }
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
  auto outcome = std::make_shared<Outcome>();
  // Ended after the lock below is let go: they take other locks.
  std::optional<StepAside> aside;
  std::optional<WorkerPool::WaitingScope> waiting;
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
    t_abandoned = &state.abandoned;
    try {
      job(progress);
    } catch (...) {
      error = std::current_exception();
    }
    t_abandoned = nullptr;
    std::lock_guard lock(state.mutex);
    outcome->done = true;
    outcome->error = error;
    state.changed.notify_all();
  });
  state_->last_progress = std::chrono::steady_clock::now();
  auto slow_at = state_->last_progress + SLOW_FILE_CALL;
  state_->changed.notify_all();
  try {
    for (;;) {
      const auto stalled_at = state_->last_progress + stall_limit_;
      if (wait_interruptibly(lock, state_->changed, waiting ? stalled_at : std::min(stalled_at, slow_at),
                             [&] { return outcome->done; })) {
        break;
      }
      const auto now = std::chrono::steady_clock::now();
      if (!waiting && now >= slow_at) {
        lock.unlock();
        if (auto taken = StepAside::take()) {
          aside.emplace(std::move(*taken));
          waiting.emplace();
        }
        lock.lock();
        // Without leave it keeps its place and asks again a moment later.
        if (!aside) slow_at = now + SLOW_FILE_CALL;
        continue;
      }
      if (now >= state_->last_progress + stall_limit_) {
        const auto seconds = (stall_limit_.count() + 999) / 1000;
        // Held by the system until it lets go: counted until then.
        state_->counted_stalled = true;
        note_stalled(state_->path);
        throw FileStalledError(std::to_string(seconds));
      }
    }
  } catch (...) {
    state_->gave_up = std::current_exception();
    state_->abandoned.store(true);
    throw;
  }
  if (outcome->error) std::rethrow_exception(outcome->error);
}

void FileIoThread::post_final(std::function<void()> job) {
  {
    std::lock_guard lock(state_->mutex);
    state_->jobs.push_back([job = std::move(job)](State&) { job(); });
  }
  state_->changed.notify_all();
}

void throw_data_file_stalled(std::string_view what, const std::string& path, const FileStalledError& stalled) {
  throw DataFileStalledError("Corvane's " + std::string(what) + " " + quote_text(path) + " gave nothing for " +
                             stalled.what() +
                             " seconds, so the drive or network share holding Corvane's data may have stopped "
                             "answering; check it, then try again.");
}

}  // namespace corvane
