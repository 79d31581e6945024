// The Jira client against the Atlassian fake: limits, issue and comment
// parsing with ADF, writes and their read-back, transitions by name, custom
// fields by display name, and the refresh on 401 under concurrent calls.
#include "corvane/connectors/atlassian/jira_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "corvane/connectors/atlassian/atlassian_auth.hpp"
#include "fakes/atlassian_fake.hpp"
#include "corvane/connectors/wrong_shapes.hpp"
#include "fakes/rest_fake.hpp"
#include "test_support.hpp"

namespace corvane::connectors::jira {
namespace {

using nlohmann::json;
using corvane::testing::TempDir;

// A paragraph node holding one text node. The explicit `json::array` matters: from nested braces
// alone the JSON library has to guess between an object and an array, and a content list must stay
// an array even with one element.
json paragraph(const std::string& text) {
  return {{"type", "paragraph"}, {"content", json::array({{{"type", "text"}, {"text", text}}})}};
}

// Expects `content` to be an array of block nodes already and wraps it as it is.
json doc(json content) { return {{"type", "doc"}, {"version", 1}, {"content", std::move(content)}}; }

// An issue as the service returns it, with null priority and assignee so that the reads have to
// cope with both. The id is "1" plus the number in the key, so PROJ-2 gets 12, while PROJ-1 and
// OPS-1 share 11; tell issues apart by key.
json issue_resource(const std::string& key, const std::string& summary, json description = nullptr) {
  return {{"id", "1" + key.substr(key.find('-') + 1)},
          {"key", key},
          {"fields",
           {{"summary", summary},
            {"status", {{"name", "To Do"}}},
            {"issuetype", {{"name", "Task"}}},
            {"priority", nullptr},
            {"assignee", nullptr},
            {"reporter", {{"displayName", "Rita Reporter"}}},
            {"labels", json::array({"ops"})},
            {"created", "2026-01-02T10:00:00.000+0000"},
            {"updated", "2026-01-03T10:00:00.000+0000"},
            {"description", std::move(description)},
            {"comment", {{"comments", json::array()}}}}}};
}

// Each test gets its own fake site with three projects, three issues and a client that has already
// signed in. The token record goes both to the file and into the configuration, so the client
// starts with a valid access token and has a file that belongs to it.
class JiraClientTest : public ::testing::Test {
 protected:
  JiraClientTest() {
    fake_.add_project({{"key", "PROJ"}, {"name", "Project"}, {"projectTypeKey", "software"},
                       {"description", nullptr}, {"lead", {{"displayName", "Lee Lead"}}}});
    // This project and the next leave out fields that the first one has, so listing projects also
    // covers records with gaps.
    fake_.add_project({{"key", "OPS"}, {"name", "Operations"}, {"projectTypeKey", "business"}});
    fake_.add_project({{"key", "HR"}, {"name", "People"}});
    // The three issues cover the forms a description can take: a document with text, a document
    // whose only node is a line break, and a plain string.
    fake_.add_issue(issue_resource("PROJ-1", "First issue", doc(json::array({paragraph("One."), paragraph("Two.")}))));
    fake_.add_issue(issue_resource("PROJ-2", "Second issue", doc(json::array({{{"type", "hardBreak"}}}))));
    fake_.add_issue(issue_resource("OPS-1", "Ops issue", "plain text description"));
    // One id is a number and the other a string, since both must read as text. PROJ-2 gets no
    // transitions, which the "(none available)" message needs.
    fake_.set_transitions("PROJ-1", json::array({{{"id", 11}, {"name", "To Do"}, {"to", {{"name", "To Do"}}}},
                                                 {{"id", "31"}, {"name", "Done"}, {"to", {{"name", "Done"}}}}}));
    // One field for each schema that changes how a value is sent. The last two names differ only
    // in case, which makes any spelling of "team" ambiguous.
    fake_.set_fields(json::array({
        {{"id", "customfield_1"}, {"name", "Severity"}, {"schema", {{"type", "option"}}}},
        {{"id", "customfield_2"}, {"name", "Areas"}, {"schema", {{"type", "array"}, {"items", "option"}}}},
        {{"id", "customfield_3"}, {"name", "Tags"}, {"schema", {{"type", "array"}, {"items", "string"}}}},
        {{"id", "customfield_4"}, {"name", "Story Points"}, {"schema", {{"type", "number"}}}},
        {{"id", "customfield_5"}, {"name", "Team"}, {"schema", {{"type", "string"}}}},
        {{"id", "customfield_6"}, {"name", "team"}, {"schema", {{"type", "string"}}}},
    }));
    const auto [access, refresh_token] = fake_.issue_tokens();
    // The site address ends in a slash on purpose: issue links are expected with a single slash
    // before "browse".
    record_ = {access, refresh_token, "cloud-1", "https://example.atlassian.net/", "pat@example.com"};
    // Must come before the client is built, which is given the path of this file.
    atlassian::save_token_file(token_file_, record_);
    client_ = std::make_unique<JiraClient>(config(), token_file_);
  }

  json config() const {
    json merged = fake_.atlassian_section();
    // The record is laid over the fake's section, so where both hold the same key the record's
    // value wins.
    merged.update(json(record_.to_json()));
    return merged;
  }

  // Turns the client's own exception into its text so that a test can compare whole messages.
  // Another exception type passes through and fails the test, and a call that does not throw gives
  // "(no error)", which matches none of the expected texts.
  std::string error_of(const std::function<void()>& call) {
    try {
      call();
    } catch (const JiraClientError& e) {
      return e.what();
    }
    return "(no error)";
  }

  // The order of these members matters: the fake is built on `rest_` and the token path on `dir_`.
  // The client comes last, so it is destroyed before the server and directory it uses.
  fakes::RestFake rest_;
  fakes::AtlassianFake fake_{rest_};
  TempDir dir_;
  std::filesystem::path token_file_ = dir_ / "atlassian_token.json";
  atlassian::AtlassianTokenRecord record_;
  std::unique_ptr<JiraClient> client_;
};

// A document as text keeps what it holds: nothing the service would show a
// reader is dropped or run together.
TEST(JiraRecords, ADocumentReadsAsTextWithEverythingItHolds) {
  const auto p = [](json content) { return json{{"type", "paragraph"}, {"content", std::move(content)}}; };
  const auto t = [](std::string text) { return json{{"type", "text"}, {"text", std::move(text)}}; };
  // A list item does not hold text directly but a paragraph around it, so the reader has to join
  // the marker and the paragraph on one line.
  const auto item = [&](std::string text) {
    return json{{"type", "listItem"}, {"content", json::array({p(json::array({t(std::move(text))}))})}};
  };
  struct Case {
    std::string name;
    json node;
    std::string expected;
  };
  // The rows pin down the plain-text form of each node. A list with order 3 and two items gives
  // "3." and "4.", a heading of level 2 gets two hashes, inline nodes join without added spaces,
  // and a date keeps its raw timestamp. A node of unknown type appears as its type in brackets, so
  // a reader can tell that something stood there.
  const std::vector<Case> cases = {
      {"paragraphs on lines of their own", json::array({p({t("One.")}), p({t("Two.")})}), "One.\nTwo."},
      {"a hard break", json::array({p({t("a"), {{"type", "hardBreak"}}, t("b")})}), "a\nb"},
      {"lists, numbered from their start",
       json::array({{{"type", "orderedList"}, {"attrs", {{"order", 3}}}, {"content", {item("x"), item("y")}}},
                    {{"type", "bulletList"}, {"content", {item("z")}}}}),
       "3. x\n4. y\n- z"},
      {"a heading", json::array({{{"type", "heading"}, {"attrs", {{"level", 2}}}, {"content", {t("Plan")}}}}),
       "## Plan"},
      {"a table", json::array({{{"type", "table"},
                                {"content", {{{"type", "tableRow"},
                                              {"content", {{{"type", "tableCell"}, {"content", {p({t("a")})}}},
                                                           {{"type", "tableCell"}, {"content", {p({t("b")})}}}}}}}}}}),
       "| a | b |"},
      {"inline nodes name what they are",
       json::array({p({{{"type", "emoji"}, {"attrs", {{"shortName", ":tada:"}}}},
                       {{"type", "date"}, {"attrs", {{"timestamp", "1700000000000"}}}},
                       {{"type", "status"}, {"attrs", {{"text", "BLOCKED"}}}},
                       {{"type", "inlineCard"}, {"attrs", {{"url", "https://x.example"}}}}})}),
       ":tada:[date: 1700000000000][status: BLOCKED][link card: https://x.example]"},
      {"an unknown node without content is named", json::array({p({t("a"), {{"type", "widget"}}})}), "a[widget]"},
      {"an image without a name shows its id",
       json::array({{{"type", "mediaGroup"}, {"content", {{{"type", "media"}, {"attrs", {{"id", "m-9"}}}}}}}}),
       "[image: m-9]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_adf_text(json{{"type", "doc"}, {"version", 1}, {"content", c.node}}), c.expected);
  }
  // A value that is not a document but a string comes back unchanged; the description of OPS-1
  // depends on it.
  EXPECT_EQ(extract_adf_text("plain"), "plain");
}

TEST(JiraClientConstructionTest, NeedsATokenAndACloudId) {
  // An empty cloud id counts as missing. All three cases give the same message, which tells the
  // user what to do and not which value was absent.
  for (const json& config : {json{{"cloud_id", "c"}}, json{{"access_token", "t"}}, json{{"access_token", "t"}, {"cloud_id", ""}}}) {
    SCOPED_TRACE(config.dump());
    try {
      JiraClient client(config);
      // Reached only if the constructor returned; without it a client that accepts the
      // configuration would pass unnoticed.
      ADD_FAILURE() << "no error";
    } catch (const JiraClientError& e) {
      EXPECT_EQ(std::string(e.what()), "Jira is not authenticated. Use Authenticate\u2026 in Corvane Settings.");
    }
  }
  // Token and cloud id are both present here, so the refusal can come only from the plain http
  // address of a remote host.
  EXPECT_THROW(JiraClient(json{{"access_token", "t"}, {"cloud_id", "c"}, {"api_root", "http://remote.example"}}),
               JiraClientError);
  // Without a site URL, links go to the gateway's proxy.
  EXPECT_EQ(JiraClient(json{{"access_token", "t"}, {"cloud_id", "c 1"}}).base_url(),
            "https://api.atlassian.com/ex/jira/c%201");
}

TEST_F(JiraClientTest, LimitsAreClamped) {
  struct Case {
    std::int64_t given;
    std::string search_sent;
    std::size_t projects;
  };
  // Both 0 and -5 are raised to 1, and 2 passes unchanged. 1000 is cut to 100 for a search, while
  // the project list returns all 3 that exist, since its own ceiling is higher.
  const std::vector<Case> cases = {{0, "1", 1}, {-5, "1", 1}, {2, "2", 2}, {1000, "100", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    // Clears the log for each case so that exactly one search is found below and its query belongs
    // to this limit.
    rest_.clear_requests();
    client_->search_issues("project = PROJ", c.given);
    const auto searches = rest_.requests_to("GET", "/ex/jira/cloud-1/rest/api/3/search/jql");
    ASSERT_EQ(searches.size(), 1u);
    EXPECT_EQ(searches[0].query.at("maxResults"), c.search_sent);
    EXPECT_EQ(client_->list_projects(c.given).size(), c.projects);
  }
  // 1,000 projects are cut to 500.
  for (int i = 0; i < 600; ++i) fake_.add_project({{"key", "P" + std::to_string(i)}, {"name", "p"}});
  EXPECT_EQ(client_->list_projects(1000).size(), 500u);
}

TEST_F(JiraClientTest, ReadsIssuesProjectsAndComments) {
  const auto projects = client_->list_projects();
  ASSERT_EQ(projects.size(), 3u);
  // The null description reads as empty text, and the lead is reduced from an object to the
  // display name.
  EXPECT_EQ(json(projects[0].to_json()),
            json({{"key", "PROJ"}, {"name", "Project"}, {"project_type", "software"}, {"description", ""},
                  {"lead", "Lee Lead"}}));

  const auto found = client_->search_issues("project = PROJ ORDER BY created");
  // OPS-1 stays out, so the query's project reached the service and was applied.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].description, "");  // searches leave it out
  EXPECT_EQ(found[0].url, "https://example.atlassian.net/browse/PROJ-1");

  struct Case {
    std::string key;
    std::string description;
  };
  // A document holding nothing but a line break reads as empty, not as a blank line.
  for (const Case& c : std::vector<Case>{{"PROJ-1", "One.\nTwo."}, {"PROJ-2", ""}, {"OPS-1", "plain text description"}}) {
    SCOPED_TRACE(c.key);
    const JiraIssue issue = client_->get_issue(c.key);
    EXPECT_EQ(issue.description, c.description);
    EXPECT_EQ(issue.reporter, "Rita Reporter");
    // The fixture sends null for assignee and priority; both become empty text, so callers need no
    // separate case for "not set".
    EXPECT_EQ(issue.assignee, "");
    EXPECT_EQ(issue.priority, "");
    EXPECT_EQ(issue.labels, std::vector<std::string>{"ops"});
  }

  // Without a key there is no page to link to, so the link is empty and not the site address with
  // a dangling path. The parser accepts such a record, while `get_issue` refuses it, as the
  // wrong-shape test shows.
  EXPECT_EQ(parse_issue(json{{"fields", {{"summary", "x"}}}}, "https://b", true).url, "");
  // A comment body can also be a plain string, which is taken as it is.
  const JiraComment plain = parse_comment(json{{"id", "5"}, {"body", "just text"}, {"author", {{"displayName", "A"}}}});
  EXPECT_EQ(plain.body, "just text");
  EXPECT_EQ(plain.author, "A");
}

TEST_F(JiraClientTest, WritesAndTheirReadBack) {
  const JiraIssue created = client_->create_issue("PROJ", "New one", "Bug", "Line one\nline two", "High");
  // The fixture already holds PROJ-1 and PROJ-2, so the service assigns the next number.
  EXPECT_EQ(created.key, "PROJ-3");
  // The text goes out as a document and comes back through the reader, so this checks that the two
  // conversions undo each other, line break included.
  EXPECT_EQ(created.description, "Line one\nline two");
  const json sent = rest_.requests_to("POST", "/ex/jira/cloud-1/rest/api/3/issue")[0].json();
  EXPECT_EQ(sent["fields"]["description"], text_to_adf("Line one\nline two"));
  EXPECT_EQ(sent["fields"]["priority"], json({{"name", "High"}}));
  // Arguments that were not given are left out of the request. Sent as null or empty they would be
  // values to the service, not omissions.
  EXPECT_FALSE(sent["fields"].contains("assignee"));
  EXPECT_FALSE(sent["fields"].contains("labels"));

  const JiraComment comment = client_->add_comment("PROJ-1", "Looks good");
  EXPECT_EQ(comment.body, "Looks good");
  const auto comments = client_->get_issue_comments("PROJ-1");
  ASSERT_EQ(comments.size(), 1u);
  EXPECT_EQ(comments[0].author, "Pat Person");

  EXPECT_EQ(client_->update_issue("PROJ-1", json{{"summary", "Renamed"}}).summary, "Renamed");

  // A failed read-back after a successful write reports get_issue's failure.
  rest_.fail_next("GET", "/ex/jira/cloud-1/rest/api/3/issue/PROJ-2", 500, R"({"errorMessages":["boom"]})");
  EXPECT_EQ(error_of([&] { client_->update_issue("PROJ-2", json{{"summary", "Changed"}}); }),
            "get_issue('PROJ-2') failed: HTTP 500: boom");
  // The error does not mean that nothing was written: the new summary is in place although the
  // call threw. A caller that repeats the update on such an error sends it a second time.
  EXPECT_EQ(fake_.issue("PROJ-2")["fields"]["summary"], "Changed");
}

TEST_F(JiraClientTest, TransitionsByName) {
  // The name matches without regard to case, so "done" finds "Done". What is sent is the
  // transition's id, "31", as the next check shows.
  EXPECT_EQ(client_->transition_issue("PROJ-1", "done").status, "Done");
  EXPECT_EQ(rest_.requests_to("POST", "/ex/jira/cloud-1/rest/api/3/issue/PROJ-1/transitions")[0].json(),
            json({{"transition", {{"id", "31"}}}}));
  const auto transitions = client_->get_transitions("PROJ-1");
  ASSERT_EQ(transitions.size(), 2u);
  EXPECT_EQ(transitions[0].id, "11");  // a numeric id reads as text
  EXPECT_EQ(transitions[0].to_status, "To Do");

  struct Case {
    std::string key;
    std::string expected;
  };
  // An unknown name is refused with the choices listed, so the caller can pick a valid one. An
  // issue without transitions says so instead of ending in an empty list.
  for (const Case& c : std::vector<Case>{
           {"PROJ-1",
            "Jira issue 'PROJ-1' was not moved: 'Archive' is not a transition from the issue's current status. "
            "Available: To Do, Done."},
           {"PROJ-2",
            "Jira issue 'PROJ-2' was not moved: 'Archive' is not a transition from the issue's current status. "
            "Available: (none available)."}}) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(error_of([&] { client_->transition_issue(c.key, "Archive"); }), c.expected);
  }
}

TEST_F(JiraClientTest, CustomFieldsByDisplayName) {
  struct Case {
    std::string name;
    json value;
    std::string id;
    json shaped;
  };
  // The field's schema decides the form of the value. An option is wrapped as {"value": ...}; an
  // array field turns a single value into a list of one and wraps each element if its items are
  // options; a number passes through unchanged. "severity" also shows that names match without
  // regard to case.
  const std::vector<Case> cases = {
      {"severity", "High", "customfield_1", {{"value", "High"}}},
      {"Areas", "A", "customfield_2", json::array({{{"value", "A"}}})},
      {"Areas", json::array({"A", "B"}), "customfield_2", json::array({{{"value", "A"}}, {{"value", "B"}}})},
      {"Tags", "x", "customfield_3", json::array({"x"})},
      {"Story Points", 5, "customfield_4", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [id, shaped] = client_->resolve_custom_field(c.name, c.value);
    EXPECT_EQ(id, c.id);
    EXPECT_EQ(shaped, c.shaped);
  }
  // The field list was fetched once for all of them.
  EXPECT_EQ(rest_.requests_to("GET", "/ex/jira/cloud-1/rest/api/3/field").size(), 1u);
  // Two fields match once case is ignored. The client names both ids and refuses, because picking
  // one could write to the wrong field.
  EXPECT_EQ(error_of([&] { client_->resolve_custom_field("TEAM", "x"); }),
            "multiple Jira fields are named 'TEAM' (customfield_5, customfield_6); rename one in Jira or ask your "
            "Jira admin to disambiguate them");
  EXPECT_EQ(error_of([&] { client_->resolve_custom_field("Nope", "x"); }), "no Jira field named 'Nope'");
}

TEST_F(JiraClientTest, ArgumentChecksAndServiceFailures) {
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string expected;
  };
  // The first five rows are argument checks made before anything is sent. The last two come from
  // the service, and their messages carry the method, the argument, the status and the service's
  // own text; an error tied to a field reads "body: too long".
  const std::vector<Case> cases = {
      {"empty JQL", [&] { client_->search_issues(""); }, "search_issues requires a non-empty JQL query"},
      {"no key", [&] { client_->get_issue(""); }, "get_issue requires an issue key"},
      {"no summary", [&] { client_->create_issue("PROJ", ""); }, "create_issue requires project_key and summary"},
      {"no body", [&] { client_->add_comment("PROJ-1", ""); }, "add_comment requires issue_key and body"},
      {"no fields", [&] { client_->update_issue("PROJ-1", json::object()); }, "update_issue requires issue_key and fields"},
      {"unknown issue", [&] { client_->get_issue("NOPE-1"); },
       "get_issue('NOPE-1') failed: HTTP 404: Issue does not exist or you do not have permission to see it."},
      {"refused comment",
       [&] { rest_.fail_next("POST", "/ex/jira/cloud-1/rest/api/3/issue/PROJ-1/comment", 400, R"({"errors":{"body":"too long"}})");
             client_->add_comment("PROJ-1", "x"); },
       "add_comment('PROJ-1') failed: HTTP 400: body: too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the call so that the requests of earlier rows do not count.
    const auto before = rest_.requests().size();
    EXPECT_EQ(error_of(c.call), c.expected);
    // Only messages about a service answer contain "failed:". For all the others the request count
    // must not have moved, which proves that the check ran before any request was sent.
    if (c.expected.find("failed:") == std::string::npos) {
      EXPECT_EQ(rest_.requests().size(), before);
    }
  }
}

// Every later walk of a value (ADF text, copies, dumps) recurses once per
// level, so an answer nesting deeper than the reader's bound is refused
// whole, and the next call goes on as before.
TEST_F(JiraClientTest, AnAnswerNestingTooDeepFailsOnlyThatCall) {
  json adf = paragraph("deep");
  // Each pass adds an object and an array, so 60 passes make 120 levels. The paragraph adds 3, the
  // document 2 and the issue with its fields 2: 127 in all, just within the 128 named in the error
  // below. One more pass would exceed it.
  for (int i = 0; i < 60; ++i) adf = {{"type", "bulletList"}, {"content", json::array({adf})}};
  fake_.add_issue(issue_resource("PROJ-7", "Within the bound", doc(json::array({adf}))));
  std::string markers;
  // Each list puts its own "- " in front, and with no list items between them the 60 markers stand
  // in a row before the text.
  for (int i = 0; i < 60; ++i) markers += "- ";
  EXPECT_EQ(client_->get_issue("PROJ-7").description, markers + "deep");

  // The outer part of this answer is a valid issue; only the description nests too deep. The call
  // still fails as a whole and does not return the issue without its description.
  rest_.fail_next("GET", "/ex/jira/cloud-1/rest/api/3/issue/PROJ-1", 200,
                  R"({"key": "PROJ-1", "fields": {"description": )" + testing::nested_json_text(40'000) + "}}");
  const std::string refused = error_of([&] { client_->get_issue("PROJ-1"); });
  EXPECT_TRUE(refused.starts_with("get_issue(")) << refused;
  EXPECT_NE(refused.find("the answer could not be read: the JSON nests more than 128 levels deep"), std::string::npos)
      << refused;
  // The planted answer is used up after one request, so this shows that the client kept no damage
  // from the refused one.
  EXPECT_EQ(client_->get_issue("PROJ-1").summary, "First issue");

  // The token endpoint's answer goes through the same reader.
  fake_.expire_access_tokens();
  rest_.fail_next("POST", "/oauth/token", 200, testing::nested_json_text(1'000));
  EXPECT_EQ(testing::public_error_of([&] { return client_->get_issue("PROJ-1").key.size(); }), TOO_DEEP_ANSWER_MESSAGE);
  // This call has to refresh again, so it also shows that the failed refresh left the refresh
  // token usable.
  EXPECT_EQ(client_->get_issue("PROJ-1").summary, "First issue");
}

TEST_F(JiraClientTest, EightConcurrentCallsMeeting401ShareOneRefresh) {
  fake_.expire_access_tokens();
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  // All eight threads share one client whose access token has just expired, so several can meet
  // the 401 before any new token is there.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      try {
        if (client_->get_issue("PROJ-1").key == "PROJ-1") ++ok;
      } catch (const std::exception& e) {
        // An exception leaving a thread's function would end the whole test process, so it is
        // reported as a failure here instead.
        ADD_FAILURE() << e.what();
      }
    });
  }
  // Joining comes first because the counter and the fake's list are final only when every thread
  // has finished.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ok.load(), 8);
  const auto presented = fake_.presented_refresh_tokens();
  // One entry means one refresh, made with the token the fixture saved. A second refresh would add
  // another entry, whether with the same token or a new one.
  EXPECT_EQ(presented, std::vector<std::string>{record_.refresh_token});
}

TEST_F(JiraClientTest, AnAnswerOfTheWrongShapeIsAnErrorNamingJira) {
  const std::string api = "/ex/jira/cloud-1/rest/api/3";
  // Each row pairs a read with answers that are valid JSON of the wrong form, such as an object
  // where a list belongs, a missing key, or a number among the labels. These must fail as errors,
  // not come back as empty or partly filled records.
  testing::expect_wrong_shapes_refused(
      rest_, "Jira",
      {{"list_projects", "GET", api + "/project", [&] { return client_->list_projects(50).size(); }, false,
        {R"([{"name": "No key"}])", R"([null])"}},
       {"search_issues", "GET", api + "/search/jql", [&] { return client_->search_issues("project = PROJ", 10).size(); },
        false, {R"({"issues": [{"key": null, "fields": {}}]})", R"({"issues": {"key": "PROJ-1"}})"}},
       {"get_issue", "GET", api + "/issue/PROJ-1", [&] { return client_->get_issue("PROJ-1").key.size(); }, false,
        {R"({"fields": {"summary": "no key"}})", R"({"key": "PROJ-1", "fields": {"summary": 42}})",
         R"({"key": "PROJ-1", "fields": {"summary": "s", "labels": "urgent"}})",
         R"({"key": "PROJ-1", "fields": {"summary": "s", "labels": [7]}})"}},
       {"get_transitions", "GET", api + "/issue/PROJ-1/transitions",
        [&] { return client_->get_transitions("PROJ-1").size(); }}});
}

// Each list read keeps at most what it asked for.
TEST_F(JiraClientTest, AListReadKeepsOnlyTheRecordsItAskedFor) {
  const std::string api = "/ex/jira/cloud-1/rest/api/3";
  // The empty text and "issues" say where the records sit: the project answer is a bare list,
  // while a search wraps its list in an object. Each builder makes records with at least a key,
  // since one without it would be refused for its form before the limit could be tested.
  testing::expect_lists_keep_what_they_asked(
      rest_, {{"jira_list_projects", "GET", api + "/project",
               [&](std::int64_t asked) { return client_->list_projects(asked).size(); }, "",
               [](std::size_t i) {
                 return nlohmann::json{{"id", std::to_string(10000 + i)}, {"key", "P" + std::to_string(i)},
                                       {"name", "Project"}};
               }},
              {"jira_search_issues", "GET", api + "/search/jql",
               [&](std::int64_t asked) { return client_->search_issues("project = PROJ", asked).size(); }, "issues",
               [](std::size_t i) {
                 return nlohmann::json{{"key", "PROJ-" + std::to_string(i + 1)}, {"fields", {{"summary", "Fix it"}}}};
               }}});
}

// Every read of the client is held to the one retry policy.
TEST_F(JiraClientTest, APauseTheServiceAsksForIsWaitedOnlyWhenTheCallMayWaitThatLong) {
  testing::expect_retry_policy(
      rest_, "Jira",
      {{"get_issue", "GET", "/ex/jira/cloud-1/rest/api/3/issue/PROJ-1",
        [&] { return client_->get_issue("PROJ-1").key.size(); }}});
}

}  // namespace
}  // namespace corvane::connectors::jira
