// The audit logger: the chain key and state, where the chain goes on after a
// restart, and stamping an entry before the chain writer appends it. The
// writer (audit_chain_writer) owns the week file and the chain's order;
// reading, verifying and exporting live in audit_log_readers.cpp and
// audit_export.cpp, the per-principal loggers in audit_loggers.cpp.
//
// Why a restart goes by the week file: the chain state is not replaced per
// entry (that rename cost more than the entry), so after a crash it may lag
// behind; the newest week file's last complete entry is the truth, and the
// state only matters where no week file holds one. A week file whose last
// byte is not a line feed (a crash mid-append) gets one before the next
// line, so the torn line stays one skipped line instead of swallowing it.
#include "corvane/audit/audit_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "corvane/audit/audit_week_end.hpp"
#include "corvane/text/canonical_json.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/errors.hpp"
#include "corvane/files/file_handle.hpp"
#include "corvane/files/file_io_thread.hpp"
#include "corvane/files/kept_files.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/files/secure_files.hpp"

namespace corvane {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t CHAIN_KEY_BYTES = 32;

std::shared_ptr<spdlog::logger> logger() { return get_logger("corvane.audit_log"); }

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

constexpr std::string_view AUDIT_KEY_CALLED = "audit log key";

// read_optional_file on a thread of its own: a file that does not answer (a
// FIFO in its place, a file on a mount that stopped answering) throws
// DataFileStalledError at the stall limit instead of holding whoever builds
// the logger, the start among them, for good.
std::optional<std::string> read_within_stall_limit(std::string_view what, const fs::path& path) {
  return within_data_file_stall_limit(what, path.string(), [path] { return read_optional_file(path); });
}

// The directory comes first: the summary reads it.
std::shared_ptr<AuditSummary> make_directory_and_summary(const fs::path& directory) {
  // A folder that does not answer (a mount of its own that stopped
  // answering) throws at the stall limit instead of holding the build.
  within_data_file_stall_limit("audit log folder", directory.string(),
                               [directory] { secure_mkdir(directory, DEFAULT_DIR_MODE); });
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
      security_config_hash_(std::move(security_config_hash)) {
  load_chain_key();
  key_secret_ = register_secret_source([key = key_](SecretList& list) { list.add("the audit log's key", key); });
  std::string last_hash = std::string(GENESIS_HASH);
  const auto state_error = load_chain_state(last_hash);
  const std::string stated = last_hash;
  resume_from_week_files(last_hash, state_error);
  // The state is written at once when it was wrong: left as it was, every
  // later start would warn again of a crash until the next entry.
  const bool stale = state_error.has_value() || last_hash != stated;
  writer_ = std::make_unique<AuditChainWriter>(key_, std::move(last_hash), state_path_, summary_, clock_, stale);
}

AuditLogger::~AuditLogger() = default;

void AuditLogger::load_chain_key() {
  const fs::path path = directory_ / AUDIT_CHAIN_KEY_FILE;
  try {
    if (auto stored = read_within_stall_limit(AUDIT_KEY_CALLED, path); stored && !stored->empty()) {
      if (stored->size() == CHAIN_KEY_BYTES) {
        key_ = std::move(*stored);
        return;
      }
      // Cut short or not a key at all: kept aside, and a new key written.
      try {
        set_aside_unreadable(path, AUDIT_CHAIN_KEY,
                             fmt::format("it holds {} bytes, not the {} of a key", stored->size(), CHAIN_KEY_BYTES),
                             "a new key is written in its place, and the chain goes on under it");
      } catch (const UnreadableKeptFileError& kept) {
        logger()->warn("{} -- this process signs its entries with a key of its own, not written", kept.what());
        key_ = random_bytes(CHAIN_KEY_BYTES);
        return;
      }
    }
  } catch (const std::exception& error) {
    // Overwriting an unreadable key would orphan every chain it signed.
    logger()->warn("Could not read audit chain-integrity key at {}: {}", path.string(), error.what());
    key_ = random_bytes(CHAIN_KEY_BYTES);
    return;
  }
  key_ = random_bytes(CHAIN_KEY_BYTES);
  try {
    within_data_file_stall_limit(AUDIT_KEY_CALLED, path.string(),
                                 [path, key = key_] { atomic_write_bytes(path, key, DEFAULT_FILE_MODE); });
  } catch (const std::exception& error) {
    logger()->warn(
        "Could not persist audit chain-integrity key at {}: {} -- this process's chain will still "
        "work, but a restart will generate a new key and start a fresh chain segment",
        path.string(), error.what());
  }
}

std::optional<std::string> AuditLogger::load_chain_state(std::string& last_hash) const {
  std::optional<std::string> stored;
  try {
    stored = read_within_stall_limit("audit chain state", state_path_);
  } catch (const std::exception& error) {
    return std::string(error.what());
  }
  if (!stored) return std::nullopt;
  std::string damage;
  const auto state = salvage_json(*stored, 0, damage);
  if (damage.empty() && !state.is_object()) damage = "the top level is not an object";
  if (!damage.empty()) {
    // The writer replaces the state soon: what it held stays readable beside it.
    set_aside_unreadable(state_path_, AUDIT_CHAIN_STATE, damage,
                         "the chain goes on from the newest week file's last entry, else as a new segment");
    return damage;
  }
  const auto it = state.find("last_hash");
  if (it != state.end() && it->is_string() && !it->get<std::string>().empty()) {
    last_hash = it->get<std::string>();
  }
  return std::nullopt;
}

void AuditLogger::resume_from_week_files(std::string& last_hash,
                                         const std::optional<std::string>& state_error) const {
  // Newest week first; a week with nothing readable in it (empty, or only a
  // line cut short) hands over to the one before.
  const auto files = list_audit_week_files(directory_);
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    const fs::path& file = it->second;
    WeekFileEnd end;
    try {
      // The same bound as the summary's read of it.
      end = within_data_file_stall_limit("audit log", file.string(), [file] { return read_week_file_end(file); });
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
    } else if (*end.last_entry_hash != last_hash && !end.damaged_offset) {
      logger()->warn("The audit chain state at {} does not match the last entry of {} (line {}) -- the chain goes "
                     "on from that entry",
                     state_path_.string(), file.string(), line_of(file, end.last_entry_offset));
    }
    last_hash = *end.last_entry_hash;
    return;
  }
  if (state_error) {
    logger()->warn("Could not read audit chain state at {} -- starting a new chain segment: {}",
                   state_path_.string(), *state_error);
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
  // Serialised here, before the writer's turn: it only fills in the hashes.
  const AuditChainForm form(entry);
  writer_->append(target, form, entry);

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
    std::lock_guard lock(close_mutex_);
    if (closed_) return;
    closed_ = true;
  }
  writer_->close();
  if (forwarder_) forwarder_->stop(FORWARDER_STOP_WAIT);
}

std::string compute_security_config_hash(const nlohmann::json& settings) {
  return sha256_hex(dump_canonical(settings));
}

}  // namespace corvane
