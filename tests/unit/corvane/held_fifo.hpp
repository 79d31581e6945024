// A FIFO in a file's place, for tests of file calls that must not wait on
// one for good: opening it waits for a partner that never comes, as a file
// on a mount that stopped answering keeps a call waiting. Held under a
// short stall limit; dropping it lets every opener still waiting go on, so
// no call of the test stays counted as stalled.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "corvane/files/file_io_thread.hpp"

namespace corvane::testing {

class HeldFifo {
 public:
  static constexpr std::chrono::milliseconds STALL_LIMIT{300};

  explicit HeldFifo(std::filesystem::path path) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::system_error(errno, std::generic_category(), path_.string());
    set_local_file_stall_limit_for_tests(STALL_LIMIT);
  }
  ~HeldFifo() {
    set_local_file_stall_limit_for_tests(LOCAL_FILE_STALL_LIMIT);
    // Both ends at once, never waiting: each opener still waiting gets its
    // partner, and a reader then reads the end.
    const int fd = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  HeldFifo(const HeldFifo&) = delete;
  HeldFifo& operator=(const HeldFifo&) = delete;

  const std::filesystem::path& path() const { return path_; }
  bool still_a_fifo() const { return std::filesystem::is_fifo(std::filesystem::symlink_status(path_)); }

 private:
  std::filesystem::path path_;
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
