// Fakes for the companion's desktop: a process runner that records every
// program it is asked to run and answers from a script, installed as the
// process-wide runner for one test, and message boxes that record the call.
#pragma once

#include <fstream>
#include <functional>
#include <iterator>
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

// The URL a browser launcher's redirect page forwards to, read while the
// page exists; empty when `page` is none. Undoes the page's attribute
// escaping of "&".
inline std::string redirect_target(const std::string& page) {
  std::ifstream in(page);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string marker = "content=\"0;url=";
  const auto start = text.find(marker);
  if (start == std::string::npos) return "";
  std::string url = text.substr(start + marker.size(), text.find('"', start + marker.size()) - start - marker.size());
  for (std::size_t at = url.find("&amp;"); at != std::string::npos; at = url.find("&amp;", at + 1)) {
    url.replace(at, 5, "&");
  }
  return url;
}

inline bool is_browser_launcher(const std::string& program) {
  return program == "/usr/bin/xdg-open" || program == "/usr/bin/open";
}

class RecordingRunner final : public platform::ProcessRunner {
 public:
  using Respond = std::function<platform::ProcessResult(const platform::ProcessRequest&)>;

  platform::ProcessResult run(const platform::ProcessRequest& request) override {
    Respond respond;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      environments_.push_back(platform::child_environment());
      if (is_browser_launcher(request.argv.front()) && request.argv.size() == 2) {
        // Handed a URL itself rather than a page, that is what it opens.
        const std::string target = redirect_target(request.argv[1]);
        opened_.push_back(target.empty() ? request.argv[1] : target);
      }
      respond = respond_;
    }
    return respond ? respond(request) : exited(0);
  }
  // The URL each browser launch was to open, in order: the one its page
  // forwarded to.
  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  // Each argv with a browser launcher's page replaced by the URL it
  // forwarded to: what each program was asked to show.
  std::vector<std::vector<std::string>> launches() const {
    std::lock_guard lock(mutex_);
    std::vector<std::vector<std::string>> all;
    std::size_t next_url = 0;
    for (const auto& request : requests_) {
      all.push_back(request.argv);
      if (is_browser_launcher(request.argv.front()) && request.argv.size() == 2 && next_url < opened_.size()) {
        all.back()[1] = opened_[next_url++];
      }
    }
    return all;
  }
  // The environment each program would have been given.
  std::vector<std::vector<std::string>> environments() const {
    std::lock_guard lock(mutex_);
    return environments_;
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
  std::vector<std::vector<std::string>> environments_;
  std::vector<std::string> opened_;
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
