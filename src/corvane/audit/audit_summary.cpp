// The in-memory answers to recent_entries and rule_usage; see audit_summary.hpp.
#include "corvane/audit/audit_summary.hpp"

#include <algorithm>
#include <fstream>

#include "corvane/files/file_io_thread.hpp"
#include "corvane/logging/logging.hpp"

namespace corvane {
namespace fs = std::filesystem;

namespace {

// Only a line holding this text can record an auto-accepted call: the
// writer escapes no ASCII letter. Every other line skips the JSON parser.
bool may_be_auto_accepted(std::string_view line) {
  return line.find("\"auto_accepted\"") != std::string_view::npos;
}

void count_usage(std::map<std::string, RuleUsage>& usage, const AuditEntry& entry) {
  if (entry.rule_id.empty() || entry.decision != "auto_accepted") return;
  auto& rule = usage[entry.rule_id];
  ++rule.count;
  // Fixed-width UTC timestamps: text order is time order.
  rule.last_matched = std::max(rule.last_matched, entry.timestamp);
}

// What one week file gives the summary.
struct WeekRead {
  std::map<std::string, RuleUsage> usage;
  std::deque<AuditEntry> kept;  // its newest entries, when `recent`
};

WeekRead read_week(const fs::path& path, bool recent) {
  WeekRead read;
  // The raw tail is parsed only at the end; twice what is kept leaves room
  // for torn or foreign lines among the last ones.
  std::deque<std::string> tail;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    if (may_be_auto_accepted(line)) {
      if (auto entry = parse_audit_line(line)) count_usage(read.usage, *entry);
    }
    if (!recent) continue;
    tail.push_back(std::move(line));
    if (tail.size() > 2 * AuditSummary::RECENT_ENTRIES_KEPT) tail.pop_front();
  }
  for (auto line = tail.rbegin(); line != tail.rend() && read.kept.size() < AuditSummary::RECENT_ENTRIES_KEPT;
       ++line) {
    if (auto entry = parse_audit_line(*line)) read.kept.push_front(std::move(*entry));
  }
  return read;
}

}  // namespace

void AuditSummary::add(const AuditEntry& entry) {
  std::lock_guard lock(mutex_);
  add_locked(entry.week, entry);
}

void AuditSummary::add_locked(const std::string& week, AuditEntry entry) {
  count_usage(usage_, entry);
  // Labels order like the weeks they name; nothing older than the week
  // before the newest is ever asked for.
  if (week > newest_week_) {
    newest_week_ = week;
    floor_week_ = week_before(week);
  }
  if (week < floor_week_) return;
  auto& kept = weeks_[week];
  kept.push_back(std::move(entry));
  if (kept.size() > RECENT_ENTRIES_KEPT) kept.pop_front();
  while (weeks_.begin()->first < floor_week_) weeks_.erase(weeks_.begin());
}

std::vector<AuditEntry> AuditSummary::recent_entries(std::size_t limit, std::string_view week) const {
  limit = std::min(limit, RECENT_ENTRIES_KEPT);
  std::vector<AuditEntry> newest_first;
  if (limit == 0) return newest_first;
  const std::string weeks[] = {std::string(week), week_before(week)};
  std::lock_guard lock(mutex_);
  for (const auto& label : weeks) {
    if (const auto it = weeks_.find(label); it != weeks_.end()) {
      for (auto entry = it->second.rbegin(); entry != it->second.rend() && newest_first.size() < limit; ++entry) {
        newest_first.push_back(*entry);
      }
    }
    if (newest_first.size() >= limit) break;
  }
  return newest_first;
}

std::map<std::string, RuleUsage> AuditSummary::rule_usage() const {
  std::lock_guard lock(mutex_);
  return usage_;
}

void AuditSummary::fill_from(const fs::path& directory) {
  const auto files = list_audit_week_files(directory);
  const std::string floor = files.empty() ? std::string() : week_before(files.back().first);
  std::map<std::string, RuleUsage> usage;
  std::map<std::string, std::deque<AuditEntry>> weeks;
  for (const auto& [week, path] : files) {
    const bool recent = week >= floor;
    WeekRead read;
    try {
      // A week file that does not answer (a FIFO in its place, a file on a
      // mount that stopped answering) would hold whoever builds the logger,
      // the start among them, for good.
      read = within_data_file_stall_limit("audit log", path.string(),
                                          [path = path, recent] { return read_week(path, recent); });
    } catch (const DataFileStalledError& stalled) {
      get_logger("corvane.audit_log")->warn("Could not read the audit log {} -- its entries are left out of the recent entries and rule "
                     "counts until Corvane starts again: {}",
                     path.string(), stalled.what());
      continue;
    }
    for (const auto& [rule, counted] : read.usage) {
      auto& total = usage[rule];
      total.count += counted.count;
      total.last_matched = std::max(total.last_matched, counted.last_matched);
    }
    if (recent) weeks[week] = std::move(read.kept);
  }
  std::lock_guard lock(mutex_);
  usage_ = std::move(usage);
  weeks_ = std::move(weeks);
  newest_week_ = files.empty() ? std::string() : files.back().first;
  floor_week_ = floor;
}

std::shared_ptr<AuditSummary> audit_summary_for(const fs::path& directory) {
  static std::mutex mutex;
  static std::map<fs::path, std::weak_ptr<AuditSummary>> live;
  std::error_code ec;
  fs::path key = fs::weakly_canonical(directory, ec);
  if (ec) key = fs::absolute(directory, ec).lexically_normal();

  // Filled under the lock: two first users of one directory must not both
  // read it, and one of them must not record before the fill is done.
  std::lock_guard lock(mutex);
  if (auto held = live[key].lock()) return held;
  auto summary = std::make_shared<AuditSummary>();
  summary->fill_from(directory);
  std::erase_if(live, [](const auto& item) { return item.second.expired(); });
  live[key] = summary;
  return summary;
}

}  // namespace corvane
