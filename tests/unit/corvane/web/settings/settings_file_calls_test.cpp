// The settings thread's file calls on a disk that stops answering: a call
// that blocks until the test lets it go stands in for a read or a save the
// kernel holds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "corvane/files/file_io_thread.hpp"
#include "corvane/web/settings/settings_file_calls.hpp"

namespace corvane::web {
namespace {

namespace chr = std::chrono;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Generous: only so that a fault fails the test instead of hanging it.
constexpr chr::seconds GIVE_UP{60};

struct StallLimit {
  explicit StallLimit(chr::milliseconds limit) { set_local_file_stall_limit_for_tests(limit); }
  ~StallLimit() { set_local_file_stall_limit_for_tests(LOCAL_FILE_STALL_LIMIT); }
};

// Waits until the file calls given up on that the system holds are back to
// `count`: the held call then has ended, and all it does on its way out.
bool stalled_calls_back_to(std::size_t count) {
  const auto deadline = chr::steady_clock::now() + GIVE_UP;
  while (stalled_file_calls() != count) {
    if (chr::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// A call the test lets go of, ending well or by throwing.
struct HeldCall {
  std::shared_ptr<std::promise<bool>> release = std::make_shared<std::promise<bool>>();
  std::shared_future<bool> released = release->get_future().share();

  auto call() const {
    return [released = released] {
      if (!released.get()) throw RuntimeError("the write failed");
      return 7;
    };
  }
};

TEST(SettingsFileCallsTest, AHeldCallGivesTheThreadBackAndLaterCallsAreRefusedAtOnceUntilItEnds) {
  const StallLimit limit(chr::milliseconds(300));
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

  // The disk answers: the call given up on ends well, which its caller is
  // told, and calls start again.
  held.release->set_value(true);
  ASSERT_EQ(landed->get_future().wait_for(GIVE_UP), std::future_status::ready);
  ASSERT_TRUE(stalled_calls_back_to(stalled_before));
  EXPECT_EQ(calls.run(settings, [] { return 8; }), 8);
}

TEST(SettingsFileCallsTest, ACallGivenUpOnThatThenFailsIsNotToldAsLanded) {
  const StallLimit limit(chr::milliseconds(300));
  const std::size_t stalled_before = stalled_file_calls();
  SettingsFileCalls calls;
  HeldCall held;
  auto landed = std::make_shared<std::atomic<bool>>(false);
  EXPECT_THROW(calls.run("/data/settings.yaml", held.call(), [landed] { *landed = true; }), FileNotAnsweringError);

  held.release->set_value(false);
  ASSERT_TRUE(stalled_calls_back_to(stalled_before));
  EXPECT_FALSE(*landed);
  // A call that fails in time is the caller's to handle, and holds nothing.
  EXPECT_THROW(calls.run("/data/settings.yaml", [] { throw RuntimeError("refused"); }), RuntimeError);
  EXPECT_EQ(calls.run("/data/settings.yaml", [] { return 9; }), 9);
}

}  // namespace
}  // namespace corvane::web
