#include "corvane/threads/worker_pool.hpp"

#include <pthread.h>

#include <algorithm>

#include "corvane/logging/logging.hpp"
#include "corvane/threads/thread_cache.hpp"

namespace corvane {
namespace {

// How long a worker waits for work before it hands back its thread cache.
constexpr std::chrono::seconds CACHE_RELEASE_IDLE{1};

// Linux limits thread names to 15 characters plus the terminator.
void name_this_thread(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

std::thread start_std_thread(std::function<void()> body) { return std::thread(std::move(body)); }

// The queued tasks the lane limits let start now (with `laned_only`, only
// those of a lane), counted as they would start, so several queued tasks of
// one lane count as many as it still has room for.
template <class Queue, class Running>
std::size_t count_startable(const Queue& queue, const Running& lane_running, std::size_t per_lane, bool laned_only) {
  std::map<std::string, std::size_t> taken;
  std::size_t count = 0;
  for (const auto& task : queue) {
    if (task.lane.empty()) {
      if (!laned_only) ++count;
      continue;
    }
    const auto running = lane_running.find(task.lane);
    const std::size_t in_lane = (running == lane_running.end() ? 0 : running->second) + taken[task.lane];
    if (in_lane >= per_lane) continue;
    ++taken[task.lane];
    ++count;
  }
  return count;
}

// The threads the lanes' own shares take: laned tasks running, or queued
// and free to start.
template <class Queue, class Running>
std::size_t laned_claim(const Queue& queue, const Running& lane_running, std::size_t laned_running,
                        const std::optional<std::size_t>& per_lane) {
  return per_lane ? laned_running + count_startable(queue, lane_running, *per_lane, true) : 0;
}

// The pool whose task the calling thread runs, if any, and that task's lane.
thread_local WorkerPool* this_threads_pool = nullptr;
thread_local const std::string* this_threads_lane = nullptr;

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

bool WorkerPool::stop_within(std::chrono::milliseconds limit) {
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    ready_.notify_all();
    if (!went_idle_.wait_for(lock, limit, [this] { return live_ == 0; })) return false;
  }
  stop_and_join();
  return true;
}

void WorkerPool::start_thread_locked() {
  join_retired_locked();
  const std::string thread_name = name_ + "-" + std::to_string(threads_.size());
  // The new thread waits for `mutex_`, held here, before it takes a task.
  threads_.push_back(starter_([this, thread_name] {
    name_this_thread(thread_name);
    this_threads_pool = this;
    run();
    std::lock_guard lock(mutex_);
    --live_;
    went_idle_.notify_all();
  }));
  ++live_;
}

void WorkerPool::post(std::function<void()> task, std::string lane) {
  Task bound{bind_call_context(std::move(task)), std::move(lane)};
  {
    std::lock_guard lock(mutex_);
    // Every idle thread already has a startable task coming to it; a task
    // its lane holds back needs no thread yet.
    if (may_start_locked(bound) && idle_ <= startable_locked()) {
      if (threads_.size() < max_threads_) {
        start_thread_locked();
      } else if (threads_.size() < max_threads_ + waiting_ + laned_claim(queue_, lane_running_, laned_running_, per_lane_) +
                                        (bound.lane.empty() ? 0 : 1)) {
        // A spare, or the thread of a lane's own share. A refused one
        // leaves the task to the next thread that frees up.
        start_spare_locked();
      }
    }
    queue_.push_back(std::move(bound));
  }
  // All: the thread woken must be one a startable task is for.
  ready_.notify_all();
}

void WorkerPool::set_lane_limits(std::size_t per_lane) {
  std::lock_guard lock(mutex_);
  per_lane_ = per_lane == 0 ? 1 : per_lane;
}

bool WorkerPool::may_start_locked(const Task& task) const {
  if (task.lane.empty() || !per_lane_ || stopping_) return true;
  const auto running = lane_running_.find(task.lane);
  return running == lane_running_.end() || running->second < *per_lane_;
}

std::size_t WorkerPool::startable_locked() const {
  if (!per_lane_ || stopping_) return queue_.size();
  return count_startable(queue_, lane_running_, *per_lane_, false);
}

void WorkerPool::enter_lane_locked(const std::string& lane) {
  if (lane.empty()) return;
  ++lane_running_[lane];
  ++laned_running_;
}

void WorkerPool::leave_lane_locked(const std::string& lane) {
  if (lane.empty()) return;
  const auto running = lane_running_.find(lane);
  if (running != lane_running_.end() && --running->second == 0) lane_running_.erase(running);
  --laned_running_;
}

std::size_t WorkerPool::lane_running(const std::string& lane) const {
  std::lock_guard lock(mutex_);
  const auto running = lane_running_.find(lane);
  return running == lane_running_.end() ? 0 : running->second;
}

std::size_t WorkerPool::lane_queued(const std::string& lane) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(queue_.begin(), queue_.end(), [&lane](const Task& task) { return task.lane == lane; }));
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
  // A wait on a person may last minutes: what the call freed getting here
  // goes back for all.
  release_thread_cache();
  std::lock_guard lock(pool->mutex_);
  if (!pool->spares_) return;
  if (pool->waiting_ >= *pool->spares_) {
    may_wait_ = false;
    return;
  }
  ++pool->waiting_;
  // The lane's place goes to its next task while this one waits on a person.
  const std::string* lane = this_threads_lane;
  if (lane != nullptr) pool->leave_lane_locked(*lane);
  // Tasks already queued behind this thread get the spare now.
  const bool queued_without_thread = pool->startable_locked() > pool->idle_;
  const std::size_t lanes = laned_claim(pool->queue_, pool->lane_running_, pool->laned_running_, pool->per_lane_);
  if (queued_without_thread && pool->threads_.size() < pool->max_threads_ + pool->waiting_ + lanes &&
      !pool->start_spare_locked()) {
    --pool->waiting_;
    if (lane != nullptr) pool->enter_lane_locked(*lane);
    may_wait_ = false;
    return;
  }
  pool_ = pool;
  lane_ = lane;
  if (lane != nullptr) pool->ready_.notify_all();
}

WorkerPool::WaitingScope::~WaitingScope() {
  if (pool_ == nullptr) return;
  std::lock_guard lock(pool_->mutex_);
  --pool_->waiting_;
  // Taken back whatever the limit: the call goes on where it left off.
  if (lane_ != nullptr) pool_->enter_lane_locked(*lane_);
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
    Task task;
    {
      std::unique_lock lock(mutex_);
      ++idle_;
      went_idle_.notify_all();
      auto next = queue_.end();
      const auto startable = [this, &next] {
        next = std::find_if(queue_.begin(), queue_.end(), [this](const Task& t) { return may_start_locked(t); });
        return next != queue_.end() || (stopping_ && queue_.empty());
      };
      bool retire = false;
      bool cache_released = false;
      while (!startable()) {
        // Idle a moment: what the last tasks freed goes back for all. Not
        // after every task, which would cost a busy pool its cache.
        if (!cache_released) {
          if (ready_.wait_for(lock, CACHE_RELEASE_IDLE) == std::cv_status::timeout) {
            lock.unlock();
            release_thread_cache();
            lock.lock();
            cache_released = true;
          }
          continue;
        }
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
      if (next == queue_.end()) return;
      task = std::move(*next);
      queue_.erase(next);
      enter_lane_locked(task.lane);
    }
    this_threads_lane = task.lane.empty() ? nullptr : &task.lane;
    try {
      task.body();
    } catch (const std::exception& error) {
      get_logger("corvane.worker_pool")->error("Task on {} failed: {}", name_, error.what());
    } catch (...) {
      get_logger("corvane.worker_pool")->error("Task on {} failed with a non-standard exception", name_);
    }
    this_threads_lane = nullptr;
    {
      std::lock_guard lock(mutex_);
      leave_lane_locked(task.lane);
    }
    // A task its lane held back may start now.
    if (!task.lane.empty()) ready_.notify_all();
  }
}

}  // namespace corvane
