// Many threads register, join, wait on, answer, decide and expire approvals
// at once. Afterwards the registry must hold nothing and no thread may be
// left blocked; a watchdog fails the run instead of letting it hang.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "corvane/approvals/approvals.hpp"
#include "corvane/clock.hpp"
#include "corvane/errors.hpp"
#include "corvane/call/principal.hpp"

namespace corvane {
namespace {

// A manual clock that many threads read while one moves it.
class SharedManualClock final : public Clock {
 public:
  double monotonic() const override {
    std::lock_guard lock(mutex_);
    return seconds_;
  }
  std::chrono::system_clock::time_point now() const override {
    std::lock_guard lock(mutex_);
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::duration<double>(1'700'000'000.0 + seconds_)));
  }
  void advance(double by) {
    std::lock_guard lock(mutex_);
    seconds_ += by;
  }

 private:
  mutable std::mutex mutex_;
  double seconds_ = 0.0;
};

constexpr int TARGET_APPROVALS = 10'000;
constexpr int CALLERS = 5;
constexpr int DECIDERS = 2;  // plus one sweeper: eight threads in all
constexpr auto WATCHDOG = std::chrono::seconds(90);

struct Tally {
  std::atomic<int> created{0};
  std::atomic<int> joined{0};
  std::atomic<int> refused{0};
  std::atomic<int> decided{0};
  std::atomic<int> expired{0};
  std::atomic<int> released{0};
};

TEST(ApprovalsStress, EightThreadsLeaveEmptyMapsAndNoThreadBlocked) {
  auto clock = std::make_shared<SharedManualClock>();
  ApprovalSettings settings;
  settings.hold_window = 5;
  settings.pending_ttl = 20;
  settings.ledger_ttl = 10;
  PendingApprovalRegistry registry(settings, clock);
  Tally tally;
  std::atomic<bool> stop{false};

  // Callers act like gated calls: two share each of the first principals, so
  // identical calls meet and join.
  const auto caller = [&](int index) {
    principal_scope scope(Principal{"p" + std::to_string(index % 3), "", "", false});
    for (int n = 0; tally.created.load() < TARGET_APPROVALS; ++n) {
      if (n % 5 == 4) {
        try {
          auto confirm = registry.register_confirm();
          ++tally.created;
          if (n % 10 == 4) confirm->answer("confirm");  // the rest expire
        } catch (const TooManyPendingApprovalsError&) {
          ++tally.refused;
          std::this_thread::yield();
        }
        continue;
      }
      const std::string gate_kind = n % 2 ? "review" : "popup";
      CardRequest request;
      request.dedupe_key = canonical_key("drive", gate_kind, {{"n", n % 13}});
      request.gate_kind = gate_kind;
      request.operation_key = "drive.op";
      if (registry.consume_ledger(request.dedupe_key)) {
        ++tally.released;
        continue;
      }
      ApprovalPtr approval;
      try {
        auto [registered, created] = registry.register_or_coalesce(std::move(request));
        approval = registered;
        ++(created ? tally.created : tally.joined);
      } catch (const TooManyPendingApprovalsError&) {
        ++tally.refused;
        std::this_thread::yield();
        continue;
      }
      if (registry.wait_async(*approval, settings.hold_window) && registry.use_decision(*approval)) {
        ++tally.released;
      }
    }
  };

  // Deciders act like people at the approval list, racing each other: they
  // leave about every third card alone (it expires) and decide the rest.
  const auto decider = [&] {
    while (!stop.load()) {
      for (const auto& approval : registry.list_pending()) {
        const char last = approval->id.back();
        if (last % 3 == 0) continue;
        if (approval->kind() == ApprovalKind::Card && registry.answer(approval->id, last % 2 ? "accept" : "deny")) {
          // The answer settles the card (nothing more is asked), unless the
          // sweep expired it first; the prompt's own finalize that follows
          // changes nothing.
          registry.finalize(approval->id, *approval->result());
          if (approval->final_decision() == approval->result()) ++tally.decided;
        }
      }
      std::this_thread::yield();
    }
  };

  // The sweeper moves time and runs the sweeps a gated call would run.
  const auto sweeper = [&] {
    while (!stop.load()) {
      clock->advance(1);
      tally.expired += static_cast<int>(registry.pop_expired_events().size());
      registry.pop_expired_ledger_events();
      registry.notify_clock_advanced();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  };

  std::mutex done_mutex;
  std::condition_variable done_changed;
  int callers_done = 0;
  int others_done = 0;
  const auto run = [&](std::function<void()> body, bool is_caller) {
    return std::thread([&, body = std::move(body), is_caller] {
      body();
      std::lock_guard lock(done_mutex);
      ++(is_caller ? callers_done : others_done);
      done_changed.notify_all();
    });
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < CALLERS; ++i) threads.push_back(run([&, i] { caller(i); }, true));
  for (int i = 0; i < DECIDERS; ++i) threads.push_back(run(decider, false));
  threads.push_back(run(sweeper, false));
  ASSERT_EQ(threads.size(), 8u);

  {
    std::unique_lock lock(done_mutex);
    const auto deadline = std::chrono::steady_clock::now() + WATCHDOG;
    bool finished = done_changed.wait_until(lock, deadline, [&] { return callers_done == CALLERS; });
    stop = true;
    finished = finished && done_changed.wait_until(lock, deadline, [&] { return others_done == DECIDERS + 1; });
    if (!finished) {
      // Joining would hang the run; report and end the process instead.
      std::fprintf(stderr, "approval stress: a thread is stuck (callers done %d of %d)\n", callers_done, CALLERS);
      std::_Exit(1);
    }
  }
  for (auto& thread : threads) thread.join();

  // Let every remaining approval lapse, then every decision and record.
  clock->advance(settings.pending_ttl + 1);
  tally.expired += static_cast<int>(registry.pop_expired_events().size());
  registry.pop_expired_ledger_events();
  clock->advance(settings.ledger_ttl + 1);
  registry.pop_expired_events();

  const auto counts = registry.counts();
  EXPECT_EQ(counts.approvals, 0u);
  EXPECT_EQ(counts.keys, 0u);
  EXPECT_EQ(counts.live, 0u);
  EXPECT_EQ(counts.ledger_entries, 0u);
  EXPECT_GE(tally.created.load(), TARGET_APPROVALS);
  EXPECT_GT(tally.decided.load(), 0);
  EXPECT_GT(tally.expired.load(), 0);
  EXPECT_GT(tally.released.load(), 0);
  std::printf("created %d joined %d refused %d decided %d expired %d released %d\n", tally.created.load(),
              tally.joined.load(), tally.refused.load(), tally.decided.load(), tally.expired.load(),
              tally.released.load());
}

}  // namespace
}  // namespace corvane
