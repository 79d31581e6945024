#include "corvane/worker_pool.hpp"

#include <pthread.h>

#include "corvane/logging.hpp"

namespace corvane {
namespace {

// Linux limits thread names to 15 characters plus the terminator.
void name_this_thread(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace

WorkerPool::WorkerPool(std::string name, std::size_t threads) : name_(std::move(name)) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this, i] {
      name_this_thread(name_ + "-" + std::to_string(i));
      run();
    });
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void WorkerPool::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(bind_call_context(std::move(task)));
  }
  ready_.notify_one();
}

void WorkerPool::run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      task();
    } catch (const std::exception& error) {
      get_logger("corvane.worker_pool")->error("Task on {} failed: {}", name_, error.what());
    } catch (...) {
      get_logger("corvane.worker_pool")->error("Task on {} failed with a non-standard exception", name_);
    }
  }
}

}  // namespace corvane
