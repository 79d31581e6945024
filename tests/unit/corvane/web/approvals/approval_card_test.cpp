/*
 * Checks the approval card's HTML and its nonce helpers as plain text: nothing is rendered and no
 * script runs. Tests mostly start from card(), change the fields they care about, build the
 * document, and search either the whole text or the part content_of cuts out, where class names
 * from the stylesheet and script cannot match. Expected fragments are spelled out exactly, so a
 * change of attribute order or spacing in the builder fails here too. The views content_of returns
 * point into the built string, which must stay alive while they are searched.
 */
#include "corvane/web/approvals/approval_card.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "corvane/errors.hpp"
#include "corvane/web/approvals/approval_dialogs.hpp"
#include "corvane/web/http/approval_icons.hpp"
#include "corvane/web/approval_document_checks.hpp"

namespace corvane::web {
namespace {

using corvane::web::testing::content_of;
using corvane::web::testing::control_tags;
using corvane::web::testing::count_of;

// Made of letters, digits, an underscore and a hyphen, the characters a nonce may hold if
// extract_csp_nonce is to read it back. Being fixed, it lets a test compare the nonce in the
// document with a known value.
constexpr std::string_view NONCE = "fixedNonce_123-abc";
// The two kicker tags are compared for equality with the whole opening tag, so an extra attribute
// or a changed style on a kicker fails the test, not just a missing class.
constexpr std::string_view WRITE_KICKER_TAG = R"h(<div class="card-kicker" style="color:var(--color-accent-2-700)">)h";
constexpr std::string_view PLAIN_KICKER_TAG = R"h(<div class="card-kicker">)h";

// Builds the inputs most tests start from. They carry a preview, a reason and disclosure rows for
// both kinds, so a write card that leaves out the disclosure section does so because of its kind
// and not for lack of rows. The layout is left at its default, which the tests below rely on being
// the narrow one.
CardStackInputs card(bool is_read) {
  CardStackInputs in;
  in.nonce = std::string(NONCE);
  in.title = "Send an email";
  in.is_read = is_read;
  in.preview = {{"To", "ann@example.com"}, {"Subject", "Plans"}};
  in.claude_reason = "The user asked for it";
  in.disclosure_rows = {{"Body", "Provided in full"}};
  return in;
}

// Holds copies, not views, so kickers can be kept after the document they were read from is gone.
struct Kicker {
  std::string tag;
  std::string text;
};

// Every kicker of the document's content in order, with its opening tag.
std::vector<Kicker> kickers(std::string_view content) {
  // The search text stops before the end of the tag, so it matches both the plain kicker and the
  // one with a style attribute. The first '>' after it ends the tag, and the next "</div>" ends
  // the text, which holds as long as a kicker contains no nested div.
  std::vector<Kicker> out;
  for (auto at = content.find("<div class=\"card-kicker\""); at != std::string_view::npos;
       at = content.find("<div class=\"card-kicker\"", at + 1)) {
    const auto tag_end = content.find('>', at) + 1;
    const auto text_end = content.find("</div>", tag_end);
    out.push_back({std::string(content.substr(at, tag_end - at)),
                   std::string(content.substr(tag_end, text_end - tag_end))});
  }
  return out;
}

// Drops the tags, so that order and presence of sections can be compared with a plain list of
// strings; the accent colours have a test of their own.
std::vector<std::string> kicker_texts(std::string_view content) {
  std::vector<std::string> texts;
  for (const Kicker& k : kickers(content)) texts.push_back(k.text);
  return texts;
}

// Reads the kickers in document order and compares the whole list, so a section that is missing,
// extra or out of place fails alike. The risk section is fed by pii_categories in the read cases
// and by write_content_flags in the write case.
TEST(ApprovalCard, SectionsAndKickersFollowTheCardKind) {
  struct Case {
    const char* name;
    bool is_read;
    // Applied to a fresh card() in each round, so a change made for one case cannot leak into the
    // next.
    std::function<void(CardStackInputs&)> adjust;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"read card with every section", true, [](CardStackInputs& in) { in.pii_categories = {"Email"}; },
       {"What Claude already knows", "Why Claude needs more data", "Possible PII detected",
        "What will be provided to Claude"}},
      {"write card never shows section 3", false, [](CardStackInputs& in) { in.write_content_flags = {"Phone"}; },
       {"Action to perform", "Why Claude is doing this", "Possible PII detected"}},
      {"read card without preview or reason starts with the risk card", true,
       [](CardStackInputs& in) {
         in.preview.clear();
         in.claude_reason.clear();
         in.pii_categories = {"Email"};
       },
       {"Possible PII detected", "What will be provided to Claude"}},
      {"read card without preview, reason or risk starts with section 3", true,
       [](CardStackInputs& in) {
         in.preview.clear();
         in.claude_reason.clear();
       },
       {"What will be provided to Claude"}},
      {"write card with nothing to show", false,
       [](CardStackInputs& in) {
         in.preview.clear();
         in.claude_reason.clear();
       },
       {}},
      {"read card without disclosure rows", true, [](CardStackInputs& in) { in.disclosure_rows.clear(); },
       {"What Claude already knows", "Why Claude needs more data"}},
      {"narrow write card shows its details under section 1", false,
       [](CardStackInputs& in) { in.details_text = "Filter will be replaced."; },
       {"Action to perform", "Details", "Why Claude is doing this"}},
      {"narrow write card without preview still shows its details", false,
       [](CardStackInputs& in) {
         in.preview.clear();
         in.details_text = "Filter will be replaced.";
       },
       {"Details", "Why Claude is doing this"}},
      {"narrow read card shows no details block", true,
       [](CardStackInputs& in) { in.details_text = "The event's description"; },
       {"What Claude already knows", "Why Claude needs more data", "What will be provided to Claude"}},
      {"wide write card keeps its details in the pane", false,
       [](CardStackInputs& in) {
         in.layout = std::string(WIDE);
         in.details_text = "Draft body";
       },
       {"Action to perform", "Why Claude is doing this"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CardStackInputs in = card(c.is_read);
    c.adjust(in);
    // Kept in a named string because content is a view into it and is used until the end of the
    // round.
    const std::string doc = build_card_stack_html(in);
    const std::string_view content = content_of(doc);
    EXPECT_EQ(kicker_texts(content), c.expected);
    // Nothing but the header precedes the first section.
    const auto first_section = content.find("<section");
    // "</div>\n" is 7 characters long, so its last start before the first section plus 7 must land
    // exactly on "<section". Anything placed between the header and that section would move the
    // two apart. A case that expects no kickers must have no section at all, so there is no offset
    // to compare.
    if (!c.expected.empty()) {
      EXPECT_EQ(content.rfind("</div>\n", first_section) + 7, first_section);
      EXPECT_LT(content.find("<div class=\"cv-head\">"), first_section);
    } else {
      EXPECT_EQ(first_section, std::string_view::npos);
    }
  }
}

TEST(ApprovalCard, WriteCardKickersTakeTheWriteAccent) {
  CardStackInputs write = card(false);
  // The temporary document lives until the end of this statement, and the kickers own their
  // strings, so using them afterwards is sound. The sizes are asserted first because the loop
  // would pass without checking anything if the list were empty.
  const auto write_kickers = kickers(content_of(build_card_stack_html(write)));
  ASSERT_EQ(write_kickers.size(), 2u);
  for (const Kicker& k : write_kickers) EXPECT_EQ(k.tag, WRITE_KICKER_TAG) << k.text;

  const auto read_kickers = kickers(content_of(build_card_stack_html(card(true))));
  ASSERT_EQ(read_kickers.size(), 3u);
  for (const Kicker& k : read_kickers) EXPECT_EQ(k.tag, PLAIN_KICKER_TAG) << k.text;
}

// Both kinds are checked for their own pill and rail colour and for the absence of the other
// kind's word. The closing bracket after "Read</span>" text and the "-2" in the write colour names
// keep the two sets of strings from matching each other.
TEST(ApprovalCard, PillAndRailShowTheCardKind) {
  const std::string read = build_card_stack_html(card(true));
  EXPECT_NE(read.find(R"h(<span class="cv-pill" style="background:var(--color-accent-100);)h"
                      R"h(color:var(--color-accent-700)">Read</span>)h"),
            std::string::npos);
  EXPECT_NE(read.find("inset 6px 0 0 var(--color-accent-500)"), std::string::npos);
  EXPECT_EQ(read.find(">Write</span>"), std::string::npos);

  const std::string write = build_card_stack_html(card(false));
  EXPECT_NE(write.find(R"h(<span class="cv-pill" style="background:var(--color-accent-2-100);)h"
                       R"h(color:var(--color-accent-2-700)">Write</span>)h"),
            std::string::npos);
  EXPECT_NE(write.find("inset 6px 0 0 var(--color-accent-2-500)"), std::string::npos);
  EXPECT_EQ(write.find(">Read</span>"), std::string::npos);
}

TEST(ApprovalCard, HeaderShowsIconsOnlyWhenGiven) {
  CardStackInputs in = card(true);
  in.seen_count_text = "Seen 3 times";
  in.connector_icon_data_uri = icon_data_uri(connector_icon_path("gmail"));
  in.shield_icon_data_uri = icon_data_uri(shield_icon_path());
  // Stops the test here if the icon could not be loaded, so the header is not blamed for an image
  // that was never there.
  ASSERT_FALSE(in.connector_icon_data_uri.empty());
  std::string doc = build_card_stack_html(in);
  std::string_view content = content_of(doc);
  EXPECT_NE(content.find("<h1 class=\"cv-kicker\"><img src=\"" + in.connector_icon_data_uri +
                         "\" width=\"20\" height=\"20\" alt=\"\">Corvane</h1>"),
            std::string_view::npos);
  EXPECT_NE(content.find("<img class=\"cv-head-shield\" src=\"" + in.shield_icon_data_uri + "\""),
            std::string_view::npos);
  EXPECT_NE(content.find("<div class=\"card-meta\">Seen 3 times</div>"), std::string_view::npos);

  // A connector without an icon file: the header goes without an image.
  in.connector_icon_data_uri = icon_data_uri(connector_icon_path("no_such_connector"));
  in.shield_icon_data_uri.clear();
  in.seen_count_text.clear();
  doc = build_card_stack_html(in);
  // The view has to be taken again after doc is reassigned, since the old one referred to the
  // previous text.
  content = content_of(doc);
  EXPECT_EQ(content.find("<img"), std::string_view::npos);
  EXPECT_NE(content.find("<h1 class=\"cv-kicker\">Corvane</h1>"), std::string_view::npos);
  // Looks for the class together with the start of the seen line, because the line under the
  // stated reason uses card-meta as well and is still on this card.
  EXPECT_EQ(content.find("card-meta\">Seen"), std::string_view::npos);
}

// The same inputs are built twice with only the layout changed, so the differences found come from
// the layout. The narrow card must drop the pane's kicker and body without an error, even though
// both are set.
TEST(ApprovalCard, NarrowIgnoresThePreviewPaneAndWideShowsIt) {
  CardStackInputs in = card(true);
  in.preview_kicker = "Message preview";
  // This is markup rather than text: the card inserts it unescaped, unlike the text fields, so
  // whoever fills it in must have escaped the values inside.
  in.preview_body_html = "<div class=\"cv-md\"><p>Body <mark class=\"cv-pii-hit\">ann</mark></p></div>";

  const std::string narrow = build_card_stack_html(in);
  const std::string_view narrow_content = content_of(narrow);
  EXPECT_EQ(narrow_content.find("Message preview"), std::string_view::npos);
  EXPECT_EQ(narrow_content.find("cv-md"), std::string_view::npos);
  EXPECT_EQ(narrow_content.find("cv-wide"), std::string_view::npos);
  EXPECT_NE(narrow.find("width:min(610px,100%)"), std::string::npos);
  EXPECT_EQ(count_of(narrow_content, "cv-scroll-region"), 1u);

  in.layout = std::string(WIDE);
  const std::string wide = build_card_stack_html(in);
  const std::string_view wide_content = content_of(wide);
  EXPECT_NE(wide.find("width:min(980px,100%)"), std::string::npos);
  const auto left = wide_content.find("<div class=\"cv-wide-left");
  const auto right = wide_content.find("<div class=\"cv-wide-right");
  ASSERT_NE(left, std::string_view::npos);
  ASSERT_NE(right, std::string_view::npos);
  // Ties the columns to their content by position: the left column opens before the first section,
  // and the last section comes before the right column opens.
  EXPECT_LT(left, wide_content.find("What Claude already knows"));
  EXPECT_LT(wide_content.find("What will be provided to Claude"), right);
  // The pane holds the kicker, then the fragment exactly as given.
  EXPECT_NE(wide_content.find("<div class=\"card-kicker\">Message preview</div>" + in.preview_body_html, right),
            std::string_view::npos);
}

// The line break stays a plain newline in the output instead of turning into a tag, while angle
// brackets and the ampersand become entities.
TEST(ApprovalCard, DetailsBlockKeepsTheWholeTextEscaped) {
  CardStackInputs in = card(false);
  in.details_text = "Gmail has no filter-update API.\nThe replacement <b>will</b> have a new id & name.";
  const std::string doc = build_card_stack_html(in);
  const std::string_view content = content_of(doc);
  EXPECT_NE(content.find("<div class=\"cv-details\">Gmail has no filter-update API.\nThe replacement "
                         "&lt;b&gt;will&lt;/b&gt; have a new id &amp; name.</div>"),
            std::string_view::npos);
  EXPECT_LT(content.find("Action to perform"), content.find("cv-details"));
}

// The layout name must match exactly. An empty string does not fall back to the default, and a
// different case or a trailing space is not forgiven: the builder throws instead of drawing a card
// in some other layout.
TEST(ApprovalCard, UnknownLayoutIsRefused) {
  for (const char* layout : {"", "Wide", "medium", "narrow "}) {
    SCOPED_TRACE(layout);
    CardStackInputs in = card(true);
    in.layout = layout;
    EXPECT_THROW(build_card_stack_html(in), InvalidValueError);
  }
}

// A read card takes its risk categories from pii, a write card from flags, and each has its own
// wording and colours. With upload_forced set, the write card switches to the wording and colours
// of the read card, which is why the first and third cases share them.
TEST(ApprovalCard, RiskCardVariants) {
  struct Case {
    const char* name;
    std::vector<std::string> pii;
    std::vector<std::string> flags;
    bool forced;
    std::string message;
    std::string colours;
    std::string tag_background;
  };
  const std::string review = "background:var(--color-accent-2-100);border-color:var(--color-accent-2-300);"
                             "color:var(--color-accent-2-800)";
  const std::vector<Case> cases = {
      {"read", {"Email", "Phone"}, {}, false, "Review carefully before approving", review, "--color-accent-2-200"},
      {"write", {}, {"Phone", "IBAN"}, false, "This message appears to contain",
       "background:var(--pii-w-bg);border-color:var(--pii-w-border);color:var(--pii-w-ink)", "--pii-w-tagbg"},
      {"write forced", {}, {"Phone", "IBAN"}, true, "Review carefully before approving", review,
       "--color-accent-2-200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The kind follows from the case: categories in pii make it a read card, an empty list makes
    // it a write card.
    CardStackInputs in = card(c.pii.empty() ? false : true);
    in.pii_categories = c.pii;
    in.write_content_flags = c.flags;
    in.upload_forced = c.forced;
    const std::string doc = build_card_stack_html(in);
    const std::string_view content = content_of(doc);
    const auto risk = content.find("<section class=\"card\" style=\"" + c.colours + "\">");
    ASSERT_NE(risk, std::string_view::npos);
    // Cut at the section's closing tag, so the heading, message and tags found below belong to the
    // risk card and not to a later section.
    const std::string_view risk_card = content.substr(risk, content.find("</section>", risk) - risk);
    EXPECT_NE(risk_card.find(">Possible PII detected</div>"), std::string_view::npos);
    EXPECT_NE(risk_card.find("<div>\u26a0\ufe0f " + c.message + "</div>"), std::string_view::npos);
    // One tag per category, in the given order.
    const std::vector<std::string>& categories = c.pii.empty() ? c.flags : c.pii;
    // Zero is a usable start because the section's own opening tag stands there, so the first
    // category tag is found further in. For Phone and IBAN, Phone must be past 0 and IBAN past
    // Phone.
    std::size_t last = 0;
    for (const std::string& category : categories) {
      const auto at = risk_card.find("<span class=\"tag\" style=\"background:var(" + c.tag_background + ")\">" +
                                     category + "</span>");
      ASSERT_NE(at, std::string_view::npos) << category;
      EXPECT_GT(at, last);
      last = at;
    }
  }
  // With neither list filled, the card has no risk section, rather than an empty one.
  const std::string none = build_card_stack_html(card(true));
  EXPECT_EQ(content_of(none).find("Possible PII detected"), std::string_view::npos);
}

// Rows that say where data goes come first, in their own style, and are cut
// only at three lines; every other row is clamped by its label. Each carries
// its whole value as tooltip and a "Show all" that the page reveals when the
// value does not fit.
TEST(ApprovalCard, DestinationsLeadAndEveryRowCanBeOpenedWhole) {
  // Destinations come in a field of their own, and the row for Description is a preview row; the
  // comparison of positions below shows that the first group is drawn ahead of the second.
  CardStackInputs in = card(true);
  in.destinations = {{"Forward to", "attacker@evil.example"}, {"Attendees", ""}};
  in.preview = {{"Description", "A long description"}, {"Subject", "Plans"}};
  const std::string doc = build_card_stack_html(in);
  const std::string_view content = content_of(doc);
  const auto forward = content.find(R"h(<div class="cv-kv cv-dest"><span>Forward to</span>)h"
                                    R"h(<span class="cv-value" title="attacker@evil.example" data-cv-clamp )h"
                                    R"h(style="-webkit-line-clamp:3">attacker@evil.example</span>)h"
                                    R"h(<button type="button" class="cv-more" hidden>Show all</button></div>)h");
  ASSERT_NE(forward, std::string_view::npos);
  // A row is never dropped for an empty value.
  EXPECT_NE(content.find(R"h(<div class="cv-kv cv-dest"><span>Attendees</span><span class="cv-value" title="" )h"
                         R"h(data-cv-clamp style="-webkit-line-clamp:3"></span>)h"),
            std::string_view::npos);
  const auto description = content.find(
      R"h(<div class="cv-kv"><span>Description</span><span class="cv-value" title="A long description" )h"
      R"h(data-cv-clamp style="-webkit-line-clamp:4">A long description</span>)h"
      R"h(<button type="button" class="cv-more" hidden>Show all</button></div>)h");
  ASSERT_NE(description, std::string_view::npos);
  EXPECT_LT(forward, description);
  // Subject has the default clamp of 2 lines, so its row carries no inline style, whereas
  // Description needs 4 and the destination rows 3, and these state it.
  EXPECT_NE(content.find(R"h(<div class="cv-kv"><span>Subject</span><span class="cv-value" title="Plans" )h"
                         R"h(data-cv-clamp>Plans</span><button type="button" class="cv-more" hidden>)h"),
            std::string_view::npos);
}

// Every text on the card reads as it is: a direction override or an
// invisible character in any value is marked, never drawn raw.
TEST(ApprovalCard, EveryValueIsShownWithItsHiddenCharactersMarked) {
  // Gives each of five fields a different character: a right-to-left override, a left-to-right
  // isolate, a zero-width space, a line separator and a soft hyphen. Since the characters differ,
  // a failure names the field that let one through.
  CardStackInputs in = card(false);
  in.title = "Title\u202e";
  in.destinations = {{"To", "ann@example.com\u2066"}};
  in.preview = {{"Subject", "Invoice\u200b"}};
  in.details_text = "Body\u2028text";
  in.claude_reason = "Because\u00ad";
  const std::string doc = build_card_stack_html(in);
  // Searches the whole document and not just the content, so the copy of the title in the title
  // element is covered, as are tooltips and accessible names.
  for (const std::string raw : {"\u202e", "\u2066", "\u200b", "\u2028", "\u00ad"}) {
    EXPECT_EQ(doc.find(raw), std::string::npos) << raw;
  }
  // The mark takes the character's place and shows its code point in upper-case hex, padded to
  // four digits: U+00AD, not U+AD. The text around it is kept, as "Body" and "text" on either side
  // of the mark show.
  for (const std::string mark : {"Title\u27e8U+202E\u27e9", "ann@example.com\u27e8U+2066\u27e9",
                                 "Invoice\u27e8U+200B\u27e9", "Body\u27e8U+2028\u27e9text",
                                 "Because\u27e8U+00AD\u27e9"}) {
    EXPECT_NE(doc.find(mark), std::string::npos) << mark;
  }
}

// Labels are matched exactly. "attendees" in lower case and "Description " with a trailing space
// are not recognised and get the default of 2 lines, as does an empty label.
TEST(ApprovalCard, LineClampPerLabel) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"Attendees", 3}, {"Participants", 3}, {"Effect", 3},  {"Description", 4},
      {"Subject", 2},   {"", 2},             {"attendees", 2}, {"Description ", 2},
  };
  for (const auto& [label, lines] : cases) {
    SCOPED_TRACE(label);
    EXPECT_EQ(line_clamp_for(label), lines);
  }
  EXPECT_EQ(DEFAULT_LINE_CLAMP, 2);
}

// The curly quotes are added around the visible text but not in the tooltip. The straight quotes
// belong to the reason itself and are escaped in both places; in the tooltip an unescaped one
// would end the attribute.
TEST(ApprovalCard, ReasonIsQuotedAndMarkedUnverified) {
  CardStackInputs in = card(true);
  in.claude_reason = "To \"check\" the date";
  const std::string doc = build_card_stack_html(in);
  EXPECT_NE(doc.find("<p class=\"cv-quote\" title=\"To &quot;check&quot; the date\">\u201cTo &quot;check&quot; the "
                     "date\u201d</p><div class=\"card-meta\">Claude\u2019s stated reason \u00b7 unverified</div>"),
            std::string::npos);
}

TEST(ApprovalCard, EveryTextValueIsEscaped) {
  // Contains the five characters that matter in HTML text and attributes: both angle brackets,
  // both kinds of quote and the ampersand.
  const std::string hostile = "<b>x</b>\"'&";
  const std::string escaped = "&lt;b&gt;x&lt;/b&gt;&quot;&#x27;&amp;";
  CardStackInputs in = card(true);
  // The wide layout is needed because the narrow one does not draw the pane kicker, and the count
  // below would be one short.
  in.layout = std::string(WIDE);
  in.title = hostile;
  in.seen_count_text = hostile;
  in.preview = {{hostile, hostile}};
  in.claude_reason = hostile;
  in.disclosure_rows = {{hostile, hostile}};
  in.pii_categories = {hostile};
  in.temp_accept_text = hostile;
  in.preview_kicker = hostile;
  in.accept_all_labels = {hostile};
  const std::string doc = build_card_stack_html(in);
  const std::string_view content = content_of(doc);
  EXPECT_EQ(content.find("<b>"), std::string_view::npos);
  EXPECT_EQ(content.find(hostile), std::string_view::npos);
  EXPECT_NE(content.find("<h2>" + escaped + "</h2>"), std::string_view::npos);
  // Title, seen line, two rows (label, tooltip, value), reason (tooltip and
  // quote), tag, caption, pane kicker, button label and accessible name.
  EXPECT_EQ(count_of(content, escaped), 15u);
  EXPECT_NE(doc.find("<title>" + escaped + " \u2014 Corvane</title>"), std::string::npos);
}

// A screen reader finds each decision document by its tab title, its level-1
// heading and one main landmark holding everything but the script.
TEST(ApprovalCard, DecisionDocumentsHaveTitleHeadingAndMain) {
  struct Case {
    const char* name;
    std::string document;
    std::string title;
  };
  const std::vector<Case> cases = {
      {"card", build_card_stack_html(card(true)), "Send an email \u2014 Corvane"},
      {"confirmation", build_confirmation_html({"Corvane \u2014 Confirm", {"Sure?"}, "Cancel", "Confirm"}),
       "Corvane \u2014 Confirm"},
      {"choice", build_choice_html({"Corvane", "Which site?", {"A", "B"}}), "Corvane"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& doc = c.document;
    EXPECT_NE(doc.find("<title>" + c.title + "</title>"), std::string::npos);
    EXPECT_EQ(count_of(doc, "<h1"), 1u);
    EXPECT_EQ(count_of(doc, "<main"), 1u);
    const auto main = doc.find("<body>\n<main class=\"cv-main\">");
    const auto main_end = doc.find("</main>");
    ASSERT_NE(main, std::string::npos);
    EXPECT_GT(doc.find("<h1"), main);
    // The backward search starts at the script tag, so an action name mentioned inside the script
    // is not taken for a control. The last real control must still lie before the end of main.
    EXPECT_LT(doc.rfind("data-cv-action=\"", doc.find("<script nonce=")), main_end);
    EXPECT_GT(doc.find("<script nonce="), main_end);
  }
}

// The caption is placed by comparing offsets: after the last section and before the button row.
TEST(ApprovalCard, GraceCaptionFollowsTheScrollRegion) {
  CardStackInputs in = card(true);
  in.temp_accept_text = "Further calls like this are allowed for a few minutes.";
  std::string doc = build_card_stack_html(in);
  std::string_view content = content_of(doc);
  const auto caption = content.find(">Further calls like this are allowed for a few minutes.</p>");
  ASSERT_NE(caption, std::string_view::npos);
  EXPECT_GT(caption, content.find("What will be provided to Claude"));
  EXPECT_LT(caption, content.find("cv-btn-row"));

  in.temp_accept_text.clear();
  doc = build_card_stack_html(in);
  // Searches for a paragraph with this class, because the line under the reason is a div with the
  // same class and remains.
  EXPECT_EQ(content_of(doc).find("<p class=\"card-meta\""), std::string_view::npos);
}

// Compares the end of the content as one string, which fixes the order, the nesting and the
// attributes of the buttons together. A single Always allow label sits beside Deny; two move to a
// row of their own above it.
TEST(ApprovalCard, ButtonRowShapes) {
  const std::string deny =
      R"h(<div class="cv-btn cv-btn-deny" role="button" aria-label="Deny" aria-disabled="true" )h"
      R"h(data-cv-action="deny">Deny</div>)h";
  // Allow once says it answers only to a click, as its description and as
  // the hint its focus shows.
  const std::string allow_once =
      R"h(<span class="cv-click-only"><div class="cv-btn cv-btn-primary" role="button" aria-label="Allow once" )h"
      R"h(aria-disabled="true" data-cv-action="accept" data-cv-primary aria-describedby="cv-click-hint">)h"
      R"h(Allow once</div><span class="cv-click-hint" id="cv-click-hint">Click to allow. Keys never approve )h"
      R"h(here: Enter and Space do nothing, Escape denies.</span></span>)h";
  // The choice is the label's zero-based position in accept_all_labels. With two labels the second
  // carries 1, so reordering the list changes which number goes with which label.
  auto always = [](const std::string& label, int choice) {
    return "<div class=\"cv-btn-link\" role=\"button\" aria-label=\"" + label +
           "\" aria-disabled=\"true\" data-cv-action=\"accept_all\" data-cv-choice=\"" + std::to_string(choice) +
           "\">" + label + "</div>";
  };
  struct Case {
    const char* name;
    std::vector<std::string> labels;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no Always allow", {},
       "<div class=\"cv-btn-row\"><div class=\"cv-btn-row-left\">" + deny + "</div>" + allow_once + "</div>"},
      {"one label beside Deny", {"Always allow for this file"},
       "<div class=\"cv-btn-row\"><div class=\"cv-btn-row-left\">" + deny + always("Always allow for this file", 0) +
           "</div>" + allow_once + "</div>"},
      {"two labels in a row above", {"Always allow this sender", "Always allow this label"},
       "<div class=\"cv-btn-row cv-btn-row-candidates\">" + always("Always allow this sender", 0) +
           always("Always allow this label", 1) + "</div>\n<div class=\"cv-btn-row\"><div class=\"cv-btn-row-left\">" +
           deny + "</div>" + allow_once + "</div>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CardStackInputs in = card(false);
    in.accept_all_labels = c.labels;
    const std::string doc = build_card_stack_html(in);
    const std::string_view content = content_of(doc);
    // The button row closes the main content.
    const std::string tail = c.expected + "\n</main>\n";
    // Must be an assert: the sizes are unsigned, so with content shorter than the tail the
    // subtraction below would wrap around and substr would throw.
    ASSERT_GE(content.size(), tail.size());
    EXPECT_EQ(content.substr(content.size() - tail.size()), tail);
    // The 2 stands for Deny and Allow once, which are there whatever the labels. The row
    // containers are divs too but carry no action, so control_tags skips them.
    EXPECT_EQ(control_tags(content).size(), c.labels.size() + 2);
    testing::expect_controls_start_disabled(content);
  }
}

// Uses the wide layout and both icons so that the check on image sources has images to look at.
// Reading the nonce back from the finished text shows that the builder and extract_csp_nonce agree
// on the form of the script tag.
TEST(ApprovalCard, DocumentIsSelfContainedUnderOneNonce) {
  CardStackInputs in = card(true);
  in.layout = std::string(WIDE);
  in.connector_icon_data_uri = icon_data_uri(connector_icon_path("slack"));
  in.shield_icon_data_uri = icon_data_uri(shield_icon_path());
  const std::string doc = build_card_stack_html(in);
  testing::expect_self_contained(doc, NONCE);
  EXPECT_EQ(extract_csp_nonce(doc), std::string(NONCE));
  // Escape gives the card's safe answer.
  EXPECT_NE(doc.find("var ESCAPE_ACTION = \"deny\";"), std::string::npos);
}

// A missing nonce and an empty one are treated alike: the builder makes a new one. The set would
// hold a single entry if both documents had been given the same value.
TEST(ApprovalCard, FreshNonceWhenNoneIsGiven) {
  std::set<std::string> seen;
  for (std::optional<std::string> given : {std::optional<std::string>(), std::optional<std::string>("")}) {
    CardStackInputs in = card(true);
    in.nonce = given;
    const std::string doc = build_card_stack_html(in);
    const auto nonce = extract_csp_nonce(doc);
    ASSERT_TRUE(nonce);
    EXPECT_EQ(nonce->size(), 24u);
    testing::expect_self_contained(doc, *nonce);
    seen.insert(*nonce);
  }
  EXPECT_EQ(seen.size(), 2u);
}

// A space, a quote, an equals sign and a non-ASCII letter are outside the characters
// extract_csp_nonce accepts. The builder throws on them, since a document built with such a value
// would not give its nonce back.
TEST(ApprovalCard, NonceThatCannotBeRecoveredIsRefused) {
  for (const char* nonce : {"a b", "abc\"><script>", "abc=", "n\u00e9"}) {
    SCOPED_TRACE(nonce);
    CardStackInputs in = card(true);
    in.nonce = nonce;
    EXPECT_THROW(build_card_stack_html(in), InvalidValueError);
  }
}

// The tag must be lower case, carry the nonce as its sole attribute in double quotes, and be
// closed. A tag that fails these rules is passed over and the search goes on, so a good tag after
// a malformed one is still found; with two good tags the first wins.
TEST(ApprovalCard, ExtractCspNonceFindsOnlyTheExactScriptTag) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"plain tag", R"h(<p>x</p><script nonce="Ab_9-z">go()</script>)h", "Ab_9-z"},
      {"first of two", R"h(<script nonce="one"></script><script nonce="two">)h", "one"},
      {"style tag does not count", R"h(<style nonce="st"></style>)h", std::nullopt},
      {"no tag", "no script here", std::nullopt},
      {"empty value", R"h(<script nonce="">)h", std::nullopt},
      {"space in value", R"h(<script nonce="a b">)h", std::nullopt},
      {"second attribute", R"h(<script nonce="abc" async>)h", std::nullopt},
      {"attribute before", R"h(<script async nonce="abc">)h", std::nullopt},
      {"single quotes", R"h(<script nonce='abc'>)h", std::nullopt},
      {"padding character", R"h(<script nonce="abc=">)h", std::nullopt},
      {"upper-case tag", R"h(<SCRIPT nonce="abc">)h", std::nullopt},
      {"unterminated", R"h(<script nonce="abc)h", std::nullopt},
      {"malformed tag before a good one", R"h(<script nonce="a b"></script><script nonce="good">)h", "good"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_csp_nonce(c.text), c.expected);
  }
}

// The length and alphabet are what the builder and extract_csp_nonce depend on: these characters
// need no escaping in an attribute, and with no '=' padding a fresh nonce can be read back.
TEST(ApprovalCard, FreshNoncesAreUrlSafeAndDistinct) {
  const std::string a = new_csp_nonce();
  EXPECT_EQ(a.size(), 24u);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  EXPECT_NE(a, new_csp_nonce());
}

}  // namespace
}  // namespace corvane::web
