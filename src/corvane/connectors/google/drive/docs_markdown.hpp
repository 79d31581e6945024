// Renders a Google Docs document resource (one documents.get) into the
// Markdown dialect the Docs writer accepts, so a read can be written back
// unchanged, and collects the exact colours that dialect cannot express.
// Pure functions over the fetched JSON: no service calls, and no failures of
// their own (a missing or mistyped member counts as absent).
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::connectors {

// Shared with the Markdown writer: paragraph style -> heading prefix.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 6> HEADING_STYLE_TO_PREFIX{{
    {"HEADING_1", "# "},
    {"HEADING_2", "## "},
    {"HEADING_3", "### "},
    {"HEADING_4", "#### "},
    {"HEADING_5", "##### "},
    {"HEADING_6", "###### "},
}};

// List glyph types that make a nesting level numbered; any other level is
// bulleted.
inline constexpr std::array<std::string_view, 6> ORDERED_LIST_GLYPH_TYPES{
    "DECIMAL", "ZERO_DECIMAL", "ALPHA", "UPPER_ALPHA", "ROMAN", "UPPER_ROMAN"};

// Paragraph alignment -> pipe-table separator cell.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> ALIGNMENT_TO_SEPARATOR{{
    {"START", "---"},
    {"CENTER", ":---:"},
    {"END", "---:"},
}};

// The one highlight colour the dialect's "==" stands for.
inline constexpr std::string_view DEFAULT_HIGHLIGHT_COLOR = "#FFF59D";
// The font that marks inline code.
inline constexpr std::string_view CODE_FONT_FAMILY = "Courier New";

// One colour the Markdown cannot carry: a run's visible text and "#rrggbb".
struct ColorNote {
  std::string text;
  std::string hex;

  bool operator==(const ColorNote&) const = default;
};

// Highlights (other than the default colour) and text colours, in document
// order, not de-duplicated.
struct ColorSidecar {
  std::vector<ColorNote> highlights;
  std::vector<ColorNote> text_colors;
};

// The two notes of one run; each empty when there is nothing to note.
struct RunColorNotes {
  std::string highlight_hex;
  std::string text_color_hex;
};

// An rgbColor mapping ({red, green, blue} in 0..1, a missing channel is 0)
// as "#rrggbb": channel * 255 rounded half to even, lower-case hex.
std::string rgb_dict_to_hex(const nlohmann::json& rgb);

// The whole body of a document rendered, with the document's `lists` map.
// A document without a body renders as "".
std::string docs_structure_to_markdown(const nlohmann::json& doc);

// The colour notes of the whole body, tables included.
ColorSidecar docs_structure_color_sidecar(const nlohmann::json& doc);

// A list of structural elements (the body, or one table cell's content), one
// line per paragraph or table, joined with "\n". Without `doc_lists` every
// list item reads as bulleted; `suppress_bold` drops bold from every run.
std::string docs_content_elements_to_markdown(const nlohmann::json& elements,
                                              const nlohmann::json& doc_lists = nlohmann::json::object(),
                                              bool suppress_bold = false);

// Appends the colour notes of a list of structural elements to `sidecar`.
void docs_content_elements_color_sidecar(const nlohmann::json& elements, ColorSidecar& sidecar);

// A run's content with vertical tabs as blanks and trailing newlines removed.
std::string docs_run_visible_text(const nlohmann::json& text_run);

// One text run with its link or code, bold/italic, strikethrough and
// highlight delimiters (underline has none), blanks at its edges outside
// them; "" when its visible text is empty.
std::string docs_text_run_to_markdown(const nlohmann::json& text_run, bool suppress_bold = false);

// The run's highlight (empty when the default colour) and text colour.
RunColorNotes docs_run_color_notes(const nlohmann::json& text_run);

// Whether a list's nesting level is numbered; a missing list or level reads
// as bulleted.
bool docs_list_nesting_is_ordered(const nlohmann::json& doc_lists, const std::string& list_id,
                                  long long nesting_level);

// A horizontal rule, or an empty paragraph carrying a bottom border.
bool docs_paragraph_is_divider(const nlohmann::json& paragraph);

// "START", "CENTER" or "END": the first row's cell of the column stands for
// the whole column; anything unknown or missing reads as "START".
std::string docs_table_column_alignment(const nlohmann::json& table, std::size_t col_index);

// One pipe table; a table without rows renders as "".
std::string docs_table_to_markdown(const nlohmann::json& table,
                                   const nlohmann::json& doc_lists = nlohmann::json::object());

}  // namespace corvane::connectors
