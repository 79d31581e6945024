// For tests of file calls that stop answering: a short stall limit, a call
// held until the test lets it go, and a wait for the held calls to end.
#pragma once

#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <thread>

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

}  // namespace corvane::testing
