// Every tool argument that carries a JSON text, read through the real
// connectors, clients and fakes with the gate: a 200 KB text nested 100,000
// levels deep is refused by name before anything is fetched or shown (the
// daemon would otherwise copy it recursively on a worker thread), and a
// valid text still does what it asks.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "corvane/approvals/approval_record.hpp"
#include "corvane/connectors/atlassian/jira_connector.hpp"
#include "corvane/connectors/google/apps_script/apps_script_connector.hpp"
#include "corvane/connectors/google/contacts/contacts_connector.hpp"
#include "corvane/connectors/google/drive/drive_connector.hpp"
#include "corvane/connectors/google/gmail/gmail_connector.hpp"
#include "corvane/connectors/google/common/google_auth.hpp"
#include "corvane/connectors/google_client_fixture.hpp"
#include "corvane/connectors/fake_world.hpp"
#include "corvane/loopback_http_server.hpp"
#include "corvane/policy/gate_fixture.hpp"
#include "corvane/install/privilege_separation.hpp"
#include "corvane/call/safe_errors.hpp"
// After the headers it relies on.
#include "corvane/connectors/installed_home.hpp"
#include "fakes/atlassian_fake.hpp"
#include "fakes/drive_fake.hpp"
#include "fakes/gmail_fake.hpp"
#include "fakes/google_oauth_fake.hpp"
#include "fakes/people_fake.hpp"
#include "fakes/rest_fake.hpp"
#include "fakes/script_fake.hpp"
#include "fakes/sheets_fake.hpp"
#include "test_support.hpp"

namespace corvane::connectors {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// 100,000 levels of arrays: 200,000 bytes.
const std::string DEEP = std::string(100000, '[') + std::string(100000, ']');
// As deep as ever matters, within what a list argument may hold at all.
const std::string DEEP_LIST = std::string(30000, '[') + std::string(30000, ']');

// The tests compare this sentence word for word, so a change to the connectors' wording or to the
// limit of 128 has to be made here as well. Only the start varies: the caller passes the bare
// "attachments" in one case and "drive_sheets_write_range: 'values'", with tool name and quotes,
// in another.
std::string too_deep(const std::string& what) {
  return what + " nests deeper than 128 levels; no value this argument takes needs that. Pass it as its "
                "description shows.";
}

// Holds five real connectors over two HTTP fakes: the four Google ones answer from google_, Jira
// from atlassian_rest_. GoogleTest builds a new fixture for each test, so seeded data and recorded
// requests do not carry over from one test to the next.
class AssistantJsonArgsTest : public policy::gate_testing::GateTest {
 protected:
  // Seeds what the valid calls refer to by name (people/c1, ss, s1, notes.txt), then builds the
  // connectors and joins them to the gate. An identifier changed here must change in the case
  // tables too.
  AssistantJsonArgsTest() {
    testing::write_google_tokens(google_, credentials_.path());
    google_.people.add_person({{"resourceName", "people/c1"},
                               {"names", json::array({{{"displayName", "Ada Lovelace"}}})},
                               {"metadata", {{"sources", json::array({{{"type", "CONTACT"}}})}}}});
    // The tab name matters: the valid range write goes to "Data!A1".
    google_.sheets.add_spreadsheet("ss", "Budget", {"Data"}, {"ann@example.com"});
    google_.script.add_project({.id = "s1",
                                .title = "Mailer",
                                .files = json::array({{{"name", "Code"}, {"type", "SERVER_JS"}, {"source", "a()"}}})});
    testing::seed_jira_issue(atlassian_);
    // The custom_fields texts are keyed by the name Severity, not by the id customfield_9; this
    // entry is what ties the two together.
    atlassian_.set_fields(
        json::array({{{"id", "customfield_9"}, {"name", "Severity"}, {"schema", {{"type", "option"}}}}}));
    // The valid attachments text names this file as "~/notes.txt", which is why the Gmail client
    // is given the same home directory below.
    testing::write_file(env_.home.path() / "notes.txt", "first version");

    // One client section serves all four Google clients; they differ only in the token file each
    // is given.
    const json google = {{"installed", google_.oauth.google_section()}};
    auto gmail_client = std::make_shared<GmailClient>(google, token_path("gmail"));
    gmail_client->set_home_directory(env_.home.path());
    gmail_ = std::make_shared<GmailConnector>(gmail_client);
    gmail_->set_protected_directory(env_.home.path() / ".corvane");
    drive_ = std::make_shared<DriveConnector>(std::make_shared<DriveClient>(google, token_path("drive")));
    contacts_ =
        std::make_shared<ContactsConnector>(std::make_shared<ContactsClient>(google, token_path("contacts")));
    apps_script_ = std::make_shared<AppsScriptConnector>(
        std::make_shared<AppsScriptClient>(google, token_path("apps_script")));
    jira_ = std::make_shared<JiraConnector>(std::make_shared<jira::JiraClient>(testing::signed_in_atlassian(atlassian_)));
    // The list's type is spelled out because the five pointers have different types, from which a
    // bare braced list could not deduce a common one.
    for (ConnectorFrame* connector : std::initializer_list<ConnectorFrame*>{
             gmail_.get(), drive_.get(), contacts_.get(), apps_script_.get(), jira_.get()}) {
      testing::join_gate(*connector, clock_, runtime());
    }
  }

  // For "gmail" this gives gmail_token.json inside credentials_, the directory the constructor has
  // the tokens written to.
  fs::path token_path(const std::string& service) const { return credentials_.path() / (service + "_token.json"); }

  // Requests any service fake received.
  std::size_t requests() const { return google_.rest.requests().size() + atlassian_rest_.requests().size(); }
  // Has to clear both fakes, since requests() adds up both.
  void clear_requests() {
    google_.rest.clear_requests();
    atlassian_rest_.clear_requests();
  }

  InstalledHome env_;
  testing::ScopedNoProxy no_proxy_;
  testing::TempDir credentials_;
  testing::GoogleFakes google_;
  // Declared before atlassian_, which is constructed from it; members are initialised in
  // declaration order.
  fakes::RestFake atlassian_rest_;
  fakes::AtlassianFake atlassian_{atlassian_rest_};
  // The connectors come after the fakes and temporary directories, so at teardown these pointers
  // are released first, while what they were set up with still exists.
  std::shared_ptr<GmailConnector> gmail_;
  std::shared_ptr<DriveConnector> drive_;
  std::shared_ptr<ContactsConnector> contacts_;
  std::shared_ptr<AppsScriptConnector> apps_script_;
  std::shared_ptr<JiraConnector> jira_;
};

// Each case makes the same call twice, first with the deep text and then with the valid one. As
// the other arguments are identical, a refusal of the first can only be down to the JSON text.
TEST_F(AssistantJsonArgsTest, DeepJsonIsRefusedBeforeAnyFetchAndValidJsonStillWorks) {
  struct Case {
    std::string site;
    Connector* connector;
    std::string tool;
    // The call's arguments around the one JSON text.
    std::function<json(const std::string&)> args;
    std::string deep;
    std::string refusal;
    std::string valid;
    // Whether the valid call shows an approval card. Only drive_sheets_create is expected to run
    // without one.
    bool card;
    // A key of what a valid call returns.
    std::string result_key;
  };
  // The Jira text wraps DEEP in an object because that argument maps field names to values. The
  // Apps Script text needs the R"j(...)j" delimiter: its source "b()" contains the characters that
  // would end a plain raw string.
  const std::vector<Case> cases = {
      {"gmail attachments", gmail_.get(), "gmail_create_draft_with_attachments",
       [](const std::string& text) {
         return json{{"to", "bo@example.com"}, {"subject", "Notes"}, {"body", "See file"}, {"attachments", text}};
       },
       DEEP_LIST, too_deep("attachments"), R"(["~/notes.txt"])", true, "draft_id"},
      {"contacts emails", contacts_.get(), "contacts_update",
       [](const std::string& text) { return json{{"resource_name", "people/c1"}, {"emails", text}}; }, DEEP_LIST,
       too_deep("emails"), R"([{"value": "ada@example.com", "type": "work"}])", true, "resource_name"},
      {"contacts phones", contacts_.get(), "contacts_create",
       [](const std::string& text) { return json{{"display_name", "Charles Babbage"}, {"phones", text}}; }, DEEP_LIST,
       too_deep("phones"), R"([{"value": "+1 555 0100", "type": "mobile"}])", true, "resource_name"},
      {"apps script files", apps_script_.get(), "apps_script_write_content",
       [](const std::string& text) { return json{{"script_id", "s1"}, {"files", text}}; }, DEEP,
       too_deep("apps_script_write_content: 'files'"), R"j([{"name": "Code", "type": "SERVER_JS", "source": "b()"}])j",
       true, "file_count"},
      {"sheet titles", drive_.get(), "drive_sheets_create",
       [](const std::string& text) { return json{{"name", "Plan"}, {"sheet_titles", text}}; }, DEEP_LIST,
       too_deep("drive_sheets_create: sheet_titles"), R"(["Q1", "Q2"])", false, "id"},
      {"sheet values", drive_.get(), "drive_sheets_write_range",
       [](const std::string& text) {
         return json{{"spreadsheet_id", "ss"}, {"range_a1", "Data!A1"}, {"values", text}};
       },
       DEEP, too_deep("drive_sheets_write_range: 'values'"), R"([["Name", "Total"]])", true, "updated_cells"},
      {"jira custom fields", jira_.get(), "jira_update_issue",
       [](const std::string& text) { return json{{"issue_key", "PROJ-1"}, {"custom_fields", text}}; },
       "{\"Severity\": " + DEEP + "}", too_deep("update_issue: custom_fields"), R"({"Severity": "Major"})", true,
       "key"},
  };
  install(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.site);
    // DEEP_LIST is exactly 60,000 bytes, 30,000 brackets each way, so shortening it at all stops
    // the test here.
    ASSERT_GE(c.deep.size(), 60000u);
    // Drops what the previous case's valid call sent, so the zero expected below speaks of this
    // refusal alone.
    clear_requests();
    // The card count is never reset between cases, so later checks compare with this snapshot.
    const std::size_t cards = ui_->cards_shown();
    // Only an argument error keeps its text for the assistant.
    std::string refused = "(accepted)";
    // If nothing is thrown, "(accepted)" stays in place and the comparison below fails showing it.
    // The message is taken inside the handler because std::current_exception() is null once the
    // handler has ended.
    try {
      c.connector->call(c.tool, c.args(c.deep));
    } catch (const std::exception&) {
      refused = public_message(std::current_exception());
    }
    EXPECT_EQ(refused, c.refusal);
    EXPECT_EQ(requests(), 0u);
    EXPECT_EQ(ui_->cards_shown(), cards);

    // The answer is scripted before the call that shows the card, and only after the refused call,
    // which must not show one.
    if (c.card) ui_->script_card({"accept", std::nullopt});
    const ordered_json result = c.connector->call(c.tool, c.args(c.valid));
    EXPECT_FALSE(is_pending_result(result));
    EXPECT_TRUE(result.contains(c.result_key)) << result.dump();
    // With three cards shown before, a case with a card must end at four and the sheet titles case
    // at three.
    EXPECT_EQ(ui_->cards_shown(), cards + (c.card ? 1 : 0));
  }
}

}  // namespace
}  // namespace corvane::connectors

namespace corvane::connectors {
namespace {

// The same connectors on the other side: a service answering in a form it
// does not document. Through the connector's fetch and the endpoint's
// public message, the assistant learns which service failed, never an
// empty result and never the generic sentence.
TEST_F(AssistantJsonArgsTest, AnAnswerOfTheWrongShapeReachesTheAssistantNamingTheService) {
  struct Case {
    Connector* connector;
    std::string tool;
    json args;
    // The fake that will give the bad answer; it must be the one this connector talks to, or the
    // answer is never fetched.
    fakes::RestFake* rest;
    std::string path;
    std::string service;
  };
  // Apps Script lists its projects through a Drive path, yet the message must name Apps Script:
  // the name has to follow the connector, not the URL.
  const std::vector<Case> cases = {
      {gmail_.get(), "gmail_list_messages", {{"query", ""}}, &google_.rest, "/gmail/v1/users/me/messages", "Gmail"},
      {drive_.get(), "drive_get_file_metadata", {{"file_id", "f1"}}, &google_.rest, "/drive/v3/files/f1", "Drive"},
      {contacts_.get(), "contacts_list", json::object(), &google_.rest, "/v1/people/me/connections", "Contacts"},
      {apps_script_.get(), "apps_script_list_projects", json::object(), &google_.rest, "/drive/v3/files",
       "Apps Script"},
      {jira_.get(), "jira_list_projects", json::object(), &atlassian_rest_, "/ex/jira/cloud-1/rest/api/3/project",
       "Jira"},
      {jira_.get(), "jira_search_issues", {{"jql", "project = PROJ"}}, &atlassian_rest_,
       "/ex/jira/cloud-1/rest/api/3/search/jql", "Jira"},
  };
  install(false);
  for (const auto& c : cases) {
    // A string, a number and null are valid JSON but neither object nor array; the empty body is
    // not JSON at all. All four must end in the same sentence.
    for (const std::string body : {R"("fine")", "42", "null", ""}) {
      SCOPED_TRACE(c.tool + " answered " + body);
      // Despite the call's name the status is 200, so only the body can give the failure away. It
      // is set anew for each body, before the call that fetches it.
      c.rest->fail_next("GET", c.path, 200, body);
      std::string shown = "(accepted)";
      try {
        c.connector->call(c.tool, c.args);
      } catch (const std::exception&) {
        shown = public_message(std::current_exception());
      }
      EXPECT_EQ(shown, c.service + " answered in a form Corvane does not understand.");
    }
  }
}

}  // namespace
}  // namespace corvane::connectors
