// corvane-companion's entry: repairs the standard streams before anything
// else touches them (a desktop entry may start it without any), hands the
// command line to the companion and exits with its status.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "corvane/companion/companion_main.hpp"
#include "corvane/daemon/std_streams.hpp"
#include "corvane/logging/logging.hpp"

int main(int argc, char** argv) {
  corvane::daemon::ensure_std_streams();
  // A reply written to a daemon or browser that already went away must not
  // kill the companion.
  ::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);
  int status = 1;
  try {
    status = corvane::companion::main(args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Fatal error: %s\n", e.what());
  }
  // Detached channel and first-run threads may still be inside a dialog;
  // exiting without static destructors never waits for them.
  corvane::get_logger("corvane.companion")->flush();
  std::fflush(nullptr);
  ::_exit(status);
}
