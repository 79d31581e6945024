// The Contacts and Tasks builders against the People and Tasks fakes: what
// each connection check leaves on the connector, the Tasks name client, and
// a refused sign-in recorded instead of built.
#include "corvane/daemon/google_contacts_tasks_builders.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "corvane/connectors/google/contacts/contacts_connector.hpp"
#include "corvane/connectors/google/common/google_auth_credentials.hpp"
#include "corvane/connectors/google/tasks/tasks_connector.hpp"
#include "corvane/daemon/connector_building.hpp"
#include "corvane/daemon/service_builders.hpp"
#include "corvane/daemon/settings_wiring.hpp"
#include "corvane/daemon/sign_in_runs.hpp"
#include "corvane/layout_fixture.hpp"
#include "corvane/loopback_http_server.hpp"
#include "corvane/policy/resource_names.hpp"
#include "corvane/web/settings/settings_controller_hooks.hpp"
#include "fakes/people_fake.hpp"
#include "fakes/rest_fake.hpp"
#include "fakes/tasks_fake.hpp"

namespace corvane::daemon {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Settings that list each name in CONNECTOR_NAMES and enable just `service`. With "tasks", the
// tasks entry gets true and each other entry false, so a connector or a failure in the result can
// be put down to that one service.
ordered_json only(std::string_view service) {
  ordered_json connectors = ordered_json::object();
  for (const auto name : CONNECTOR_NAMES) connectors[std::string(name)] = {{"enabled", name == service}};
  return {{"connectors", connectors}};
}

class ContactsTasksBuilders : public testing::InstalledLayout {
 protected:
  // The builder registry outlives a single test, so it is emptied before the service builders
  // register. Builders left by an earlier test would otherwise still be there when this one
  // builds.
  void SetUp() override {
    InstalledLayout::SetUp();
    clear_connector_builders();
    register_service_builders();
    // One person is stored but the total is set to 42, so a check text that says 42 must come from
    // the total the fake reports and not from counting the people returned.
    people_.add_person({{"resourceName", "people/c1"}, {"metadata", {{"sources", json::array({{{"type", "CONTACT"}}})}}}});
    people_.set_total_people(42);
    // Of the three lists, "home" alone has a title that differs from its id, which lets a lookup
    // by id prove that it returned the title.
    for (const char* id : {"home", "work", "garden"}) tasks_.add_list(id, std::string(id) == "home" ? "Home" : id);
  }
  void TearDown() override {
    clear_connector_builders();
    clear_sign_in_registrations();
    clear_name_client_sources();
    InstalledLayout::TearDown();
  }

  // The default token is the one string both fakes accept; another, such as "revoked", is turned
  // down by them. The expiry lies an hour ahead, so a refusal comes from the fake's token check
  // and not from the date.
  void write_token(const std::string& service, const std::string& token = "good-token") {
    connectors::GoogleCredentials credentials;
    credentials.token = token;
    credentials.client_id = "google-id";
    credentials.client_secret = "google-secret";
    credentials.expiry = std::chrono::system_clock::now() + std::chrono::hours(1);
    testing::write_file(token_file_path(service), credentials.to_file_text());
  }

  // The client id and secret equal those write_token stores. The api_root points at the loopback
  // fake, whose address is known only once rest_ is running, so this is built on demand.
  json bundle() const {
    return {{"google", {{"client_id", "google-id"}, {"client_secret", "google-secret"}, {"api_root", rest_.base_url()}}}};
  }

  testing::ScopedNoProxy no_proxy_;
  // Must stay above people_ and tasks_: both are constructed with it, and members are built in
  // declaration order and destroyed in reverse.
  fakes::RestFake rest_;
  fakes::PeopleFake people_{rest_, [](const std::string& token) { return token == "good-token"; }};
  fakes::TasksFake tasks_{rest_, [](const std::string& token) { return token == "good-token"; }};
};

TEST_F(ContactsTasksBuilders, ContactsCarriesItsConnectionCheckAsItsAddress) {
  write_token("contacts");
  const BuiltConnectors built = build_connectors(only("contacts"), bundle());
  EXPECT_TRUE(built.failures.empty()) << json(built.failures).dump();
  ASSERT_EQ(built.connectors.size(), 1u);
  ASSERT_NE(std::dynamic_pointer_cast<connectors::ContactsConnector>(built.connectors[0]), nullptr);
  EXPECT_EQ(built.connectors[0]->my_email(), "contacts-api (found 42 contact(s))");
  // The test sends no request of its own, so the last one the fake saw was made during the build.
  EXPECT_EQ(rest_.requests().back().header("accept-encoding"), "identity");
}

TEST_F(ContactsTasksBuilders, TasksIsBuiltWithoutAnAddressAndNamesItsLists) {
  write_token("tasks");
  const BuiltConnectors built = build_connectors(only("tasks"), bundle());
  EXPECT_TRUE(built.failures.empty()) << json(built.failures).dump();
  ASSERT_EQ(built.connectors.size(), 1u);
  ASSERT_NE(std::dynamic_pointer_cast<connectors::TasksConnector>(built.connectors[0]), nullptr);
  EXPECT_EQ(built.connectors[0]->my_email(), "");
  const auto names = settings_controller_hooks().name_client_for(built.connectors[0]);
  ASSERT_NE(names, nullptr);
  // The id and the title differ in their first letter, so getting the id back would fail here.
  EXPECT_EQ(policy::find_name(names->list_task_lists(), "id", "home"), "Home");
}

TEST_F(ContactsTasksBuilders, ARefusedOrMissingSignInIsRecordedNotBuilt) {
  struct Case {
    std::string service;
    // Empty means that no token file exists for the case, as opposed to a file whose token the
    // fakes refuse.
    std::optional<std::string> token;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"contacts", std::nullopt, "not_authenticated"},
      {"tasks", std::nullopt, "not_authenticated"},
      {"contacts", "revoked", "Tool call failed. See the Corvane log for details."},
      {"tasks", "revoked", "Tool call failed. See the Corvane log for details."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service + " " + c.token.value_or("(none)"));
    // Each case starts without a token file, so a missing sign-in can't pick up one written
    // earlier. Removing a file that isn't there is no error.
    std::filesystem::remove(token_file_path(c.service));
    if (c.token) write_token(c.service, *c.token);
    const BuiltConnectors built = build_connectors(only(c.service), bundle());
    EXPECT_TRUE(built.connectors.empty());
    // `at` throws when no failure was recorded for the service, which fails the test as well.
    EXPECT_EQ(built.failures.at(c.service), c.failure);
  }
}

}  // namespace
}  // namespace corvane::daemon
