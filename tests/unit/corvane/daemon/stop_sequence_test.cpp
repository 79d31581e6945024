// The daemon's stop order: the web server stops before the update-check
// timer, so a check in progress cannot keep the server answering, and the
// stop cancels every wait on a person. A stop not finished within its
// deadline is ended; one finished in time is not.
#include "corvane/daemon/stop_sequence.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "corvane/approvals/approval_ui.hpp"
#include "corvane/approvals/approvals.hpp"
#include "corvane/audit/audit_log.hpp"
#include "corvane/call/cancel_token.hpp"
#include "corvane/connector_model/connector_host.hpp"
#include "corvane/daemon/local_web_start.hpp"
#include "corvane/daemon/settings_wiring.hpp"
#include "corvane/layout_fixture.hpp"
#include "corvane/install/paths.hpp"
#include "corvane/web/web_server.hpp"

namespace corvane::daemon {
namespace {

using namespace std::chrono_literals;

// An update check that does not end until the test lets it.
class SlowCheck {
 public:
  void run() {
    std::unique_lock lock(mutex_);
    started_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return finished_; });
  }
  bool wait_until_started() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [this] { return started_; });
  }
  void finish() {
    std::lock_guard lock(mutex_);
    finished_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  bool finished_ = false;
};

class StopSequence : public testing::InstalledLayout {
 protected:
  void SetUp() override {
    InstalledLayout::SetUp();
    audit_ = init_audit_logger(audit_dir_.path());
  }
  void TearDown() override {
    // The stop is process-wide; the tests after this one still send requests.
    clear_process_stop_for_tests();
    init_approval_ui(nullptr);
    reset_audit_loggers();
    InstalledLayout::TearDown();
  }

  testing::TempDir audit_dir_;
  std::shared_ptr<AuditLogger> audit_;
};

TEST_F(StopSequence, TheServerStopsWhileAnUpdateCheckIsStillRunning) {
  ConnectorHost host;
  const nlohmann::ordered_json settings = {{"web", {{"port", 0}}}};
  StartedWebServer web = maybe_start_web_server(settings, host, false, nlohmann::json::object(), {}, {});
  const auto base_url_file = handoff_dir() / web::WEB_BASE_URL_FILE_NAME;
  ASSERT_TRUE(std::filesystem::exists(base_url_file));

  SlowCheck check;
  struct Finish {
    SlowCheck& check;
    ~Finish() { check.finish(); }
  } finish{check};
  UpdateCheckTimer timer([&check] { check.run(); });
  ASSERT_TRUE(check.wait_until_started());

  auto stopped = std::async(std::launch::async, [&] { stop_serving(web, timer); });
  // The server is gone (its discovery file with it) while the check runs on.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::filesystem::exists(base_url_file) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(std::filesystem::exists(base_url_file)) << "the server was still serving during the check";
  EXPECT_EQ(stopped.wait_for(0s), std::future_status::timeout);

  check.finish();
  ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
  stopped.get();
  // Every wait on a person ended with the stop.
  const auto registry = get_approval_ui()->deferred_registry();
  ASSERT_TRUE(registry);
  EXPECT_TRUE(registry->closed());
}

TEST(StopDeadline, EndsAStopNotFinishedWithinItsLimit) {
  constexpr auto LIMIT = 50ms;
  std::promise<std::chrono::steady_clock::time_point> expired;
  auto fired = expired.get_future();
  const auto begun = std::chrono::steady_clock::now();
  StopDeadline deadline(LIMIT, [&expired] { expired.set_value(std::chrono::steady_clock::now()); });
  ASSERT_EQ(fired.wait_for(60s), std::future_status::ready) << "the deadline never fired";
  EXPECT_GE(fired.get() - begun, LIMIT);
}

TEST(StopDeadline, LeavesAStopFinishedInTimeAlone) {
  // The stop finishes well within the limit: the deadline's end waits for
  // its thread, which so never fires afterwards.
  std::atomic<bool> fired{false};
  { StopDeadline deadline(5s, [&fired] { fired = true; }); }
  EXPECT_FALSE(fired);
}

}  // namespace
}  // namespace corvane::daemon
