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
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "corvane/principal.hpp"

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
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a task. An exception escaping it is logged and the thread lives
  // on. When the task needs a new thread and the system refuses one, throws
  // std::system_error and queues nothing.
  void post(std::function<void()> task);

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

  // The most threads the pool runs.
  std::size_t size() const { return max_threads_; }
  // The threads started so far.
  std::size_t started() const;
  // The threads waiting for a task now.
  std::size_t idle() const;
  const std::string& name() const { return name_; }

 private:
  // With `mutex_` held.
  void start_thread_locked();
  void stop_and_join();
  void run();

  std::string name_;
  std::size_t max_threads_;
  ThreadStarter starter_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0;  // threads waiting for a task
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace corvane
