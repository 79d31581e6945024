#include "corvane/worker_pool.hpp"

#include <pthread.h>

#include <algorithm>

#include "corvane/logging.hpp"

namespace corvane {
namespace {

// Linux limits thread names to 15 characters plus the terminator.
void name_this_thread(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

std::thread start_std_thread(std::function<void()> body) { return std::thread(std::move(body)); }

// The pool whose task the calling thread runs, if any.
thread_local WorkerPool* this_threads_pool = nullptr;

}  // namespace

WorkerPool::WorkerPool(std::string name, std::size_t threads)
    : name_(std::move(name)),
      max_threads_(threads == 0 ? 1 : threads),
      keep_threads_(max_threads_),
      starter_(start_std_thread) {
  try {
    std::lock_guard lock(mutex_);
    threads_.reserve(max_threads_);
    for (std::size_t i = 0; i < max_threads_; ++i) start_thread_locked();
  } catch (...) {
    // The threads already running must be joined before the refusal
    // leaves: a joinable std::thread destroyed ends the process.
    stop_and_join();
    throw;
  }
}

WorkerPool::WorkerPool(std::string name, OnDemand on_demand)
    : name_(std::move(name)),
      max_threads_(on_demand.max_threads == 0 ? 1 : on_demand.max_threads),
      keep_threads_(0),
      starter_(on_demand.starter ? std::move(on_demand.starter) : ThreadStarter(start_std_thread)) {}

WorkerPool::~WorkerPool() { stop_and_join(); }

void WorkerPool::stop_and_join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    threads.swap(threads_);
    for (auto& thread : retired_) threads.push_back(std::move(thread));
    retired_.clear();
  }
  ready_.notify_all();
  for (auto& thread : threads) thread.join();
}

void WorkerPool::start_thread_locked() {
  join_retired_locked();
  const std::string thread_name = name_ + "-" + std::to_string(threads_.size());
  // The new thread waits for `mutex_`, held here, before it takes a task.
  threads_.push_back(starter_([this, thread_name] {
    name_this_thread(thread_name);
    this_threads_pool = this;
    run();
  }));
}

void WorkerPool::post(std::function<void()> task) {
  auto bound = bind_call_context(std::move(task));
  {
    std::lock_guard lock(mutex_);
    // Every idle thread already has a queued task coming to it.
    if (idle_ <= queue_.size()) {
      if (threads_.size() < max_threads_) {
        start_thread_locked();
      } else if (threads_.size() < max_threads_ + waiting_) {
        // A refused spare leaves the task to the next thread that frees up.
        start_spare_locked();
      }
    }
    queue_.push_back(std::move(bound));
  }
  ready_.notify_one();
}

bool WorkerPool::start_spare_locked() noexcept {
  try {
    start_thread_locked();
    return true;
  } catch (const std::exception& error) {
    get_logger("corvane.worker_pool")->warn("{} could not start a spare thread: {}", name_, error.what());
    return false;
  }
}

void WorkerPool::set_idle_linger(std::chrono::milliseconds linger) {
  {
    std::lock_guard lock(mutex_);
    idle_linger_ = linger;
  }
  ready_.notify_all();
}

void WorkerPool::retire_this_thread_locked() {
  const auto self = std::this_thread::get_id();
  const auto found =
      std::find_if(threads_.begin(), threads_.end(), [self](const std::thread& t) { return t.get_id() == self; });
  if (found == threads_.end()) return;
  retired_.push_back(std::move(*found));
  threads_.erase(found);
}

void WorkerPool::join_retired_locked() {
  // A retired thread only returns once it has left the lock: joining here waits for no one.
  for (auto& thread : retired_) {
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  }
  std::erase_if(retired_, [](const std::thread& t) { return !t.joinable(); });
}

void WorkerPool::allow_spares(std::size_t spares) {
  std::lock_guard lock(mutex_);
  spares_ = spares;
}

bool WorkerPool::wait_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return went_idle_.wait_for(lock, timeout, [this] { return queue_.empty() && idle_ == threads_.size(); });
}

std::size_t WorkerPool::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

WorkerPool::WaitingScope::WaitingScope() {
  WorkerPool* pool = this_threads_pool;
  if (pool == nullptr) return;
  std::lock_guard lock(pool->mutex_);
  if (!pool->spares_) return;
  if (pool->waiting_ >= *pool->spares_) {
    may_wait_ = false;
    return;
  }
  ++pool->waiting_;
  // Tasks already queued behind this thread get the spare now.
  const bool queued_without_thread = pool->queue_.size() > pool->idle_;
  if (queued_without_thread && pool->threads_.size() < pool->max_threads_ + pool->waiting_ &&
      !pool->start_spare_locked()) {
    --pool->waiting_;
    may_wait_ = false;
    return;
  }
  pool_ = pool;
}

WorkerPool::WaitingScope::~WaitingScope() {
  if (pool_ == nullptr) return;
  std::lock_guard lock(pool_->mutex_);
  --pool_->waiting_;
}

std::size_t WorkerPool::started() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

std::size_t WorkerPool::idle() const {
  std::lock_guard lock(mutex_);
  return idle_;
}

void WorkerPool::run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      ++idle_;
      went_idle_.notify_all();
      bool retire = false;
      while (!stopping_ && queue_.empty()) {
        if (threads_.size() <= keep_threads_) {
          ready_.wait(lock);
          continue;
        }
        // One of the threads a burst started: it ends once idle for the linger.
        const bool timed_out = ready_.wait_for(lock, idle_linger_) == std::cv_status::timeout;
        if (timed_out && !stopping_ && queue_.empty() && threads_.size() > keep_threads_) {
          retire = true;
          break;
        }
      }
      --idle_;
      if (retire) {
        retire_this_thread_locked();
        went_idle_.notify_all();
        return;
      }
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
