// Card content: the computed texts (reading time, seen line, disclosure
// sentences, Always allow labels, effect row, grace caption), the choice of
// preview pane, escaping of everything that comes from outside, and
// personal-data marks at exact offsets.
#include "corvane/web/approvals/card_content.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane/crypto_util.hpp"
#include "corvane/errors.hpp"
#include "corvane/policy/write_effects.hpp"

namespace corvane::web {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;
using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;

// The category labels double as lookup keys: tests pass them as declared categories to the
// personal-data highlighter, so the wording here has to agree with the wording it knows, or the
// expected marks do not appear.
const std::string IBAN = "IBAN (bank account number)";
const std::string IP = "IP address";
const std::string MONEY = "Financial figures (currency amounts)";
const std::string HU_TAX = "Hungarian tax ID (ad\u00f3azonos\u00edt\u00f3 jel)";
// Twenty-two ASCII characters. Behind the five characters of "IBAN " it covers bytes 5 to 27,
// which is where the hand-written ranges further down come from.
const std::string IBAN_TEXT = "DE89370400440532013000";
const std::string MARK = "<mark class=\"cv-pii-hit\">";

// Joins the words with single spaces and no trailing one, so the number of gaps is count - 1; a
// count of 0 gives the empty string.
std::string words(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "word" : " word";
  return text;
}

// Adds the tags only and does not escape. A caller whose text holds special characters must pass
// it already escaped, as the "&lt;y&gt;" case does.
std::string marked(const std::string& text) { return MARK + text + "</mark>"; }

// The text fragment's inner HTML, for panes that hold only text.
std::string pane_text(const std::string& html) {
  // The first '>' ends the opening tag and the last "</div>" closes the fragment, so marks nested
  // in between stay in the result. The check on positions comes before the subtraction, since
  // close - open - 1 is unsigned and would wrap if the closing tag came first. The fallback text
  // makes a wrong fragment readable in the failure message.
  const auto open = html.find('>');
  const auto close = html.rfind("</div>");
  if (open == std::string::npos || close == std::string::npos || close < open) return "<not a text fragment>";
  return html.substr(open + 1, close - open - 1);
}

// Stands in for real detection: it ignores the text and reports the given ranges, so a test can
// feed overlapping, reversed or oversized ranges that a detector might not produce. The ranges are
// captured by value because the highlighter outlives the argument.
Highlighter fixed(Ranges ranges) {
  return [ranges](std::string_view) { return ranges; };
}

TEST(CardContent, ReadingTimeAtTwoHundredWordsAMinuteRoundedHalfToEven) {
  // At 200 words a minute one word takes 0.3 s. The ties show the rounding: 5 words are 1.5 s and
  // give 2, 15 are 4.5 s and give 4, 25 are 7.5 s and give 8. Minutes round the same way: 500
  // words are 2.5 min and give 2, 700 are 3.5 and give 4. Zero words still show 1 sec, the lowest
  // value.
  const std::vector<std::pair<std::size_t, std::string>> cases = {
      {0, "~1 sec read"},   {1, "~1 sec read"},   {5, "~2 sec read"},   {15, "~4 sec read"},
      {25, "~8 sec read"},  {199, "~1 min read"},  {200, "~1 min read"}, {300, "~2 min read"},
      {500, "~2 min read"}, {700, "~4 min read"},
  };
  for (const auto& [count, expected] : cases) {
    SCOPED_TRACE(count);
    EXPECT_EQ(reading_time_label(words(count)), expected);
  }
  // 199 words are 59.7 s: the unit follows the rounded seconds.
}

TEST(CardContent, ReadingTimeCountsRunsOfAnyWhitespaceAsOneGap) {
  // The samples have five words because that count sits just above a rounding step: 1.5 s shows as
  // 2 sec, while four words, 1.2 s, would show as 1 sec. Missing a single separator therefore
  // changes the label. In the accented sample, treating the non-ASCII letters as gaps would give
  // 12 words, 3.6 s, and the label would read 4 sec.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"   \n\t  ", "~1 sec read"},
      // 5 words separated by tabs, newlines, no-break and ideographic spaces.
      {" one\ttwo\n\nthree\u00a0four\u3000five ", "~2 sec read"},
      // Non-ASCII letters are part of words, not gaps.
      {"\u00e1rv\u00edzt\u0171r\u0151 t\u00fck\u00f6rf\u00far\u00f3g\u00e9p a b c", "~2 sec read"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(reading_time_label(text), expected);
  }
}

TEST(CardContent, SeenLine) {
  // Zero and negative counts share the first-time wording, and 1 is the only count with the
  // singular "time".
  const std::vector<std::pair<int, std::string>> cases = {
      {-3, "First time this week"},
      {0, "First time this week"},
      {1, "Seen 1 time this week"},
      {2, "Seen 2 times this week"},
      {11, "Seen 11 times this week"},
  };
  for (const auto& [count, expected] : cases) {
    SCOPED_TRACE(count);
    EXPECT_EQ(seen_count_text(count), expected);
    // The same count goes through the card as well, so the helper and the value the card carries
    // cannot drift apart.
    CardContent content;
    content.seen_count = count;
    EXPECT_EQ(card_stack_inputs(content).seen_count_text, expected);
  }
}

TEST(CardContent, DisclosureRowsFollowNewInfoOnReadCardsOnly) {
  // The match on the verdict is exact. "ALLOW" in capitals is not "allow", so it ends in the same
  // sentence as "block": a verdict that is not recognised is shown as not disclosed and never as
  // disclosed.
  const LabelledRows visibility = {
      {"Body", "allow"}, {"Attachments", "redact"}, {"Recipients", "block"}, {"Labels", "ALLOW"}};
  const LabelledRows expected_sentences = {{"Body", "Full body"},
                                           {"Attachments", "Attachments, with some fields redacted"},
                                           {"Recipients", "None \u2014 not disclosed to Claude"},
                                           {"Labels", "None \u2014 not disclosed to Claude"}};
  EXPECT_EQ(disclosure_rows_from_visibility(visibility), expected_sentences);

  // On a read card the new_info rows come first and unchanged, then the sentences computed from
  // visibility, in the order of the input.
  CardContent content;
  content.is_read = true;
  content.new_info = LabelledRows{{"Sender", "ana@example.com"}};
  content.visibility = visibility;
  LabelledRows expected = {{"Sender", "ana@example.com"}};
  expected.insert(expected.end(), expected_sentences.begin(), expected_sentences.end());
  EXPECT_EQ(card_stack_inputs(content).disclosure_rows, expected);

  // Only the flag changes; new_info and visibility are still filled. The empty result therefore
  // comes from the card being a write card, not from missing data.
  content.is_read = false;
  EXPECT_TRUE(card_stack_inputs(content).disclosure_rows.empty());
}

TEST(CardContent, EffectRowIsAppendedOrReplacedInPlaceOnWriteCards) {
  const std::string tool = "gmail_create_draft";
  // The statement is taken from the policy table instead of being copied here, so rewording it
  // does not break the test. The assertion that follows is needed because an empty statement would
  // make the appended and replaced cases prove nothing.
  const std::string effect(policy::effect_for(tool));
  ASSERT_FALSE(effect.empty());

  struct Case {
    std::string name;
    bool is_read;
    std::string tool;
    LabelledRows preview;
    LabelledRows expected;
  };
  // An existing "Effect" row keeps its position and loses only its old value: in the second case
  // it stays at index 1, between To and Subject. The read card uses the same tool as the first
  // case, so its unchanged preview shows that the card kind decides, not the tool.
  const std::vector<Case> cases = {
      {"appended as the last row", false, tool, {{"To", "bo@example.com"}, {"Subject", "Hi"}},
       {{"To", "bo@example.com"}, {"Subject", "Hi"}, {"Effect", effect}}},
      {"replaced where it stands", false, tool, {{"To", "bo@example.com"}, {"Effect", "old"}, {"Subject", "Hi"}},
       {{"To", "bo@example.com"}, {"Effect", effect}, {"Subject", "Hi"}}},
      {"tool without a statement", false, "no_such_tool", {{"To", "bo@example.com"}}, {{"To", "bo@example.com"}}},
      {"read card", true, tool, {{"From", "bo@example.com"}}, {{"From", "bo@example.com"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CardContent content;
    content.is_read = c.is_read;
    content.tool = c.tool;
    content.preview = c.preview;
    EXPECT_EQ(card_stack_inputs(content).preview, c.expected);
  }
}

TEST(CardContent, ComputedTextsOfTheCard) {
  CardContent content;
  content.title = "Create draft";
  // Fifteen words are 4.5 s, which rounds to the even 4 and gives the kicker checked below.
  content.details_text = words(15);
  // The second choice has an empty description; its label must be the bare "Always allow", without
  // a dangling dash.
  content.accept_all_choices = AcceptAllChoices{{"0", "drafts to bo@example.com"}, {"1", ""}};
  content.claude_reason = "The user asked for it.";
  content.write_content_flags = std::vector<std::string>{IBAN};
  content.upload_forced = true;
  content.temp_accept_eligible = true;
  content.layout = std::string(WIDE);

  const CardStackInputs inputs = card_stack_inputs(content);
  EXPECT_EQ(inputs.accept_all_labels,
            (std::vector<std::string>{"Always allow \u2014 drafts to bo@example.com", "Always allow"}));
  EXPECT_EQ(inputs.temp_accept_text, TEMP_ACCEPT_DISCLOSURE_TEXT);
  EXPECT_EQ(inputs.preview_kicker, "Preview (~4 sec read)");
  EXPECT_EQ(inputs.title, "Create draft");
  EXPECT_EQ(inputs.layout, WIDE);
  EXPECT_EQ(inputs.claude_reason, "The user asked for it.");
  EXPECT_EQ(inputs.write_content_flags, std::vector<std::string>{IBAN});
  EXPECT_TRUE(inputs.upload_forced);
  EXPECT_TRUE(inputs.pii_categories.empty());
  // Every card gets its own nonce, since its document is served as stored.
  ASSERT_TRUE(inputs.nonce.has_value());
  EXPECT_EQ(inputs.nonce->size(), 24u);
  // Calling the function twice on the same content must give two different nonces, so the value is
  // made per call and is not derived from the content.
  EXPECT_NE(card_stack_inputs(content).nonce, inputs.nonce);

  // The same content is reused with both options turned off, to show that the text and the labels
  // depend on these two fields alone and that neither leaves a placeholder behind.
  content.temp_accept_eligible = false;
  content.accept_all_choices.reset();
  EXPECT_EQ(card_stack_inputs(content).temp_accept_text, "");
  EXPECT_TRUE(card_stack_inputs(content).accept_all_labels.empty());
}

TEST(CardContent, PanePrecedence) {
  // The JSON values live in the test body because CardContent keeps plain pointers to blocks and
  // tables. They have to outlast each card built from them, and the setup lambdas capture them by
  // reference for the same reason.
  const Json tables = Json::parse(R"([{"headers": ["Name"], "rows": [["Ana"]]}])");
  const Json blocks = Json::parse(R"([{"type": "field", "label": "To", "value": "bo@example.com"}])");
  const Json unknown_blocks = Json::parse(R"([{"type": "video", "text": "x"}])");
  const std::string pdf_uri = "data:application/pdf;base64," + base64_encode("%PDF-1.7");
  const std::string png_uri = "data:image/png;base64," + base64_encode("PNGDATA");

  // Each case changes one card through setup, then lists pieces the pane must and must not
  // contain. The default kicker belongs to the shared five-word text, 1.5 s rounded to 2; only the
  // case that clears the text overrides it.
  struct Case {
    std::string name;
    std::function<void(CardContent&)> setup;
    std::vector<std::string> present;
    std::vector<std::string> absent;
    std::string kicker = "Preview (~2 sec read)";
  };
  // "five" is the last word of the details text, so its absence proves that the text was left out
  // of the pane. Bytes count as an image only with an image type; with text/html they are dropped
  // and the card goes on to its text. Blocks whose types are all unknown still replace the text,
  // so that pane stays empty and does not fall back to it.
  const std::vector<Case> cases = {
      {"PDF wins over an image",
       [](CardContent& c) {
         c.pdf_bytes = "%PDF-1.7";
         c.preview_bytes = "PNGDATA";
         c.preview_mime_type = "image/png";
       },
       {"<embed type=\"application/pdf\" src=\"" + pdf_uri + "\"", "min-height:400px"},
       {"<img", "five"}},
      {"image when the type is an image type",
       [](CardContent& c) {
         c.preview_bytes = "PNGDATA";
         c.preview_mime_type = "image/png";
       },
       {"<img src=\"" + png_uri + "\"", "max-width:100%"},
       {"<embed", "five"}},
      {"bytes of another type fall through to the text",
       [](CardContent& c) {
         c.preview_bytes = "<html>";
         c.preview_mime_type = "text/html";
       },
       {"one two three four five"},
       {"<img", "data:"}},
      {"blocks replace text and tables; reading time from the details",
       [&](CardContent& c) {
         c.preview_blocks = &blocks;
         c.preview_tables = &tables;
       },
       {"cv-preview-field"},
       {"five", "cv-table"}},
      {"only unknown blocks give an empty pane",
       [&](CardContent& c) { c.preview_blocks = &unknown_blocks; },
       {},
       {"five", "(no details)", "<"}},
      {"table_only with tables drops the text",
       [&](CardContent& c) {
         c.table_only = true;
         c.preview_tables = &tables;
       },
       {"<table class=\"cv-table\">"},
       {"five"}},
      {"table_only without tables keeps the text",
       [](CardContent& c) { c.table_only = true; },
       {"one two three four five"},
       {"cv-table"}},
      {"text then tables",
       [&](CardContent& c) { c.preview_tables = &tables; },
       {"five</div><table class=\"cv-table\">"},
       {}},
      {"empty details and no tables",
       [](CardContent& c) { c.details_text.clear(); },
       {"(no details)"},
       {},
       "Preview (~1 sec read)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new card for each case keeps fields set by one setup from reaching the next.
    CardContent content;
    content.is_read = true;
    content.details_text = "one two three four five";
    c.setup(content);
    const CardStackInputs inputs = card_stack_inputs(content);
    for (const auto& piece : c.present) EXPECT_THAT(inputs.preview_body_html, HasSubstr(piece));
    for (const auto& piece : c.absent) EXPECT_THAT(inputs.preview_body_html, Not(HasSubstr(piece)));
    // With no required pieces the loops above could not tell an empty pane from unexpected plain
    // text, so this case is compared as a whole.
    if (c.present.empty()) {
      EXPECT_EQ(inputs.preview_body_html, "");
    }
    // The kicker is checked even when the pane shows a PDF, an image, blocks or tables: the
    // reading time comes from details_text whatever is displayed.
    EXPECT_EQ(inputs.preview_kicker, c.kicker);
  }
}

TEST(CardContent, TextFragmentKeepsLineBreaksAndEscapes) {
  PreviewBody body;
  // The newline has to reach the output as it is, because the pre-wrap style and not a tag makes
  // the break visible. The quotes are there to show that they are escaped along with the angle
  // brackets.
  body.details_text = "line <1>\nline \"2\"";
  const std::string html = build_preview_body_html(body);
  EXPECT_THAT(html, HasSubstr("white-space:pre-wrap"));
  EXPECT_THAT(html, HasSubstr("font-size:13px"));
  EXPECT_THAT(html, HasSubstr("line-height:1.6"));
  EXPECT_EQ(pane_text(html), "line &lt;1&gt;\nline &quot;2&quot;");
}

TEST(CardContent, TablesConvertEveryCellToEscapedText) {
  PreviewBody body;
  // Numbers and booleans turn into their JSON text, while null becomes an empty cell. The second
  // table has neither headers, caption nor footer and must produce no empty thead or div for them.
  // As details_text is empty and tables exist, the "(no details)" placeholder must not appear
  // either.
  const Json tables = Json::parse(R"([
      {"caption": "Q3 <totals>", "headers": ["Item", 2024],
       "rows": [["<script>alert(1)</script>", 12], [true, null], [1.5, "a & b"]],
       "footer": "Sum & more"},
      {"rows": [["only"]]}
  ])");
  body.tables = &tables;
  EXPECT_EQ(build_preview_body_html(body),
            "<div class=\"cv-table-caption\">Q3 &lt;totals&gt;</div>"
            "<table class=\"cv-table\"><thead><tr><th>Item</th><th>2024</th></tr></thead><tbody>"
            "<tr><td>&lt;script&gt;alert(1)&lt;/script&gt;</td><td>12</td></tr>"
            "<tr><td>true</td><td></td></tr>"
            "<tr><td>1.5</td><td>a &amp; b</td></tr>"
            "</tbody></table><div class=\"cv-table-footer\">Sum &amp; more</div>"
            "<table class=\"cv-table\"><tbody><tr><td>only</td></tr></tbody></table>");
}

TEST(CardContent, TypedBlocks) {
  PreviewBody body;
  body.details_text = "ignored";
  // The list mixes valid blocks with ones that must be skipped. A field without label and value is
  // still a known type, so it renders with empty parts and a lone colon; the unknown type, the
  // bare string and the object without a type render nothing.
  const Json blocks = Json::parse(R"([
      {"type": "heading", "label": "Message"},
      {"type": "field", "label": "To", "value": "<bo@example.com>"},
      {"type": "text", "text": "Hi & bye"},
      {"type": "markdown", "text": "**bold**"},
      {"type": "table", "rows": [["x"]]},
      {"type": "field"},
      {"type": "unknown", "text": "never shown"},
      "not an object",
      {"text": "no type"}
  ])");
  body.blocks = &blocks;
  const std::string html = build_preview_body_html(body);
  EXPECT_THAT(html, Not(HasSubstr("ignored")));
  EXPECT_THAT(html, Not(HasSubstr("never shown")));
  EXPECT_THAT(html, Not(HasSubstr("no type")));
  EXPECT_THAT(html, HasSubstr("<div class=\"cv-preview-label\" style=\"margin-bottom:6px\">Message</div>"
                              "<div class=\"cv-preview-field\"><span class=\"cv-preview-label\">To:</span> "
                              "<span class=\"cv-preview-field-value\">&lt;bo@example.com&gt;</span></div>"
                              "<p class=\"cv-preview-paragraph\">Hi &amp; bye</p><div class=\"cv-md\">"));
  // Only the closing part is compared, which leaves the form of the opening tag to the Markdown
  // renderer.
  EXPECT_THAT(html, HasSubstr("bold</strong>"));
  EXPECT_THAT(html, HasSubstr("</div><table class=\"cv-table\"><tbody><tr><td>x</td></tr></tbody></table>"
                              "<div class=\"cv-preview-field\"><span class=\"cv-preview-label\">:</span> "
                              "<span class=\"cv-preview-field-value\"></span></div>"));
  // The empty field is the last valid block, so ending on its tags shows that the three entries
  // after it add nothing, not even an empty element.
  EXPECT_TRUE(html.ends_with("</span></div>"));
}

// The pane shows every text as the rest of the card does: a hidden or
// direction character in any block, table cell or Markdown is marked.
TEST(CardContent, EveryPaneTextShowsItsHiddenCharactersMarked) {
  // U+202E is the right-to-left override, which is invisible itself but reorders the text after
  // it. The card replaces it with its code point in angle brackets.
  const std::string rlo = "\u202e";
  const std::string mark = "\u27e8U+202E\u27e9";
  PreviewBody body;
  // Each text starts with its own letter, so a failure in the loop below names the place that
  // missed the marking. A brace list made of pairs that start with a string becomes a JSON object
  // here.
  const Json blocks = Json::array({{{"type", "heading"}, {"label", "H" + rlo}},
                                   {{"type", "field"}, {"label", "L" + rlo}, {"value", "V" + rlo}},
                                   {{"type", "text"}, {"text", "T" + rlo}},
                                   {{"type", "markdown"}, {"text", "**M" + rlo + "**"}},
                                   {{"type", "table"},
                                    {"caption", "C" + rlo},
                                    {"headers", {"X" + rlo}},
                                    {"rows", {{"Y" + rlo}}},
                                    {"footer", "F" + rlo}}});
  body.blocks = &blocks;
  const std::string html = build_preview_body_html(body);
  EXPECT_THAT(html, Not(HasSubstr(rlo)));
  for (const std::string shown : {"H", "L", "V", "T", "M", "C", "X", "Y", "F"}) {
    EXPECT_THAT(html, HasSubstr(shown + mark));
  }
  // Removing the blocks sends the builder down its plain-text path, which needs its own check,
  // this time with the zero-width joiner.
  body.blocks = nullptr;
  body.details_text = "plain\u200dtext";
  EXPECT_THAT(build_preview_body_html(body), HasSubstr("plain\u27e8U+200D\u27e9text"));
}

TEST(CardContent, MalformedTablesAndBlocksRenderAsEmpty) {
  // This would be a valid block inside a list. Passed on its own it is not an array, so it counts
  // as no blocks at all.
  const Json object = Json::parse(R"({"type": "text", "text": "x"})");
  const Json number = 7;
  // The four faults are a string in place of a table, a string in place of the header list, a
  // string in place of a row, and then a sound row. The first is skipped, the second gives no
  // thead, the third leaves an empty tr and the last renders its cell, so one bad part does not
  // take the rest with it.
  const Json bad_tables = Json::parse(R"(["a table?", {"headers": "Name", "rows": ["row?", [1]]}])");
  struct Case {
    std::string name;
    const Json* tables;
    const Json* blocks;
    std::string expected;
  };
  // Input that is not a list is treated like a null pointer: with no text either, the pane falls
  // back to the placeholder.
  const std::vector<Case> cases = {
      {"blocks not a list", nullptr, &object, "<div style=\"white-space:pre-wrap;overflow-wrap:anywhere;"
                                              "font-size:13px;line-height:1.6\">(no details)</div>"},
      {"tables not a list", &number, &number, "<div style=\"white-space:pre-wrap;overflow-wrap:anywhere;"
                                              "font-size:13px;line-height:1.6\">(no details)</div>"},
      {"table, headers and rows of the wrong shape", &bad_tables, nullptr,
       "<table class=\"cv-table\"><tbody><tr></tr><tr><td>1</td></tr></tbody></table>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PreviewBody body;
    body.tables = c.tables;
    body.blocks = c.blocks;
    EXPECT_EQ(build_preview_body_html(body), c.expected);
  }
}

TEST(CardContent, MarksAreEscapedPieceByPieceAndMerged) {
  struct Case {
    std::string name;
    std::string text;
    Ranges ranges;
    std::string expected;
  };
  // Ranges are half-open byte offsets into the raw text. In "a & b" the b is at 4, though escaping
  // moves it to 8, so the text is cut first and each piece escaped afterwards. Ranges {3, 5} and
  // {1, 3} arrive unsorted and touch at 3, giving one mark over 1 to 5. In "abc", {2, 99} shrinks
  // to {2, 3}, while {1, 1}, {7, 9} and the reversed {2, 1} vanish.
  const std::vector<Case> cases = {
      {"the escape does not shift the mark", "a & b", {{4, 5}}, "a &amp; " + marked("b")},
      {"marked text is escaped too", "x<y>z", {{1, 4}}, "x" + marked("&lt;y&gt;") + "z"},
      {"an IBAN and a digit run inside it give one mark", "IBAN " + IBAN_TEXT, {{9, 27}, {5, 27}},
       "IBAN " + marked(IBAN_TEXT)},
      {"touching ranges merge", "abcdef", {{3, 5}, {1, 3}}, "a" + marked("bcde") + "f"},
      {"separate ranges stay apart, in order", "abcdef", {{4, 5}, {0, 1}},
       marked("a") + "bcd" + marked("e") + "f"},
      {"ranges are clamped, empty ones dropped", "abc", {{2, 99}, {1, 1}, {7, 9}, {2, 1}}, "ab" + marked("c")},
      {"nothing to mark", "a & b", {}, "a &amp; b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PreviewBody body;
    body.details_text = c.text;
    body.highlight = fixed(c.ranges);
    EXPECT_EQ(pane_text(build_preview_body_html(body)), c.expected);
  }
}

TEST(CardContent, PersonalDataMarksFollowTheDeclaredCategoriesAtByteOffsets) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> categories;
    std::string expected;
  };
  // Characters and bytes differ in these texts. The accented letter takes two bytes, so the IBAN
  // is character 8 but byte 9; behind the emoji it is character 2 but byte 5. Using a character
  // index as a byte offset would start the mark too early, in the second example inside the emoji.
  // The two matches in the digits case overlap and must come out as one mark.
  const std::vector<Case> cases = {
      {"two-byte letters before the match", "Sz\u00e1mla: " + IBAN_TEXT + " & 10.0.0.1", {IBAN},
       "Sz\u00e1mla: " + marked(IBAN_TEXT) + " &amp; 10.0.0.1"},
      {"every declared category", "Sz\u00e1mla: " + IBAN_TEXT + " & 10.0.0.1", {IP, IBAN},
       "Sz\u00e1mla: " + marked(IBAN_TEXT) + " &amp; " + marked("10.0.0.1")},
      {"four-byte emoji before the match", "\U0001F600 " + IBAN_TEXT, {IBAN}, "\U0001F600 " + marked(IBAN_TEXT)},
      {"an invalid byte counts as one character, and is named", "\xff " + IBAN_TEXT, {IBAN},
       "\u27e80xFF\u27e9 " + marked(IBAN_TEXT)},
      {"overlapping matches of two categories", "$ 8123456789", {MONEY, HU_TAX}, marked("$ 8123456789")},
      {"undeclared categories are not marked", "Sz\u00e1mla: " + IBAN_TEXT, {IP}, "Sz\u00e1mla: " + IBAN_TEXT},
      {"no categories, no marks", "Sz\u00e1mla: " + IBAN_TEXT, {}, "Sz\u00e1mla: " + IBAN_TEXT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The categories go in through the card, so this covers the whole way from pii_categories to
    // the marks and not just the highlighter.
    CardContent content;
    content.is_read = true;
    content.details_text = c.text;
    content.pii_categories = c.categories;
    EXPECT_EQ(pane_text(card_stack_inputs(content).preview_body_html), c.expected);
  }
  // With no categories the result is an empty highlighter that tests false, not one that runs and
  // finds nothing.
  EXPECT_FALSE(personal_data_highlighter({}));
}

TEST(CardContent, MarksApplyToTextBlocksOnly) {
  // The "@" signs are placeholders; the lines below put the same IBAN into every block, so a block
  // type is the only thing that can decide whether it is marked.
  Json blocks = Json::parse(R"([
      {"type": "text", "text": "IBAN @"},
      {"type": "field", "label": "Account", "value": "@"},
      {"type": "heading", "label": "@"},
      {"type": "table", "rows": [["@"]]}
  ])");
  blocks[0]["text"] = "IBAN " + IBAN_TEXT;
  blocks[1]["value"] = IBAN_TEXT;
  blocks[2]["label"] = IBAN_TEXT;
  blocks[3]["rows"][0][0] = IBAN_TEXT;
  PreviewBody body;
  body.blocks = &blocks;
  body.highlight = personal_data_highlighter({IBAN});
  const std::string html = build_preview_body_html(body);
  EXPECT_THAT(html, HasSubstr("<p class=\"cv-preview-paragraph\">IBAN " + marked(IBAN_TEXT) + "</p>"));
  // First and last position agree when there is one mark, but also when there is none. Together
  // with the check above, which requires a mark, this means exactly one.
  EXPECT_EQ(html.find(MARK), html.rfind(MARK));
}

TEST(CardContent, OutsideMimeTypeCannotAddMarkup) {
  CardContent content;
  content.preview_bytes = "GIF89a";
  // The value begins with image/, so it is still shown as an image. Its quotes and angle brackets
  // must come out escaped to stay inside the src attribute; the whole tag is compared so that
  // nothing extra can slip in.
  content.preview_mime_type = "image/gif\" onerror=\"alert(1)\"><script>x</script>";
  const std::string html = card_stack_inputs(content).preview_body_html;
  EXPECT_EQ(html, "<img src=\"data:image/gif&quot; onerror=&quot;alert(1)&quot;&gt;&lt;script&gt;x&lt;/script&gt;"
                  ";base64," +
                      base64_encode("GIF89a") + "\" alt=\"\" style=\"display:block;max-width:100%\">");
}

TEST(CardContent, PromptsBecomeCardContent) {
  WriteCardPrompt write;
  write.title = "Send";
  write.preview = {{"To", "bo@example.com"}};
  write.preview_tables = Json::parse(R"([{"rows": [["x"]]}])");
  write.tool = "gmail_create_draft";
  write.temp_accept_eligible = true;
  write.upload_forced = true;
  write.write_content_flags = std::vector<std::string>{IBAN};
  const CardContent from_write = card_content_from(write);
  EXPECT_FALSE(from_write.is_read);
  EXPECT_EQ(from_write.title, "Send");
  EXPECT_EQ(from_write.preview, write.preview);
  // The content points into the prompt's own optional and makes no copy of the tables. The prompt
  // must therefore live at least as long as the content built from it. Blocks that were not set
  // arrive as a null pointer.
  EXPECT_EQ(from_write.preview_tables, &*write.preview_tables);
  EXPECT_EQ(from_write.preview_blocks, nullptr);
  EXPECT_EQ(from_write.tool, "gmail_create_draft");
  EXPECT_TRUE(from_write.temp_accept_eligible);
  EXPECT_TRUE(from_write.upload_forced);
  EXPECT_EQ(from_write.write_content_flags, write.write_content_flags);

  ReadCardPrompt read;
  read.pdf_bytes = "%PDF";
  read.pii_categories = std::vector<std::string>{IP};
  read.visibility = PreviewFields{{"Body", "allow"}};
  read.new_info = PreviewFields{{"Sender", "ana"}};
  read.layout = "wide";
  // The read prompt sets other fields than the write prompt, and each must arrive unchanged; the
  // visibility verdicts are still raw here, since the sentences are made later by
  // card_stack_inputs.
  const CardContent from_read = card_content_from(read);
  EXPECT_TRUE(from_read.is_read);
  EXPECT_EQ(from_read.pdf_bytes, "%PDF");
  EXPECT_EQ(from_read.pii_categories, read.pii_categories);
  EXPECT_EQ(from_read.visibility, read.visibility);
  EXPECT_EQ(from_read.new_info, read.new_info);
  EXPECT_EQ(from_read.layout, "wide");
}

TEST(CardContent, NarrowWriteCardCarriesItsDetailsText) {
  WriteCardPrompt prompt;
  prompt.title = "Update Gmail Filter";
  prompt.preview = {{"Filter ID", "f1"}};
  prompt.details_text = "Gmail has no filter-update API: this deletes the existing filter (id: f1).";
  prompt.tool = "gmail_update_filter";
  // The prompt leaves the layout at its default. The test is about the narrow layout, so it stops
  // here if that default ever changes instead of passing for another one.
  ASSERT_EQ(prompt.layout, NARROW);
  const std::string document = build_card_html(card_content_from(prompt));
  // The text has no characters that HTML escaping changes, which is why it can be compared in its
  // raw form.
  EXPECT_THAT(document, HasSubstr("<div class=\"cv-details\">" + prompt.details_text + "</div>"));
}

TEST(CardContent, CardDocumentCarriesThePaneAndRefusesUnknownLayouts) {
  CardContent content;
  content.title = "Read <b>mail</b>";
  content.is_read = true;
  content.layout = std::string(WIDE);
  // Three words are 0.9 s, so the document shows 1 sec.
  content.details_text = "pane words here";
  const std::string document = build_card_html(content);
  EXPECT_THAT(document, HasSubstr("pane words here"));
  EXPECT_THAT(document, HasSubstr("Preview (~1 sec read)"));
  EXPECT_THAT(document, HasSubstr("Read &lt;b&gt;mail&lt;/b&gt;"));
  EXPECT_TRUE(extract_csp_nonce(document).has_value());

  // An unknown layout is refused with an exception; there is no silent fallback to one of the
  // known layouts.
  content.layout = "sideways";
  EXPECT_THROW(build_card_html(content), InvalidValueError);
}

}  // namespace
}  // namespace corvane::web
