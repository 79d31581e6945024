// For tests of file calls that stop answering: a short stall limit, a call
// held until the test lets it go, a FIFO in a file's place, and a wait for
// the held calls to end.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "corvane/errors.hpp"
#include "corvane/files/file_io_thread.hpp"

namespace corvane::testing {

// The local file stall limit shortened for one test.
struct ShortStallLimit {
  explicit ShortStallLimit(std::chrono::milliseconds limit) { set_local_file_stall_limit_for_tests(limit); }
  ~ShortStallLimit() { set_local_file_stall_limit_for_tests(LOCAL_FILE_STALL_LIMIT); }
  ShortStallLimit(const ShortStallLimit&) = delete;
  ShortStallLimit& operator=(const ShortStallLimit&) = delete;
};

// Waits, within a deadline generous for a loaded machine, until the file
// calls given up on that the system holds are back to `count`: the held
// calls then have ended, with all they do on their way out.
inline bool stalled_calls_back_to(std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (stalled_file_calls() != count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// A file call the kernel holds until the test lets it go, which then ends
// well (returning 7) or by throwing.
struct HeldCall {
  std::shared_ptr<std::promise<bool>> release = std::make_shared<std::promise<bool>>();
  std::shared_future<bool> released = release->get_future().share();

  auto call() const {
    return [released = released] {
      if (!released.get()) throw RuntimeError("the write failed");
      return 7;
    };
  }
};

// A FIFO in a file's place, under a short stall limit: opening it waits for
// a partner that never comes, as a file on a mount that stopped answering
// keeps a call waiting. Dropping it lets every opener still waiting go on,
// and waits for the calls given up on to end.
class HeldFifo {
 public:
  static constexpr std::chrono::milliseconds STALL_LIMIT{300};

  explicit HeldFifo(std::filesystem::path path) : path_(std::move(path)), stalled_before_(stalled_file_calls()) {
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::system_error(errno, std::generic_category(), path_.string());
  }
  ~HeldFifo() {
    // Both ends at once, never waiting: each opener still waiting gets its
    // partner, and a reader then reads the end.
    const int fd = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    (void)stalled_calls_back_to(stalled_before_);
  }
  HeldFifo(const HeldFifo&) = delete;
  HeldFifo& operator=(const HeldFifo&) = delete;

  const std::filesystem::path& path() const { return path_; }
  bool still_a_fifo() const { return std::filesystem::is_fifo(std::filesystem::symlink_status(path_)); }

 private:
  std::filesystem::path path_;
  std::size_t stalled_before_;
  ShortStallLimit limit_{STALL_LIMIT};
};

// Runs `call` on a thread of its own and waits up to `limit` for it: false
// when it is still held then (its thread is left to the kernel), else true
// once it returned, rethrowing what it threw.
template <class Call>
bool finishes_within(std::chrono::milliseconds limit, Call call) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread([done, call = std::move(call)]() mutable {
    try {
      call();
      done->set_value();
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  }).detach();
  if (finished.wait_for(limit) != std::future_status::ready) return false;
  finished.get();
  return true;
}

}  // namespace corvane::testing
