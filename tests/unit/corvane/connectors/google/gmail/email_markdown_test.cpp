// Tests of the e-mail Markdown renderer: both alternatives for each
// construct, the block rules, and the safety properties (escaped text, no
// link with an unsafe target).
#include "corvane/connectors/google/gmail/email_markdown.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::connectors::email_markdown {
namespace {

// The tables fill this by position, and all four members are strings, so swapping html and plain
// in a row still compiles and shows up as a failing case.
struct Case {
  std::string name;
  std::string markdown;
  std::string html;
  std::string plain;
};

// Feeds the same Markdown to both renderers, so a row fixes the HTML and the plain alternative
// together. The checks are EXPECT, not ASSERT: a wrong HTML form does not hide a wrong plain one,
// and the remaining rows still run.
void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(markdown_to_html(c.markdown), c.html);
    EXPECT_EQ(markdown_to_plain(c.markdown), c.plain);
  }
}

// A marker closes at the nearest match: "**a** and **b**" gives two bold runs, where a longest
// match would give one run holding "a** and **b". A marker with no partner or nothing inside stays
// in both outputs as typed.
TEST(EmailMarkdown, Inline) {
  run_cases({
      {"bold", "Hello **world**", "<p>Hello <b>world</b></p>", "Hello world"},
      {"italic", "an *aside*", "<p>an <i>aside</i></p>", "an aside"},
      {"bold italic is an i around a b", "***both***", "<p><i><b>both</b></i></p>", "both"},
      {"highlight", "==note==", "<p><span style=\"background-color:#fff59d\">note</span></p>", "note"},
      {"shortest inner text wins", "**a** and **b**", "<p><b>a</b> and <b>b</b></p>", "a and b"},
      {"empty markers are text", "==== ** x", "<p>==== ** x</p>", "==== ** x"},
      {"unclosed marker is text", "a *b", "<p>a *b</p>", "a *b"},
      {"a link inside bold", "**[a](https://x.example)**", "<p><b><a href=\"https://x.example\">a</a></b></p>",
       "a (https://x.example)"},
      {"emphasis spans the lines of a paragraph", "*a\nb*", "<p><i>a<br>b</i></p>", "a\nb"},
  });
}

// A dropped link keeps its label in both forms, while a kept one is written in plain text as
// label, then target in parentheses. The target may hold balanced parentheses:
// "javascript:alert(1)" is taken whole, so no stray ")" follows "bad". Only the HTML form escapes
// the target, so "&" becomes "&amp;" there and stays "&" in plain text. An empty label prints the
// target once, not twice.
TEST(EmailMarkdown, Links) {
  run_cases({
      {"https link", "see [site](https://example.com/a?b=1&c=2)",
       "<p>see <a href=\"https://example.com/a?b=1&amp;c=2\">site</a></p>", "see site (https://example.com/a?b=1&c=2)"},
      {"mailto link", "[site](mailto:team)", "<p><a href=\"mailto:team\">site</a></p>", "site (mailto:team)"},
      {"no scheme drops the link", "[site](team)", "<p>site</p>", "site"},
      {"javascript target is dropped", "[bad](javascript:alert(1))", "<p>bad</p>", "bad"},
      {"quote in a target cannot leave the attribute", "[x](https://a.example/\"onmouseover=\")",
       "<p><a href=\"https://a.example/&quot;onmouseover=&quot;\">x</a></p>", "x (https://a.example/\"onmouseover=\")"},
      {"empty label shows the target", "[](https://a.example)",
       "<p><a href=\"https://a.example\">https://a.example</a></p>", "https://a.example"},
  });
}

// HTML blocks follow one another with nothing between, while plain blocks are parted by a blank
// line. Plain lists are written anew, not copied: "* b" comes out as "- b", and a three-space
// indent as two. Numbers carry over, so a list starting at 7 needs the start attribute in HTML.
TEST(EmailMarkdown, Blocks) {
  run_cases({
      {"empty", "", "", ""},
      {"blank", "  \n\t\n", "", ""},
      {"level one heading is large", "# Title", "<p><b style=\"font-size:large\">Title</b></p>", "Title"},
      {"level two heading is xx-large", "## Title", "<p><b style=\"font-size:xx-large\">Title</b></p>", "Title"},
      {"deeper headings are bold", "### Title", "<p><b>Title</b></p>", "Title"},
      {"heading then paragraph", "# T\nbody", "<p><b style=\"font-size:large\">T</b></p><p>body</p>", "T\n\nbody"},
      {"numbered list", "1. a\n2. b", "<ol><li>a</li><li>b</li></ol>", "1. a\n2. b"},
      {"the start number is kept", "7. x\n8. y", "<ol start=\"7\"><li>x</li><li>y</li></ol>", "7. x\n8. y"},
      {"bullet list", "- a\n- b\n- c", "<ul><li>a</li><li>b</li><li>c</li></ul>", "- a\n- b\n- c"},
      {"another bullet character starts another list", "- a\n* b", "<ul><li>a</li></ul><ul><li>b</li></ul>",
       "- a\n\n- b"},
      {"bullet then numbered gives two lists", "- a\n1. b", "<ul><li>a</li></ul><ol><li>b</li></ol>", "- a\n\n1. b"},
      {"indented items nest", "- a\n   - b", "<ul><li>a<ul><li>b</li></ul></li></ul>", "- a\n  - b"},
      {"a blank line makes a loose list", "- a\n\n- b", "<ul><li><p>a</p></li><li><p>b</p></li></ul>",
       "- a\n\n- b"},
      {"paragraph then item starts a list", "text\n- a", "<p>text</p><ul><li>a</li></ul>", "text\n\n- a"},
      {"a paragraph line after an item continues it", "- a\ntext", "<ul><li>a<br>text</li></ul>", "- a\n  text"},
      {"two lines make one paragraph", "a\nb", "<p>a<br>b</p>", "a\nb"},
      {"a blank line makes two paragraphs", "a\r\n\r\nb", "<p>a</p><p>b</p>", "a\n\nb"},
      {"marker without space is text", "-a", "<p>-a</p>", "-a"},
      {"emphasis inside an item", "- **a**", "<ul><li><b>a</b></li></ul>", "- a"},
  });
}

// Escaping belongs to the HTML form alone; the plain form returns the typed characters. In the
// heading row the renderer's own b tag stays markup while the typed one is escaped, so text has to
// be escaped before tags are put around it.
TEST(EmailMarkdown, LiteralTextIsEscaped) {
  run_cases({
      {"script tag", "<script>alert('x')</script>", "<p>&lt;script&gt;alert(&#x27;x&#x27;)&lt;/script&gt;</p>",
       "<script>alert('x')</script>"},
      {"ampersand and quotes in emphasis", "**a & \"b\"**", "<p><b>a &amp; &quot;b&quot;</b></p>", "a & \"b\""},
      {"markup in a heading", "# <b>x</b>", "<p><b style=\"font-size:large\">&lt;b&gt;x&lt;/b&gt;</b></p>",
       "<b>x</b>"},
  });
}

}  // namespace
}  // namespace corvane::connectors::email_markdown
