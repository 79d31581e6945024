// Writes an audit week as an XLSX workbook with libxlsxwriter.
//
// Every text cell, whatever its column, passes neutralise_cell_text: rule
// names, tool names and connector names come from settings and services as
// much as summaries do, and any of them can start with "=". Texts longer
// than a cell can hold are cut rather than dropped, and characters XML
// cannot hold are escaped, so odd content never fails an export.
#include "corvane/audit/audit_export.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <system_error>

#include "corvane/audit/audit_entry.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/errors.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/files/secure_files.hpp"

namespace corvane {
namespace fs = std::filesystem;

namespace {

// The most characters one cell holds.
constexpr std::size_t CELL_TEXT_LIMIT = 32767;
// How many rows go between looks at the stop request.
constexpr lxw_row_t STOP_CHECK_ROWS = 1024;

constexpr std::uint32_t HEADER_FILL = 0x2D4A6B;
constexpr std::uint32_t HEADER_TEXT = 0xFFFFFF;

const std::map<std::string_view, std::uint32_t>& decision_fills() {
  static const std::map<std::string_view, std::uint32_t> fills = {
      {"approved", 0xE8F5E9},
      {"auto_accepted", 0xE3F2FD},
      {"accepted_via_accept_all", 0xFFF3CD},
      {"accepted_via_temp_session", 0xFFF3CD},
      {"rejected", 0xFFEBEE},
      {"denied_unattended", 0xFFD8A8},
      {"policy_check", 0xF1F3F5},
      {"rules_listed", 0xF1F3F5},
      {"policy_listed", 0xF1F3F5},
      {"org_config_startup", 0xF1F3F5},
      {"rule_changed_via_bridge_proposal", 0xFFF3CD},
      {"rule_removed_via_bridge_proposal", 0xFFF3CD},
      {"grant_changed_via_bridge_proposal", 0xFFF3CD},
      {"grant_removed_via_bridge_proposal", 0xFFF3CD},
      {"bridge_proposal_no_op", 0xF1F3F5},
      {"policy_rule_changed_via_bridge_proposal", 0xFFF3CD},
      {"policy_rule_removed_via_bridge_proposal", 0xFFF3CD},
      {"policy_bridge_proposal_no_op", 0xF1F3F5},
      {"error", 0xFF6B6B},
      {"cancelled", 0xE9ECEF},
      {"approval_pending", 0xE7F0FF},
      {"expired", 0xFFD8A8},
  };
  return fills;
}

struct Column {
  const char* header;
  double width;
};

constexpr Column DECISION_COLUMNS[] = {
    {"Timestamp", 22},        {"Week", 10},
    {"Connector", 12},        {"Tool", 30},
    {"Human-Readable Name", 22}, {"Summary", 55},
    {"Sender / Context", 30}, {"Decision", 14},
    {"Auto-Accept Rule", 22}, {"Latency (s)", 12},
    {"PII Detected", 12},     {"PII Categories", 30},
    {"PII Match Details", 55}, {"Claude's Reason (unverified)", 55},
    {"Delivery", 16},         {"Event ID", 34},
    {"Deployment ID", 34},    {"Security Config Hash", 22},
    {"Integrity Hash", 22},   {"Decided Via", 14},
    {"Batch ID", 30},         {"Rule ID", 14},
};
constexpr lxw_col_t DECISION_COLUMN_COUNT = std::size(DECISION_COLUMNS);

std::size_t code_points_in(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Cuts at a code point boundary (the library counts code points) and says
// so at the cut, with how long the text is in the log: a reader must not
// take a cut text for the whole.
std::string fit_cell(std::string text) {
  const std::size_t total = code_points_in(text);
  if (total <= CELL_TEXT_LIMIT) return text;
  const std::string mark = fmt::format(" \u2026 [cut: the audit log holds all {} characters]", total);
  const std::size_t keep = CELL_TEXT_LIMIT - code_points_in(mark);
  std::size_t code_points = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (++code_points > keep) {
      text.resize(i);
      break;
    }
  }
  return text + mark;
}

// Whether `text` holds the workbook's escape of one character, "_xHHHH_", at `at`.
bool escape_sequence_at(std::string_view text, std::size_t at) {
  if (text.size() - at < 7 || text.compare(at, 2, "_x") != 0 || text[at + 6] != '_') return false;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    if (std::isxdigit(static_cast<unsigned char>(text[i])) == 0) return false;
  }
  return true;
}

// The cell text as the library must be given it: NUL, U+FFFE and U+FFFF
// (which XML cannot hold) in the workbook's own escape "_xHHHH_", as the
// library writes the other control characters, and the underscore of a
// literal "_xHHHH_" escaped, so a reader shows the text as recorded.
std::string workbook_cell_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\0') {
      out += "_x0000_";
    } else if (c == '\xEF' && text.substr(i, 3) == "\xEF\xBF\xBE") {
      out += "_xFFFE_";
      i += 2;
    } else if (c == '\xEF' && text.substr(i, 3) == "\xEF\xBF\xBF") {
      out += "_xFFFF_";
      i += 2;
    } else if (c == '_' && escape_sequence_at(text, i)) {
      out += "_x005F_";  // the underscore itself, so the text reads back as written
    } else {
      out += c;
    }
  }
  return out;
}

void write_text(lxw_worksheet* sheet, lxw_row_t row, lxw_col_t col, std::string_view text,
                lxw_format* format) {
  if (text.empty()) {
    worksheet_write_blank(sheet, row, col, format);  // keeps the row's fill
    return;
  }
  // Escaped last: the cell's limit counts the characters a reader shows.
  const std::string cell = workbook_cell_text(fit_cell(neutralise_cell_text(text)));
  worksheet_write_string(sheet, row, col, cell.c_str(), format);
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

// Owns the workbook until it is saved, so an exception while filling it
// frees it without writing a half-built file.
struct WorkbookDeleter {
  void operator()(lxw_workbook* workbook) const { lxw_workbook_free(workbook); }
};
using WorkbookPtr = std::unique_ptr<lxw_workbook, WorkbookDeleter>;

class DecisionsSheet {
 public:
  explicit DecisionsSheet(lxw_workbook* workbook)
      : workbook_(workbook), sheet_(workbook_add_worksheet(workbook, "Decisions")) {
    lxw_format* header = workbook_add_format(workbook);
    format_set_bold(header);
    format_set_font_color(header, HEADER_TEXT);
    format_set_bg_color(header, HEADER_FILL);
    format_set_pattern(header, LXW_PATTERN_SOLID);
    format_set_align(header, LXW_ALIGN_CENTER);
    format_set_align(header, LXW_ALIGN_VERTICAL_CENTER);
    format_set_text_wrap(header);
    for (lxw_col_t col = 0; col < DECISION_COLUMN_COUNT; ++col) {
      worksheet_set_column(sheet_, col, col, DECISION_COLUMNS[col].width, nullptr);
      worksheet_write_string(sheet_, 0, col, DECISION_COLUMNS[col].header, header);
    }
  }

  // False when `stop` was requested before every row was written.
  bool write(const std::vector<AuditEntry>& entries, const std::stop_token& stop) {
    lxw_row_t row = 1;
    for (const auto& entry : entries) {
      if (row % STOP_CHECK_ROWS == 0 && stop.stop_requested()) return false;
      write_row(row++, entry);
    }
    worksheet_autofilter(sheet_, 0, 0, static_cast<lxw_row_t>(entries.size()),
                         DECISION_COLUMN_COUNT - 1);
    worksheet_freeze_panes(sheet_, 1, 0);
    return true;
  }

 private:
  lxw_format* fill_for(std::string_view decision) {
    const auto it = decision_fills().find(decision);
    if (it == decision_fills().end()) return nullptr;
    auto& format = fills_[it->second];
    if (format == nullptr) {
      format = workbook_add_format(workbook_);
      format_set_bg_color(format, it->second);
      format_set_pattern(format, LXW_PATTERN_SOLID);
    }
    return format;
  }

  void write_row(lxw_row_t row, const AuditEntry& e) {
    lxw_format* fill = fill_for(e.decision);
    const std::string_view texts_before_latency[] = {
        e.timestamp, e.week, e.connector, e.tool, e.tool_name,
        e.summary,   e.sender, e.decision, e.auto_accept_rule};
    lxw_col_t col = 0;
    for (std::string_view text : texts_before_latency) write_text(sheet_, row, col++, text, fill);
    if (std::isfinite(e.latency_seconds)) {
      worksheet_write_number(sheet_, row, col++, std::round(e.latency_seconds * 100.0) / 100.0, fill);
    } else {
      worksheet_write_blank(sheet_, row, col++, fill);
    }
    const std::string categories = join(e.pii_categories, "; ");
    const std::string_view texts_after_latency[] = {
        e.pii_detected ? "Yes" : "", categories,      e.pii_match_details,
        e.claude_reason,             e.delivery,      e.event_id,
        e.deployment_id,             e.security_config_hash, e.entry_hash,
        e.decided_via,               e.batch_id,      e.rule_id};
    for (std::string_view text : texts_after_latency) write_text(sheet_, row, col++, text, fill);
  }

  lxw_workbook* workbook_;
  lxw_worksheet* sheet_;
  std::map<std::uint32_t, lxw_format*> fills_;
};

void write_summary(lxw_workbook* workbook, std::string_view week,
                   const std::vector<AuditEntry>& entries) {
  lxw_worksheet* sheet = workbook_add_worksheet(workbook, "Summary");
  worksheet_set_column(sheet, 0, 0, 24, nullptr);
  worksheet_set_column(sheet, 1, 1, 14, nullptr);

  std::map<std::string, std::int64_t> by_decision;
  std::map<std::string, std::int64_t> by_connector;  // "" sorts first
  std::map<std::string, std::int64_t> by_category;
  std::int64_t pii_flagged = 0;
  for (const auto& entry : entries) {
    ++by_decision[entry.decision];
    ++by_connector[entry.connector];
    for (const auto& category : entry.pii_categories) ++by_category[category];
    if (entry.pii_detected) ++pii_flagged;
  }

  lxw_row_t row = 0;
  const auto count_row = [&](std::string_view label, std::int64_t count) {
    write_text(sheet, row, 0, label, nullptr);
    worksheet_write_number(sheet, row++, 1, static_cast<double>(count), nullptr);
  };
  write_text(sheet, row, 0, "Metric", nullptr);
  write_text(sheet, row++, 1, "Value", nullptr);
  write_text(sheet, row, 0, "Week", nullptr);
  write_text(sheet, row++, 1, week, nullptr);
  count_row("Total decisions", static_cast<std::int64_t>(entries.size()));
  const std::pair<const char*, const char*> decision_rows[] = {
      {"Approved (manual)", "approved"},
      {"Auto-accepted", "auto_accepted"},
      {"Accepted via Always allow (new rule)", "accepted_via_accept_all"},
      {"Accepted (also armed temp-accept grace window)", "accepted_via_temp_session"},
      {"Rejected", "rejected"},
      {"Denied unattended (no human asked)", "denied_unattended"},
      {"Preflight checks (corvane_check_policy)", "policy_check"},
  };
  for (const auto& [label, decision] : decision_rows) count_row(label, by_decision[decision]);
  count_row("PII flagged (any decision)", pii_flagged);

  ++row;
  write_text(sheet, row++, 0, "By connector", nullptr);
  for (const auto& [connector, count] : by_connector) count_row(connector, count);

  if (!by_category.empty()) {
    ++row;
    write_text(sheet, row++, 0, "By PII category (refinement trial)", nullptr);
    for (const auto& [category, count] : by_category) count_row(category, count);
  }
}

// Why `directory` takes no new file of a block, or none when it does: a
// full disk, one out of inodes, a read-only or a refused folder.
std::optional<std::error_code> folder_write_refusal(const fs::path& directory) {
  const fs::path probe = temporary_path_for(directory / ".export-probe");
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::error_code(errno, std::generic_category());
  const std::string block(4096, '\0');
  std::optional<std::error_code> refused;
  errno = 0;
  if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()) || ::fsync(fd) != 0) {
    refused = std::error_code(errno != 0 ? errno : ENOSPC, std::generic_category());
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return refused;
}

}  // namespace

std::string neutralise_cell_text(std::string_view text) {
  std::string cell;
  if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) {
    cell.reserve(text.size() + 1);
    cell.push_back('\'');
  }
  cell.append(text);
  return cell;
}

std::optional<fs::path> export_audit_week_to_excel(const fs::path& directory,
                                                   std::string_view week, std::stop_token stop) {
  if (!is_week_label(week)) {
    throw InvalidValueError(
        fmt::format("The audit week '{}' is not an ISO week label (YYYY-WNN).", week));
  }
  const fs::path log_file = directory / (std::string(week) + ".jsonl");
  std::vector<std::size_t> unreadable;
  const auto entries = read_audit_entries(log_file, stop, &unreadable);
  if (!unreadable.empty()) {
    // Every line left out, not only one: the spreadsheet must not pass for
    // the whole week.
    std::string lines;
    for (std::size_t i = 0; i < unreadable.size() && i < 20; ++i) {
      lines += (i ? ", " : "") + std::to_string(unreadable[i]);
    }
    if (unreadable.size() > 20) lines += ", \u2026";
    get_logger("corvane.audit_log")
        ->warn("Audit Excel export of {}: {} line(s) of {} are no readable entry and are left out (line {}).", week,
               unreadable.size(), log_file.string(), lines);
  }
  if (entries.empty() || stop.stop_requested()) return std::nullopt;

  const fs::path target = directory / (std::string(week) + ".xlsx");
  // A name of its own per export: the start's export of this week and a
  // download of it may run at once. Hidden, and not a week file, so nothing
  // lists it; named as an atomic write's, so a start removes one a killed
  // export left.
  const fs::path partial = temporary_path_for(target);
  WorkbookPtr workbook(workbook_new(partial.c_str()));
  if (!workbook) {
    throw RuntimeError(fmt::format("Could not create the audit spreadsheet {}.", target.string()));
  }
  DecisionsSheet decisions(workbook.get());
  if (!decisions.write(entries, stop)) return std::nullopt;
  write_summary(workbook.get(), week, entries);
  if (stop.stop_requested()) return std::nullopt;

  // workbook_close saves and frees whatever it returns.
  const lxw_error error = workbook_close(workbook.release());
  std::error_code ec;
  // The library creates it with the default mode; it holds what the log does.
  if (error == LXW_NO_ERROR) fs::permissions(partial, fs::perms::owner_read | fs::perms::owner_write, ec);
  if (error == LXW_NO_ERROR && !ec) fs::rename(partial, target, ec);
  if (error != LXW_NO_ERROR || ec) {
    // The library's words ("Zip generic error ZIP_ERRNO") say nothing a
    // person can act on: the system's reason for the folder, when it has one.
    std::error_code cause = ec;
    if (const auto refused = folder_write_refusal(directory)) cause = *refused;
    std::string reason = cause ? cause.message() : lxw_strerror(error);
    while (!reason.empty() && reason.back() == '.') reason.pop_back();
    std::error_code ignored;
    fs::remove(partial, ignored);
    throw AuditExportWriteError(
        fmt::format("Could not write the audit spreadsheet {}: {}.", target.string(), reason), cause);
  }
  get_logger("corvane.audit_log")
      ->info("Audit Excel exported: {} ({} entries)", target.string(), entries.size());
  return target;
}

std::vector<fs::path> export_all_pending_audit_weeks(const fs::path& directory, std::stop_token stop) {
  std::vector<std::string> weeks;
  std::error_code ec;
  for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    const std::string week = path.stem().string();
    std::error_code exists_ec;
    if (path.extension() == ".jsonl" && is_week_label(week) &&
        !fs::exists(directory / (week + ".xlsx"), exists_ec)) {
      weeks.push_back(week);
    }
  }
  std::sort(weeks.begin(), weeks.end());

  std::vector<fs::path> written;
  for (const auto& week : weeks) {
    if (stop.stop_requested()) break;
    try {
      if (auto path = export_audit_week_to_excel(directory, week, stop)) written.push_back(*path);
    } catch (const std::exception& error) {
      get_logger("corvane.audit_log")->warn("Audit Excel export of {} failed: {}", week, error.what());
    }
  }
  return written;
}

}  // namespace corvane
