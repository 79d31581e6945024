#include "corvane/daemon/last_good_read.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace corvane::daemon {
namespace {

using namespace std::chrono_literals;

// Reads numbered 1, 2, ...; a read whose number is in `held_from` onwards
// waits until the test lets it go, as one on a disk that stopped answering.
struct Reads {
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  int hold_from = 0;  // 0: none held
  bool released = false;
  bool fail = false;

  int read() {
    std::unique_lock lock(mutex);
    const int number = ++started;
    if (hold_from != 0 && number >= hold_from) changed.wait(lock, [&] { return released; });
    if (fail) throw std::runtime_error("unreadable");
    return number;
  }

  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }

};

// Once a held read is let go, the reader marks it ended just after it
// returns: asks until a fresh read answers, or gives up after a minute.
int first_fresh_value(LastGoodRead<int>& value, int fresh) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    try {
      if (const int got = value.get(); got >= fresh || std::chrono::steady_clock::now() > deadline) return got;
    } catch (const RuntimeError&) {
      if (std::chrono::steady_clock::now() > deadline) throw;
    }
    std::this_thread::sleep_for(1ms);
  }
}

TEST(LastGoodRead, AReadInTimeIsTheAnswerAndItsErrorIsRethrown) {
  auto reads = std::make_shared<Reads>();
  LastGoodRead<int> value([reads] { return reads->read(); }, 60s, "The org file");
  EXPECT_EQ(value.get(), 1);
  EXPECT_EQ(value.get(), 2);
  {
    std::lock_guard lock(reads->mutex);
    reads->fail = true;
  }
  EXPECT_THROW(value.get(), std::runtime_error);
}

TEST(LastGoodRead, AHeldReadAnswersWithTheLastValueAndStartsNoOther) {
  auto reads = std::make_shared<Reads>();
  LastGoodRead<int> value([reads] { return reads->read(); }, 100ms, "The org file");
  ASSERT_EQ(value.get(), 1);
  {
    std::lock_guard lock(reads->mutex);
    reads->hold_from = 2;
  }
  EXPECT_EQ(value.get(), 1);  // read 2 is held
  EXPECT_EQ(value.get(), 1);
  EXPECT_EQ(value.get(), 1);
  {
    std::lock_guard lock(reads->mutex);
    EXPECT_EQ(reads->started, 2) << "a read started while another was held";
  }
  reads->release();
  // Once the held read ended, reads start again.
  EXPECT_EQ(first_fresh_value(value, 3), 3);
}

TEST(LastGoodRead, AHeldFirstReadIsRefusedNamingTheValue) {
  auto reads = std::make_shared<Reads>();
  reads->hold_from = 1;
  LastGoodRead<int> value([reads] { return reads->read(); }, 100ms, "The org file");
  try {
    value.get();
    ADD_FAILURE() << "a held first read answered";
  } catch (const RuntimeError& error) {
    EXPECT_EQ(std::string(error.what()), "The org file could not be read: its disk does not answer.");
  }
  reads->release();
  EXPECT_EQ(first_fresh_value(value, 2), 2);
}

}  // namespace
}  // namespace corvane::daemon
