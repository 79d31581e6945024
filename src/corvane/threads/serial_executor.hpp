// One thread that runs queued tasks one at a time, in the order queued: the
// settings controller's, so a save of a large settings file never holds the
// web server's event loop while the controller's state stays with one
// thread. Tasks run under the call context of the thread that queued them.
//
// After stop() nothing more runs: a task queued then is dropped, since what
// would take its result (the event loop) has ended too. Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace corvane {

class SerialExecutor {
 public:
  // Starts the thread, named `name` (cut to the system's limit).
  explicit SerialExecutor(std::string name);
  // stop(); from the executor's own thread the thread is let go instead,
  // and ends once its task returns.
  ~SerialExecutor();
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;

  // Queues `task` (`lane` is taken for WorkerPool's signature and ignored).
  void post(std::function<void()> task, const std::string& lane = {});

  // Runs what is already queued, then ends the thread and waits for it.
  // Idempotent. Never call it from a task.
  void stop();

  // Whether the calling thread is this executor's.
  bool running_in_this_thread() const;

 private:
  // Shared with the thread, which may outlive this object (see the destructor).
  struct State;
  static void run(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace corvane
