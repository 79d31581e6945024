/*
 * Checks the HTML document that wrap() builds around a page body, by searching the finished text.
 * Each test starts from the same ShellOptions, changes the few fields it is about and compares
 * exact pieces of markup. Small helpers cut the start tags, navigation links and script out of the
 * document, so that order, number and escaping can be compared as plain strings. No browser is
 * involved: what the scripts would do is judged by the text they contain.
 */
#include "corvane/web/http/page_shell.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/errors.hpp"
#include "corvane/web/approval_document_checks.hpp"

namespace corvane::web {
namespace {

using corvane::web::testing::count_of;

// Distinctive enough to be searched for, which one test uses to show that a document with a fresh
// nonce holds no trace of this one.
constexpr std::string_view NONCE = "shellNonce_123-abc";

// Fields not set here keep their defaults, and the tests lean on that: live updates are on, the
// navigation is the local set, and there is no banner, notice, principal or sign-out form.
ShellOptions options() {
  ShellOptions o;
  o.title = "Corvane \u2014 Approvals";
  o.active = "approvals";
  o.nonce = std::string(NONCE);
  return o;
}

// Every start tag of `name` ("<style", "<script") in the document.
std::vector<std::string> start_tags(std::string_view document, std::string_view name) {
  std::vector<std::string> tags;
  // Searching on from at + 1 finds the next tag without finding the same one again.
  for (auto at = document.find(name); at != std::string_view::npos; at = document.find(name, at + 1)) {
    // The tag is taken to end at the first '>', so this works only while no attribute value
    // contains one.
    tags.emplace_back(document.substr(at, document.find('>', at) - at + 1));
  }
  return tags;
}

// The navigation links as written, in order.
std::vector<std::string> nav_links(std::string_view document) {
  std::vector<std::string> links;
  // The searched text leaves the class attribute open, so it matches both "cv-shell-nav-item" and
  // "cv-shell-nav-item active".
  for (auto at = document.find("<a class=\"cv-shell-nav-item"); at != std::string_view::npos;
       at = document.find("<a class=\"cv-shell-nav-item", at + 1)) {
    // The 4 is the length of "</a>", which keeps the closing tag in the copied link.
    links.emplace_back(document.substr(at, document.find("</a>", at) + 4 - at));
  }
  return links;
}

// Returns the text from the first script tag up to its closing tag, or nothing when there is no
// script. The result is a view into the document, so the caller must keep the document in a
// variable for as long as it is used.
std::string_view script_of(std::string_view document) {
  const auto begin = document.find("<script");
  if (begin == std::string_view::npos) return {};
  return document.substr(begin, document.find("</script>", begin) - begin);
}

TEST(PageShell, NavigationSetsMarkTheActiveItem) {
  struct Case {
    std::string name;
    std::optional<std::vector<NavItem>> nav;
    std::string active;
    std::vector<std::string> expected;
  };
  // The active item is found by its id and not by its path: "passkeys" marks the link to
  // /security. An id that matches nothing leaves every link unmarked. In the last case the three
  // strings are id, label and path, and both label and path come out escaped.
  const std::vector<Case> cases = {
      {"local set by default",
       std::nullopt,
       "settings",
       {R"(<a class="cv-shell-nav-item" href="/approvals">Approvals</a>)",
        R"(<a class="cv-shell-nav-item active" aria-current="page" href="/settings">Settings</a>)"}},
      {"organisation set",
       org_nav_items(),
       "passkeys",
       {R"(<a class="cv-shell-nav-item" href="/approvals">Approvals</a>)",
        R"(<a class="cv-shell-nav-item" href="/connect">Connections</a>)",
        R"(<a class="cv-shell-nav-item active" aria-current="page" href="/security">Passkeys</a>)",
        R"(<a class="cv-shell-nav-item" href="/settings">Settings</a>)"}},
      {"no item active",
       std::nullopt,
       "elsewhere",
       {R"(<a class="cv-shell-nav-item" href="/approvals">Approvals</a>)",
        R"(<a class="cv-shell-nav-item" href="/settings">Settings</a>)"}},
      {"labels and paths escaped",
       std::vector<NavItem>{{"x", "<b>Tom & \"Jerry\"</b>", "/a?b=1&c='2'"}},
       "x",
       {R"(<a class="cv-shell-nav-item active" aria-current="page" href="/a?b=1&amp;c=&#x27;2&#x27;">)"
        R"(&lt;b&gt;Tom &amp; &quot;Jerry&quot;&lt;/b&gt;</a>)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = options();
    o.nav_items = c.nav;
    o.active = c.active;
    // Whole lists are compared, so an extra link or a changed order fails as well.
    EXPECT_EQ(nav_links(wrap("", o)), c.expected);
  }
}

TEST(PageShell, EscapesTitleAndPrincipalAndKeepsTheBodyAsGiven) {
  auto o = options();
  o.title = "<script>alert('t')</script>";
  o.principal_label = "ann <ann@example.com>";
  const std::string body = "<section id=\"page\"><b>already safe</b></section>";
  const std::string doc = wrap(body, o);

  EXPECT_NE(doc.find("<title>&lt;script&gt;alert(&#x27;t&#x27;)&lt;/script&gt;</title>"), std::string::npos);
  EXPECT_NE(doc.find("<span class=\"cv-shell-principal\">ann &lt;ann@example.com&gt;</span>"), std::string::npos);
  // The body goes in unescaped, so escaping the data inside it is up to whoever calls wrap(). The
  // title and the principal are escaped by wrap() itself.
  EXPECT_NE(doc.find("<main class=\"cv-shell-main\">\n<div class=\"cv-shell-content\">\n" + body + "\n</div>\n</main>"),
            std::string::npos);

  o.principal_label.clear();
  EXPECT_EQ(wrap(body, o).find("<span class=\"cv-shell-principal\">"), std::string::npos);
}

TEST(PageShell, DocumentPartsComeInOrderAndLoadNothingFromTheNetwork) {
  auto o = options();
  o.banner_html = "<strong>Passkey step-up is off.</strong>";
  o.dismissible_notice_html = "Rules were migrated.";
  o.dismissible_notice_key = "cv_notice_dismissed";
  const std::string doc = wrap("<p>body</p>", o);

  // Listed in the order they must appear. The loop below searches for each part only behind the
  // end of the one before, so moving a part in the document means moving it here.
  const std::vector<std::string_view> parts = {
      "<meta charset=\"utf-8\">",
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">",
      "<meta name=\"color-scheme\" content=\"light dark\">",
      "<link rel=\"icon\" type=\"image/png\" sizes=\"32x32\" href=\"data:image/png;base64,",
      "<title>",
      "<style nonce=",
      "--color-danger",  // the tokens stylesheet, embedded
      "<header class=\"cv-shell-header\">",
      "<span class=\"cv-shell-brand\">Corvane</span>",
      "<nav class=\"cv-shell-nav\"",
      "<div id=\"cv-shell-live\" class=\"cv-shell-live\" role=\"status\" aria-live=\"polite\"",
      "<span class=\"cv-shell-live-label\">connecting\u2026</span>",
      "</header>",
      // The strips sit inside the main landmark, before the page body.
      "<main class=\"cv-shell-main\">",
      "<div class=\"cv-shell-banner\" role=\"alert\"><strong>Passkey step-up is off.</strong></div>",
      "<div class=\"cv-shell-notice\" data-dismiss-key=\"cv_notice_dismissed\">",
      "<div class=\"cv-shell-content\">\n<p>body</p>\n</div>\n</main>",
      "<div id=\"cv-shell-toast\" class=\"cv-shell-toast\" role=\"status\"></div>",
      "<div id=\"cv-shell-announcer\" class=\"cv-shell-sr\" aria-live=\"polite\"",
      "<script nonce=",
      "new EventSource('/api/state/stream')",
      "</script>\n</body>\n</html>\n",
  };
  std::size_t at = 0;
  for (std::string_view part : parts) {
    SCOPED_TRACE(std::string(part));
    const auto found = doc.find(part, at);
    // Stops the test at the first missing part, because the searches after it would start from a
    // meaningless position.
    ASSERT_NE(found, std::string::npos);
    at = found + part.size();
  }
  // The doctype and its line break are 16 characters, and nothing may come before them.
  EXPECT_EQ(doc.substr(0, 16), "<!doctype html>\n");
  // These are the ways markup or a stylesheet would load something by address. The icon passes
  // because it is embedded as a data: URL.
  for (std::string_view network : {"http://", "https://", "url(", "@import", "src=\"/"}) {
    EXPECT_EQ(doc.find(network), std::string::npos) << network;
  }
}

TEST(PageShell, EveryStyleAndScriptCarriesTheNonce) {
  auto o = options();
  const std::string doc = wrap("", o);
  for (std::string_view element : {"<style", "<script"}) {
    const auto tags = start_tags(doc, element);
    // Has to be an ASSERT: front() on an empty list is undefined.
    ASSERT_EQ(tags.size(), 1u) << element;
    EXPECT_EQ(tags.front(), std::string(element) + " nonce=\"" + std::string(NONCE) + "\">");
  }

  // Without a nonce a fresh one is made, the same on both elements.
  o.nonce.clear();
  const std::string fresh = wrap("", o);
  const auto style = start_tags(fresh, "<style").at(0);
  const auto script = start_tags(fresh, "<script").at(0);
  // The opening <style nonce=" is 14 characters and the closing "> is 2, so a tag of 40 characters
  // leaves a nonce of 24.
  const std::string nonce = style.substr(14, style.size() - 16);
  EXPECT_EQ(nonce.size(), 24u);
  EXPECT_EQ(script, "<script nonce=\"" + nonce + "\">");
  EXPECT_EQ(fresh.find(NONCE), std::string::npos);
}

TEST(PageShell, BannerAndNoticeAppearOnlyWhenGiven) {
  auto o = options();
  const std::string plain = wrap("", o);
  EXPECT_EQ(plain.find("role=\"alert\""), std::string::npos);
  EXPECT_EQ(plain.find("<div class=\"cv-shell-notice\""), std::string::npos);

  o.dismissible_notice_html = "<em>Rules were migrated.</em>";
  o.dismissible_notice_key = "cv_\"odd\"<key>";
  const std::string doc = wrap("", o);
  // The key is escaped because it sits in an attribute, while the notice itself goes in as HTML,
  // as the kept <em> shows.
  EXPECT_NE(doc.find("<div class=\"cv-shell-notice\" data-dismiss-key=\"cv_&quot;odd&quot;&lt;key&gt;\">"
                     "<div class=\"cv-shell-notice-body\"><em>Rules were migrated.</em></div>"
                     "<button type=\"button\" class=\"cv-shell-notice-close\" aria-label=\"Dismiss\">\u00d7</button>"),
            std::string::npos);
}

TEST(PageShell, SignOutFormOnlyWhenGivenInsideTheHeader) {
  auto o = options();
  // An empty sign_out_csrf means no form; there is no separate switch for it.
  EXPECT_EQ(wrap("", o).find("action=\"/logout\""), std::string::npos);

  o.sign_out_csrf = "v\"al<ue>";
  const std::string doc = wrap("", o);
  const auto form = doc.find("<form class=\"cv-shell-signout\" method=\"post\" action=\"/logout\">"
                             "<input type=\"hidden\" name=\"csrf\" value=\"v&quot;al&lt;ue&gt;\">"
                             "<button type=\"submit\">Sign out</button></form>");
  ASSERT_NE(form, std::string::npos) << doc;
  // Being found before the closing header tag is what shows that the form sits in the header.
  EXPECT_LT(form, doc.find("</header>"));
  EXPECT_EQ(count_of(doc, "<form"), 1u);
  // The script that takes the form over runs under the page's nonce.
  const auto script = doc.rfind("<script nonce=\"" + std::string(NONCE) + "\">");
  ASSERT_NE(script, std::string::npos);
  EXPECT_NE(doc.find("form.cv-shell-signout", script), std::string::npos);
}

TEST(PageShell, NoticeWithoutKeyIsRefused) {
  auto o = options();
  o.dismissible_notice_html = "Something to dismiss.";
  // Written out because EXPECT_THROW would not look at the message. FAIL() covers the case where
  // nothing is thrown, and another type of exception fails the test by escaping it.
  try {
    wrap("", o);
    FAIL() << "wrap accepted a notice without a key";
  } catch (const InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "wrap(): dismissible_notice_html needs a dismissible_notice_key");
  }
}

TEST(PageShell, WithoutLiveUpdatesNothingIsLive) {
  auto o = options();
  o.live_updates = false;
  o.principal_label = "ann@example.com";
  o.nav_items = org_nav_items();
  // A notice is set on purpose: its markup must still appear although the document has no script
  // at all.
  o.dismissible_notice_html = "A notice.";
  o.dismissible_notice_key = "cv_notice";
  const std::string doc = wrap("<p>passkeys</p>", o);
  for (std::string_view absent : {"<script", "EventSource", "id=\"cv-shell-live\"", "__cvNotifPrompt", "/sw.js"}) {
    EXPECT_EQ(doc.find(absent), std::string::npos) << absent;
  }
  // The frame itself is all there.
  EXPECT_NE(doc.find("<div id=\"cv-shell-toast\""), std::string::npos);
  EXPECT_NE(doc.find("<div id=\"cv-shell-announcer\""), std::string::npos);
  EXPECT_NE(doc.find("data-dismiss-key=\"cv_notice\""), std::string::npos);
  // The stylesheet stays and keeps its nonce, as only the scripts depend on live_updates.
  EXPECT_EQ(count_of(doc, "<style nonce=\"" + std::string(NONCE) + "\">"), 1u);
}

TEST(PageShell, NotificationSettingsAreWrittenIntoTheScript) {
  struct Case {
    std::string name;
    bool enabled;
    std::string detail;
    std::string enabled_line;
    std::string detail_line;
  };
  const std::vector<Case> cases = {
      {"defaults", true, "minimal", "const ENABLED = true;", "const DETAIL = \"minimal\";"},
      {"off, detailed", false, "detailed", "const ENABLED = false;", "const DETAIL = \"detailed\";"},
      {"a value that would end the script", true, "</script><script>alert(1)//",
       "const ENABLED = true;", R"(const DETAIL = "\u003c/script>\u003cscript>alert(1)//";)"},
      {"quotes and a line break", true, "a\"b\nc", "const ENABLED = true;", R"(const DETAIL = "a\"b\nc";)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = options();
    o.notifications_enabled = c.enabled;
    o.notifications_detail = c.detail;
    const std::string doc = wrap("", o);
    const std::string_view script = script_of(doc);
    EXPECT_NE(script.find(c.enabled_line), std::string_view::npos);
    EXPECT_NE(script.find(c.detail_line), std::string_view::npos);
    // Counted over the whole document: a detail that broke out would add a second opening or
    // closing tag.
    EXPECT_EQ(count_of(doc, "</script>"), 1u);
    EXPECT_EQ(count_of(doc, "<script"), 1u);
  }
}

TEST(PageShell, ServiceWorkerAnswersNotificationClicks) {
  // The worker is only searched as text: it must handle the click on a notification and open the
  // approvals page.
  const std::string_view sw = service_worker_js();
  EXPECT_NE(sw.find("notificationclick"), std::string_view::npos);
  EXPECT_NE(sw.find("openWindow('/approvals')"), std::string_view::npos);
}

}  // namespace
}  // namespace corvane::web
