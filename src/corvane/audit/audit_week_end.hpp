// The end of an audit week file as a restarting logger sees it: the last
// complete chained entry, from which the chain goes on, and the damaged line
// a crash may have left behind it. Read backwards from the end of the file,
// so a start costs the same with a short or a long week.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace corvane {

struct WeekFileEnd {
  // A readable line was found (chained or not); false for an empty file or
  // one holding only a damaged line.
  bool has_entries = false;
  // entry_hash of the last complete chained entry and where its line starts;
  // absent when the last readable line carries no chain (written before
  // chaining existed).
  std::optional<std::string> last_entry_hash;
  std::uint64_t last_entry_offset = 0;

  // The last line, when it is not a complete entry: its start, and whether
  // it was cut short (no line feed) or is unreadable.
  std::optional<std::uint64_t> damaged_offset;
  bool damaged_cut_short = false;
  // The last line reads whole but lacks its line feed (a crash between its
  // last byte and the line feed).
  bool missing_line_feed = false;
};

// Reads the end of `file`. Throws RuntimeError when it cannot be read.
WeekFileEnd read_week_file_end(const std::filesystem::path& file);

// The number, counted from 1, of the line starting at byte `offset`.
// Throws RuntimeError when the file cannot be read.
std::int64_t line_number_at(const std::filesystem::path& file, std::uint64_t offset);

}  // namespace corvane
