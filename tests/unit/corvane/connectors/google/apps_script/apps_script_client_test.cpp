// AppsScriptClient against the Script and Drive fakes: the listing's query
// and clamps, names and run records with their fallbacks, the normalised
// write, and the failure texts (error answers wrapped, local checks before
// any request).
#include "corvane/connectors/google/apps_script/apps_script_client.hpp"

#include <gtest/gtest.h>

#include "corvane/connectors/google/common/google_api.hpp"
#include "corvane/connectors/google/common/google_auth.hpp"
#include "corvane/connectors/google_client_fixture.hpp"
#include "fakes/drive_fake.hpp"
#include "fakes/script_fake.hpp"
#include "corvane/connectors/wrong_shapes.hpp"

namespace corvane::connectors {
namespace {

using nlohmann::json;

// Returns the text of an AppsScriptClientError, or "" when the operation succeeds. An exception of
// another type is not caught here and fails the test, so comparing the returned text also checks
// which error type was thrown.
template <class F>
std::string error_of(F&& operation) {
  try {
    operation();
  } catch (const AppsScriptClientError& e) {
    return e.what();
  }
  return "";
}

class AppsScriptClientTest : public testing::GoogleClientTest<fakes::DriveFake> {
 protected:
  // The base class's service_ is the Drive fake here, and script_ adds the Script endpoints on the
  // same rest_. Project s1 has two files and two runs, the second run holding only a start time.
  // Project s2 has no title, files or runs, so it exercises the fallbacks. The request log is
  // emptied last, so that a test sees only what it sends itself.
  AppsScriptClientTest() : GoogleClientTest(APPS_SCRIPT_SCOPES, "credentials/apps_script_token.json") {
    service_.add_file({.id = "doc", .name = "Not a script", .mime_type = "text/plain"});
    script_.add_project({.id = "s1",
                         .title = "Mailer",
                         .files = json::array({{{"name", "Code"}, {"type", "SERVER_JS"}, {"source", "function a() {}"}},
                                               {{"name", "appsscript"}, {"type", "JSON"}, {"source", "{}"}}}),
                         .processes = json::array({{{"functionName", "send"},
                                                    {"processStatus", "COMPLETED"},
                                                    {"startTime", "2024-03-01T10:00:00Z"},
                                                    {"duration", "1.2s"},
                                                    {"processType", "EDITOR"}},
                                                   {{"startTime", "2024-02-01T10:00:00Z"}}})});
    script_.add_project({.id = "s2"});
    rest_.clear_requests();
  }

  AppsScriptClient& client() {
    if (!client_) client_ = std::make_unique<AppsScriptClient>(client_config(), token_path_);
    return *client_;
  }

  // Shares the HTTP server and the Drive fake with the fixture, and asks the OAuth fake whether a
  // token is valid. It is declared before client_, so the client is destroyed first.
  fakes::ScriptFake script_{rest_, service_, [this](const std::string& token) {
                              return oauth_.is_valid_access_token(token);
                            }};
  std::unique_ptr<AppsScriptClient> client_;
};

TEST_F(AppsScriptClientTest, ListsStandaloneProjectsWithTheCountHeldInRange) {
  // Each pair is the count asked for and the pageSize sent. The client holds it within 1 to 1000:
  // 0 and -3 become 1, 50 passes, 5000 becomes 1000.
  const std::vector<std::pair<std::int64_t, std::string>> cases = {{0, "1"}, {50, "50"}, {5000, "1000"}, {-3, "1"}};
  for (const auto& [asked, sent] : cases) {
    SCOPED_TRACE(asked);
    const auto projects = client().list_projects(asked);
    // The log is not cleared between rounds, so the newest entry is the one that belongs to this
    // count.
    const auto request = service_requests().back();
    EXPECT_EQ(request.path, "/drive/v3/files");
    EXPECT_EQ(request.query.at("pageSize"), sent);
    EXPECT_EQ(request.query.at("q"), "mimeType='application/vnd.google-apps.script' and trashed=false");
    EXPECT_EQ(request.query.at("fields"), "files(id,name,createdTime,modifiedTime)");
    // Drive holds two script projects, so only the rounds sent with pageSize 1 return a single
    // record. The text/plain file "doc" from the constructor must not show up in either size.
    ASSERT_EQ(projects.size(), asked == 50 || asked == 5000 ? 2u : 1u);
    EXPECT_EQ(projects[0].id, "s1");
    EXPECT_EQ(projects[0].name, "Mailer");
  }
  EXPECT_EQ(client().check_connection(), "me@example.com");
}

TEST_F(AppsScriptClientTest, ReadsNamesContentAndRunsWithFallbacks) {
  EXPECT_EQ(json(client().get_project_metadata("s1").to_json()),
            (json{{"id", "s1"}, {"name", "Mailer"}, {"created_time", "2024-01-01T00:00:00.000Z"},
                  {"modified_time", "2024-02-01T00:00:00.000Z"}}));
  // No title: the script id stands in.
  EXPECT_EQ(client().get_project_metadata("s2").label(), "s2");
  EXPECT_EQ(client().get_project_metadata("s2").name, "s2");

  const ScriptContent content = client().get_content("s1");
  ASSERT_EQ(content.files.size(), 2u);
  EXPECT_EQ(content.files[1].name, "appsscript");
  // The formatter puts one blank line between files and nothing after the last one. The expected
  // text is compared whole, because approval cards show this same form.
  EXPECT_EQ(apps_script::format_files(content.files),
            "=== Code (SERVER_JS) ===\nfunction a() {}\n\n=== appsscript (JSON) ===\n{}");

  // Runs have a lower ceiling than the project listing: 100 is sent as 50.
  const auto runs = client().get_execution_log("s1", 100);
  EXPECT_EQ(service_requests().back().query.at("pageSize"), "50");
  EXPECT_EQ(service_requests().back().query.at("scriptId"), "s1");
  ASSERT_EQ(runs.size(), 2u);
  // This run holds only startTime. A missing function, status or duration reads "(unknown)", while
  // a missing process type stays an empty string.
  EXPECT_EQ(json(runs[1].to_json()), (json{{"function_name", "(unknown)"}, {"status", "(unknown)"},
                                           {"start_time", "2024-02-01T10:00:00Z"}, {"duration", "(unknown)"},
                                           {"process_type", ""}}));
  // A count of 0 is raised to 1, so one of the two runs comes back rather than none.
  EXPECT_EQ(client().get_execution_log("s1", 0).size(), 1u);
  EXPECT_TRUE(client().get_execution_log("s2").empty());
}

TEST_F(AppsScriptClientTest, WritesTheNormalisedFileSetOrNothing) {
  // Untidy on purpose: a padded name, types in lower and mixed case, and a second file with no
  // source at all.
  const json files = {{{"name", " Code "}, {"type", "server_js"}, {"source", "function b() {}"}},
                      {{"name", "page"}, {"type", "Html"}}};
  EXPECT_EQ(json(client().write_content("s1", files)), (json{{"script_id", "s1"}, {"file_count", 2}}));
  // The stored set is compared whole. Names are trimmed, types upper-cased and the missing source
  // is sent as "". The project's earlier appsscript file is gone, because a write replaces the
  // full set instead of merging into it.
  EXPECT_EQ(script_.project("s1").files,
            (json{{{"name", "Code"}, {"type", "SERVER_JS"}, {"source", "function b() {}"}},
                  {{"name", "page"}, {"type", "HTML"}, {"source", ""}}}));

  // Emptied so that the check after the loop can show that no refused call sent anything.
  rest_.clear_requests();
  struct Case {
    std::string name;
    std::string script_id;
    json files;
    std::string expected;
  };
  // The messages quote the values after normalising: type "js" is reported as 'JS' and the blank
  // name as ''. The last row puts a good file first, so a client that checked and sent file by
  // file would be caught.
  const std::vector<Case> cases = {
      {"no id", "", files, "write_content requires a non-empty script_id"},
      {"no files", "s1", json::array(), "write_content requires at least one file"},
      {"unknown type", "s1", {{{"name", "Code"}, {"type", "js"}}},
       "write_content: each file needs a non-empty 'name' and a 'type' of SERVER_JS/HTML/JSON, got name='Code' "
       "type='JS'"},
      {"blank name after a good file", "s1", {{{"name", "a"}, {"type", "HTML"}}, {{"name", "  "}, {"type", "json"}}},
       "write_content: each file needs a non-empty 'name' and a 'type' of SERVER_JS/HTML/JSON, got name='' "
       "type='JSON'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { client().write_content(c.script_id, c.files); }), c.expected);
  }
  EXPECT_TRUE(service_requests().empty());
  // The source from the accepted write is still in place, so none of the refused sets was stored
  // in part.
  EXPECT_EQ(script_.project("s1").files[0]["source"], "function b() {}");
}

TEST_F(AppsScriptClientTest, ErrorAnswersNameTheOperationAndTransportFailuresPass) {
  struct Case {
    std::string name;
    std::function<void(AppsScriptClient&)> call;
    std::string expected;
  };
  // The id "gone" reaches the fake and its 404 is wrapped with the operation and the id. An empty
  // id is stopped locally, so its message has no HTTP status.
  const std::vector<Case> cases = {
      {"metadata", [](AppsScriptClient& c) { c.get_project_metadata("gone"); },
       "get_project_metadata(gone) failed: HTTP 404: Requested entity was not found."},
      {"content", [](AppsScriptClient& c) { c.get_content("gone"); },
       "get_content(gone) failed: HTTP 404: Requested entity was not found."},
      {"local metadata", [](AppsScriptClient& c) { c.get_project_metadata(""); },
       "get_project_metadata requires a non-empty script_id"},
      {"local content", [](AppsScriptClient& c) { c.get_content(""); }, "get_content requires a non-empty script_id"},
      {"local runs", [](AppsScriptClient& c) { c.get_execution_log(""); },
       "get_execution_log requires a non-empty script_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { c.call(client()); }), c.expected);
  }
  // The message after the status comes from error.message in the JSON body. The listing fails
  // under its method name, while the connection check, which reads Drive's about endpoint, uses
  // wording of its own.
  rest_.fail_next("GET", "/drive/v3/files", 500, R"({"error":{"code":500,"message":"Backend Error"}})");
  EXPECT_EQ(error_of([&] { client().list_projects(); }), "list_projects failed: HTTP 500: Backend Error");
  rest_.fail_next("GET", "/drive/v3/about", 403, R"({"error":{"code":403,"message":"Forbidden"}})");
  EXPECT_EQ(error_of([&] { client().check_connection(); }), "Apps Script connection check failed: HTTP 403: Forbidden");

  // No answer at all: the transport's own error, not the client's.
  AppsScriptClient unreachable(client_config(), token_path_, "http://127.0.0.1:1");
  // The client's own type is caught first, so a wrapped failure is reported as a test failure.
  // Status 0 is what a GoogleApiError carries when no HTTP answer came.
  try {
    unreachable.get_content("s1");
    ADD_FAILURE() << "no error";
  } catch (const AppsScriptClientError& e) {
    ADD_FAILURE() << "wrapped: " << e.what();
  } catch (const GoogleApiError& e) {
    EXPECT_EQ(e.status(), 0);
  }
}

TEST_F(AppsScriptClientTest, AnAnswerOfTheWrongShapeIsAnErrorNamingAppsScript) {
  // Each row ties one read to the endpoint whose answer is replaced. The bodies listed are valid
  // JSON lacking something the record needs: a project without an id, a file without a name, or a
  // number where the run list belongs. The lambdas return sizes so that reads with different
  // result types fit one signature.
  testing::expect_wrong_shapes_refused(
      rest_, "Apps Script",
      {{"list_projects", "GET", "/drive/v3/files", [&] { return client().list_projects(10).size(); }, false,
        {R"({"files": [{"name": "no id"}]})"}},
       {"get_project_metadata", "GET", "/v1/projects/s1",
        [&] { return client().get_project_metadata("s1").id.size(); }, false, {R"({"title": "Mailer"})"}},
       {"get_content", "GET", "/v1/projects/s1/content", [&] { return client().get_content("s1").files.size(); },
        false, {R"({"files": [{"type": "SERVER_JS"}]})"}},
       {"get_execution_log", "GET", "/v1/processes:listScriptProcesses",
        [&] { return client().get_execution_log("s1", 10).size(); }, true, {R"({"processes": 3})"}}});
}

// Every read of the client is held to the one retry policy.
TEST_F(AppsScriptClientTest, APauseTheServiceAsksForIsWaitedOnlyWhenTheCallMayWaitThatLong) {
  testing::expect_retry_policy(
      rest_, "Apps Script",
      {{"get_project_metadata", "GET", "/v1/projects/s1",
        [&] { return client().get_project_metadata("s1").id.size(); }}});
}

// Each list read keeps at most what it asked for.
TEST_F(AppsScriptClientTest, AListReadKeepsOnlyTheRecordsItAskedFor) {
  // The generator gives record i the id "s" plus i and the same name throughout, so the records
  // differ by id alone. "files" is the key of the array in Drive's answer.
  testing::expect_lists_keep_what_they_asked(
      rest_, {{"apps_script_list_projects", "GET", "/drive/v3/files",
               [&](std::int64_t asked) { return client().list_projects(asked).size(); }, "files",
               [](std::size_t i) { return nlohmann::json{{"id", "s" + std::to_string(i)}, {"name", "Mailer"}}; }}});
}

}  // namespace
}  // namespace corvane::connectors
