// The start's deadline fires only when a look at the data directory has
// given nothing for its limit while the start is unfinished: never for a
// start slow for other reasons, never after the start finished.
#include "corvane/daemon/start_deadline.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvane::daemon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// A data directory that answers its first `answers` looks, then holds every
// look until released. Shared with the looking thread, which a held look
// keeps past the test's deadline object.
struct ScriptedDirectory {
  explicit ScriptedDirectory(int answers) : answers(answers) {}

  void look(const fs::path& directory) {
    std::unique_lock lock(mutex);
    looked_at.push_back(directory);
    if (static_cast<int>(looked_at.size()) <= answers) return;
    if (!held_since) held_since = Clock::now();
    changed.notify_all();
    changed.wait(lock, [this] { return released; });
  }
  bool wait_until_held() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 60s, [this] { return held_since.has_value(); });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }

  const int answers;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<fs::path> looked_at;
  std::optional<Clock::time_point> held_since;
  bool released = false;
};

// What wait() answered, or nothing when it had not answered within a
// minute (the start is then marked finished, so the wait ends).
std::optional<bool> waited(StartDeadline& deadline) {
  auto answer = std::async(std::launch::async, [&deadline] { return deadline.wait(); });
  if (answer.wait_for(60s) == std::future_status::ready) return answer.get();
  deadline.finished();
  return std::nullopt;
}

StartDeadline::Probe probe_of(const std::shared_ptr<ScriptedDirectory>& directory) {
  return [directory](const fs::path& path) { directory->look(path); };
}

TEST(StartDeadline, FiresOnceALookHasGivenNothingForTheLimit) {
  constexpr auto LIMIT = 100ms;
  for (const int answers : {0, 3}) {
    SCOPED_TRACE("looks answered before the stall: " + std::to_string(answers));
    auto directory = std::make_shared<ScriptedDirectory>(answers);
    StartDeadline deadline(LIMIT, probe_of(directory), 5ms);
    deadline.watch("/home/someone/.corvane");
    EXPECT_EQ(waited(deadline), false);
    const auto fired = Clock::now();
    directory->release();
    std::lock_guard lock(directory->mutex);
    ASSERT_TRUE(directory->held_since);
    EXPECT_GE(fired - *directory->held_since, LIMIT);
    EXPECT_EQ(directory->looked_at.size(), static_cast<std::size_t>(answers + 1));
    for (const auto& looked : directory->looked_at) EXPECT_EQ(looked, "/home/someone/.corvane");
    EXPECT_EQ(deadline.directory(), "/home/someone/.corvane");
  }
}

TEST(StartDeadline, LeavesAStartSlowForOtherReasonsAlone) {
  // The directory answers every look; the start takes twice the limit.
  constexpr auto LIMIT = 1s;
  StartDeadline* watched = nullptr;
  const auto begun = Clock::now();
  StartDeadline deadline(
      LIMIT,
      [&watched, begun, limit = LIMIT](const fs::path&) {
        if (Clock::now() - begun > 2 * limit) watched->finished();
      },
      20ms);
  watched = &deadline;
  deadline.watch("/data");
  EXPECT_EQ(waited(deadline), true);
  EXPECT_GT(Clock::now() - begun, 2 * LIMIT);
}

TEST(StartDeadline, LeavesAStartThatFinishedWhileALookWasHeldAlone) {
  auto directory = std::make_shared<ScriptedDirectory>(0);
  StartDeadline deadline(100ms, probe_of(directory), 5ms);
  deadline.watch("/data");
  ASSERT_TRUE(directory->wait_until_held());
  deadline.finished();
  EXPECT_EQ(waited(deadline), true);
  directory->release();
}

}  // namespace
}  // namespace corvane::daemon
