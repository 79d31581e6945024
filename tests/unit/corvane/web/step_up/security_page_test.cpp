// The /security document on its own: what it says about the principal and
// their passkeys, that every value it interpolates is escaped, and the two
// frames it can come in (standalone with a back link, or inside the shell).
#include "corvane/web/step_up/security_page.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "corvane/web/step_up/webauthn_js.hpp"

namespace corvane::web {
namespace {

// An empty part counts as found at position 0, so an assertion only says something when it passes
// a real fragment.
bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Dates are whole UTC days, rounded down. 1770854400 is exactly 20496 days of 86400 seconds, so a
// tenth of a second earlier must still print the day before. For -1.0, rounding toward zero would
// give day 0 and print 1970-01-01, so the case needs a true floor.
TEST(SecurityPage, EnrolmentDateInUtc) {
  const struct {
    const char* name;
    double created_at;
    // Empty text is the answer for a time that has no calendar date. The page then prints the word
    // Added with nothing after it, instead of failing.
    std::string expected;
  } CASES[] = {
      {"epoch", 0.0, "1970-01-01"},
      {"late in the day", 1770854399.9, "2026-02-11"},
      {"next day", 1770854400.0, "2026-02-12"},
      {"before the epoch", -1.0, "1969-12-31"},
      {"not a number", std::nan(""), ""},
      {"infinite", std::numeric_limits<double>::infinity(), ""},
      {"past the calendar", 1e20, ""},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(enrolment_date(c.created_at), c.expected);
  }
}

// The label falls back from the address to the display name and then to the id, skipping each one
// that is empty. The id comes last, so the final case still has something to show.
TEST(SecurityPage, PrincipalLabelAndScopeNotes) {
  EXPECT_EQ(principal_label({"id", "a@example.com", "Ann", false}), "a@example.com");
  EXPECT_EQ(principal_label({"id", "", "Ann", false}), "Ann");
  EXPECT_EQ(principal_label({"id", "", "", false}), "id");

  EXPECT_EQ(scope_note(StepUpScope::writes), "Required to approve a write.");
  EXPECT_EQ(scope_note(StepUpScope::writes_and_pii_reads),
            "Required to approve a write, or a read that detected personal data.");
  EXPECT_EQ(scope_note(StepUpScope::writes_and_reads), "Required to approve a write or a read.");
}

// Fills the text fields with markup or quotes, each aimed at the place where the page puts it:
// element text, a quoted attribute or a link. The other tests reuse this view, so changing a value
// here means changing the fragments they search for.
SecurityPageView hostile_view() {
  SecurityPageView view;
  // The address is left empty so that the display name, which carries the markup, becomes the
  // label that is rendered.
  view.principal = {"p", "", "<b>Eve</b>", false};
  // The leading quote and bracket would close the data-csrf attribute and its tag if they were
  // written out as they are.
  view.csrf = "\"><script>alert(1)</script>";
  view.nonce = "NONCE123";
  view.scope = StepUpScope::writes_and_reads;
  WebAuthnCredential synced;
  synced.credential_id = "id\"onclick=\"x";
  synced.label = "<img src=x onerror=alert(1)>";
  synced.backed_up = true;
  // This is 09:30 UTC on 2026-02-11, the date the standalone test looks for.
  synced.created_at = 1770802200.0;
  WebAuthnCredential bound;
  bound.credential_id = "plain-id";
  bound.label = "Laptop";
  // Not a number gives an empty date, which covers the row without one. This passkey also leaves
  // backed_up at its default, and the page must call it device-bound.
  bound.created_at = std::nan("");
  view.credentials = {synced, bound};
  view.dev_notice = "Override <on>";
  view.recent_mints = {{"Link for <you>", "2026-02-11 09:30:00 UTC"}};
  view.back_link = {"/x?a=1&b=2", "Back & forth"};
  return view;
}

// Both directions are needed: the first loop alone would also pass if the page dropped a value,
// and the second alone would pass if a raw copy stood beside the escaped one.
TEST(SecurityPage, EscapesEveryValue) {
  const auto page = render_security_page(hostile_view());
  for (const char* raw : {"<b>Eve</b>", "<script>alert(1)</script>", "id\"onclick", "<img src=x", "Override <on>",
                          "Link for <you>", "a=1&b=2", "Back & forth"}) {
    EXPECT_FALSE(contains(page, raw)) << raw;
  }
  for (const char* escaped : {"Signed in as &lt;b&gt;Eve&lt;/b&gt;.", "data-csrf=\"&quot;&gt;&lt;script&gt;",
                              "data-credential-id=\"id&quot;onclick=&quot;x\"", "&lt;img src=x onerror=alert(1)&gt;",
                              "<p class=\"flash err\">Override &lt;on&gt;</p>", "Link for &lt;you&gt;",
                              "<a href=\"/x?a=1&amp;b=2\">Back &amp; forth</a>"}) {
    EXPECT_TRUE(contains(page, escaped)) << escaped;
  }
}

// The view leaves nav_items unset, and that selects the document with its own title, head and main
// element.
TEST(SecurityPage, StandaloneDocument) {
  const auto page = render_security_page(hostile_view());
  for (const char* part :
       {"<title>Corvane -- Security</title>", "content=\"width=device-width", "<meta charset=\"utf-8\">",
        "<style nonce=\"NONCE123\">", "<script nonce=\"NONCE123\">", "Required to approve a write or a read.",
        "<span class=\"badge\">Synced</span>", "<span class=\"badge\">Device-bound</span>", "Added 2026-02-11<",
        "<span class=\"meta\">Added </span>", "id=\"cv-add-passkey\"", "id=\"cv-passkey-status\"",
        "id=\"cv-use-recovery-code\"", "id=\"cv-recovery-status\"", "<h2>Recent sign-ins</h2>"}) {
    EXPECT_TRUE(contains(page, part)) << part;
  }
  EXPECT_FALSE(contains(page, "No passkeys added yet."));
  // One script element holds the page script and the ceremony wrappers.
  const auto script = page.find("<script nonce=\"NONCE123\">");
  // The search starts one character past the first script tag, so finding nothing more means there
  // is no second one.
  EXPECT_EQ(page.find("<script", script + 1), std::string::npos);
  EXPECT_GT(page.find(std::string(cv_webauthn_js())), script);
  // The first and last closing tags are at the same position, so no script text closes the element
  // early.
  EXPECT_EQ(page.find("</script>"), page.rfind("</script>"));
  // Its one main landmark holds the whole page.
  EXPECT_TRUE(contains(page, "<body>\n<main>\n<div id=\"cv-security-page\""));
  EXPECT_TRUE(contains(page, "</div>\n</main>\n</body>"));
}

// Setting nav_items is all that moves the page into the shell. The title changes with it and the
// back link goes, while the page's own container and its nonce-bearing style remain.
TEST(SecurityPage, InsideTheShellWithoutTheBackLink) {
  auto view = hostile_view();
  view.nav_items = std::vector<NavItem>{{"passkeys", "Passkeys", "/security"}, {"settings", "Settings", "/settings"}};
  const auto page = render_security_page(view);
  EXPECT_TRUE(contains(page, "Corvane \u2014 Passkeys"));
  EXPECT_FALSE(contains(page, "Corvane -- Security"));
  EXPECT_FALSE(contains(page, "Back &amp; forth"));
  EXPECT_TRUE(contains(page, "id=\"cv-security-page\""));
  EXPECT_TRUE(contains(page, "<style nonce=\"NONCE123\">"));
  // The shell's main is the only one.
  EXPECT_EQ(page.find("<main"), page.rfind("<main"));
}

// The paragraph belongs to the recent sign-ins section, which is left out when there are no mints,
// so the view must carry one. The match runs from the opening tag to the closing one, so neither
// sentence can appear with extra text around it.
TEST(SecurityPage, RecentSignInsSayWhatALinkCanDoOnThisInstall) {
  struct Case {
    bool separated;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {true,
       "A link that can approve is only ever issued through Corvane's companion app -- if you see one here you did "
       "not ask for, treat this install as compromised."},
      {false,
       "This install is not privilege-separated, so every link it issues can approve, whether Corvane's companion "
       "app confirmed it or not -- if you see one here you did not ask for, treat this install as compromised."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.separated ? "separated" : "not separated");
    auto view = hostile_view();
    view.separated = c.separated;
    const auto page = render_security_page(view);
    EXPECT_TRUE(contains(page, "<p class=\"meta\">Every sign-in link this install has issued, and every one it "
                               "refused. " + c.sentence + "</p>"));
  }
}

// Apart from the principal the view keeps its defaults, so this also pins the default scope note
// and the default way back to /connect. With no notice and no mints, their blocks are left out
// entirely.
TEST(SecurityPage, EmptyListAndNoMints) {
  SecurityPageView view;
  view.principal = {"p", "", "", false};
  const auto page = render_security_page(view);
  EXPECT_TRUE(contains(page, "<div class=\"empty\">No passkeys added yet.</div>"));
  EXPECT_FALSE(contains(page, "Recent sign-ins"));
  EXPECT_FALSE(contains(page, "flash err"));
  EXPECT_TRUE(contains(page, "<a href=\"/connect\">Back to connections</a>"));
  EXPECT_TRUE(contains(page, "Required to approve a write, or a read that detected personal data."));
}

}  // namespace
}  // namespace corvane::web
