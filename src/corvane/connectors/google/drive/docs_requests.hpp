// Markdown -> Google Docs batchUpdate requests: the reading of
// markdown_tree (the one the approval card shows) walked into paragraphs
// with their heading, list or divider style, styled runs, and tables taken
// out at placeholder lines; and the colour helper.
//
// Every index and length here counts UTF-16 code units, as the Docs API
// does: a character outside the Basic Multilingual Plane counts two. Text
// stays UTF-8; only lengths are measured in UTF-16. Pure functions: no
// service calls.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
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

// One table taken out of the Markdown: rows[0] is the header (its runs
// bold), every row as wide as the header, each cell its inline runs.
struct TableBlock {
  std::vector<std::vector<std::vector<InlineRun>>> rows{};
  std::vector<std::string> alignments{};  // "START", "CENTER" or "END" per column
  std::string placeholder{};

  bool operator==(const TableBlock&) const = default;
};

// The requests of converted Markdown and the tables whose placeholder lines
// (prefix, the table's number from 0 and "_") it holds.
struct DocsContent {
  nlohmann::json requests;
  std::vector<TableBlock> tables;
};

// UTF-16 code units of UTF-8 text; an ill-formed byte counts one (it is sent
// as U+FFFD).
std::int64_t utf16_length(std::string_view text);

// The inline runs of Markdown text, every block's joined; never empty.
// `inherited` carries the enclosing styles.
std::vector<InlineRun> parse_inline_runs(std::string_view text, const InlineRun& inherited = {});

// One insertText at `start_index`, then the paragraph, bullet and text-style
// requests (empty when there is nothing to write), and the tables, each
// written as one placeholder line. No placeholder of one call holds another.
DocsContent markdown_to_docs_content(std::string_view markdown, std::int64_t start_index = 1,
                                     std::string_view placeholder_prefix = TABLE_PLACEHOLDER_PREFIX);

// The inline runs of `markdown` when it is one plain paragraph, which a
// replacement inside a line puts in place without breaking the line; none
// when it holds anything else (several blocks, a heading, a list, a table,
// a rule) or nothing.
std::optional<std::vector<InlineRun>> single_paragraph_runs(std::string_view markdown);

// The requests of markdown_to_docs_content alone.
nlohmann::json markdown_to_docs_requests(std::string_view markdown, std::int64_t start_index = 1);

// Runs inserted at `start_index` with their styles, no paragraph break
// added; empty when the runs hold no text.
nlohmann::json inline_runs_to_docs_requests(const std::vector<InlineRun>& runs, std::int64_t start_index);

// "#rrggbb" (blanks and leading "#"s ignored) as {red, green, blue} in 0..1.
// Throws InvalidValueError "Invalid hex color '<hex>'; expected '#rrggbb'"
// or "Invalid hex color '<hex>': <reason>".
nlohmann::json hex_to_rgb_dict(std::string_view hex_color);

// {color: {rgbColor: ...}} of a hex colour, as text and paragraph styles
// carry it.
nlohmann::json docs_color(std::string_view hex_color);

}  // namespace corvane::connectors
