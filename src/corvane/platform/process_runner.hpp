// Running another program: by absolute path only (nothing is looked up on
// PATH), with an argument vector (no shell), a time limit, and its output
// captured. An interface, so tests record the argv instead of running it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::platform {

struct ProcessResult {
  // None when the program could not be started or was killed at the limit.
  // A program ended by a signal reports 128 + the signal's number (137 for
  // SIGKILL), as a shell does.
  std::optional<int> exit_status;
  bool timed_out = false;
  std::string start_error;  // why it could not be started, else empty
  std::string standard_output;
  std::string standard_error;
};

struct ProcessRequest {
  // argv[0] is the program's absolute path.
  std::vector<std::string> argv;
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  // Written to the program's standard input, which is then closed.
  std::string standard_input;
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Blocks until the program exits or the limit passes (it is then asked to
  // stop, then killed). Output that the program's own children keep open
  // after it exits is read until the limit at most. Never throws for the
  // program's own failure; a relative argv[0] is a start error.
  virtual ProcessResult run(const ProcessRequest& request) = 0;
};

// The environment a started program gets: this process's, less every
// variable named CORVANE_*. Those are Corvane's own settings and secrets
// (the Telegram API hash among them), never a desktop program's business.
std::vector<std::string> child_environment();

// The real runner (posix_spawn on POSIX).
std::shared_ptr<ProcessRunner> system_process_runner();

// The process-wide runner the daemon uses; tests replace it. Setting none
// (nullptr) puts the system runner back.
std::shared_ptr<ProcessRunner> process_runner();
void set_process_runner(std::shared_ptr<ProcessRunner> runner);

}  // namespace corvane::platform
