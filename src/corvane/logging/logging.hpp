// logging/: The daemon's logs. They take the program's version and the
// scrubbing of secrets from call/, so nothing in call/ or text/ writes to
// them. Beside them stand the notices the person is shown on corvane_status
// and the settings page for as long as what they say holds.
//
// Process-wide logging: one named logger per module ("corvane.paths"), all
// writing through one shared set of sinks. Every sink added here formats its
// lines through SecretRedactingFormatter, so no sink ever sees a raw secret.
#pragma once

#include <spdlog/formatter.h>
#include <spdlog/logger.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace corvane {

// The line format of the daemon: time, "v" and the version, the level padded
// to eight characters, the logger name in brackets, the message.
std::string daemon_line_pattern();

// The most a log line holds before its line end; a longer one is cut there.
inline constexpr std::size_t MAX_LOG_LINE_BYTES = 8192;

// Formats a line with an inner pattern formatter, then scrubs secrets from the
// whole line (exception text included, since it is part of the message). Then,
// since messages carry outside text (tool names, arguments, service answers),
// every control character but the final line end is written as an escape
// ("\n", "\x1b", "\u2028"), so no value can start a line of its own, and a
// line past MAX_LOG_LINE_BYTES is cut on a character boundary with "…" and
// the count of bytes left out.
class SecretRedactingFormatter final : public spdlog::formatter {
 public:
  SecretRedactingFormatter();
  explicit SecretRedactingFormatter(std::string pattern);
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;

 private:
  std::string pattern_;
  std::unique_ptr<spdlog::formatter> inner_;
};

// The logger named `name` (created on first use), writing to the shared sinks.
std::shared_ptr<spdlog::logger> get_logger(const std::string& name);

// Adds a sink to every logger, current and future, with the redacting formatter.
void add_log_sink(const spdlog::sink_ptr& sink);
void remove_log_sink(const spdlog::sink_ptr& sink);

// Sets the level of every logger; accepts "DEBUG", "INFO", "WARNING", "ERROR",
// "CRITICAL" in any case. Unknown names leave the level unchanged and return false.
bool set_log_level(std::string_view level_name);

}  // namespace corvane
