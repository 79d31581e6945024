// The spreadsheet export of an audit week: a "Decisions" sheet with one
// coloured row per entry and a "Summary" sheet of counts, written beside the
// week's .jsonl file as "<week>.xlsx". The export is a copy for people to
// read; the .jsonl file with its chain stays the record.
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "corvane/errors.hpp"

namespace corvane {

// A workbook the disk did not take, with the system's reason when it has
// one (a full disk, a refused folder), so a caller can answer fittingly.
class AuditExportWriteError : public RuntimeError {
 public:
  AuditExportWriteError(const std::string& message, std::error_code reason)
      : RuntimeError(message), reason_(reason) {}
  const std::error_code& reason() const { return reason_; }

 private:
  std::error_code reason_;
};

// The text a spreadsheet cell gets: a value starting with "=", "+", "-",
// "@", a tab or a carriage return gets one apostrophe in front, so no
// spreadsheet program ever takes a recorded text for a formula.
std::string neutralise_cell_text(std::string_view text);

// Writes "<directory>/<week>.xlsx" from the week's readable entries,
// replacing an earlier export, and returns its path; nullopt when the week
// has no file or no readable entry, or when `stop` is requested before the
// workbook is saved (nothing is written then). The workbook is saved beside
// the target and renamed over it, so a reader, a crash or a second export
// of the same week never leaves a half-written file. Throws
// InvalidValueError for a text that is not a week label and
// AuditExportWriteError when the workbook cannot be saved.
std::optional<std::filesystem::path> export_audit_week_to_excel(
    const std::filesystem::path& directory, std::string_view week, std::stop_token stop = {});

// Exports every week of the directory that has a .jsonl file and no .xlsx,
// in name order, until `stop` is requested. A week that fails is logged and
// skipped; returns the written paths.
std::vector<std::filesystem::path> export_all_pending_audit_weeks(
    const std::filesystem::path& directory, std::stop_token stop = {});

}  // namespace corvane
