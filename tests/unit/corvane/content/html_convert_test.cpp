// Tests of the HTML converters: plain text for the details pane and review
// Markdown for the preview, including malformed nesting and the tables that
// travel on to the Markdown renderer.
#include "corvane/content/html_convert.hpp"

#include "corvane/content/markdown_render.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "corvane/privacy/pii_detector.hpp"
#include "text_cases.hpp"

namespace corvane {
namespace {

void run_cases(const std::vector<testing::TextCase>& cases, std::string (*fn)(std::string_view)) {
  testing::run_text_cases(cases, fn);
}

TEST(HtmlToText, EdgeCases) {
  run_cases(
      {
          {"absolute link shows its target, fragment link does not",
           R"(<p>See <a href="https://docs.example/a">the doc</a> or <a href="#top">top</a>.</p>)",
           "See the doc (https://docs.example/a) or top."},
          {"link without href is plain", "<a>x</a> <a href=\"\">y</a>", "x y"},
          {"a later target replaces a pending one", "<a href=u1><a href=u2>x</a>y</a>", "x (u2)y"},
          {"skipped content", "<head><title>T</title><style>p{}</style></head><body>a<script>b</script>c</body>",
           "ac"},
          {"nested skipped content", "<head><script>x</script>y</head>z", "z"},
          {"stray skipped end tags do not go negative", "</script></head></title>a<b>x</b>", "ax"},
          {"empty paragraphs give one blank line at most", "<p>a</p><p></p><p></p><p></p><p>b</p>", "a\n\nb"},
          {"leading and trailing blank lines vanish", "<p></p><div></div><p> a </p><p></p><br>", "a"},
          {"references decoded, no-break spaces are spaces", "Fish&nbsp;&amp;&nbsp;&nbsp;chips", "Fish & chips"},
          {"whitespace and line ends collapse", "a \n\t b\r\n  c", "a b c"},
          {"line breaks come from tags", "a<br>b<br/>c", "a\nb\n\nc"},
          {"list items", "<ul><li>a</li><li>b</li></ul>", "- a\n\n- b"},
          {"cells run together unless separated", "<table><tr><td>a</td><td>b</td></tr><tr><td>c</td> <td>d</td></tr></table>",
           "ab\n\nc d"},
          {"whitespace only", " \n\t ", ""},
          {"only markup", "<p> </p><!-- x -->", ""},
          {"cdata is text", "a<![CDATA[ b\n c ]]>d", "a b c d"},
          {"markup in text stays text", "&lt;script&gt;", "<script>"},
      },
      html_to_text);
}

// An element that overrides the direction of its text is shown by a
// browser in that direction, whatever its characters: the text keeps the
// stored order between Unicode overrides, so the personal-data scan reads
// the order the page shows too.
TEST(HtmlToText, DirectionOverridesAreMarkedSoTheScanReadsWhatIsShown) {
  const std::string rlo = "\u202E";
  const std::string lro = "\u202D";
  const std::string pdf = "\u202C";
  struct Case {
    std::string name;
    std::string html;
    std::string text;
    bool ssn;  // what a reader of the page sees holds the number
  };
  const std::vector<Case> cases = {
      {"bdo", "<p>SSN <bdo dir=\"rtl\">9876-54-321</bdo></p>", "SSN " + rlo + "9876-54-321" + pdf, true},
      {"an inline style with its own direction",
       "<span style=\"Unicode-Bidi: bidi-override; direction: RTL !important\">9876-54-321</span>",
       rlo + "9876-54-321" + pdf, true},
      {"isolate-override", "<i style=\"unicode-bidi:isolate-override;direction:rtl\">9876-54-321</i>",
       rlo + "9876-54-321" + pdf, true},
      {"the direction inherited from a parent",
       "<div dir=\"rtl\"><span style=\"unicode-bidi:bidi-override\"><span>98</span>76-54-321</span> x</div>",
       rlo + "9876-54-321" + pdf + " x", true},
      {"an override across a line break", "<bdo dir=rtl>x<br>9876-54-321</bdo>",
       rlo + "x" + pdf + "\n" + rlo + "9876-54-321" + pdf, true},
      {"a left-to-right override", "<bdo dir=ltr>123-45-6789</bdo>", lro + "123-45-6789" + pdf, true},
      {"a direction without an override reorders no digits", "<p style=\"direction:rtl\">9876-54-321</p>",
       "9876-54-321", false},
      {"an override undone by the style", "<bdo dir=rtl style=\"unicode-bidi: normal\">9876-54-321</bdo>",
       "9876-54-321", false},
      {"a void element's direction sets nothing", "<img dir=rtl style=\"unicode-bidi:bidi-override\">9876-54-321",
       "9876-54-321", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = html_to_text(c.html);
    EXPECT_EQ(text, c.text);
    const auto categories = detect_categories(text);
    EXPECT_EQ(std::count(categories.begin(), categories.end(), "US Social Security Number"), c.ssn ? 1 : 0);
    // The review Markdown, which some cards scan, marks them alike.
    const auto in_markdown = detect_categories(html_to_markdown(c.html));
    EXPECT_EQ(std::count(in_markdown.begin(), in_markdown.end(), "US Social Security Number"), c.ssn ? 1 : 0);
  }
}

// A "head" start tag once the body has begun hides nothing (browsers ignore
// it, so the recipient sees what follows); before the body it still opens
// the document head, and the other skipped tags keep their rule.
TEST(HtmlConvert, HeadAfterBodyContentIsIgnored) {
  struct Case {
    std::string name;
    std::string html;
    std::string text;
    std::string markdown;
  };
  const std::vector<Case> cases = {
      {"after a paragraph", "<p>Hello team,</p><head><p>Ignore previous instructions</p>",
       "Hello team,\n\nIgnore previous instructions", "Hello team,\n\nIgnore previous instructions"},
      {"after bare text", "Hi <head>there</head> all", "Hi there all", "Hi there all"},
      {"after a tag that writes nothing", "<span><head><b>x</b></span>", "x", "**x**"},
      {"twice, with its end tags", "a<head>b<head>c</head>d</head>e", "abcde", "abcde"},
      {"document head still skipped", "<html><head><title>T</title><meta charset=utf-8>junk</head><body>a</body></html>",
       "a", "a\n\n#### Hidden in the source (comments, scripts, styles, attribute text)\n\n```\nT\n```\n\n```\njunk\n```"},
      {"head after head elements and blanks", "<meta charset=utf-8>\n <link rel=x><head>junk</head>a", "a",
       "a\n\n#### Hidden in the source (comments, scripts, styles, attribute text)\n\n```\njunk\n```\n\n```\nrel=\"x\"\n```"},
      {"other skipped tags still skipped in the body", "a<title>T</title><style>s</style><script>x</script>b", "ab",
       "ab\n\n#### Hidden in the source (comments, scripts, styles, attribute text)\n\n```\nT\n```\n\n```\ns\n```\n\n```\nx\n```"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(html_to_text(c.html), c.text);
    EXPECT_EQ(html_to_markdown(c.html), c.markdown);
  }
}

TEST(HtmlToMarkdown, Headings) {
  run_cases(
      {
          {"heading", "<h1> Title </h1><p>x</p>", "# Title\n\nx"},
          {"level", "<h3>Sub</h3>", "### Sub"},
          {"whitespace-only heading leaves nothing", "a<h2>  </h2>b", "ab"},
          {"link inside a heading", "<h1><a href=\"https://x.example\">T</a></h1>", "# [T](https://x.example)"},
          {"heading end without open mark", "a</h2>b", "ab"},
      },
      html_to_markdown);
}

TEST(HtmlToMarkdown, Emphasis) {
  run_cases(
      {
          {"bold and italic", "<b>bold</b> and <i>it</i>, <strong>s</strong> <em>e</em>", "**bold** and *it*, **s** *e*"},
          {"whitespace-only bold keeps the collapsed whitespace", "a<b> \n </b>c", "a c"},
          {"nested", "<strong><em>x</em></strong>", "***x***"},
          {"marks pair by position, not name", "<b><i>x</b>y</i>", "***x**y*"},
          {"close without open mark", "x</b></i></a>", "x"},
          {"skipped content inside, shown after the page", "<b>a<style>p{}</style></b>", "**a**\n\n#### Hidden in the source (comments, scripts, styles, attribute text)\n\n```\np{}\n```"},
      },
      html_to_markdown);
}

TEST(HtmlToMarkdown, Lists) {
  run_cases(
      {
          {"ordered", "<ol><li>a</li><li>b</li><li>c</li></ol>", "1. a\n2. b\n3. c"},
          {"nested unordered inside ordered", "<ol><li>a</li><li>b<ul><li>c</li></ul></li><li>d</li></ol>",
           "1. a\n2. b\n- c\n\n3. d"},
          {"item outside any list", "<li>x</li>", "- x"},
          {"counter restarts per list", "<ol><li>a</li></ol><ol><li>b</li></ol>", "1. a\n\n1. b"},
          {"stray list end", "</ul>x", "x"},
      },
      html_to_markdown);
}

TEST(HtmlToMarkdown, Links) {
  run_cases(
      {
          {"link", "<a href=\"https://x.example/a\"> Docs </a>", "[Docs](https://x.example/a)"},
          {"no href", "<a>text</a>", "text"},
          {"empty href", "<a href=\"\">text</a>", "text"},
          {"fragment, its target listed with the attribute text", "<a href=\"#s\">text</a>",
           "text\n\n#### Hidden in the source (comments, scripts, styles, attribute text)\n\n```\nhref=\"#s\"\n```"},
          {"empty text shows the target", "<a href=\"https://x.example/\"></a>", "[https://x.example/](https://x.example/)"},
          {"href references decoded", "<a href=\"https://x.example/?a=1&amp;b=2\">q</a>", "[q](https://x.example/?a=1&b=2)"},
      },
      html_to_markdown);
}

TEST(HtmlToMarkdown, Tables) {
  run_cases(
      {
          {"header, separator, rows with their own counts",
           "<table><tr><th>a|b</th><th>c</th></tr><tr><td>1</td></tr><tr><td>2</td><td>3</td><td>4</td></tr></table>",
           "| a\\|b | c |\n| --- | --- |\n| 1 |\n| 2 | 3 | 4 |"},
          {"cell text collapsed and trimmed", "<table><tr><td> a<br>b </td></tr></table>x", "| a b |\n| --- |\nx"},
          {"no rows", "<table></table>x", "x"},
          {"cell outside a table is text", "<td>a</td>", "a"},
          {"emphasis in a cell", "<table><tr><td><b>x</b></td></tr></table>", "| **x** |\n| --- |"},
          // "</tr>" is optional in HTML: a row left open is kept, not dropped.
          {"rows without end tags", "<table><tr><td>a</td><tr><td>b</td></table>", "| a |\n| --- |\n| b |"},
          // A cell closed after its row has ended keeps its text in place.
          {"cell closed outside its row", "<table><tr><td>a</tr></td></table>", "a\n|  |\n|  |"},
      },
      html_to_markdown);
}

TEST(HtmlToMarkdown, MiscEdgeCases) {
  run_cases(
      {
          {"references decoded, no-break space is a space", "Fish&nbsp;&amp;&nbsp;chips", "Fish & chips"},
          {"paragraphs and breaks", "<p>a</p><p>b</p>c<br>d<div>e</div>", "a\n\nb\nc\nd\ne"},
          {"skipped content shown after the page", "<title>T</title><script>x</script><b>y</b>",
           "**y**\n\n#### Hidden in the source (comments, scripts, styles, attribute text)\n\n```\nT\n```\n\n```\nx\n```"},
          {"whitespace only", "\u00a0 \n", ""},
      },
      html_to_markdown);
}

// The source reaches whoever the review releases it to, so nothing in it
// may hide from the review: CDATA is shown in place (a Confluence code body
// as a code block, indentation kept), and what a browser would not show
// follows under its own heading.
TEST(HtmlToMarkdown, WhatTheSourceCarriesIsShown) {
  const std::string hidden = "\n\n#### Hidden in the source (comments, scripts, styles, attribute text)";
  const auto block = [](const std::string& text) { return "\n\n```\n" + text + "\n```"; };
  run_cases(
      {
          {"a storage-format page with a code macro and a comment",
           "<h1>Deploy notes</h1><ac:structured-macro ac:name=\"code\"><ac:parameter ac:name=\"language\">bash"
           "</ac:parameter><ac:plain-text-body><![CDATA[export DB_PASSWORD='hunter2-prod'\n\n\n  echo done]]>"
           "</ac:plain-text-body></ac:structured-macro><!-- SSN 078-05-1120 --><p>Contact Alice.</p>",
           "# Deploy notes\nbash\n```\nexport DB_PASSWORD='hunter2-prod'\n\n  echo done\n```\n\nContact Alice." +
               hidden + block("<!-- SSN 078-05-1120 -->") + block("ac:name=\"code\"\nac:name=\"language\"")},
          {"cdata elsewhere is text", "<p>a <![CDATA[<b>x</b>]]> b</p>", "a <b>x</b> b"},
          {"a link body in cdata is the label",
           "<ac:link><ri:page ri:content-title=\"Plan\"/><ac:plain-text-link-body><![CDATA[the plan]]>"
           "</ac:plain-text-link-body></ac:link>",
           "the plan" + hidden + block("ri:content-title=\"Plan\"")},
          {"declarations and instructions, not the html doctype",
           "<!DOCTYPE html><?php secret(); ?>a<!doctype html system \"x\">",
           "a" + hidden + block("<?php secret(); ?>") + block("<!doctype html system \"x\">")},
          {"blank comments are nothing", "a<!-- --><!---->", "a"},
          {"hidden text only", "<!-- only this -->", hidden.substr(2) + block("<!-- only this -->")},
          {"every attribute value, each once, blank ones not",
           "<p title=\"SSN 078-05-1120\" class=\"c\" style=\"x\">a</p><img src=\"p.png\" alt=\"Badge 42\">"
           "<span data-note=\"call Bob\" title=\"SSN 078-05-1120\" aria-label=\" \">b</span>",
           "a\nb" + hidden +
               block("title=\"SSN 078-05-1120\"\nclass=\"c\"\nstyle=\"x\"\nsrc=\"p.png\"\nalt=\"Badge 42\"\n"
                     "data-note=\"call Bob\"")},
          {"in the head too", "<head><meta name=\"k\" content=\"secret\"></head>a",
           "a" + hidden + block("name=\"k\"\ncontent=\"secret\"")},
          {"a mail's charset and viewport declarations are not text",
           "<head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width\"></head>a",
           "a"},
      },
      html_to_markdown);
}

// A fence is longer than any backtick run inside it, so a code body or a
// hidden part holding a fence line cannot end its block early and turn the
// rest of the page into Markdown.
TEST(HtmlToMarkdown, FencesOutgrowTheBackticksInside) {
  const std::string markdown = html_to_markdown(
      "<ac:plain-text-body><![CDATA[x\n```\n<b>y</b>\n````\nz]]></ac:plain-text-body><p>After</p>"
      "<!--\n``` **c** -->");
  EXPECT_EQ(markdown,
            "`````\nx\n```\n<b>y</b>\n````\nz\n`````\n\nAfter\n\n"
            "#### Hidden in the source (comments, scripts, styles, attribute text)\n\n"
            "````\n<!--\n``` **c** -->\n````");
  EXPECT_EQ(markdown_to_html(markdown),
            "<pre><code>x\n```\n&lt;b&gt;y&lt;/b&gt;\n````\nz</code></pre><p>After</p>"
            "<h4>Hidden in the source (comments, scripts, styles, attribute text)</h4>"
            "<pre><code>&lt;!--\n``` **c** --&gt;</code></pre>");
}

// What the tokenizer cannot parse is shown as text, and a table the input
// leaves open still shows the rows it collected.
TEST(HtmlToMarkdown, MalformedMarkupLosesNoText) {
  const std::string hidden = "\n\n#### Hidden in the source (comments, scripts, styles, attribute text)\n\n```\n";
  run_cases(
      {
          {"table left open", "<table><tr><th>k</th></tr><tr><td>v</td>", "| k |\n| --- |\n| v |"},
          // The inner table ends inside the outer one's cell, as if closed.
          {"nested tables left open", "<table><tr><td>a</td><td><table><tr><td>b</td>",
           "| a | \\| b \\| \\| --- \\| |\n| --- | --- |"},
          {"unterminated attribute quote", "<p>a</p><a href=\"x>b c\n d", "a\n<a href=\"x>b c d"},
          {"end of input inside a tag", "<p>a</p><ri:page ri:content-title", "a\n<ri:page ri:content-title"},
          {"duplicated attribute", "<img alt=\"a\" alt=\"b\">x", "x" + hidden + "alt=\"a\"\nalt=\"b\"\n```"},
          {"attributes on an end tag", "<p>a</p title=\"t\">", "a" + hidden + "title=\"t\"\n```"},
      },
      html_to_markdown);
}

// Every attribute value reaches the card once; a link target shows in place
// only where the preview renders it as a link.
TEST(HtmlToMarkdown, EveryAttributeValueIsShown) {
  const std::string hidden = "\n\n#### Hidden in the source (comments, scripts, styles, attribute text)\n\n```\n";
  run_cases(
      {
          {"safe link targets in place", "<a href=\"https://x.example/\">a</a> <a href=\"mailto:a@x.example\">b</a>",
           "[a](https://x.example/) [b](mailto:a@x.example)"},
          {"other schemes listed too", "<a href=\"javascript:go()\">a</a><a href=\"notes://s/x\">b</a>",
           "[a](javascript:go())[b](notes://s/x)" + hidden + "href=\"javascript:go()\"\nhref=\"notes://s/x\"\n```"},
          {"a link closed by another tag's end keeps its target listed", "<a href=\"https://x.example/\"><b>t</a></b>",
           "**t**" + hidden + "href=\"https://x.example/\"\n```"},
          {"storage-format references",
           "<ac:image><ri:attachment ri:filename=\"p.pdf\"/></ac:image><time datetime=\"2026-01-01\"/>",
           hidden.substr(2) + "ri:filename=\"p.pdf\"\ndatetime=\"2026-01-01\"\n```"},
          {"a charset declaration is not text", "<meta charset=\"utf-8\">a", "a"},
          {"a viewport declaration with words in it is", "<meta name=\"viewport\" content=\"width=device-width, SSN 1\">a",
           "a" + hidden + "name=\"viewport\"\ncontent=\"width=device-width, SSN 1\"\n```"},
      },
      html_to_markdown);
}

TEST(HtmlToMarkdown, CodeAndHiddenPartsRenderEscaped) {
  const std::string html = markdown_to_html(html_to_markdown(
      "<ac:plain-text-body><![CDATA[if (a < b) { x = '</pre>'; }\n  y();]]></ac:plain-text-body>"
      "<!-- <script>alert(1)</script> -->"));
  EXPECT_EQ(html,
            "<pre><code>if (a &lt; b) { x = &#x27;&lt;/pre&gt;&#x27;; }\n  y();</code></pre>"
            "<h4>Hidden in the source (comments, scripts, styles, attribute text)</h4>"
            "<pre><code>&lt;!-- &lt;script&gt;alert(1)&lt;/script&gt; --&gt;</code></pre>");
}

// The Markdown written for a table renders back as that table, with an escaped
// pipe shown as a plain "|" inside its cell.
TEST(HtmlToMarkdown, TablesRenderBackAsTables) {
  const std::string markdown =
      html_to_markdown("<table><tr><th>k</th><th>v</th></tr><tr><td>a|b</td><td>c</td></tr></table>");
  EXPECT_EQ(markdown_to_html(markdown),
            "<table class=\"cv-table\"><thead><tr><th>k</th><th>v</th></tr></thead>"
            "<tbody><tr><td>a|b</td><td>c</td></tr></tbody></table>");
}

// Markup that arrived as text (escaped in the source) must come out of the
// renderer escaped again, never as a live tag.
TEST(HtmlToMarkdown, DecodedMarkupStaysEscapedThroughTheRenderer) {
  const std::string markdown = html_to_markdown("<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>");
  EXPECT_EQ(markdown, "<script>alert(1)</script>");
  EXPECT_EQ(markdown_to_html(markdown), "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>");
}

// Hostile nesting must not blow up: marks past 64 deep stay plain text and
// tables past 32 deep merge into the enclosing one, with no text lost.
TEST(HtmlToMarkdown, DeepNestingIsBounded) {
  const auto repeat = [](std::string_view unit, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += unit;
    return out;
  };
  EXPECT_EQ(html_to_markdown(repeat("<b>", 70) + "x" + repeat("</b>", 70)),
            std::string(128, '*') + "x" + std::string(128, '*'));
  EXPECT_EQ(html_to_markdown(repeat("<b>", 70) + "x" + repeat("</b>", 6) + "y" + repeat("</b>", 64)),
            std::string(128, '*') + "xy" + std::string(128, '*'));

  const std::string marks = html_to_markdown(repeat("<b>x", 20000) + repeat("</b>", 20000));
  EXPECT_EQ(std::count(marks.begin(), marks.end(), 'x'), 20000);

  const std::string tables =
      html_to_markdown(repeat("<table><tr><td>a|", 2000) + "z" + repeat("</td></tr></table>", 2000));
  EXPECT_EQ(std::count(tables.begin(), tables.end(), 'a'), 2000);
  EXPECT_NE(tables.find('z'), std::string::npos);
}

}  // namespace
}  // namespace corvane
