/*
 * Turns the plain text of confirmation and choice dialogs into HTML documents and checks them as
 * strings. Markup is searched in the part that content_of returns, while the title, some
 * stylesheet rules and the Escape setting are looked up in the whole document. The tests share no
 * mutable state and can run in any order. Besides layout, they pin down what happens to empty
 * lines, special characters and direction overrides, and that documents built from equal text
 * still differ in their nonce.
 */
#include "corvane/web/approvals/approval_dialogs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/web/approvals/approval_card.hpp"
#include "corvane/web/approval_document_checks.hpp"

namespace corvane::web {
namespace {

using corvane::web::testing::content_of;
using corvane::web::testing::control_tags;
using corvane::web::testing::count_of;

// The empty string between the two sentences is there on purpose: both the page and its preview
// must come out with two lines, not three.
ConfirmationText confirmation() {
  return {"Share personal data?", {"The reply contains an email address.", "", "Share it with Claude?"}, "Cancel",
          "Share"};
}

TEST(ApprovalDialogs, ConfirmationDropsEmptyLines) {
  const std::string doc = build_confirmation_html(confirmation());
  const std::string_view content = content_of(doc);
  EXPECT_NE(content.find("<h1 class=\"cv-kicker\">Corvane</h1>\n<h2>Share personal data?</h2>"),
            std::string_view::npos);
  // The two paragraphs must touch. An empty paragraph left over from the blank line would sit
  // between them and break the match.
  EXPECT_NE(content.find("<div class=\"cv-scroll-region cv-scroll\"><p>The reply contains an email address.</p>"
                         "<p>Share it with Claude?</p></div>"),
            std::string_view::npos);
  EXPECT_EQ(count_of(content, "<p>"), 2u);
  EXPECT_NE(doc.find("width:min(440px,100%)"), std::string::npos);
  EXPECT_NE(doc.find("padding:24px 28px"), std::string::npos);
}

TEST(ApprovalDialogs, ConfirmationButtons) {
  const std::string doc = build_confirmation_html(confirmation());
  const std::string_view content = content_of(doc);
  // The adjacent literals join into one string, so the whole button row must match without any
  // gap. Both buttons start disabled, and only the confirming one sits in the click-only wrapper,
  // tied to its hint by the id cv-click-hint.
  EXPECT_NE(content.find(
                R"h(<div class="cv-btn-row"><div class="cv-btn-row-left"><div class="cv-btn cv-btn-deny" )h"
                R"h(role="button" aria-label="Cancel" aria-disabled="true" data-cv-action="cancel">Cancel</div></div>)h"
                R"h(<span class="cv-click-only"><div class="cv-btn cv-btn-primary" role="button" aria-label="Share" )h"
                R"h(aria-disabled="true" data-cv-action="confirm" data-cv-primary aria-describedby="cv-click-hint">)h"
                R"h(Share</div><span class="cv-click-hint" id="cv-click-hint">Click to confirm. Keys never confirm )h"
                R"h(here: Enter and Space do nothing, Escape cancels.</span></span></div>)h"),
            std::string_view::npos);
  // The match above would still pass if another control stood elsewhere in the content; the count
  // rules that out.
  EXPECT_EQ(control_tags(content).size(), 2u);
  testing::expect_controls_start_disabled(content);
}

TEST(ApprovalDialogs, ChoiceRowsCarryTheirIndex) {
  const ChoiceText text{"Pick a site", "Which site should be used?", {"Main", "Archive", "Team"}};
  const std::string doc = build_choice_html(text);
  const std::string_view content = content_of(doc);
  EXPECT_NE(content.find("<h2>Pick a site</h2>\n<p>Which site should be used?</p>"), std::string_view::npos);
  const auto tags = control_tags(content);
  // Three options plus Cancel. The check is fatal because the loop below indexes the first three
  // tags.
  ASSERT_EQ(tags.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Indexes count from zero in the order of the options, so Archive, the second one, carries
    // data-cv-index 1.
    EXPECT_EQ(tags[i], "<div class=\"cv-choice-row\" role=\"button\" aria-label=\"" + text.options[i] +
                           "\" aria-disabled=\"true\" data-cv-action=\"choice\" data-cv-index=\"" + std::to_string(i) +
                           "\">");
  }
  // Cancel, with the default label, alone in the left group.
  EXPECT_NE(content.find(R"h(<div class="cv-btn-row"><div class="cv-btn-row-left"><div class="cv-btn cv-btn-deny" )h"
                         R"h(role="button" aria-label="Cancel" aria-disabled="true" data-cv-action="cancel">)h"
                         R"h(Cancel</div></div></div>)h"),
            std::string_view::npos);
  // No option is marked as the primary control, unlike Share in a confirmation.
  EXPECT_EQ(content.find("data-cv-primary"), std::string_view::npos);
  EXPECT_NE(doc.find("width:min(480px,100%)"), std::string::npos);
  EXPECT_NE(doc.find(".cv-choice-list{display:flex;flex-direction:column;gap:6px}"), std::string::npos);
  testing::expect_controls_start_disabled(content);
}

TEST(ApprovalDialogs, ChoiceWithoutOptionsShowsPromptAndCancel) {
  const std::string doc = build_choice_html({"Pick a site", "No sites were found.", {}, "Close"});
  const std::string_view content = content_of(doc);
  EXPECT_EQ(content.find("class=\"cv-choice-row\""), std::string_view::npos);
  EXPECT_NE(content.find("<p>No sites were found.</p>"), std::string_view::npos);
  const auto tags = control_tags(content);
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_NE(tags[0].find("data-cv-action=\"cancel\""), std::string::npos);
  EXPECT_NE(tags[0].find("aria-label=\"Close\""), std::string::npos);
}

TEST(ApprovalDialogs, TextsAreShownLiterally) {
  const std::string hostile = "<img src=x>\"'&";
  const std::string escaped = "&lt;img src=x&gt;&quot;&#x27;&amp;";
  struct Case {
    const char* name;
    std::string document;
    // Counted in the content only. In both cases the title and one line give two, and two labels
    // shown twice give four, so six. The option with the word hi lacks the full escaped text and
    // adds nothing.
    std::size_t occurrences;
  };
  const std::vector<Case> cases = {
      // title, the line, both labels as text and accessible name
      {"confirmation", build_confirmation_html({hostile, {hostile}, hostile, hostile}), 6},
      // title, prompt, the option and Cancel as text and accessible name
      {"choice", build_choice_html({hostile, hostile, {hostile, "Say \"hi\" < 3"}, hostile}), 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string_view content = content_of(c.document);
    EXPECT_EQ(content.find("<img"), std::string_view::npos);
    EXPECT_EQ(count_of(content, escaped), c.occurrences);
    EXPECT_NE(c.document.find("<title>" + escaped + "</title>"), std::string::npos);
  }
  EXPECT_NE(content_of(cases[1].document).find(">Say &quot;hi&quot; &lt; 3</div>"), std::string_view::npos);
}

// A rule or option text reads as it is: a direction override in it is marked.
TEST(ApprovalDialogs, HiddenCharactersInAnyTextAreMarked) {
  const std::string rlo = "a\u202eb";
  for (const std::string& document : {build_confirmation_html({rlo, {rlo}, "Cancel", "Confirm"}),
                                      build_choice_html({rlo, rlo, {rlo}, "Cancel"})}) {
    EXPECT_EQ(content_of(document).find("\u202e"), std::string_view::npos);
    // The override is replaced by its code point in angle brackets, between the untouched letters
    // a and b.
    EXPECT_NE(content_of(document).find("a\u27e8U+202E\u27e9b"), std::string_view::npos);
  }
}

// What the list row's Details show for a dialog: its title and the lines it
// shows, blank lines dropped as on the page.
TEST(ApprovalDialogs, PreviewSaysWhatTheDialogAsks) {
  EXPECT_EQ(dialog_preview(confirmation()),
            (PreviewFields{{"Dialog", "Share personal data?"},
                           {"Message", "The reply contains an email address.\nShare it with Claude?"}}));
  EXPECT_EQ(dialog_preview(ChoiceText{"Corvane", "Which site?", {"Main", "Archive"}}),
            (PreviewFields{{"Dialog", "Corvane"}, {"Question", "Which site?"}, {"Options", "Main\nArchive"}}));
}

TEST(ApprovalDialogs, EachDocumentHasItsOwnNonce) {
  // Two identical confirmations come first, so their differing nonces cannot be put down to
  // differing text.
  const std::vector<std::string> documents = {
      build_confirmation_html(confirmation()), build_confirmation_html(confirmation()),
      build_choice_html({"Pick", "Which?", {"A"}}),
  };
  std::vector<std::string> nonces;
  for (const std::string& doc : documents) {
    const auto nonce = extract_csp_nonce(doc);
    // Fatal, because the optional is dereferenced on the next lines.
    ASSERT_TRUE(nonce);
    EXPECT_EQ(nonce->size(), 24u);
    testing::expect_self_contained(doc, *nonce);
    // Escape gives the dialogs' safe answer.
    EXPECT_NE(doc.find("var ESCAPE_ACTION = \"cancel\";"), std::string::npos);
    nonces.push_back(*nonce);
  }
  EXPECT_NE(nonces[0], nonces[1]);
  EXPECT_NE(nonces[1], nonces[2]);
}

}  // namespace
}  // namespace corvane::web
