// One audit record and its byte forms: the stored line, the canonical text
// the chain's HMAC covers, and reading a stored line back. Also the ISO week
// labels that name the weekly files and the UTC timestamps entries carry.
// Writing, chaining and verifying belong to audit_log.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

class Clock;

inline constexpr int CURRENT_SCHEMA_VERSION = 4;

// One audit record. The member order is the field order of the stored line.
struct AuditEntry {
  std::string timestamp;
  std::string week;
  std::string request_id;
  std::string connector;
  std::string tool;
  std::string tool_name;
  std::string summary;
  std::string sender;
  std::string decision;
  std::string auto_accept_rule;
  double latency_seconds = 0.0;
  bool pii_detected = false;
  std::vector<std::string> pii_categories;
  std::string pii_match_details;
  std::string claude_reason;
  std::string decided_at;
  std::string delivery;
  std::string decided_via;
  std::string rule_id;
  std::string batch_id;
  std::int64_t schema_version = 1;
  std::string event_id;
  std::string deployment_id;
  std::string security_config_hash;
  std::string prev_hash;
  std::string entry_hash;

  bool operator==(const AuditEntry&) const = default;
};

// The 26 field names in field order; the first AUDIT_REQUIRED_FIELD_COUNT
// must be present when a stored line is read back.
extern const std::vector<std::string_view> AUDIT_FIELD_NAMES;
inline constexpr std::size_t AUDIT_REQUIRED_FIELD_COUNT = 11;

// The free-text fields (summary, tool_name, sender, pii_match_details,
// claude_reason) hold at most this many characters once recorded: one
// client's or service's text (a file owner's name on a listing, a keyword
// run on into a long word that a detector matched whole) must not make
// every entry, file, page and the newest entries kept in memory huge.
inline constexpr std::size_t AUDIT_FREE_TEXT_LIMIT = 4096;

// Cuts the free-text fields to AUDIT_FREE_TEXT_LIMIT characters, the last
// of them "\u2026" where something was cut.
void cap_audit_free_text(AuditEntry& entry);

// The entry's 26 fields as a JSON object in field order.
nlohmann::ordered_json audit_entry_to_json(const AuditEntry& entry);

// The stored line: the fields in field order with ", " and ": ", non-ASCII
// as \u escapes, ending in one line feed.
std::string audit_entry_line(const AuditEntry& entry);

// The text the chain HMAC is computed over: every field but entry_hash,
// keys sorted. The parsed-object form serves verification, where whatever
// keys a stored line holds are covered.
std::string audit_canonical_text(const AuditEntry& entry);
std::string audit_canonical_text(nlohmann::json stored_object);
// The canonical text as lines were hashed before DEL was escaped (DEL as a
// raw byte): verification accepts it for a stored line holding a raw DEL.
std::string audit_raw_del_canonical_text(nlohmann::json stored_object);

// An entry's line and canonical text with the two chain fields left open:
// serialising is most of a record's work, and this way it happens before the
// chain's lock is taken. Gives exactly the bytes of audit_entry_line and
// audit_canonical_text for the same prev_hash and entry_hash.
class AuditChainForm {
 public:
  // Everything of `entry` but its prev_hash and entry_hash.
  explicit AuditChainForm(const AuditEntry& entry);
  std::string canonical_text(std::string_view prev_hash) const;
  std::string line(std::string_view prev_hash, std::string_view entry_hash) const;

 private:
  std::string canonical_head_;  // up to the prev_hash value
  std::string canonical_tail_;  // after it
  std::string line_head_;       // every field before prev_hash, with the separator after the last
};

// The entry held by a parsed line; nullopt unless it is an object whose keys
// are all entry fields, include the required ones and have the right types.
std::optional<AuditEntry> audit_entry_from_json(const nlohmann::json& value);

// One stored line read back; nullopt for a blank, malformed or foreign line.
// A text holding a lone surrogate escape (\ud800, which no character is)
// reads with that escape shown as its six characters.
std::optional<AuditEntry> parse_audit_line(std::string_view line);

// Every readable entry of a week file, in file order; a missing or unreadable
// file reads as no entries. A stop request ends the read early with what was
// read so far; the caller checks `stop` to tell. `unreadable`, when given,
// receives the numbers (from 1) of the lines that are neither blank nor an
// entry.
std::vector<AuditEntry> read_audit_entries(const std::filesystem::path& file, std::stop_token stop = {},
                                           std::vector<std::size_t>* unreadable = nullptr);

// The "YYYY-WNN.jsonl" files of a directory with their week labels, oldest
// first; a missing directory has none.
std::vector<std::pair<std::string, std::filesystem::path>> list_audit_week_files(
    const std::filesystem::path& directory);

// "2026-02-11T09:30:00.000123+00:00": always microseconds, always UTC.
std::string iso_utc_timestamp(std::chrono::system_clock::time_point time);

// The ISO week of a UTC date or moment, as "YYYY-WNN".
std::string iso_week_label(std::chrono::sys_days day);
std::string iso_week_label(std::chrono::system_clock::time_point time);

// The ISO week label of the clock's current UTC date.
std::string current_week();
std::string current_week(const Clock& clock);

// True for "YYYY-WNN" with a week from 01 to 53.
bool is_week_label(std::string_view label);

// The label of the week before: the Monday of that week, 7 days back.
// Throws InvalidValueError for a text that is not a week label.
std::string week_before(std::string_view label);

}  // namespace corvane
