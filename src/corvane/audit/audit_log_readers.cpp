// Reading side of the audit log: chain verification and the three questions
// the approval card and settings pages ask. The pages' two (recent entries,
// rule usage) are answered from the summary in memory; verification and the
// card's count read the files. File readers take no lock: a line being
// appended at the same moment may read as torn, and is skipped like any other
// unreadable line (verification reports it instead).
#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <utility>

#include "corvane/audit/audit_export.hpp"
#include "corvane/audit/audit_log.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/errors.hpp"
#include "corvane/files/file_io_thread.hpp"
#include "corvane/logging/logging.hpp"

namespace corvane {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view DETAIL_NO_FILE = "no such log file";
constexpr std::string_view DETAIL_MALFORMED = "malformed JSON line";
constexpr std::string_view DETAIL_HASH_MISSING = "entry_hash missing";
constexpr std::string_view DETAIL_PREV_MISMATCH =
    "prev_hash does not match the previous entry's hash -- an entry may have been inserted, "
    "removed, or reordered";
constexpr std::string_view DETAIL_HMAC_MISMATCH =
    "entry_hash does not match the recomputed HMAC -- this entry's content may have been altered "
    "after it was recorded";
constexpr std::string_view DETAIL_INTACT = "chain intact";

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

std::string string_member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A member of another type, or a missing one, never equals a text argument.
bool text_equals(const nlohmann::json& object, const char* key, std::string_view value) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

bool is_approved_like(std::string_view decision) {
  return std::find(APPROVED_LIKE_DECISIONS.begin(), APPROVED_LIKE_DECISIONS.end(), decision) !=
         APPROVED_LIKE_DECISIONS.end();
}

}  // namespace

ChainVerificationResult AuditLogger::verify_chain(std::string_view week) const {
  const fs::path path = week_file(week);
  ChainVerificationResult result;
  result.week = std::string(week);
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    result.detail = DETAIL_NO_FILE;
    return result;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw RuntimeError(fmt::format("Could not read the audit log {}.", path.string()));

  const auto fail = [&](std::int64_t line_number, std::string_view detail) {
    result.ok = false;
    result.first_break_line = line_number;
    result.detail = detail;
    return result;
  };

  std::optional<std::string> expected_prev;
  std::string line;
  std::int64_t line_number = 0;
  while (std::getline(in, line)) {
    ++line_number;
    if (is_blank(line)) continue;
    auto stored = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (stored.is_discarded() || !stored.is_object()) return fail(line_number, DETAIL_MALFORMED);

    // A line without a hash cannot be checked; letting it pass would let an
    // edited or inserted line hide by dropping its hash.
    const std::string entry_hash = string_member(stored, "entry_hash");
    if (entry_hash.empty()) return fail(line_number, DETAIL_HASH_MISSING);

    if (expected_prev && string_member(stored, "prev_hash") != *expected_prev) {
      return fail(line_number, DETAIL_PREV_MISMATCH);
    }
    // A line holding a raw DEL was written before DEL was escaped, and
    // hashed that way; a line written since holds it as \u007f.
    const bool raw_del = line.find('\x7f') != std::string::npos;
    const std::string canonical = raw_del ? audit_raw_del_canonical_text(stored) : audit_canonical_text(stored);
    if (hmac_sha256_hex(key_, canonical) != entry_hash) return fail(line_number, DETAIL_HMAC_MISMATCH);
    expected_prev = entry_hash;
    ++result.entries_checked;
  }
  result.detail = DETAIL_INTACT;
  return result;
}

std::vector<AuditEntry> AuditLogger::recent_entries(std::size_t limit) const {
  return summary_->recent_entries(limit, current_week(*clock_));
}

std::int64_t AuditLogger::recent_matches(std::string_view connector, std::string_view tool,
                                         std::string_view summary,
                                         std::optional<std::string> week) const {
  const fs::path path = week_file(week ? *week : current_week(*clock_));
  // On the call's own worker: a week file on a disk that stopped answering
  // would hold the call for good. The count is only the card's hint, so a
  // stall leaves it at 0 and the call goes on.
  try {
    return within_stall_limit(path.string(), [path, connector = std::string(connector), tool = std::string(tool),
                                              summary = std::string(summary)] {
      std::ifstream in(path, std::ios::binary);
      std::int64_t count = 0;
      std::string line;
      while (std::getline(in, line)) {
        if (is_blank(line)) continue;
        const auto stored = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
        if (stored.is_discarded() || !stored.is_object()) continue;
        if (text_equals(stored, "connector", connector) && text_equals(stored, "tool", tool) &&
            text_equals(stored, "summary", summary) &&
            is_approved_like(string_member(stored, "decision"))) {
          ++count;
        }
      }
      return count;
    });
  } catch (const FileStalledError& stalled) {
    get_logger("corvane.audit_log")->warn("The audit log {} gave nothing for {} seconds: the card counts no earlier approval of this call.",
                   path.string(), stalled.what());
  } catch (const StalledFilesLimitError& refused) {
    get_logger("corvane.audit_log")->warn("The audit log {} was not read: {} The card counts no earlier approval of this call.",
                   path.string(), refused.what());
  }
  return 0;
}

std::map<std::string, RuleUsage> AuditLogger::rule_usage() const { return summary_->rule_usage(); }

std::optional<fs::path> AuditLogger::export_week_to_excel(std::string_view week) const {
  return export_audit_week_to_excel(directory_, week);
}

std::vector<fs::path> AuditLogger::export_all_pending(std::stop_token stop) const {
  return export_all_pending_audit_weeks(directory_, std::move(stop));
}

}  // namespace corvane
