// File calls on a place that stops answering: a call that blocks until the
// test lets it go stands in for a read or a save the kernel holds.
#include "corvane/files/held_file_calls.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include "corvane/files/stall_testing.hpp"

namespace corvane {
namespace {

namespace chr = std::chrono;
using testing::HeldCall;
using testing::ShortStallLimit;
using testing::stalled_calls_back_to;

TEST(HeldFileCalls, AHeldCallGivesTheThreadBackAndLaterCallsAreRefusedAtOnceUntilItEnds) {
  const ShortStallLimit limit(chr::milliseconds(300));
  const std::size_t stalled_before = stalled_file_calls();
  const HeldFileCalls calls;
  HeldCall held;
  auto landed = std::make_shared<std::promise<void>>();
  const std::string settings = "/home/person/.corvane/settings.yaml";

  try {
    calls.run(settings, held.call(), [landed] { landed->set_value(); });
    FAIL() << "a held call answered";
  } catch (const FileCallHeldError&) {
    FAIL() << "the held call itself was refused";
  } catch (const FileStalledError& e) {
    EXPECT_STREQ(e.what(), "1");
  }

  // Refused without starting, naming the file the held call waits on.
  std::atomic<bool> ran{false};
  try {
    calls.run("/home/person/.corvane/org/org_config.json", [&ran] { ran = true; });
    FAIL() << "a call started while another is held";
  } catch (const FileCallHeldError& e) {
    EXPECT_EQ(e.held_path(), settings);
    EXPECT_STREQ(e.what(), "1");
  }
  EXPECT_FALSE(ran);

  // The disk answers: the call given up on ends well, which its caller is
  // told, and calls start again.
  held.release->set_value(true);
  ASSERT_EQ(landed->get_future().wait_for(chr::seconds(60)), std::future_status::ready);
  ASSERT_TRUE(stalled_calls_back_to(stalled_before));
  EXPECT_EQ(calls.run(settings, [] { return 8; }), 8);
}

TEST(HeldFileCalls, ACallGivenUpOnThatThenFailsIsNotToldAsLanded) {
  const ShortStallLimit limit(chr::milliseconds(300));
  const std::size_t stalled_before = stalled_file_calls();
  const HeldFileCalls calls;
  HeldCall held;
  auto landed = std::make_shared<std::atomic<bool>>(false);
  EXPECT_THROW(calls.run("/data/settings.yaml", held.call(), [landed] { *landed = true; }), FileStalledError);

  held.release->set_value(false);
  ASSERT_TRUE(stalled_calls_back_to(stalled_before));
  EXPECT_FALSE(*landed);
  // A call that fails in time is the caller's to handle, and holds nothing.
  EXPECT_THROW(calls.run("/data/settings.yaml", [] { throw RuntimeError("refused"); }), RuntimeError);
  EXPECT_EQ(calls.run("/data/settings.yaml", [] { return 9; }), 9);
}

}  // namespace
}  // namespace corvane
