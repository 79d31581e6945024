// Every connector with a write tool, each on its real client against the
// project's loopback fakes, on one gate: the world the write-guard walk
// changes behind a waiting card. Google's services share one fake server,
// Slack and Atlassian have their own; Telegram runs on the fake libtdjson.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "corvane/connectors/atlassian/confluence_connector.hpp"
#include "corvane/connectors/atlassian/jira_connector.hpp"
#include "corvane/connectors/google/apps_script/apps_script_connector.hpp"
#include "corvane/connectors/google/calendar/calendar_connector.hpp"
#include "corvane/connectors/google/contacts/contacts_connector.hpp"
#include "corvane/connectors/google/drive/drive_connector.hpp"
#include "corvane/connectors/google/gmail/gmail_connector.hpp"
#include "corvane/connectors/google/common/google_auth.hpp"
#include "corvane/connectors/google/tasks/tasks_connector.hpp"
#include "corvane/connectors/google_client_fixture.hpp"
#include "corvane/connectors/slack/slack_connector.hpp"
#include "corvane/connectors/telegram/telegram_connector.hpp"
#include "corvane/loopback_http_server.hpp"
#include "corvane/policy/gate_fixture.hpp"
#include "fakes/atlassian_fake.hpp"
#include "fakes/calendar_fake.hpp"
#include "fakes/drive_fake.hpp"
#include "fakes/gmail_fake.hpp"
#include "fakes/google_oauth_fake.hpp"
#include "fakes/people_fake.hpp"
#include "fakes/rest_fake.hpp"
#include "fakes/script_fake.hpp"
#include "fakes/sheets_fake.hpp"
#include "fakes/slack_fake.hpp"
#include "fakes/tasks_fake.hpp"
#include "telegram_test_paths.hpp"
#include "test_support.hpp"

namespace corvane::connectors::connector_testing {

// Members are destroyed in reverse order, so the connectors and clients declared last are released
// before the fake servers they talk to. Keep the fakes above the clients when adding a service.
// The clock and the gate runtime come from GateTest.
class WriteGuardWorld : public policy::gate_testing::GateTest {
 protected:
  WriteGuardWorld() {
    google_.oauth.add_refresh_token(testing::SEEDED_REFRESH_TOKEN);
    const json google = {{"installed", google_.oauth.google_section()}};
    // Writes one token file holding just the scopes passed in and returns its path, so it can
    // stand directly as a client's constructor argument. Each Google client thus has its own
    // credentials while all share one fake server.
    const auto token = [&](const char* file, const std::vector<std::string>& scopes) {
      const auto path = credentials_.path() / file;
      testing::write_google_token(google_.oauth, path, scopes);
      return path;
    };
    gmail_client_ = std::make_shared<GmailClient>(google, token("gmail.json", GMAIL_SCOPES));
    drive_client_ = std::make_shared<DriveClient>(google, token("drive.json", DRIVE_SCOPES));
    calendar_client_ = std::make_shared<CalendarClient>(google, token("calendar.json", CALENDAR_SCOPES));
    contacts_client_ = std::make_shared<ContactsClient>(google, token("contacts.json", CONTACTS_SCOPES));
    tasks_client_ = std::make_shared<TasksClient>(google, token("tasks.json", TASKS_SCOPES));
    script_client_ = std::make_shared<AppsScriptClient>(google, token("script.json", APPS_SCRIPT_SCOPES));

    slack::SlackClientOptions options;
    // Sends the Slack client's calls to the loopback server, where request_mark() can count them.
    options.api_root = slack_rest_.base_url();
    slack_.set_me("U9", "T1", "Team");
    slack_.add_user("U9", "me", "Me Myself", "me@example.com");
    slack_.add_user("U1", "ann", "Ann Archer", "ann@example.com");
    slack_.add_user("U2", "bob", "Bob Baker", "bob@example.com");
    slack_client_ = slack::SlackClient::create(slack_.token(), options);
    auto slack = std::make_shared<SlackConnector>(slack_client_);
    // Must be the id given to set_me() above, or the connector and the fake would disagree on who
    // is signed in.
    slack->set_my_user_id("U9");

    const auto [access, refresh] = atlassian_.issue_tokens();
    json atlassian = atlassian_.atlassian_section();
    // Lays the issued tokens and the site over the fake's own section, replacing equal keys and
    // keeping the rest. Jira and Confluence are both built from this one object.
    atlassian.update({{"access_token", access},
                      {"refresh_token", refresh},
                      {"cloud_id", "cloud-1"},
                      {"site_url", "https://example.atlassian.net"}});

    // The library path is process-wide, so it is set before the client is created and cleared in
    // the destructor. The session directory written next must be the one passed to create(), since
    // that is where the signed-in user is recorded.
    telegram::set_tdjson_path(testing::fake_tdjson_path());
    testing::write_fake_session(credentials_.path() / "telegram.session");
    telegram_client_ = telegram::TelegramCorvaneClient::create({12345678, "0123456789abcdef0123456789abcdef"},
                                                               credentials_.path() / "telegram.session");

    connectors_ = {
        std::make_shared<GmailConnector>(gmail_client_),
        std::make_shared<DriveConnector>(drive_client_),
        std::make_shared<CalendarConnector>(calendar_client_, nlohmann::json::array()),
        std::make_shared<ContactsConnector>(contacts_client_),
        std::make_shared<TasksConnector>(tasks_client_),
        std::make_shared<AppsScriptConnector>(script_client_),
        slack,
        std::make_shared<JiraConnector>(std::make_shared<jira::JiraClient>(atlassian)),
        std::make_shared<ConfluenceConnector>(std::make_shared<confluence::ConfluenceClient>(atlassian)),
        std::make_shared<TelegramConnector>(telegram_client_),
    };
    // All connectors get one clock and one gate runtime, so a single approval UI sees the cards of
    // the whole world. The attributes are built anew in each round because they are moved into the
    // connector.
    for (const auto& connector : connectors_) {
      connector->set_clock(clock_);
      connector->set_gate_runtime(runtime());
      ConnectorAttributes attributes;
      attributes.my_email = "me@example.com";
      connector->set_attributes(std::move(attributes));
    }
  }
  // Takes back the process-wide path so that tests running later in the same process do not
  // inherit the fake library.
  ~WriteGuardWorld() override { telegram::set_tdjson_path({}); }

  // The connector whose table holds `tool`.
  ConnectorFrame* connector_for(const std::string& tool) const {
    // Searches the connectors in order and returns the first that lists the tool, or nullptr if
    // none does. The pointer is borrowed from connectors_ and must not outlive the fixture.
    for (const auto& connector : connectors_) {
      for (const auto& spec : connector->tool_specs()) {
        if (spec.name == tool) return connector.get();
      }
    }
    return nullptr;
  }

  // How many requests each fake server has received.
  using RequestMark = std::array<std::size_t, 3>;
  // The order Google, Atlassian, Slack is shared with the server list in requests_since(); change
  // both together. Telegram has no place here because it does not run over HTTP.
  RequestMark request_mark() const {
    return {google_.rest.requests().size(), atlassian_rest_.requests().size(), slack_rest_.requests().size()};
  }
  // The requests received after `mark`.
  std::vector<fakes::RestRequest> requests_since(const RequestMark& mark) const {
    std::vector<fakes::RestRequest> out;
    // Results are grouped by server, not merged by time. With a mark of {4, 0, 2} and {6, 1, 2}
    // requests received, the result is Google's requests 4 and 5, then Atlassian's request 0.
    const fakes::RestFake* servers[] = {&google_.rest, &atlassian_rest_, &slack_rest_};
    for (std::size_t i = 0; i < 3; ++i) {
      const auto all = servers[i]->requests();
      for (std::size_t j = mark[i]; j < all.size(); ++j) out.push_back(all[j]);
    }
    return out;
  }

  using json = nlohmann::json;

  // Comes before the servers and clients so that it is in force while they are built and is the
  // last of them to be undone.
  testing::ScopedNoProxy no_proxy_;
  testing::TempDir credentials_;
  testing::GoogleFakes google_;
  // The service fakes under the names the write guard tests use.
  fakes::GmailFake& gmail_ = google_.gmail;
  // These names are references into google_, so google_ has to stay declared above them.
  fakes::DriveFake& drive_ = google_.drive;
  fakes::SheetsFake& sheets_ = google_.sheets;
  fakes::CalendarFake& calendar_ = google_.calendar;
  fakes::PeopleFake& people_ = google_.people;
  fakes::TasksFake& tasks_ = google_.tasks;
  fakes::ScriptFake& script_ = google_.script;
  // Declared before slack_, which is constructed on it; the Atlassian pair below follows the same
  // rule.
  fakes::RestFake slack_rest_;
  fakes::SlackFake slack_{slack_rest_};
  fakes::RestFake atlassian_rest_;
  fakes::AtlassianFake atlassian_{atlassian_rest_};

  std::shared_ptr<GmailClient> gmail_client_;
  std::shared_ptr<DriveClient> drive_client_;
  std::shared_ptr<CalendarClient> calendar_client_;
  std::shared_ptr<ContactsClient> contacts_client_;
  std::shared_ptr<TasksClient> tasks_client_;
  std::shared_ptr<AppsScriptClient> script_client_;
  std::shared_ptr<slack::SlackClient> slack_client_;
  std::shared_ptr<telegram::TelegramCorvaneClient> telegram_client_;
  std::vector<std::shared_ptr<ConnectorFrame>> connectors_;
};

}  // namespace corvane::connectors::connector_testing
