// Markdown -> Docs requests: inline runs, line kinds and their requests with
// UTF-16 positions, pipe-table extraction and the colour helper.
#include "corvane/connectors/google/docs_requests.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/errors.hpp"

namespace corvane::connectors {
namespace {

using nlohmann::json;

// Leaves the style flags and the URL at their defaults, so comparing with it also checks that no
// style leaked into the run.
InlineRun plain(std::string text) { return InlineRun{.text = std::move(text)}; }

// The end is exclusive, as in the Docs API: four letters from index 1 give 1 to 5. The fields mask
// names the style keys the request may change.
json text_style(std::int64_t start, std::int64_t end, json style, std::string fields) {
  return {{"updateTextStyle",
           {{"range", {{"startIndex", start}, {"endIndex", end}}}, {"textStyle", std::move(style)}, {"fields", fields}}}};
}

// The range covers the item's leading tabs and its closing newline; numbered lists pass their own
// preset.
json bullets(std::int64_t start, std::int64_t end, std::string preset = "BULLET_DISC_CIRCLE_SQUARE") {
  return {{"createParagraphBullets", {{"range", {{"startIndex", start}, {"endIndex", end}}}, {"bulletPreset", preset}}}};
}

// Index 1 is the first place in a Docs body where text can go, hence the default.
json insert(std::string text, std::int64_t at = 1) {
  return {{"insertText", {{"location", {{"index", at}}}, {"text", std::move(text)}}}};
}

// Colour channels are fractions of 255. Written as the division, so that the doubles compare equal
// without rounding.
const json HIGHLIGHT = {{"color", {{"rgbColor", {{"red", 1.0}, {"green", 245 / 255.0}, {"blue", 157 / 255.0}}}}}};

TEST(DocsRequests, InlineRuns) {
  struct Case {
    std::string name;
    std::string line;
    std::vector<InlineRun> expected;
  };
  // Two rows need tracing. In "***a** b*" no closing *** exists, so ** opens at the start and
  // closes after the a: the body is "*a" and " b*" stays literal. In "****" the first and third
  // stars enclose the second as an italic body, and the fourth is left over as plain text.
  const std::vector<Case> cases = {
      {"bold, plain, italic",
       "**bold** and *it*",
       {{.text = "bold", .bold = true}, plain(" and "), {.text = "it", .italic = true}}},
      {"styles nest", "==**Follow-up**==", {{.text = "Follow-up", .bold = true, .highlight = true}}},
      {"escaped brackets in link text", "[a \\[1\\]](u)", {{.text = "a [1]", .url = "u"}}},
      {"other backslashes in link text stay", "[a\\b](u)", {{.text = "a\\b", .url = "u"}}},
      {"code is a leaf", "`**x**`", {{.text = "**x**", .code = true}}},
      {"the leftmost form that closes wins", "***a** b*", {{.text = "*a", .bold = true}, plain(" b*")}},
      {"bold italic", "***x*** y", {{.text = "x", .bold = true, .italic = true}, plain(" y")}},
      {"strike and underline", "~~s~~__u__",
       {{.text = "s", .strikethrough = true}, {.text = "u", .underline = true}}},
      {"an unclosed delimiter stays literal", "a *b ==c", {plain("a *b ==c")}},
      {"a marker can be a body", "****", {{.text = "*", .italic = true}, plain("*")}},
      {"a link needs a URL", "[a]() [b]", {plain("[a]() [b]")}},
      {"styles carry into a link", "*see [x](http://e/)*",
       {{.text = "see ", .italic = true}, {.text = "x", .italic = true, .url = "http://e/"}}},
      {"empty line", "", {plain("")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_inline_runs(c.line), c.expected);
  }
}

TEST(DocsRequests, StyledRunsGetOneRequestEachWithTheirFields) {
  // "bold" fills 1 to 5, " and " takes the next five places, so "it" starts at 10. The plain run
  // gets no request of its own.
  EXPECT_EQ(markdown_to_docs_requests("**bold** and *it*"),
            json::array({insert("bold and it\n"), text_style(1, 5, {{"bold", true}}, "bold"),
                         text_style(10, 12, {{"italic", true}}, "italic")}));
  // Two styles on one run share a single request, with both keys joined in the fields mask.
  EXPECT_EQ(markdown_to_docs_requests("==**Follow-up**=="),
            json::array({insert("Follow-up\n"),
                         text_style(1, 10, {{"bold", true}, {"backgroundColor", HIGHLIGHT}}, "bold,backgroundColor")}));
  // With a start of 5 the letters of "c l s u" sit at 5, 7, 9 and 11, so the offset has to reach
  // the style ranges as well as the insertion.
  EXPECT_EQ(markdown_to_docs_requests("`c` [l](u) ~~s~~ __u__", 5),
            json::array({insert("c l s u\n", 5),
                         text_style(5, 6, {{"weightedFontFamily", {{"fontFamily", "Courier New"}}}},
                                    "weightedFontFamily"),
                         text_style(7, 8, {{"link", {{"url", "u"}}}}, "link"),
                         text_style(9, 10, {{"strikethrough", true}}, "strikethrough"),
                         text_style(11, 12, {{"underline", true}}, "underline")}));
}

TEST(DocsRequests, LineKinds) {
  struct Case {
    std::string name;
    std::string markdown;
    std::string inserted;  // "" when nothing is written
    json paragraph_request;  // the one request after the insertion, or null
  };
  // A divider is an empty paragraph with a bottom border, so its range holds just the newline, 1
  // to 2.
  const json divider = {
      {"updateParagraphStyle",
       {{"range", {{"startIndex", 1}, {"endIndex", 2}}},
        {"paragraphStyle",
         {{"borderBottom",
           {{"color", {{"color", {{"rgbColor", {{"red", 0.8}, {"green", 0.8}, {"blue", 0.8}}}}}}},
            {"width", {{"magnitude", 1}, {"unit", "PT"}}},
            {"padding", {{"magnitude", 1}, {"unit", "PT"}}},
            {"dashStyle", "SOLID"}}}}},
        {"fields", "borderBottom"}}}};
  // The end counts the newline too: "Two" and its newline run from 1 to 5.
  const auto heading = [](std::string style, std::int64_t end) {
    return json{{"updateParagraphStyle",
                 {{"range", {{"startIndex", 1}, {"endIndex", end}}},
                  {"paragraphStyle", {{"namedStyleType", style}}},
                  {"fields", "namedStyleType"}}}};
  };
  // Two blanks make one list level, and a tab counts like one blank. Twenty blanks would be level
  // 10 but stop at 8: eight tabs, the x and the newline end at 11. A divider may be indented by
  // three blanks but not by four, and a heading not at all.
  const std::vector<Case> cases = {
      {"bulleted item at level 1", "  - item", "\titem\n", bullets(1, 7)},
      {"eight blanks give level 4", "        - deep", "\t\t\t\tdeep\n", bullets(1, 10)},
      {"twenty blanks give level 8", std::string(20, ' ') + "* x", "\t\t\t\t\t\t\t\tx\n", bullets(1, 11)},
      {"tabs count as indent", "\t\t+ t", "\tt\n", bullets(1, 4)},
      {"numbered, number dropped", "3. x", "x\n", bullets(1, 3, "NUMBERED_DECIMAL_ALPHA_ROMAN")},
      {"heading", "## Two", "Two\n", heading("HEADING_2", 5)},
      {"six hashes", "###### Six", "Six\n", heading("HEADING_6", 5)},
      {"no blank after the hash", "#Title", "#Title\n", nullptr},
      {"seven hashes", "####### x", "####### x\n", nullptr},
      {"an indented heading is text", " # x", " # x\n", nullptr},
      {"divider", "---", "\n", divider},
      {"indented divider", "   ***", "\n", divider},
      {"spaced divider", "_ _ _", "\n", divider},
      {"four blanks are no divider", "    ---", "    ---\n", nullptr},
      {"-- x is text", "-- x", "-- x\n", nullptr},
      {"a trailing newline adds no line", "text\n\n", "text\n", nullptr},
      {"empty", "", "", nullptr},
      {"blank lines only", "\n\n\n", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json requests = markdown_to_docs_requests(c.markdown);
    if (c.inserted.empty()) {
      EXPECT_EQ(requests, json::array());
      continue;
    }
    // The insertion comes first because the later ranges point into the text it puts in.
    json expected = json::array({insert(c.inserted)});
    if (!c.paragraph_request.is_null()) expected.push_back(c.paragraph_request);
    EXPECT_EQ(requests, expected);
  }
}

TEST(DocsRequests, RemovedListTabsShiftEverythingAfterThem) {
  // Docs removes an item's leading tabs when it makes the bullet, so later positions shrink. As
  // inserted, A's item is 1 to 4, B's starts at 4 and P is at 8. Removing A's tab moves B's item
  // to 3 to 7, and removing B's two tabs moves P to 5.
  EXPECT_EQ(markdown_to_docs_requests("  - A\n    - B\n**P**"),
            json::array({insert("\tA\n\t\tB\nP\n"), bullets(1, 4), bullets(3, 7), text_style(5, 6, {{"bold", true}}, "bold")}));
  // A styled word inside a nested item starts where its tabs were.
  EXPECT_EQ(markdown_to_docs_requests("x\n    1. *i*"),
            json::array({insert("x\n\t\ti\n"), bullets(3, 7, "NUMBERED_DECIMAL_ALPHA_ROMAN"),
                         text_style(3, 4, {{"italic", true}}, "italic")}));
}

// In the first text the emoji fills 1 and 2, a space 3, the four letters 4 to 7 and a space 8, so
// "bold" runs from 9 to 13. Counting bytes or code points would miss that.
TEST(DocsRequests, PositionsCountUtf16Units) {
  // The emoji is two units, the e-acute one.
  EXPECT_EQ(markdown_to_docs_requests("\xF0\x9F\x98\x80 caf\xC3\xA9 **bold** end"),
            json::array({insert("\xF0\x9F\x98\x80 caf\xC3\xA9 bold end\n"), text_style(9, 13, {{"bold", true}}, "bold")}));
  struct Case {
    std::string text;
    std::int64_t units;
  };
  // The euro sign is three bytes but one unit. A byte that is not valid UTF-8 counts as one unit,
  // so 0xFF and "a" give 2.
  for (const auto& c : std::vector<Case>{{"", 0}, {"abc", 3}, {"\xC3\xA9", 1}, {"\xE2\x82\xAC", 1},
                                         {"\xF0\x9F\x98\x80", 2}, {"\xFF" "a", 2}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(utf16_length(c.text), c.units);
  }
}

TEST(DocsRequests, TableRowsAndSeparators) {
  // The outer pipes and the blanks around cells go, while an escaped pipe stays in its cell as a
  // plain one.
  EXPECT_EQ(split_table_row(" | a | b \\| c | "), (std::vector<std::string>{"a", "b | c"}));
  // The last pipe is escaped, so it belongs to the cell and must not be cut off as the row's
  // border.
  EXPECT_EQ(split_table_row("a|b\\|"), (std::vector<std::string>{"a", "b|"}));
  EXPECT_EQ(split_table_row("| x |"), (std::vector<std::string>{"x"}));
  struct Case {
    std::string line;
    bool separator;
  };
  // One bad cell spoils the row: an empty cell, a letter, or colons without a dash all make it no
  // separator.
  for (const auto& c : std::vector<Case>{{"| --- | :-: |", true}, {"---", true}, {"|:---|---:|", true},
                                         {"| --- | |", false}, {"| -x- |", false}, {"| :: |", false}}) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(is_table_separator_row(c.line), c.separator);
  }
  // No colon and a left colon both mean START.
  EXPECT_EQ(table_column_alignments({"---", ":---", ":---:", "---:"}),
            (std::vector<std::string>{"START", "START", "CENTER", "END"}));
}

TEST(DocsRequests, TablesBecomePlaceholderLinesWithTheHeadersColumnCount) {
  // The first header has two cells, so the row of four is cut to "1", "2" and the lone "x" is
  // padded with an empty cell. The alignments follow the separator row instead: three for this
  // table and one for the second. A table ends at a blank line or at a line without a pipe, such
  // as "End".
  const auto [text, tables] = extract_tables(
      "Intro\n| A | B |\n| --- | :-: | ---: |\n| 1 | 2 | 3 | 4 |\n| x |\n\nMid\nh|i\n---\nj|k\nEnd", "P_");
  EXPECT_EQ(text, "Intro\nP_0_\n\nMid\nP_1_\nEnd");
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables[0], (TableBlock{.rows = {{"A", "B"}, {"1", "2"}, {"x", ""}},
                                   .alignments = {"START", "CENTER", "END"},
                                   .placeholder = "P_0_"}));
  EXPECT_EQ(tables[1], (TableBlock{.rows = {{"h", "i"}, {"j", "k"}}, .alignments = {"START"}, .placeholder = "P_1_"}));
  // A line with a pipe is no table unless a separator row follows it.
  EXPECT_EQ(extract_tables("no | separator\nbelow").first, "no | separator\nbelow");
  EXPECT_EQ(extract_tables("| a |\n| - |").second.front().placeholder, "CORVANE_TABLE_PLACEHOLDER_0_");
  // Eleven tables: no placeholder holds another ("_1" lies inside "_10").
  std::string many;
  // The blank line closes each table; without it the next header would be read as one more row.
  for (int i = 0; i < 11; ++i) many += "| t |\n| - |\n\n";
  const auto placeholders = extract_tables(many).second;
  ASSERT_EQ(placeholders.size(), 11u);
  for (const auto& one : placeholders) {
    for (const auto& other : placeholders) {
      // Compared by address, since a string is found inside itself.
      if (&one != &other) {
        EXPECT_EQ(other.placeholder.find(one.placeholder), std::string::npos) << one.placeholder;
      }
    }
  }
}

TEST(DocsRequests, HexColours) {
  // Blanks and repeated hashes around the digits are dropped and capitals are accepted; 80 in hex
  // is 128, giving 128 / 255.
  EXPECT_EQ(hex_to_rgb_dict(" ##FF0080 "), (json{{"red", 1.0}, {"green", 0.0}, {"blue", 128 / 255.0}}));
  struct Case {
    std::string hex;
    std::string error;
  };
  // The length is checked before the digits, and a bad digit is reported with its pair, here "gg".
  // Both texts quote the input as it was given.
  for (const auto& c : std::vector<Case>{
           {"#ff0", "Invalid hex color '#ff0'; expected '#rrggbb'"},
           {"", "Invalid hex color ''; expected '#rrggbb'"},
           {"#gg0000", "Invalid hex color '#gg0000': 'gg' is not a hexadecimal number"}}) {
    SCOPED_TRACE(c.hex);
    try {
      hex_to_rgb_dict(c.hex);
      ADD_FAILURE() << "no error";
    } catch (const InvalidValueError& error) {
      EXPECT_EQ(std::string(error.what()), c.error);
    }
  }
}

}  // namespace
}  // namespace corvane::connectors
