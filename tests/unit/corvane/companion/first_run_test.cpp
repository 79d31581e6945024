// Tests of the companion's first-run checks: the pending group membership,
// and the passkey-enrolment offer with its retries while the daemon starts.
#include "corvane/companion/first_run.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

#include "corvane/control/control_channel.hpp"
#include "corvane/logging/logging.hpp"
#include "test_support.hpp"

namespace corvane::companion {
namespace {

using corvane::testing::LogCapture;
using namespace std::chrono_literals;

// Holds "ann" and "corvane-users", which options_for supplies through user_name and the marked
// separation; change them together.
constexpr std::string_view ADDED =
    "Added ann to the corvane-users group. Group membership is evaluated when a session is created, so log out and "
    "back in before the approvals page or your MCP client can reach Corvane.";
constexpr std::string_view PASSKEY_NEEDED =
    "Corvane requires a passkey and none is enrolled, so no approval can be released. Opening the security page "
    "to add one.";

// One answer of the enrolment query: a state, nothing listening, or a refusal.
struct Answer {
  // The kind selects how the fake query ends: `state` returns the text, `not_listening` throws
  // ChannelTransportError, which the checks retry, and `refused` throws ControlChannelError
  // carrying the text, which ends them.
  enum Kind { state, not_listening, refused } kind;
  std::string text;
};

// What the checks did.
struct Trace {
  int completions = 0;
  int queries = 0;
  std::vector<std::chrono::milliseconds> pauses;
  std::vector<std::string> opened;
};

// Builds options whose callbacks replay scripted answers and note in `trace` what was asked of
// them. Neither `pending` nor `answers` may be empty, since the last element of each is repeated
// for further calls.
FirstRunOptions options_for(Trace& trace, bool separated, std::vector<bool> pending, bool completes,
                            std::vector<Answer> answers) {
  FirstRunOptions o;
  o.separation = [separated]() -> std::optional<Separation> {
    if (!separated) return std::nullopt;
    Separation marked;
    marked.service_group = "corvane-users";
    return marked;
  };
  // Successive answers of owner_membership_pending; the last one repeats.
  auto left = std::make_shared<std::vector<bool>>(std::move(pending));
  // The list sits behind a shared_ptr so that copies of the callback use up one common sequence.
  // With {true, false} the first call gives true and drops it; the second and later ones give
  // false.
  o.membership_pending = [left] {
    const bool now = left->front();
    if (left->size() > 1) left->erase(left->begin());
    return now;
  };
  o.complete_membership = [&trace, completes] {
    ++trace.completions;
    return completes;
  };
  o.user_name = [] { return std::string("ann"); };
  o.enrollment_state = [&trace, answers = std::move(answers)]() -> std::string {
    // The query count doubles as the index, capped at the last answer. With three `down` and one
    // "pending", queries 0 to 2 throw and query 3 answers; with a single `down` the index stays 0
    // for all five tries.
    const Answer& a = answers.at(static_cast<std::size_t>(std::min<int>(trace.queries, answers.size() - 1)));
    // Counted before the throws below, so failed tries show up in the trace as well.
    ++trace.queries;
    if (a.kind == Answer::not_listening) throw web::ChannelTransportError("connection refused");
    if (a.kind == Answer::refused) throw web::ControlChannelError(a.text);
    return a.text;
  };
  // Notes the pause without sleeping; the case that never gets an answer would otherwise take 4 ×
  // 2 s.
  o.sleep = [&trace](std::chrono::milliseconds pause) { trace.pauses.push_back(pause); };
  o.open_page = [&trace](std::string_view path) {
    trace.opened.emplace_back(path);
    return true;
  };
  return o;
}

TEST(FirstRun, EnrolmentOfferWaitsForAStartingDaemonThenOpensTheSecurityPage) {
  set_log_level("INFO");  // the quiet outcomes are info lines
  const Answer down{Answer::not_listening, ""};
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    int queries;
    std::size_t pauses;
    std::vector<std::string> opened;
    std::string log;
  };
  // Pauses fall between tries, so there is one fewer than there are queries: four queries make
  // three pauses, and the fifth failed try ends the checks without another.
  const std::vector<Case> cases = {
      {"pending at once", {{Answer::state, "pending"}}, 1, 0, {"/security"}, std::string(PASSKEY_NEEDED)},
      {"ok: nothing to do", {{Answer::state, "ok"}}, 1, 0, {}, ""},
      {"pending once the daemon listens", {down, down, down, {Answer::state, "pending"}}, 4, 3, {"/security"},
       std::string(PASSKEY_NEEDED)},
      {"never listening: five tries, then silence", {down}, 5, 4, {},
       "Corvane is not running -- not checking whether a passkey is needed."},
      {"a refusal ends it at once", {{Answer::refused, "enrollment state is not available on this install"}}, 1, 0,
       {}, "Corvane did not answer the passkey-enrollment query: enrollment state is not available on this install"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Trace trace;
    LogCapture logs;
    run_first_run_checks(options_for(trace, false, {false}, true, c.answers));
    EXPECT_EQ(trace.queries, c.queries);
    // Compares number and length at once: c.pauses entries of 2000 ms each.
    EXPECT_EQ(trace.pauses, std::vector<std::chrono::milliseconds>(c.pauses, 2000ms));
    EXPECT_EQ(trace.opened, c.opened);
    if (!c.log.empty()) {
      EXPECT_TRUE(logs.contains(c.log)) << c.log;
    }
    EXPECT_EQ(trace.completions, 0) << "an unseparated install has no membership to complete";
  }
}

TEST(FirstRun, APendingMembershipIsCompletedOnceAndAsksForANewLogin) {
  struct Case {
    const char* name;
    std::vector<bool> pending;  // before, then after the completion
    bool completes;
    int completions;
    bool added;
    int queries;  // the enrolment offer follows only a settled membership
  };
  // Membership is asked again after a successful completion. {true, false} has settled, so the
  // enrolment query follows; {true, true} still logs the new-login notice but stops there. A
  // declined prompt gives neither notice nor query.
  const std::vector<Case> cases = {
      {"completed, now a member", {true, false}, true, 1, true, 1},
      {"completed, the database still lags", {true, true}, true, 1, true, 0},
      {"the prompt was declined", {true, true}, false, 1, false, 0},
      {"already a member", {false}, true, 0, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Trace trace;
    LogCapture logs;
    run_first_run_checks(options_for(trace, true, c.pending, c.completes, {{Answer::state, "ok"}}));
    EXPECT_EQ(trace.completions, c.completions);
    EXPECT_EQ(logs.contains(std::string(ADDED)), c.added);
    EXPECT_EQ(trace.queries, c.queries);
  }
}

TEST(FirstRun, RunsOnItsOwnNamedThreadAndNeverThrows) {
  // The thread is detached: what it touches must outlive the test, and the
  // test ends only once the thread has let go of its callbacks (after its
  // last log line), so the log capture is never removed under it.
  struct Seen {
    std::promise<std::string> thread_name;
    std::promise<void> released;
    // Fulfils the promise when the last owner lets go. The future taken from it below stays
    // usable, because it shares the promise's state and not the Seen object.
    ~Seen() { released.set_value(); }
  };
  auto seen = std::make_shared<Seen>();
  auto released = seen->released.get_future();
  auto thread_name = seen->thread_name.get_future();
  LogCapture logs;
  {
    FirstRunOptions o;
    o.separation = [] { return std::optional<Separation>(); };
    o.membership_pending = [] { return false; };
    // This capture keeps Seen alive for as long as the thread holds its callbacks.
    o.enrollment_state = [seen]() -> std::string {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      // A promise takes a value only once, so the query must not be repeated; the logic_error
      // below is no transport error and ends the checks after this one call.
      seen->thread_name.set_value(name);
      throw std::logic_error("unexpected");
    };
    o.open_page = [](std::string_view) { return true; };
    // The options are moved in, which leaves the test no callback that would keep Seen alive.
    start_first_run_thread(std::move(o));
  }
  // Lets the test see that Seen is gone without owning it.
  std::weak_ptr<Seen> watch = seen;
  // Needed before the wait: while the test holds its own reference, ~Seen cannot run and the wait
  // would time out.
  seen.reset();
  ASSERT_EQ(released.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(thread_name.get(), "corvane-first-r");  // Linux keeps 15 bytes of a thread's name
  EXPECT_TRUE(logs.contains("Corvane did not answer the passkey-enrollment query: unexpected"));
}

}  // namespace
}  // namespace corvane::companion
