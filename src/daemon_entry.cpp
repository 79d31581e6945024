// corvane-app's entry: repairs the standard streams before anything else
// touches them, hands the command line to the daemon and exits with its
// status.
//
// No certificate-authority bundle ships with this build (HTTPS clients use
// the system's store), so SSL_CERT_FILE and REQUESTS_CA_BUNDLE are left as
// the environment has them.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "corvane/daemon/daemon_main.hpp"
#include "corvane/daemon/service_builders.hpp"
#include "corvane/daemon/std_streams.hpp"
#include "corvane/logging/logging.hpp"

int main(int argc, char** argv) {
  corvane::daemon::ensure_std_streams();
  // A log line written to a closed terminal or pipe must not kill the daemon.
  ::signal(SIGPIPE, SIG_IGN);
  corvane::daemon::register_service_builders();
  const std::vector<std::string> args(argv + 1, argv + argc);
  int status = 1;
  try {
    status = corvane::daemon::main(args);
  } catch (const std::exception& e) {
    // Only what main lets through on purpose (a service dispatcher that
    // could not start): reported, never an abort.
    std::fprintf(stderr, "Fatal error: %s\n", e.what());
  }
  // The stop sequence has already closed what must be closed. Exiting without
  // static destructors keeps a popup thread still blocked on an unanswered
  // approval from holding the process open until that approval expires.
  corvane::get_logger("corvane.daemon")->flush();
  std::fflush(nullptr);
  ::_exit(status);
}
