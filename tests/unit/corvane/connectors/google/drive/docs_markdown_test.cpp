// Reading a Google Doc as Markdown: run styling, lists, dividers, tables and
// the colour notes, over small document resources written inline and over
// the committed documents.get answers the whole-daemon test serves.
#include "corvane/connectors/google/drive/docs_markdown.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/platform.hpp"
#include "test_support.hpp"

namespace corvane::connectors {
namespace {

using nlohmann::json;

// Builds a paragraph element, not a bare text run, so the result can go straight into an elements
// array; tests of the run-level functions index ["textRun"] to get the inner object. A trailing
// newline is the caller's business, since several cases depend on its being there or missing.
json run(const std::string& content, json style = json::object()) {
  return {{"textRun", {{"content", content}, {"textStyle", std::move(style)}}}};
}

// Yields the color.rgbColor nesting that the style fields carry around the channel values.
// rgb_dict_to_hex is tested on the inner channel object alone, so it can't be given this result
// unchanged.
json colour(double red, double green, double blue) {
  return {{"color", {{"rgbColor", {{"red", red}, {"green", green}, {"blue", blue}}}}}};
}

// Returns a structural element with the paragraph under a "paragraph" key, ready for a body or
// cell content array. Divider cases index ["paragraph"] because docs_paragraph_is_divider takes
// the inner object.
json paragraph(json elements, json paragraph_style = json::object()) {
  return {{"paragraph", {{"elements", std::move(elements)}, {"paragraphStyle", std::move(paragraph_style)}}}};
}

// The bullet goes inside the paragraph object, and list_id is just a reference: whether the item
// is numbered or bulleted is decided by the lists map handed to the renderer, so the same item can
// come out as "1. a" or "- a".
json list_item(const std::string& text, const std::string& list_id, int level) {
  json element = paragraph(json::array({run(text + "\n")}));
  element["paragraph"]["bullet"] = {{"listId", list_id}, {"nestingLevel", level}};
  return element;
}

// Content has to be an array of structural elements, the same shape as a document body, which is
// how a cell can hold paragraphs, list items or a whole nested table.
json cell(json content) { return {{"content", std::move(content)}}; }

// The run style and the paragraph style are separate arguments because they feed different
// results: bold or colour belongs to the run, while column alignment is read from the paragraph.
json cell_text(const std::string& text, json style = json::object(), json paragraph_style = json::object()) {
  return cell(json::array({paragraph(json::array({run(text + "\n", std::move(style))}), std::move(paragraph_style))}));
}

// Rows may differ in length and nothing is padded here; the uneven-row case in the Table test
// needs that.
json table(const std::vector<std::vector<json>>& rows) {
  json table_rows = json::array();
  for (const auto& cells : rows) table_rows.push_back({{"tableCells", cells}});
  return {{"tableRows", table_rows}};
}

// Meant to be passed as a paragraph_style. The divider tests need a border object with something
// in it, because an empty borderBottom does not count as a border.
json bordered() {
  return {{"borderBottom",
           {{"color", colour(0.8, 0.8, 0.8)}, {"width", {{"magnitude", 1}, {"unit", "PT"}}}, {"dashStyle", "SOLID"}}}};
}

// A list whose top level is numbered and whose deeper levels use glyph symbols.
json numbered_then_bulleted_lists() {
  // The position in nestingLevels is the nesting level: 0 is numbered, 1 and 2 are bulleted. Level
  // 3 and deeper have no entry, which the tests use to check that an undefined level reads as
  // bulleted.
  return {{"kix.list1",
           {{"listProperties",
             {{"nestingLevels",
               json::array({{{"glyphType", "DECIMAL"}}, {{"glyphSymbol", "○"}}, {{"glyphSymbol", "■"}}})}}}}}};
}

// Pins the conversion of channels from the 0 to 1 range into two hex digits apiece, including the
// rounding of ties and the treatment of damaged input.
TEST(DocsMarkdown, RgbDictToHex) {
  struct Case {
    const char* name;
    json rgb;
    std::string expected;
  };
  // A channel is multiplied by 255 and rounded with ties going to the even number: 0.5 gives
  // 127.5, then 128, which is 80 in hex, while 2.5 / 255 gives 2. Rounding halves away from zero
  // would turn that last one into 3 and fail. Values outside the range are clamped, so 2.0 becomes
  // ff and -1.0 becomes 00 and the string keeps its seven characters.
  const std::vector<Case> cases = {
      {"white", {{"red", 1}, {"green", 1}, {"blue", 1}}, "#ffffff"},
      {"every channel missing is black", json::object(), "#000000"},
      {"missing channels count as zero", {{"red", 1.0}}, "#ff0000"},
      {"default highlight colour", {{"red", 1.0}, {"green", 0.9607843}, {"blue", 0.6156863}}, "#fff59d"},
      {"exact 0.8 channel", {{"red", 1.0}, {"green", 0.8}, {"blue", 0.0}}, "#ffcc00"},
      {"127.5 rounds to even 128", {{"red", 0.5}, {"green", 0.5}, {"blue", 0.5}}, "#808080"},
      {"2.5 rounds down to even 2", {{"red", 2.5 / 255}}, "#020000"},
      {"1.5 rounds up to even 2", {{"green", 1.5 / 255}}, "#000200"},
      {"0.5 rounds down to 0", {{"blue", 0.5 / 255}}, "#000000"},
      {"a channel that is not a number counts as zero", {{"red", "1"}, {"green", nullptr}, {"blue", 1}}, "#0000ff"},
      {"out-of-range channels stay two digits", {{"red", 2.0}, {"green", -1.0}, {"blue", 1}}, "#ff00ff"},
      {"not a mapping", json::array({1, 1, 1}), "#000000"},
  };
  for (const auto& c : cases) {
    // Adds the case name to any failure message. Together with EXPECT instead of ASSERT, one
    // failing row is identified and the remaining rows still run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rgb_dict_to_hex(c.rgb), c.expected);
  }
}

// Pins which styles produce delimiters, how they nest, and what happens to whitespace at the ends
// of a run.
TEST(DocsMarkdown, TextRun) {
  struct Case {
    const char* name;
    json text_run;
    // Needed for table header rows, where bold set in the document must not add ** to the output;
    // the Table test shows the effect from outside.
    bool suppress_bold;
    std::string expected;
  };
  const json link = {{"url", "https://example.com/a"}};
  const json code_font = {{"fontFamily", "Courier New"}};
  // Nesting from the inside out is link, bold and italic, strikethrough, highlight, hence
  // ==~~***[text](url)***~~==. Newlines are stripped and edge blanks moved out before wrapping, so
  // " x " in bold becomes " **x** "; Markdown does not read ** followed by a blank as opening
  // emphasis. A run with nothing left after stripping gives no delimiters at all, otherwise a bold
  // newline would leave a stray ****.
  const std::vector<Case> cases = {
      {"plain", run("plain")["textRun"], false, "plain"},
      {"bold", run("b", {{"bold", true}})["textRun"], false, "**b**"},
      {"italic", run("i", {{"italic", true}})["textRun"], false, "*i*"},
      {"bold and italic", run("bi", {{"bold", true}, {"italic", true}})["textRun"], false, "***bi***"},
      {"false flags", run("x", {{"bold", false}, {"italic", false}, {"underline", false}})["textRun"], false, "x"},
      {"underline has no Markdown form", run("u", {{"underline", true}})["textRun"], false, "u"},
      {"strikethrough", run("s", {{"strikethrough", true}})["textRun"], false, "~~s~~"},
      {"highlight of any colour", run("h", {{"backgroundColor", colour(0, 0, 1)}})["textRun"], false, "==h=="},
      {"empty background setting", run("h", {{"backgroundColor", json::object()}})["textRun"], false, "h"},
      {"link", run("t", {{"link", link}})["textRun"], false, "[t](https://example.com/a)"},
      {"link without url", run("t", {{"link", {{"headingId", "h.1"}}}})["textRun"], false, "t"},
      {"code font", run("x = 1", {{"weightedFontFamily", code_font}})["textRun"], false, "`x = 1`"},
      {"other font", run("x", {{"weightedFontFamily", {{"fontFamily", "Arial"}}}})["textRun"], false, "x"},
      {"code font with link is a link only",
       run("t", {{"weightedFontFamily", code_font}, {"link", link}})["textRun"], false, "[t](https://example.com/a)"},
      {"every style at once",
       run("text", {{"bold", true},
                    {"italic", true},
                    {"underline", true},
                    {"strikethrough", true},
                    {"backgroundColor", colour(1, 1, 0)},
                    {"link", {{"url", "url"}}}})["textRun"],
       false, "==~~***[text](url)***~~=="},
      {"trailing newline stays outside the delimiters", run("text\n", {{"bold", true}})["textRun"], false, "**text**"},
      {"every trailing newline removed", run("text\n\n")["textRun"], false, "text"},
      {"soft line break reads as a blank", run("one\vtwo")["textRun"], false, "one two"},
      {"blanks at the edges go outside", run(" x ", {{"bold", true}})["textRun"], false, " **x** "},
      {"delimiters in the text are not escaped", run("a*b_c|d")["textRun"], false, "a*b_c|d"},
      {"empty visible text renders nothing", run("\n", {{"bold", true}})["textRun"], false, ""},
      {"suppress_bold drops bold", run("b", {{"bold", true}})["textRun"], true, "b"},
      {"suppress_bold keeps italic", run("bi", {{"bold", true}, {"italic", true}})["textRun"], true, "*bi*"},
      {"no style at all", json{{"content", "bare"}}, false, "bare"},
      {"content not a string", json{{"content", 7}}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(docs_text_run_to_markdown(c.text_run, c.suppress_bold), c.expected);
  }
}

// The notes carry what Markdown can't: == marks a highlight but loses its colour, and text colour
// has no mark at all.
TEST(DocsMarkdown, RunColorNotes) {
  struct Case {
    const char* name;
    json style;
    std::string highlight;
    std::string text_color;
  };
  // The default highlight works out as #fff59d and gives no note, although the run is still
  // rendered with ==. For text colour, the presence of rgbColor decides: an empty rgbColor is
  // black and is noted as #000000, while a color object without rgbColor counts as no colour set.
  const std::vector<Case> cases = {
      {"no colours", json::object(), "", ""},
      {"default highlight gives no note", {{"backgroundColor", colour(1.0, 0.9607843, 0.6156863)}}, "", ""},
      {"other highlight", {{"backgroundColor", colour(1.0, 0.8, 0.0)}}, "#ffcc00", ""},
      {"black text colour", {{"foregroundColor", {{"color", {{"rgbColor", json::object()}}}}}}, "", "#000000"},
      {"red text colour", {{"foregroundColor", colour(1, 0, 0)}}, "", "#ff0000"},
      {"both", {{"backgroundColor", colour(0, 1, 0)}, {"foregroundColor", colour(0, 0, 1)}}, "#00ff00", "#0000ff"},
      {"colour setting without rgb", {{"foregroundColor", {{"color", json::object()}}}}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunColorNotes notes = docs_run_color_notes(run("t", c.style)["textRun"]);
    EXPECT_EQ(notes.highlight_hex, c.highlight);
    EXPECT_EQ(notes.text_color_hex, c.text_color);
  }
}

// Checks that notes come out in reading order, with table cells taken at the place where the table
// stands between the paragraphs, not gathered before or after them.
TEST(DocsMarkdown, ColorSidecarWalksBodyAndTablesInOrder) {
  const json red = {{"foregroundColor", colour(1, 0, 0)}};
  const json orange = {{"backgroundColor", colour(1.0, 0.8, 0.0)}};
  const json doc = {
      {"body",
       {{"content",
         json::array({
             {{"sectionBreak", json::object()}},
             paragraph(json::array({run("first ", red), run("soft\vbreak", orange), run("\n", red)})),
             {{"table", table({{cell_text("cell", orange)}, {cell_text("deep", red)}})}},
             paragraph(json::array({run("first ", red),
                                    run("plain ", {{"backgroundColor", colour(1.0, 0.9607843, 0.6156863)}})})),
         })}}}};
  // The second "first " run lies after the table, so its note must follow "deep"; a walk that
  // handled all paragraphs first would put the two "first " notes side by side.
  const ColorSidecar sidecar = docs_structure_color_sidecar(doc);
  // The vertical tab in "soft\vbreak" appears as a blank, as it does in the rendered Markdown.
  // "plain " is absent because it carries the default highlight colour. Edge blanks do stay in a
  // note's text, as "first " shows below.
  EXPECT_EQ(sidecar.highlights,
            (std::vector<ColorNote>{{"soft break", "#ffcc00"}, {"cell", "#ffcc00"}}));
  // Not de-duplicated; the bare newline run gives nothing.
  EXPECT_EQ(sidecar.text_colors,
            (std::vector<ColorNote>{{"first ", "#ff0000"}, {"deep", "#ff0000"}, {"first ", "#ff0000"}}));
}

// Both entry points must accept a document with nothing to walk and return empty results instead
// of throwing.
TEST(DocsMarkdown, DocumentWithoutBody) {
  // The null case is built with parentheses on purpose: braces around nullptr can be read as a
  // one-element array, which would test a different input.
  for (const json& doc : {json::object(), json{{"body", json::object()}}, json{{"title", "x"}}, json(nullptr)}) {
    SCOPED_TRACE(doc.dump());
    EXPECT_EQ(docs_structure_to_markdown(doc), "");
    const ColorSidecar sidecar = docs_structure_color_sidecar(doc);
    EXPECT_TRUE(sidecar.highlights.empty());
    EXPECT_TRUE(sidecar.text_colors.empty());
  }
}

// A paragraph is a divider if it holds a horizontalRule element, or if it has a non-empty bottom
// border and no text.
TEST(DocsMarkdown, ParagraphIsDivider) {
  struct Case {
    const char* name;
    json paragraph;
    bool expected;
  };
  const json rule = {{"horizontalRule", json::object()}};
  // Only the line's own newline is ignored when deciding whether a bordered paragraph is empty.
  // Two blanks count as text, so that paragraph stays a paragraph; the ContentElements test shows
  // it rendered as two blanks and not as ---.
  const std::vector<Case> cases = {
      {"horizontal rule", paragraph(json::array({rule, run("\n")}))["paragraph"], true},
      {"empty bordered paragraph", paragraph(json::array({run("\n")}), bordered())["paragraph"], true},
      {"bordered paragraph without elements", paragraph(json::array(), bordered())["paragraph"], true},
      {"bordered paragraph with two blanks", paragraph(json::array({run("  \n")}), bordered())["paragraph"], false},
      {"bordered paragraph with text", paragraph(json::array({run("t\n")}), bordered())["paragraph"], false},
      {"empty paragraph without border", paragraph(json::array({run("\n")}))["paragraph"], false},
      {"empty border setting", paragraph(json::array({run("\n")}), {{"borderBottom", json::object()}})["paragraph"],
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(docs_paragraph_is_divider(c.paragraph), c.expected);
  }
}

// Numbering is recognised by glyphType alone. A glyph symbol, an unspecified type, or a level or
// list that can't be found all answer false, so the fallback is a bullet.
TEST(DocsMarkdown, ListNestingIsOrdered) {
  struct Case {
    const char* name;
    std::string list_id;
    long long level;
    bool expected;
  };
  json lists = numbered_then_bulleted_lists();
  for (const char* glyph : {"ZERO_DECIMAL", "ALPHA", "UPPER_ALPHA", "ROMAN", "UPPER_ROMAN", "GLYPH_TYPE_UNSPECIFIED"}) {
    // The glyph name doubles as the list id, which is why the cases below look lists up by names
    // such as "ROMAN". Indexing with [] creates the missing objects on the way. The extra pair of
    // braces makes the single level an object; with one pair fewer it would become an array of two
    // strings.
    lists[glyph]["listProperties"]["nestingLevels"] = json::array({{{"glyphType", glyph}}});
  }
  // The shared list defines levels 0 to 2, so 3 is the first level past its end. Neither 3 nor -1
  // may be used as an array index without a range check.
  const std::vector<Case> cases = {
      {"decimal level", "kix.list1", 0, true},
      {"glyph symbol level", "kix.list1", 1, false},
      {"level beyond the list", "kix.list1", 3, false},
      {"negative level", "kix.list1", -1, false},
      {"missing list", "kix.gone", 0, false},
      {"zero decimal", "ZERO_DECIMAL", 0, true},
      {"alpha", "ALPHA", 0, true},
      {"upper alpha", "UPPER_ALPHA", 0, true},
      {"roman", "ROMAN", 0, true},
      {"upper roman", "UPPER_ROMAN", 0, true},
      {"unspecified glyph type", "GLYPH_TYPE_UNSPECIFIED", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(docs_list_nesting_is_ordered(lists, c.list_id, c.level), c.expected);
  }
  // An empty lists map is what a caller without list data passes, and it must behave like a
  // missing list id.
  EXPECT_FALSE(docs_list_nesting_is_ordered(json::object(), "kix.list1", 0));
}

// Exercises the walk shared by a document body and table cells: elements are rendered one by one
// and joined with single newlines, with none after the last.
TEST(DocsMarkdown, ContentElements) {
  struct Case {
    const char* name;
    json elements;
    // When false, the walk gets an empty lists map, so an item that would be numbered falls back
    // to a bullet.
    bool with_lists;
    std::string expected;
  };
  // A list item that also has a heading style, built in a lambda so the finished value can be
  // const. The list marker wins: the expected text is "1. titled", without "## ".
  const json heading_item = [] {
    json item = list_item("titled", "kix.list1", 0);
    item["paragraph"]["paragraphStyle"]["namedStyleType"] = "HEADING_2";
    return item;
  }();
  // Indentation is the sum of the marker widths of the levels above: 3 columns for a numbered "1.
  // " and 2 for a bulleted "- ". Item c at level 2 therefore gets 3 + 2 = 5 blanks. The level
  // 2000000000 is cut to 64: level 0 adds 3 and levels 1 to 63 add 2 each, 129 blanks in all. A
  // negative level has to be raised to 0 before the numbering lookup, which answers false for
  // negative levels and would give "- x".
  const std::vector<Case> cases = {
      {"nested bullets under a numbered level",
       json::array({list_item("a", "kix.list1", 0), list_item("b", "kix.list1", 1), list_item("c", "kix.list1", 2)}),
       true, "1. a\n   - b\n     - c"},
      {"numbered items always read 1.",
       json::array({list_item("a", "kix.list1", 0), list_item("b", "kix.list1", 0)}), true, "1. a\n1. b"},
      {"list id missing from lists", json::array({list_item("x", "kix.other", 0)}), true, "- x"},
      {"walk without lists reads bulleted", json::array({list_item("a", "kix.list1", 0)}), false, "- a"},
      {"heading style not rendered on a list item", json::array({heading_item}), true, "1. titled"},
      {"headings one to six",
       json::array({paragraph(json::array({run("h1\n")}), {{"namedStyleType", "HEADING_1"}}),
                    paragraph(json::array({run("h6\n")}), {{"namedStyleType", "HEADING_6"}}),
                    paragraph(json::array({run("t\n")}), {{"namedStyleType", "TITLE"}}),
                    paragraph(json::array({run("n\n")}), {{"namedStyleType", "NORMAL_TEXT"}})}),
       true, "# h1\n###### h6\nt\nn"},
      {"blank paragraphs survive as empty lines",
       json::array({paragraph(json::array({run("a\n")})), paragraph(json::array({run("\n")})),
                    paragraph(json::array({run("b\n")}))}),
       true, "a\n\nb"},
      {"runs of a paragraph joined, other elements ignored",
       json::array({paragraph(json::array({run("a "), {{"inlineObjectElement", json::object()}},
                                           run("bold", {{"bold", true}}), run("\n")}))}),
       true, "a **bold**"},
      {"section breaks and tables of contents are skipped",
       json::array({{{"sectionBreak", json::object()}}, paragraph(json::array({run("x\n")})),
                    {{"tableOfContents", json::object()}}}),
       true, "x"},
      {"dividers",
       json::array({paragraph(json::array({{{"horizontalRule", json::object()}}, run("\n")})),
                    paragraph(json::array({run("\n")}), bordered()),
                    paragraph(json::array({run("  \n")}), bordered())}),
       true, "---\n---\n  "},
      {"soft line break between two words",
       json::array({paragraph(json::array({run("two\vwords\n")}))}), true, "two words"},
      {"negative nesting level reads as the top level", json::array({list_item("x", "kix.list1", -3)}), true,
       "1. x"},
      // A wild level from a damaged document must not become a huge indent.
      {"absurd nesting level is capped", json::array({list_item("x", "kix.list1", 2000000000)}), true,
       std::string(3 + 63 * 2, ' ') + "- x"},
      {"not a list", json::object(), true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json lists = c.with_lists ? numbered_then_bulleted_lists() : json::object();
    EXPECT_EQ(docs_content_elements_to_markdown(c.elements, lists), c.expected);
  }
}

// Alignment comes from the first row alone, because a Markdown table has one separator line that
// sets it for the whole column.
TEST(DocsMarkdown, TableColumnAlignment) {
  struct Case {
    const char* name;
    json table;
    std::size_t column;
    std::string expected;
  };
  // Aligns the cell's paragraph, not the cell itself, since that is where the setting is read
  // from.
  const auto aligned = [](const char* alignment) {
    return cell_text("x", json::object(), {{"alignment", alignment}});
  };
  // START is the answer whenever no usable alignment is found, including a missing row, column or
  // paragraph. In the nested-table case, the inner CENTER is passed over because only paragraphs
  // directly in the cell are looked at, so the following paragraph's END decides.
  const std::vector<Case> cases = {
      {"center", table({{aligned("START"), aligned("CENTER")}}), 1, "CENTER"},
      {"end", table({{aligned("END")}}), 0, "END"},
      {"justified reads as start", table({{aligned("JUSTIFIED")}}), 0, "START"},
      {"no alignment", table({{cell_text("x")}}), 0, "START"},
      {"only the first row counts", table({{cell_text("h")}, {aligned("END")}}), 0, "START"},
      {"first paragraph after a nested table",
       table({{cell(json::array({{{"table", table({{aligned("CENTER")}})}},
                                 paragraph(json::array({run("x\n")}), {{"alignment", "END"}})}))}}),
       0, "END"},
      {"cell without paragraphs", table({{cell(json::array())}}), 0, "START"},
      {"column beyond the first row", table({{aligned("END")}}), 1, "START"},
      {"no rows", json{{"tableRows", json::array()}}, 0, "START"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(docs_table_column_alignment(c.table, c.column), c.expected);
  }
}

// Checks whole tables: the first row becomes the header, the separator line follows it, and a
// cell's content is squeezed onto one line.
TEST(DocsMarkdown, Table) {
  struct Case {
    const char* name;
    json table;
    std::string expected;
  };
  // Combines both things that would break a Markdown row, a pipe inside the text and a line break
  // between paragraphs.
  const json two_paragraphs = cell(json::array({paragraph(json::array({run("a|b\n")})),
                                                paragraph(json::array({run("c\n")}))}));
  // Bold is dropped in the header row only: "Name" loses it but "Ann" in the next row keeps it,
  // and italic survives in the header. Cell content goes through the same rendering as a body,
  // then its pipes are escaped and its newlines become <br>, so the indent of a nested list item
  // stays visible as "<br>   - two". Short and long rows are neither padded nor cut to the
  // header's width.
  const std::vector<Case> cases = {
      {"header bold is the writer's own",
       table({{cell_text("Name", {{"bold", true}}), cell_text("Age", {{"italic", true}})},
              {cell_text("Ann", {{"bold", true}}), cell_text("7")}}),
       "| Name | *Age* |\n| --- | --- |\n| **Ann** | 7 |"},
      {"pipes escaped and paragraphs joined with <br>", table({{cell_text("h")}, {two_paragraphs}}),
       "| h |\n| --- |\n| a\\|b<br>c |"},
      {"alignment separators",
       table({{cell_text("l", json::object(), {{"alignment", "START"}}),
               cell_text("c", json::object(), {{"alignment", "CENTER"}}),
               cell_text("r", json::object(), {{"alignment", "END"}}),
               cell_text("j", json::object(), {{"alignment", "JUSTIFIED"}})}}),
       "| l | c | r | j |\n| --- | :---: | ---: | --- |"},
      {"rows keep the cells they have",
       table({{cell_text("a"), cell_text("b")}, {cell_text("1")}, {cell_text("1"), cell_text("2"), cell_text("3")}}),
       "| a | b |\n| --- | --- |\n| 1 |\n| 1 | 2 | 3 |"},
      {"lists and headings inside a cell",
       table({{cell_text("h")},
              {cell(json::array({paragraph(json::array({run("T\n")}), {{"namedStyleType", "HEADING_3"}}),
                                 list_item("one", "kix.list1", 0), list_item("two", "kix.list1", 1)}))}}),
       "| h |\n| --- |\n| ### T<br>1. one<br>   - two |"},
      {"empty cell", table({{cell_text("h")}, {cell(json::array())}}), "| h |\n| --- |\n|  |"},
      {"no rows", json{{"tableRows", json::array()}}, ""},
      {"rows missing", json::object(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(docs_table_to_markdown(c.table, numbered_then_bulleted_lists()), c.expected);
  }
}

// The inner table is first rendered as three lines, "| x |", "| --- |" and "| y |". Treated as
// ordinary cell text, its six pipes are then escaped and its two newlines turned into <br>, so the
// outer row keeps a single column.
TEST(DocsMarkdown, NestedTableInCellIsEscapedOntoOneLine) {
  const json inner = table({{cell_text("x")}, {cell_text("y")}});
  const json outer = table({{cell_text("outer")}, {cell(json::array({{{"table", inner}}}))}});
  EXPECT_EQ(docs_table_to_markdown(outer), "| outer |\n| --- |\n| \\| x \\|<br>\\| --- \\|<br>\\| y \\| |");
}

// Puts the separate rules together in one document, to catch mistakes at the joins between
// headings, lists, dividers and tables.
TEST(DocsMarkdown, RealisticDocument) {
  const json doc = {
      {"title", "Plan"},
      {"lists", numbered_then_bulleted_lists()},
      {"body",
       {{"content",
         json::array({
             {{"sectionBreak", {{"sectionStyle", json::object()}}}},
             paragraph(json::array({run("Quarterly plan\n")}), {{"namedStyleType", "HEADING_1"}}),
             paragraph(json::array({run("See "), run("the tracker", {{"link", {{"url", "https://t.example/1"}}}}),
                                    run(" and run "),
                                    run("make test", {{"weightedFontFamily", {{"fontFamily", "Courier New"}}}}),
                                    run(" before "), run("Friday", {{"bold", true}, {"backgroundColor",
                                                                                   colour(1.0, 0.9607843,
                                                                                          0.6156863)}}),
                                    run(".\n")}),
                       {{"namedStyleType", "NORMAL_TEXT"}}),
             paragraph(json::array({run("\n")})),
             list_item("Ship", "kix.list1", 0),
             list_item("docs", "kix.list1", 1),
             paragraph(json::array({run("\n")}), bordered()),
             {{"table", table({{cell_text("Owner", {{"bold", true}}),
                                cell_text("Due", {{"bold", true}}, {{"alignment", "END"}})},
                               {cell_text("Ann"), cell_text("3/1", {{"strikethrough", true}})}})}},
             paragraph(json::array({run("Done\n", {{"italic", true}, {"underline", true}})}),
                       {{"namedStyleType", "HEADING_2"}}),
         })}}},
  };
  // The section break adds no line, while the blank paragraph adds an empty one. The divider and
  // the table follow the list without extra spacing, since elements are joined by one newline
  // whatever their kind. "Due" loses its bold as a header cell, and its END alignment gives
  // "---:".
  EXPECT_EQ(docs_structure_to_markdown(doc),
            "# Quarterly plan\n"
            "See [the tracker](https://t.example/1) and run `make test` before ==**Friday**==.\n"
            "\n"
            "1. Ship\n"
            "   - docs\n"
            "---\n"
            "| Owner | Due |\n"
            "| --- | ---: |\n"
            "| Ann | ~~3/1~~ |\n"
            "## *Done*");
  // "Friday" is highlighted, but in the default colour, so the == in the text is its only trace
  // and the notes stay empty.
  const ColorSidecar sidecar = docs_structure_color_sidecar(doc);
  EXPECT_TRUE(sidecar.highlights.empty());
  EXPECT_TRUE(sidecar.text_colors.empty());
}

// Runs the same two entry points over stored documents, with the expected notes listed here and
// the expected Markdown kept in files.
TEST(DocsMarkdown, FixtureDocuments) {
  struct Case {
    // Serves as the stem of both fixture files, name.doc.json for the input and name.md for the
    // expected text, so a new case needs both.
    std::string name;
    std::vector<ColorNote> highlights;
    std::vector<ColorNote> text_colors;
  };
  // launch_plan: a fully styled run, a default and an exact highlight, a
  // text colour, nested lists, a table whose cell holds two paragraphs, a
  // horizontal rule. empty: a document without a body.
  const std::vector<Case> cases = {
      {"launch_plan", {{"urgent", "#ffcc00"}}, {{"red", "#ff0000"}}},
      {"empty", {}, {}},
  };
  // Built from the source root, so the test does not depend on the directory it is started from.
  const auto folder = source_root() / "tests/fixtures/drive";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json doc = json::parse(testing::read_file(folder / (c.name + ".doc.json")));
    // The comparison is exact. The renderer adds no newline after the last element, so an editor
    // that appends one when saving the .md file would make this fail.
    EXPECT_EQ(docs_structure_to_markdown(doc), testing::read_file(folder / (c.name + ".md")));
    const ColorSidecar sidecar = docs_structure_color_sidecar(doc);
    // Comparing whole vectors checks order and count as well as content, so an extra note for the
    // default highlight would be caught here.
    EXPECT_EQ(sidecar.highlights, c.highlights);
    EXPECT_EQ(sidecar.text_colors, c.text_colors);
  }
}

}  // namespace
}  // namespace corvane::connectors
