// The worker pool: an on-demand pool starts threads only as work needs
// them and never past its limit, and a thread the system refuses fails the
// task that needed it, not the process.
#include "corvane/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace corvane {
namespace {

using std::chrono::seconds;

// Tasks that block until the test opens the gate, as prompts block on people.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  bool wait_for_waiters(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, seconds(10), [&] { return waiting_ >= count; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

TEST(WorkerPool, OnDemandPoolStartsThreadsOnlyAsBlockedWorkNeedsThemUpToItsLimit) {
  WorkerPool pool("t-demand", WorkerPool::OnDemand{3, {}});
  EXPECT_EQ(pool.size(), 3u);
  EXPECT_EQ(pool.started(), 0u);

  // Each task that finds every thread busy starts one.
  Gate gate;
  std::vector<std::future<void>> blocked;
  for (int i = 0; i < 3; ++i) blocked.push_back(pool.submit([&gate] { gate.wait(); }));
  ASSERT_TRUE(gate.wait_for_waiters(3));
  EXPECT_EQ(pool.started(), 3u);

  // Past the limit a task queues for the first thread that frees up.
  std::atomic<bool> ran{false};
  auto queued = pool.submit([&ran] { ran = true; });
  EXPECT_EQ(pool.started(), 3u);
  EXPECT_EQ(queued.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  gate.open();
  queued.get();
  EXPECT_TRUE(ran);
  for (auto& task : blocked) task.get();
  EXPECT_EQ(pool.started(), 3u);
}

TEST(WorkerPool, ARefusedThreadFailsOnlyTheTaskThatNeededIt) {
  std::atomic<int> allowed{1};
  WorkerPool::ThreadStarter starter = [&allowed](std::function<void()> body) {
    if (allowed-- <= 0) throw std::system_error(EAGAIN, std::generic_category(), "thread refused");
    return std::thread(std::move(body));
  };
  WorkerPool pool("t-refuse", WorkerPool::OnDemand{4, starter});

  Gate gate;
  auto first = pool.submit([&gate] { gate.wait(); });
  ASSERT_TRUE(gate.wait_for_waiters(1));
  // The only thread is busy and the system refuses a second: the task fails
  // to queue, as the caller's error, and nothing of it runs.
  std::atomic<bool> ran{false};
  EXPECT_THROW(pool.post([&ran] { ran = true; }), std::system_error);
  EXPECT_EQ(pool.started(), 1u);

  gate.open();
  first.get();
  // The task's result is out before its thread is back waiting; only then
  // can the next task do without a new one.
  const auto deadline = std::chrono::steady_clock::now() + seconds(10);
  while (pool.idle() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(pool.idle(), 1u);
  // With its thread idle again the pool serves the next task as usual.
  pool.submit([] {}).get();
  EXPECT_FALSE(ran);
  EXPECT_EQ(pool.started(), 1u);
}

TEST(WorkerPool, FixedPoolStartsEveryThreadAtOnce) {
  WorkerPool pool("t-fixed", 2);
  EXPECT_EQ(pool.size(), 2u);
  EXPECT_EQ(pool.started(), 2u);
  EXPECT_EQ(pool.submit([] { return 7; }).get(), 7);
}

}  // namespace
}  // namespace corvane
