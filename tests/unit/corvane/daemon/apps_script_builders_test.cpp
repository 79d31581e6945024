// Apps Script's registration with the daemon: the builder against a loopback
// stand-in of Google's API (checked before the connector is published, no
// address of its own), a missing sign-in recorded rather than built, and a
// settings-page sign-in that stays unavailable.
#include "corvane/daemon/apps_script_builders.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "corvane/connectors/google/apps_script/apps_script_connector.hpp"
#include "corvane/connectors/google/common/google_auth_credentials.hpp"
#include "corvane/daemon/connector_building.hpp"
#include "corvane/daemon/service_builders.hpp"
#include "corvane/daemon/settings_wiring.hpp"
#include "corvane/daemon/sign_in_runs.hpp"
#include "corvane/errors.hpp"
#include "corvane/layout_fixture.hpp"
#include "corvane/loopback_http_server.hpp"
#include "corvane/policy/resource_names.hpp"

namespace corvane::daemon {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using testing::LoopbackHttpServer;

// Gives every known connector an explicit enabled flag, true for apps_script alone, so the build
// does not depend on defaults for names left out.
ordered_json only_apps_script() {
  ordered_json connectors = ordered_json::object();
  for (const auto name : CONNECTOR_NAMES) connectors[std::string(name)] = {{"enabled", name == "apps_script"}};
  return {{"connectors", connectors}};
}

// Builder, sign-in and name-client registrations live outside the fixture object, so they outlast
// a single test. SetUp starts from a cleared builder list and TearDown clears all three kinds,
// which keeps tests in the same process independent of their order.
class AppsScriptBuilders : public testing::InstalledLayout {
 protected:
  void SetUp() override {
    InstalledLayout::SetUp();
    clear_connector_builders();
    register_service_builders();
  }
  void TearDown() override {
    clear_connector_builders();
    clear_sign_in_registrations();
    clear_name_client_sources();
    InstalledLayout::TearDown();
  }

  void write_token(const std::string& token) {
    connectors::GoogleCredentials credentials;
    credentials.token = token;
    credentials.client_id = "google-id";
    credentials.client_secret = "google-secret";
    credentials.expiry = std::chrono::system_clock::now() + std::chrono::hours(1);
    testing::write_file(token_file_path("apps_script"), credentials.to_file_text());
  }

  // The api_root entry points the connector's requests at the loopback server, and the client id
  // and secret match those in the token file.
  json bundle() const {
    return {{"google", {{"client_id", "google-id"}, {"client_secret", "google-secret"}, {"api_root", google_.base_url()}}}};
  }

  testing::ScopedNoProxy no_proxy_;
  // Only the exact bearer token on the about address, with a query string, gets the account reply.
  // Another path gets 401 even with the good token, as does a request without an authorization
  // header.
  LoopbackHttpServer google_{[](const LoopbackHttpServer::Request& request) {
    LoopbackHttpServer::Reply reply;
    const bool signed_in =
        request.headers.count("authorization") != 0 && request.headers.at("authorization") == "Bearer good-token";
    if (signed_in && request.target.starts_with("/drive/v3/about?")) {
      reply.body = R"({"user": {"emailAddress": "script-me@corp.example"}})";
    } else {
      reply.status = 401;
      reply.body = R"({"error": {"code": 401, "message": "Invalid Credentials"}})";
    }
    reply.headers = {{"Content-Type", "application/json"}};
    return reply;
  }};
};

TEST_F(AppsScriptBuilders, BuiltAfterItsCheckWithoutAnAddressOfItsOwn) {
  write_token("good-token");
  const BuiltConnectors built = build_connectors(only_apps_script(), bundle());
  EXPECT_TRUE(built.failures.empty()) << json(built.failures).dump();
  ASSERT_EQ(built.connectors.size(), 1u);
  // The cast shows that the concrete connector type was built, not merely something registered
  // under its name.
  const auto connector = std::dynamic_pointer_cast<connectors::AppsScriptConnector>(built.connectors[0]);
  ASSERT_NE(connector, nullptr);
  EXPECT_EQ(connector->name(), "apps_script");
  // Identity rules must never match an Apps Script call.
  EXPECT_EQ(connector->my_email(), "");
}

TEST_F(AppsScriptBuilders, WithoutAUsableSignInItIsRecordedNotBuilt) {
  // The first case has no token file at all. The second has a well-formed file whose token the
  // server refuses with 401, and the recorded failure is then the general message, not the
  // server's "Invalid Credentials".
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "not_authenticated"},
      {"stale-token", "Tool call failed. See the Corvane log for details."},
  };
  for (const auto& [token, failure] : cases) {
    SCOPED_TRACE(token.value_or("no token file"));
    // Both cases share one layout, so the file is removed before each. Removing a file that does
    // not exist returns false and does not throw.
    fs::remove(token_file_path("apps_script"));
    if (token) write_token(*token);
    const BuiltConnectors built = build_connectors(only_apps_script(), bundle());
    EXPECT_TRUE(built.connectors.empty());
    ASSERT_EQ(built.failures.count("apps_script"), 1u);
    EXPECT_EQ(built.failures.at("apps_script"), failure);
  }
}

TEST_F(AppsScriptBuilders, TheSettingsPageOffersNoSignIn) {
  // The client section is wrapped in "installed", the shape of Google's client file for desktop
  // apps, so that a usable client is supplied and the call still throws.
  EXPECT_THROW(google_sign_in("apps_script", json{{"installed", bundle()["google"]}}, token_file_path("apps_script")),
               RuntimeError);
}

}  // namespace
}  // namespace corvane::daemon
