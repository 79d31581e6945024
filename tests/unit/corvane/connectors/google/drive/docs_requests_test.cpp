// Markdown -> Docs requests: inline runs, line kinds and their requests with
// UTF-16 positions, pipe-table extraction and the colour helper.
#include "corvane/connectors/google/drive/docs_requests.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/errors.hpp"

namespace corvane::connectors {
namespace {

using nlohmann::json;

// Fields left out of the designated initialiser keep their defaults, so a comparison with this run
// fails as soon as the parser sets a style or a URL on it.
InlineRun plain(std::string text) { return InlineRun{.text = std::move(text)}; }

// Builds the expected request for one styled range. The end index is exclusive, and the fields
// mask tells Docs which properties of the style to apply, so the two must name the same
// properties.
json text_style(std::int64_t start, std::int64_t end, json style, std::string fields) {
  return {{"updateTextStyle",
           {{"range", {{"startIndex", start}, {"endIndex", end}}}, {"textStyle", std::move(style)}, {"fields", fields}}}};
}

// Expected list request. Its range runs over whole paragraphs, newline included, and numbered
// items pass their own preset.
json bullets(std::int64_t start, std::int64_t end, std::string preset = "BULLET_DISC_CIRCLE_SQUARE") {
  return {{"createParagraphBullets", {{"range", {{"startIndex", start}, {"endIndex", end}}}, {"bulletPreset", preset}}}};
}

// Index 1 is the first position in a Docs body that can hold text, hence the default.
json insert(std::string text, std::int64_t at = 1) {
  return {{"insertText", {{"location", {{"index", at}}}, {"text", std::move(text)}}}};
}

// The same colour as #fff59d (0xf5 is 245, 0x9d is 157). JSON numbers are compared exactly, so the
// fractions are written as divisions by 255.0 and not as rounded decimals.
const json HIGHLIGHT = {{"color", {{"rgbColor", {{"red", 1.0}, {"green", 245 / 255.0}, {"blue", 157 / 255.0}}}}}};

TEST(DocsRequests, InlineRuns) {
  struct Case {
    std::string name;
    std::string line;
    std::vector<InlineRun> expected;
  };
  // Neighbouring unstyled text is expected as one run: "[a]() [b]" gives the single run "a [b]",
  // not one per bracket. In "***a** b*" the inner pair closes first, so "a" is bold and italic
  // while " b" keeps only the italic. An empty line still yields one run, with empty text.
  const std::vector<Case> cases = {
      {"bold, plain, italic",
       "**bold** and *it*",
       {{.text = "bold", .bold = true}, plain(" and "), {.text = "it", .italic = true}}},
      {"styles nest", "==**Follow-up**==", {{.text = "Follow-up", .bold = true, .highlight = true}}},
      {"escaped brackets in link text", "[a \\[1\\]](https://u)", {{.text = "a [1]", .url = "https://u"}}},
      {"other backslashes in link text stay", "[a\\b](https://u)", {{.text = "a\\b", .url = "https://u"}}},
      {"a target outside the allowlist leaves the label", "[a](u)", {plain("a")}},
      {"code is a leaf", "`**x**`", {{.text = "**x**", .code = true}}},
      {"nested emphasis", "***a** b*", {{.text = "a", .bold = true, .italic = true}, {.text = " b", .italic = true}}},
      {"bold italic", "***x*** y", {{.text = "x", .bold = true, .italic = true}, plain(" y")}},
      {"strike, and underscores are bold", "~~s~~ __u__",
       {{.text = "s", .strikethrough = true}, plain(" "), {.text = "u", .bold = true}}},
      {"an unclosed delimiter stays literal", "a *b ==c", {plain("a *b ==c")}},
      {"a link needs a safe URL", "[a]() [b]", {plain("a [b]")}},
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
  // Positions count the text after the markers are gone. "bold" fills 1 to 5, " and " takes the
  // next five units, and so "it" starts at 10 and ends at 12.
  EXPECT_EQ(markdown_to_docs_requests("**bold** and *it*"),
            json::array({insert("bold and it\n"), text_style(1, 5, {{"bold", true}}, "bold"),
                         text_style(10, 12, {{"italic", true}}, "italic")}));
  // Two styles on one run share one request, with their names joined by a comma in the mask.
  // "Follow-up" has nine units, so the range ends at 10.
  EXPECT_EQ(markdown_to_docs_requests("==**Follow-up**=="),
            json::array({insert("Follow-up\n"),
                         text_style(1, 10, {{"bold", true}, {"backgroundColor", HIGHLIGHT}}, "bold,backgroundColor")}));
  // The second argument moves the insertion and the styles together: from 5, "c" is 5 to 6, "l" is
  // 7 to 8 and "s" is 9 to 10. The link target takes up no positions, because it lives only in the
  // style.
  EXPECT_EQ(markdown_to_docs_requests("`c` [l](http://u) ~~s~~", 5),
            json::array({insert("c l s\n", 5),
                         text_style(5, 6, {{"weightedFontFamily", {{"fontFamily", "Courier New"}}}},
                                    "weightedFontFamily"),
                         text_style(7, 8, {{"link", {{"url", "http://u"}}}}, "link"),
                         text_style(9, 10, {{"strikethrough", true}}, "strikethrough")}));
}

TEST(DocsRequests, LineKinds) {
  struct Case {
    std::string name;
    std::string markdown;
    std::string inserted;  // "" when nothing is written
    json paragraph_request;  // the one request after the insertion, or null
  };
  // A divider is an empty paragraph with a bottom border, so its range covers just the newline at
  // 1.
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
  // The end takes in the paragraph's newline: "Two\n" is four units from 1, which gives 5.
  const auto heading = [](std::string style, std::int64_t end) {
    return json{{"updateParagraphStyle",
                 {{"range", {{"startIndex", 1}, {"endIndex", end}}},
                  {"paragraphStyle", {{"namedStyleType", style}}},
                  {"fields", "namedStyleType"}}}};
  };
  // The near misses matter as much as the matches. Three leading blanks still allow a divider but
  // four make a code line, six hashes are a heading but seven are text, and a list that starts at
  // 3 gets no bullets because its number stays in the text.
  const std::vector<Case> cases = {
      {"an indented item is still at the top level", "  - item", "item\n", bullets(1, 6)},
      {"numbered from 1", "1. x", "x\n", bullets(1, 3, "NUMBERED_DECIMAL_ALPHA_ROMAN")},
      {"numbered from 3 keeps its number as text", "3. x", "3. x\n", nullptr},
      {"heading", "## Two", "Two\n", heading("HEADING_2", 5)},
      {"six hashes", "###### Six", "Six\n", heading("HEADING_6", 5)},
      {"no blank after the hash", "#Title", "#Title\n", nullptr},
      {"seven hashes", "####### x", "####### x\n", nullptr},
      {"an underlined heading", "T\n===", "T\n", heading("HEADING_1", 3)},
      {"divider", "---", "\n", divider},
      {"indented divider", "   ***", "\n", divider},
      {"spaced divider", "_ _ _", "\n", divider},
      {"four blanks are code", "    ---", "---\n", text_style(1, 4, {{"weightedFontFamily", {{"fontFamily", "Courier New"}}}}, "weightedFontFamily")},
      {"-- x is text", "-- x", "-- x\n", nullptr},
      {"a trailing newline adds no line", "text\n\n", "text\n", nullptr},
      {"empty", "", "", nullptr},
      {"blank lines only", "\n\n\n", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json requests = markdown_to_docs_requests(c.markdown);
    // Markdown that writes nothing must give an empty array, not an insertion of empty text.
    if (c.inserted.empty()) {
      EXPECT_EQ(requests, json::array());
      continue;
    }
    json expected = json::array({insert(c.inserted)});
    if (!c.paragraph_request.is_null()) expected.push_back(c.paragraph_request);
    EXPECT_EQ(requests, expected);
  }
}

TEST(DocsRequests, RemovedListTabsShiftEverythingAfterThem) {
  // Docs drops the leading tabs when it makes a nested bullet, so later requests must use the
  // shifted positions. In the inserted text "P" stands at 6, but the tab before "B" is gone by the
  // time its style is applied, which leaves it at 5.
  EXPECT_EQ(markdown_to_docs_requests("- A\n  - B\n\n**P**"),
            json::array({insert("A\n\tB\nP\n"), bullets(1, 3), bullets(3, 6), text_style(5, 6, {{"bold", true}}, "bold")}));
  // A styled word inside a nested item starts where its tabs were.
  EXPECT_EQ(markdown_to_docs_requests("x\n\n- a\n  - b\n    1. *i*"),
            json::array({insert("x\na\n\tb\n\t\ti\n"), bullets(3, 5), bullets(5, 8),
                         bullets(7, 11, "NUMBERED_DECIMAL_ALPHA_ROMAN"), text_style(7, 8, {{"italic", true}}, "italic")}));
}

TEST(DocsRequests, PositionsCountUtf16Units) {
  // The emoji is two units, the e-acute one.
  EXPECT_EQ(markdown_to_docs_requests("\xF0\x9F\x98\x80 caf\xC3\xA9 **bold** end"),
            json::array({insert("\xF0\x9F\x98\x80 caf\xC3\xA9 bold end\n"), text_style(9, 13, {{"bold", true}}, "bold")}));
  struct Case {
    std::string text;
    std::int64_t units;
  };
  // A byte that is not valid UTF-8 counts as one unit. The last literal is split because the "a"
  // would otherwise be read as part of the hex escape.
  for (const auto& c : std::vector<Case>{{"", 0}, {"abc", 3}, {"\xC3\xA9", 1}, {"\xE2\x82\xAC", 1},
                                         {"\xF0\x9F\x98\x80", 2}, {"\xFF" "a", 2}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(utf16_length(c.text), c.units);
  }
}

TEST(DocsRequests, TablesBecomePlaceholderLinesWithTheHeadersColumnCount) {
  // The arguments after the Markdown are the start position and the placeholder prefix. A
  // placeholder is that prefix, the table's index from 0 and an underscore. The second table has
  // no outer pipes and is still a table.
  const DocsContent content = markdown_to_docs_content(
      "Intro\n\n| A | B | C |\n| --- | :-: | ---: |\n| 1 | **2** | 3 | 4 |\n| x |\n\nMid\n\nh|i\n---|---\nj|`k \\| l`\n\nEnd", 1,
      "P_");
  // Only the insertion is checked here. Each table stands in it as one line, and blank lines leave
  // no trace.
  EXPECT_EQ(content.requests.front(), insert("Intro\nP_0_\nMid\nP_1_\nEnd\n"));
  ASSERT_EQ(content.tables.size(), 2u);
  using Row = std::vector<std::vector<InlineRun>>;
  // Header cells are expected bold although the Markdown has no markers on them.
  const auto bold = [](std::string text) { return std::vector<InlineRun>{{.text = std::move(text), .bold = true}}; };
  const auto cell = [](std::string text) { return std::vector<InlineRun>{plain(std::move(text))}; };
  // The cell beyond the header's three is kept, as text, in the last cell.
  EXPECT_EQ(content.tables[0],
            (TableBlock{.rows = {Row{bold("A"), bold("B"), bold("C")},
                                 Row{cell("1"), {{.text = "2", .bold = true}}, cell("3 | 4")}, Row{cell("x"), {}, {}}},
                        .alignments = {"START", "CENTER", "END"},
                        .placeholder = "P_0_"}));
  // "\|" inside code in a cell is a pipe in the code.
  EXPECT_EQ(content.tables[1], (TableBlock{.rows = {Row{bold("h"), bold("i")},
                                                    Row{cell("j"), {{.text = "k | l", .code = true}}}},
                                           .alignments = {"START", "START"},
                                           .placeholder = "P_1_"}));
  // A pipe alone does not make a table; the line below it must be a delimiter row.
  EXPECT_TRUE(markdown_to_docs_content("no | separator\nbelow").tables.empty());
  EXPECT_EQ(markdown_to_docs_content("| a |\n| - |").tables.front().placeholder, "CORVANE_TABLE_PLACEHOLDER_0_");
  // Eleven tables: no placeholder holds another ("_1" lies inside "_10").
  std::string many;
  // Eleven tables bring the index to 10, the first with two digits. The closing underscore keeps
  // "_1_" from matching inside "_10_".
  for (int i = 0; i < 11; ++i) many += "| t |\n| - |\n\n";
  const auto placeholders = markdown_to_docs_content(many).tables;
  ASSERT_EQ(placeholders.size(), 11u);
  for (const auto& one : placeholders) {
    for (const auto& other : placeholders) {
      // Compares addresses and not text, so two tables with equal placeholders would still fail
      // the check.
      if (&one != &other) {
        EXPECT_EQ(other.placeholder.find(one.placeholder), std::string::npos) << one.placeholder;
      }
    }
  }
}

TEST(DocsRequests, HexColours) {
  // Blanks around the value and repeated hashes are dropped, and the case of the digits does not
  // matter. 0x80 is 128, hence 128 / 255.0 for blue.
  EXPECT_EQ(hex_to_rgb_dict(" ##FF0080 "), (json{{"red", 1.0}, {"green", 0.0}, {"blue", 128 / 255.0}}));
  struct Case {
    std::string hex;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"#ff0", "Invalid hex color '#ff0'; expected '#rrggbb'"},
           {"", "Invalid hex color ''; expected '#rrggbb'"},
           {"#gg0000", "Invalid hex color '#gg0000': 'gg' is not a hexadecimal number"}}) {
    SCOPED_TRACE(c.hex);
    // The message is checked as well as the type, and ADD_FAILURE catches the case where the call
    // returns normally. The message quotes the input as it was given, hash included.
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
