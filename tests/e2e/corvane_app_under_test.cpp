// corvane-app as a developer install runs it, for the whole-daemon tests and
// the start-up benchmark: the same steps as src/daemon_entry.cpp, with the
// build kind forced to "installed, not packaged" first, so the data root is
// $HOME/.corvane (a temporary directory the caller chooses) instead of the
// source tree. Everything after that is the real program.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "corvane/daemon/daemon_main.hpp"
#include "corvane/daemon/service_builders.hpp"
#include "corvane/daemon/std_streams.hpp"
#include "corvane/files/file_io_thread.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/platform.hpp"

int main(int argc, char** argv) {
  // Before anything reads the data root, which the daemon fixes on first use.
  corvane::set_installed_override(true);
  corvane::daemon::ensure_std_streams();
  ::signal(SIGPIPE, SIG_IGN);
  // Test-only: a shorter stall limit for local files, so that a test of
  // many stalled files takes seconds rather than minutes.
  if (const char* limit = std::getenv("CORVANE_TEST_LOCAL_FILE_STALL_LIMIT_MS"); limit != nullptr) {
    corvane::set_local_file_stall_limit_for_tests(std::chrono::milliseconds(std::strtoll(limit, nullptr, 10)));
  }
  corvane::daemon::register_service_builders();
  const std::vector<std::string> args(argv + 1, argv + argc);
  const int status = corvane::daemon::main(args);
  corvane::get_logger("corvane.daemon")->flush();
  std::fflush(nullptr);
  ::_exit(status);
}
