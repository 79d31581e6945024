// Tests of the registered-client file: use stamps persisted at most once a
// minute and off the caller's thread, the two entry forms it reads, and an
// unreadable file.
#include "corvane/mcp/oauth_client_registry.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "test_support.hpp"

namespace corvane::web {
namespace {

using json = nlohmann::json;
using corvane::testing::LogCapture;
using corvane::testing::TempDir;
using corvane::testing::read_file;
using corvane::testing::write_file;

constexpr double START = 1'800'000'000;

class ClientRegistry : public ::testing::Test {
 protected:
  ClientRegistry() {
    clock_->advance(START);
  }
  std::filesystem::path file() const { return dir_ / "oauth_clients.json"; }
  OAuthClientRegistry make() {
    return OAuthClientRegistry(file(), clock_, [this](std::function<void()> task) { queued_.push_back(std::move(task)); });
  }
  double stamp(const std::string& id) const { return json::parse(read_file(file()))[id]["last_used_at"]; }

  TempDir dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::vector<std::function<void()>> queued_;
};

TEST_F(ClientRegistry, UseStampsReachTheFileAtMostOnceAMinuteOffTheCallersThread) {
  auto registry = make();
  registry.register_client({{"client_id", "c1"}, {"redirect_uris", {"http://localhost/cb"}}});
  EXPECT_EQ(corvane::testing::mode_of(file()), 0600u);
  EXPECT_EQ(stamp("c1"), START);

  clock_->advance(59);
  ASSERT_TRUE(registry.get("c1").has_value());
  EXPECT_TRUE(queued_.empty());
  clock_->advance(2);
  EXPECT_EQ(registry.get("c1")->value("client_id", ""), "c1");
  ASSERT_EQ(queued_.size(), 1u);
  EXPECT_EQ(stamp("c1"), START) << "nothing written on the caller's thread";
  queued_.front()();
  EXPECT_EQ(stamp("c1"), START + 61);
  EXPECT_EQ(registry.get("unknown"), std::nullopt);
}

TEST_F(ClientRegistry, ReadsBothEntryFormsAndIgnoresAnUnreadableFile) {
  write_file(file(), json{{"wrapped", {{"client", {{"client_id", "wrapped"}}}, {"last_used_at", START - 5}}},
                          {"bare", {{"client_id", "bare"}, {"redirect_uris", {"http://localhost/cb"}}}}}
                         .dump());
  {
    auto registry = make();
    EXPECT_EQ(registry.size(), 2u);
    EXPECT_EQ(registry.get("bare")->value("client_id", ""), "bare");
  }
  write_file(file(), "{broken");
  LogCapture logs;
  auto registry = make();
  EXPECT_EQ(registry.size(), 0u);
  EXPECT_TRUE(logs.contains("-- starting with no registered clients"));
}

}  // namespace
}  // namespace corvane::web
