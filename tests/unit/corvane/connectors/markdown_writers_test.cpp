// One table of Markdown cases read by the approval card and by both writers:
// the card's HTML, the Google Docs requests (text, styles, paragraph kinds
// and tables) and the e-mail's HTML and plain-text parts must all say the
// same thing, including where a writer can only write a construct as text.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "corvane/connectors/google/drive/docs_requests.hpp"
#include "corvane/connectors/google/gmail/email_markdown.hpp"
#include "corvane/content/markdown_render.hpp"

namespace corvane::connectors {
namespace {

using nlohmann::json;

// The inserted text's characters from `start` to `end` (ASCII cases only,
// so bytes and UTF-16 units agree); the text begins at index 1.
std::string span(const std::string& text, const json& range) {
  // Docs indexes count from 1 and string offsets from 0, so a range 1 to 5 over "init\n" cuts
  // offsets 0 to 4, "init". Both indexes must be at least 1, since the subtraction is unsigned and
  // 0 would wrap to a huge offset, for which substr throws.
  const auto start = range["startIndex"].get<std::size_t>() - 1;
  const auto end = range["endIndex"].get<std::size_t>() - 1;
  // Trailing newlines go, so a paragraph range prints the same whether or not it takes in the
  // newline that ends the paragraph. The cases therefore don't pin down that last index.
  std::string out = text.substr(start, end - start);
  while (out.ends_with('\n')) out.pop_back();
  return out;
}

// Writes the run's text, then one tag per style in a fixed order, so equal runs give equal
// strings: a bold header cell reads "a{b}", a code cell "y | z{code}", and an unstyled run is its
// bare text.
std::string run_summary(const InlineRun& run) {
  std::string out = run.text;
  if (run.bold) out += "{b}";
  if (run.italic) out += "{i}";
  if (run.code) out += "{code}";
  if (run.strikethrough) out += "{s}";
  if (run.highlight) out += "{mark}";
  if (!run.url.empty()) out += "{link " + run.url + "}";
  return out;
}

// What the Doc gets, in a few words: the text, then one entry per request
// after the insertion, then each table's cells.
std::string doc_summary(const DocsContent& content) {
  // Stops before requests[0] is read from an empty list; tables are not looked at in that case
  // either.
  if (content.requests.empty()) return "";
  // Relies on the first request being the insertion: every range in the later requests is cut out
  // of this one text.
  const std::string text = content.requests[0]["insertText"]["text"];
  std::string out = text;
  // Entries follow the order of the requests, so a writer that emits the same requests in another
  // order fails the comparison. A request of none of the three kinds below still adds its
  // separator, which shows up as an empty entry.
  for (std::size_t i = 1; i < content.requests.size(); ++i) {
    const json& request = content.requests[i];
    out += " | ";
    if (request.contains("updateTextStyle")) {
      const json& style = request["updateTextStyle"];
      // Prints the names of the changed fields, not their values: a highlight reads
      // "note:backgroundColor" whatever the colour. Two styles on one run share an entry, as in
      // "a:bold,italic".
      out += span(text, style["range"]) + ":" + style["fields"].get<std::string>();
      if (style["textStyle"].contains("link")) out += "=" + style["textStyle"]["link"]["url"].get<std::string>();
    } else if (request.contains("createParagraphBullets")) {
      const json& bullets = request["createParagraphBullets"];
      // Each list item is expected to have a request of its own, so "1. First" and "2. Second"
      // give two entries, with the numbers gone from the text.
      out += span(text, bullets["range"]) + ":" + bullets["bulletPreset"].get<std::string>();
    } else if (request.contains("updateParagraphStyle")) {
      const json& style = request["updateParagraphStyle"];
      // A named style prints its name, as in "namedStyleType=HEADING_2"; a paragraph style without
      // one is reported as "border".
      out += span(text, style["range"]) + ":" + style["fields"].get<std::string>() + "=" +
             (style["paragraphStyle"].contains("namedStyleType")
                  ? style["paragraphStyle"]["namedStyleType"].get<std::string>()
                  : std::string("border"));
    }
  }
  // Tables travel beside the requests, not in them, so they are printed last, one bracketed group
  // per row: " | table [a{b}, b{b}] [1, 2 | 3]".
  for (const TableBlock& table : content.tables) {
    out += " | table";
    for (const auto& row : table.rows) {
      out += " [";
      for (std::size_t c = 0; c < row.size(); ++c) {
        if (c > 0) out += ", ";
        // Runs of one cell are joined with nothing between them, so the comma above marks a new
        // cell and not a new run.
        for (const InlineRun& run : row[c]) out += run_summary(run);
      }
      out += "]";
    }
  }
  return out;
}

// Feeds each Markdown source to all four outputs and compares whole strings, so a stray tag, blank
// or newline fails. Where an output has no form for a construct, the expected value holds its
// source: the Doc keeps "> quoted", and the plain-text part keeps "~~gone~~".
TEST(MarkdownWriters, TheCardAndBothWritersReadTheSameMarkdown) {
  // The cases fill these fields by position and all six are strings, so swapped values still
  // compile; keep the order when adding a case.
  struct Case {
    std::string name;
    std::string markdown;
    std::string card;
    // In the form doc_summary writes: the inserted text with its closing newline, then the
    // requests, then the tables.
    std::string doc;
    std::string email_html;
    std::string email_plain;
  };
  // A table leaves this mark and its number in the inserted text, so the first table of a document
  // is expected there as the mark followed by "0_".
  const std::string P = "CORVANE_TABLE_PLACEHOLDER_";
  // A card's link opens in a context of its own; a written one stays plain.
  const std::string NEW_CONTEXT = " target=\"_blank\" rel=\"noopener noreferrer\"";
  // Two expectations need a closer look. In "***a** b*" the outer emphasis covers both words and
  // the inner one only the first, giving "a:bold,italic" and " b:italic"; the second span begins
  // with a blank, hence the double blank in the expected string. A list is turned into Docs
  // bullets when it starts at 1, while one starting at 5 or 1999 stays as text with its numbers.
  const std::vector<Case> cases = {
      {"equals signs between words are text", "a == b and c == d", "<p>a == b and c == d</p>", "a == b and c == d\n",
       "<p>a == b and c == d</p>", "a == b and c == d"},
      {"a highlight", "a ==note== b", "<p>a <mark>note</mark> b</p>", "a note b\n | note:backgroundColor",
       "<p>a <span style=\"background-color:#fff59d\">note</span> b</p>", "a note b"},
      {"escaped asterisks stay, without their backslashes", "\\*stars\\*", "<p>*stars*</p>", "*stars*\n",
       "<p>*stars*</p>", "*stars*"},
      {"asterisks between blanks are text", "2 * 3 * 4", "<p>2 * 3 * 4</p>", "2 * 3 * 4\n", "<p>2 * 3 * 4</p>",
       "2 * 3 * 4"},
      {"double underscores around a word are bold", "__init__", "<p><strong>init</strong></p>", "init\n | init:bold",
       "<p><b>init</b></p>", "init"},
      {"underscores inside a word are text", "snake_case_name and a__b__c", "<p>snake_case_name and a__b__c</p>",
       "snake_case_name and a__b__c\n", "<p>snake_case_name and a__b__c</p>", "snake_case_name and a__b__c"},
      {"a list from 1 is a numbered list", "1. First\n2. Second", "<ol><li>First</li><li>Second</li></ol>",
       "First\nSecond\n | First:NUMBERED_DECIMAL_ALPHA_ROMAN | Second:NUMBERED_DECIMAL_ALPHA_ROMAN",
       "<ol><li>First</li><li>Second</li></ol>", "1. First\n2. Second"},
      {"a list from 5 keeps its numbers", "5. Fifth step\n6. Sixth", "<ol start=\"5\"><li>Fifth step</li><li>Sixth</li></ol>",
       "5. Fifth step\n6. Sixth\n", "<ol start=\"5\"><li>Fifth step</li><li>Sixth</li></ol>", "5. Fifth step\n6. Sixth"},
      {"a year starting a line", "1999. A great year", "<ol start=\"1999\"><li>A great year</li></ol>",
       "1999. A great year\n", "<ol start=\"1999\"><li>A great year</li></ol>", "1999. A great year"},
      {"a destination with parentheses", "[Foo](https://en.example/Foo_(bar))",
       "<p><a href=\"https://en.example/Foo_(bar)\"" + NEW_CONTEXT + ">Foo</a></p>", "Foo\n | Foo:link=https://en.example/Foo_(bar)",
       "<p><a href=\"https://en.example/Foo_(bar)\">Foo</a></p>", "Foo (https://en.example/Foo_(bar))"},
      {"a link title is no part of the destination", "[t](https://u.example \"Title\")",
       "<p><a href=\"https://u.example\" title=\"Title\"" + NEW_CONTEXT + ">t</a></p>", "t \"Title\"\n | t:link=https://u.example",
       "<p><a href=\"https://u.example\" title=\"Title\">t</a></p>", "t (https://u.example \"Title\")"},
      {"a link outside the allowlist is its label", "[x](javascript:alert(1))", "<p>x</p>", "x\n", "<p>x</p>", "x"},
      {"a row with an extra cell keeps it in its last cell", "| a | b |\n|---|---|\n| 1 | 2 | 3 |",
       "<table class=\"cv-table\"><thead><tr><th>a</th><th>b</th></tr></thead><tbody><tr><td>1</td><td>2 | 3</td>"
       "</tr></tbody></table>",
       P + "0_\n | table [a{b}, b{b}] [1, 2 | 3]",
       "<table border=\"1\" cellpadding=\"4\" style=\"border-collapse:collapse\"><tr><th>a</th><th>b</th></tr>"
       "<tr><td>1</td><td>2 | 3</td></tr></table>",
       "a | b\n1 | 2 | 3"},
      {"an escaped pipe inside code in a cell", "| x | c |\n|---|---|\n| `y \\| z` | q |",
       "<table class=\"cv-table\"><thead><tr><th>x</th><th>c</th></tr></thead><tbody><tr><td><code>y | z</code></td>"
       "<td>q</td></tr></tbody></table>",
       P + "0_\n | table [x{b}, c{b}] [y | z{code}, q]",
       "<table border=\"1\" cellpadding=\"4\" style=\"border-collapse:collapse\"><tr><th>x</th><th>c</th></tr>"
       "<tr><td><code>y | z</code></td><td>q</td></tr></table>",
       "x | c\ny | z | q"},
      {"a line with a pipe above a rule is a heading", "Choose A | B\n---", "<h2>Choose A | B</h2>",
       "Choose A | B\n | Choose A | B:namedStyleType=HEADING_2", "<p><b style=\"font-size:xx-large\">Choose A | B</b></p>",
       "Choose A | B"},
      {"fenced code keeps its asterisks", "```\nint *p = a * b * c;\n```", "<pre><code>int *p = a * b * c;</code></pre>",
       "int *p = a * b * c;\n | int *p = a * b * c;:weightedFontFamily", "<pre>int *p = a * b * c;</pre>",
       "int *p = a * b * c;"},
      {"a code span keeps its asterisks", "run `a*b*c` now", "<p>run <code>a*b*c</code> now</p>",
       "run a*b*c now\n | a*b*c:weightedFontFamily", "<p>run <code>a*b*c</code> now</p>", "run a*b*c now"},
      {"an image is written as its source", "![alt](https://i.example/a.png)",
       "<p>![alt](https://i.example/a.png)</p>", "![alt](https://i.example/a.png)\n",
       "<p>![alt](https://i.example/a.png)</p>", "![alt](https://i.example/a.png)"},
      {"raw HTML is text", "<b>x</b> & <script>y</script>", "<p>&lt;b&gt;x&lt;/b&gt; &amp; &lt;script&gt;y&lt;/script&gt;</p>",
       "<b>x</b> & <script>y</script>\n", "<p>&lt;b&gt;x&lt;/b&gt; &amp; &lt;script&gt;y&lt;/script&gt;</p>",
       "<b>x</b> & <script>y</script>"},
      {"strike-through", "~~gone~~ kept", "<p><del>gone</del> kept</p>", "gone kept\n | gone:strikethrough",
       "<p><s>gone</s> kept</p>", "~~gone~~ kept"},
      {"a quote", "> quoted", "<blockquote><p>quoted</p></blockquote>", "> quoted\n",
       "<blockquote><p>quoted</p></blockquote>", "> quoted"},
      {"nested emphasis", "***a** b*", "<p><em><strong>a</strong> b</em></p>", "a b\n | a:bold,italic |  b:italic",
       "<p><i><b>a</b> b</i></p>", "a b"},
  };
  for (const Case& c : cases) {
    // Names the case in every failure below, as the four comparisons share their lines across the
    // whole table.
    SCOPED_TRACE(c.name);
    // Two functions share this name: the unqualified one renders the card, the one in
    // email_markdown renders the mail. Their HTML differs on purpose in the table, for instance
    // "<mark>" here against a styled span there.
    EXPECT_EQ(markdown_to_html(c.markdown), c.card);
    EXPECT_EQ(doc_summary(markdown_to_docs_content(c.markdown)), c.doc);
    EXPECT_EQ(email_markdown::markdown_to_html(c.markdown), c.email_html);
    EXPECT_EQ(email_markdown::markdown_to_plain(c.markdown), c.email_plain);
  }
}

}  // namespace
}  // namespace corvane::connectors
