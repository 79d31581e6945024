// The worker pool: an on-demand pool starts threads only as work needs
// them and never past its limit, a thread the system refuses fails the
// task that needed it, not the process, spares stand in for threads that
// wait on a person, and a lane holds only its share of the threads.
#include "corvane/threads/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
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

// Opens its gates when the test leaves, by a failed assertion too.
struct OpenOnExit {
  std::vector<Gate*> gates;
  ~OpenOnExit() {
    for (Gate* gate : gates) gate->open();
  }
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

// Starts threads while `allowed` lasts, then refuses them as a system out
// of threads would.
WorkerPool::ThreadStarter refusing_starter(std::atomic<int>& allowed) {
  return [&allowed](std::function<void()> body) {
    if (allowed-- <= 0) throw std::system_error(EAGAIN, std::generic_category(), "thread refused");
    return std::thread(std::move(body));
  };
}

TEST(WorkerPool, ARefusedThreadFailsOnlyTheTaskThatNeededIt) {
  std::atomic<int> allowed{1};
  WorkerPool pool("t-refuse", WorkerPool::OnDemand{4, refusing_starter(allowed)});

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

// The state a task saw from inside a waiting scope.
struct Waited {
  bool may_wait = false;
  std::size_t waiting = 0;
};

TEST(WorkerPool, SparesStandInForWaitingThreadsUntilTheyAreUsedUp) {
  WorkerPool pool("t-spare", 1);
  pool.allow_spares(1);
  Gate person;
  // The pool's one thread waits for a person, inside a scope.
  auto first = pool.submit([&] {
    const WorkerPool::WaitingScope waiting;
    Waited seen{waiting.may_wait(), pool.waiting()};
    if (seen.may_wait) person.wait();
    return seen;
  });
  ASSERT_TRUE(person.wait_for_waiters(1));

  // Work that waits on nobody still runs, on the spare; a second waiter
  // finds no spare left and is told not to wait.
  auto second = pool.submit([&] {
    const WorkerPool::WaitingScope waiting;
    return Waited{waiting.may_wait(), pool.waiting()};
  });
  ASSERT_EQ(second.wait_for(seconds(30)), std::future_status::ready);
  EXPECT_FALSE(second.get().may_wait);
  auto plain = pool.submit([] { return 7; });
  ASSERT_EQ(plain.wait_for(seconds(30)), std::future_status::ready);
  EXPECT_EQ(plain.get(), 7);
  EXPECT_EQ(pool.started(), 2u);

  person.open();
  const auto waited = first.get();
  EXPECT_TRUE(waited.may_wait);
  EXPECT_EQ(waited.waiting, 1u);
  EXPECT_EQ(pool.waiting(), 0u);
  // The spare stays for the pool's linger; the pool never passes its size
  // plus its spares.
  EXPECT_EQ(pool.started(), 2u);
}

// The running threads once they are `count`, or after a generous deadline.
std::size_t started_once(const WorkerPool& pool, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + seconds(30);
  while (pool.started() != count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pool.started();
}

TEST(WorkerPool, ThreadsABurstStartedEndOnceIdleForTheLinger) {
  {
    SCOPED_TRACE("an on-demand pool keeps none, and starts them again when work comes");
    WorkerPool pool("t-linger", WorkerPool::OnDemand{3, {}});
    Gate gate;
    std::vector<std::future<void>> blocked;
    for (int i = 0; i < 3; ++i) blocked.push_back(pool.submit([&gate] { gate.wait(); }));
    ASSERT_TRUE(gate.wait_for_waiters(3));
    EXPECT_EQ(pool.started(), 3u);
    gate.open();
    for (auto& task : blocked) task.get();
    pool.set_idle_linger(std::chrono::milliseconds(20));
    EXPECT_EQ(started_once(pool, 0), 0u);
    EXPECT_EQ(pool.submit([] { return 7; }).get(), 7);
  }
  {
    SCOPED_TRACE("a fixed pool keeps its size; the spare a waiting task took goes");
    WorkerPool pool("t-linger-spare", 1);
    pool.allow_spares(1);
    Gate person;
    auto first = pool.submit([&] {
      const WorkerPool::WaitingScope waiting;
      person.wait();
    });
    ASSERT_TRUE(person.wait_for_waiters(1));
    EXPECT_EQ(pool.submit([] { return 7; }).get(), 7);
    EXPECT_EQ(pool.started(), 2u);
    person.open();
    first.get();
    pool.set_idle_linger(std::chrono::milliseconds(20));
    EXPECT_EQ(started_once(pool, 1), 1u);
    EXPECT_EQ(pool.submit([] { return 8; }).get(), 8);
  }
}

TEST(WorkerPool, AWaitingScopeTakesNothingOutsideAPoolThatAllowsSpares) {
  WorkerPool without_spares("t-nospare", 1);
  struct Case {
    std::string name;
    std::function<Waited()> enter;
  };
  const auto enter_here = [] {
    const WorkerPool::WaitingScope waiting;
    return Waited{waiting.may_wait(), 0};
  };
  const std::vector<Case> cases = {
      {"a thread of no pool", enter_here},
      {"a pool that never allowed spares",
       [&] {
         return without_spares
             .submit([&] {
               const WorkerPool::WaitingScope waiting;
               return Waited{waiting.may_wait(), without_spares.waiting()};
             })
             .get();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto seen = c.enter();
    EXPECT_TRUE(seen.may_wait);
    EXPECT_EQ(seen.waiting, 0u);
  }
  EXPECT_EQ(without_spares.started(), 1u);
}

TEST(WorkerPool, ARefusedSpareTellsTheWaiterNotToWaitAndQueuedWorkWaitsItsTurn) {
  std::atomic<int> allowed{1};
  WorkerPool pool("t-refspare", WorkerPool::OnDemand{1, refusing_starter(allowed)});
  pool.allow_spares(1);

  Gate busy;
  auto first = pool.submit([&] {
    busy.wait();
    // A task is queued behind this thread by now, and no spare can start.
    const WorkerPool::WaitingScope waiting;
    return waiting.may_wait();
  });
  ASSERT_TRUE(busy.wait_for_waiters(1));
  std::atomic<bool> ran{false};
  // Queued, not refused: the pool's own thread takes it once it is free.
  auto queued = pool.submit([&ran] { ran = true; });
  busy.open();
  EXPECT_FALSE(first.get());
  queued.get();
  EXPECT_TRUE(ran);
  EXPECT_EQ(pool.started(), 1u);
  EXPECT_EQ(pool.waiting(), 0u);
}

// Posts `task` in `lane`; the future is ready once it has run.
std::future<void> post_in(WorkerPool& pool, const std::string& lane, std::function<void()> task) {
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  pool.post([done, task = std::move(task)] {
    task();
    done->set_value();
  }, lane);
  return future;
}

TEST(WorkerPool, LanesThatNeverEndHoldOnlyTheirSharesWhileOtherTasksPassThem) {
  Gate hung;
  Gate other;
  WorkerPool pool("t-lanes", 4);
  // Declared after the pool, so a failed assertion opens the gates before
  // the pool waits for its tasks: a failing test ends.
  const OpenOnExit release{{&hung, &other}};
  pool.set_lane_limits(2);
  std::vector<std::future<void>> held;
  // Three services hang, more of their calls than the pool has threads.
  for (const std::string lane : {"gmail", "calendar", "drive"}) {
    for (int i = 0; i < 3; ++i) held.push_back(post_in(pool, lane, [&hung] { hung.wait(); }));
  }
  ASSERT_TRUE(hung.wait_for_waiters(6));
  for (const std::string lane : {"gmail", "calendar", "drive"}) {
    SCOPED_TRACE(lane);
    EXPECT_EQ(pool.lane_running(lane), 2u);
    EXPECT_EQ(pool.lane_queued(lane), 1u);
  }

  // Another service and a task of no lane still run at once, as a fourth
  // service's call waiting on its own does not hold them.
  auto slow = post_in(pool, "jira", [&other] { other.wait(); });
  ASSERT_TRUE(other.wait_for_waiters(1));
  auto meta = post_in(pool, "", [] {});
  ASSERT_EQ(meta.wait_for(seconds(30)), std::future_status::ready);
  auto slack = post_in(pool, "slack", [] {});
  ASSERT_EQ(slack.wait_for(seconds(30)), std::future_status::ready);
  // The lane at its share waits its turn.
  auto gmail = post_in(pool, "gmail", [] {});
  EXPECT_EQ(gmail.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

  hung.open();
  other.open();
  for (auto& future : held) ASSERT_EQ(future.wait_for(seconds(30)), std::future_status::ready);
  ASSERT_EQ(gmail.wait_for(seconds(30)), std::future_status::ready);
  // A task's result is out before its thread leaves the lane.
  ASSERT_TRUE(pool.wait_idle(seconds(30)));
  EXPECT_EQ(pool.lane_running("gmail"), 0u);
}

// The stop waits for the threads only so long: one blocked in the system
// (here a task that never returns) leaves the pool running, and the caller
// ends the process without destroying it.
TEST(WorkerPool, AStopWaitsForBlockedThreadsOnlyUntilItsLimit) {
  auto pool = std::make_unique<WorkerPool>("t-stop", 2);
  Gate blocked;
  auto task = post_in(*pool, "", [&blocked] { blocked.wait(); });
  ASSERT_TRUE(blocked.wait_for_waiters(1));
  EXPECT_FALSE(pool->stop_within(std::chrono::milliseconds(100)));
  blocked.open();
  ASSERT_EQ(task.wait_for(seconds(30)), std::future_status::ready);
  EXPECT_TRUE(pool->stop_within(seconds(30)));
  EXPECT_EQ(pool->started(), 0u);
}

TEST(WorkerPool, ATaskWaitingOnAPersonGivesItsLanePlaceBack) {
  WorkerPool pool("t-lanewait", 2);
  pool.allow_spares(1);
  pool.set_lane_limits(1);
  Gate person;
  auto waiting = post_in(pool, "gmail", [&person] {
    const WorkerPool::WaitingScope scope;
    if (scope.may_wait()) person.wait();
  });
  ASSERT_TRUE(person.wait_for_waiters(1));
  EXPECT_EQ(pool.lane_running("gmail"), 0u);
  // The lane's next task runs while the first waits for its decision.
  auto next = post_in(pool, "gmail", [] {});
  ASSERT_EQ(next.wait_for(seconds(30)), std::future_status::ready);
  person.open();
  ASSERT_EQ(waiting.wait_for(seconds(30)), std::future_status::ready);
  ASSERT_TRUE(pool.wait_idle(seconds(30)));
  EXPECT_EQ(pool.lane_running("gmail"), 0u);
}

TEST(WorkerPool, FixedPoolStartsEveryThreadAtOnce) {
  WorkerPool pool("t-fixed", 2);
  EXPECT_EQ(pool.size(), 2u);
  EXPECT_EQ(pool.started(), 2u);
  EXPECT_EQ(pool.submit([] { return 7; }).get(), 7);
}

}  // namespace
}  // namespace corvane
