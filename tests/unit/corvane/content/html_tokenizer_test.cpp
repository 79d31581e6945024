// Tests of the HTML tokenizer: the token sequence for tags, attributes,
// comments and raw-text elements, and character reference decoding in text
// and in attribute values.
#include "corvane/content/html_tokenizer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text_cases.hpp"

namespace corvane {
namespace {

// One line per token: "<name a=v>", "</name>", "'text'", "<!--comment-->",
// "{declaration}" or "[cdata]".
std::string tokens_of(std::string_view html) {
  // The callback appends each token to this string as it arrives, so the result shows the order in
  // which tokens are reported, which is not always source order.
  std::string out;
  tokenize_html(html, [&out](const HtmlToken& token) {
    // The space separates tokens, so a split text run shows: one run reads 'ab', two would read
    // 'a' 'b'.
    if (!out.empty()) out += ' ';
    switch (token.kind) {
      case HtmlToken::Kind::StartTag:
        out += "<" + token.data;
        // Values are written without quotes, and an attribute with no value still gets its equals
        // sign. For title='it''s' the second quote ends the value and the rest becomes an
        // attribute named 's', hence "title=it 's'=".
        for (const auto& [name, value] : token.attributes) out += " " + name + "=" + value;
        out += ">";
        break;
      case HtmlToken::Kind::EndTag:
        out += "</" + token.data;
        for (const auto& [name, value] : token.attributes) out += " " + name + "=" + value;
        out += ">";
        break;
      case HtmlToken::Kind::Text: out += "'" + token.data + "'"; break;
      case HtmlToken::Kind::Comment: out += "<!--" + token.data + "-->"; break;
      // The data holds everything between the angle brackets, including the leading "!", "?" or
      // "/", so the three kinds can be told apart in the expected strings.
      case HtmlToken::Kind::Declaration: out += "{" + token.data + "}"; break;
      case HtmlToken::Kind::CData: out += "[" + token.data + "]"; break;
    }
  });
  return out;
}

// A plain function pointer fits both tokens_of, which shows whole token sequences, and
// decode_html_entities, which is tested without the tokenizer.
void run_cases(const std::vector<testing::TextCase>& cases, std::string (*fn)(std::string_view)) {
  testing::run_text_cases(cases, fn);
}

TEST(HtmlTokenizer, TagsAndText) {
  // Text is held back until a token that breaks the run. A declaration does not break it, so "a</
  // x>b" reports {/ x} first and then the joined 'ab'. A self-closing tag yields a start and an
  // end token, but only where "/" stands directly before ">" and is not part of an unquoted value:
  // "<a href=/x/>" gives no end token.
  run_cases(
      {
          {"names in lower case", "<P CLASS=x>Hi</P>", "<p class=x> 'Hi' </p>"},
          {"quoted values", R"(<a href="u v" title='it''s'>)", "<a href=u v title=it 's'=>"},
          {"attribute without value", "<input disabled type=checkbox>", "<input disabled= type=checkbox>"},
          {"spaces around equals", "<a href = \"x\" >", "<a href=x>"},
          // The source carries both values; lookup gives the first (AttributeLookup).
          {"a repeated attribute is kept", "<a href=1 HREF=2>", "<a href=1 href=2>"},
          {"quoted > inside a value", R"(<a title="a>b">t</a>)", "<a title=a>b> 't' </a>"},
          {"unquoted value keeps slashes", "<a href=/x/>t", "<a href=/x/> 't'"},
          {"self-closing is start and end", "<br/><img src=x />", "<br> </br> <img src=x> </img>"},
          {"slash before a space is not self-closing", "<br / >", "<br>"},
          {"void tag alone has no end", "a<br>b", "'a' <br> 'b'"},
          {"end tag attributes reported", "</p class=\"a>b\">x", "</p class=a>b> 'x'"},
          {"lone less-than is text", "a < b <3 <", "'a < b <3 <'"},
          {"empty end tag dropped", "a</>b", "'ab'"},
          {"bogus end tag is a declaration", "a</ x>b", "{/ x} 'ab'"},
          // What cannot be parsed is still text of the source.
          {"end of input inside a quoted value keeps it as text", "a<b class=\"x SSN 078-05-1120",
           "'a<b class=\"x SSN 078-05-1120'"},
          {"end of input inside an end tag keeps it as text", "a</b", "'a</b'"},
          {"end of input after an attribute name", "x<p title", "'x<p title'"},
          {"trailing end-tag opener is text", "a</", "'a</'"},
          {"line ends normalised", "a\r\nb\rc", "'a\nb\nc'"},
      },
      tokens_of);
}

// Reported, not dropped: a reviewer must be able to see what the source
// carries besides what a browser shows.
TEST(HtmlTokenizer, CommentsDeclarationsAndCdataAreReported) {
  // Comments are reported ahead of the text they interrupt: "a<!-->b<!--->c" gives two empty
  // comments and then 'abc'. CDATA is content with a place in the text, so it ends the run before
  // it and keeps its position between 'a' and 'b'. Its references stay undecoded.
  run_cases(
      {
          {"comment keeps the text around it one run", "a<!-- <b>x</b> -->b", "<!-- <b>x</b> --> 'ab'"},
          {"comment closed by --!>", "a<!-- x --!>b", "<!-- x --> 'ab'"},
          {"abrupt empty comments", "a<!-->b<!--->c", "<!----> <!----> 'abc'"},
          {"unclosed comment runs to the end", "a<!-- b", "<!-- b--> 'a'"},
          {"doctype", "<!DOCTYPE html><p>x", "{!DOCTYPE html} <p> 'x'"},
          {"processing instruction", "<?xml version=\"1.0\"?>x", "{?xml version=\"1.0\"?} 'x'"},
          {"cdata section in place, undecoded", "a<![CDATA[<b>x</b> &amp;]]>b", "'a' [<b>x</b> &amp;] 'b'"},
          {"unclosed cdata runs to the end", "a<![CDATA[x", "'a' [x]"},
      },
      tokens_of);
}

TEST(HtmlTokenizer, RawTextElements) {
  // Tags are not recognised inside these elements, but title and textarea still decode references
  // while script does not. The slash in "<script/>" is ignored, so no end token follows at once as
  // it does for "<br/>". An element left open at the end of input gets no end token either.
  run_cases(
      {
          {"script content is text", "<script>if (a<b) x='</b>'</script>c",
           "<script> 'if (a<b) x='</b>'' </script> 'c'"},
          {"end tag matched case-insensitively", "<style>p{}</STYLE >x", "<style> 'p{}' </style> 'x'"},
          {"a longer name does not close", "<script>a</scripts>b</script>", "<script> 'a</scripts>b' </script>"},
          {"references stay in script", "<script>&amp;</script>", "<script> '&amp;' </script>"},
          {"title decodes references", "<title>a &amp; <b>b</title>", "<title> 'a & <b>b' </title>"},
          {"textarea decodes references", "<textarea>&lt;i&gt;</textarea>", "<textarea> '<i>' </textarea>"},
          {"self-closed script still holds its content", "<script/>alert(1)</script>x",
           "<script> 'alert(1)' </script> 'x'"},
          {"unclosed script runs to the end", "<script>a<b>c", "<script> 'a<b>c'"},
          {"plaintext runs to the end", "<plaintext>a</plaintext>b", "<plaintext> 'a</plaintext>b'"},
          {"noscript is markup", "<noscript><b>x</b></noscript>", "<noscript> <b> 'x' </b> </noscript>"},
      },
      tokens_of);
}

TEST(HtmlTokenizer, CharacterReferences) {
  // For "&notit;" the longest legacy name that matches is "not", so "it;" stays as text. 57343 is
  // 0xDFFF, the last surrogate. 99999999999999999999 does not fit in 64 bits, so a decoder that
  // let its sum wrap could land on a valid character instead of U+FFFD.
  run_cases(
      {
          {"named", "&amp;&lt;&gt;&quot;&apos;&nbsp;", "&<>\"'\u00a0"},
          {"legacy name without semicolon", "&amp &copy2024 &nbspx", "& \u00a92024 \u00a0x"},
          {"longest legacy prefix", "&notit; &notin;", "\u00acit; \u2209"},
          {"name needing the semicolon", "&hellip &hellip;", "&hellip \u2026"},
          {"two code points", "&NotEqualTilde;", "\u2242\u0338"},
          {"longest name", "&CounterClockwiseContourIntegral;", "\u2233"},
          {"unknown name", "&bogus; & &;", "&bogus; & &;"},
          {"case matters", "&AMP; &Amp;", "& &Amp;"},
          {"decimal and hex", "&#65;&#x42;&#X43;&#0068", "ABCD"},
          {"no digits", "&#; &#x; &#xg;", "&#; &#x; &#xg;"},
          {"zero", "&#0;", "\ufffd"},
          {"surrogate", "&#xD800;&#57343;", "\ufffd\ufffd"},
          {"beyond unicode", "&#x110000;&#99999999999999999999;", "\ufffd\ufffd"},
          {"windows-1252 remap", "&#x80;&#147;&#x9F;", "\u20ac\u201c\u0178"},
          {"unmapped c1 kept", "&#x81;", "\xc2\x81"},
          {"four-byte code point", "&#x1F600;", "\U0001F600"},
          {"invalid utf-8 passes through", "\xff&amp;\xfe", "\xff&\xfe"},
      },
      decode_html_entities);
}

TEST(HtmlTokenizer, ReferencesInAttributes) {
  run_cases(
      {
          {"terminated names decode", "<a href=\"?a=1&amp;b=2&copy;\">", "<a href=?a=1&b=2\u00a9>"},
          {"legacy name before = stays", "<a href=\"?x=1&copy=2\">", "<a href=?x=1&copy=2>"},
          {"legacy name before alnum stays", "<a href=\"&copyx\">", "<a href=&copyx>"},
          {"legacy name before other decodes", "<a title=\"&copy 2024\">", "<a title=\u00a9 2024>"},
          {"numeric", "<a href='&#106;avascript:'>", "<a href=javascript:>"},
          {"in text the legacy rule does not apply", "&copy=2", "'\u00a9=2'"},
      },
      tokens_of);
}

TEST(HtmlTokenizer, AttributeLookup) {
  std::vector<HtmlToken> tokens;
  // The tokens are copied so they can be checked after the call returns. Names are stored in lower
  // case, so the lookups below use "href" and "data-x" whatever the source wrote.
  tokenize_html("<a Href='x' data-X=y>", [&tokens](const HtmlToken& t) { tokens.push_back(t); });
  ASSERT_EQ(tokens.size(), 1U);
  // A missing attribute gives a null pointer, so this must stop the test before the dereference
  // below.
  ASSERT_NE(tokens[0].attribute("href"), nullptr);
  EXPECT_EQ(*tokens[0].attribute("href"), "x");
  EXPECT_EQ(*tokens[0].attribute("data-x"), "y");
  EXPECT_EQ(tokens[0].attribute("title"), nullptr);
}

TEST(HtmlTokenizer, ManyAttributesKeepTheFirstValue) {
  std::string html = "<a";
  // 200 attributes share 50 names, four values each: n49 gets 49, 99, 149 and 199.
  for (int i = 0; i < 200; ++i) html += " n" + std::to_string(i % 50) + "=" + std::to_string(i);
  html += ">";
  std::vector<HtmlToken> tokens;
  tokenize_html(html, [&tokens](const HtmlToken& t) { tokens.push_back(t); });
  ASSERT_EQ(tokens.size(), 1U);
  // Repeats stay in the list in source order; only the lookup settles on the first, so n49 reads
  // 49 while the last entry holds 199.
  EXPECT_EQ(tokens[0].attributes.size(), 200U);
  EXPECT_EQ(*tokens[0].attribute("n49"), "49");
  EXPECT_EQ(tokens[0].attributes.back(), (std::pair<std::string, std::string>("n49", "199")));
}

// Outside content can repeat any construct; every scan must stay linear, or
// these would not finish within the test timeout. The trailing "end" shows
// whether the repeated construct was closed or swallowed the rest.
TEST(HtmlTokenizer, RepetitiveInputStaysLinear) {
  struct Repeat {
    std::string unit;
    bool end_seen;
  };
  // False marks units that swallow the tail: an open comment, script or CDATA section runs to the
  // end of input. The others are ended by the ">" of the final "<b>" or are plain text before it.
  const std::vector<Repeat> cases = {
      {"<!---->", true},    {"<!--", false},       {"<!-- -- ", false}, {"<a", true},
      {"<a b=c", true},     {"&amp", true},        {"&#x", true},       {"<script></scrip", false},
      {"</", true},         {"<!", true},          {"<?", true},        {"<![CDATA[", false},
      {"<a b c d e f g h i j k l m n o p q r s t>", true},
  };
  for (const Repeat& c : cases) {
    // The loop fills by bytes, not by count: "<!--" is repeated 75,000 times. Rescanning to the
    // end from each copy would take over ten billion steps.
    std::string html;
    while (html.size() < 300000) html += c.unit;
    // The tag before "end" closes any text run, so the word arrives as a token of its own unless
    // it was swallowed.
    html += "<b>end</b>";
    SCOPED_TRACE(c.unit);
    bool end_seen = false;
    tokenize_html(html, [&end_seen](const HtmlToken& t) {
      // The earlier result is kept because the closing tag's token still follows. The match is
      // exact, so a long swallowed run that merely contains "end" does not count.
      end_seen = end_seen || (t.kind == HtmlToken::Kind::Text && t.data == "end");
    });
    EXPECT_EQ(end_seen, c.end_seen);
  }
}

}  // namespace
}  // namespace corvane
