// Writing side of the audit log: the chain key and state, resuming the chain
// on start, stamping and appending entries, and the per-principal loggers.
// Reading, verifying and exporting live in audit_log_readers.cpp and
// audit_export.cpp.
//
// Why record works the way it does: the week file is appended in place (a
// rewrite would make each entry cost the whole week) through a descriptor
// kept open between entries; a file whose last byte is not a line feed (a
// crash mid-append) gets one first, so the torn line stays one skipped line
// instead of swallowing the next entry; the chain only advances once the
// append succeeded, so a failed write leaves no gap. The chain state is not
// replaced per entry (that rename cost more than the entry): on start the
// newest week file's last complete entry is the truth, and the state only
// matters where no week file holds one.
#include "corvane/audit_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "corvane/audit_week_end.hpp"
#include "corvane/canonical_json.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/errors.hpp"
#include "corvane/logging.hpp"
#include "corvane/paths.hpp"
#include "corvane/platform.hpp"
#include "corvane/principal_registry.hpp"
#include "corvane/secure_files.hpp"

namespace corvane {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t CHAIN_KEY_BYTES = 32;

std::shared_ptr<spdlog::logger> logger() { return get_logger("corvane.audit_log"); }

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// A file descriptor closed on every path out.
class FileHandle {
 public:
  explicit FileHandle(int fd = -1) : fd_(fd) {}
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The whole file, or nullopt when it does not exist; other failures throw
// std::system_error so the caller can name them in its warning.
std::optional<std::string> read_optional_file(const fs::path& path) {
  FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw std::system_error(errno, std::generic_category());
  }
  std::string data;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category());
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

[[noreturn]] void throw_append_failure(const fs::path& path, int error) {
  throw RuntimeError(
      fmt::format("Could not append to the audit log {}: {}.", path.string(), errno_text(error)));
}

// The directory comes first: the summary reads it.
std::shared_ptr<AuditSummary> make_directory_and_summary(const fs::path& directory) {
  secure_mkdir(directory, DEFAULT_DIR_MODE);
  return audit_summary_for(directory);
}

// A line number for a warning; the warning still goes out without one.
std::string line_of(const fs::path& file, std::uint64_t offset) {
  try {
    return std::to_string(line_number_at(file, offset));
  } catch (const std::exception&) {
    return "?";
  }
}

}  // namespace

// The week file being appended to, kept open between entries: opening,
// checking the last byte and closing for every entry cost more than the
// entry itself.
class AuditLogger::OpenWeekFile {
 public:
  // Appends one line (with its line feed) to `path`.
  void append(const fs::path& path, std::string_view line) {
    if (file_.get() >= 0 && !still_names_open_file(path)) file_.reset();
    if (file_.get() < 0) open(path);
    std::string repaired;
    if (needs_line_feed_) {
      repaired.reserve(line.size() + 1);
      repaired = "\n";
      repaired += line;
      line = repaired;
    }
    std::size_t written = 0;
    while (written < line.size()) {
      const ssize_t n = ::write(file_.get(), line.data() + written, line.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int error = errno;
        // Part of the line may be in the file: reopening checks its last byte.
        file_.reset();
        throw_append_failure(path, error);
      }
      written += static_cast<std::size_t>(n);
    }
    needs_line_feed_ = false;
  }

 private:
  // False when the file was renamed, removed or replaced since it was
  // opened: appending to the old one would lose the entries.
  bool still_names_open_file(const fs::path& path) const {
    if (path.native() != path_.native()) return false;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
  }

  void open(const fs::path& path) {
    // Created with the process's default permissions; the directory is 0700.
    FileHandle file(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (file.get() < 0) throw_append_failure(path, errno);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) throw_append_failure(path, errno);
    bool needs_line_feed = false;
    if (st.st_size > 0) {
      char last = '\n';
      if (::pread(file.get(), &last, 1, st.st_size - 1) != 1) throw_append_failure(path, errno);
      needs_line_feed = last != '\n';
    }
    file_.reset(file.release());
    path_ = path;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    needs_line_feed_ = needs_line_feed;
  }

  FileHandle file_;
  fs::path path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool needs_line_feed_ = false;
};

AuditLogger::AuditLogger(fs::path directory, std::string deployment_id,
                         std::string security_config_hash,
                         std::shared_ptr<AuditEntryForwarder> forwarder,
                         std::shared_ptr<const Clock> clock)
    : directory_(std::move(directory)),
      deployment_id_(std::move(deployment_id)),
      forwarder_(std::move(forwarder)),
      clock_(clock ? std::move(clock) : system_clock()),
      state_path_(directory_ / AUDIT_CHAIN_STATE_FILE),
      summary_(make_directory_and_summary(directory_)),
      security_config_hash_(std::move(security_config_hash)),
      week_file_(std::make_unique<OpenWeekFile>()) {
  load_chain_key();
  resume_from_week_files(load_chain_state());
  state_written_at_ = clock_->monotonic();
}

AuditLogger::~AuditLogger() {
  std::lock_guard lock(mutex_);
  if (state_dirty_) persist_chain_state_locked();
}

void AuditLogger::load_chain_key() {
  const fs::path path = directory_ / AUDIT_CHAIN_KEY_FILE;
  try {
    if (auto stored = read_optional_file(path); stored && !stored->empty()) {
      key_ = std::move(*stored);
      return;
    }
  } catch (const std::exception& error) {
    // Overwriting an unreadable key would orphan every chain it signed.
    logger()->warn("Could not read audit chain-integrity key at {}: {}", path.string(), error.what());
    key_ = random_bytes(CHAIN_KEY_BYTES);
    return;
  }
  key_ = random_bytes(CHAIN_KEY_BYTES);
  try {
    atomic_write_bytes(path, key_, DEFAULT_FILE_MODE);
  } catch (const std::exception& error) {
    logger()->warn(
        "Could not persist audit chain-integrity key at {}: {} -- this process's chain will still "
        "work, but a restart will generate a new key and start a fresh chain segment",
        path.string(), error.what());
  }
}

std::optional<std::string> AuditLogger::load_chain_state() {
  last_hash_ = std::string(GENESIS_HASH);
  try {
    const auto stored = read_optional_file(state_path_);
    if (!stored) return std::nullopt;
    const auto state = nlohmann::json::parse(*stored);
    if (!state.is_object()) return std::nullopt;
    const auto it = state.find("last_hash");
    if (it != state.end() && it->is_string() && !it->get<std::string>().empty()) {
      last_hash_ = it->get<std::string>();
    }
  } catch (const std::exception& error) {
    return std::string(error.what());
  }
  return std::nullopt;
}

void AuditLogger::resume_from_week_files(const std::optional<std::string>& state_error) {
  // Newest week first; a week with nothing readable in it (empty, or only a
  // line cut short) hands over to the one before.
  const auto files = list_audit_week_files(directory_);
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    const fs::path& file = it->second;
    WeekFileEnd end;
    try {
      end = read_week_file_end(file);
    } catch (const std::exception& error) {
      logger()->warn("Could not read the end of the audit log {} -- the chain goes on from its saved state: {}",
                     file.string(), error.what());
      break;
    }
    if (end.damaged_offset) {
      logger()->warn(
          "The last line of the audit log {} (line {}) {}; the chain goes on from the last complete entry, "
          "and verification reports this line",
          file.string(), line_of(file, *end.damaged_offset),
          end.damaged_cut_short ? "is cut short, as a crash while it was written leaves it"
                                : "is not a readable entry");
    } else if (end.missing_line_feed) {
      logger()->warn("The last line of the audit log {} (line {}) has no line feed; the entry is whole, and the "
                     "chain goes on from it",
                     file.string(), line_of(file, end.last_entry_offset));
    }
    if (!end.has_entries) continue;
    if (!end.last_entry_hash) break;  // written before chaining: the saved state decides
    // After a damaged line its warning already says where the chain goes on.
    if (state_error) {
      logger()->warn("Could not read audit chain state at {} -- the chain goes on from the last entry of {} (line {}): {}",
                     state_path_.string(), file.string(), line_of(file, end.last_entry_offset), *state_error);
    } else if (*end.last_entry_hash != last_hash_ && !end.damaged_offset) {
      logger()->warn("The audit chain state at {} does not match the last entry of {} (line {}) -- the chain goes "
                     "on from that entry",
                     state_path_.string(), file.string(), line_of(file, end.last_entry_offset));
    }
    last_hash_ = *end.last_entry_hash;
    return;
  }
  if (state_error) {
    logger()->warn("Could not read audit chain state at {} -- starting a new chain segment: {}",
                   state_path_.string(), *state_error);
  }
}

void AuditLogger::persist_chain_state_locked() {
  // Cleared even when the write fails: the next try comes with the next
  // interval, not with every entry.
  state_dirty_ = false;
  state_written_at_ = clock_->monotonic();
  nlohmann::ordered_json state = nlohmann::ordered_json::object();
  state["last_hash"] = last_hash_;
  try {
    // Not forced to disk, like the week file's append: after a power cut the
    // week file is what the next start goes by.
    atomic_write_text(state_path_, dump_json(state), DEFAULT_FILE_MODE, DEFAULT_DIR_MODE,
                      Durability::Unsynced);
  } catch (const std::exception& error) {
    logger()->warn("Could not persist audit chain state at {}: {}", state_path_.string(), error.what());
  }
}

fs::path AuditLogger::week_file(std::string_view week) const {
  // The label becomes a file name: anything else could point outside the directory.
  if (!is_week_label(week)) {
    throw InvalidValueError(
        fmt::format("The audit week '{}' is not an ISO week label (YYYY-WNN).", week));
  }
  return directory_ / (std::string(week) + ".jsonl");
}

void AuditLogger::set_security_config_hash(std::string value) {
  std::lock_guard lock(config_mutex_);
  security_config_hash_ = std::move(value);
}

AuditEntry AuditLogger::record(AuditEntry entry) {
  const fs::path target = week_file(entry.week);
  cap_audit_free_text(entry);
  if (entry.event_id.empty()) entry.event_id = random_hex(16);
  if (entry.deployment_id.empty()) entry.deployment_id = deployment_id_;
  if (entry.security_config_hash.empty()) {
    std::lock_guard lock(config_mutex_);
    entry.security_config_hash = security_config_hash_;
  }
  entry.schema_version = CURRENT_SCHEMA_VERSION;
  const AuditChainForm form(entry);
  {
    std::lock_guard lock(mutex_);
    entry.prev_hash = last_hash_;
    entry.entry_hash = hmac_sha256_hex(key_, form.canonical_text(entry.prev_hash));
    week_file_->append(target, form.line(entry.prev_hash, entry.entry_hash));
    last_hash_ = entry.entry_hash;
    summary_->add(entry);
    state_dirty_ = true;
    if (closed_ || clock_->monotonic() - state_written_at_ >= CHAIN_STATE_INTERVAL_SECONDS) {
      persist_chain_state_locked();
    }
  }
  logger()->debug("Audit: {} {}/{}", entry.decision, entry.connector, entry.tool);
  if (forwarder_) {
    try {
      forwarder_->submit(audit_entry_to_json(entry));
    } catch (const std::exception& error) {
      // Forwarding is best effort; the entry is already on disk.
      logger()->warn("Audit forwarding submit failed (entry {} already recorded locally): {}",
                  entry.event_id, error.what());
    }
  }
  return entry;
}

void AuditLogger::close() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    if (state_dirty_) persist_chain_state_locked();
  }
  if (forwarder_) forwarder_->stop(FORWARDER_STOP_WAIT);
}

std::string compute_security_config_hash(const nlohmann::json& settings) {
  return sha256_hex(dump_canonical(settings));
}

// ---- per-principal loggers ----

namespace {

struct AuditDefaults {
  std::string deployment_id;
  std::string security_config_hash;
  std::shared_ptr<AuditEntryForwarder> forwarder;
};

fs::path default_directory(const Principal& principal) {
  if (principal.id == LOCAL_PRINCIPAL_ID) {
    return is_windows() ? windows_data_dir() / "audit" : home_dir() / ".corvane" / "audit";
  }
  return user_dir(principal) / "logs" / "audit";
}

// The registry's factory runs under the registry's lock and takes this
// state's lock; nothing here calls into the registry while holding it.
class AuditLoggers {
 public:
  static AuditLoggers& instance() {
    static AuditLoggers loggers;
    return loggers;
  }

  std::shared_ptr<AuditLogger> init(const fs::path& directory, AuditDefaults defaults) {
    auto logger = std::make_shared<AuditLogger>(directory, defaults.deployment_id,
                                                defaults.security_config_hash, defaults.forwarder);
    {
      std::lock_guard lock(mutex_);
      defaults_ = std::move(defaults);
    }
    registry_.set(logger);
    note_built(current_principal().id);
    return logger;
  }

  std::shared_ptr<AuditLogger> get() { return registry_.get(); }

  std::vector<std::string> set_hash_for_all(const std::string& value) {
    std::vector<std::string> order;
    {
      std::lock_guard lock(mutex_);
      defaults_.security_config_hash = value;
      order = build_order_;
    }
    const auto present = registry_.principal_ids();
    std::vector<std::string> updated;
    for (const auto& id : order) {
      if (std::find(present.begin(), present.end(), id) == present.end()) continue;
      principal_scope scope(Principal{id, "", "", false});
      registry_.get()->set_security_config_hash(value);
      updated.push_back(id);
    }
    return updated;
  }

  void reset() {
    registry_.reset();
    std::lock_guard lock(mutex_);
    defaults_ = {};
    build_order_.clear();
  }

 private:
  AuditLoggers() : registry_([this] { return build_default(); }) {}

  std::shared_ptr<AuditLogger> build_default() {
    AuditDefaults defaults;
    {
      std::lock_guard lock(mutex_);
      defaults = defaults_;
    }
    const Principal principal = current_principal();
    auto logger = std::make_shared<AuditLogger>(default_directory(principal),
                                                defaults.deployment_id,
                                                defaults.security_config_hash, defaults.forwarder);
    note_built(principal.id);
    return logger;
  }

  void note_built(const std::string& id) {
    std::lock_guard lock(mutex_);
    std::erase(build_order_, id);
    build_order_.push_back(id);
  }

  std::mutex mutex_;
  AuditDefaults defaults_;
  std::vector<std::string> build_order_;
  PrincipalRegistry<AuditLogger> registry_;
};

}  // namespace

std::shared_ptr<AuditLogger> init_audit_logger(const fs::path& directory,
                                               std::string deployment_id,
                                               std::string security_config_hash,
                                               std::shared_ptr<AuditEntryForwarder> forwarder) {
  return AuditLoggers::instance().init(
      directory, {std::move(deployment_id), std::move(security_config_hash), std::move(forwarder)});
}

std::shared_ptr<AuditLogger> get_audit_logger() { return AuditLoggers::instance().get(); }

std::vector<std::string> set_security_config_hash_for_all_principals(const std::string& value) {
  return AuditLoggers::instance().set_hash_for_all(value);
}

void reset_audit_loggers() { AuditLoggers::instance().reset(); }

}  // namespace corvane
