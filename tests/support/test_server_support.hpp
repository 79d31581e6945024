// The start-up and shutdown the test servers the Node tests spawn share:
// they refuse to run outside a temporary HOME, log to stderr (stdout carries
// their protocol lines), and stop on SIGTERM, SIGINT or the end of stdin.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <unistd.h>

#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "corvane/logging/logging.hpp"
#include "corvane/platform.hpp"

namespace corvane::testing {

inline sigset_t stop_signal_set() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  return signals;
}

// Data under $HOME/.corvane as an installed build keeps it, so without HOME
// and CORVANE_SYSTEM_ROOT naming a temporary tree it would write into a real
// home directory: false (after saying so) instead.
inline bool prepare_temporary_tree(std::string_view program) {
  const auto home = env_var("HOME");
  const auto system_root = env_var("CORVANE_SYSTEM_ROOT");
  if (!home || home->empty() || !system_root || system_root->empty()) {
    std::cerr << program << ": HOME and CORVANE_SYSTEM_ROOT must name a temporary tree\n";
    return false;
  }
  set_bundled_override(true);
  add_log_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  return true;
}

// Reads stdin to its end, then asks the main thread to stop.
inline void stop_on_stdin_end() {
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  kill(getpid(), SIGTERM);
}

// Blocks until SIGTERM or SIGINT arrives.
inline void wait_for_stop_signal() {
  const sigset_t signals = stop_signal_set();
  int signal_number = 0;
  sigwait(&signals, &signal_number);
}

// The body of main: the stop signals blocked before any thread starts, so
// every thread inherits the mask and only wait_for_stop_signal receives them;
// an exception is reported as "<program>: <what>" with exit code 1.
inline int run_test_server(std::string_view program, const std::function<int()>& run) {
  const sigset_t signals = stop_signal_set();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  try {
    return run();
  } catch (const std::exception& e) {
    std::cerr << program << ": " << e.what() << "\n";
    return 1;
  }
}

}  // namespace corvane::testing
