// The Confluence client against the Atlassian fake: CQL quoting, limits,
// page, space and attachment parsing, the versioned update, the refresh on
// a stale-token answer, and where a downloaded attachment lands.
#include "corvane/connectors/atlassian/confluence_client.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "corvane/connectors/save_file.hpp"
#include "corvane/connectors/atlassian/atlassian_auth.hpp"
#include "fakes/atlassian_fake.hpp"
#include "corvane/connectors/wrong_shapes.hpp"
#include "fakes/rest_fake.hpp"
#include "test_support.hpp"

namespace corvane::connectors::confluence {
namespace {

using nlohmann::json;
using corvane::testing::TempDir;

// The path prefix the client builds from the cloud id, so "cloud-1" here must equal the cloud id
// in the fixture's token record. Request checks match on paths that begin with it.
constexpr const char* WIKI = "/ex/confluence/cloud-1/wiki/";

// Builds a page in the shape the service stores. The top-level createdAt is read back as the
// page's creation time and version.createdAt as its last update, so the two dates differ on
// purpose. The webui link names ENG whatever space_id is given.
json page_resource(const std::string& id, const std::string& title, const std::string& space_id,
                   const std::string& body, int version = 1) {
  return {{"id", id},
          {"title", title},
          {"spaceId", space_id},
          {"authorId", "acc-author"},
          {"createdAt", "2026-01-01T10:00:00.000Z"},
          {"version", {{"number", version}, {"createdAt", "2026-01-02T10:00:00.000Z"}}},
          {"body", {{"storage", {{"value", body}, {"representation", "storage"}}}}},
          {"_links", {{"webui", "/spaces/ENG/pages/" + id}}}};
}

// Reads in binary mode so a saved attachment is compared byte for byte.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Gives each test a client wired to a fresh fake holding two spaces, three pages and two
// attachments, with its tokens also stored in a file. The config is the fake's own section
// overlaid with the token record, so the client starts out authenticated and can write a rotated
// token back to that file.
class ConfluenceClientTest : public ::testing::Test {
 protected:
  ConfluenceClientTest() {
    fake_.add_space({{"id", "100"}, {"key", "ENG"}, {"name", "Engineering"}, {"type", "global"},
                     {"description", {{"plain", {{"value", "Builders"}, {"representation", "plain"}}}}}});
    // A null description, unlike ENG's nested one, must read as an empty string and not fail the
    // listing.
    fake_.add_space({{"id", "200"}, {"key", "~pat"}, {"name", "Pat"}, {"type", "personal"}, {"description", nullptr}});
    // The body holds the same quotes and backslash as the text in the search test, so that search
    // finds this page only if the escaping survives the round trip.
    fake_.add_page(page_resource("1", "Runbook", "100", "<p>Restart with say \"hi\" c:\\dir</p>"));
    // Version 7 is not the default 1, so a test can tell a version that was really read from a
    // fallback.
    fake_.add_page(page_resource("2", "Design", "100", "<p>Plain</p>", 7));
    // No space 999 is added, so looking up this page's space fails while the page itself can be
    // read.
    fake_.add_page(page_resource("3", "Orphan", "999", "<p>Space gone</p>"));
    // The listed size 11 is the true length of "hello bytes", so the listing and the download can
    // be checked against the same number.
    fake_.add_attachment({{"id", "att1"}, {"title", "report.pdf"}, {"mediaType", "application/pdf"},
                          {"fileSize", 11}, {"pageId", "1"}, {"content", "hello bytes"}});
    fake_.add_attachment({{"id", "att2"}, {"title", "empty.bin"}, {"mediaType", "application/octet-stream"},
                          {"fileSize", nullptr}, {"pageId", "1"}, {"content", ""}});
    const auto [access, refresh_token] = fake_.issue_tokens();
    // The site address ends in a slash, yet the expected page links hold just one slash before
    // "wiki", so these tests also hold the client to joining the two without doubling it.
    record_ = {access, refresh_token, "cloud-1", "https://example.atlassian.net/", "pat@example.com"};
    // Saved before any request is made, so the refresh tests can tell the rotated token in the
    // file from the one written here.
    atlassian::save_token_file(token_file_, record_);
    json config = fake_.atlassian_section();
    config.update(json(record_.to_json()));
    client_ = std::make_unique<ConfluenceClient>(config, token_file_);
    // Points "~" at a temporary folder, so a test that saves to "~/Downloads" does not write to
    // the home of whoever runs it.
    client_->set_home_directory(home_.path());
  }

  // Runs a call and returns its error text so that tests can compare strings. Just the client's
  // own error and a refused save are caught; another exception type escapes and fails the test. A
  // call that succeeds gives "(no error)", which matches none of the expected texts.
  std::string error_of(const std::function<void()>& call) {
    try {
      call();
    } catch (const ConfluenceClientError& e) {
      return e.what();
    } catch (const SaveRefusedError& e) {
      return e.what();  // a save's own refusal, worded for the assistant
    }
    return "(no error)";
  }

  fakes::RestFake rest_;
  // Takes rest_ by reference, so rest_ must stay declared above it: members are built in that
  // order and destroyed in reverse.
  fakes::AtlassianFake fake_{rest_};
  TempDir dir_;
  TempDir home_;
  // Its initialiser uses dir_, which therefore has to be declared earlier.
  std::filesystem::path token_file_ = dir_ / "atlassian_token.json";
  atlassian::AtlassianTokenRecord record_;
  std::unique_ptr<ConfluenceClient> client_;
};

TEST(ConfluenceClientConstructionTest, NeedsATokenAndACloudId) {
  // The first config has no token and the second has a token but an empty cloud id. Both must give
  // the same message, so an empty value counts as a missing one.
  for (const json& config : {json{{"cloud_id", "c"}}, json{{"access_token", "t"}, {"cloud_id", ""}}}) {
    SCOPED_TRACE(config.dump());
    try {
      ConfluenceClient client(config);
      ADD_FAILURE() << "no error";
    } catch (const ConfluenceClientError& e) {
      EXPECT_EQ(std::string(e.what()), "Confluence is not authenticated. Use Authenticate\u2026 in Corvane Settings.");
    }
  }
  try {
    // A plain-HTTP api_root on a remote host is refused in the constructor, before a token could
    // be sent there. Just the prefix is compared, which leaves the wording of the cause free to
    // change.
    ConfluenceClient client(json{{"access_token", "t"}, {"cloud_id", "c"}, {"api_root", "http://remote.example"}});
    ADD_FAILURE() << "no error";
  } catch (const ConfluenceClientError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Failed to initialise Confluence client: ")) << e.what();
  }
  // The cloud id is percent-encoded, "c 1" becoming "c%201", so that an odd id stays one path
  // segment. The public gateway is the default when no api_root is given.
  EXPECT_EQ(ConfluenceClient(json{{"access_token", "t"}, {"cloud_id", "c 1"}}).base_url(),
            "https://api.atlassian.com/ex/confluence/c%201/wiki");
}

TEST_F(ConfluenceClientTest, SearchTextStaysOneCqlLiteral) {
  const auto results = client_->search("say \"hi\" c:\\dir");
  const auto sent = rest_.requests_to("GET", std::string(WIKI) + "rest/api/search");
  ASSERT_EQ(sent.size(), 1u);
  // The input is say "hi" c:\dir. Each quote gains a backslash and the backslash is doubled, so
  // the whole text stays inside one CQL string. An unescaped quote would end the literal early and
  // let the rest be read as query syntax.
  EXPECT_EQ(sent[0].query.at("cql"), R"(text ~ "say \"hi\" c:\\dir" order by lastmodified desc)");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].id, "1");
  EXPECT_EQ(results[0].space_key, "ENG");
  EXPECT_EQ(results[0].space_name, "Engineering");
  EXPECT_EQ(results[0].url, "https://example.atlassian.net/wiki/spaces/ENG/pages/1");

  // CQL is sent as given.
  rest_.clear_requests();
  // Two results, since pages 1 and 2 are in ENG while page 3 belongs to space 999.
  EXPECT_EQ(client_->cql_search("space = ENG AND type = page").size(), 2u);
  EXPECT_EQ(rest_.requests()[0].query.at("cql"), "space = ENG AND type = page");
}

// Checks the limit that is really sent, as the service sees it, for values below, inside and above
// each operation's range.
TEST_F(ConfluenceClientTest, LimitsAreClamped) {
  struct Case {
    std::string operation;
    std::int64_t given;
    std::string path;
    std::string sent;
  };
  const std::string search = std::string(WIKI) + "rest/api/search";
  const std::string spaces = std::string(WIKI) + "api/v2/spaces";
  const std::string pages = std::string(WIKI) + "api/v2/spaces/100/pages";
  const std::string attachments = std::string(WIKI) + "api/v2/pages/1/attachments";
  // The lower bound is 1 throughout, so 0 and -3 are both sent as 1. The upper bound depends on
  // the operation: 250 for spaces and attachments, 200 for the pages of a space and 100 for both
  // searches. So 201 pages become 200, and 30 spaces pass unchanged.
  const std::vector<Case> cases = {
      {"spaces", 0, spaces, "1"},           {"spaces", 1000, spaces, "250"},       {"spaces", 30, spaces, "30"},
      {"search", -3, search, "1"},          {"search", 101, search, "100"},        {"cql", 1000, search, "100"},
      {"pages", 0, pages, "1"},             {"pages", 201, pages, "200"},          {"attachments", 0, attachments, "1"},
      {"attachments", 251, attachments, "250"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation + " " + std::to_string(c.given));
    rest_.clear_requests();
    // The operation is chosen by name. A misspelt name would run nothing, and because the request
    // log was just cleared, the empty check below would then fail instead of passing on an older
    // request.
    if (c.operation == "spaces") client_->list_spaces(c.given);
    if (c.operation == "search") client_->search("x", c.given);
    if (c.operation == "cql") client_->cql_search("type = page", c.given);
    // The key ENG is first resolved to its id, which is why the expected path holds 100 and why
    // this call makes a further request before the listing.
    if (c.operation == "pages") client_->list_pages_in_space("ENG", c.given);
    if (c.operation == "attachments") client_->list_attachments("1", c.given);
    const auto sent = rest_.requests_to("GET", c.path);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().query.at("limit"), c.sent);
  }
}

TEST_F(ConfluenceClientTest, ReadsSpacesPagesAndAttachments) {
  const auto spaces = client_->list_spaces(50, "global");
  ASSERT_EQ(spaces.size(), 1u);
  // Both sides are plain json, whose objects sort their keys, so this compares names and values
  // but not field order.
  EXPECT_EQ(json(spaces[0].to_json()), json({{"key", "ENG"}, {"name", "Engineering"}, {"space_type", "global"},
                                             {"description", "Builders"},
                                             {"url", "https://example.atlassian.net/wiki/spaces/ENG"}}));
  // The description is asked for in plain form because the client reads its text from the "plain"
  // entry of the answer.
  EXPECT_EQ(rest_.requests()[0].query.at("description-format"), "plain");
  EXPECT_EQ(client_->list_spaces()[1].description, "");

  const ConfluencePage page = client_->get_page("2");
  // The page record holds a space id only, so space_key comes from a separate lookup of that
  // space; space_name is left empty on this path.
  EXPECT_EQ(json(page.to_json()),
            json({{"id", "2"}, {"title", "Design"}, {"space_key", "ENG"}, {"space_name", ""}, {"version", 7},
                  {"author", "acc-author"}, {"created", "2026-01-01T10:00:00.000Z"},
                  {"updated", "2026-01-02T10:00:00.000Z"}, {"body", "<p>Plain</p>"},
                  {"url", "https://example.atlassian.net/wiki/spaces/ENG/pages/2"}}));
  // A page whose space cannot be looked up is still read.
  const ConfluencePage orphan = client_->get_page("3");
  EXPECT_EQ(orphan.title, "Orphan");
  EXPECT_EQ(orphan.space_key, "");

  const auto listed = client_->list_pages_in_space("ENG");
  ASSERT_EQ(listed.size(), 2u);
  // A listing leaves the body empty; a caller that needs the text has to read the page itself.
  EXPECT_EQ(listed[0].body, "");
  EXPECT_EQ(listed[0].space_key, "ENG");
  EXPECT_EQ(client_->get_page_by_title("ENG", "Design").id, "2");

  const auto attachments = client_->list_attachments("1");
  ASSERT_EQ(attachments.size(), 2u);
  EXPECT_EQ(json(attachments[0].to_json()), json({{"name", "report.pdf"}, {"media_type", "application/pdf"},
                                                  {"size", 11}, {"attachment_id", "att1"}}));
  EXPECT_EQ(attachments[1].size, 0);  // a null fileSize
}

TEST_F(ConfluenceClientTest, ArgumentAndLookupFailures) {
  // One refused call with its exact message. The offline flag says whether the client can refuse
  // from the arguments alone; the unknown space and the unknown title clear it, as both take a
  // lookup to discover.
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string error;
    bool offline = true;  // fails before any request
  };
  const std::vector<Case> cases = {
      {"empty query", [&] { client_->search(""); }, "search requires a non-empty query"},
      {"empty cql", [&] { client_->cql_search(""); }, "cql_search requires a non-empty CQL query"},
      {"no space", [&] { client_->list_pages_in_space(""); }, "list_pages_in_space requires a space_key"},
      {"no page id", [&] { client_->get_page(""); }, "get_page requires a page_id"},
      {"no title", [&] { client_->get_page_by_title("ENG", ""); }, "get_page_by_title requires space_key and title"},
      {"create", [&] { client_->create_page("", "t", "b"); }, "create_page requires space_key and title"},
      {"update", [&] { client_->update_page("2", "", "b", 7); }, "update_page requires page_id and title"},
      {"no version", [&] { client_->update_page("2", "T", "b", 0); },
       "update_page('2') needs the version the change was made against"},
      {"attachments", [&] { client_->list_attachments(""); }, "list_attachments requires a page_id"},
      {"bytes", [&] { client_->fetch_attachment_bytes("1", ""); },
       "fetch_attachment_bytes requires a non-empty page_id and attachment_id"},
      {"unknown space", [&] { client_->list_pages_in_space("NOPE"); }, "Space not found: 'NOPE'", false},
      {"unknown title", [&] { client_->get_page_by_title("ENG", "Missing"); },
       "Page not found: 'Missing' in space 'ENG'", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so that the emptiness check below speaks of this call alone.
    rest_.clear_requests();
    EXPECT_EQ(error_of(c.call), c.error);
    if (c.offline) {
      EXPECT_TRUE(rest_.requests().empty()) << "a request left before the check";
    }
  }
}

TEST_F(ConfluenceClientTest, MissingPageRefreshesOnceThenFails) {
  const std::string error = error_of([&] { client_->get_page("123"); });
  EXPECT_TRUE(error.starts_with("get_page('123') failed: HTTP 404")) << error;
  // Two reads of the same path: the first 404 leads to one token refresh and one retry, and the
  // second 404 is reported. A third request here would mean the retry is not bounded.
  EXPECT_EQ(rest_.requests_to("GET", std::string(WIKI) + "api/v2/pages/123").size(), 2u);
  EXPECT_EQ(fake_.presented_refresh_tokens(), std::vector<std::string>{record_.refresh_token});
  // The rotated token went to the shared file.
  const json stored = atlassian::load_token_file(token_file_);
  // The refresh token in the file must differ from the original. If the client kept the new one in
  // memory only, the next process to load the file would present a token that has already been
  // used.
  EXPECT_NE(stored.value("refresh_token", ""), record_.refresh_token);
  // The cloud id survives, so saving a rotated token keeps the rest of the record.
  EXPECT_EQ(stored.value("cloud_id", ""), "cloud-1");
}

TEST_F(ConfluenceClientTest, ExpiredTokenIsRefreshedAndTheReadSucceeds) {
  fake_.expire_access_tokens();
  EXPECT_EQ(client_->get_page("2").title, "Design");
  // One refresh serves the whole call, although get_page makes a second request for the page's
  // space.
  EXPECT_EQ(fake_.presented_refresh_tokens().size(), 1u);
}

TEST_F(ConfluenceClientTest, WritesSendVersionAndReadBack) {
  const ConfluencePage updated = client_->update_page("2", "Design v2", "<p>New</p>", 7);
  const auto puts = rest_.requests_to("PUT", std::string(WIKI) + "api/v2/pages/2");
  ASSERT_EQ(puts.size(), 1u);
  // The caller passes the version it edited, 7, and the client sends 7 + 1 = 8. The passed number
  // is the base of the change, not the number of the new version.
  EXPECT_EQ(puts[0].json(), json({{"id", "2"}, {"status", "current"}, {"title", "Design v2"},
                                  {"body", {{"representation", "storage"}, {"value", "<p>New</p>"}}},
                                  {"version", {{"number", 8}}}}));
  EXPECT_EQ(updated.version, 8);
  EXPECT_EQ(updated.body, "<p>New</p>");

  const ConfluencePage created = client_->create_page("ENG", "Child", "<p>Hi</p>", "2");
  const json sent = rest_.requests_to("POST", std::string(WIKI) + "api/v2/pages")[0].json();
  // The space key ENG has been turned into the id the service expects in a new page.
  EXPECT_EQ(sent["spaceId"], "100");
  EXPECT_EQ(sent["parentId"], "2");
  EXPECT_EQ(created.title, "Child");
  EXPECT_EQ(created.space_key, "ENG");
  EXPECT_EQ(created.body, "<p>Hi</p>");
  rest_.clear_requests();
  client_->create_page("ENG", "Top", "");
  // Without a parent the field is left out of the request entirely, not sent as an empty string.
  EXPECT_FALSE(rest_.requests_to("POST", std::string(WIKI) + "api/v2/pages")[0].json().contains("parentId"));

  const std::string failed = error_of([&] { client_->update_page("404404", "T", "b", 1); });
  EXPECT_TRUE(failed.starts_with("update_page('404404') failed: HTTP 404")) << failed;
}

TEST_F(ConfluenceClientTest, DestinationKeepsOnlyTheNameInsideTheFolder) {
  struct Case {
    std::string filename;
    std::string folder;
    std::filesystem::path expected;
  };
  // Only the last component of the name is kept, so "../../x.txt" becomes "x.txt" and cannot climb
  // out of the folder. Names with nothing usable left, ".." and the empty one, become
  // "attachment". The folder is trimmed of outer spaces, and a leading "~" becomes the client's
  // home directory.
  const std::vector<Case> cases = {
      {"../../x.txt", "~/Downloads", home_.path() / "Downloads" / "x.txt"},
      {"..", " /tmp/out ", "/tmp/out/attachment"},
      {"", "~", home_.path() / "attachment"},
      {"a/b/c.pdf", "/srv", "/srv/c.pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename + " in " + c.folder);
    EXPECT_EQ(client_->resolve_attachment_destination(c.filename, c.folder), c.expected);
  }
  // Whitespace alone counts as no folder, since trimming leaves nothing.
  for (const std::string blank : {"", "   ", "\t"}) {
    EXPECT_TRUE(error_of([&] { client_->resolve_attachment_destination("x.txt", blank); })
                    .starts_with("download_attachment requires a non-empty destination_dir -- there is no default."));
  }
}

TEST_F(ConfluenceClientTest, DownloadFollowsTheRedirectAndSaves) {
  // The hostile name is reduced to "x.txt" in the saved record as well as on disk, and the missing
  // Downloads folder is created by the save. The symlink check below needs that folder, so this
  // download has to come first.
  const SavedConfluenceAttachment saved = client_->download_attachment("1", "att1", "../../x.txt", "~/Downloads");
  EXPECT_EQ(saved.path, home_.path() / "Downloads" / "x.txt");
  EXPECT_EQ(saved.name, "x.txt");
  EXPECT_EQ(saved.size_bytes, 11);
  EXPECT_EQ(read_file(saved.path), "hello bytes");
  EXPECT_EQ(rest_.requests_to("GET", std::string(WIKI) + "rest/api/content/1/child/attachment/att1/download").size(),
            1u);

  // A link planted at the file's name is not followed.
  const auto target = dir_ / "elsewhere.txt";
  // The link dangles: its target does not exist yet. A save that followed it would create the
  // target, so the target's absence afterwards proves that nothing was written through the link.
  std::filesystem::create_symlink(target, home_.path() / "Downloads" / "planted.txt");
  const std::string refused = error_of([&] { client_->save_attachment_bytes("x", "planted.txt", "~/Downloads"); });
  EXPECT_TRUE(refused.starts_with("Could not save to ")) << refused;
  EXPECT_FALSE(std::filesystem::exists(target));

  // The attachment att1 exists but belongs to page 1, so asking for it under page 2 is a 404.
  EXPECT_TRUE(error_of([&] { client_->fetch_attachment_bytes("2", "att1"); }).starts_with("fetch_attachment_bytes failed: HTTP 404"));
}

TEST_F(ConfluenceClientTest, AnAnswerOfTheWrongShapeIsAnErrorNamingConfluence) {
  const std::string wiki = WIKI;
  // The extra answers are valid JSON with one wrong part each: a page without an id, a body that
  // is a string, a body without its storage entry, a body value that is a number, and a result
  // that is not an object. Each has to end in an error, not in a page with silently empty fields.
  testing::expect_wrong_shapes_refused(
      rest_, "Confluence",
      {{"get_page", "GET", wiki + "api/v2/pages/2", [&] { return client_->get_page("2").id.size(); }, false,
        {R"({"title": "no id"})", R"({"id": "2", "title": "t", "body": "<p>x</p>"})",
         R"({"id": "2", "title": "t", "body": {}})", R"({"id": "2", "title": "t", "body": {"storage": {"value": 7}}})"}},
       {"list_spaces", "GET", wiki + "api/v2/spaces", [&] { return client_->list_spaces().size(); }, false,
        {R"({"results": [{"key": "ENG"}]})"}},
       {"search", "GET", wiki + "rest/api/search", [&] { return client_->search("hello").size(); }, false,
        {R"({"results": [7]})"}},
       {"list_attachments", "GET", wiki + "api/v2/pages/1/attachments",
        [&] { return client_->list_attachments("1", 10).size(); }}});
}

// Every read of the client is held to the one retry policy.
TEST_F(ConfluenceClientTest, APauseTheServiceAsksForIsWaitedOnlyWhenTheCallMayWaitThatLong) {
  testing::expect_retry_policy(
      rest_, "Confluence",
      {{"get_page", "GET", std::string(WIKI) + "api/v2/pages/2", [&] { return client_->get_page("2").id.size(); }}});
}

// Each list read keeps at most what it asked for.
TEST_F(ConfluenceClientTest, AListReadKeepsOnlyTheRecordsItAskedFor) {
  testing::expect_lists_keep_what_they_asked(
      rest_, {{"confluence_list_spaces", "GET", std::string(WIKI) + "api/v2/spaces",
               [&](std::int64_t asked) { return client_->list_spaces(asked).size(); }, "results",
               [](std::size_t i) {
                 // Each record gets its own id and key, so item 0 is id "1" with key "S0", and the
                 // count measured is one of distinct spaces.
                 return nlohmann::json{{"id", std::to_string(i + 1)}, {"key", "S" + std::to_string(i)}, {"name", "Space"}};
               }}});
}

}  // namespace
}  // namespace corvane::connectors::confluence
