// Running a helper program for the separation checks and elevated runs, with
// its outcome reduced to what they act on; and the system facts the image
// audit and the script checks share (the running executable, the trusted
// group).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane::daemon {

struct RunOutcome {
  enum class Kind { did_not_run, failed, succeeded };
  Kind kind = Kind::did_not_run;
  std::string reason;          // why it did not run (start error, time-out)
  std::string standard_error;  // trimmed
  std::string standard_output;
};

// Runs argv through platform::process_runner(). Never throws: a runner that
// throws counts as a program that did not run.
RunOutcome run_program(const std::vector<std::string>& argv, std::chrono::seconds timeout);

// The group that may write the daemon's executable and the directories above
// it besides root: "wheel", or root's own group where there is no "wheel".
unsigned trusted_image_gid();

// The executable this process runs from; none when it cannot be told.
std::optional<std::filesystem::path> running_executable();

}  // namespace corvane::daemon
