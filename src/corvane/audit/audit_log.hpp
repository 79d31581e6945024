// The per-principal audit log: one JSON-lines file per ISO week in an
// owner-only directory, every entry chained to the one before it with
// HMAC-SHA256 under a key kept beside the files, so that an entry inserted,
// edited, removed or reordered without the key breaks the chain.
//
// Files in a logger's directory:
//   YYYY-WNN.jsonl           one entry line per record, appended in place
//   YYYY-WNN.xlsx            the week's spreadsheet export (audit_export)
//   .audit_chain.key         32 random bytes, written once (0600)
//   .audit_chain_state.json  {"last_hash": ...}, replaced at most once a second
//                            while entries are recorded, and at close (0600)
//
// The week files are the record, and on start the newest one's last complete
// entry is where the chain goes on: the state file only says where it goes on
// when no week file holds an entry, so a crash between an append and the next
// state replace costs nothing.
//
// Callers never let a failed record fail the action it describes: record
// throws when the week file cannot be appended, and they catch and warn.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/audit/audit_chain_writer.hpp"
#include "corvane/audit/audit_entry.hpp"
#include "corvane/audit/audit_entry_forwarder.hpp"
#include "corvane/audit/audit_summary.hpp"
#include "corvane/clock.hpp"
#include "corvane/secrets/live_secrets.hpp"

namespace corvane {

// prev_hash of the first entry of a chain segment.
inline constexpr std::string_view GENESIS_HASH =
    "0000000000000000000000000000000000000000000000000000000000000000";

// The decisions that released content to the assistant.
inline constexpr std::array<std::string_view, 4> APPROVED_LIKE_DECISIONS = {
    "approved", "auto_accepted", "accepted_via_accept_all", "accepted_via_temp_session"};

inline constexpr std::string_view AUDIT_CHAIN_KEY_FILE = ".audit_chain.key";
inline constexpr std::string_view AUDIT_CHAIN_STATE_FILE = ".audit_chain_state.json";

struct ChainVerificationResult {
  std::string week;
  bool ok = true;
  std::int64_t entries_checked = 0;
  std::optional<std::int64_t> first_break_line;  // counted from 1
  std::string detail;
};

class AuditLogger {
 public:
  // Creates the directory (0700), loads or creates the chain key, loads the
  // chain state and checks it against the newest week file (warning about a
  // damaged last line or a state that is behind), and fills the summary
  // unless another logger over the directory already holds it. Throws when
  // the directory cannot be created.
  explicit AuditLogger(std::filesystem::path directory, std::string deployment_id = {},
                       std::string security_config_hash = {},
                       std::shared_ptr<AuditEntryForwarder> forwarder = nullptr,
                       std::shared_ptr<const Clock> clock = system_clock());
  // Writes the chain state if entries were recorded since it was last written.
  ~AuditLogger();
  AuditLogger(const AuditLogger&) = delete;
  AuditLogger& operator=(const AuditLogger&) = delete;

  const std::filesystem::path& directory() const { return directory_; }

  // Replaces the fingerprint stamped on later entries.
  void set_security_config_hash(std::string value);

  // Stamps the entry (event id, deployment id, fingerprint when empty; schema
  // version, prev_hash, entry_hash always; free text capped), appends it to
  // its week's file and returns it as written. Throws InvalidValueError for a
  // week that is not a week label and RuntimeError when the file cannot be
  // appended; the chain then does not advance.
  AuditEntry record(AuditEntry entry);

  // Checks the week's file line by line and reports the first break.
  ChainVerificationResult verify_chain(std::string_view week) const;

  // Writes the chain state and stops the forwarder, if any. Called once, at
  // shutdown; entries recorded after it write the state at once.
  void close();

  // The written "<week>.xlsx", or nullopt when the week has no readable entry.
  std::optional<std::filesystem::path> export_week_to_excel(std::string_view week) const;
  // Exports every week with a .jsonl file and no .xlsx, until `stop` is
  // requested; returns what it wrote.
  std::vector<std::filesystem::path> export_all_pending(std::stop_token stop = {}) const;

  // Up to `limit` entries (at most AuditSummary::RECENT_ENTRIES_KEPT) newest
  // first, from this week and then the week before. Reads no file.
  std::vector<AuditEntry> recent_entries(std::size_t limit = 20) const;

  // How many entries of the week (this week by default) with exactly this
  // connector, tool and summary released content.
  std::int64_t recent_matches(std::string_view connector, std::string_view tool,
                              std::string_view summary,
                              std::optional<std::string> week = std::nullopt) const;

  // Per rule id: how often it auto-accepted a call, and when last. Reads no file.
  std::map<std::string, RuleUsage> rule_usage() const;

 private:
  void load_chain_key();
  // Sets `last_hash` from the state file; answers the error when it exists
  // but cannot be read.
  std::optional<std::string> load_chain_state(std::string& last_hash) const;
  // Moves `last_hash` to the newest week file's last complete entry, with
  // the warnings a restart owes.
  void resume_from_week_files(std::string& last_hash, const std::optional<std::string>& state_error) const;
  std::filesystem::path week_file(std::string_view week) const;

  const std::filesystem::path directory_;
  const std::string deployment_id_;
  const std::shared_ptr<AuditEntryForwarder> forwarder_;
  const std::shared_ptr<const Clock> clock_;
  const std::filesystem::path state_path_;
  const std::shared_ptr<AuditSummary> summary_;
  std::string key_;  // set once in the constructor

  std::mutex config_mutex_;  // guards only security_config_hash_
  std::string security_config_hash_;

  std::unique_ptr<AuditChainWriter> writer_;  // set once in the constructor
  std::mutex close_mutex_;
  bool closed_ = false;
  // The chain key is one of the daemon's live secrets while this lives.
  SecretSourceHandle key_secret_;
};

// SHA-256 hex of the settings' canonical JSON text: identical settings give
// identical fingerprints on every install.
std::string compute_security_config_hash(const nlohmann::json& settings);

// Builds a logger on `directory`, installs it for the current principal
// (replacing any) and keeps the three values as the install's defaults.
std::shared_ptr<AuditLogger> init_audit_logger(
    const std::filesystem::path& directory, std::string deployment_id = {},
    std::string security_config_hash = {},
    std::shared_ptr<AuditEntryForwarder> forwarder = nullptr);

// The current principal's logger, built on its default directory with the
// install's defaults on first use; a build whose folder gives nothing for
// the local file stall limit throws DataFileStalledError naming it.
std::shared_ptr<AuditLogger> get_audit_logger();

// Sets the fingerprint on every principal's logger, in the order they were
// built, and makes it the default; returns the ids of those principals.
std::vector<std::string> set_security_config_hash_for_all_principals(const std::string& value);

// Closes every principal's logger, so each writes its chain state (at stop).
void close_audit_loggers();

// Forgets every logger and the install's defaults (tests).
void reset_audit_loggers();

}  // namespace corvane
