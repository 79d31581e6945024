// The real libtdjson, as scripts/install-deps installs it: it loads, tells
// its version through td_execute, and a new client reaches the
// wait-for-parameters state without any network. CORVANE_TEST_REAL_TDJSON
// names another copy of the library.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "corvane/connectors/telegram/td_library.hpp"
#include "telegram_test_paths.hpp"

namespace corvane::connectors::telegram {
namespace {

using nlohmann::json;

std::filesystem::path real_library() {
  if (const char* other = std::getenv("CORVANE_TEST_REAL_TDJSON")) return other;
  return corvane::testing::real_tdjson_path();
}

TEST(TelegramTdjsonSmoke, RealLibraryStartsAClientWithoutNetwork) {
  const auto path = real_library();
  if (!std::filesystem::exists(path)) {
    GTEST_SKIP() << path << " is not installed; scripts/install-deps installs it";
  }
  auto library = TdLibrary::load(path);
  const json version = library->execute({{"@type", "getOption"}, {"name", "version"}});
  ASSERT_EQ(version.value("@type", ""), "optionValueString") << version.dump();
  EXPECT_FALSE(version.value("value", "").empty());

  std::mutex mutex;
  std::condition_variable changed;
  std::string state;
  const int client = library->create_client_id();
  library->subscribe(client, [&](const json& update) {
    if (update.value("@type", "") != "updateAuthorizationState") return;
    std::lock_guard lock(mutex);
    state = update["authorization_state"].value("@type", "");
    changed.notify_all();
  });
  // The first request starts the instance; getOption needs no parameters.
  library->request(client, {{"@type", "getOption"}, {"name", "version"}}, std::chrono::seconds(60));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60),
                                 [&] { return state == "authorizationStateWaitTdlibParameters"; }))
        << state;
  }
  library->request(client, {{"@type", "close"}}, std::chrono::seconds(60));
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return state == "authorizationStateClosed"; }))
        << state;
  }
  library->unsubscribe(client);
}

}  // namespace
}  // namespace corvane::connectors::telegram
