// The Apps Script connector on the real client against the Script and Drive
// fakes, with the gate's test fixture: the tool table, the audited listing,
// the two reads behind the review card (personal data anywhere in what is
// released), and the write's shape check, card and effect after approval.
#include "corvane/connectors/google/apps_script/apps_script_connector.hpp"

#include <gtest/gtest.h>

#include "corvane/approvals/approval_record.hpp"
#include "corvane/connectors/field_order.hpp"
#include "corvane/connectors/google/common/google_auth.hpp"
#include "corvane/loopback_http_server.hpp"
#include "corvane/policy/gate_fixture.hpp"
#include "corvane/call/safe_errors.hpp"
#include "fakes/drive_fake.hpp"
#include "fakes/google_oauth_fake.hpp"
#include "fakes/rest_fake.hpp"
#include "fakes/script_fake.hpp"
#include "test_support.hpp"

namespace corvane::connectors {
namespace {

using connector_testing::OrderCase;
using nlohmann::json;

// Planted in a script source as the personal data that the release check has to find.
const std::string IBAN = "DE89370400440532013000";
// One text serves each malformed 'files' argument, whether it is not JSON, not an array, or an
// array with an unusable entry. It is compared exactly, example included.
const std::string SHAPE_ERROR =
    "apps_script_write_content: 'files' must be a JSON array of {\"name\",\"type\",\"source\"} objects, e.g. "
    "[{\"name\":\"Code\",\"type\":\"SERVER_JS\",\"source\":\"function foo() {}\"}]";

// Runs the connector on a real client whose HTTP calls end at the fakes. The gate fixture supplies
// the other side: ui_ answers and records the cards, and entries() reads the audit log. A test can
// therefore compare what was sent, what was shown and what was logged for the same call.
class AppsScriptConnectorTest : public policy::gate_testing::GateTest {
 protected:
  // connector_ and its client are members, so they already exist when this body writes the token
  // file they sign in with. The refresh token is registered with the OAuth fake, and the access
  // token is one the fake issued, because the other fakes ask it whether a token is valid.
  AppsScriptConnectorTest() {
    oauth_.add_refresh_token("refresh-1");
    GoogleCredentials credentials;
    credentials.token = oauth_.issue_access_token();
    credentials.refresh_token = "refresh-1";
    credentials.token_uri = oauth_.token_uri();
    credentials.client_id = oauth_.client_id();
    credentials.client_secret = oauth_.client_secret();
    credentials.scopes = APPS_SCRIPT_SCOPES;
    // An expiry an hour ahead makes the access token current, so calls need no refresh first.
    credentials.expiry = std::chrono::system_clock::now() + std::chrono::hours(1);
    testing::write_file(token_path_, credentials.to_file_text());
    script_.add_project({.id = "s1",
                         .title = "Mailer",
                         .files = json::array({{{"name", "Code"}, {"type", "SERVER_JS"}, {"source", "function a() {}"}}}),
                         .processes = json::array({{{"functionName", "send"},
                                                    {"processStatus", "FAILED"},
                                                    {"startTime", "2024-03-01T10:00:00Z"},
                                                    {"duration", "1.2s"}}})});
    script_.add_project({.id = "untitled"});
    // The connector has to use the fixture's clock and gate runtime. Otherwise its cards and audit
    // entries would not be the ones that the tests read back.
    connector_.set_clock(clock_);
    connector_.set_gate_runtime(runtime());
    rest_.clear_requests();
  }

  json call(const std::string& tool, json args) { return connector_.call(tool, std::move(args)); }

  // Members are built from top to bottom: rest_ before the fakes that refer to it, the temporary
  // directory before the path inside it, and all of them before connector_. Reordering them would
  // hand a constructor something that does not exist yet.
  testing::ScopedNoProxy no_proxy_;
  fakes::RestFake rest_;
  fakes::GoogleOAuthFake oauth_{rest_};
  fakes::DriveFake drive_{rest_, [this](const std::string& token) { return oauth_.is_valid_access_token(token); }};
  fakes::ScriptFake script_{rest_, drive_, [this](const std::string& token) { return oauth_.is_valid_access_token(token); }};
  testing::TempDir credentials_;
  std::filesystem::path token_path_ = credentials_.path() / "apps_script_token.json";
  // The "installed" key is the shape of Google's OAuth client file for desktop applications.
  AppsScriptConnector connector_{
      std::make_shared<AppsScriptClient>(json{{"installed", oauth_.google_section()}}, token_path_)};
};

TEST_F(AppsScriptConnectorTest, DeclaresFourToolsNoneOfWhichRunsAScript) {
  std::vector<std::string> names;
  for (const auto& spec : connector_.tool_specs()) names.push_back(spec.name);
  EXPECT_EQ(names, (std::vector<std::string>{"apps_script_list_projects", "apps_script_get_content",
                                             "apps_script_write_content", "apps_script_get_execution_log"}));
  EXPECT_EQ(connector_.name(), "apps_script");
  // A name outside the table is an error of its own, which names the connector and the tool asked
  // for.
  try {
    call("apps_script_run", json::object());
    ADD_FAILURE() << "no error";
  } catch (const InvalidValueError& e) {
    EXPECT_EQ(std::string(e.what()), "Unknown Apps Script tool: 'apps_script_run'");
  }
}

TEST_F(AppsScriptConnectorTest, ListingRunsAtOnceAndIsAudited) {
  install(false);
  const json projects = call("apps_script_list_projects", {{"max_results", 0}});
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0], (json{{"id", "s1"}, {"name", "Mailer"}, {"created_time", "2024-01-01T00:00:00.000Z"},
                               {"modified_time", "2024-01-02T03:04:05.000Z"}}));
  // Drive is asked for 1, the lowest count the client sends, but the audit summary below keeps the
  // caller's own number and reads "max 0". The sender column states how many projects came back.
  EXPECT_EQ(rest_.requests_to("GET", "/drive/v3/files").back().query.at("pageSize"), "1");
  EXPECT_EQ(ui_->cards_shown(), 0u);
  const auto entry = entries().back();
  EXPECT_EQ(entry.tool_name, "List Apps Script Projects");
  EXPECT_EQ(entry.summary, "List projects (max 0)");
  EXPECT_EQ(entry.sender, "1 project(s)");
  EXPECT_EQ(entry.decision, "auto_accepted");
}

TEST_F(AppsScriptConnectorTest, SourceReadShowsEveryFileAndReleasesThemWhole) {
  install(false);
  // Card answers are queued ahead of the call, which would otherwise meet a card with no decision.
  // Each card uses up one answer.
  ui_->script_card({"accept", std::nullopt});
  const json released = call("apps_script_get_content", {{"script_id", "s1"}});
  EXPECT_EQ(released, (json{{"script_id", "s1"},
                            {"files", {{{"name", "Code"}, {"type", "SERVER_JS"}, {"source", "function a() {}"}}}}}));
  // The preview holds only the title and the file count. The full source goes into the details, so
  // the reviewer sees the same text that is released.
  const auto& card = ui_->read_cards.at(0);
  EXPECT_EQ(card.title, "Read Apps Script Project");
  EXPECT_EQ(card.preview, (PreviewFields{{"Project", "Mailer"}, {"Files", "1 file(s)"}}));
  EXPECT_EQ(card.details_text, "=== Code (SERVER_JS) ===\nfunction a() {}");
  EXPECT_EQ(entries().back().summary, "Read \"Mailer\"");

  // A project without a title goes under its id on every card.
  ui_->script_card({"deny", std::nullopt});
  // A denial is thrown after the card was built, so the card can still be inspected. It sits at
  // index 1 because the accepted card above remains in the list.
  EXPECT_THROW(call("apps_script_get_execution_log", {{"script_id", "untitled"}}), GateDeniedError);
  EXPECT_EQ(ui_->read_cards.at(1).preview,
            (PreviewFields{{"Project", "untitled"}, {"Executions", "0 run(s)"}}));
  EXPECT_EQ(ui_->read_cards.at(1).details_text, "No executions found.");
  // With no runs there is no table at all, only the sentence in the details. The denied read still
  // leaves an audit entry, checked on the last line.
  EXPECT_FALSE(ui_->read_cards.at(1).preview_tables.has_value());
  EXPECT_EQ(entries().back().summary, "Read execution log for \"untitled\"");
}

TEST_F(AppsScriptConnectorTest, RunListShowsATableAndAsksForAtMostFifty) {
  install(false);
  ui_->script_card({"accept", std::nullopt});
  const json runs = call("apps_script_get_execution_log", {{"script_id", "s1"}, {"max_results", 100}});
  EXPECT_EQ(rest_.requests_to("GET", "/v1/processes:listScriptProcesses").back().query.at("pageSize"), "50");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["status"], "FAILED");
  const auto& card = ui_->read_cards.at(0);
  EXPECT_EQ(card.title, "Read Apps Script Execution Log");
  // The run is given both as a line of text and as a table row, and table_only is set along with
  // the table.
  EXPECT_EQ(card.details_text, "send: FAILED (started 2024-03-01T10:00:00Z, took 1.2s)");
  ASSERT_TRUE(card.preview_tables.has_value());
  EXPECT_EQ((*card.preview_tables)[0]["headers"], (json{"Function", "Status", "Start time", "Duration"}));
  EXPECT_TRUE(card.table_only);
}

TEST_F(AppsScriptConnectorTest, ResultsKeepTheirRecordsFieldOrder) {
  // Each row maps JSON pointers into the result to the key order expected there: "" is the whole
  // result, "/0" its first record, "/files/0" the first file. The flag is false for the listing
  // alone, the one tool here that runs without a card.
  const std::vector<OrderCase> cases = {
      {"apps_script_list_projects", json::object(), false, {{"/0", {"id", "name", "created_time", "modified_time"}}}},
      {"apps_script_get_content", {{"script_id", "s1"}}, true,
       {{"", {"script_id", "files"}}, {"/files/0", {"name", "type", "source"}}}},
      {"apps_script_get_execution_log", {{"script_id", "s1"}}, true,
       {{"/0", {"function_name", "status", "start_time", "duration", "process_type"}}}},
      {"apps_script_write_content",
       {{"script_id", "s1"}, {"files", R"([{"name":"Code","type":"SERVER_JS","source":"function b() {}"}])"}}, true,
       {{"", {"script_id", "file_count"}}}},
  };
  install(false);
  connector_testing::expect_results_in_order(connector_, *ui_, cases);
}

TEST_F(AppsScriptConnectorTest, PersonalDataPastTheFirstCharactersForcesTheConfirmation) {
  // On its own this rule would release project sources without a card. The test shows that
  // personal data in the source overrides it.
  policy::set_policy_v2_store_rules(
      {testing::make_rule("always_allow", nullptr, {"apps_script.read_content"})});
  // The account number comes after 3000 plain characters and a line break. A check that read only
  // the beginning of the source, or a shortened preview of it, would let this file through.
  script_.add_project({.id = "late",
                       .title = "Payroll",
                       .files = json::array({{{"name", "Code"}, {"type", "SERVER_JS"},
                                              {"source", std::string(3000, 'a') + "\n// pay " + IBAN}}})});
  install(false);
  // Two answers are needed for the one call: one for the review card and one for the separate
  // confirmation of personal data.
  ui_->script_card({"accept", std::nullopt});
  ui_->script_pii(true);
  call("apps_script_get_content", {{"script_id", "late"}});
  EXPECT_EQ(ui_->cards_shown(), 1u);
  EXPECT_EQ(ui_->pii_calls.size(), 1u);
  EXPECT_TRUE(entries().back().pii_detected);

  // Clean source: the rule releases it at once.
  call("apps_script_get_content", {{"script_id", "s1"}});
  // Still 1: the second read added no card, so the rule does work when nothing personal is found.
  EXPECT_EQ(ui_->cards_shown(), 1u);
  EXPECT_EQ(entries().back().decision, "auto_accepted");
}

TEST_F(AppsScriptConnectorTest, BadFileListsAreRefusedBeforeAnyFetch) {
  install(false);
  // The argument is a string holding JSON. The rows are an empty array, a bare object, a missing
  // type, an empty name, text that is not JSON, and an array of something other than objects.
  for (const std::string files : {"[]", R"({"name":"Code","type":"SERVER_JS"})", R"([{"name":"Code"}])",
                                  R"([{"name":"","type":"HTML"}])", "not json", R"(["Code"])"}) {
    SCOPED_TRACE(files);
    try {
      call("apps_script_write_content", {{"script_id", "s1"}, {"files", files}});
      ADD_FAILURE() << "no error";
    } catch (const InvalidValueError& e) {
      EXPECT_EQ(std::string(e.what()), SHAPE_ERROR);
    }
  }
  // The shape check runs even before the project's title is fetched for a card, so the fakes saw
  // no request.
  EXPECT_TRUE(rest_.requests().empty());
  EXPECT_EQ(ui_->cards_shown(), 0u);
}

TEST_F(AppsScriptConnectorTest, WriteShowsEachFileAndWritesOnlyAfterApproval) {
  install(false);
  const json files = {{{"name", "Code"}, {"type", "server_js"}, {"source", "function b() {}"}},
                      {{"name", "appsscript"}, {"type", "JSON"}, {"source", "{\"timeZone\":\"UTC\"}"}}};
  ui_->script_card({"deny", std::nullopt});
  EXPECT_THROW(call("apps_script_write_content", {{"script_id", "s1"}, {"files", files.dump()}}), GateDeniedError);
  // After the denial the project still has its first source, so the write waits for the decision.
  EXPECT_EQ(script_.project("s1").files[0]["source"], "function a() {}");

  ui_->script_card({"accept", std::nullopt});
  EXPECT_EQ(call("apps_script_write_content", {{"script_id", "s1"}, {"files", files.dump()}}),
            (json{{"script_id", "s1"}, {"file_count", 2}}));
  // Index 1, since the denied attempt left its card at 0. The card shows the type as the caller
  // typed it, "server_js"; the client upper-cases it only when writing, as the stored type below
  // shows.
  const auto& card = ui_->write_cards.at(1);
  EXPECT_EQ(card.title, "Write Apps Script Project");
  EXPECT_EQ(card.preview, (PreviewFields{{"Project", "Mailer"}, {"Files", "Code (server_js), appsscript (JSON)"}}));
  EXPECT_EQ(card.details_text,
            "=== Code (server_js) ===\nfunction b() {}\n\n=== appsscript (JSON) ===\n{\"timeZone\":\"UTC\"}");
  EXPECT_EQ(entries().back().summary, "Write new source to \"Mailer\"");
  EXPECT_EQ(script_.project("s1").files[0]["type"], "SERVER_JS");

  // A type the client refuses passes the card and fails after approval.
  ui_->script_card({"accept", std::nullopt});
  // The shape check asks only that a type is present, so "js" gets as far as the card. The client
  // then refuses it, and the public message is the generic one, without the client's wording.
  try {
    call("apps_script_write_content",
         {{"script_id", "s1"}, {"files", R"([{"name":"Code","type":"js","source":"x"}])"}});
    ADD_FAILURE() << "no error";
  } catch (const std::exception&) {
    EXPECT_EQ(public_message(std::current_exception()), GENERIC_PUBLIC_MESSAGE);
  }
  // Three cards: denied, accepted and written, accepted but refused by the client. The stored
  // source is the one from the second.
  EXPECT_EQ(ui_->write_cards.size(), 3u);
  EXPECT_EQ(script_.project("s1").files[0]["source"], "function b() {}");
}

TEST_F(AppsScriptConnectorTest, WriteCardNamesTheFilesTheNewSetDeletes) {
  // Two files share the name Page and differ only in type, so comparing names alone would miss
  // that one of them is about to go.
  script_.add_project({.id = "s2",
                       .title = "Tools",
                       .files = json::array({{{"name", "Code"}, {"type", "SERVER_JS"}, {"source", "a"}},
                                             {{"name", "Page"}, {"type", "HTML"}, {"source", "<p>"}},
                                             {{"name", "Page"}, {"type", "SERVER_JS"}, {"source", "b"}},
                                             {{"name", "appsscript"}, {"type", "JSON"}, {"source", "{}"}}})});
  install(false);
  // Name and type tell files apart, the type read as the client sends it.
  const json files = {{{"name", "Code"}, {"type", " server_js"}, {"source", "c"}},
                      {{"name", "Page"}, {"type", "html"}, {"source", "<b>"}}};
  ui_->script_card({"accept", std::nullopt});
  call("apps_script_write_content", {{"script_id", "s2"}, {"files", files.dump()}});
  const auto& card = ui_->write_cards.back();
  // "Files" shows types as given, leading space included, but the comparison uses the normalised
  // form. " server_js" therefore matches the stored SERVER_JS and Code is not listed as removed.
  // Page as HTML matches too, which leaves Page (SERVER_JS) and appsscript (JSON) under "Removes".
  EXPECT_EQ(card.preview, (PreviewFields{{"Project", "Tools"},
                                         {"Files", "Code ( server_js), Page (html)"},
                                         {"Removes", "Page (SERVER_JS), appsscript (JSON)"}}));
  // What is left is exactly the files the card listed.
  std::vector<std::string> left;
  for (const auto& file : script_.project("s2").files) {
    left.push_back(file["name"].get<std::string>() + " " + file["type"].get<std::string>());
  }
  EXPECT_EQ(left, (std::vector<std::string>{"Code SERVER_JS", "Page HTML"}));
}

}  // namespace
}  // namespace corvane::connectors
