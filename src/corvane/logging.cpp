/*
 * Hands out named spdlog loggers that all write through one shared distributing sink, so a sink
 * added or removed later affects loggers that already exist. Each sink added here gets a formatter
 * that lays out the line by pattern, scrubs secrets from the result and only then passes it on.
 * The registry also remembers the current level, which new loggers take on creation and
 * set_log_level applies to the existing ones.
 */
#include "corvane/logging.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>

#include <algorithm>
#include <cctype>

#include "corvane/principal.hpp"
#include "corvane/safe_errors.hpp"

namespace corvane {
namespace {

// Level names as the log files have always shown them, padded to eight.
class LevelNameFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::trace:
      case spdlog::level::debug: name = "DEBUG   "; break;
      case spdlog::level::info: name = "INFO    "; break;
      case spdlog::level::warn: name = "WARNING "; break;
      case spdlog::level::err: name = "ERROR   "; break;
      case spdlog::level::critical: name = "CRITICAL"; break;
      default: name = "NOTSET  "; break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelNameFlag>();
  }
};

std::unique_ptr<spdlog::formatter> make_pattern_formatter(const std::string& pattern) {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  // The flag is added before the pattern is set, because set_pattern compiles the pattern at once
  // and must already know "%*".
  formatter->add_flag<LevelNameFlag>('*').set_pattern(pattern);
  return formatter;
}

// The mutex covers the level and the creation of loggers. The sink list has its own lock, so
// adding or removing a sink does not take this one.
struct Registry {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks =
      std::make_shared<spdlog::sinks::dist_sink_mt>();
  spdlog::level::level_enum level = spdlog::level::info;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

std::string daemon_line_pattern() {
  return "%Y-%m-%d %H:%M:%S,%e v" + program_version() + " %* [%n] %v";
}

SecretRedactingFormatter::SecretRedactingFormatter()
    : SecretRedactingFormatter(daemon_line_pattern()) {}

SecretRedactingFormatter::SecretRedactingFormatter(std::string pattern)
    : pattern_(std::move(pattern)), inner_(make_pattern_formatter(pattern_)) {}

void SecretRedactingFormatter::format(const spdlog::details::log_msg& msg,
                                      spdlog::memory_buf_t& dest) {
  // Formatted into a buffer of its own, so the unscrubbed line never reaches dest.
  spdlog::memory_buf_t line;
  inner_->format(msg, line);
  const std::string redacted = redact_secrets(std::string_view(line.data(), line.size()));
  dest.append(redacted.data(), redacted.data() + redacted.size());
}

// spdlog clones a formatter to give sinks their own, so the copy must scrub as well; it is rebuilt
// from the stored pattern.
std::unique_ptr<spdlog::formatter> SecretRedactingFormatter::clone() const {
  return std::make_unique<SecretRedactingFormatter>(pattern_);
}

std::shared_ptr<spdlog::logger> get_logger(const std::string& name) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // Lookup and registration happen under one lock: two threads asking for a new name could
  // otherwise both register it, and spdlog throws on a name already taken.
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name, r.sinks);
  logger->set_level(r.level);
  // Every written line reaches the file at once: a daemon that is killed
  // must not lose the lines that explain why.
  logger->flush_on(spdlog::level::trace);
  spdlog::register_logger(logger);
  return logger;
}

void add_log_sink(const spdlog::sink_ptr& sink) {
  // Set before the sink joins the shared list, so no line reaches it with another formatter.
  sink->set_formatter(std::make_unique<SecretRedactingFormatter>());
  registry().sinks->add_sink(sink);
}

void remove_log_sink(const spdlog::sink_ptr& sink) { registry().sinks->remove_sink(sink); }

bool set_log_level(std::string_view level_name) {
  std::string upper(level_name);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  spdlog::level::level_enum level;
  if (upper == "DEBUG") level = spdlog::level::debug;
  else if (upper == "INFO") level = spdlog::level::info;
  else if (upper == "WARNING" || upper == "WARN") level = spdlog::level::warn;
  else if (upper == "ERROR") level = spdlog::level::err;
  else if (upper == "CRITICAL") level = spdlog::level::critical;
  else return false;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // Stored for loggers still to come, while apply_all reaches those registered. Both happen under
  // the lock get_logger takes, so a logger created meanwhile cannot keep the old level.
  r.level = level;
  spdlog::apply_all([level](const std::shared_ptr<spdlog::logger>& l) { l->set_level(level); });
  return true;
}

}  // namespace corvane
