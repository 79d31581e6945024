// The settings page document: the embedded snapshot can never end its script
// element, the initial section, nonces on every element, the element order,
// and the update link that is dropped unless it is a safe address.
#include "corvane/web/settings/settings_page.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "corvane/errors.hpp"

namespace corvane::web {
namespace {

using nlohmann::ordered_json;

// Parses afresh on each call, so a test can alter its copy without touching another's. The update
// link is a plain https address that the page keeps, which lets tests compare the embedded state
// with the whole snapshot.
ordered_json sample_snapshot() {
  return ordered_json::parse(R"({
    "error": "",
    "general": {"pii_enabled": true, "update_available": true, "update_latest_version": "2.0.0",
                "update_release_url": "https://example.com/releases/2.0.0", "version": "1.0.0"},
    "connectors": [{"key": "gmail", "label": "Gmail", "icon": "gmail", "authed": false, "enabled": true,
                    "busy": false, "has_org": true, "auth_label": "Authenticate\u2026", "icon_data_uri": ""}],
    "telegram_auth": {"error": ""},
    "auto_accept": {"rules": [], "scope_groups": [], "connectors": []},
    "privacy": {"groups": [], "default_policy": {}, "categories": {}, "calendar_free_busy": true},
    "audit": {"log_level": "INFO", "log_file": "logs/corvane.log", "export_hint": "", "recent": []},
    "about": {"version": "1.0.0", "license": "Proprietary", "repo_url": "https://example.com"}
  })");
}

// HTML matches tag names without regard to case, so the counts run on lowered text to catch
// "</SCRIPT" too. The lambda takes unsigned char because std::tolower is undefined for negative
// char values, which non-ASCII bytes can be.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Case-sensitive, and the search resumes one character past the start of each match, so
// overlapping matches count: "aa" occurs twice in "aaa".
std::size_t count_of(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// The JSON a script assigns to `name`, up to the end of its element.
std::string assigned_json(const std::string& doc, const std::string& name) {
  const std::string start = "window." + name + " = ";
  const auto from = doc.find(start);
  if (from == std::string::npos) return {};
  // The first ";</script>" after the assignment ends the value, so a closing tag left unescaped
  // inside the JSON would cut it short and the caller's parse would fail.
  const auto to = doc.find(";</script>", from);
  // With `name` "s" the prefix is 11 characters long; found at 10 with the end marker at 23, it
  // gives the 2 characters from 21, such as "{}".
  return doc.substr(from + start.size(), to - from - start.size());
}

constexpr std::string_view NONCE = "AbCdEfGhIjKlMnOpQrStUvWx";

TEST(SettingsPage, HostileTextInTheSnapshotCannotEndTheScript) {
  // The escaped slash case holds a real backslash, which must come back as text and not be taken
  // for the page's own escaping.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"closing tag", "</script><script>alert(1)</script>"},
      {"upper case closing tag", "</SCRIPT><img src=x onerror=alert(1)>"},
      {"comment opener", "<!-- <script>"},
      {"escaped slash", "<\\/script>"},
      {"non-ASCII", "caf\xC3\xA9 \xE2\x80\x94 </script>"},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    ordered_json snapshot = sample_snapshot();
    snapshot["error"] = value;
    // The same text goes in at the top level and inside an array, so escaping has to reach nested
    // strings.
    snapshot["connectors"][0]["label"] = value;
    const std::string doc = settings_page_document(snapshot, NONCE, "connectors");
    // Three scripts (state, section, page), each closed exactly once.
    EXPECT_EQ(count_of(lower(doc), "</script"), 3u);
    // Inside a script, "<!--" followed by "<script" makes an HTML parser pass over the next
    // closing tag, so counting closing tags alone would not be enough.
    EXPECT_EQ(count_of(doc, "<!--"), 0u);
    // Escaping must be reversible: the parsed state equals the snapshot, hostile text included.
    EXPECT_EQ(ordered_json::parse(assigned_json(doc, "__cvInitialState")), snapshot);
  }
}

TEST(SettingsPage, InvalidUtf8IsReplacedRatherThanFailing) {
  ordered_json snapshot = sample_snapshot();
  // The byte 0xFF cannot occur in UTF-8. The JSON value stores it unchecked, and nlohmann's
  // default dump would throw on it when the page is written out.
  snapshot["error"] = std::string("bad \xFF byte");
  const std::string doc = settings_page_document(snapshot, NONCE);
  const auto state = ordered_json::parse(assigned_json(doc, "__cvInitialState"));
  // EF BF BD is U+FFFD, the replacement character, standing in for the one bad byte while the text
  // around it is kept.
  EXPECT_EQ(state["error"], "bad \xEF\xBF\xBD byte");
}

TEST(SettingsPage, InitialSectionIsSetOnlyWhenGiven) {
  struct Case {
    const char* name;
    std::string section;
    bool present;
  };
  const std::vector<Case> cases = {
      {"none", "", false},
      {"connectors", "connectors", true},
      {"hostile", "</script><script>alert(1)//", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string doc = settings_page_document(sample_snapshot(), NONCE, c.section);
    const std::string assigned = assigned_json(doc, "__cvInitialSection");
    if (!c.present) {
      EXPECT_EQ(doc.find("window.__cvInitialSection = "), std::string::npos);
      EXPECT_EQ(count_of(lower(doc), "</script"), 2u);
      // With no assignment the helper returned an empty string, which would throw if parsed below.
      continue;
    }
    EXPECT_EQ(ordered_json::parse(assigned), c.section);
    EXPECT_EQ(count_of(lower(doc), "</script"), 3u);
  }
}

TEST(SettingsPage, ElementsComeInOrderAndEachCarriesTheNonce) {
  const std::string doc = settings_page_document(sample_snapshot(), NONCE, "connectors");
  const std::vector<std::string> order = {"<title>Corvane Settings</title>", "<style nonce=", "<div id=\"app\"></div>",
                                          "window.__cvInitialState", "window.__cvInitialSection",
                                          "window.__cvRender"};
  std::size_t last = 0;
  for (const auto& marker : order) {
    SCOPED_TRACE(marker);
    const auto at = doc.find(marker);
    // Must stop here: npos is the largest size_t, so a missing marker would pass the order check
    // below.
    ASSERT_NE(at, std::string::npos);
    EXPECT_GE(at, last);
    last = at;
  }
  const std::string tagged = "nonce=\"" + std::string(NONCE) + "\"";
  // Equal counts mean that each opening tag carries exactly this nonce and no other attribute.
  EXPECT_EQ(count_of(doc, "<script"), count_of(doc, "<script " + tagged + ">"));
  EXPECT_EQ(count_of(doc, "<style"), count_of(doc, "<style " + tagged + ">"));
  EXPECT_EQ(count_of(doc, "<script"), 3u);
  EXPECT_EQ(count_of(doc, "<style"), 1u);
  // The design tokens come before the page's own rules.
  EXPECT_LT(doc.find("--color-accent:"), doc.find(".cvs-page{"));
}

// Every nonce attribute value in `doc`.
std::set<std::string> nonces_in(const std::string& doc) {
  // A set folds repeats together, so a size of 1 shows that all the nonces found in the document
  // agree.
  std::set<std::string> out;
  const std::string attr = " nonce=\"";
  for (auto at = doc.find(attr); at != std::string::npos; at = doc.find(attr, at + 1)) {
    const auto from = at + attr.size();
    out.insert(doc.substr(from, doc.find('"', from) - from));
  }
  return out;
}

TEST(SettingsPage, NonceIsFreshWhenNotGivenAndCheckedWhenGiven) {
  const auto first = nonces_in(settings_page_document(sample_snapshot()));
  ASSERT_EQ(first.size(), 1u);
  const std::string nonce = *first.begin();
  EXPECT_EQ(nonce.size(), 24u);
  EXPECT_TRUE(std::all_of(nonce.begin(), nonce.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_';
  }));
  // A second document must get a different nonce, so a value generated once and reused would fail
  // here.
  EXPECT_NE(nonces_in(settings_page_document(sample_snapshot())), first);
  // The quote would close the nonce attribute and let an onload attribute follow it, so the value
  // is refused with an exception rather than escaped.
  EXPECT_THROW(settings_page_document(sample_snapshot(), "bad\" onload=\"x"), InvalidValueError);
}

TEST(SettingsPage, UnsafeUpdateLinkIsNeverEmbedded) {
  struct Case {
    const char* name;
    ordered_json url;
    std::string expected;
  };
  // Browsers drop leading spaces and embedded tabs when they read an address, so those two
  // spellings would still run as javascript. A refused link becomes an empty string, even where
  // the value was the number 42.
  const std::vector<Case> cases = {
      {"https", "https://example.com/releases/2.0.0", "https://example.com/releases/2.0.0"},
      {"http", "http://example.com/r", "http://example.com/r"},
      {"javascript", "javascript:alert(1)", ""},
      {"mixed case javascript", " JavaScript:alert(1)", ""},
      {"tab inside the scheme", "java\tscript:alert(1)", ""},
      {"data", "data:text/html,<script>alert(1)</script>", ""},
      {"no scheme", "//evil.example/x", ""},
      {"unclosed IPv6 host", "https://[::1/x", ""},
      {"not text", 42, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ordered_json snapshot = sample_snapshot();
    snapshot["general"]["update_release_url"] = c.url;
    const auto page = settings_snapshot_for_page(snapshot);
    EXPECT_EQ(page["general"]["update_release_url"], c.expected);
    // Everything else is left as it was.
    ordered_json rest = page;
    // Putting the original link back must restore the snapshot exactly. Assigning to an existing
    // key keeps its place, which matters because ordered_json compares key order too.
    rest["general"]["update_release_url"] = c.url;
    EXPECT_EQ(rest, snapshot);
    // The document is built from the unfiltered snapshot, which shows that it applies the link
    // check itself and does not rely on the caller.
    const auto embedded =
        ordered_json::parse(assigned_json(settings_page_document(snapshot, NONCE), "__cvInitialState"));
    EXPECT_EQ(embedded["general"]["update_release_url"], c.expected);
  }
}

TEST(SettingsPage, SnapshotWithoutAnUpdateLinkPassesUnchanged) {
  // The link is missing at a different level in each case: no "general", a top level that is an
  // array, a "general" that is text, and a "general" object without the key. Adding an empty link
  // to any of them would break the equality.
  const std::vector<ordered_json> cases = {ordered_json::object(), ordered_json::array(),
                                           ordered_json{{"general", "x"}}, ordered_json{{"general", {{"a", 1}}}}};
  for (const auto& snapshot : cases) {
    SCOPED_TRACE(snapshot.dump());
    EXPECT_EQ(settings_snapshot_for_page(snapshot), snapshot);
  }
}

}  // namespace
}  // namespace corvane::web
