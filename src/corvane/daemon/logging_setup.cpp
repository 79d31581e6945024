// The daemon's log outputs: its log file (appended, never rotated, owner-
// only) and standard error, both through the redacting formatter. Set up again when
// the settings page changes the level; the new outputs are opened before the
// old ones are detached, so a log file that cannot be opened leaves logging
// as it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <system_error>

#include "corvane/daemon/daemon_main.hpp"
#include "corvane/daemon/daemon_paths.hpp"
#include "corvane/daemon/log_file_sink.hpp"
#include "corvane/errors.hpp"
#include "corvane/files/file_failure.hpp"
#include "corvane/files/file_io_thread.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/files/secure_files.hpp"
#include "corvane/settings/settings_values.hpp"

namespace corvane::daemon {
namespace {

constexpr std::string_view DEFAULT_LOG_LEVEL = "INFO";
constexpr std::string_view DEFAULT_LOG_FILE = "logs/corvane.log";

struct AttachedSinks {
  std::mutex mutex;
  std::vector<spdlog::sink_ptr> sinks;  // the log file's first
};

AttachedSinks& attached() {
  static AttachedSinks a;
  return a;
}

// The log file's folder made and the file opened once, closed again.
void open_log_file(const std::filesystem::path& configured, const std::filesystem::path& file) {
  // The log names subjects, addresses and file names: its folder under the
  // data directory is the owner's alone like the rest of it (an existing one
  // is tightened). A folder named outside it is only created, never changed.
  if (file.has_parent_path()) {
    if (configured.is_relative() && !configured.lexically_normal().string().starts_with("..")) {
      secure_mkdir(file.parent_path());
    } else {
      std::filesystem::create_directories(file.parent_path());
    }
  }
  // Opened here first: the logging library's own refusal names neither what
  // the file is nor the setting that moves it.
  const int probe = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (probe < 0) {
    const std::error_code error(errno, std::generic_category());
    throw RuntimeError(file_failure_text("open", file, "Corvane's log, set by logging.file in its settings", error));
  }
  ::close(probe);
}

}  // namespace

void setup_logging(const nlohmann::ordered_json& config) {
  const auto& section = settings_section(config, "logging", "logging");
  std::string level = setting_text(section, "level", DEFAULT_LOG_LEVEL, "logging.level");
  std::transform(level.begin(), level.end(), level.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  const std::filesystem::path configured = setting_text(section, "file", DEFAULT_LOG_FILE, "logging.file");
  const std::filesystem::path file = resolve_path(configured);
  // Done under the stall limit: a log file that does not answer (a FIFO in
  // its place, a file on a mount that stopped answering) would hold the
  // open for good, and with it the start or the settings page.
  within_data_file_stall_limit("log file", file.string(), [configured, file] { open_log_file(configured, file); });
  // Written by a thread of its own: a log file on a mount that stopped
  // answering holds that thread, never the one logging.
  std::vector<spdlog::sink_ptr> sinks = {
      std::make_shared<LogFileSink>(file),
      std::make_shared<spdlog::sinks::stderr_sink_mt>(),
  };
  {
    auto& a = attached();
    std::lock_guard lock(a.mutex);
    for (const auto& old : a.sinks) remove_log_sink(old);
    for (const auto& sink : sinks) add_log_sink(sink);
    a.sinks = std::move(sinks);
  }
  if (!set_log_level(level)) set_log_level(DEFAULT_LOG_LEVEL);
  get_logger("corvane.daemon")->info("Logging initialized \u2192 {}", file.string());
}

void log_to_file_only(std::string_view text, spdlog::level::level_enum level) {
  spdlog::sink_ptr file;
  {
    auto& a = attached();
    std::lock_guard lock(a.mutex);
    if (a.sinks.empty()) return;
    file = a.sinks.front();
  }
  // The sink formats through the redacting formatter it was given.
  spdlog::logger logger("corvane.daemon", file);
  logger.log(level, "{}", text);
  logger.flush();
}

}  // namespace corvane::daemon

namespace corvane::daemon {

bool drain_log_file(std::chrono::milliseconds limit) {
  std::shared_ptr<LogFileSink> file;
  {
    auto& a = attached();
    std::lock_guard lock(a.mutex);
    if (a.sinks.empty()) return true;
    file = std::dynamic_pointer_cast<LogFileSink>(a.sinks.front());
  }
  return !file || file->drain(limit);
}

}  // namespace corvane::daemon
