// The Confluence connector over a real client and the Atlassian fake: the
// tool table, the privacy filter on search excerpts and attachment lists,
// the page-read card with its Markdown body, the writes behind their cards,
// and the attachment download in both modes with its refusals.
#include "corvane/connectors/atlassian/confluence_connector.hpp"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <sstream>

#include "corvane/approvals/approval_record.hpp"
#include "corvane/connectors/field_order.hpp"
#include "corvane/connectors/scan_cases.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/org/download_staging.hpp"
#include "corvane/install/paths.hpp"
#include "corvane/policy/gate_fixture.hpp"
#include "corvane/privacy/privacy_filter.hpp"
#include "corvane/call/safe_errors.hpp"
#include "corvane/install/privilege_separation.hpp"
#include "corvane/connectors/installed_home.hpp"
#include "corvane/connectors/swapped_folder.hpp"
#include "corvane/content/html_tokenizer.hpp"
#include "corvane/connectors/scan_cases.hpp"
#include "fakes/atlassian_fake.hpp"
#include "fakes/rest_fake.hpp"

namespace corvane::connectors {
namespace {

namespace fs = std::filesystem;
using connector_testing::OrderCase;
using nlohmann::json;
using nlohmann::ordered_json;
using testing::TempDir;

// Request checks match on the start of the path, so this prefix alone covers every Confluence
// request, and "cloud-1" must equal the cloud id in the fixture's config.
constexpr const char* WIKI = "/ex/confluence/cloud-1/wiki/";

// Builds a page in space 100 at version 3, which makes 4 the first version an update can produce.
// The excerpt carries the title, so search tests can tell exactly which text the privacy filter
// replaced.
json page_resource(const std::string& id, const std::string& title, const std::string& body,
                   const std::string& author = "acc-author") {
  return {{"id", id},
          {"title", title},
          {"spaceId", "100"},
          {"authorId", author},
          {"createdAt", "2026-01-01T10:00:00.000Z"},
          {"version", {{"number", 3}, {"createdAt", "2026-01-02T10:00:00.000Z"}}},
          {"body", {{"storage", {{"value", body}, {"representation", "storage"}}}}},
          {"_links", {{"webui", "/spaces/ENG/pages/" + id}}},
          {"excerpt", "Secret excerpt of " + title}};
}

// The listed size is separate from the content, so a test can make the service claim one length
// and deliver another. It is taken as json and passed on as given.
json attachment(const std::string& id, const std::string& title, const std::string& type, json size,
                const std::string& content, const std::string& page = "1") {
  return {{"id", id}, {"title", title}, {"mediaType", type}, {"fileSize", std::move(size)},
          {"pageId", page}, {"content", content}};
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Runs a real connector and client against the fake, on top of the shared gate fixture that
// supplies the clock, the scripted cards and the audit entries. Tests call tools by name, as an
// assistant would, then compare three things: the result, the card shown and the requests that
// reached the service. Nothing here calls install(), so tests that expect a card do that first.
class ConfluenceConnectorTest : public policy::gate_testing::GateTest {
 protected:
  ConfluenceConnectorTest() {
    // The privacy filter is shared state outside the fixture, so it is reset before each test and
    // again in the destructor. Otherwise a policy set by one test would still apply in the next.
    init_privacy_filter(ordered_json::object());
    fake_.add_space({{"id", "100"}, {"key", "ENG"}, {"name", "Engineering"}, {"type", "global"}});
    fake_.add_page(page_resource("1", "Runbook", "<h1>Steps</h1><p>Restart the <b>service</b>.</p>"));
    // Both the body and the author are empty, for the fallbacks a card needs when there is nothing
    // to show.
    fake_.add_page(page_resource("2", "Blank", "", ""));
    fake_.add_attachment(attachment("a1", "notes.txt", "text/plain", 11, "first notes"));
    // Has the same name as a1 but other content and length, so a download by name shows which of
    // the two was picked.
    fake_.add_attachment(attachment("a2", "notes.txt", "text/plain", 12, "second notes"));
    // Listed as 5 bytes while 20 are delivered, which lets tests tell a decision made on the
    // listed size from one made on the bytes.
    fake_.add_attachment(attachment("a3", "data.bin", "application/octet-stream", 5, std::string(20, 'x')));
    const auto [access, refresh_token] = fake_.issue_tokens();
    json config = fake_.atlassian_section();
    config.update({{"access_token", access}, {"refresh_token", refresh_token}, {"cloud_id", "cloud-1"},
                   {"site_url", "https://example.atlassian.net"}});
    // Built without a token file, so these tests leave no stored tokens behind.
    auto client = std::make_shared<confluence::ConfluenceClient>(config);
    // "~" in a destination now means this temporary home, the same one that holds the data
    // directory used in the refusal tests.
    client->set_home_directory(env_.home.path());
    connector_ = std::make_shared<ConfluenceConnector>(client);
    connector_->set_clock(clock_);
    connector_->set_gate_runtime(runtime());
    // The connector is handed a plain pointer. The store is declared above connector_, so it is
    // destroyed after the fixture lets go of the connector.
    connector_->set_staging_store(&store_);
  }
  ~ConfluenceConnectorTest() override { init_privacy_filter(ordered_json::object()); }

  // Replaces the whole filter configuration: categories are allowed by default and only the named
  // one gets the given policy.
  static void privacy(const std::string& category, const std::string& policy) {
    init_privacy_filter(ordered_json{
        {"confluence_privacy", {{"default_policy", "allow"}, {"categories", {{category, policy}}}}}});
  }

  // Downloads through the tool call itself, so the gate, the card and the audit log take part just
  // as they do for an assistant.
  json download(const std::string& name, const std::string& destination, const std::string& page = "1") {
    return connector_->call("confluence_download_attachment",
                            json{{"page_id", page}, {"attachment_name", name}, {"destination_dir", destination}});
  }

  // Counts fetches of attachment content. The redirect target lies under another path,
  // "/__media/", so one download counts once and not twice.
  std::size_t downloads() const {
    return rest_.requests_to("GET", std::string(WIKI) + "rest/api/content/").size();
  }

  InstalledHome env_;
  fakes::RestFake rest_;
  fakes::AtlassianFake fake_{rest_};
  // Shares the test clock with the connector, so both see the same time.
  DownloadStagingStore store_{clock_};
  std::shared_ptr<ConfluenceConnector> connector_;
};

TEST_F(ConfluenceConnectorTest, DeclaresTenToolsInOrder) {
  struct Row {
    std::string name;
    bool read_only;
    std::string params;
  };
  // The expected tool table. Order matters for the tools as well as for their parameters, which
  // are compared as one comma-joined string. Only the create and update tools are not read-only;
  // the download counts as a read although it writes a local file.
  const std::vector<Row> table = {
      {"confluence_list_spaces", true, "max_results,space_type,reason"},
      {"confluence_search", true, "query,max_results,reason"},
      {"confluence_cql_search", true, "cql,max_results,reason"},
      {"confluence_list_pages", true, "space_key,max_results,reason"},
      {"confluence_list_attachments", true, "page_id,reason"},
      {"confluence_download_attachment", true, "page_id,attachment_name,destination_dir,reason"},
      {"confluence_get_page", true, "page_id,reason"},
      {"confluence_get_page_by_title", true, "space_key,title,reason"},
      {"confluence_create_page", false, "space_key,title,body,parent_id,reason"},
      {"confluence_update_page", false, "page_id,title,body,reason"},
  };
  const auto specs = connector_->tool_specs();
  // Stops here on a count mismatch, because the loop below indexes both lists by the same
  // position.
  ASSERT_EQ(specs.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].name);
    EXPECT_EQ(specs[i].name, table[i].name);
    EXPECT_EQ(specs[i].read_only, table[i].read_only);
    std::string params;
    for (const auto& param : specs[i].params) params += (params.empty() ? "" : ",") + param.name;
    EXPECT_EQ(params, table[i].params);
  }
  try {
    connector_->call("confluence_delete_page", json::object());
    ADD_FAILURE() << "no error";
  } catch (const InvalidValueError& e) {
    // An unknown name is an error raised by the connector, naming the tool, and not an empty
    // result.
    EXPECT_EQ(std::string(e.what()), "Unknown Confluence tool: 'confluence_delete_page'");
  }
}

TEST_F(ConfluenceConnectorTest, SearchExcerptsPassThePrivacyFilter) {
  struct Case {
    std::string policy;
    std::string excerpt;
  };
  const std::string excerpt = "Secret excerpt of Runbook";
  // Blocking replaces the excerpt with a fixed text, while redacting also tells how much was
  // withheld. "Secret excerpt of Runbook" has 25 characters, so that is the number expected in the
  // redacted form.
  const std::vector<Case> cases = {
      {"allow", excerpt},
      {"block", "[BLOCKED BY PRIVACY FILTER]"},
      {"redact", "[REDACTED BY PRIVACY FILTER \u2014 " + std::to_string(excerpt.size()) + " characters withheld]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy);
    privacy("search_excerpt", c.policy);
    // Both search tools run under each policy, so a filter applied to one of them only would be
    // noticed.
    for (const auto& [tool, args] : {std::pair{"confluence_search", json{{"query", "Restart"}}},
                                     std::pair{"confluence_cql_search", json{{"cql", "space = ENG"}}}}) {
      const json results = connector_->call(tool, args);
      ASSERT_FALSE(results.empty());
      EXPECT_EQ(results[0]["excerpt"], c.excerpt);
      // The title and the link stay readable under every policy; the category covers the excerpt
      // alone.
      EXPECT_EQ(results[0]["title"], "Runbook");
      EXPECT_EQ(results[0]["url"], "https://example.atlassian.net/wiki/spaces/ENG/pages/1");
    }
  }
}

TEST_F(ConfluenceConnectorTest, ListingsAreAuditedWithTheirSummaries) {
  connector_->call("confluence_list_spaces", json{{"max_results", 5}});
  // Ninety characters go in and the audit summary below keeps the first 80, so a long query cannot
  // swell the log.
  connector_->call("confluence_search", json{{"query", std::string(90, 'q')}});
  connector_->call("confluence_list_pages", json{{"space_key", "ENG"}});
  const json listed = connector_->call("confluence_list_attachments", json{{"page_id", "1"}});
  EXPECT_EQ(listed["page_id"], "1");
  ASSERT_EQ(listed["attachments"].size(), 3u);
  // The attachment id that the client knows is left out of the tool's answer, which is why
  // downloads are asked for by name.
  EXPECT_EQ(listed["attachments"][0], json({{"name", "notes.txt"}, {"media_type", "text/plain"}, {"size", 11}}));

  const auto all = entries();
  ASSERT_EQ(all.size(), 4u);
  // Each row is the tool's title, its summary and its sender. For most listings the sender slot
  // holds a count, but for attachments it holds the page id, so the "1" there is the page and not
  // the three files. The page listing was given no maximum and shows the default of 20.
  const std::vector<std::array<std::string, 3>> expected = {
      {"List Confluence Spaces", "List spaces (max 5, type=)", "1 space(s)"},
      {"Search Confluence", "Search: " + std::string(80, 'q'), "0 result(s)"},
      {"List Confluence Pages", "List pages in ENG (max 20)", "2 page(s)"},
      {"List Confluence Attachments", "List attachments: page 1", "1"},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i][0]);
    EXPECT_EQ(all[i].tool_name, expected[i][0]);
    EXPECT_EQ(all[i].summary, expected[i][1]);
    EXPECT_EQ(all[i].sender, expected[i][2]);
    EXPECT_EQ(all[i].decision, "auto_accepted");
  }
}

TEST_F(ConfluenceConnectorTest, ResultsKeepTheirRecordsFieldOrder) {
  // One field order shared by the page listing, the page read and the update result, so a change
  // to the record shows up in all three.
  const std::vector<std::string> page = {"id",     "title",   "space_key", "space_name", "version",
                                         "author", "created", "updated",   "body",       "url"};
  // Each case gives a tool, its arguments, whether a card has to be accepted, and the expected
  // keys at a JSON pointer: "" is the whole result, "/0" its first item. Plain json sorts its keys
  // and would hide a wrong order.
  const std::vector<OrderCase> cases = {
      {"confluence_list_spaces", json::object(), false,
       {{"/0", {"key", "name", "space_type", "description", "url"}}}},
      {"confluence_search", {{"query", "Restart"}}, false,
       {{"/0", {"id", "title", "content_type", "space_key", "space_name", "excerpt", "url"}}}},
      {"confluence_list_pages", {{"space_key", "ENG"}}, false, {{"/0", page}}},
      {"confluence_list_attachments", {{"page_id", "1"}}, false,
       {{"", {"page_id", "attachments"}}, {"/attachments/0", {"name", "media_type", "size"}}}},
      {"confluence_get_page", {{"page_id", "1"}}, true, {{"", page}}},
      {"confluence_download_attachment",
       {{"page_id", "1"}, {"attachment_name", "notes.txt"}, {"destination_dir", "~/Downloads"}}, true,
       {{"", {"path", "name", "size_bytes"}}}},
      {"confluence_update_page", {{"page_id", "1"}, {"title", "Runbook v2"}, {"body", "<p>New</p>"}}, true,
       {{"", page}}},
  };
  install(false);
  connector_testing::expect_results_in_order(*connector_, *ui_, cases);
}

TEST_F(ConfluenceConnectorTest, HiddenAttachmentListStillAllowsADownloadByName) {
  install(false);
  TempDir target;
  for (const std::string policy : {"redact", "block"}) {
    SCOPED_TRACE(policy);
    // Hides the attachment list from the assistant, yet the download below must still find the
    // file by its exact name, so the lookup cannot go through the filtered list.
    privacy("attachments", policy);
    // Under both policies the list comes back empty, without a marker that would reveal how many
    // attachments there are.
    EXPECT_EQ(connector_->call("confluence_list_attachments", json{{"page_id", "1"}}),
              ordered_json({{"page_id", "1"}, {"attachments", ordered_json::array()}}));
    ui_->script_card({"accept", std::nullopt});
    // Each policy saves to a subfolder of its own that does not exist yet, so the second save
    // cannot meet the file of the first.
    const json saved = download("data.bin", (target.path() / policy).string());
    EXPECT_EQ(read_file(saved["path"].get<std::string>()), std::string(20, 'x'));
  }
}

TEST_F(ConfluenceConnectorTest, PageReadShowsTheBodyAsMarkdown) {
  install(false);
  ui_->script_card({"accept", std::nullopt});
  const json page = connector_->call("confluence_get_page", json{{"page_id", "1"}});
  // The caller receives the storage markup unchanged. The Markdown is made for the card only.
  EXPECT_EQ(page["body"], "<h1>Steps</h1><p>Restart the <b>service</b>.</p>");
  ASSERT_EQ(ui_->read_cards.size(), 1u);
  const auto& card = ui_->read_cards[0];
  EXPECT_EQ(card.title, "Read Confluence Page");
  EXPECT_EQ(card.preview, (PreviewFields{{"Title", "Runbook"}, {"Space", "ENG"}}));
  // The card names the author, the last change and the extent of what is released, so the person
  // knows that approval covers the full content.
  EXPECT_EQ(card.new_info, (PreviewFields{{"Author", "acc-author"},
                                          {"Last modified", "2026-01-02T10:00:00.000Z"},
                                          {"Page body", "Full page content"}}));
  ASSERT_TRUE(card.preview_blocks.has_value());
  ASSERT_EQ(card.preview_blocks->size(), 1u);
  EXPECT_EQ((*card.preview_blocks)[0]["type"], "markdown");
  const std::string markdown = (*card.preview_blocks)[0]["text"];
  EXPECT_NE(markdown.find("# Steps"), std::string::npos) << markdown;
  EXPECT_NE(markdown.find("**service**"), std::string::npos) << markdown;
  // The rendered block and the plain details carry the same text, so a view that shows only one of
  // them hides nothing.
  EXPECT_EQ(card.details_text, markdown);
  EXPECT_EQ(entries().back().summary, "Read \"Runbook\" (ENG)");

  // An empty body: no preview block, and the sender falls back to the id.
  ui_->script_card({"accept", std::nullopt});
  // Page 2 is reached by title here, so this also covers the second read tool. Its card must do
  // without a body and without an author.
  connector_->call("confluence_get_page_by_title", json{{"space_key", "ENG"}, {"title", "Blank"}});
  EXPECT_FALSE(ui_->read_cards.at(1).preview_blocks.has_value());
  EXPECT_EQ(ui_->read_cards.at(1).new_info->at(0), (std::pair<std::string, std::string>{"Author", "(unknown)"}));
  // With no author to name, the audit entry's sender is the space key.
  EXPECT_EQ(entries().back().sender, "ENG");
}

// The released body is the storage format whole: a code macro's CDATA and a
// comment are on the card and in the personal-data scan, not released unseen.
TEST_F(ConfluenceConnectorTest, PageReadShowsCodeBodiesAndCommentsAndScansThem) {
  // Puts a password in a code macro's CDATA and a number in a comment, two places that a converter
  // keeping only visible text would drop.
  fake_.add_page(page_resource(
      "3", "Deploy notes",
      "<h1>Deploy notes</h1><ac:structured-macro ac:name=\"code\"><ac:parameter ac:name=\"language\">bash"
      "</ac:parameter><ac:plain-text-body><![CDATA[export DB_PASSWORD='hunter2-prod']]></ac:plain-text-body>"
      "</ac:structured-macro><!-- On-call: SSN 123-45-6789 --><p>Contact Alice.</p>"));
  install(false);
  ui_->script_card({"accept", std::nullopt});
  // Scripts a yes to the additional confirmation that is asked when personal data was found.
  ui_->script_pii(true);
  const json page = connector_->call("confluence_get_page", json{{"page_id", "3"}});
  EXPECT_NE(page["body"].get<std::string>().find("SSN 123-45-6789"), std::string::npos);
  ASSERT_EQ(ui_->read_cards.size(), 1u);
  const auto& card = ui_->read_cards[0];
  // The code body has to appear as a fenced block and the comment with its delimiters, so the
  // person can see what kind of content each one is.
  for (const std::string shown : {"```\nexport DB_PASSWORD='hunter2-prod'\n```", "<!-- On-call: SSN 123-45-6789 -->",
                                  "Contact Alice."}) {
    SCOPED_TRACE(shown);
    EXPECT_NE(card.details_text.find(shown), std::string::npos) << card.details_text;
    EXPECT_NE((*card.preview_blocks)[0]["text"].get<std::string>().find(shown), std::string::npos);
  }
  // The comment's number was scanned: the card carries the finding and asked for confirmation.
  ASSERT_TRUE(card.pii_categories.has_value());
  EXPECT_FALSE(card.pii_categories->empty());
  EXPECT_EQ(ui_->pii_calls.size(), 1u);
}

// Whitespace runs as one space, trimmed: how the card shows a text run.
std::string squashed(std::string_view text) {
  std::string out;
  for (char c : text) {
    const bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f';
    // Skips a space at the very start or after another space, so " a \n b" comes out as "a b".
    // Comparing both sides in this form keeps line wrapping on the card from counting as missing
    // text.
    if (space && (out.empty() || out.back() == ' ')) continue;
    out += space ? ' ' : c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Every string a page body releases: each text run, CDATA section, comment,
// declaration and attribute value, of start and end tags alike.
std::vector<std::string> released_strings(const std::string& body) {
  std::vector<std::string> out;
  const auto add = [&out](std::string_view text) {
    std::string shown = squashed(text);
    if (!shown.empty()) out.push_back(std::move(shown));
  };
  tokenize_html(body, [&](const HtmlToken& token) {
    // Tag names are left out because the card's Markdown does not show them; the test on names
    // checks that the scan reads them instead.
    if (token.kind != HtmlToken::Kind::StartTag && token.kind != HtmlToken::Kind::EndTag) add(token.data);
    // Runs for every kind of token, end tags included, since an attribute there is still part of
    // the released body.
    for (const auto& [name, value] : token.attributes) add(value);
  });
  return out;
}

// Storage format links pages, files, images, users and dates through
// attributes, and malformed markup must not hide the rest of a page: every
// string the read releases is on the card, and the personal-data scan reads
// it, so a rule never releases a number hidden in such a place unseen.
TEST_F(ConfluenceConnectorTest, EveryStringAPageReleasesIsOnTheCardAndScanned) {
  struct Case {
    std::string name;
    std::string body;
  };
  // The marker planted in each case. The prefix and the number travel together, so finding this
  // string on the card shows that the number was not cut off.
  const std::string ssn = "SSN 123-45-6789";
  // The cases cover three kinds of hiding place: attributes of Confluence's own elements, links of
  // many schemes that a converter may drop or shorten, and malformed markup. In the unterminated
  // quote case the value opened at scan.pdf is never closed, so the paragraph with the number
  // could be swallowed by the tag. In the duplicated attribute cases an HTML reader keeps the
  // first value, while the second is released all the same.
  const std::vector<Case> cases = {
      {"page link title", "<p>See <ac:link><ri:page ri:space-key=\"HR\" ri:content-title=\"Termination of " + ssn +
                              "\"/></ac:link></p>"},
      {"attachment file name",
       "<ac:image ac:alt=\"scan\"><ri:attachment ri:filename=\"passport " + ssn + ".pdf\"/></ac:image>"},
      {"image url value", "<ac:image><ri:url ri:value=\"https://img.example/a.png?token=sk_live_4eC39&amp;n=" + ssn +
                              "\"/></ac:image>"},
      {"user account id", "<p>Owner: <ac:link><ri:user ri:account-id=\"" + ssn + "\"/></ac:link></p>"},
      {"link anchor", "<ac:link ac:anchor=\"" + ssn + "\"><ac:plain-text-link-body><![CDATA[below]]>"
                      "</ac:plain-text-link-body></ac:link>"},
      {"time datetime", "<p>Due <time datetime=\"" + ssn + "\" /></p>"},
      {"img src", "<p><img src=\"https://img.example/" + ssn + ".png\"></p>"},
      {"macro parameter", "<ac:structured-macro ac:name=\"info\" ac:macro-id=\"m-1\"><ac:parameter ac:name=\"title\">" +
                              ssn + "</ac:parameter></ac:structured-macro>"},
      {"https link", "<p><a href=\"https://x.example/p?" + ssn + "\">profile</a></p>"},
      {"mailto link", "<p><a href=\"mailto:hr@example.com?subject=" + ssn + "\">mail</a></p>"},
      {"javascript link", "<p><a href=\"javascript:alert('" + ssn + "')\">open</a></p>"},
      {"data link", "<p><a href=\"data:text/plain," + ssn + "\">open</a></p>"},
      {"file link", "<p><a href=\"file:///home/" + ssn + ".txt\">open</a></p>"},
      {"ftp link", "<p><a href=\"ftp://files.example/" + ssn + "\">open</a></p>"},
      {"tel link", "<p><a href=\"tel:+1-555-0100;ext=" + ssn + "\">call</a></p>"},
      {"custom scheme link", "<p><a href=\"notes://server/" + ssn + "\">open</a></p>"},
      {"relative link", "<p><a href=\"/wiki/spaces/HR/" + ssn + "\">open</a></p>"},
      {"fragment link", "<p><a href=\"#" + ssn + "\">open</a></p>"},
      {"second href of a link", "<p><a href=\"https://x.example/\" href=\"https://x.example/" + ssn + "\">x</a></p>"},
      {"cdata holding a fence", "<ac:structured-macro ac:name=\"code\"><ac:plain-text-body><![CDATA[x = 1\n```\n" +
                                    ssn + "\n````\ny = 2]]></ac:plain-text-body></ac:structured-macro><p>After</p>"},
      {"comment holding a fence", "<p>a</p><!--\n```\n" + ssn + "\n```\n-->"},
      {"table left open", "<table><tbody><tr><th>Name</th></tr><tr><td>" + ssn + "</td></tr>"},
      {"unterminated attribute quote",
       "<p>Intro</p><ac:image><ri:attachment ri:filename=\"scan.pdf /></ac:image><p>" + ssn + "</p>"},
      {"duplicated attribute", "<ac:link><ri:page ri:content-title=\"Plan\" ri:content-title=\"" + ssn +
                                   "\"/></ac:link>"},
      {"attributes on an end tag", "<p>Hello</p data-note=\"" + ssn + "\">"},
  };
  // This rule would release page reads without asking. Any card that still appears is therefore
  // the work of the personal-data scan.
  policy::set_policy_v2_store_rules({testing::make_rule("always_allow", nullptr, {"confluence.read_page"})});
  // Starts above the ids the fixture uses, and each case gets its own page, so no case reads the
  // markup of another.
  int id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string page_id = std::to_string(id++);
    fake_.add_page(page_resource(page_id, "Page " + page_id, c.body));
    clear_audit();
    // Installed anew for each case, which gives it an empty card list; the count of exactly one
    // card below depends on that.
    install(false);
    ui_->script_card({"accept", std::nullopt});
    ui_->script_pii(true);
    const json page = connector_->call("confluence_get_page", json{{"page_id", page_id}});
    EXPECT_EQ(page["body"], c.body);
    // The number was found wherever it sat: the rule did not release the page alone.
    ASSERT_EQ(ui_->read_cards.size(), 1u);
    // One audit entry, marked as holding personal data and "approved" by a person. An
    // "auto_accepted" here would mean the rule had released the page before the scan could hold
    // it.
    const auto all = entries();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(all[0].pii_detected);
    EXPECT_EQ(all[0].decision, "approved");
    const auto& card = ui_->read_cards[0];
    ASSERT_TRUE(card.preview_blocks.has_value());
    EXPECT_EQ((*card.preview_blocks)[0]["text"], card.details_text);
    const std::string shown = squashed(card.details_text);
    // Looks for every string of the page, not just the planted one, so a card that shows the
    // number but drops its surroundings still fails.
    for (const std::string& released : released_strings(c.body)) {
      EXPECT_NE(shown.find(released), std::string::npos) << "not on the card: " << released << "\n" << shown;
    }
    // Checked on its own as well, because a string the tokenizer failed to report would be missing
    // from the list above and the loop would pass without it.
    EXPECT_NE(shown.find(ssn), std::string::npos) << shown;
  }

  // The same rule releases a page with nothing to find without a card.
  fake_.add_page(page_resource("99", "Clean", "<p>See <ac:link><ri:page ri:content-title=\"Plan\"/></ac:link></p>"));
  clear_audit();
  install(false);
  connector_->call("confluence_get_page", json{{"page_id", "99"}});
  EXPECT_EQ(ui_->cards_shown(), 0u);
  EXPECT_EQ(decisions(), std::vector<std::string>{"auto_accepted"});
}

// Element and attribute names are released in the raw body though the
// card's Markdown drops them, and the author beside it: the scan reads what
// is released, so a rule does not release a number hidden there.
TEST_F(ConfluenceConnectorTest, RuleHoldsPagesWithPersonalDataOnlyInNamesOrPageFields) {
  // Holds the bare number without the "SSN " prefix, since a space would end an element or
  // attribute name.
  const std::string ssn = "123-45-6789";
  struct Case {
    std::string name;
    std::string body;
    std::string author;
  };
  // The first three cases put the number in markup names, which the card does not show. The last
  // puts it beside the body, in the author field, so a scan of the body alone would miss it.
  const std::vector<Case> cases = {
      {"element name", "<ssn-" + ssn + ">x</ssn-" + ssn + ">", "acc-author"},
      {"value-less attribute name", "<p data-ssn-" + ssn + "=\"\">x</p>", "acc-author"},
      {"bare attribute name", "<p data-ssn-" + ssn + ">x</p>", "acc-author"},
      {"author", "<p>x</p>", "SSN " + ssn},
  };
  policy::set_policy_v2_store_rules({testing::make_rule("always_allow", nullptr, {"confluence.read_page"})});
  int id = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string page_id = std::to_string(id++);
    fake_.add_page(page_resource(page_id, "Page " + page_id, c.body, c.author));
    clear_audit();
    install(false);
    ui_->script_card({"accept", std::nullopt});
    ui_->script_pii(true);
    const json released = connector_->call("confluence_get_page", json{{"page_id", page_id}});
    // Searches the whole result and not just the body, because in the author case the number is in
    // another field. It confirms that the data really is released, which is what makes the card
    // necessary.
    EXPECT_NE(released.dump().find(ssn), std::string::npos) << released.dump();
    EXPECT_EQ(ui_->read_cards.size(), 1u);
    const auto all = entries();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(all[0].pii_detected);
    EXPECT_EQ(all[0].decision, "approved");
  }
}

TEST_F(ConfluenceConnectorTest, RuleHoldsADownloadWhoseFileNameCarriesPersonalData) {
  policy::set_policy_v2_store_rules(
      {testing::make_rule("gmail.anything", nullptr, {"confluence.download_attachment"})});
  // The content, "figures", is harmless and only the name carries the number, so a scan limited to
  // the file's bytes would let the rule save it.
  fake_.add_attachment(attachment("p1", "ssn-123-45-6789.txt", "text/plain", 7, "figures"));
  install(false);
  TempDir target;
  ui_->script_card({"deny", std::nullopt});
  ui_->script_pii(true);
  EXPECT_THROW(download("ssn-123-45-6789.txt", target.path().string()), GateDeniedError);
  EXPECT_EQ(ui_->cards_shown(), 1u);
  EXPECT_TRUE(entries().back().pii_detected);
  // The file name would itself have put the number on disk, so a denial must leave no file, not
  // even an empty one.
  EXPECT_FALSE(fs::exists(target.path() / "ssn-123-45-6789.txt"));
}

TEST_F(ConfluenceConnectorTest, FailedReadsShowNoCard) {
  install(false);
  // One call fails on the title within a known space, the other on the space itself; both happen
  // before there is a page to put on a card.
  for (const json& args : {json{{"space_key", "ENG"}, {"title", "Missing"}}, json{{"space_key", "NOPE"}, {"title", "x"}}}) {
    SCOPED_TRACE(args.dump());
    try {
      connector_->call("confluence_get_page_by_title", args);
      ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
      // The client's own message names the page or space it looked for. The caller gets only the
      // generic text, so lookup details do not leave through the error.
      EXPECT_EQ(public_message(e), GENERIC_PUBLIC_MESSAGE);
    }
  }
  EXPECT_EQ(ui_->cards_shown(), 0u);
  // A read that failed before the gate was asked leaves no audit entry either, since no decision
  // was taken.
  EXPECT_TRUE(entries().empty());
}

TEST_F(ConfluenceConnectorTest, UpdateCardShowsTheTitleChange) {
  install(false);
  struct Case {
    std::string title;
    std::string shown;
  };
  // A changed title is shown as old, arrow, new; an unchanged one is shown once, so the person is
  // not led to look for a difference that is not there.
  for (const Case& c : std::vector<Case>{{"Runbook v2", "Runbook \u2192 Runbook v2"}, {"Runbook", "Runbook"}}) {
    SCOPED_TRACE(c.title);
    ui_->script_card({"deny", std::nullopt});
    EXPECT_THROW(connector_->call("confluence_update_page", json{{"page_id", "1"}, {"title", c.title}, {"body", "<p>x</p>"}}),
                 GateDeniedError);
    const auto& card = ui_->write_cards.back();
    EXPECT_EQ(card.destinations, (PreviewFields{{"Space", "ENG"}}));
    // Exactly two rows: with a body present, no separate row describes it and the text itself
    // stands in the details.
    EXPECT_EQ(card.preview, (PreviewFields{{"Page ID", "1"}, {"Title", c.shown}}));
    EXPECT_EQ(card.details_text, "<p>x</p>");
  }
  // Both denied updates must have sent nothing. Matching on the bare prefix catches a write to any
  // page.
  EXPECT_TRUE(rest_.requests_to("PUT", WIKI).empty());

  ui_->script_card({"accept", std::nullopt});
  const json updated =
      connector_->call("confluence_update_page", json{{"page_id", "1"}, {"title", "Runbook v2"}, {"body", "<p>New</p>"}});
  // The page was at version 3, so the accepted update makes it 4, which also shows that the denied
  // attempts did not advance it.
  EXPECT_EQ(updated["version"], 4);
  EXPECT_EQ(fake_.page("1")["title"], "Runbook v2");
}

// An empty body empties the page, and the card says so in words; a space
// key the service does not know (in another case, say) can only fail and
// is refused before any card.
TEST_F(ConfluenceConnectorTest, WriteCardsSayAnEmptyBodyEmptiesThePageAndUnknownSpacesAreRefused) {
  install(false);
  ui_->script_card({"deny", std::nullopt});
  EXPECT_THROW(connector_->call("confluence_update_page", json{{"page_id", "1"}, {"title", "Runbook"}, {"body", ""}}),
               GateDeniedError);
  const auto& emptied = ui_->write_cards.back();
  EXPECT_EQ(emptied.details_text,
            "The body is replaced by nothing: everything now on the page is removed, and the page is left empty.");
  // This last row appears for an empty body only, so that the loss of content is stated in the
  // short preview as well as in the details.
  EXPECT_EQ(emptied.preview.back(),
            (std::pair<std::string, std::string>{"Body", "(empty: the page's whole content is removed)"}));

  ui_->script_card({"deny", std::nullopt});
  EXPECT_THROW(connector_->call("confluence_create_page", json{{"space_key", "ENG"}, {"title", "New"}, {"body", ""}}),
               GateDeniedError);
  // The card gives the space's name beside its key, which requires a lookup before the card is
  // built. That same lookup is what turns away an unknown key further down.
  EXPECT_EQ(ui_->write_cards.back().destinations, (PreviewFields{{"Space", "ENG (Engineering)"}}));
  EXPECT_EQ(ui_->write_cards.back().details_text, "The page is created with an empty body.");

  // Remembered because the denied calls above have already shown cards; the refusal must add none.
  const std::size_t shown = ui_->cards_shown();
  try {
    connector_->call("confluence_create_page", json{{"space_key", "eng"}, {"title", "New"}, {"body", "<p>b</p>"}});
    ADD_FAILURE() << "no error";
  } catch (const InvalidValueError& error) {
    // Unlike a failed lookup in a read, this message reaches the caller in full, since it tells
    // how to correct the key.
    EXPECT_EQ(public_message(error), "confluence_create_page: there is no space with the key 'eng'; space keys are "
                                     "case-sensitive, and confluence_list_spaces lists them.");
  }
  EXPECT_EQ(ui_->cards_shown(), shown);
  EXPECT_TRUE(rest_.requests_to("POST", std::string(WIKI) + "api/v2/pages").empty());
}

TEST_F(ConfluenceConnectorTest, AnUpdateGoesOnTopOfTheVersionTheCardWasBuiltFrom) {
  install(true);
  const json args = {{"page_id", "1"}, {"title", "Runbook v2"}, {"body", "<p>Mine</p>"}};
  // Starts the update on another thread, waits until its card is up, runs the given step and then
  // accepts. The order is the point: the step must fall after the card was built and before the
  // answer. The future is handed back so that each caller can check the outcome or the exception.
  const auto update_while_card_waits = [&](const std::function<void()>& meanwhile) {
    const std::size_t shown = ui_->cards_shown();
    auto result = std::async(std::launch::async, [&] { return connector_->call("confluence_update_page", args); });
    // An EXPECT, since a gtest ASSERT returns without a value and cannot be used in a function
    // that returns one.
    EXPECT_TRUE(ui_->wait_for_cards(shown + 1));
    meanwhile();
    for (const auto& approval : registry_->list_pending()) registry_->answer(approval->id, "accept");
    return result;
  };
  // The two halves of the message surround the version numbers, which differ between the cases.
  const std::string refused =
      "Confluence page \"Runbook\" (1) was not updated: it was edited after the approval card was built from version ";
  const std::string advice =
      ". Nothing was written; read the page again and make the change on top of the new version.";
  struct Case {
    std::string name;
    std::function<void()> meanwhile;
    std::string message;
  };
  // The cases run in order on the same page. In the first, the card is built at version 3 and an
  // edit makes it 4, which the connector notices when it reads the page again. In the second, the
  // card is built at 4 and the service answers the write with a 409; the message then names only
  // version 4, as no newer number has been read.
  const std::vector<Case> cases = {
      {"edited while the card waited", [&] { fake_.edit_page("1", "<p>Theirs</p>"); },
       refused + "3 (it is now at version 4)" + advice},
      // The service's own check catches an edit landing after the re-read.
      {"edited just before the write",
       [&] { rest_.fail_next("PUT", std::string(WIKI) + "api/v2/pages/1", 409, R"({"message":"Version"})"); },
       refused + "4" + advice},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = update_while_card_waits(c.meanwhile);
    try {
      result.get();
      ADD_FAILURE() << "no error";
    } catch (const WriteNotCompletedError& error) {
      EXPECT_EQ(public_message(error), c.message);
    }
    EXPECT_EQ(ui_->write_cards.back().details_text, "<p>Mine</p>");
    // The other person's text must remain. The first case wrote it and the second changes nothing,
    // so it is expected after both.
    EXPECT_EQ(fake_.page("1")["body"]["storage"]["value"], "<p>Theirs</p>");
    EXPECT_EQ(fake_.page("1")["title"], "Runbook");
  }

  // Unchanged since the card: the write names the card's version plus one.
  rest_.clear_requests();
  // Read from the fake instead of written as a number, because the edits above have already moved
  // the page on from version 3.
  const json version_shown = fake_.page("1")["version"]["number"];
  auto result = update_while_card_waits([] {});
  // Waiting for the result here also guarantees that the write has finished before the request log
  // is read below.
  EXPECT_EQ(result.get()["version"], version_shown.get<int>() + 1);
  const auto puts = rest_.requests_to("PUT", std::string(WIKI) + "api/v2/pages/1");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].json()["version"], (json{{"number", version_shown.get<int>() + 1}}));
  // What was written is compared with the card's text, so the person approved exactly the content
  // that was sent.
  EXPECT_EQ(puts[0].json()["body"]["value"], ui_->write_cards.back().details_text);
}

TEST_F(ConfluenceConnectorTest, PendingWritesAndDownloadsChangeNothing) {
  install(true);
  TempDir target;
  // One call of each kind that changes something: a create, an update and a local save. None of
  // their cards is answered, so each must come back as pending.
  const std::vector<std::pair<std::string, json>> calls = {
      {"confluence_create_page", json{{"space_key", "ENG"}, {"title", "New"}, {"body", "<p>b</p>"}}},
      {"confluence_update_page", json{{"page_id", "1"}, {"title", "Changed"}, {"body", "<p>c</p>"}}},
      {"confluence_download_attachment",
       json{{"page_id", "1"}, {"attachment_name", "data.bin"}, {"destination_dir", target.path().string()}}},
  };
  for (const auto& [tool, args] : calls) {
    SCOPED_TRACE(tool);
    // The loop variables are copied into the task by name: structured bindings cannot be captured
    // by reference in every language mode, and a copy does not depend on the loop's current
    // element.
    auto call = std::async(std::launch::async, [&, tool = tool, args = args] { return connector_->call(tool, args); });
    advance_until_ready(call, 31);
    EXPECT_TRUE(is_pending_result(call.get()));
  }
  // Switches to delivery through the organisation. The 20 bytes of data.bin are over the inline
  // limit of 1, so this download would be staged if it were approved, which makes the empty store
  // below a meaningful check.
  connector_->set_attributes(org_attributes(DownloadDeliveryConfig(1, 300, true)));
  auto org_call = std::async(std::launch::async, [&] { return download("data.bin", "ignored"); });
  advance_until_ready(org_call, 31);
  EXPECT_TRUE(is_pending_result(org_call.get()));

  EXPECT_TRUE(rest_.requests_to("POST", std::string(WIKI) + "api/v2/pages").empty());
  EXPECT_TRUE(rest_.requests_to("PUT", WIKI).empty());
  EXPECT_EQ(fake_.page("1")["title"], "Runbook");
  EXPECT_TRUE(fs::is_empty(target.path()));
  // Fetched once for each download's card and its scan only.
  EXPECT_EQ(downloads(), 2u);
  // Content fetched for a card that is still waiting must not be staged, or a link could exist
  // before anyone approved it.
  EXPECT_EQ(store_.pending_count(), 0u);
}

TEST_F(ConfluenceConnectorTest, LocalDownloadSavesTheFirstMatchIntoTheServedHome) {
  install(false);
  ui_->script_card({"accept", std::nullopt});
  const json saved = download("notes.txt", "~/Downloads");
  const fs::path expected = env_.home.path() / "Downloads" / "notes.txt";
  // The size and the content below belong to the first of the two attachments named notes.txt; the
  // second is 12 bytes long.
  EXPECT_EQ(saved, json({{"path", expected.string()}, {"name", "notes.txt"}, {"size_bytes", 11}}));
  EXPECT_EQ(read_file(expected), "first notes");
  // Fetched for the card and reused after approval.
  EXPECT_EQ(downloads(), 1u);
  const auto& card = ui_->read_cards.at(0);
  // The order of these rows matters beyond this test: others read the name at index 2, the size at
  // index 4 or next to last, and the scan result through a shared helper.
  EXPECT_EQ(card.preview, (PreviewFields{{"Title", "Runbook"}, {"Space", "ENG"}, {"Attachment", "notes.txt"},
                                         {"Type", "text/plain"}, {"Size", "11 bytes"},
                                         {"Personal-data scan", "Scanned whole: all the text of a plain-text file"}}));
  EXPECT_EQ(entries().back().summary, "Download attachment 'notes.txt' from: Runbook");
}

TEST_F(ConfluenceConnectorTest, ARuleSavesOnlyAttachmentsScannedWholeAndFreeOfPersonalData) {
  policy::set_policy_v2_store_rules(
      {testing::make_rule("gmail.anything", nullptr, {"confluence.download_attachment"})});
  install(false);
  TempDir target;
  int n = 0;
  // The cases are shared and each says whether a rule alone may release its bytes. Those it may
  // not must reach a person, with the reason on the card.
  for (const auto& c : scan_testing::scan_cases()) {
    SCOPED_TRACE(c.name);
    // Every labelled type is a claim the bytes decide.
    // Each on a page of its own: a page lists its first 50 attachments.
    const std::string page = "scan" + std::to_string(n++);
    // The page id makes each file name unique, as in "scan0-" followed by the label, so all cases
    // can save into one folder without meeting an earlier file.
    const std::string name = page + "-" + c.label;
    fake_.add_page(page_resource(page, "Scan", "<p>Scan</p>"));
    fake_.add_attachment(attachment("s" + name, name, c.label_type, c.bytes.size(), c.bytes, page));
    const std::size_t shown = ui_->cards_shown();
    if (c.rule_accepts) {
      // No card is scripted for this branch: the rule alone must carry the call through, and the
      // saved bytes are then compared with the originals.
      download(name, target.path().string(), page);
      EXPECT_EQ(ui_->cards_shown(), shown);
      EXPECT_EQ(entries().back().decision, "auto_accepted");
      EXPECT_EQ(read_file(target.path() / name), c.bytes);
      continue;
    }
    ui_->script_card({"deny", std::nullopt});
    EXPECT_THROW(download(name, target.path().string(), page), GateDeniedError);
    // Each case reports on its own: one the rule wrongly passed leaves its
    // "deny" to the next card, which denies all the same.
    if (ui_->cards_shown() != shown + 1) {
      ADD_FAILURE() << "released without a card";
      continue;
    }
    // The card has to give the reason this content was not cleared, not merely appear.
    EXPECT_EQ(scan_testing::scan_line(ui_->read_cards.back().preview), c.unscanned);
    EXPECT_FALSE(fs::exists(target.path() / name));
  }
}

TEST_F(ConfluenceConnectorTest, RefusedDownloadsShowNoCardAndFetchNoBytes) {
  const fs::path data = data_dir();
  // The folder is made beforehand so that the refusal cannot be due to a missing folder, and so
  // that the emptiness check at the end has a directory to look at.
  fs::create_directories(data / "credentials");
  const std::string refusal_tail =
      " is inside Corvane's data directory, which holds its settings, credentials and audit log; attachments are "
      "never saved there. Choose a different destination_dir.";
  struct Case {
    std::string name;
    std::string attachment;
    std::string destination;
    std::string error;
    // Whether the caller sees the message. The data directory refusal is passed on in full because
    // it asks for another folder; the other two are replaced by the generic text.
    bool shown;
  };
  const std::vector<Case> cases = {
      {"data directory", "notes.txt", "~/.corvane/credentials", "destination_dir '~/.corvane/credentials'" + refusal_tail,
       true},
      {"blank folder", "notes.txt", " ", "download_attachment requires a non-empty destination_dir -- there is no default.",
       false},
      {"no such attachment", "missing.pdf", "/tmp", "No attachment named 'missing.pdf' on page 1", false},
  };
  install(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      download(c.attachment, c.destination);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& error) {
      EXPECT_TRUE(std::string(error.what()).starts_with(c.error)) << error.what();
      EXPECT_EQ(public_message(error), c.shown ? c.error : std::string(GENERIC_PUBLIC_MESSAGE));
    }
  }
  EXPECT_EQ(ui_->cards_shown(), 0u);
  // The destination and the name are settled before any content is requested, so a refused
  // download costs the service no transfer.
  EXPECT_EQ(downloads(), 0u);
  EXPECT_TRUE(fs::is_empty(data / "credentials"));
}

TEST_F(ConfluenceConnectorTest, AFolderSwappedForALinkIntoTheDataDirectoryWhileTheCardWaitsGetsNothing) {
  install(true);
  // When the card is built, ~/inbox is an ordinary folder and passes the check on the destination.
  // It becomes a link into the data directory while the card waits, so only a check made during
  // the save itself can catch it.
  EXPECT_EQ(refusal_after_a_swap(*ui_, *registry_, env_.home.path(), data_dir(),
                                 [&] { return download("notes.txt", "~/inbox"); }),
            "Could not save to '" + (env_.home.path() / "inbox" / "notes.txt").string() + "': '" +
                (env_.home.path() / "inbox").string() +
                "' is a symbolic link, and a save never follows one. Nothing was saved; choose a different "
                "destination_dir.");
  // Shows that the refusal came before the write and not after a file had already landed behind
  // the link.
  EXPECT_FALSE(fs::exists(data_dir() / "notes.txt"));
}

TEST_F(ConfluenceConnectorTest, TheBytesSavedOrDeliveredAreTheBytesTheCardWasBuiltFrom) {
  install(true);
  TempDir target;
  // Runs the same exchange for a local save and for delivery through the organisation, since each
  // hands the bytes on by its own path.
  for (const bool org : {false, true}) {
    SCOPED_TRACE(org ? "org" : "local");
    if (org) connector_->set_attributes(org_attributes(DownloadDeliveryConfig(1'000, 300, true)));
    // Adding an attachment under an existing id replaces it. In the second round this also
    // restores the content that the first round swapped out.
    fake_.add_attachment(attachment("a3", "data.bin", "application/octet-stream", 5, "quarterly figures: 42"));
    const std::size_t shown = ui_->cards_shown();
    auto call = std::async(std::launch::async, [&] { return download("data.bin", target.path().string()); });
    ASSERT_TRUE(ui_->wait_for_cards(shown + 1));
    const auto& preview = ui_->read_cards.back().preview;
    ASSERT_GE(preview.size(), 2u);
    // The size row is next to last. It shows the 21 bytes of "quarterly figures: 42" that were
    // fetched, not the 5 that the service lists.
    EXPECT_EQ(preview[preview.size() - 2].second, "21 bytes");
    // Changes the content at the service while the card is waiting. A second fetch after approval
    // would deliver this text, which nobody saw and no scan read.
    fake_.add_attachment(attachment("a3", "data.bin", "application/octet-stream", 5, "SSN 078-05-1120"));
    for (const auto& approval : registry_->list_pending()) registry_->answer(approval->id, "accept");
    const json result = call.get();
    if (org) {
      // The 21 bytes are under the inline limit of 1,000, so they come back in the result itself
      // and can be compared directly.
      EXPECT_EQ(result["content_base64"], base64_encode("quarterly figures: 42"));
    } else {
      EXPECT_EQ(read_file(target.path() / "data.bin"), "quarterly figures: 42");
    }
  }
}

TEST_F(ConfluenceConnectorTest, AnAttachmentWhoseBodyNeverEndsIsReadOnlySoFarBeforeItsCard) {
  install(false);
  // The listed size is far beyond what the test could hold, and the content given here is never
  // reached because the stall below takes its place.
  fake_.add_attachment(attachment("a9", "huge.bin", "application/octet-stream", 20'000'000'000, "unused"));
  // The service streams bytes for as long as anyone reads.
  rest_.stall_next("GET", std::string(WIKI) + "rest/api/content/1/child/attachment/a9/download",
                   fakes::RestStall::endless);
  TempDir target;
  ui_->script_card({"deny", std::nullopt});
  // That this call returns at all is part of the test: the read before the card has to stop by
  // itself, as the body has no end.
  EXPECT_THROW(download("huge.bin", target.path().string()), GateDeniedError);
  // The card came up at the listed size, left to the person as too large to scan.
  const auto& card = ui_->read_cards.back();
  // The card shows the size the service lists, since the true length of an unfinished body is
  // unknown.
  EXPECT_EQ(card.preview.at(4), (std::pair<std::string, std::string>{"Size", "20,000,000,000 bytes"}));
  EXPECT_EQ(scan_testing::scan_line(card.preview),
            "Not scanned: the content is over 5,000,000 bytes, more than a scan reads");
  // Denied, so the part that was already read must not be left in the destination folder.
  EXPECT_TRUE(fs::is_empty(target.path()));
}

// A body that stops coming: the card says what the service did, at the
// size it lists, not that the content is too large to scan.
TEST_F(ConfluenceConnectorTest, AnAttachmentCutByTheReadTimeBoundSaysSoOnItsCard) {
  install(false);
  fake_.add_attachment(attachment("a9", "slow.txt", "text/plain", 1'000, std::string(1'000, 's')));
  // Its 1,000 bytes come from the media store, then nothing more, though
  // far more is declared.
  rest_.stall_next("GET", "/__media/a9", fakes::RestStall::after_body);
  // Sets the time allowed for reading the content before the card; the same 5 seconds appear in
  // the card's message.
  connector_->set_pin_time_limit(std::chrono::seconds(5));
  TempDir target;
  ui_->script_card({"deny", std::nullopt});
  EXPECT_THROW(download("slow.txt", target.path().string()), GateDeniedError);
  const auto& card = ui_->read_cards.back();
  EXPECT_EQ(card.preview.at(4), (std::pair<std::string, std::string>{"Size", "1,000 bytes"}));
  // All 1,000 listed bytes arrived, but the answer declared more and never ended, so the content
  // counts as incomplete and is not reported as scanned.
  EXPECT_EQ(scan_testing::scan_line(card.preview),
            "Not scanned: the service sent only 1,000 bytes within 5 seconds, so the content was not read whole");
}

TEST_F(ConfluenceConnectorTest, AttachmentNamesAreShownAndWrittenVisibly) {
  install(false);
  // The length 12 is given explicitly: three letters, the null byte and "book.txt". Built from the
  // literal alone, the string would end at the null and be just "run".
  fake_.add_attachment(attachment("a9", std::string("run\0book.txt", 12), "text/plain", 4, "body"));
  ui_->script_card({"accept", std::nullopt});
  const std::string visible = "run\xEF\xBF\xBD" "book.txt";
  // The caller asks by the visible form, the one that listings show, and it must match an
  // attachment whose stored name holds the null byte.
  const json saved = download(visible, "~/in");
  EXPECT_EQ(saved["path"], (env_.home.path() / "in" / visible).string());
  EXPECT_EQ(read_file(env_.home.path() / "in" / visible), "body");
  EXPECT_EQ(ui_->read_cards.at(0).preview.at(2).second, visible);
  try {
    // Again an explicit length: 6 characters, the null and 13 more make 20. Code that stops at the
    // null would see "~/.ssh", while the full text leads to Downloads, so the path is refused
    // instead of being read in one of the two ways.
    download("notes.txt", std::string("~/.ssh\0/../Downloads", 20));
    ADD_FAILURE() << "no error";
  } catch (const InvalidValueError& error) {
    // A search anchored at position 0, so the message must begin with the argument's name.
    EXPECT_EQ(public_message(error).rfind("destination_dir: contains a control character", 0), 0u);
  }
  EXPECT_EQ(ui_->cards_shown(), 1u);
}

TEST_F(ConfluenceConnectorTest, OrgDownloadOverTheInlineLimitComesBackAsALink) {
  install(false);
  ui_->script_card({"accept", std::nullopt});
  // Listed at 5 bytes; 20 arrive.
  connector_->set_attributes(org_attributes(DownloadDeliveryConfig(10, 120, true)));
  const json result = download("data.bin", "ignored-in-org-mode");
  EXPECT_EQ(result["delivery"], "link");
  // The result reports the real length, not the listed one.
  EXPECT_EQ(result["size_bytes"], 20);
  EXPECT_TRUE(result["download_url"].get<std::string>().starts_with("https://corvane.corp.example/downloads/"));
  // The card promised by the bytes fetched for it.
  EXPECT_EQ(entries().back().delivery, "staged_link");
  // The approved content is held in the store exactly once, waiting for the link to be used.
  EXPECT_EQ(store_.pending_count(), 1u);
}

}  // namespace
}  // namespace corvane::connectors
