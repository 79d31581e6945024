// Markdown -> Google Docs batchUpdate requests: the inline-style parser, the
// line classifier (headings, nested lists, dividers), pipe-table extraction
// into placeholder lines, and the colour helper. The dialect is the one the
// Doc reader (docs_markdown) writes, so a read can be written back.
//
// Every index and length here counts UTF-16 code units, as the Docs API
// does: a character outside the Basic Multilingual Plane counts two. Text
// stays UTF-8; only lengths are measured in UTF-16. Pure functions: no
// service calls.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::connectors {

inline constexpr std::string_view TABLE_PLACEHOLDER_PREFIX = "CORVANE_TABLE_PLACEHOLDER_";
inline constexpr std::string_view DIVIDER_BORDER_COLOR = "#cccccc";
inline constexpr int MAX_LIST_NESTING = 8;
inline constexpr std::string_view BULLETED_PRESET = "BULLET_DISC_CIRCLE_SQUARE";
inline constexpr std::string_view NUMBERED_PRESET = "NUMBERED_DECIMAL_ALPHA_ROMAN";

// One styled piece of a line.
struct InlineRun {
  std::string text{};
  bool bold = false;
  bool italic = false;
  bool strikethrough = false;
  bool underline = false;
  bool highlight = false;
  bool code = false;
  std::string url{};

  bool operator==(const InlineRun&) const = default;
};

// One pipe table taken out of the Markdown; rows[0] is the header.
struct TableBlock {
  std::vector<std::vector<std::string>> rows{};
  std::vector<std::string> alignments{};  // "START", "CENTER" or "END" per separator cell
  std::string placeholder{};

  bool operator==(const TableBlock&) const = default;
};

// UTF-16 code units of UTF-8 text; an ill-formed byte counts one (it is sent
// as U+FFFD).
std::int64_t utf16_length(std::string_view text);

// A line's runs, never empty; `inherited` carries the enclosing styles.
std::vector<InlineRun> parse_inline_runs(std::string_view text, const InlineRun& inherited = {});

// One insertText at `start_index`, then the paragraph, bullet and text-style
// requests; empty when there is nothing to write. Every run carries the
// styles of `inherited` besides its own.
nlohmann::json markdown_to_docs_requests(std::string_view markdown, std::int64_t start_index = 1,
                                         const InlineRun& inherited = {});

std::vector<std::string> split_table_row(std::string_view line);
bool is_table_separator_row(std::string_view line);
std::vector<std::string> table_column_alignments(const std::vector<std::string>& separator_cells);

// The Markdown with each table replaced by one placeholder line (prefix,
// the table's number from 0 and "_"), and the tables in order. No
// placeholder of one call holds another.
std::pair<std::string, std::vector<TableBlock>> extract_tables(std::string_view markdown,
                                                               std::string_view placeholder_prefix =
                                                                   TABLE_PLACEHOLDER_PREFIX);

// "#rrggbb" (blanks and leading "#"s ignored) as {red, green, blue} in 0..1.
// Throws InvalidValueError "Invalid hex color '<hex>'; expected '#rrggbb'"
// or "Invalid hex color '<hex>': <reason>".
nlohmann::json hex_to_rgb_dict(std::string_view hex_color);

// {color: {rgbColor: ...}} of a hex colour, as text and paragraph styles
// carry it.
nlohmann::json docs_color(std::string_view hex_color);

}  // namespace corvane::connectors
