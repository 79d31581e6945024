// The daemon's Telegram connector over the fake libtdjson: rebuilding the
// connectors leaves one open instance on the session, the library path
// setting, and the terminal sign-in of --telegram-setup.
#include "corvane/daemon/telegram_builders.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "corvane/audit/audit_log.hpp"
#include "corvane/connectors/telegram/telegram_auth.hpp"
#include "corvane/connectors/telegram/telegram_connector.hpp"
#include "corvane/daemon/connector_building.hpp"
#include "corvane/daemon/settings_wiring.hpp"
#include "corvane/policy/resource_names.hpp"
#include "corvane/daemon/sign_in_runs.hpp"
#include "corvane/layout_fixture.hpp"
#include "corvane/install/paths.hpp"
#include "../connectors/telegram_test_paths.hpp"

namespace corvane::daemon {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

ordered_json only_telegram() {
  ordered_json connectors = ordered_json::object();
  for (const auto name : CONNECTOR_NAMES) connectors[std::string(name)] = {{"enabled", name == "telegram"}};
  return {{"connectors", connectors}};
}

class TelegramBuilders : public testing::InstalledLayout {
 protected:
  void SetUp() override {
    InstalledLayout::SetUp();
    reset_audit_loggers();
    clear_connector_builders();
    clear_sign_in_registrations();
    register_telegram_builders();
    configure_telegram({{"telegram", {{"tdjson_path", corvane::testing::fake_tdjson_path().string()}}}});
  }
  void TearDown() override {
    // The listings' audit entries opened a logger; it must close before
    // the process's exit tears down what it writes with.
    reset_audit_loggers();
    clear_connector_builders();
    clear_sign_in_registrations();
    clear_name_client_sources();
    configure_telegram(ordered_json::object());
    InstalledLayout::TearDown();
  }

  testing::ScopedEnv id_{"CORVANE_TELEGRAM_API_ID", "12345"};
  testing::ScopedEnv hash_{"CORVANE_TELEGRAM_API_HASH", "abc"};
};

TEST_F(TelegramBuilders, RebuildingTwiceLeavesOneOpenInstance) {
  corvane::testing::write_fake_session(token_file_path("telegram"));
  std::vector<std::shared_ptr<Connector>> held;  // as a call in flight would hold them
  for (int build = 0; build < 3; ++build) {
    SCOPED_TRACE(build);
    auto built = build_connectors(only_telegram(), json::object());
    ASSERT_EQ(built.connectors.size(), 1u) << json(built.failures).dump();
    const json chats = built.connectors[0]->call("telegram_list_chats", {{"limit", 2}, {"reason", "r"}});
    EXPECT_EQ(chats.size(), 2u);
    held.push_back(built.connectors[0]);
    EXPECT_EQ(corvane::testing::fake_open_instances(), 1);
  }
  held.clear();
  EXPECT_EQ(corvane::testing::fake_open_instances(), 0);
}

TEST_F(TelegramBuilders, RuleDescriptionsNameChatsFromTheChatList) {
  corvane::testing::write_fake_session(token_file_path("telegram"));
  auto built = build_connectors(only_telegram(), json::object());
  ASSERT_EQ(built.connectors.size(), 1u);
  const auto names = settings_controller_hooks().name_client_for(built.connectors[0]);
  ASSERT_NE(names, nullptr);
  EXPECT_EQ(policy::find_name(names->list_chats(), "id", "1002"), "Bob Builder");
}

TEST_F(TelegramBuilders, LibraryPathComesFromTheSettings) {
  configure_telegram(ordered_json::object());
  EXPECT_EQ(connectors::telegram::tdjson_path(), connectors::telegram::default_tdjson_path());
  EXPECT_EQ(connectors::telegram::default_tdjson_path().filename(), "libtdjson.so");
  configure_telegram({{"telegram", {{"tdjson_path", "/opt/td/libtdjson.so"}}}});
  EXPECT_EQ(connectors::telegram::tdjson_path(), "/opt/td/libtdjson.so");
}

TEST_F(TelegramBuilders, TelegramSetupRunsTheStepsOnTheTerminal) {
  struct Case {
    std::string name;
    std::string typed;
    int status;
    std::string out_ends;
    std::string err;
  };
  const fs::path session = token_file_path("telegram");
  const std::vector<Case> cases = {
      {"two-step account", "+15550002\n12345\nswordfish\n", 0, "Telegram session saved to " + session.string() + "\n",
       ""},
      {"flood wait", "+15550009\n", 1, "Telegram phone number (with country code): ",
       "Telegram setup failed: Too Many Requests: retry after 42\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(session);
    std::istringstream in(c.typed);
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(run_sign_in("telegram-setup", json::object(), in, out, err), c.status);
    EXPECT_TRUE(out.str().ends_with(c.out_ends)) << out.str();
    EXPECT_EQ(err.str(), c.err);
    // Only a completed sign-in leaves a session that counts as signed in.
    EXPECT_EQ(telegram_session_exists(session), c.status == 0);
  }
  EXPECT_EQ(corvane::testing::fake_open_instances(), 0);
}

// A failed or interrupted --telegram-setup on a fresh install: the next
// start builds no Telegram connector, and says it is not signed in.
TEST_F(TelegramBuilders, AFailedSetupIsNotASignIn) {
  for (const std::string typed : {"+1\n", "+15550001\n", "+15550001\n99999\n99999\n99999\n"}) {
    SCOPED_TRACE(typed);
    std::istringstream in(typed);
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(run_sign_in("telegram-setup", json::object(), in, out, err), 1);
    const auto built = build_connectors(only_telegram(), json::object());
    EXPECT_TRUE(built.connectors.empty());
    EXPECT_EQ(built.failures.at("telegram"), "not_authenticated");
  }
}

// The settings dialog's steps run on a directory of their own: the connector
// built on the working session keeps answering while a new sign-in waits
// for its code, and one left unfinished changes nothing.
TEST_F(TelegramBuilders, AnAbandonedReSignInLeavesTheConnectorWorking) {
  corvane::testing::write_fake_session(token_file_path("telegram"));
  auto built = build_connectors(only_telegram(), json::object());
  ASSERT_EQ(built.connectors.size(), 1u);
  const auto& connector = built.connectors[0];
  ASSERT_EQ(connector->call("telegram_list_chats", {{"limit", 1}, {"reason", "r"}}).size(), 1u);

  const auto hooks = settings_controller_hooks();
  const web::TelegramAppCredentials app{12345, "abc"};
  // A sign-in idle for longer than this is closed.
  connectors::telegram::set_sign_in_idle_limit(std::chrono::milliseconds(20));
  const std::string hash = hooks.telegram_send_code("+15550003", token_file_path("telegram"), app);
  EXPECT_EQ(connector->call("telegram_list_chats", {{"limit", 1}, {"reason", "r"}}).size(), 1u);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (connectors::telegram::open_sign_ins() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  connectors::telegram::set_sign_in_idle_limit(connectors::telegram::SIGN_IN_IDLE_LIMIT);
  EXPECT_EQ(connectors::telegram::open_sign_ins(), 0u);
  EXPECT_THROW(hooks.telegram_sign_in("+15550003", "12345", hash, token_file_path("telegram"), app),
               web::TelegramSignInClosedError);
  const json chats = connector->call("telegram_list_chats", {{"limit", 1}, {"reason", "r"}});
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0]["name"], "Ada Lovelace");
  EXPECT_TRUE(chats[0]["is_self"].get<bool>()) << "still the account signed in before";
}

}  // namespace
}  // namespace corvane::daemon
