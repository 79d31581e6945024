// The serial executor's thread and queue.
#include "corvane/threads/serial_executor.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "corvane/logging/logging.hpp"
#include "corvane/call/principal.hpp"

namespace corvane {

// The mutex guards queue and stopping. The name is set before the thread starts and not changed
// afterwards, so run reads it without the lock.
struct SerialExecutor::State {
  std::string name;
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::function<void()>> queue;
  bool stopping = false;
};

SerialExecutor::SerialExecutor(std::string name) : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  // Captures the shared state rather than this, so a detached thread can finish its loop after the
  // executor is gone.
  thread_ = std::thread([state = state_] { run(state); });
}

SerialExecutor::~SerialExecutor() {
  if (running_in_this_thread()) {
    // The last owner let go inside a task: this thread cannot wait for itself.
    {
      std::lock_guard lock(state_->mutex);
      state_->stopping = true;
    }
    thread_.detach();
    return;
  }
  stop();
}

void SerialExecutor::post(std::function<void()> task, const std::string&) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return;
    // Bound here, on the posting thread, because run later calls the task on another one.
    state_->queue.push_back(bind_call_context(std::move(task)));
  }
  state_->ready.notify_one();
}

void SerialExecutor::stop() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->ready.notify_one();
  // After the first join the thread is no longer joinable, so a second call, such as the
  // destructor's after an explicit stop, skips this.
  if (thread_.joinable()) thread_.join();
}

bool SerialExecutor::running_in_this_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

void SerialExecutor::run(const std::shared_ptr<State>& state) {
  pthread_setname_np(pthread_self(), state->name.substr(0, 15).c_str());
  std::unique_lock lock(state->mutex);
  for (;;) {
    state->ready.wait(lock, [&state] { return state->stopping || !state->queue.empty(); });
    // Tests the queue rather than the flag, so tasks queued before the stop still run.
    if (state->queue.empty()) return;  // stopping, with nothing left
    auto task = std::move(state->queue.front());
    state->queue.pop_front();
    // Released while the task runs, so other threads can post meanwhile and the task itself can
    // post without deadlocking on the mutex.
    lock.unlock();
    // An exception leaving the thread's function would end the process, so a failed task is logged
    // and the loop goes on.
    try {
      task();
    } catch (const std::exception& e) {
      get_logger("corvane.serial_executor")->error("A task of the {} thread failed: {}", state->name, e.what());
    } catch (...) {
      get_logger("corvane.serial_executor")->error("A task of the {} thread failed.", state->name);
    }
    task = nullptr;  // its captures go here, on this thread, before the next wait
    lock.lock();
  }
}

}  // namespace corvane
