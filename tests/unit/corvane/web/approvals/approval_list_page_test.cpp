/*
 * Renders the approvals list page from JSON rows and checks the markup, the stylesheet and the
 * values embedded in its script. Rows mostly come from row() and pass through document(), which
 * fixes the nonce and the clock so that the output is predictable; page() then cuts the script off
 * where its templates would confuse a search. Small string scanners such as element_at, attribute
 * and layout stand in for an HTML parser and rely on well-nested div tags. One test starts from a
 * real registry instead, to tie the row format to what approvals report about themselves.
 */
#include "corvane/web/approvals/approval_list_page.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/approvals/approvals.hpp"
#include "corvane/clock.hpp"
#include "corvane/errors.hpp"
#include "corvane/call/principal.hpp"
#include "corvane/web/approvals/approval_card.hpp"
#include "corvane/web/http/approval_icons.hpp"

namespace corvane::web {
namespace {

using nlohmann::json;
using SystemClock = std::chrono::system_clock;

// Fixed so that tests can spell out the exact opening style and script tags.
constexpr std::string_view NONCE = "listNonce_123-abc";
// 2023-11-14T22:13:20Z.
const SystemClock::time_point NOW = SystemClock::time_point(std::chrono::seconds(1'700'000'000));
// The three escaped bytes are an em dash in UTF-8. The text is compared with what a registry
// approval reports and is also what row() puts into rows that are not batchable, so both uses must
// stay in step.
constexpr std::string_view PII_REASON =
    "This request needs its own PII confirmation \xE2\x80\x94 it can't be decided from the list.";
constexpr std::string_view CONFIRM_REASON =
    "This is a confirmation dialog, not an approval \xE2\x80\x94 it can't be decided from the list.";

// Moves on by one character after each hit, so overlapping matches count too: aa is found twice in
// aaa.
std::size_t count_of(std::string_view haystack, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + 1)) ++count;
  return count;
}

// The creation time lies exactly five minutes before NOW, which is why the rendered rows read 5m
// ago. A blocked reason is set only when the row is not batchable.
json row(std::string id, std::string connector, std::string operation_key, std::string gate_kind,
         bool batchable = true) {
  return {{"id", std::move(id)},
          {"kind", "card"},
          {"connector", std::move(connector)},
          {"tool", "tool_id"},
          {"tool_name", "Tool name"},
          {"gate_kind", std::move(gate_kind)},
          {"operation_key", std::move(operation_key)},
          {"summary", "A summary"},
          {"created_at", "2023-11-14T22:08:20.000000+00:00"},
          {"batchable", batchable},
          {"blocked_reason", batchable ? "" : std::string(PII_REASON)}};
}

std::string document(const json& rows, bool any_authed = true, std::string csrf = "csrf-value") {
  ListPageOptions options;
  options.csrf = std::move(csrf);
  options.nonce = std::string(NONCE);
  options.any_authed = any_authed;
  // A manual clock standing at NOW keeps the ages in the page independent of when the test runs.
  options.clock = std::make_shared<ManualClock>(0.0, NOW);
  return build_list_html(rows, options);
}

// The page's markup without its script, whose templates repeat the classes.
std::string page(const json& rows, bool any_authed = true) {
  const std::string html = document(rows, any_authed);
  // If the script tag is not found, find returns npos and the whole document is kept.
  return html.substr(0, html.find("\n<script nonce="));
}

// The element opening at `at` through its matching </div>.
std::string element_at(std::string_view html, std::size_t at) {
  // Counts nesting: each opening div adds one, each closing one takes one away, and the element
  // ends when the count returns to zero. For an outer div holding one inner div it goes 1, 2, 1,
  // 0. The offset must point at an opening div; npos makes substr throw, which fails the test.
  int depth = 0;
  std::size_t pos = at;
  while (true) {
    const auto open = html.find("<div", pos);
    const auto close = html.find("</div>", pos);
    // With no closing tag left the rest of the text is returned, so the loop also ends on
    // unbalanced markup.
    if (close == std::string_view::npos) return std::string(html.substr(at));
    if (open != std::string_view::npos && open < close) {
      ++depth;
      pos = open + 4;
    } else {
      --depth;
      pos = close + 6;
      if (depth == 0) return std::string(html.substr(at, pos - at));
    }
  }
}

std::vector<std::string> elements(std::string_view html, std::string_view opening) {
  std::vector<std::string> out;
  // The search resumes one character after each hit, not after the element, so nested matches are
  // returned as well. That is how rows inside a group appear among all rows of the page.
  for (auto at = html.find(opening); at != std::string_view::npos; at = html.find(opening, at + 1)) {
    out.push_back(element_at(html, at));
  }
  return out;
}

std::string attribute(std::string_view element, std::string_view name) {
  // The leading space makes the name match whole: asking for id does not hit data-approval-id. The
  // first match anywhere in the text wins, including one on a child element.
  const std::string key = " " + std::string(name) + "=\"";
  const auto at = element.find(key);
  // A marker distinct from the empty string, so a test can tell a missing attribute from an empty
  // one.
  if (at == std::string_view::npos) return "<absent>";
  const auto begin = at + key.size();
  return std::string(element.substr(begin, element.find('"', begin) - begin));
}

// The list container's top-level entries: each a row id, or the ids of a
// group in brackets.
std::vector<std::string> layout(std::string_view html) {
  const auto list = element_at(html, html.find("<div class=\"cv-list\""));
  std::vector<std::string> out;
  std::size_t pos = list.find('>') + 1;
  while (true) {
    const auto at = list.find("<div", pos);
    // The last six characters are the container's own closing tag, so no entry can begin there.
    if (at == std::string::npos || at >= list.size() - 6) break;
    const std::string entry = element_at(list, at);
    if (entry.rfind("<div class=\"cv-group\"", 0) == 0) {
      std::string ids = "[";
      for (const auto& r : elements(entry, "<div class=\"cv-row\"")) {
        // The string starts as a single bracket, so a length above one means an id is already
        // there and a space is due.
        ids += (ids.size() > 1 ? " " : "") + attribute(r, "data-approval-id");
      }
      out.push_back(ids + "]");
    } else {
      out.push_back(attribute(entry, "data-approval-id"));
    }
    // Jumps over the whole entry; stepping by less would report the divs inside it as further
    // entries.
    pos = at + entry.size();
  }
  return out;
}

std::string text_between(std::string_view html, std::string_view open, std::string_view close) {
  const auto at = html.find(open);
  if (at == std::string_view::npos) return "<absent>";
  const auto begin = at + open.size();
  // If the closing text is missing, the length becomes huge and substr returns everything up to
  // the end.
  return std::string(html.substr(begin, html.find(close, begin) - begin));
}

std::string script_of(std::string_view html) {
  const std::string tag = "<script nonce=\"" + std::string(NONCE) + "\">";
  // Ends at the first closing script tag, as a browser would, so a value that smuggled one in
  // would cut the result short.
  return text_between(html, tag, "</script>");
}

TEST(ApprovalListPage, RowFromApprovalCarriesTheRegistrysSummaryAndBatchability) {
  PendingApprovalRegistry registry({}, std::make_shared<ManualClock>(0.0, NOW));
  principal_scope scope(Principal{"local", "", "", false});
  CardRequest request;
  request.dedupe_key = "k1";
  request.connector = "gmail";
  request.tool = "gmail_read_message";
  request.gate_kind = "review";
  request.summary = "Read \"Plans\"";
  request.tool_name = "Read message";
  request.operation_key = "gmail.read_message";
  const auto card = registry.register_or_coalesce(request).first;
  // A new key keeps this request apart from the first card. Apart from that only the PII flag
  // changes, so the difference in batchability comes from the flag.
  request.dedupe_key = "k2";
  request.pii_forces_confirmation = true;
  const auto forced = registry.register_or_coalesce(request).first;
  const auto confirm = registry.register_confirm();

  const json card_row = row_from_approval(*card);
  // Equality alone would still hold if both sides changed together, so the fields that matter are
  // also checked against literal values below.
  EXPECT_EQ(card_row, json(card->to_summary_dict()));
  EXPECT_EQ(card_row["created_at"], "2023-11-14T22:13:20.000000+00:00");
  EXPECT_EQ(card_row["operation_key"], "gmail.read_message");
  EXPECT_EQ(card_row["batchable"], true);
  EXPECT_EQ(card_row["blocked_reason"], "");
  EXPECT_EQ(row_from_approval(*forced)["batchable"], false);
  EXPECT_EQ(row_from_approval(*forced)["blocked_reason"], PII_REASON);
  EXPECT_EQ(row_from_approval(*confirm)["blocked_reason"], CONFIRM_REASON);
  EXPECT_EQ(row_from_approval(*confirm)["operation_key"], "");
}

TEST(ApprovalListPage, GroupsBatchableRowsByConnectorAndOperationAtFirstAppearance) {
  // The order is mixed on purpose. A group stands where its first member was and pulls in later
  // ones, so drive2, last in the input, joins drive1 at the top. Gate kind plays no part: write1
  // joins the two reads. The pii row shares connector and operation but is not batchable, so it
  // stays outside.
  const json rows = json::array({
      row("drive1", "drive", "drive.write_file", "popup"),
      row("read1", "gmail", "gmail.read_message", "review"),
      row("pii", "gmail", "gmail.read_message", "review", false),
      row("write1", "gmail", "gmail.read_message", "popup"),
      row("other", "gmail", "gmail.send_message", "popup"),
      row("read2", "gmail", "gmail.read_message", "review"),
      row("drive2", "drive", "drive.write_file", "popup"),
  });
  const std::string html = page(rows);
  EXPECT_EQ(layout(html),
            (std::vector<std::string>{"[drive1 drive2]", "[read1 write1 read2]", "pii", "other"}));

  const auto groups = elements(html, "<div class=\"cv-group\"");
  ASSERT_EQ(groups.size(), 2u);
  // The label is the connector with a capital, the operation after its first dot with spaces for
  // underscores, and the number of grouped rows. The pii row is not counted, hence three.
  EXPECT_EQ(text_between(groups[1], "<span class=\"cv-group-label\">", "<"),
            "Gmail \xC2\xB7 read message \xC2\xB7 3");
  EXPECT_NE(groups[1].find("aria-label=\"Select all in this group\""), std::string::npos);
  // The group box carries the pair the script compares against each row's.
  const std::string box = text_between(groups[1], "<input type=\"checkbox\" class=\"cv-group-box\"", ">");
  // The text cut out above begins right after the class attribute, with a space, which the
  // attribute lookup needs.
  EXPECT_EQ(attribute(box, "data-connector"), "gmail");
  EXPECT_EQ(attribute(box, "data-operation-key"), "gmail.read_message");

  // The forced card stands alone, without a checkbox, giving its reason.
  const auto all_rows = elements(html, "<div class=\"cv-row\"");
  const auto pii = std::find_if(all_rows.begin(), all_rows.end(),
                                [](const auto& r) { return attribute(r, "data-approval-id") == "pii"; });
  // Must hold before the iterator is dereferenced below.
  ASSERT_NE(pii, all_rows.end());
  EXPECT_EQ(attribute(*pii, "data-batchable"), "0");
  EXPECT_EQ(pii->find("type=\"checkbox\""), std::string::npos);
  EXPECT_NE(pii->find("<p class=\"cv-reason\"><em>This request needs its own PII confirmation \xE2\x80\x94 it "
                      "can&#x27;t be decided from the list.</em></p>"),
            std::string::npos);
  // A lone batchable row keeps its checkbox but gets no group header.
  const auto other = std::find_if(all_rows.begin(), all_rows.end(),
                                  [](const auto& r) { return attribute(r, "data-approval-id") == "other"; });
  EXPECT_NE(other->find("aria-label=\"Select this approval\""), std::string::npos);
  EXPECT_EQ(attribute(*other, "data-batchable"), "1");
}

TEST(ApprovalListPage, GroupLabels) {
  struct Case {
    const char* name;
    std::string connector, operation_key, expected;
  };
  const std::vector<Case> cases = {
      {"verb after the first dot", "gmail", "gmail.read_message.v2", "Gmail \xC2\xB7 read message.v2 \xC2\xB7 2"},
      {"no dot keeps the whole key", "slack", "post_message", "Slack \xC2\xB7 post message \xC2\xB7 2"},
      {"no operation key", "drive", "", "Drive \xC2\xB7 2"},
      {"no connector", "", "x.list", "Unknown \xC2\xB7 list \xC2\xB7 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two rows are needed, since a lone row gets no header. Their gate kinds differ without
    // splitting the group.
    const std::string html =
        page(json::array({row("a", c.connector, c.operation_key, "review"), row("b", c.connector, c.operation_key, "popup")}));
    EXPECT_EQ(text_between(html, "<span class=\"cv-group-label\">", "<"), c.expected);
  }
}

TEST(ApprovalListPage, RowShowsMarkDirectionKickerTitleAndActionsInOrder) {
  json read = row("abc123", "gmail", "gmail.read_message", "review");
  const std::string html = page(json::array({read}));
  const std::string r = elements(html, "<div class=\"cv-row\"")[0];
  EXPECT_EQ(attribute(r, "data-tool"), "tool_id");
  EXPECT_NE(r.find("<span class=\"cv-pill cv-pill-read\">Read</span>"), std::string::npos);
  // From 22:08:20 to 22:13:20 is 300 seconds, shown as five minutes.
  EXPECT_EQ(text_between(r, "<span class=\"cv-kicker\">", "<"), "Tool name \xC2\xB7 Gmail \xC2\xB7 5m ago");
  EXPECT_EQ(text_between(r, "<div class=\"cv-title\">", "<"), "A summary");
  // Details, then Review, then Deny: the destructive control is farthest from Review.
  const auto details = r.find("data-details=\"abc123\"");
  const auto review = r.find("<a class=\"cv-btn cv-btn-review\" href=\"/approvals/abc123\"");
  const auto deny = r.find("data-deny=\"abc123\"");
  ASSERT_NE(details, std::string::npos);
  ASSERT_NE(review, std::string::npos);
  ASSERT_NE(deny, std::string::npos);
  EXPECT_LT(details, review);
  EXPECT_LT(review, deny);
  EXPECT_NE(r.find("data-select=\"abc123\""), std::string::npos);
  // The details holder starts hidden and empty; the rows passed in carry no preview fields.
  EXPECT_NE(r.find("<div class=\"cv-details\" hidden></div>"), std::string::npos);

  struct Case {
    const char* name;
    json changes;
    std::string title, pill, badge;
  };
  const std::vector<Case> cases = {
      {"write pill", {{"gate_kind", "popup"}}, "A summary", "cv-pill-write\">Write", "<absent>"},
      {"no pill for a dialog", {{"summary", ""}, {"gate_kind", ""}}, "Tool name", "<absent>", "<absent>"},
      {"card fallback", {{"summary", ""}, {"tool_name", ""}}, "Approval", "cv-pill-read\">Read", "<absent>"},
      {"dialog fallback", {{"summary", ""}, {"tool_name", ""}, {"kind", "choice"}}, "Confirmation",
       "cv-pill-read\">Read", "<absent>"},
      {"letter badge without an icon", {{"connector", "zeta"}}, "A summary", "cv-pill-read\">Read", "Z"},
      {"empty badge without a connector", {{"connector", ""}}, "A summary", "cv-pill-read\">Read", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json changed = read;
    // Only the keys named by the case are overwritten, in a fresh copy of the base row, so changes
    // do not pile up from case to case.
    changed.update(c.changes);
    const std::string h = page(json::array({changed}));
    EXPECT_EQ(text_between(h, "<div class=\"cv-title\">", "<"), c.title);
    // The cut starts inside the class attribute, so the expected text holds the rest of the class,
    // the closing quote and bracket, and the label. The absent marker means there is no pill at
    // all.
    EXPECT_EQ(text_between(h, "<span class=\"cv-pill ", "</span>"), c.pill);
    EXPECT_EQ(text_between(h, "<span class=\"cv-mark cv-badge\" aria-hidden=\"true\">", "<"), c.badge);
    // Each control names the row it acts on.
    for (const std::string text : {"Details", "Review \xE2\x86\x92", "Deny"}) {
      const auto end = h.find(">" + text + "<");
      ASSERT_NE(end, std::string::npos) << text;
      // The hit is the bracket that ends the opening tag, so searching backwards for the nearest
      // opening bracket yields the tag the label belongs to.
      const auto start = h.rfind('<', end);
      const std::string tag = h.substr(start, end - start);
      // Only the first word of the visible text enters the accessible name, so the arrow after
      // Review is dropped. Without a space, find returns npos and the whole word is used.
      EXPECT_EQ(attribute(tag, "aria-label"), text.substr(0, text.find(' ')) + ": " + c.title) << text;
    }
  }
}

TEST(ApprovalListPage, AgeTexts) {
  struct Case {
    const char* name;
    std::string created_at;
    std::string expected;
  };
  // Ages round down at each step. 58.1 seconds is still just now and 60 is one minute; 3599.5
  // seconds gives 59 minutes; 86399 seconds gives 23 hours. The +03:00 time is 20:13:20 in UTC,
  // two hours back. Text that is not a full, valid timestamp gives an empty age, not an error.
  const std::vector<Case> cases = {
      {"seconds ago", "2023-11-14T22:12:21.900000+00:00", "just now"},
      {"in the future", "2023-11-15T22:13:20+00:00", "just now"},
      {"one minute", "2023-11-14T22:12:20+00:00", "1m ago"},
      {"just under an hour", "2023-11-14T21:13:20.5+00:00", "59m ago"},
      {"one hour", "2023-11-14T21:13:20Z", "1h ago"},
      {"other offset", "2023-11-14T23:13:20+03:00", "2h ago"},
      {"just under a day", "2023-11-13T22:13:21+00:00", "23h ago"},
      {"days", "2023-11-11T22:13:20+00:00", "3d ago"},
      {"missing", "", ""},
      {"unreadable", "yesterday", ""},
      {"impossible date", "2023-02-30T10:00:00+00:00", ""},
      {"trailing junk", "2023-11-14T22:12:20+00:00x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(approval_age_text(c.created_at, NOW), c.expected);
  }
}

TEST(ApprovalListPage, HeadingCountsTheQueueAndItsComposition) {
  // A dialog row has no gate kind, so it counts towards the total but is neither a read nor a
  // write.
  json confirm = row("c", "", "", "", false);
  confirm["kind"] = "confirm";
  struct Case {
    const char* name;
    json rows;
    std::string expected;
  };
  // In the mixed case four rows are pending, yet one read and two writes make three; the dialog is
  // the rest. Kinds with a count of zero are left out, and an empty queue leaves the heading
  // empty.
  const std::vector<Case> cases = {
      {"empty", json::array(), ""},
      {"one read", json::array({row("a", "gmail", "g.r", "review")}), "1 approval pending \xC2\xB7 1 read"},
      {"mixed",
       json::array({row("a", "gmail", "g.r", "review"), row("b", "drive", "d.w", "popup"),
                    row("c", "drive", "d.w", "popup"), confirm}),
       "4 approvals pending \xC2\xB7 1 read \xC2\xB7 2 writes"},
      {"only dialogs", json::array({confirm, confirm}), "2 approvals pending"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_between(page(c.rows), "<h1 class=\"cv-list-heading\" id=\"cv-list-heading\">", "</h1>"), c.expected);
  }
}

TEST(ApprovalListPage, ToolbarOnlyWithRowsAndSelectAllDisabledWithoutBatchable) {
  const std::string with_rows = page(json::array({row("a", "gmail", "g.r", "review")}));
  const std::string toolbar = element_at(with_rows, with_rows.find("<div class=\"cv-toolbar\""));
  // The bracket directly after the label shows that no disabled attribute follows. The two action
  // buttons do start disabled, as nothing is selected yet.
  EXPECT_NE(toolbar.find("aria-label=\"Select all batchable approvals\">"), std::string::npos);
  EXPECT_NE(toolbar.find("id=\"cv-approve-selected\" disabled>Approve selected</button>"), std::string::npos);
  EXPECT_NE(toolbar.find("id=\"cv-deny-selected\" disabled>Deny selected</button>"), std::string::npos);
  EXPECT_EQ(text_between(toolbar, "id=\"cv-selected-count\" aria-live=\"polite\">", "<"), "");

  const std::string unbatchable = page(json::array({row("p", "gmail", "g.r", "review", false)}));
  EXPECT_NE(unbatchable.find("aria-label=\"Select all batchable approvals\" disabled>"), std::string::npos);
  // The closing quote ties the search to a class attribute, so a stylesheet rule for the same
  // class does not match.
  EXPECT_EQ(page(json::array()).find("cv-toolbar\""), std::string::npos);
}

TEST(ApprovalListPage, EmptyStatesFollowWhetherAnyConnectorIsAuthenticated) {
  struct Case {
    bool any_authed;
    std::string title, text, link;
  };
  const std::vector<Case> cases = {
      {true, "Nothing is waiting.", "Corvane is watching.", "<absent>"},
      {false, "Nothing is governed yet.",
       "Corvane sits between Claude and your real accounts. Until a connector is authenticated, there is nothing "
       "for it to hold back.",
       "/settings/connectors"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // The full document is used here because the script is read as well.
    const std::string html = document(json::array(), c.any_authed);
    const std::string list = element_at(html, html.find("<div class=\"cv-list\""));
    EXPECT_EQ(text_between(list, "<p class=\"cv-empty-title\">", "<"), c.title);
    EXPECT_EQ(text_between(list, "<p class=\"cv-empty-text\">", "<"), c.text);
    EXPECT_EQ(attribute(list, "href"), c.link);
    EXPECT_EQ(list.find(">Authenticate a connector</a>") != std::string::npos, !c.any_authed);
    // A live render of an empty list shows the same state the first paint chose.
    const std::string embedded = text_between(script_of(html), "var EMPTY_HTML = ", ";\n");
    // The embedded value is a JSON string, so parsing undoes its escapes. It is compared with the
    // inside of the list container: everything after its first closing bracket and before the six
    // characters of its end tag.
    EXPECT_EQ(json::parse(embedded).get<std::string>(),
              list.substr(list.find('>') + 1, list.size() - list.find('>') - 1 - 6));
  }
}

TEST(ApprovalListPage, IconRulesOncePerConnectorInSlugOrder) {
  // Gmail appears three times, once with a capital, and must share one rule. Zeta is a usable name
  // without an icon, and the name with a space is no slug at all.
  const json rows = json::array({row("1", "slack", "s.p", "popup"), row("2", "gmail", "g.r", "review"),
                                 row("3", "Gmail", "g.s", "review"), row("4", "drive", "d.w", "popup"),
                                 row("5", "zeta", "z.x", "popup"), row("6", "we ird", "w.x", "popup"),
                                 row("7", "gmail", "g.r", "review")});
  const std::string html = document(rows);
  const std::string style = text_between(html, "<style nonce=\"" + std::string(NONCE) + "\">", "</style>");
  std::vector<std::size_t> positions;
  for (const char* slug : {"drive", "gmail", "slack"}) {
    SCOPED_TRACE(slug);
    const std::string rule = ".cv-ico-" + std::string(slug) + "{background-image:url(\"" +
                             icon_data_uri(connector_icon_path(slug)) + "\")}";
    EXPECT_EQ(count_of(style, rule), 1u);
    positions.push_back(style.find(rule));
  }
  // The slugs are visited alphabetically, so rising offsets prove the order of the rules.
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
  // Counted over the whole document, so neither rows nor script carry a second copy of an image.
  EXPECT_EQ(count_of(html, "data:image/png;base64,"), 3u);
  EXPECT_EQ(count_of(style, "background-size:contain;background-repeat:no-repeat;background-position:center"), 1u);
  EXPECT_EQ(text_between(script_of(html), "var ICON_SLUGS = ", ";\n"), R"(["drive","gmail","slack"])");

  // Rows name classes; a connector without an icon, or whose name is no slug,
  // gets its letter.
  EXPECT_EQ(count_of(html, "<span class=\"cv-mark cv-ico cv-ico-gmail\" aria-hidden=\"true\"></span>"), 3u);
  EXPECT_EQ(count_of(html, "<span class=\"cv-mark cv-badge\" aria-hidden=\"true\">Z</span>"), 1u);
  EXPECT_EQ(count_of(html, "<span class=\"cv-mark cv-badge\" aria-hidden=\"true\">W</span>"), 1u);
}

TEST(ApprovalListPage, EscapesHostileRowValues) {
  json hostile = row("id\"><script>alert(1)</script>", "x\"><img src=x onerror=alert(2)>", "op.<b>", "popup");
  hostile["summary"] = "<script>alert(3)</script> & more";
  hostile["tool_name"] = "<i>tool</i>";
  hostile["tool"] = "t\" onclick=\"alert(4)";
  // The same row twice forms a group, so the label and the attributes of the group box are put to
  // the test too, not just the row.
  const std::string html = document(json::array({hostile, hostile}));
  for (std::string_view raw : {"<script>alert", "<img", "<b>", "<i>tool", "\" onclick=\""}) {
    EXPECT_EQ(html.find(raw), std::string::npos) << raw;
  }
  EXPECT_NE(html.find("&lt;script&gt;alert(3)&lt;/script&gt; &amp; more"), std::string::npos);
  EXPECT_NE(html.find("data-tool=\"t&quot; onclick=&quot;alert(4)\""), std::string::npos);
  // The link's id is percent-encoded as a path segment as well.
  EXPECT_NE(html.find("href=\"/approvals/id%22%3E%3Cscript%3Ealert(1)%3C%2Fscript%3E\""), std::string::npos);
  // Only the page's own script may open; the tags in the row values must all have become text.
  EXPECT_EQ(count_of(html, "<script"), 1u);
}

TEST(ApprovalListPage, EmbeddedJsonCannotCloseTheScript) {
  const std::string html = document(json::array(), true, "</script><script>alert(1)</script>");
  EXPECT_EQ(count_of(html, "</script>"), 1u);
  const std::string csrf = text_between(script_of(html), "var CSRF = ", ";\n");
  // Escaping the opening bracket is enough, because no tag can begin without it. Parsing gives
  // back the original token, so the script still sees the right value.
  EXPECT_EQ(csrf, R"("\u003c/script>\u003cscript>alert(1)\u003c/script>")");
  EXPECT_EQ(json::parse(csrf), "</script><script>alert(1)</script>");
}

TEST(ApprovalListPage, NonceOnStyleAndScriptAndBadInputRefused) {
  const std::string html = document(json::array({row("a", "gmail", "g.r", "review")}));
  EXPECT_EQ(count_of(html, "<style nonce=\"" + std::string(NONCE) + "\">"), 1u);
  EXPECT_EQ(count_of(html, "<script nonce=\"" + std::string(NONCE) + "\">"), 1u);
  EXPECT_NE(html.find("window.__cvRenderApprovals"), std::string::npos);

  // With no nonce in the options the builder makes one of 24 characters and uses it in the tags.
  const std::string fresh = build_list_html(json::array(), {});
  const auto nonce = extract_csp_nonce(fresh);
  ASSERT_TRUE(nonce.has_value());
  EXPECT_EQ(nonce->size(), 24u);
  EXPECT_EQ(count_of(fresh, "<style nonce=\"" + *nonce + "\">"), 1u);

  ListPageOptions bad;
  // A quote would end the attribute early, so such a nonce is refused with an exception instead of
  // being escaped.
  bad.nonce = "a\"b";
  EXPECT_THROW(build_list_html(json::array(), bad), InvalidValueError);
  EXPECT_THROW(build_list_html(json::object(), {}), InvalidValueError);
}

}  // namespace
}  // namespace corvane::web
