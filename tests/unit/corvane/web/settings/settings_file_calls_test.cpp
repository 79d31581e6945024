// The settings thread's file calls on a disk that stops answering: a call
// that blocks until the test lets it go stands in for a read or a save the
// kernel holds, and the page's sentences name the file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include "corvane/files/stall_testing.hpp"
#include "corvane/web/settings/settings_file_calls.hpp"

namespace corvane::web {
namespace {

namespace chr = std::chrono;
using ::testing::StartsWith;
using corvane::testing::HeldCall;
using corvane::testing::ShortStallLimit;
using corvane::testing::stalled_calls_back_to;

TEST(SettingsFileCallsTest, AHeldCallAndTheCallsRefusedBehindItNameTheFileItWaitsOn) {
  const ShortStallLimit limit(chr::milliseconds(300));
  const std::size_t stalled_before = stalled_file_calls();
  SettingsFileCalls calls;
  HeldCall held;
  auto landed = std::make_shared<std::promise<void>>();
  const std::filesystem::path settings = "/home/person/.corvane/settings.yaml";

  try {
    calls.run(settings, held.call(), [landed] { landed->set_value(); });
    FAIL() << "a held call answered";
  } catch (const FileNotAnsweringError& e) {
    EXPECT_EQ(e.file(), settings);
    EXPECT_FALSE(e.still_held());
    EXPECT_THAT(e.reason_for(settings), StartsWith("it did not answer within 1 second "));
  }

  // Refused without starting, naming the file the held call waits on.
  std::atomic<bool> ran{false};
  try {
    calls.run("/home/person/.corvane/org/org_config.json", [&ran] { ran = true; });
    FAIL() << "a call started while another is held";
  } catch (const FileNotAnsweringError& e) {
    EXPECT_TRUE(e.still_held());
    EXPECT_EQ(e.file(), settings);
    EXPECT_EQ(*not_answered_text(e, "read", "/home/person/.corvane/org/org_config.json"),
              "Could not read /home/person/.corvane/org/org_config.json: Corvane is still waiting on " +
                  settings.string() +
                  ", which still does not answer (a disk or network share that stopped answering, perhaps), so "
                  "nothing was changed; try again once it answers.");
  }
  EXPECT_FALSE(ran);

  // The disk answers: the caller hears the call given up on landed, and
  // calls start again.
  held.release->set_value(true);
  ASSERT_EQ(landed->get_future().wait_for(chr::seconds(60)), std::future_status::ready);
  ASSERT_TRUE(stalled_calls_back_to(stalled_before));
  EXPECT_EQ(calls.run(settings, [] { return 8; }), 8);
}

}  // namespace
}  // namespace corvane::web
