// Markdown -> Docs requests. The whole converted text goes in with one
// insertText and every style follows as its own request over UTF-16 ranges,
// because the service counts positions in UTF-16 and styles only text that
// is already there. Bullets are created last per line: the service strips a
// list item's leading tabs when it bullets it, so later ranges shift back.
#include "corvane/connectors/google/docs_requests.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "corvane/connectors/google/docs_markdown.hpp"
#include "corvane/errors.hpp"
#include "corvane/unicode_text.hpp"

namespace corvane::connectors {

using nlohmann::json;

namespace {

// Converts Markdown into Docs API request objects, and lifts pipe tables out of Markdown into
// separate blocks. markdown_to_docs_requests works in two passes: the first classifies each line,
// parses its inline runs and builds the plain text while a cursor records UTF-16 positions; the
// second turns those positions into paragraph, bullet and text style requests. Its request order
// matters, because each range assumes that the requests before it have already been applied.
// extract_tables runs on its own, leaving a placeholder line where each table stood. Many
// intermediate values are views into the caller's Markdown, so that text must outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// --- Inline styles ---------------------------------------------------------------

enum class Style { BoldItalic, Bold, Italic, Strike, Underline, Highlight, Code };

// A marker that serves as both opening and closing delimiter, with the style it gives.
struct Delimited {
  std::string_view mark;
  Style style;
};

// Tried in this order at one position; the first that closes wins.
constexpr std::array<Delimited, 7> FORMS{{{"***", Style::BoldItalic},
                                          {"**", Style::Bold},
                                          {"*", Style::Italic},
                                          {"~~", Style::Strike},
                                          {"__", Style::Underline},
                                          {"==", Style::Highlight},
                                          {"`", Style::Code}}};

// Only switches flags on, so a style nested in another adds to what the run already inherited.
void apply(Style style, InlineRun& run) {
  switch (style) {
    case Style::BoldItalic: run.bold = run.italic = true; break;
    case Style::Bold: run.bold = true; break;
    case Style::Italic: run.italic = true; break;
    case Style::Strike: run.strikethrough = true; break;
    case Style::Underline: run.underline = true; break;
    case Style::Highlight: run.highlight = true; break;
    case Style::Code: run.code = true; break;
  }
}

// The next closing delimiter at or after a position, remembered per form:
// a line full of unclosed markers would otherwise be searched once per
// marker, quadratic in the line's length.
class CloseFinder {
 public:
  explicit CloseFinder(std::string_view text) : text_(text) {}

  // A remembered hit holds for any start between the earlier start and the hit, because nothing
  // was found in between. A miss is stored as npos, the largest size_t, so every later start is
  // answered without another search. Starts before the remembered one search again.
  std::size_t find(std::size_t form, std::size_t from) {
    Cache& cache = cache_[form];
    if (cache.valid && from >= cache.from && from <= cache.found) return cache.found;
    const std::size_t found = text_.find(FORMS[form].mark, from);
    cache = {true, from, found};
    return found;
  }

 private:
  struct Cache {
    bool valid = false;
    std::size_t from = 0;
    std::size_t found = 0;
  };
  std::string_view text_;
  std::array<Cache, FORMS.size()> cache_{};
};

struct Link {
  std::size_t end = 0;  // one past ")"
  std::string text;
  std::string_view url;
};

// "[" text "](" url ")" at `at`; the text unescapes "\[" and "\]" only.
std::optional<Link> link_at(std::string_view text, std::size_t at) {
  std::size_t i = at + 1;
  std::string label;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      const char next = text[i + 1];
      // An escape is consumed as a pair, so an escaped "]" does not end the label. Before any
      // other character the backslash is kept: "\*" stays "\*".
      if (next != '[' && next != ']') label += c;
      label += next;
      i += 2;
    } else if (c != ']' && c != '\\') {
      label += c;
      ++i;
    } else {
      break;
    }
  }
  // Refuses an empty label and anything other than "](" right after it. The size test comes before
  // text[i] and text[i + 1] are read.
  if (i == at + 1 || i + 1 >= text.size() || text[i] != ']' || text[i + 1] != '(') return std::nullopt;
  const std::size_t url_start = i + 2;
  const std::size_t close = text.find(')', url_start);
  if (close == std::string_view::npos || close == url_start) return std::nullopt;
  return Link{close + 1, std::move(label), text.substr(url_start, close - url_start)};
}

// Scans left to right, keeping unstyled text pending from plain_start until a marker or link
// closes, then writes it out ahead of the styled run so that runs stay in text order. Styled
// bodies are parsed again with the added style: "**a*b*c**" gives bold "a", bold italic "b" and
// bold "c". An opener that never closes stays in the text as typed.
void parse_into(std::string_view text, const InlineRun& inherited, std::vector<InlineRun>& runs) {
  // One finder per call, since its remembered positions are offsets into this particular `text`,
  // and a nested body has offsets of its own.
  CloseFinder closer(text);
  std::size_t plain_start = 0;
  const auto flush_plain = [&](std::size_t end) {
    if (end <= plain_start) return;
    InlineRun run = inherited;
    run.text = std::string(text.substr(plain_start, end - plain_start));
    runs.push_back(std::move(run));
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c != '*' && c != '~' && c != '_' && c != '=' && c != '`' && c != '[') {
      ++i;
      continue;
    }
    bool matched = false;
    for (std::size_t form = 0; form < FORMS.size() && !matched; ++form) {
      const std::string_view mark = FORMS[form].mark;
      if (text.substr(i, mark.size()) != mark) continue;
      const std::size_t body_start = i + mark.size();
      if (body_start + 1 > text.size()) continue;
      // Searching from one past the body's start means that a styled body holds at least one byte.
      const std::size_t close = closer.find(form, body_start + 1);
      if (close == std::string_view::npos) continue;
      flush_plain(i);
      InlineRun styled = inherited;
      apply(FORMS[form].style, styled);
      const std::string_view body = text.substr(body_start, close - body_start);
      // Code is taken literally, so markers between backticks stay as text.
      if (FORMS[form].style == Style::Code) {
        styled.text = std::string(body);
        runs.push_back(std::move(styled));
      } else {
        parse_into(body, styled, runs);
      }
      i = close + mark.size();
      plain_start = i;
      matched = true;
    }
    // No entry in FORMS starts with "[", so links are tried here. The label becomes one run and is
    // not parsed for further styles.
    if (!matched && c == '[') {
      if (auto link = link_at(text, i)) {
        flush_plain(i);
        InlineRun styled = inherited;
        styled.text = std::move(link->text);
        styled.url = std::string(link->url);
        runs.push_back(std::move(styled));
        i = link->end;
        plain_start = i;
        matched = true;
      }
    }
    // Steps a single byte, so a shorter marker can still open inside a longer one that failed.
    if (!matched) ++i;
  }
  // Writes out whatever followed the last match, or the whole text when nothing matched.
  flush_plain(text.size());
}

bool styled(const InlineRun& run) {
  return run.bold || run.italic || run.strikethrough || run.underline || run.highlight || run.code ||
         !run.url.empty();
}

// --- Lines -------------------------------------------------------------------------

enum class LineKind { Paragraph, Divider, Heading, Bulleted, Numbered };

struct Line {
  LineKind kind = LineKind::Paragraph;
  std::string_view heading_style;
  int level = 0;
  std::string_view text;
};

// Accepts up to three leading spaces, then at least three of one mark with blanks allowed between
// them: "- - -" passes, while "--" and "-*-" do not.
bool is_divider(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && i < 3 && line[i] == ' ') ++i;
  if (i >= line.size()) return false;
  const char mark = line[i];
  if (mark != '-' && mark != '_' && mark != '*') return false;
  int count = 0;
  for (; i < line.size(); ++i) {
    if (line[i] == mark) {
      ++count;
    } else if (line[i] != ' ' && line[i] != '\t') {
      return false;
    }
  }
  return count >= 3;
}

Line classify(std::string_view line) {
  // Must run before the list tests, or "- - -" and "* * *" would be read as bulleted items.
  if (is_divider(line)) return {LineKind::Divider, {}, 0, {}};
  // Longest prefix first, so "## " is not read as "#" plus text.
  for (auto it = HEADING_STYLE_TO_PREFIX.rbegin(); it != HEADING_STYLE_TO_PREFIX.rend(); ++it) {
    if (line.starts_with(it->second)) return {LineKind::Heading, it->first, 0, line.substr(it->second.size())};
  }
  std::size_t indent = 0;
  while (indent < line.size() && (line[indent] == ' ' || line[indent] == '\t')) ++indent;
  const std::string_view rest = line.substr(indent);
  // Every two indent characters make one level, rounded down and capped: five spaces give level 2
  // if the cap allows it.
  const int level = static_cast<int>(std::min<std::size_t>(indent / 2, MAX_LIST_NESTING));
  if (rest.starts_with("- ") || rest.starts_with("* ") || rest.starts_with("+ ")) {
    return {LineKind::Bulleted, {}, level, rest.substr(2)};
  }
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  // For "12. text", `digits` is 2 and the text starts at offset 4. The typed number is dropped,
  // and the numbering comes from the list preset.
  if (digits > 0 && rest.substr(digits, 2) == ". ") return {LineKind::Numbered, {}, level, rest.substr(digits + 2)};
  // A paragraph keeps its whole line, leading blanks included.
  return {LineKind::Paragraph, {}, 0, line};
}

// Docs ranges are half-open: endIndex is one past the last unit covered.
json range(std::int64_t start, std::int64_t end) { return {{"startIndex", start}, {"endIndex", end}}; }

json text_style_request(const InlineRun& run, std::int64_t start, std::int64_t end) {
  json style = json::object();
  std::string fields;
  // Adds the property and its name in the field mask together. The service changes only what the
  // mask names, so a property missing from it would be ignored.
  const auto set = [&](const char* name, json value) {
    style[name] = std::move(value);
    if (!fields.empty()) fields += ',';
    fields += name;
  };
  if (run.bold) set("bold", true);
  if (run.italic) set("italic", true);
  if (run.strikethrough) set("strikethrough", true);
  if (run.underline) set("underline", true);
  if (run.code) set("weightedFontFamily", {{"fontFamily", CODE_FONT_FAMILY}});
  if (run.highlight) set("backgroundColor", docs_color(DEFAULT_HIGHLIGHT_COLOR));
  if (!run.url.empty()) set("link", {{"url", run.url}});
  return {{"updateTextStyle", {{"range", range(start, end)}, {"textStyle", style}, {"fields", fields}}}};
}

// A line with its position in the text as inserted, counted before any list tabs are removed.
struct PlacedLine {
  Line line;
  std::vector<InlineRun> runs;
  std::int64_t start = 0;  // of the line, before its tabs
  std::int64_t end = 0;    // one past its newline
};

}  // namespace

// UTF-8 sequences of up to three bytes take one UTF-16 unit, and four-byte ones take a surrogate
// pair. "aé" followed by an emoji of four bytes is seven bytes but 1 + 1 + 2 = 4 units. A byte for
// which utf8_sequence_length returns 0 counts as one unit and is stepped over alone.
std::int64_t utf16_length(std::string_view text) {
  std::int64_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++units;
      ++i;
      continue;
    }
    const std::size_t length = utf8_sequence_length(text, i);
    if (length == 0) {
      ++units;
      ++i;
    } else {
      units += length == 4 ? 2 : 1;
      i += length;
    }
  }
  return units;
}

std::vector<InlineRun> parse_inline_runs(std::string_view text, const InlineRun& inherited) {
  std::vector<InlineRun> runs;
  InlineRun base = inherited;
  base.text.clear();
  parse_into(text, base, runs);
  // Empty input still yields one run with empty text, so callers get at least one run carrying the
  // inherited styles.
  if (runs.empty()) runs.push_back(base);
  return runs;
}

// With start_index 1, "- a" followed by "  - b" inserts "a", newline, tab, "b", newline. The lines
// cover 1 to 3 and 3 to 6. Once the second is bulleted its tab is gone, so "b" sits at 3 to 4 and
// a following line would start at 5 rather than 6.
json markdown_to_docs_requests(std::string_view markdown, std::int64_t start_index, const InlineRun& inherited) {
  while (markdown.ends_with('\n')) markdown.remove_suffix(1);
  std::vector<PlacedLine> placed;
  std::string text;
  std::int64_t cursor = start_index;
  bool any_divider = false;
  bool any_text = false;
  for (const std::string_view raw : split_lines(markdown)) {
    PlacedLine entry{classify(raw), {}, cursor, 0};
    any_divider = any_divider || entry.line.kind == LineKind::Divider;
    const bool listed = entry.line.kind == LineKind::Bulleted || entry.line.kind == LineKind::Numbered;
    if (listed) {
      // The service reads a list item's nesting level from its leading tabs, so they must be in
      // the text before the bullet request runs. A tab is one UTF-16 unit, hence the plain
      // addition to the cursor.
      text.append(static_cast<std::size_t>(entry.line.level), '\t');
      cursor += entry.line.level;
    }
    entry.runs = parse_inline_runs(entry.line.text, inherited);
    for (const auto& run : entry.runs) {
      text += run.text;
      cursor += utf16_length(run.text);
      any_text = any_text || run.text.find_first_not_of("\n\t") != std::string::npos;
    }
    text += '\n';
    // The newline belongs to the line, so `end` is also the start of the next one.
    entry.end = ++cursor;
    placed.push_back(std::move(entry));
  }
  json requests = json::array();
  // Nothing worth inserting gives an empty array. A lone divider has no text of its own but still
  // needs its paragraph, so it counts; a lone heading prefix does not.
  if (!any_text && !any_divider) return requests;

  requests.push_back({{"insertText", {{"location", {{"index", start_index}}}, {"text", std::move(text)}}}});
  std::int64_t removed_tabs = 0;
  for (const auto& entry : placed) {
    // Takes off the tabs that earlier list lines have lost by the time this request is applied.
    const std::int64_t start = entry.start - removed_tabs;
    const std::int64_t end = entry.end - removed_tabs;
    switch (entry.line.kind) {
      case LineKind::Divider:
        requests.push_back(
            {{"updateParagraphStyle",
              {{"range", range(start, end)},
               {"paragraphStyle",
                {{"borderBottom",
                  {{"color", docs_color(DIVIDER_BORDER_COLOR)},
                   {"width", {{"magnitude", 1}, {"unit", "PT"}}},
                   {"padding", {{"magnitude", 1}, {"unit", "PT"}}},
                   {"dashStyle", "SOLID"}}}}},
               {"fields", "borderBottom"}}}});
        break;
      case LineKind::Heading:
        requests.push_back({{"updateParagraphStyle",
                             {{"range", range(start, end)},
                              {"paragraphStyle", {{"namedStyleType", entry.line.heading_style}}},
                              {"fields", "namedStyleType"}}}});
        break;
      case LineKind::Bulleted:
      case LineKind::Numbered:
        requests.push_back(
            {{"createParagraphBullets",
              {{"range", range(start, end)},
               {"bulletPreset", entry.line.kind == LineKind::Bulleted ? BULLETED_PRESET : NUMBERED_PRESET}}}});
        break;
      case LineKind::Paragraph:
        break;
    }
    // The runs begin where the line does once its tabs are gone.
    std::int64_t at = start;
    const bool listed = entry.line.kind == LineKind::Bulleted || entry.line.kind == LineKind::Numbered;
    // Added only after the line's own bullet range was built, because that request still sees the
    // tabs. The text styles queued below run after it and no longer do.
    if (listed) removed_tabs += entry.line.level;
    for (const auto& run : entry.runs) {
      if (run.text.empty()) continue;
      const std::int64_t length = utf16_length(run.text);
      // Plain runs need no request but still have to advance `at`, or the styles after them would
      // land too early.
      if (styled(run)) requests.push_back(text_style_request(run, at, at + length));
      at += length;
    }
  }
  return requests;
}

// --- Tables ----------------------------------------------------------------------------

std::vector<std::string> split_table_row(std::string_view line) {
  std::string_view row = trim_unicode_space(line);
  if (row.starts_with('|')) row.remove_prefix(1);
  // A final pipe that is escaped belongs to the last cell and stays.
  if (row.ends_with('|') && !(row.size() >= 2 && row[row.size() - 2] == '\\')) row.remove_suffix(1);
  std::vector<std::string> cells;
  std::size_t start = 0;
  const auto add = [&](std::size_t end) {
    std::string cell(trim_unicode_space(row.substr(start, end - start)));
    // After the erase the pipe itself sits at `at`, so the search resumes one past it.
    for (std::size_t at = cell.find("\\|"); at != std::string::npos; at = cell.find("\\|", at + 1)) {
      cell.erase(at, 1);
    }
    cells.push_back(std::move(cell));
  };
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (row[i] == '|' && (i == 0 || row[i - 1] != '\\')) {
      add(i);
      start = i + 1;
    }
  }
  add(row.size());
  return cells;
}

// Each cell needs at least one dash, with an optional colon at either end. One blank cell, or one
// holding only ":", rejects the whole row.
bool is_table_separator_row(std::string_view line) {
  const auto cells = split_table_row(line);
  if (cells.empty()) return false;
  for (const auto& cell : cells) {
    std::string_view body = cell;
    if (body.starts_with(':')) body.remove_prefix(1);
    if (body.ends_with(':')) body.remove_suffix(1);
    if (body.empty() || body.find_first_not_of('-') != std::string_view::npos) return false;
  }
  return true;
}

std::vector<std::string> table_column_alignments(const std::vector<std::string>& separator_cells) {
  std::vector<std::string> alignments;
  for (const auto& cell : separator_cells) {
    const bool left = cell.starts_with(':');
    // The size test keeps a lone ":" from counting as both ends. ":-:" gives CENTER, "-:" gives
    // END, and both ":-" and "-" give START.
    const bool right = cell.size() > 1 && cell.ends_with(':');
    alignments.emplace_back(left && right ? "CENTER" : right ? "END" : "START");
  }
  return alignments;
}

// A table starts where a line with a pipe is followed by a separator row, and runs until a line
// without a pipe. Other lines pass through unchanged, so text without tables comes back as it was.
// The number in a placeholder is the table's index in the returned vector.
std::pair<std::string, std::vector<TableBlock>> extract_tables(std::string_view markdown,
                                                               std::string_view placeholder_prefix) {
  const auto lines = split_lines(markdown);
  std::vector<TableBlock> tables;
  std::string out;
  // Testing `out` for emptiness would not do: after a blank first line it is still empty, and that
  // line's break would be lost.
  bool first = true;
  const auto emit = [&](std::string_view line) {
    if (!first) out += '\n';
    out += line;
    first = false;
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const bool starts_table = lines[i].find('|') != std::string_view::npos && i + 1 < lines.size() &&
                              is_table_separator_row(lines[i + 1]);
    if (!starts_table) {
      emit(lines[i]);
      continue;
    }
    TableBlock table;
    table.rows.push_back(split_table_row(lines[i]));
    const std::size_t columns = table.rows.front().size();
    table.alignments = table_column_alignments(split_table_row(lines[i + 1]));
    std::size_t next = i + 2;
    for (; next < lines.size() && lines[next].find('|') != std::string_view::npos &&
           !trim_unicode_space(lines[next]).empty();
         ++next) {
      auto cells = split_table_row(lines[next]);
      // The header fixes the width: short rows gain empty cells and extra cells are dropped.
      cells.resize(columns);
      table.rows.push_back(std::move(cells));
    }
    // The closing "_" keeps "_1_" from matching inside "_10_".
    table.placeholder = std::string(placeholder_prefix) + std::to_string(tables.size()) + "_";
    emit(table.placeholder);
    tables.push_back(std::move(table));
    // The loop's own increment then lands on `next`, the first line after the table.
    i = next - 1;
  }
  return {std::move(out), std::move(tables)};
}

// --- Colours -----------------------------------------------------------------------------

json hex_to_rgb_dict(std::string_view hex_color) {
  std::string_view hex = trim_unicode_space(hex_color);
  while (hex.starts_with('#')) hex.remove_prefix(1);
  const std::string quoted = "'" + std::string(hex_color) + "'";
  if (hex.size() != 6) throw InvalidValueError("Invalid hex color " + quoted + "; expected '#rrggbb'");
  std::array<double, 3> channels{};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string_view pair = hex.substr(i * 2, 2);
    int value = 0;
    for (const char c : pair) {
      int digit = -1;
      if (c >= '0' && c <= '9') digit = c - '0';
      if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      if (digit < 0) {
        throw InvalidValueError("Invalid hex color " + quoted + ": '" + std::string(pair) +
                                "' is not a hexadecimal number");
      }
      value = value * 16 + digit;
    }
    channels[i] = value / 255.0;
  }
  return {{"red", channels[0]}, {"green", channels[1]}, {"blue", channels[2]}};
}

// Nests the channels as color.rgbColor, the form Docs style fields expect; a malformed colour
// throws from hex_to_rgb_dict.
json docs_color(std::string_view hex_color) { return {{"color", {{"rgbColor", hex_to_rgb_dict(hex_color)}}}}; }

}  // namespace corvane::connectors
