// Fakes for the companion's desktop: a process runner that records every
// program it is asked to run and answers from a script, installed as the
// process-wide runner for one test, and message boxes that record the call.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "corvane/platform/process_runner.hpp"
#include "corvane/control/companion_dialogs.hpp"

namespace corvane::testing {

inline platform::ProcessResult exited(int status, std::string standard_output = "") {
  platform::ProcessResult result;
  result.exit_status = status;
  result.standard_output = std::move(standard_output);
  return result;
}
inline platform::ProcessResult timed_out() {
  platform::ProcessResult result;
  result.timed_out = true;
  return result;
}
inline platform::ProcessResult not_started() {
  platform::ProcessResult result;
  result.start_error = "could not start the program: No such file or directory";
  return result;
}

class RecordingRunner final : public platform::ProcessRunner {
 public:
  using Respond = std::function<platform::ProcessResult(const platform::ProcessRequest&)>;

  platform::ProcessResult run(const platform::ProcessRequest& request) override {
    Respond respond;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      respond = respond_;
    }
    return respond ? respond(request) : exited(0);
  }
  void respond(Respond respond) {
    std::lock_guard lock(mutex_);
    respond_ = std::move(respond);
  }
  // Every run answered with the same result.
  void answer(platform::ProcessResult result) {
    respond([result](const platform::ProcessRequest&) { return result; });
  }
  std::vector<platform::ProcessRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<std::vector<std::string>> argvs() const {
    std::vector<std::vector<std::string>> all;
    for (const auto& request : requests()) all.push_back(request.argv);
    return all;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<platform::ProcessRequest> requests_;
  Respond respond_;
};

// Installs a fresh RecordingRunner as the process-wide runner while alive.
class ScopedRecordingRunner {
 public:
  ScopedRecordingRunner() : previous_(platform::process_runner()) { platform::set_process_runner(runner_); }
  ~ScopedRecordingRunner() { platform::set_process_runner(previous_); }
  ScopedRecordingRunner(const ScopedRecordingRunner&) = delete;
  ScopedRecordingRunner& operator=(const ScopedRecordingRunner&) = delete;

  RecordingRunner& operator*() const { return *runner_; }
  RecordingRunner* operator->() const { return runner_.get(); }

 private:
  std::shared_ptr<RecordingRunner> runner_ = std::make_shared<RecordingRunner>();
  std::shared_ptr<platform::ProcessRunner> previous_;
};

class RecordingMessageBoxes final : public web::MessageBoxes {
 public:
  explicit RecordingMessageBoxes(int answer) : answer_(answer) {}
  int show(std::string_view text, std::string_view title, unsigned style) override {
    this->text = text;
    this->title = title;
    this->style = style;
    ++calls;
    return answer_;
  }
  std::string text;
  std::string title;
  unsigned style = 0;
  int calls = 0;

 private:
  int answer_;
};

}  // namespace corvane::testing
