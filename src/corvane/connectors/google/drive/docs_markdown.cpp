// Google Doc -> Markdown reader and its colour sidecar. The input is outside
// data, so every member is read defensively: a missing or mistyped member
// counts as absent and nothing here throws on document content.
#include "corvane/connectors/google/drive/docs_markdown.hpp"

#include <algorithm>
#include <cmath>

namespace corvane::connectors {

namespace {

using nlohmann::json;

const json& member(const json& object, std::string_view key) {
  static const json empty;
  if (!object.is_object()) return empty;
  const auto it = object.find(key);
  return it == object.end() ? empty : *it;
}

std::string string_member(const json& object, std::string_view key) {
  const json& value = member(object, key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

bool flag(const json& style, std::string_view key) {
  const json& value = member(style, key);
  return value.is_boolean() && value.get<bool>();
}

// An empty mapping counts as "not set", as the service sends {} for a
// cleared style property.
bool non_empty(const json& value) {
  if (value.is_null()) return false;
  if (value.is_object() || value.is_array() || value.is_string()) return !value.empty();
  return true;
}

const json& items(const json& value) {
  static const json empty = json::array();
  return value.is_array() ? value : empty;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

// Half to even without depending on the floating-point rounding mode.
long long round_half_even(double value) {
  const double floor_value = std::floor(value);
  const double fraction = value - floor_value;
  auto result = static_cast<long long>(floor_value);
  if (fraction > 0.5 || (fraction == 0.5 && result % 2 != 0)) ++result;
  return result;
}

int channel_byte(const json& rgb, std::string_view key) {
  const json& value = member(rgb, key);
  if (!value.is_number()) return 0;
  const double scaled = value.get<double>() * 255.0;
  if (!std::isfinite(scaled)) return 0;
  // Out-of-range channels are clamped: two hex digits must stay two digits.
  return static_cast<int>(std::clamp<long long>(round_half_even(scaled), 0, 255));
}

// The rgbColor of a colour setting, or null when the run has no such colour.
// An empty rgbColor is black: the service leaves zero channels out.
const json& rgb_color_of(const json& style, std::string_view key) {
  static const json none;
  const json& rgb = member(member(member(style, key), "color"), "rgbColor");
  return rgb.is_object() ? rgb : none;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

std::string_view heading_prefix(const std::string& named_style) {
  for (const auto& [style, prefix] : HEADING_STYLE_TO_PREFIX) {
    if (style == named_style) return prefix;
  }
  return {};
}

// The service nests at most nine levels; a wild value must not become a
// gigabyte of indentation.
constexpr long long MAX_NESTING_LEVEL = 64;

long long nesting_level_of(const json& bullet) {
  const json& level = member(bullet, "nestingLevel");
  if (!level.is_number()) return 0;
  const double value = level.get<double>();
  if (!(value > 0)) return 0;
  return value >= MAX_NESTING_LEVEL ? MAX_NESTING_LEVEL : static_cast<long long>(value);
}

std::string paragraph_text(const json& paragraph, bool suppress_bold) {
  std::string text;
  for (const json& element : items(member(paragraph, "elements"))) {
    const json& run = member(element, "textRun");
    if (run.is_object()) text += docs_text_run_to_markdown(run, suppress_bold);
  }
  return text;
}

std::string paragraph_line(const json& paragraph, const json& doc_lists, bool suppress_bold) {
  if (docs_paragraph_is_divider(paragraph)) return "---";
  const std::string text = paragraph_text(paragraph, suppress_bold);
  const json& bullet = member(paragraph, "bullet");
  if (bullet.is_object()) {
    const long long level = nesting_level_of(bullet);
    const std::string list_id = string_member(bullet, "listId");
    const bool ordered = docs_list_nesting_is_ordered(doc_lists, list_id, level);
    // A nested item is indented to its parent's text, as CommonMark nests:
    // two blanks under "- ", three under "1. ".
    std::size_t indent = 0;
    for (long long parent = 0; parent < level; ++parent) {
      indent += docs_list_nesting_is_ordered(doc_lists, list_id, parent) ? 3 : 2;
    }
    // Numbered items always read "1. ": the writer renumbers them anyway.
    return std::string(indent, ' ') + (ordered ? "1. " : "- ") + text;
  }
  const std::string style = string_member(member(paragraph, "paragraphStyle"), "namedStyleType");
  return std::string(heading_prefix(style)) + text;
}

std::string cell_markdown(const json& cell, const json& doc_lists, bool header_row) {
  // The writer bolds the header row itself; reading that bold back as "**"
  // would double it on the next write.
  std::vector<std::string> lines =
      split_lines(docs_content_elements_to_markdown(member(cell, "content"), doc_lists, header_row));
  for (std::string& line : lines) replace_all(line, "|", "\\|");
  return join(lines, "<br>");
}

std::string table_row_line(const json& row, const json& doc_lists, bool header_row) {
  std::vector<std::string> cells;
  for (const json& cell : items(member(row, "tableCells"))) {
    cells.push_back(cell_markdown(cell, doc_lists, header_row));
  }
  return "| " + join(cells, " | ") + " |";
}

}  // namespace

std::string rgb_dict_to_hex(const json& rgb) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string hex = "#";
  for (const std::string_view channel : {"red", "green", "blue"}) {
    const int byte = channel_byte(rgb, channel);
    hex += DIGITS[byte >> 4];
    hex += DIGITS[byte & 0xF];
  }
  return hex;
}

std::string docs_structure_to_markdown(const json& doc) {
  return docs_content_elements_to_markdown(member(member(doc, "body"), "content"), member(doc, "lists"));
}

ColorSidecar docs_structure_color_sidecar(const json& doc) {
  ColorSidecar sidecar;
  docs_content_elements_color_sidecar(member(member(doc, "body"), "content"), sidecar);
  return sidecar;
}

std::string docs_content_elements_to_markdown(const json& elements, const json& doc_lists, bool suppress_bold) {
  std::vector<std::string> lines;
  for (const json& element : items(elements)) {
    const json& paragraph = member(element, "paragraph");
    if (paragraph.is_object()) {
      lines.push_back(paragraph_line(paragraph, doc_lists, suppress_bold));
      continue;
    }
    const json& table = member(element, "table");
    if (table.is_object()) lines.push_back(docs_table_to_markdown(table, doc_lists));
    // Section breaks, tables of contents and the like carry no text.
  }
  return join(lines, "\n");
}

void docs_content_elements_color_sidecar(const json& elements, ColorSidecar& sidecar) {
  for (const json& element : items(elements)) {
    const json& paragraph = member(element, "paragraph");
    for (const json& paragraph_element : items(member(paragraph, "elements"))) {
      const json& run = member(paragraph_element, "textRun");
      if (!run.is_object()) continue;
      const std::string text = docs_run_visible_text(run);
      if (text.empty()) continue;
      RunColorNotes notes = docs_run_color_notes(run);
      if (!notes.highlight_hex.empty()) sidecar.highlights.push_back({text, std::move(notes.highlight_hex)});
      if (!notes.text_color_hex.empty()) sidecar.text_colors.push_back({text, std::move(notes.text_color_hex)});
    }
    for (const json& row : items(member(member(element, "table"), "tableRows"))) {
      for (const json& cell : items(member(row, "tableCells"))) {
        docs_content_elements_color_sidecar(member(cell, "content"), sidecar);
      }
    }
  }
}

std::string docs_run_visible_text(const json& text_run) {
  std::string text = string_member(text_run, "content");
  // A soft line break has no form in the dialect but a blank.
  std::replace(text.begin(), text.end(), '\v', ' ');
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string docs_text_run_to_markdown(const json& text_run, bool suppress_bold) {
  std::string text = docs_run_visible_text(text_run);
  if (text.empty()) return text;
  const json& style = member(text_run, "textStyle");

  // Wrapped inside out in the order the writer's inline parser reads back.
  const std::string url = string_member(member(style, "link"), "url");
  if (!url.empty()) {
    text = "[" + text + "](" + url + ")";
  } else if (string_member(member(style, "weightedFontFamily"), "fontFamily") == CODE_FONT_FAMILY) {
    text = "`" + text + "`";
  }
  // Blanks at the edges stay outside the markers: "** x **" is no emphasis
  // to the writer's CommonMark reading. Underline has no Markdown form there
  // ("__" is bold), so an underlined run reads as its plain text.
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return text;
  const std::size_t last = text.find_last_not_of(' ');
  const std::string lead = text.substr(0, first);
  const std::string trail = text.substr(last + 1);
  text = text.substr(first, last + 1 - first);
  const bool bold = flag(style, "bold") && !suppress_bold;
  const bool italic = flag(style, "italic");
  if (bold && italic) {
    text = "***" + text + "***";
  } else if (bold) {
    text = "**" + text + "**";
  } else if (italic) {
    text = "*" + text + "*";
  }
  if (flag(style, "strikethrough")) text = "~~" + text + "~~";
  if (non_empty(member(style, "backgroundColor"))) text = "==" + text + "==";
  return lead + text + trail;
}

RunColorNotes docs_run_color_notes(const json& text_run) {
  RunColorNotes notes;
  const json& style = member(text_run, "textStyle");
  const json& background = rgb_color_of(style, "backgroundColor");
  if (background.is_object()) {
    std::string hex = rgb_dict_to_hex(background);
    // A plain "==" already says the default colour.
    if (!equals_ignoring_case(hex, DEFAULT_HIGHLIGHT_COLOR)) notes.highlight_hex = std::move(hex);
  }
  const json& foreground = rgb_color_of(style, "foregroundColor");
  if (foreground.is_object()) notes.text_color_hex = rgb_dict_to_hex(foreground);
  return notes;
}

bool docs_list_nesting_is_ordered(const json& doc_lists, const std::string& list_id, long long nesting_level) {
  const json& levels = member(member(member(doc_lists, list_id), "listProperties"), "nestingLevels");
  if (!levels.is_array() || nesting_level < 0 || static_cast<std::size_t>(nesting_level) >= levels.size()) {
    return false;
  }
  const std::string glyph = string_member(levels[static_cast<std::size_t>(nesting_level)], "glyphType");
  return std::find(ORDERED_LIST_GLYPH_TYPES.begin(), ORDERED_LIST_GLYPH_TYPES.end(), glyph) !=
         ORDERED_LIST_GLYPH_TYPES.end();
}

bool docs_paragraph_is_divider(const json& paragraph) {
  const json& elements = items(member(paragraph, "elements"));
  for (const json& element : elements) {
    if (!member(element, "horizontalRule").is_null()) return true;
  }
  // The writer cannot insert a rule, so it draws a bottom border on an empty
  // paragraph; a bordered paragraph with any text keeps its text.
  if (!non_empty(member(member(paragraph, "paragraphStyle"), "borderBottom"))) return false;
  std::string content;
  for (const json& element : elements) content += string_member(member(element, "textRun"), "content");
  return content.find_first_not_of('\n') == std::string::npos;
}

std::string docs_table_column_alignment(const json& table, std::size_t col_index) {
  const json& rows = items(member(table, "tableRows"));
  if (rows.empty()) return "START";
  const json& cells = items(member(rows[0], "tableCells"));
  if (col_index >= cells.size()) return "START";
  for (const json& element : items(member(cells[col_index], "content"))) {
    const json& paragraph = member(element, "paragraph");
    if (!paragraph.is_object()) continue;
    const std::string alignment = string_member(member(paragraph, "paragraphStyle"), "alignment");
    for (const auto& [known, separator] : ALIGNMENT_TO_SEPARATOR) {
      if (known == alignment) return alignment;
    }
    return "START";
  }
  return "START";
}

std::string docs_table_to_markdown(const json& table, const json& doc_lists) {
  const json& rows = items(member(table, "tableRows"));
  if (rows.empty()) return "";
  const std::size_t columns = items(member(rows[0], "tableCells")).size();

  std::vector<std::string> separators;
  for (std::size_t col = 0; col < columns; ++col) {
    const std::string alignment = docs_table_column_alignment(table, col);
    for (const auto& [known, separator] : ALIGNMENT_TO_SEPARATOR) {
      if (known == alignment) separators.emplace_back(separator);
    }
  }

  std::vector<std::string> lines;
  lines.push_back(table_row_line(rows[0], doc_lists, true));
  lines.push_back("| " + join(separators, " | ") + " |");
  for (std::size_t i = 1; i < rows.size(); ++i) lines.push_back(table_row_line(rows[i], doc_lists, false));
  return join(lines, "\n");
}

}  // namespace corvane::connectors
