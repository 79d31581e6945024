// What the pages ask of an audit directory, held in memory so that no page
// ever reads the log: the newest entries of the newest two weeks and, per
// rule, how often it auto-accepted a call and when last. The settings
// snapshot and the security page ask on the event loop, where a read of a
// large week file would stall every client.
//
// One summary per directory, shared by every logger and reader over it. It
// is filled from the week files once, when the first of them is built (the
// daemon builds its logger at start, before the web server runs), and kept
// current by the logger's record. It is not refilled when the files are
// changed behind the logger's back; only one daemon writes a directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/audit/audit_entry.hpp"

namespace corvane {

struct RuleUsage {
  std::int64_t count = 0;
  std::string last_matched;  // greatest ISO timestamp seen, empty when none
};

class AuditSummary {
 public:
  // The most entries a week keeps, and so the most recent_entries answers.
  static constexpr std::size_t RECENT_ENTRIES_KEPT = 200;

  // Adds a recorded entry to its week (`entry.week`, a week label).
  void add(const AuditEntry& entry);

  // Up to `limit` entries (at most RECENT_ENTRIES_KEPT), newest first: the
  // week `week`'s, then the week before's once those run out.
  std::vector<AuditEntry> recent_entries(std::size_t limit, std::string_view week) const;

  // Per rule id: the "auto_accepted" entries naming it, and the latest.
  std::map<std::string, RuleUsage> rule_usage() const;

  // Reads every week file of `directory`: rule usage from all of them, the
  // newest entries of the newest two weeks. A week file that gives nothing
  // for the stall limit is left out, with a warning.
  void fill_from(const std::filesystem::path& directory);

 private:
  void add_locked(const std::string& week, AuditEntry entry);

  mutable std::mutex mutex_;
  // The newest two weeks present (the newest label and the one before it),
  // each with its newest RECENT_ENTRIES_KEPT entries in file order.
  std::map<std::string, std::deque<AuditEntry>> weeks_;
  std::string newest_week_;  // the newest label seen, empty before any
  std::string floor_week_;   // the week before it
  std::map<std::string, RuleUsage> usage_;
};

// The summary of `directory`: the one a live logger or reader already holds,
// else a new one filled from the files now.
std::shared_ptr<AuditSummary> audit_summary_for(const std::filesystem::path& directory);

}  // namespace corvane
