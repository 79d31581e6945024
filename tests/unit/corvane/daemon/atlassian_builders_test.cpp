// The Jira and Confluence connectors' registrations with the daemon, against
// the Atlassian fake: the build from the bundle section with the shared
// record over it, `my_email` from the record, the name clients that list
// projects and spaces, and the not-signed-in report. The sign-in itself binds Atlassian's fixed port, so
// the whole-daemon test runs it.
#include "corvane/daemon/atlassian_builders.hpp"

#include <gtest/gtest.h>

#include "corvane/connectors/atlassian/atlassian_auth.hpp"
#include "corvane/connectors/atlassian/atlassian_session.hpp"
#include "corvane/call/safe_errors.hpp"
#include "corvane/logging/standing_notices.hpp"
#include "corvane/connectors/atlassian/confluence_connector.hpp"
#include "corvane/connectors/atlassian/jira_connector.hpp"
#include "corvane/daemon/connector_building.hpp"
#include "corvane/daemon/service_builders.hpp"
#include "corvane/daemon/settings_wiring.hpp"
#include "corvane/daemon/sign_in_runs.hpp"
#include "corvane/layout_fixture.hpp"
#include "corvane/policy/resource_names.hpp"
#include "fakes/atlassian_fake.hpp"
#include "fakes/rest_fake.hpp"

namespace corvane::daemon {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

ordered_json only(std::string_view enabled) {
  ordered_json connectors = ordered_json::object();
  for (const auto name : CONNECTOR_NAMES) connectors[std::string(name)] = {{"enabled", name == enabled}};
  return {{"connectors", connectors}};
}

ordered_json only_jira() { return only("jira"); }

class AtlassianBuilders : public testing::InstalledLayout {
 protected:
  void SetUp() override {
    InstalledLayout::SetUp();
    clear_connector_builders();
    register_service_builders();
    fake_.add_project({{"key", "PROJ"}, {"name", "Project"}});
    fake_.add_space({{"id", "100"}, {"key", "ENG"}, {"name", "Engineering"}, {"type", "global"}});
  }
  void TearDown() override {
    clear_connector_builders();
    clear_sign_in_registrations();
    clear_name_client_sources();
    InstalledLayout::TearDown();
  }

  json bundle() const { return {{"atlassian", fake_.atlassian_section()}}; }

  void write_record(const std::string& email) {
    const auto [access, refresh_token] = fake_.issue_tokens();
    connectors::atlassian::save_token_file(
        token_file_path("atlassian"), {access, refresh_token, "cloud-1", "https://example.atlassian.net", email});
  }

  fakes::RestFake rest_;
  fakes::AtlassianFake fake_{rest_};
};

TEST_F(AtlassianBuilders, JiraIsBuiltWithTheRecordsEmailAndNamesProjects) {
  write_record("me@corp.example");
  const BuiltConnectors built = build_connectors(only_jira(), bundle());
  EXPECT_TRUE(built.failures.empty()) << json(built.failures).dump();
  ASSERT_EQ(built.connectors.size(), 1u);
  const auto jira = std::dynamic_pointer_cast<connectors::JiraConnector>(built.connectors[0]);
  ASSERT_NE(jira, nullptr);
  EXPECT_EQ(jira->my_email(), "me@corp.example");

  const auto names = settings_controller_hooks().name_client_for(built.connectors[0]);
  ASSERT_NE(names, nullptr);
  EXPECT_EQ(names->list_projects(), json::parse(R"([{"key":"PROJ","name":"Project"}])"));
}

TEST_F(AtlassianBuilders, WithoutARecordJiraIsNotSignedIn) {
  EXPECT_EQ(build_connectors(only_jira(), bundle()).failures, (FailureMap{{"jira", "not_authenticated"}}));
}

// A start whose refresh token Atlassian refuses keeps Jira and Confluence
// with their tools, each call saying the sign-in must be renewed, as the
// notice on corvane_status and the settings page does; the assistant never
// meets "Unknown tool". Another failure of the check still disables them.
TEST_F(AtlassianBuilders, ARefusedSignInKeepsTheToolsListedWithTheReason) {
  reset_standing_notices();
  write_record("");
  fake_.expire_access_tokens();
  rest_.fail_next("POST", "/oauth/token", 403, R"({"error":"invalid_grant"})");
  for (const char* name : {"jira", "confluence"}) {
    SCOPED_TRACE(name);
    const BuiltConnectors built = build_connectors(only(name), bundle());
    EXPECT_TRUE(built.failures.empty()) << json(built.failures).dump();
    ASSERT_EQ(built.connectors.size(), 1u);
    EXPECT_FALSE(built.connectors[0]->tool_specs().empty());
    try {
      if (auto jira = std::dynamic_pointer_cast<connectors::JiraConnector>(built.connectors[0])) {
        jira->client()->list_projects();
      } else {
        std::dynamic_pointer_cast<connectors::ConfluenceConnector>(built.connectors[0])->client()->list_spaces();
      }
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_EQ(public_message(e), connectors::atlassian::SIGN_IN_REFUSED);
    }
  }
  EXPECT_EQ(standing_notices(LOCAL_PRINCIPAL_ID, true),
            std::vector<std::string>{std::string(connectors::atlassian::SIGN_IN_REFUSED)});
  reset_standing_notices();

  write_record("");
  fake_.expire_access_tokens();
  rest_.fail_next("POST", "/oauth/token", 400, R"({"error":"invalid_request"})");
  EXPECT_EQ(build_connectors(only_jira(), bundle()).failures,
            (FailureMap{{"jira", "Tool call failed. See the Corvane log for details."}}));
}

TEST_F(AtlassianBuilders, ConfluenceIsBuiltOnTheSharedRecordAndNamesSpaces) {
  EXPECT_EQ(build_connectors(only("confluence"), bundle()).failures, (FailureMap{{"confluence", "not_authenticated"}}));
  write_record("me@corp.example");
  const BuiltConnectors built = build_connectors(only("confluence"), bundle());
  EXPECT_TRUE(built.failures.empty()) << json(built.failures).dump();
  ASSERT_EQ(built.connectors.size(), 1u);
  const auto confluence = std::dynamic_pointer_cast<connectors::ConfluenceConnector>(built.connectors[0]);
  ASSERT_NE(confluence, nullptr);
  EXPECT_EQ(confluence->my_email(), "me@corp.example");
  // "~" in a download folder is the served person's home.
  EXPECT_EQ(confluence->client()->resolve_attachment_destination("x.txt", "~/Downloads"),
            served_home_directory() / "Downloads" / "x.txt");

  const auto names = settings_controller_hooks().name_client_for(built.connectors[0]);
  ASSERT_NE(names, nullptr);
  EXPECT_EQ(names->list_spaces(), json::parse(R"([{"key":"ENG","name":"Engineering"}])"));
}

}  // namespace
}  // namespace corvane::daemon
