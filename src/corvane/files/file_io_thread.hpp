// A thread of its own for the system calls on one local file, so that the
// call that needs them can stop waiting. A read (or an open, a stat, a
// close) on a stalled network or FUSE mount blocks in the kernel and no
// flag ends it; run on the call's worker it would hold that worker, its
// service's share and the daemon's stop for good. Here the worker waits on
// the file's thread instead, and gives up when the call is cancelled, the
// daemon stops, or the file makes no progress for the stall limit. The
// file's thread is then left to end whenever the kernel lets it go: it is
// detached, and each job owns what it touches, so nothing it writes
// afterwards belongs to the caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "corvane/errors.hpp"

namespace corvane {

// How long a local file may give nothing before the call stops waiting.
inline constexpr std::chrono::seconds LOCAL_FILE_STALL_LIMIT{30};

// The stall limit local files are held to: LOCAL_FILE_STALL_LIMIT, or what
// a test set.
std::chrono::milliseconds local_file_stall_limit();
void set_local_file_stall_limit_for_tests(std::chrono::milliseconds limit);

// A local file that made no progress for the stall limit; what() is the
// limit in whole seconds.
class FileStalledError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// File calls given up on that the system still holds, at most: each holds
// a thread until the kernel lets it go, which a mount that stopped
// answering may never do.
inline constexpr std::size_t STALLED_FILE_CALLS_LIMIT = 16;

// A file call refused at once because STALLED_FILE_CALLS_LIMIT earlier ones
// still wait on a file that stopped answering. Its text names one of those
// files, so it may reach the assistant and the person.
class StalledFilesLimitError : public RefusalError {
 public:
  using RefusalError::RefusalError;
};

// The file calls given up on that still wait in the system.
std::size_t stalled_file_calls();

// Inside a job of FileIoThread::run (a within_stall_limit call included):
// false once its caller stopped waiting for it, so the job can leave
// unchanged what the caller was told was not changed. True outside a job.
bool caller_still_waits();

class FileIoThread {
 public:
  // Called by a job whenever the file gave something: restarts the stall
  // limit, and returns false once the caller stopped waiting, so the job
  // can end early.
  using Progress = std::function<bool()>;

  // Starts the thread; throws std::system_error when the system refuses
  // one, and StalledFilesLimitError while STALLED_FILE_CALLS_LIMIT earlier
  // file calls still wait on files that stopped answering. `path` names the
  // file in that refusal once this thread's own call stalls.
  explicit FileIoThread(std::chrono::milliseconds stall_limit, std::string path = {});
  // Lets the thread end after its queued jobs; never waits for it.
  ~FileIoThread();
  FileIoThread(const FileIoThread&) = delete;
  FileIoThread& operator=(const FileIoThread&) = delete;

  // Runs `job` on the file's thread and waits for it, rethrowing what it
  // throws. Throws FileStalledError when the stall limit passes without
  // progress (the job then counts as a stalled file call until it ends), StoppingError or CallCancelledError when the daemon stops or
  // the calling thread's call is cancelled meanwhile; the job then runs on
  // unwatched, and no later job of this thread runs (they throw the same).
  // A job not done within a moment leaves the caller's place among its
  // service's calls to the next one while it waits (WorkerPool::WaitingScope).
  void run(std::function<void(const Progress& progress)> job);
  // Queues `job` (a close) without waiting; it runs after the others, even
  // after the caller gave up.
  void post_final(std::function<void()> job);

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::chrono::milliseconds stall_limit_;
};

// Runs `call` (system calls on `path`) on a thread of its own under the
// stall limit and returns its value. `call` must own what it touches
// (capture by value): after a stall it runs on without the caller. Throws
// FileStalledError once it gave
// nothing for the limit, StalledFilesLimitError while too many earlier
// calls stalled, StoppingError or CallCancelledError; rethrows what `call`
// throws.
template <class Call>
auto within_stall_limit(const std::string& path, Call call) -> decltype(call()) {
  using Result = decltype(call());
  FileIoThread thread(local_file_stall_limit(), path);
  if constexpr (std::is_void_v<Result>) {
    thread.run([call = std::move(call)](const FileIoThread::Progress&) mutable { call(); });
  } else {
    auto result = std::make_shared<std::optional<Result>>();
    thread.run([result, call = std::move(call)](const FileIoThread::Progress&) mutable { result->emplace(call()); });
    return std::move(**result);
  }
}

// A file of the daemon's own data a call needs (a sign-in, its settings)
// that gave nothing for the stall limit: the call fails, never going on
// without it. Its text names the file, so it may reach the assistant.
class DataFileStalledError : public RefusalError {
 public:
  using RefusalError::RefusalError;
};

// "Corvane's <what> <path> gave nothing for <seconds> seconds, ...".
[[noreturn]] void throw_data_file_stalled(std::string_view what, const std::string& path,
                                          const FileStalledError& stalled);

// within_stall_limit for a file of the daemon's own data (`what` says which,
// e.g. "sign-in file"): a stall throws DataFileStalledError instead.
template <class Call>
auto within_data_file_stall_limit(std::string_view what, const std::string& path, Call call) -> decltype(call()) {
  try {
    return within_stall_limit(path, std::move(call));
  } catch (const FileStalledError& stalled) {
    throw_data_file_stalled(what, path, stalled);
  }
}

}  // namespace corvane
