// Tests of the file calls given up on: how many the system may hold, and
// what a call waiting on a file leaves to the calls behind it. A job that
// blocks until the test lets it go stands in for a system call on a mount
// that stopped answering.
#include "corvane/files/file_io_thread.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corvane/call/cancel_token.hpp"
#include "corvane/threads/worker_pool.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// Lets every held job go when the test ends, passed or not, so no thread
// stays blocked.
struct Held {
  std::shared_ptr<std::promise<void>> release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  ~Held() { open(); }
  void open() {
    if (release) release->set_value();
    release.reset();
  }
};

// Waits until the system let every given-up call go.
bool all_released(std::chrono::seconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (stalled_file_calls() != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Sixteen calls given up on while the system still holds them: the next
// one is refused before anything of it runs, naming the file most of them
// wait on (not merely the first in order); once they end, calls run again.
TEST(FileIoThread, PastTheBoundOfStalledCallsACallIsRefusedAtOnceNamingTheFileTheyWaitOn) {
  ASSERT_EQ(stalled_file_calls(), 0u);
  Held held;
  const auto stall = [&held](const std::string& path) {
    FileIoThread thread(20ms, path);
    EXPECT_THROW(thread.run([released = held.released](const FileIoThread::Progress&) { released.wait(); }),
                 FileStalledError);
  };
  const auto runs = [] { return within_stall_limit("/home/ann/notes.txt", [] { return 7; }); };
  for (std::size_t i = 0; i + 1 < STALLED_FILE_CALLS_LIMIT; ++i) {
    stall(i % 4 == 0 ? "/mnt/archive/" + std::to_string(i) : std::string("/mnt/share/reports"));
  }
  // One below the bound a call still runs.
  EXPECT_EQ(runs(), 7);
  stall("/mnt/share/reports");
  EXPECT_EQ(stalled_file_calls(), STALLED_FILE_CALLS_LIMIT);

  const auto ran = std::make_shared<bool>(false);
  try {
    within_stall_limit("/home/ann/notes.txt", [ran] { *ran = true; });
    ADD_FAILURE() << "a call past the bound ran";
  } catch (const StalledFilesLimitError& refused) {
    EXPECT_STREQ(refused.what(),
                 "Corvane is still waiting on 16 file calls that stopped answering, among them "
                 "'/mnt/share/reports', so it starts no more until they end. Check the drive or network share "
                 "that holds it, then try again.");
  }
  EXPECT_FALSE(*ran);

  held.open();
  ASSERT_TRUE(all_released(30s)) << stalled_file_calls() << " calls still held";
  EXPECT_EQ(runs(), 7);
}

// A call whose file does not answer waits as a call waiting on a person:
// the next call of its service runs meanwhile, though the service's share
// is one call.
TEST(FileIoThread, ACallWaitingOnAFileLetsTheNextCallOfItsServiceRun) {
  WorkerPool pool("t-file-wait", 1);
  pool.allow_spares(1);
  pool.set_lane_limits(1);
  Held held;
  auto entered = std::make_shared<std::promise<void>>();
  auto waited = std::make_shared<std::promise<void>>();
  pool.post([&held, entered, waited] {
    FileIoThread thread(10min, "/mnt/share/reports");
    thread.run([entered, released = held.released](const FileIoThread::Progress&) {
      entered->set_value();
      released.wait();
    });
    waited->set_value();
  }, "drive");
  entered->get_future().wait();
  auto next = std::make_shared<std::promise<void>>();
  auto next_ran = next->get_future();
  pool.post([next] { next->set_value(); }, "drive");
  EXPECT_EQ(next_ran.wait_for(30s), std::future_status::ready);
  held.open();
  EXPECT_EQ(waited->get_future().wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(pool.wait_idle(30s));
  EXPECT_EQ(pool.lane_running("drive"), 0u);
}

// Each call stepped aside may yet be held for good while the calls behind
// it start: with those given up on they stay within the bound, and a slow
// call past it keeps its place instead.
TEST(FileIoThread, CallsSteppingAsideStayWithinTheBoundWithThoseGivenUpOn) {
  ASSERT_EQ(stalled_file_calls(), 0u);
  WorkerPool pool("t-file-bound", 1);
  pool.allow_spares(4);
  pool.set_lane_limits(1);
  // After the pool: its tasks wait on these, so they are let go first.
  Held held;
  for (std::size_t i = 0; i + 2 < STALLED_FILE_CALLS_LIMIT; ++i) {
    FileIoThread thread(20ms, "/mnt/share/reports");
    EXPECT_THROW(thread.run([released = held.released](const FileIoThread::Progress&) { released.wait(); }),
                 FileStalledError);
  }
  // Posts a task of Drive's that waits on a file that does not answer.
  std::vector<std::future<void>> waits;
  const auto post_slow_call = [&] {
    auto entered = std::make_shared<std::promise<void>>();
    auto done = std::make_shared<std::promise<void>>();
    waits.push_back(done->get_future());
    pool.post([entered, done, released = held.released] {
      FileIoThread thread(10min, "/mnt/share/reports");
      thread.run([entered, released](const FileIoThread::Progress&) {
        entered->set_value();
        released.wait();
      });
      done->set_value();
    }, "drive");
    return entered->get_future();
  };
  const auto post_quick_call = [&] {
    auto ran = std::make_shared<std::promise<void>>();
    pool.post([ran] { ran->set_value(); }, "drive");
    return ran->get_future();
  };
  // Fourteen given up: two slow calls step aside, and the calls behind them run.
  for (int i = 0; i < 2; ++i) {
    post_slow_call().wait();
    EXPECT_EQ(post_quick_call().wait_for(30s), std::future_status::ready);
  }
  // The bound reached: the next slow call keeps Drive's one place.
  post_slow_call().wait();
  auto behind = post_quick_call();
  EXPECT_EQ(behind.wait_for(1s), std::future_status::timeout);
  held.open();
  EXPECT_EQ(behind.wait_for(30s), std::future_status::ready);
  for (auto& wait : waits) EXPECT_EQ(wait.wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(pool.wait_idle(30s));
  EXPECT_TRUE(all_released(30s));
}

// Once the daemon stops, a call waiting on a file gives up at once, but the
// writes the stop itself makes (a renewed sign-in saved at the last moment)
// wait for their file as before.
TEST(FileIoThread, TheStopCutsACallShortButNotTheWorkTheStopItselfRuns) {
  struct StopClearer {
    ~StopClearer() { clear_process_stop_for_tests(); }
  } clear_stop;
  request_process_stop();
  const auto call = [] {
    Held held;
    auto entered = std::make_shared<std::promise<void>>();
    std::thread letting_go([&held, started = entered->get_future()]() mutable {
      started.wait();
      held.open();
    });
    struct Joined {
      std::thread& thread;
      ~Joined() { thread.join(); }
    } joined{letting_go};
    return within_stall_limit("/home/ann/.corvane/token.json", [entered, released = held.released] {
      entered->set_value();
      released.wait();
      return 7;
    });
  };
  EXPECT_THROW(call(), StoppingError);
  const stop_tidying_scope tidying;
  EXPECT_EQ(call(), 7);
}

}  // namespace
}  // namespace corvane
