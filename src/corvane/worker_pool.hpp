// A fixed pool of named threads running queued tasks first come, first
// served. Every task runs under the call context (principal, unattended flag,
// stated reason) of the thread that queued it, so per-principal stores reached
// from a worker see the right person.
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
  // Starts `threads` threads named "<name>-<n>" (cut to the system's limit).
  WorkerPool(std::string name, std::size_t threads);
  // Runs what is already queued, then joins every thread.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a task. An exception escaping it is logged and the thread lives on.
  void post(std::function<void()> task);

  // Queues a task and returns a future of its result or exception.
  template <class Fn>
  auto submit(Fn fn) -> std::future<std::invoke_result_t<Fn&>> {
    using Result = std::invoke_result_t<Fn&>;
    auto task = std::make_shared<std::packaged_task<Result()>>(std::move(fn));
    auto future = task->get_future();
    post([task] { (*task)(); });
    return future;
  }

  std::size_t size() const { return threads_.size(); }
  const std::string& name() const { return name_; }

 private:
  void run();

  std::string name_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace corvane
