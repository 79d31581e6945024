// Tests of the Markdown renderer and the link scheme allowlist: block and
// inline rules, and the safety properties (no unsafe link target becomes an
// href, no markup in the content becomes a tag).
#include "corvane/content/markdown_render.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <thread>
#include <string>
#include <vector>

#include "text_cases.hpp"

namespace corvane {
namespace {

// Binds the shared table runner to markdown_to_html. An entry is a case name, the Markdown and the
// HTML expected for it.
void run_cases(const std::vector<testing::TextCase>& cases) {
  testing::run_text_cases(cases, [](std::string_view text) { return markdown_to_html(text); });
}

// The output has no white space between blocks, so the expected strings show exactly where one
// block ends and the next begins. A line break inside a paragraph or a list item becomes a br tag.
// An ordered list takes its start from its first marker alone: "3." followed by "10." gives
// start="3", and the 10 is dropped.
TEST(MarkdownToHtml, Blocks) {
  run_cases({
      {"empty", "", ""},
      {"whitespace only", " \n\t\n", ""},
      {"heading", "# Title", "<h1>Title</h1>"},
      {"heading level six, text trimmed", "######   x  ", "<h6>x</h6>"},
      {"seven hashes is a paragraph", "####### word", "<p>####### word</p>"},
      {"no space after the hashes", "#word", "<p>#word</p>"},
      {"a heading is one line", "# a\nmore", "<h1>a</h1><p>more</p>"},
      {"blank lines separate blocks", "a\n\n \nb", "<p>a</p><p>b</p>"},
      {"CR LF", "a\r\nb\r\n\r\nc", "<p>a<br>b</p><p>c</p>"},
      {"paragraph lines trimmed", "  a  \n b", "<p>a<br>b</p>"},
      {"bullets", "- a\n- b", "<ul><li>a</li><li>b</li></ul>"},
      {"another bullet character starts another list", "- a\n* b", "<ul><li>a</li></ul><ul><li>b</li></ul>"},
      {"the first number is the start", "3. a\n10. b", "<ol start=\"3\"><li>a</li><li>b</li></ol>"},
      {"a list from 1 carries no start", "1. a\n1. b", "<ol><li>a</li><li>b</li></ol>"},
      {"a following line continues the item", "- a\nb", "<ul><li>a<br>b</li></ul>"},
      {"bullets then numbers are two lists", "- a\n1. b", "<ul><li>a</li></ul><ol><li>b</li></ol>"},
      {"marker without space", "-a", "<p>-a</p>"},
      {"an indented marker is an item", "  - a", "<ul><li>a</li></ul>"},
      {"a rule", "---", "<hr>"},
      {"a quote", "> a", "<blockquote><p>a</p></blockquote>"},
  });
}

// A fenced block ends only at a line of at least as many backticks as
// opened it and nothing else, so the converters can fence text that holds
// shorter fences.
TEST(MarkdownToHtml, CodeFences) {
  // The opening run sets the length to beat. After four backticks a line of three is content and a
  // line of four closes; after three, a line of five closes too. Inside the block nothing is
  // parsed, so asterisks, blank lines and leading spaces are kept, while the line break before the
  // closing fence is not part of the code.
  run_cases({
      {"a block", "```\na *b*\n\n  c\n```\nd", "<pre><code>a *b*\n\n  c</code></pre><p>d</p>"},
      {"a shorter fence inside a longer one", "````\na\n```\n**b**\n````\nc",
       "<pre><code>a\n```\n**b**</code></pre><p>c</p>"},
      {"a longer closing line closes", "```\na\n`````\nb", "<pre><code>a</code></pre><p>b</p>"},
      {"a fence line with text after it does not close", "```\na\n``` b\n```", "<pre><code>a\n``` b</code></pre>"},
      {"an unclosed block runs to the end", "````\na\n```", "<pre><code>a\n```</code></pre>"},
  });
}

// The header row fixes the number of columns. With a header of two cells, the row "| 3 |" is
// padded with an empty second cell, and the surplus of "| 1 | 2 | 3 \| x | 4" joins the second
// cell as "2 | 3 \| x | 4". An escaped pipe loses its backslash in an ordinary cell but keeps it
// in such joined text. The quote and list variants check the same joining where each source line
// carries a prefix or an indent.
TEST(MarkdownToHtml, Tables) {
  run_cases({
      {"header, separator and rows with their own counts", "| a | b |\n|---|:-:|\n| 1 | 2 |\n| 3 |",
       "<table class=\"cv-table\"><thead><tr><th>a</th><th>b</th></tr></thead><tbody>"
       "<tr><td>1</td><td>2</td></tr><tr><td>3</td><td></td></tr></tbody></table>"},
      {"without separator it is a paragraph", "| a |\n| b |", "<p>| a |<br>| b |</p>"},
      {"separator cell must be dashes", "| a |\n| x |", "<p>| a |<br>| x |</p>"},
      {"escaped pipe stays in its cell", "| a \\| b | c |\n| --- | --- |",
       "<table class=\"cv-table\"><thead><tr><th>a | b</th><th>c</th></tr></thead><tbody></tbody></table>"},
      {"escaped pipe at the end of a row", "| a \\|\n| --- |",
       "<table class=\"cv-table\"><thead><tr><th>a |</th></tr></thead><tbody></tbody></table>"},
      {"lines after the separator become rows whatever their form", "|h|\n|-|\nplain",
       "<table class=\"cv-table\"><thead><tr><th>h</th></tr></thead><tbody><tr><td>plain</td></tr></tbody></table>"},
      {"cells beyond the header's are kept as text in the last cell",
       "> | a | b |\n> |---|---|\n> | 1 | 2 | 3 \\| x | 4\n> :\xdd\x9c\n\n- | h |\n  |---|\n  | v | w |",
       "<blockquote><table class=\"cv-table\"><thead><tr><th>a</th><th>b</th></tr></thead><tbody>"
       "<tr><td>1</td><td>2 | 3 \\| x | 4</td></tr><tr><td>:\xdd\x9c</td><td></td></tr></tbody></table></blockquote>"
       "<ul><li><table class=\"cv-table\"><thead><tr><th>h</th></tr></thead><tbody><tr><td>v | w</td></tr></tbody>"
       "</table></li></ul>"},
      {"cells rendered inline", "| **b** | <i> |\n| - | - |",
       "<table class=\"cv-table\"><thead><tr><th><strong>b</strong></th><th>&lt;i&gt;</th></tr></thead>"
       "<tbody></tbody></table>"},
  });
}

// A delimiter that finds no partner, or that stands between blanks, is left as typed, so ordinary
// text such as "a * b" or "a == b and c == d" survives. Highlight needs exactly two equals signs
// and strike-through exactly two tildes, and highlight also works inside a word. Block rules come
// first, which is why "****" alone on its line is a rule and not emphasis.
TEST(MarkdownToHtml, Inline) {
  run_cases({
      {"code", "a `x<y` b", "<p>a <code>x&lt;y</code> b</p>"},
      {"empty code span stays", "`` x", "<p>`` x</p>"},
      {"code content is shielded", "`**x**`", "<p><code>**x**</code></p>"},
      {"bold and italic", "**b** and *i*", "<p><strong>b</strong> and <em>i</em></p>"},
      {"lone asterisk stays", "a * b", "<p>a * b</p>"},
      {"shortest span", "*a* b *c*", "<p><em>a</em> b <em>c</em></p>"},
      {"four asterisks are a rule", "****", "<hr>"},
      {"special characters escaped", "a & b \"c\" 'd' <e>", "<p>a &amp; b &quot;c&quot; &#x27;d&#x27; &lt;e&gt;</p>"},
      {"script tag arrives as text", "<script>alert('x')</script>",
       "<p>&lt;script&gt;alert(&#x27;x&#x27;)&lt;/script&gt;</p>"},
      {"an inline tag arrives as text", "a <b onclick=x>b</b>", "<p>a &lt;b onclick=x&gt;b&lt;/b&gt;</p>"},
      {"an HTML block keeps its lines as text", "<div>\n<p>x</p>\n</div>",
       "<p>&lt;div&gt;<br>&lt;p&gt;x&lt;/p&gt;<br>&lt;/div&gt;</p>"},
      {"an image is its source, never fetched", "![a \"b\"](https://x.example/i.png \"t\")",
       "<p>![a &quot;b&quot;](https://x.example/i.png &quot;t&quot;)</p>"},
      {"highlight", "==note== and a==b==c", "<p><mark>note</mark> and a<mark>b</mark>c</p>"},
      {"equals signs between blanks are text", "a == b and c == d", "<p>a == b and c == d</p>"},
      {"three equals signs are text", "===x===", "<p>===x===</p>"},
      {"strike-through", "~~s~~ ~t~", "<p><del>s</del> ~t~</p>"},
      {"backslash escapes", "\\*a\\* \\_b\\_", "<p>*a* _b_</p>"},
  });
}

// A wide header over many short rows would be padded to millions of cells:
// such a text is read without tables, its lines shown as text.
TEST(MarkdownToHtml, ATableThatWouldPadToMillionsOfCellsIsText) {
  // The header and the delimiter row get the same 2000 columns, so the text is a well-formed table
  // and only its size can keep it from being read as one.
  std::string header;
  std::string delimiter;
  for (int i = 0; i < 2000; ++i) {
    header += "|a";
    delimiter += "|-";
  }
  std::string markdown = header + "|\n" + delimiter + "|\n";
  // Each of these 5000 lines would be a row with one filled cell and 1999 empty ones, 10 million
  // cells in all from a few kilobytes of input.
  for (int i = 0; i < 5000; ++i) markdown += "x\n";
  const std::string html = markdown_to_html(markdown);
  // The two checks belong together: there is no table, and the header's pipes are still in the
  // output, so the content was shown as text and not dropped.
  EXPECT_EQ(html.find("<table"), std::string::npos);
  EXPECT_NE(html.find("|a|a"), std::string::npos);
  // A table of ordinary size in a long text is still a table.
  std::string long_text = "| a | b |\n|---|---|\n| 1 | 2 |\n\n";
  // The blank line above ends the table, so these lines form a paragraph and add no rows. Many
  // lines alone must not switch tables off; what counts is the padding they would cause.
  for (int i = 0; i < 20000; ++i) long_text += "line\n";
  EXPECT_NE(markdown_to_html(long_text).find("<table"), std::string::npos);
}

// Parses on several threads at once read the same: the library's table of
// special characters is shared by the whole process.
TEST(MarkdownToHtml, ParsesAtOnceReadTheSame) {
  // The sample uses strike-through, highlight, a loose pipe and a table, so a parse that saw a
  // changed set of special characters would give different HTML.
  const std::string markdown = "~~a~~ ==b== | c\n\n| x | y |\n|---|---|\n| 1 | 2 |";
  const std::string expected = markdown_to_html(markdown);
  // Guards the baseline. If the first parse had missed strike-through, the threads could all agree
  // with a wrong result and the test would still pass.
  ASSERT_NE(expected.find("<del>"), std::string::npos);
  // The threads only count differences and the main thread asserts once at the end, so a failure
  // gives one number and not thousands of messages.
  std::atomic<int> differing{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Capturing by reference works because the joins below end every thread before the Markdown,
    // the expected HTML and the counter leave scope.
    threads.emplace_back([&] {
      for (int i = 0; i < 3000; ++i) {
        if (markdown_to_html(markdown) != expected) ++differing;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(differing.load(), 0);
}

// Nesting deeper than the reader keeps becomes text: nothing recurses
// without bound and no text is lost.
TEST(MarkdownToHtml, DeepNestingIsBounded) {
  // The units open a quote, a list, emphasis, a bracket and a highlight, and none of them is ever
  // closed. Repeated 20000 times, each would cost one level of recursion per unit in a reader
  // without a depth limit.
  for (const std::string unit : {">", "- ", "*a ", "[", "==a "}) {
    std::string markdown;
    for (int i = 0; i < 20000; ++i) markdown += unit;
    // The word stands at the innermost level, so finding it in the output shows that the text
    // beyond the depth limit was kept.
    markdown += "end";
    SCOPED_TRACE(unit);
    const std::string html = markdown_to_html(markdown);
    EXPECT_NE(html.find("end"), std::string::npos);
  }
}

// Each link opens in a context of its own, with no way back to the card.
TEST(MarkdownToHtml, Links) {
  // A refused target loses its link but keeps its label. Parentheses inside a target are matched
  // in pairs: for "[click](javascript:alert(1))" the whole of "javascript:alert(1)" is the target,
  // so no stray parenthesis follows the label.
  run_cases({
      {"https", "[doc](https://x.example/a)", "<p><a href=\"https://x.example/a\" target=\"_blank\" rel=\"noopener noreferrer\">doc</a></p>"},
      {"http", "[doc](http://x.example)", "<p><a href=\"http://x.example\" target=\"_blank\" rel=\"noopener noreferrer\">doc</a></p>"},
      {"mailto", "[me](mailto:a@x.example)", "<p><a href=\"mailto:a@x.example\" target=\"_blank\" rel=\"noopener noreferrer\">me</a></p>"},
      {"scheme in upper case", "[d](HTTPS://x.example)", "<p><a href=\"HTTPS://x.example\" target=\"_blank\" rel=\"noopener noreferrer\">d</a></p>"},
      {"target escaped", "[q](https://x.example/?a=1&b=2)", "<p><a href=\"https://x.example/?a=1&amp;b=2\" target=\"_blank\" rel=\"noopener noreferrer\">q</a></p>"},
      {"javascript is the label alone", "[click](javascript:alert(1))", "<p>click</p>"},
      {"no scheme is the label alone", "[d](x.example/a)", "<p>d</p>"},
      {"an unmatched bracket stays text", "[a [b](http://x)", "<p>[a <a href=\"http://x\" target=\"_blank\" rel=\"noopener noreferrer\">b</a></p>"},
      {"target with a space is not a link", "[a](http://x y)", "<p>[a](http://x y)</p>"},
      {"an empty label shows the target", "[](http://x)", "<p><a href=\"http://x\" target=\"_blank\" rel=\"noopener noreferrer\">http://x</a></p>"},
      {"link in a list item", "- [a](http://x)", "<ul><li><a href=\"http://x\" target=\"_blank\" rel=\"noopener noreferrer\">a</a></li></ul>"},
  });
}

// Browsers skip leading spaces and control characters in a URL and remove tabs and line breaks
// anywhere in it before they look for the scheme. The check has to read a target the same way, or
// "java\tscript:" would look harmless here and still run there. A space inside the scheme is not
// removed, so "ht tp:" is no scheme at all.
TEST(IsSafeUrl, Schemes) {
  struct UrlCase {
    std::string target;
    bool safe;
  };
  const std::vector<UrlCase> cases = {
      {"http://x.example", true},
      {"https://x.example/a?b#c", true},
      {"mailto:a@x.example", true},
      {"HtTpS://x.example", true},
      {" \x01http://x.example", true},
      {"ht\ttp://x.example", true},
      {"http://[::1]/", true},
      {"http:", true},
      {"javascript:alert(1)", false},
      {"JaVaScRiPt:alert(1)", false},
      {" javascript:alert(1)", false},
      {"\x01javascript:alert(1)", false},
      {"java\tscript:alert(1)", false},
      {"java\nscript:alert(1)", false},
      {"data:text/html,<script>", false},
      {"vbscript:msgbox", false},
      {"file:///etc/passwd", false},
      {"x.example", false},
      {"//x.example/a", false},
      {"/relative", false},
      {"", false},
      {":http", false},
      {"1http://x", false},
      {"ht tp://x", false},
      {"http://[::1/", false},
      {"https://x]/", false},
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(is_safe_url(c.target), c.safe);
  }
}

// Every href the renderer writes, in order.
std::vector<std::string> hrefs_in(const std::string& html) {
  std::vector<std::string> hrefs;
  const std::string marker = "<a href=\"";
  // The search resumes one character past the last match, so it moves on each time and the loop
  // ends.
  for (std::size_t at = html.find(marker); at != std::string::npos; at = html.find(marker, at + 1)) {
    const std::size_t start = at + marker.size();
    // The value runs up to the next double quote. Were there none, the length would be huge and
    // substr would return the rest of the text, which the scheme check then judges like any other
    // href.
    hrefs.push_back(html.substr(start, html.find('"', start) - start));
  }
  return hrefs;
}

// Tests the prefix by itself and does not call is_safe_url, so a mistake in the allowlist cannot
// approve its own result. The colon is part of each prefix; without it "httpx:" would pass as
// http.
bool has_allowed_scheme(const std::string& href) {
  std::string lower;
  // tolower is defined only for values of unsigned char and EOF, and a plain char may be negative
  // for bytes above 127, hence the cast.
  for (char c : href) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.rfind("http:", 0) == 0 || lower.rfind("https:", 0) == 0 || lower.rfind("mailto:", 0) == 0;
}

// Unsafe targets in every place a link can stand, and markup in every
// place text can stand: no href with another scheme, no live tag.
TEST(MarkdownToHtml, NeverEmitsUnsafeLinksOrTags) {
  // Besides plain schemes the list holds targets that turn into a scheme only once character
  // references are resolved, a leading control character, and inline markup inside the target.
  const std::vector<std::string> targets = {
      "javascript:alert(1)", "JaVaScRiPt:alert(1)", "data:text/html;base64,PHNjcmlwdD4=", "vbscript:msgbox(1)",
      "x.example", "//x.example", "javascript&#58;alert(1)", "&#106;avascript:alert(1)", "\x01javascript:x",
      "javascript:`x`", "javascript:**x**"};
  const std::vector<std::string> contexts = {
      "LINK", "# LINK", "- LINK", "1. LINK", "| LINK | b |\n| - | - |\n| LINK |", "**LINK**", "`LINK`",
      "[LINK](http://ok)", "a\nLINK"};
  const std::vector<std::string> payloads = {"<script>alert(1)</script>", "<ScRiPt src=x>", "<img src=x onerror=y>",
                                             "\"><script>", "<a href=\"javascript:x\">"};
  for (const std::string& context : contexts) {
    for (const std::string& target : targets) {
      for (const std::string& label : {std::string("x"), std::string("[y]"), std::string("<script>")}) {
        std::string markdown = context;
        const std::string link = "[" + label + "](" + target + ")";
        // Continues behind the inserted text, so the insertion is never searched again and the
        // loop ends whatever a link contains.
        for (std::size_t at = markdown.find("LINK"); at != std::string::npos; at = markdown.find("LINK", at)) {
          markdown.replace(at, 4, link);
          at += link.size();
        }
        SCOPED_TRACE(markdown);
        const std::string html = markdown_to_html(markdown);
        for (const std::string& href : hrefs_in(html)) EXPECT_TRUE(has_allowed_scheme(href)) << href;
        EXPECT_EQ(html.find("<script"), std::string::npos);
      }
    }
    for (const std::string& payload : payloads) {
      std::string markdown = context;
      for (std::size_t at = markdown.find("LINK"); at != std::string::npos; at = markdown.find("LINK", at)) {
        markdown.replace(at, 4, payload);
        at += payload.size();
      }
      SCOPED_TRACE(markdown);
      const std::string html = markdown_to_html(markdown);
      // The search is case-sensitive, so the mixed-case script tag is looked for in the spelling
      // its payload has.
      for (const char* tag : {"<script", "<ScRiPt", "<img", "<a href=\"javascript"}) {
        EXPECT_EQ(html.find(tag), std::string::npos) << tag;
      }
    }
  }
}

// Outside content flows through here, so lines full of pattern characters
// must stay linear; a quadratic scan would not finish within the test timeout.
// Each line starts with text, so that a run of backticks is an inline run and
// not a code fence that would rightly show nothing.
TEST(MarkdownToHtml, LongLinesOfPatternCharacters) {
  const std::size_t n = 200000;
  for (const char* unit : {"*", "**x", "[", "[a](", "[a](b", "`", "]", "|", "[a]"}) {
    // Whole units are appended, so the line ends at or just past n characters and never in the
    // middle of a pattern.
    std::string line = "x ";
    while (line.size() < n) line += unit;
    SCOPED_TRACE(unit);
    const std::string html = markdown_to_html(line);
    // Markup characters may be used up in rendering, so the output can be shorter than the input.
    // Half the length leaves room for that and still catches a renderer that discards the line.
    EXPECT_GE(html.size(), line.size() / 2);
  }
}

}  // namespace
}  // namespace corvane
