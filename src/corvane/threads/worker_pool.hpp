// threads/: The daemon's threads: the worker pool that carries each task's
// call context, and the release of a thread's cached memory before it blocks.
// A serial executor runs one thread's queued tasks in order.
//
// A pool of named threads running queued tasks first come, first served.
// Every task runs under the call context (principal, unattended flag, stated
// reason) of the thread that queued it, so per-principal stores reached from
// a worker see the right person.
//
// A fixed pool starts all its threads at once. An on-demand pool starts none
// until work arrives: a task queued while no thread is idle starts one, up
// to the pool's limit, after which tasks wait their turn. A pool whose
// threads mostly block on people (the popup pool, sized to the number of
// approvals that may wait) then holds only as many threads as are in use,
// and a thread the system refuses fails the one task that needed it
// instead of the process.
//
// A pool that allows spares stands in for its threads that wait on a person
// (a WaitingScope): while one of them waits, the pool may run one thread
// more, so tasks that wait on nobody keep the pool's full size however many
// tasks wait for a decision. Spares are bounded; once they are used up a
// waiting scope says so, and its caller stops waiting rather than take a
// thread from the other tasks.
//
// Threads beyond what a pool keeps (a fixed pool keeps its size, an
// on-demand pool none) end once idle for the pool's linger: the spares and
// prompt threads a burst of waiting calls started go when the waits end,
// instead of staying for the life of the daemon.
//
// A task may belong to a lane (the service a connector call reaches). With
// lane limits set, the tasks of one lane running at once are bounded, and
// each lane's share is its own: a running laned task holds a thread beyond
// the pool's size, so however many services stop answering, the tasks of
// another lane and those of no lane (the meta-tools, audit writes) find
// threads. The pool then runs at most its size plus every lane's share. A
// service that stops answering holds only its own share, and its further
// tasks wait in the queue, holding no thread, while other tasks pass them.
// A task waiting on a person (a WaitingScope that took a spare) gives its
// lane's place back for as long as it waits. Once the pool stops, lanes no
// longer hold anything back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "corvane/call/call_budget.hpp"
#include "corvane/call/principal.hpp"

namespace corvane {

class WorkerPool {
 public:
  // Starts a thread running `body`; throws std::system_error as std::thread
  // does when the system refuses one. Tests stand in a refusing one.
  using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

  struct OnDemand {
    std::size_t max_threads = 1;
    ThreadStarter starter;  // std::thread when empty
  };

  // Starts `threads` threads named "<name>-<n>" (cut to the system's limit);
  // throws std::system_error, with none left running, when one is refused.
  WorkerPool(std::string name, std::size_t threads);
  // Starts no thread until a task needs one; at most `max_threads`.
  WorkerPool(std::string name, OnDemand on_demand);
  // Runs what is already queued, then joins every thread.
  ~WorkerPool();
  // Takes no more tasks, runs what is queued and waits up to `limit` for
  // every thread to end. False when one still runs then (blocked in the
  // system): the pool must then never be destroyed, since it still uses it.
  bool stop_within(std::chrono::milliseconds limit);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a task, in `lane` when not empty. An exception escaping it is
  // logged and the thread lives on. When the task needs a new thread and the
  // system refuses one, throws std::system_error and queues nothing.
  void post(std::function<void()> task, std::string lane = {});

  // At most `per_lane` tasks of one lane run at once, each on a thread of
  // the lane's own share. Without a call, lanes limit nothing.
  void set_lane_limits(std::size_t per_lane);

  // Queues a task and returns a future of its result or exception; throws
  // as post.
  template <class Fn>
  auto submit(Fn fn) -> std::future<std::invoke_result_t<Fn&>> {
    using Result = std::invoke_result_t<Fn&>;
    auto task = std::make_shared<std::packaged_task<Result()>>(std::move(fn));
    auto future = task->get_future();
    post([task] { (*task)(); });
    return future;
  }

  // Lets the pool run up to `spares` threads beyond its size, one for each
  // of its threads inside a WaitingScope. Without a call, waiting threads
  // simply wait (and every WaitingScope may wait).
  void allow_spares(std::size_t spares);

  // How long a thread beyond what the pool keeps stays idle before it ends.
  void set_idle_linger(std::chrono::milliseconds linger);

  // While it lives, the calling thread counts as waiting on a person. On a
  // thread of a pool that allows spares it takes one (starting a thread
  // when tasks queue meanwhile); on any other thread it does nothing.
  class WaitingScope {
   public:
    WaitingScope();
    ~WaitingScope();
    WaitingScope(const WaitingScope&) = delete;
    WaitingScope& operator=(const WaitingScope&) = delete;

    // False when the thread's pool has no spare left (or the system refused
    // the spare's thread): waiting here would take a thread from tasks that
    // wait on nobody.
    bool may_wait() const { return may_wait_; }

   private:
    // The time spent waiting on a person is not the call's service time.
    call_budget_pause budget_pause_;
    WorkerPool* pool_ = nullptr;  // set while a spare is taken
    const std::string* lane_ = nullptr;  // the lane whose place it gave back
    bool may_wait_ = true;
  };

  // The most threads the pool runs while none of them waits.
  std::size_t size() const { return max_threads_; }
  // The threads running now.
  std::size_t started() const;
  // The threads waiting for a task now.
  std::size_t idle() const;
  // The threads inside a WaitingScope that took a spare.
  std::size_t waiting() const;
  // The tasks of `lane` running now (not counting those waiting on a person)
  // and those queued.
  std::size_t lane_running(const std::string& lane) const;
  std::size_t lane_queued(const std::string& lane) const;
  // Waits until nothing is queued and every thread waits for a task; false
  // when `timeout` passes first.
  bool wait_idle(std::chrono::milliseconds timeout) const;
  const std::string& name() const { return name_; }

 private:
  // With `mutex_` held.
  void start_thread_locked();
  // Starts a thread in a spare's place; false when the system refuses one.
  bool start_spare_locked() noexcept;
  void stop_and_join();
  void run();
  struct Task {
    std::function<void()> body;
    std::string lane;
  };
  // With `mutex_` held: whether the lane limits let `task` start now, and
  // the queued tasks that may start now.
  bool may_start_locked(const Task& task) const;
  std::size_t startable_locked() const;
  void enter_lane_locked(const std::string& lane);
  void leave_lane_locked(const std::string& lane);
  // With `mutex_` held: the calling thread leaves `threads_` for `retired_`.
  void retire_this_thread_locked();
  // With `mutex_` held: joins threads that have retired.
  void join_retired_locked();

  std::string name_;
  std::size_t max_threads_;
  std::size_t keep_threads_;
  ThreadStarter starter_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  mutable std::condition_variable went_idle_;
  std::deque<Task> queue_;
  std::optional<std::size_t> per_lane_;  // none: lanes limit nothing
  std::map<std::string, std::size_t> lane_running_;
  std::size_t laned_running_ = 0;
  std::size_t idle_ = 0;  // threads waiting for a task
  std::size_t live_ = 0;  // threads not yet out of run()
  std::optional<std::size_t> spares_;  // none: spares not allowed
  std::size_t waiting_ = 0;            // threads holding a spare
  bool stopping_ = false;
  std::chrono::milliseconds idle_linger_{std::chrono::seconds(10)};
  std::vector<std::thread> threads_;
  std::vector<std::thread> retired_;  // ended or ending; joined later
};

}  // namespace corvane
