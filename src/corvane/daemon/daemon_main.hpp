// corvane-app: its command line, logging, the single-instance lock and the
// composition root that builds every long-lived object of the daemon in a
// fixed order, serves until asked to stop, and tears down.
#pragma once

#include <chrono>

#include <nlohmann/json.hpp>
#include <spdlog/common.h>

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace corvane::daemon {

inline constexpr std::string_view LOCK_FILE_NAME = "corvane.lock";
inline constexpr double UPDATE_CHECK_TIMER_INTERVAL_SECONDS = 21'600.0;

// The program: parses `args` (without the program name), runs and returns
// the exit status (0, 1, or 2 for a usage error).
int main(const std::vector<std::string>& args);

// The composition root; `config_path` exactly as given to --config.
// `started` is called once it serves.
int run_app(nlohmann::ordered_json config, const std::string& config_path,
            const std::function<void()>& started = {});

// Sets the shutdown signal; safe from any thread and from a signal handler's
// thread. `cause` says who asked, for the log line of the stop.
void request_shutdown();
void request_shutdown_for(std::string cause);

// (Re)configures process logging: the log file and standard error, both
// through the redacting formatter.
void setup_logging(const nlohmann::ordered_json& config);
// One warning in the log file only, for what standard error already shows;
// nothing before setup_logging.
void log_to_file_only(std::string_view text, spdlog::level::level_enum level = spdlog::level::warn);
// Waits up to `limit` for the log file to take every line logged so far
// (the file is written by a thread of its own); false when it did not.
bool drain_log_file(std::chrono::milliseconds limit);

// The --print-sign-in-link command: the link alone on standard output,
// everything else on standard error; 0 once a link was printed, else 1.
int run_print_sign_in_link();
int run_print_sign_in_link(std::ostream& out, std::ostream& err);

}  // namespace corvane::daemon
