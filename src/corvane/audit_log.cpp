// Writing side of the audit log: the chain key and state, stamping and
// appending entries, and the per-principal loggers. Reading, verifying and
// exporting live in audit_log_readers.cpp and audit_export.cpp.
//
// Why record works the way it does: the week file is appended in place (a
// rewrite would make each entry cost the whole week); a file whose last byte
// is not a line feed (a crash mid-append) gets one first, so the torn line
// stays one skipped line instead of swallowing the next entry; the chain only
// advances once the append succeeded, so a failed write leaves no gap.
#include "corvane/audit_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>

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
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the error: on some file systems the write only
  // fails here.
  int release_and_close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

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

// Appends one line; see the file comment for the line-feed repair.
void append_line(const fs::path& path, std::string line) {
  // Created with the process's default permissions; the directory is 0700.
  FileHandle file(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (file.get() < 0) throw_append_failure(path, errno);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) throw_append_failure(path, errno);
  if (st.st_size > 0) {
    char last = '\n';
    if (::pread(file.get(), &last, 1, st.st_size - 1) != 1) throw_append_failure(path, errno);
    if (last != '\n') line.insert(line.begin(), '\n');
  }
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(file.get(), line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_append_failure(path, errno);
    written += static_cast<std::size_t>(n);
  }
  if (file.release_and_close() != 0 && errno != EINTR) throw_append_failure(path, errno);
}

}  // namespace

AuditLogger::AuditLogger(fs::path directory, std::string deployment_id,
                         std::string security_config_hash,
                         std::shared_ptr<AuditEntryForwarder> forwarder,
                         std::shared_ptr<const Clock> clock)
    : directory_(std::move(directory)),
      deployment_id_(std::move(deployment_id)),
      forwarder_(std::move(forwarder)),
      clock_(clock ? std::move(clock) : system_clock()),
      state_path_(directory_ / AUDIT_CHAIN_STATE_FILE),
      security_config_hash_(std::move(security_config_hash)) {
  secure_mkdir(directory_, DEFAULT_DIR_MODE);
  load_chain_key();
  load_chain_state();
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

void AuditLogger::load_chain_state() {
  last_hash_ = std::string(GENESIS_HASH);
  try {
    const auto stored = read_optional_file(state_path_);
    if (!stored) return;
    const auto state = nlohmann::json::parse(*stored);
    if (!state.is_object()) return;
    const auto it = state.find("last_hash");
    if (it != state.end() && it->is_string() && !it->get<std::string>().empty()) {
      last_hash_ = it->get<std::string>();
    }
  } catch (const std::exception& error) {
    logger()->warn("Could not read audit chain state at {} -- starting a new chain segment: {}",
                state_path_.string(), error.what());
  }
}

void AuditLogger::persist_chain_state(const std::string& last_hash) {
  nlohmann::ordered_json state = nlohmann::ordered_json::object();
  state["last_hash"] = last_hash;
  try {
    // Rewritten after every entry: forcing it to disk each time would cost
    // most of a record, and the week file's append is not forced either, so
    // after a power cut a stale state shows as a chain break, never silently.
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
  std::lock_guard lock(mutex_);
  security_config_hash_ = std::move(value);
}

AuditEntry AuditLogger::record(AuditEntry entry) {
  const fs::path target = week_file(entry.week);
  cap_audit_free_text(entry);
  {
    std::lock_guard lock(mutex_);
    if (entry.event_id.empty()) entry.event_id = random_hex(16);
    if (entry.deployment_id.empty()) entry.deployment_id = deployment_id_;
    if (entry.security_config_hash.empty()) entry.security_config_hash = security_config_hash_;
    entry.schema_version = CURRENT_SCHEMA_VERSION;
    entry.prev_hash = last_hash_;
    entry.entry_hash = hmac_sha256_hex(key_, audit_canonical_text(entry));
    append_line(target, audit_entry_line(entry));
    last_hash_ = entry.entry_hash;
    persist_chain_state(last_hash_);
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
