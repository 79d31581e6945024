/*
 * Drives McpDispatcher through a connector whose calls can be frozen, and checks how repeated,
 * concurrent, cancelled and late calls are answered, how approvals are awaited, and how unattended
 * sessions begin and end. Calls are coroutines spawned on the fixture's io_context, which makes
 * progress only while a test runs it. The connector's own code runs on pool threads, so its state
 * sits behind a mutex. Time comes from a manual clock that tests advance, unless a test passes in
 * the system clock. A typical test holds the connector, starts a call, lets a second one join it,
 * releases, then compares numbered answers and call counts.
 */
#include "corvane/mcp/mcp_dispatcher.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvane/approvals/approvals.hpp"
#include "corvane/audit/audit_log.hpp"
#include "corvane/call/call_budget.hpp"
#include "corvane/clock.hpp"
#include "corvane/connector_model/connector_host.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/errors.hpp"
#include "corvane/policy/gate.hpp"
#include "corvane/threads/worker_pool.hpp"
#include "corvane/web/loop_helpers.hpp"
#include "test_support.hpp"

namespace corvane::web {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using std::chrono::milliseconds;

// What one connector call saw of its call context.
struct SeenCall {
  std::string tool;
  json args;
  // Principal, unattended flag and reason are read through ambient accessors inside call(), so
  // they show what connector code finds on its worker without being handed anything.
  std::string principal;
  bool unattended = false;
  std::string reason;
  // What a gated call inside the connector would watch for cancellation.
  std::shared_ptr<const policy::CancelToken> cancel;
};

// A connector whose calls can be held until the test releases them, and that
// answers each call with its own number so a reused result is recognisable.
class FakeConnector final : public Connector {
 public:
  explicit FakeConnector(std::string name) : name_(std::move(name)) {}

  std::string name() const override { return name_; }
  std::vector<ToolSpec> tool_specs() const override {
    // gmail_search is the one tool flagged true, and the tests treat it as a read; gmail_send
    // counts as a write. call() never checks a name against this list, which lets tests use tools
    // that are not described here.
    return {ToolSpec{"gmail_search", "Search.", {}, true}, ToolSpec{"gmail_send", "Send.", {}, false},
            ToolSpec{"gmail_create_label", "Create a label.", {}, false}};
  }

  // Records the call first, then blocks while the connector is held, then answers. That order lets
  // a test see through calls() that a call has arrived while its caller is still waiting for the
  // result.
  nlohmann::ordered_json call(const std::string& tool, const json& args) override {
    int number = 0;
    {
      std::unique_lock lock(mutex_);
      // Taken under the lock together with the push below, so numbers are unique and follow
      // arrival order: with no call seen yet the size is 0 and the number is 1.
      number = static_cast<int>(seen_.size()) + 1;
      seen_.push_back({tool, args, current_principal().id, is_unattended(), current_reason(),
                       policy::current_cancel_token()});
      // Waiting gives up the mutex, so calls(), seen() and further calls keep working while this
      // one is held. The predicate lets a call straight through when nothing is held and ignores
      // spurious wakeups.
      changed_.wait(lock, [this] { return !held_; });
    }
    // Counts the call as finished on return and on throw alike, since a test's respond function
    // may throw. It is declared after the locked block because its destructor takes the same
    // non-recursive mutex; inside that block it would deadlock.
    struct Finish {
      FakeConnector& self;
      ~Finish() {
        std::lock_guard lock(self.mutex_);
        ++self.finished_;
      }
    } finish{*this};
    // Runs without the mutex, so a respond function does not block the accessors or other calls.
    if (respond_) return respond_(number, tool);
    return {{"call", number}, {"tool", tool}};
  }

  // Set before any call is made.
  void respond_with(std::function<json(int number, const std::string& tool)> respond) {
    respond_ = std::move(respond);
  }
  // Affects calls that reach the wait after this point; one already past it runs on to its answer.
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    // Several calls may be held at once, so all of them are woken. Notifying after the lock is
    // dropped spares the woken threads from blocking on it again.
    changed_.notify_all();
  }
  int calls() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(seen_.size());
  }
  // Trails calls() by the number of calls still inside the connector; the fixture's teardown waits
  // for the two to be equal.
  int finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
  }
  // Returns a copy, so a test can inspect it while workers go on appending to the original.
  std::vector<SeenCall> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::string name_;
  std::function<json(int, const std::string&)> respond_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  int finished_ = 0;
  std::vector<SeenCall> seen_;
};

// One spawned call's outcome.
struct Outcome {
  bool done = false;
  std::optional<json> result;
  std::exception_ptr error;

  // True only for the operation_aborted error that asio reports for a cancelled operation. A call
  // that succeeded, is still running or failed in another way gives false.
  bool cancelled() const {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      return e.code() == asio::error::operation_aborted;
    } catch (...) {
    }
    return false;
  }
  // Empty when there is no error, so comparing it with an expected message also fails for a call
  // that unexpectedly succeeded.
  std::string error_text() const {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
      return e.what();
    }
    return {};
  }
};

DispatcherOptions unattended_enabled() {
  DispatcherOptions options;
  options.unattended_sessions_enabled = true;
  return options;
}

// A null clock is not an error here: make_dispatcher() replaces it with the fixture's manual
// clock.
DispatcherOptions with_registry(std::shared_ptr<PendingApprovalRegistry> registry,
                                std::shared_ptr<const Clock> clock = nullptr) {
  DispatcherOptions options;
  options.registry = std::move(registry);
  options.clock = std::move(clock);
  return options;
}

// Callers differ only in their principal. The reason and unattended flag a connector sees
// therefore come from the call's arguments and its session, not from this context.
CallContext as(const std::string& principal) { return CallContext{Principal{principal, "", "", false}, false, ""}; }

// Owns the loop, the workers, the clock and one fake connector named gmail, and builds a default
// dispatcher that a test may replace. The loop runs on the test's own thread, so outcomes need no
// locking. The work guard keeps the loop from stopping when it runs out of handlers, which lets a
// test run it again and again.
class McpDispatcherTest : public ::testing::Test {
 protected:
  McpDispatcherTest() {
    init_audit_logger(audit_dir_.path());
    host_.set_connectors({gmail_});
    make_dispatcher({});
  }

  ~McpDispatcherTest() override {
    // Every held call ends and every queued audit write lands before the
    // loggers are forgotten; the loop goes last.
    gmail_->release();
    run_until([this] { return gmail_->finished() == gmail_->calls(); });
    pool_.reset();
    dispatcher_.reset();
    reset_audit_loggers();
  }

  void make_dispatcher(DispatcherOptions options) {
    // Options without a clock get the manual one, so time limits and reuse windows move only when
    // a test advances it.
    if (!options.clock) options.clock = clock_;
    // Connectors are fetched through a callback instead of being passed in, so a later
    // host_.set_connectors() shows up in the existing dispatcher. The previous dispatcher is
    // destroyed here, so calls on it should have ended first.
    dispatcher_ = std::make_unique<McpDispatcher>(*pool_,
                                                  [this] { return host_.connectors(); }, std::move(options));
  }

  // Runs the loop until `done` holds; fails the test after five seconds.
  void run_until(const std::function<bool()>& done) { testing::run_until(io_, done); }


  // A connector call gives its value in the records' order, an await a plain mapping.
  template <class Value>
  std::shared_ptr<Outcome> spawn(asio::awaitable<Value> work, asio::cancellation_signal* signal = nullptr) {
    // The handler shares ownership of the outcome, so completion has somewhere valid to write even
    // if the test has dropped its own pointer.
    auto outcome = std::make_shared<Outcome>();
    auto handler = [outcome](std::exception_ptr error, Value result) {
      outcome->done = true;
      outcome->error = error;
      // On failure the value is only a default-constructed placeholder, so it is stored solely
      // when there is no error. The conversion to plain json also makes ordered and unordered
      // results comparable.
      if (!error) outcome->result = json(std::move(result));
    };
    if (signal) {
      // The signal must outlive the call, because the slot refers back to it; tests declare it
      // ahead of the calls it can cancel.
      asio::co_spawn(io_, std::move(work), asio::bind_cancellation_slot(signal->slot(), handler));
    } else {
      asio::co_spawn(io_, std::move(work), handler);
    }
    // Nothing of the call has run yet at this point: the coroutine starts the next time the loop
    // is run.
    return outcome;
  }

  // The defaults give two bare calls the same principal and session, so whether they share a
  // result depends on their tool and arguments alone.
  std::shared_ptr<Outcome> start(const std::string& tool, json args, const std::string& principal = "alice",
                                 const std::string& session = "s1", asio::cancellation_signal* signal = nullptr) {
    return spawn(dispatcher_->call(as(principal), session, "gmail", tool, std::move(args)), signal);
  }

  // A call run to its end.
  std::shared_ptr<Outcome> finish(const std::string& tool, json args, const std::string& principal = "alice",
                                  const std::string& session = "s1") {
    auto outcome = start(tool, std::move(args), principal, session);
    run_until([&] { return outcome->done; });
    return outcome;
  }

  // A call started while the connector is held, left waiting inside it.
  std::shared_ptr<Outcome> start_held(const std::string& tool, json args, const std::string& principal = "alice",
                                      const std::string& session = "s1",
                                      asio::cancellation_signal* signal = nullptr) {
    const int before = gmail_->calls();
    auto outcome = start(tool, std::move(args), principal, session, signal);
    // Demands that this very call reach the connector. A call that joined another or reused a
    // result would leave the count unchanged and fail here, so using start_held() twice in a row
    // is itself a check that the two were kept apart.
    run_until([&] { return gmail_->calls() == before + 1; });
    return outcome;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  testing::TempDir audit_dir_;
  std::unique_ptr<WorkerPool> pool_ = std::make_unique<WorkerPool>("t-disp", 4);
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<FakeConnector> gmail_ = std::make_shared<FakeConnector>("gmail");
  ConnectorHost host_;
  std::unique_ptr<McpDispatcher> dispatcher_;
};

const json SEARCH_ARGS = {{"query", "invoice"}, {"max_results", 5}};

TEST_F(McpDispatcherTest, IdenticalCallsInFlightReachTheConnectorOnceAndShareTheResult) {
  testing::LogCapture log;
  gmail_->hold();
  auto first = start_held("gmail_search", {{"query", "invoice"}, {"reason", "Looking for the bill"}});
  // Only the reason differs: it never takes part in the key.
  auto second = start("gmail_search", {{"query", "invoice"}, {"reason", "Trying again"}});
  // Gives the second call time to join the first. Were it to go to the connector instead, a free
  // worker would pick it up and the count checked below would be 2.
  io_.run_for(milliseconds(50));
  EXPECT_FALSE(first->done);
  EXPECT_FALSE(second->done);

  gmail_->release();
  run_until([&] { return first->done && second->done; });
  ASSERT_TRUE(first->result && second->result);
  EXPECT_EQ(*first->result, *second->result);
  EXPECT_EQ(gmail_->calls(), 1);
  EXPECT_TRUE(log.contains("Deduping repeat call to gmail/gmail_search: reusing in-flight/recent result"));

  // The connector ran under the caller's principal and reason, without them in its arguments.
  const auto seen = gmail_->seen().at(0);
  EXPECT_EQ(seen.args, json({{"query", "invoice"}}));
  EXPECT_EQ(seen.principal, "alice");
  EXPECT_EQ(seen.reason, "Looking for the bill");
  EXPECT_FALSE(seen.unattended);
}

// Finds the edge of the window. The manual clock stands still during the first call, so its age at
// the repeat is exactly the amount advanced: 29.9 seconds is reused, while 30.0 is already too
// old.
TEST_F(McpDispatcherTest, FinishedCallIsReusedWithinThirtySecondsOfItsStart) {
  struct Case {
    const char* name;
    double later;
    int expected_calls;
  };
  const Case cases[] = {
      {"just inside the window", 29.9, 1},
      {"at the window's end", 30.0, 2},
      {"31 seconds on", 31.0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = gmail_->calls();
    // The case name serves as the query, so no case can pick up a result left by the one before
    // it.
    const auto args = json{{"query", c.name}};
    auto first = finish("gmail_search", args);
    clock_->advance(c.later);
    auto repeat = finish("gmail_search", args);
    EXPECT_EQ(gmail_->calls() - before, c.expected_calls);
    ASSERT_TRUE(first->result && repeat->result);
    // Answers carry their call number, so equal results mean reuse and different ones mean a
    // second trip to the connector.
    EXPECT_EQ(*first->result == *repeat->result, c.expected_calls == 1);
  }
}

TEST_F(McpDispatcherTest, ResultFromBeforeARebuildIsNotReused) {
  // A new sign-in or a settings change builds new connectors; what the
  // old ones answered belongs to another account or other settings.
  auto first = finish("gmail_search", SEARCH_ARGS);
  const auto rebuilt = std::make_shared<FakeConnector>("gmail");
  host_.set_connectors({rebuilt});
  // One second is far inside the window, so the new call can only be due to the changed
  // connectors.
  clock_->advance(1);
  auto repeat = finish("gmail_search", SEARCH_ARGS);
  ASSERT_TRUE(first->result && repeat->result);
  EXPECT_EQ(gmail_->calls(), 1);
  EXPECT_EQ(rebuilt->calls(), 1);
}

TEST_F(McpDispatcherTest, CreateLabelJoinsWhileInFlightButIsNeverReusedOnceFinished) {
  const json args = {{"name", "Receipts"}};
  gmail_->hold();
  auto first = start_held("gmail_create_label", args);
  auto joined = start("gmail_create_label", args);
  gmail_->release();
  run_until([&] { return first->done && joined->done; });
  EXPECT_EQ(gmail_->calls(), 1);
  EXPECT_EQ(*first->result, *joined->result);

  // A search result would still be reusable after one second; this tool's is not, so the repeat
  // becomes call 2.
  clock_->advance(1);
  finish("gmail_create_label", args);
  EXPECT_EQ(gmail_->calls(), 2);
}

TEST_F(McpDispatcherTest, PendingResultReachesJoinedCallersButIsNeverReused) {
  // The card id carries the call number, so card-1 in both outcomes shows one shared call, and
  // card-2 later shows a fresh one.
  gmail_->respond_with([](int number, const std::string&) {
    return json{{"status", "approval_pending"}, {"approval_id", "card-" + std::to_string(number)}};
  });
  gmail_->hold();
  auto first = start_held("gmail_send", {{"to", "bob@example.com"}});
  auto joined = start("gmail_send", {{"to", "bob@example.com"}});
  gmail_->release();
  run_until([&] { return first->done && joined->done; });
  EXPECT_EQ(first->result->at("approval_id"), "card-1");
  EXPECT_EQ(joined->result->at("approval_id"), "card-1");

  // The clock has not moved since the first call, so age cannot be what keeps the pending answer
  // from being reused.
  auto repeat = finish("gmail_send", {{"to", "bob@example.com"}});
  EXPECT_EQ(gmail_->calls(), 2);
  EXPECT_EQ(repeat->result->at("approval_id"), "card-2");
}

// Reads at second 0 and second 2 with a write at second 1 make three connector calls, although the
// first read is only two seconds old. A fourth call, a read at second 3, reuses the one from
// second 2 and leaves the count at three.
TEST_F(McpDispatcherTest, ReadOlderThanTheLastWriteIsNotReused) {
  // A tool the connector does not describe counts as a write.
  for (const char* writer : {"gmail_send", "gmail_undescribed"}) {
    SCOPED_TRACE(writer);
    const auto read_args = json{{"query", writer}};
    const int before = gmail_->calls();
    finish("gmail_search", read_args);
    clock_->advance(1);
    finish(writer, {{"to", "bob@example.com"}});
    clock_->advance(1);
    finish("gmail_search", read_args);
    EXPECT_EQ(gmail_->calls() - before, 3) << "the read before the write was reused";

    // That new read started after the write, so it is reused.
    clock_->advance(1);
    finish("gmail_search", read_args);
    EXPECT_EQ(gmail_->calls() - before, 3);
    // Moves past the window so that results from this round are too old to affect what follows.
    clock_->advance(REUSE_WINDOW_SECONDS);
  }

  // Another principal's write does not touch this principal's reads.
  const int before = gmail_->calls();
  finish("gmail_search", {{"query", "mine"}});
  clock_->advance(1);
  finish("gmail_send", {{"to", "carol@example.com"}}, "bob");
  finish("gmail_search", {{"query", "mine"}});
  // Two calls are alice's first read and bob's write; her second read is served from the first.
  EXPECT_EQ(gmail_->calls() - before, 2);
}

TEST_F(McpDispatcherTest, AnotherPrincipalsIdenticalCallIsNeverServed) {
  gmail_->hold();
  auto alice = start_held("gmail_search", SEARCH_ARGS, "alice");
  // start_held() returns only once bob's call is inside the connector too, which proves it did not
  // join alice's identical one.
  auto bob = start_held("gmail_search", SEARCH_ARGS, "bob");
  gmail_->release();
  run_until([&] { return alice->done && bob->done; });
  EXPECT_NE(*alice->result, *bob->result);

  finish("gmail_search", SEARCH_ARGS, "carol");
  EXPECT_EQ(gmail_->calls(), 3);
}

// Principal, tool and arguments are the same; only the session differs, and one of the two has
// been marked unattended. Sharing a result here would give one session an answer obtained under
// the other's mode.
TEST_F(McpDispatcherTest, SessionsInDifferentModesDoNotJoin) {
  make_dispatcher(unattended_enabled());
  dispatcher_->begin_unattended_session("unattended", "Night run");
  gmail_->hold();
  auto attended = start_held("gmail_search", SEARCH_ARGS, "alice", "attended");
  auto unattended = start_held("gmail_search", SEARCH_ARGS, "alice", "unattended");
  gmail_->release();
  run_until([&] { return attended->done && unattended->done; });

  const auto seen = gmail_->seen();
  // The first call was inside the connector before the second was started, so index 0 is the
  // attended one.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].unattended);
  EXPECT_TRUE(seen[1].unattended);
}

TEST_F(McpDispatcherTest, FailureIsSharedWithJoinedCallsAndRepeatsWithinTheWindow) {
  gmail_->respond_with([](int number, const std::string&) -> json {
    // With the call number in the message, a replayed denial can be told from a new one that would
    // otherwise read the same.
    throw GateDeniedError("Request denied by user (call " + std::to_string(number) + ")");
  });
  gmail_->hold();
  auto first = start_held("gmail_send", {{"to", "bob@example.com"}});
  auto joined = start("gmail_send", {{"to", "bob@example.com"}});
  gmail_->release();
  run_until([&] { return first->done && joined->done; });
  EXPECT_EQ(first->error_text(), "Request denied by user (call 1)");
  EXPECT_EQ(joined->error_text(), "Request denied by user (call 1)");

  clock_->advance(10);
  auto repeat = finish("gmail_send", {{"to", "bob@example.com"}});
  EXPECT_EQ(repeat->error_text(), "Request denied by user (call 1)");
  EXPECT_EQ(gmail_->calls(), 1);

  // The denial is now 40 seconds old, counting the 10 above and the 30 second window, so the
  // connector is asked again and answers as call 2.
  clock_->advance(REUSE_WINDOW_SECONDS);
  auto later = finish("gmail_send", {{"to", "bob@example.com"}});
  EXPECT_EQ(later->error_text(), "Request denied by user (call 2)");
}

// What failed for want of space or service may pass on the repeat: only the
// calls that joined it in flight share it.
TEST_F(McpDispatcherTest, AFailureOtherThanADenialReachesJoinedCallsButIsNeverReused) {
  gmail_->respond_with([](int number, const std::string&) -> json {
    // Only the first call fails, so a repeat that wrongly reused the failure would show an error
    // where saved: 2 is expected.
    if (number == 1) throw RuntimeError("No space left on device (call 1)");
    return json{{"saved", number}};
  });
  gmail_->hold();
  const json args = {{"message_id", "m1"}, {"attachment_id", "a1"}};
  auto first = start_held("gmail_download_attachment", args);
  auto joined = start("gmail_download_attachment", args);
  gmail_->release();
  run_until([&] { return first->done && joined->done; });
  EXPECT_EQ(first->error_text(), "No space left on device (call 1)");
  EXPECT_EQ(joined->error_text(), "No space left on device (call 1)");

  clock_->advance(1);
  auto repeat = finish("gmail_download_attachment", args);
  ASSERT_TRUE(repeat->result) << repeat->error_text();
  EXPECT_EQ((*repeat->result)["saved"], 2);
  EXPECT_EQ(gmail_->calls(), 2);
}

TEST_F(McpDispatcherTest, CancelledCallCancelsItsJoinedCallersAndIsNeverReused) {
  asio::cancellation_signal cancel;
  gmail_->hold();
  auto first = start_held("gmail_search", SEARCH_ARGS, "alice", "s1", &cancel);
  auto joined = start("gmail_search", SEARCH_ARGS);
  // Lets the second call join before the cancellation; otherwise it could start afterwards as a
  // call of its own.
  io_.run_for(milliseconds(20));

  ASSERT_TRUE(gmail_->seen().at(0).cancel);
  EXPECT_FALSE(gmail_->seen().at(0).cancel->cancelled());
  // Emitted between runs of the loop and on the thread that runs it, as a cancellation signal is
  // not thread-safe. The connector is still held, so both callers must be let go without waiting
  // for the worker.
  cancel.emit(asio::cancellation_type::terminal);
  run_until([&] { return first->done && joined->done; });
  EXPECT_TRUE(first->cancelled());
  EXPECT_TRUE(joined->cancelled());
  // The connector's gated call sees the cancellation and stops waiting.
  EXPECT_TRUE(gmail_->seen().at(0).cancel->cancelled());

  // The abandoned call ends on its worker; a repeat, even at once, runs anew.
  gmail_->release();
  run_until([&] { return gmail_->finished() == 1; });
  auto repeat = finish("gmail_search", SEARCH_ARGS);
  ASSERT_TRUE(repeat->result);
  EXPECT_EQ(repeat->result->at("call"), 2);
}

TEST_F(McpDispatcherTest, CancelledJoinedCallerLeavesTheFirstCallRunning) {
  asio::cancellation_signal cancel;
  gmail_->hold();
  auto first = start_held("gmail_search", SEARCH_ARGS);
  // The signal is bound to the joined caller alone, so emitting it must neither end the first call
  // nor trip the token the connector is watching.
  auto joined = start("gmail_search", SEARCH_ARGS, "alice", "s1", &cancel);
  io_.run_for(milliseconds(20));
  cancel.emit(asio::cancellation_type::terminal);
  run_until([&] { return joined->done; });
  EXPECT_TRUE(joined->cancelled());
  EXPECT_FALSE(first->done);
  EXPECT_FALSE(gmail_->seen().at(0).cancel->cancelled());

  gmail_->release();
  run_until([&] { return first->done; });
  ASSERT_TRUE(first->result);
  // The first call finished normally despite the cancelled joiner, so its result stays reusable
  // and the count remains 1.
  finish("gmail_search", SEARCH_ARGS);
  EXPECT_EQ(gmail_->calls(), 1);
}

// Giving up on a write does not undo it: the connector may still carry it out. The search from
// second 0 must therefore not be reused at second 2, which makes three calls: search, send,
// search.
TEST_F(McpDispatcherTest, WriteWhoseCallerWasCancelledStillCountsAsTheLastWrite) {
  finish("gmail_search", SEARCH_ARGS);
  clock_->advance(1);
  asio::cancellation_signal cancel;
  gmail_->hold();
  auto write = start_held("gmail_send", {{"to", "bob@example.com"}}, "alice", "s1", &cancel);
  cancel.emit(asio::cancellation_type::terminal);
  run_until([&] { return write->done; });
  gmail_->release();
  // Two finished calls are the opening search and the abandoned send, so the write is really over
  // before the clock moves on.
  run_until([&] { return gmail_->finished() == 2; });
  io_.run_for(milliseconds(20));

  clock_->advance(1);
  finish("gmail_search", SEARCH_ARGS);
  EXPECT_EQ(gmail_->calls(), 3);
}

// A call's 60 seconds with its service count from its arrival: one queued
// behind calls that hang is answered once they passed, while its worker is
// still held, and never reaches the service when a worker frees up later.
TEST_F(McpDispatcherTest, ACallsTimeCountsFromItsArrivalWhileItWaitsForAWorker) {
  gmail_->hold();
  std::vector<std::shared_ptr<Outcome>> calls;
  // The queries differ so that no call joins another. Eight calls against a pool of four threads
  // leave some of them queued.
  for (int i = 0; i < 8; ++i) calls.push_back(start("gmail_search", {{"query", "call " + std::to_string(i)}}));
  io_.run_for(milliseconds(300));
  const int running = gmail_->calls();
  // The rest wait for a worker.
  ASSERT_GT(running, 0);
  ASSERT_LT(running, 8);

  // Steps 6 seconds past the limit, which puts running and queued calls alike out of time while
  // the connector is still held.
  clock_->advance(std::chrono::duration<double>(CALL_SERVICE_TIME).count() + 6);
  run_until([&] { return std::all_of(calls.begin(), calls.end(), [](const auto& call) { return call->done; }); });
  for (const auto& call : calls) EXPECT_EQ(call->error_text(), out_of_time_text("Gmail", CALL_SERVICE_TIME, false));

  gmail_->release();
  run_until([&] { return gmail_->finished() == running; });
  io_.run_for(milliseconds(200));
  // An unchanged count shows that the queued calls were dropped, not run late, once the workers
  // were free.
  EXPECT_EQ(gmail_->calls(), running);
}

TEST_F(McpDispatcherTest, UnknownConnectorIsRefusedByName) {
  // The refusal arrives as the outcome's error, like a connector's own failure, and the connector
  // is never reached.
  auto outcome = spawn(dispatcher_->call(as("alice"), "s1", "x", "x_search", json::object()));
  run_until([&] { return outcome->done; });
  EXPECT_EQ(outcome->error_text(), "Unknown connector: 'x'");
  EXPECT_EQ(gmail_->calls(), 0);
}

TEST(DispatchDedupeKey, LeavesOutTheReasonAndSortsKeysAtEveryLevel) {
  // Same content as the value below, with keys in another order at the top, in the nested object
  // and inside the array, and with a different reason.
  const auto a = json::parse(R"({"b": {"y": 1, "x": [{"q": 2, "p": 1}]}, "a": "v", "reason": "one"})");
  const auto b = json::parse(R"({"a": "v", "b": {"x": [{"p": 1, "q": 2}], "y": 1}, "reason": "two"})");
  // The digest covers the text exactly as spelled here, including the space after each comma and
  // colon; another separator style would change the key. The fourth argument is written out as a
  // word and splits otherwise equal calls.
  EXPECT_EQ(dispatch_dedupe_key("alice", "gmail", "gmail_search", false, a),
            "alice:gmail:gmail_search:false:" + sha256_hex(R"({"a": "v", "b": {"x": [{"p": 1, "q": 2}], "y": 1}})"));
  EXPECT_EQ(dispatch_dedupe_key("alice", "gmail", "gmail_search", false, a),
            dispatch_dedupe_key("alice", "gmail", "gmail_search", false, b));
  EXPECT_NE(dispatch_dedupe_key("alice", "gmail", "gmail_search", false, a),
            dispatch_dedupe_key("alice", "gmail", "gmail_search", true, a));
}

// The table keeps a key for every call in flight, some waiting on a person
// for minutes: a digest, never a copy of the arguments.
TEST(DispatchDedupeKey, HoldsADigestOfLargeArgumentsNotTheirText) {
  const std::string content(700'000, 'q');
  const json small = {{"content_base64", "qq"}, {"name", "a.txt"}};
  const json large = {{"content_base64", content}, {"name", "a.txt"}};
  json other = large;
  other["content_base64"] = content + "q";
  const std::string key = dispatch_dedupe_key("alice", "drive", "drive_upload_file", false, large);
  // Two characters of content and 700,000 give keys of equal length, since the digest has a fixed
  // size.
  EXPECT_EQ(key.size(), dispatch_dedupe_key("alice", "drive", "drive_upload_file", false, small).size());
  EXPECT_EQ(key.find("qqqq"), std::string::npos);
  // One extra character at the very end must still change the key, so the whole content has to go
  // into the digest.
  EXPECT_NE(key, dispatch_dedupe_key("alice", "drive", "drive_upload_file", false, other));
}

// --- await_approval ---------------------------------------------------------

TEST(ClampAwaitTimeout, ClampsToOneToOneHundredTwentyWholeSeconds) {
  struct Case {
    const char* name;
    json input;
    int expected;
  };
  const Case cases[] = {
      {"absent", nullptr, 1},   {"zero", 0, 1},         {"negative", -5, 1},  {"fraction", 0.5, 1},
      {"thirty", 30, 30},       {"truncated", 119.9, 119}, {"maximum", 120, 120}, {"five hundred", 500, 120},
      {"huge", 1e300, 120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clamp_await_timeout(c.input), c.expected);
  }
  // A numeric string and a boolean are rejected, not converted to 30 or 1.
  for (const json& bad : {json("30"), json(true), json::array({5}), json::object()}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_THROW(clamp_await_timeout(bad), WrongTypeError);
  }
}

// Replaces the default dispatcher with one that shares a registry with the test, so cards can be
// added and decided directly while a wait is under way.
class AwaitApprovalTest : public McpDispatcherTest {
 protected:
  AwaitApprovalTest() { make_dispatcher(with_registry(registry_)); }

  ApprovalPtr add_card(const std::string& principal, const std::string& dedupe_key = "gmail:gmail_send:{}") {
    // The card belongs to whichever principal is in scope when it is registered, and only that
    // principal can read its status later.
    principal_scope scope(Principal{principal, "", "", false});
    CardRequest request;
    // Cards with the same key may be coalesced into one, so tests that need a separate card pass a
    // key of their own.
    request.dedupe_key = dedupe_key;
    request.connector = "gmail";
    request.tool = "gmail_send";
    request.gate_kind = "popup";
    request.request_id = "0123456789ab";
    request.summary = "Send mail";
    return registry_->register_or_coalesce(request).first;
  }

  // The timeout is passed on as raw json, so its type check and clamping are exercised inside the
  // dispatcher.
  std::shared_ptr<Outcome> await(std::vector<std::string> ids, json timeout, const std::string& principal = "alice") {
    return spawn(dispatcher_->await_approval(as(principal), std::move(ids), std::move(timeout)));
  }

  std::shared_ptr<PendingApprovalRegistry> registry_ = std::make_shared<PendingApprovalRegistry>();
};

TEST_F(AwaitApprovalTest, ReturnsOnceAnIdLeavesPendingWithOneEntryPerDistinctId) {
  const auto card = add_card("alice");
  const auto other = add_card("alice", "gmail:gmail_send:{\"to\": \"bob\"}");
  // One id is listed twice, and the expected answer has two entries. The manual clock never moves
  // in this test, so only the decision can end the wait, not the timeout.
  auto outcome = await({card->id, other->id, card->id}, 30);
  io_.run_for(milliseconds(700));
  ASSERT_FALSE(outcome->done);

  registry_->finalize(card->id, "accept");
  const auto decided = std::chrono::steady_clock::now();
  run_until([&] { return outcome->done; });
  // Measured in real time: status is polled on the loop even though the timeout follows the manual
  // clock.
  EXPECT_LT(std::chrono::steady_clock::now() - decided, milliseconds(900));
  ASSERT_TRUE(outcome->result) << outcome->error_text();
  EXPECT_EQ(*outcome->result, json({{card->id, "approved"}, {other->id, "pending"}}));
}

// The person's answer is acknowledged before the thread that showed the card
// finalizes it; nothing finalizes it here, which forces that interleaving.
// A decision applied before the long-poll, or between two of its status
// reads, must be reported, also beside an id that ends the wait at once.
TEST_F(AwaitApprovalTest, AnswerAcknowledgedBeforeTheInteractionFinalizesIsSeen) {
  const std::string unknown(32, '0');
  const auto before = add_card("alice", "gmail:gmail_send:{\"to\": \"carol\"}");
  ASSERT_TRUE(registry_->answer(before->id, "deny"));
  // The unknown id ends the wait at the first status read, so the denial has to be visible in that
  // same read; there is no later one to catch it.
  auto at_once = await({before->id, unknown}, 5);
  run_until([&] { return at_once->done; });
  ASSERT_TRUE(at_once->result) << at_once->error_text();
  EXPECT_EQ(*at_once->result, json({{before->id, "denied"}, {unknown, "unknown"}}));

  const auto during = add_card("alice", "gmail:gmail_send:{\"to\": \"dave\"}");
  auto polling = await({during->id}, 30);
  io_.run_for(milliseconds(700));  // at least one status read has answered "pending"
  ASSERT_FALSE(polling->done);
  ASSERT_TRUE(registry_->answer(during->id, "accept"));
  run_until([&] { return polling->done; });
  ASSERT_TRUE(polling->result) << polling->error_text();
  EXPECT_EQ(*polling->result, json({{during->id, "approved"}}));
}

TEST_F(AwaitApprovalTest, AnotherPrincipalsIdReadsUnknownAtOnce) {
  const auto card = add_card("alice");
  auto outcome = await({card->id}, 30, "bob");
  // The clock stands still, so finishing at all shows that the 30 seconds were not waited out. Bob
  // gets the same word as for an id that does not exist.
  run_until([&] { return outcome->done; });
  EXPECT_EQ(*outcome->result, json({{card->id, "unknown"}}));
}

TEST_F(AwaitApprovalTest, WaitsAtMostOneHundredTwentySeconds) {
  const auto card = add_card("alice");
  auto outcome = await({card->id}, 500);
  // Lets the wait begin and note its start before the clock moves; an earlier advance would not
  // count towards it. The request for 500 is clamped to 120, so 119 seconds leave it waiting and
  // one more ends it.
  io_.run_for(milliseconds(600));
  clock_->advance(119);
  io_.run_for(milliseconds(600));
  EXPECT_FALSE(outcome->done);

  clock_->advance(1);
  run_until([&] { return outcome->done; });
  EXPECT_EQ(*outcome->result, json({{card->id, "pending"}}));
}

TEST_F(AwaitApprovalTest, ZeroTimeoutWaitsAboutOneSecond) {
  // Uses the real clock, since the manual one would never reach the timeout without being
  // advanced.
  make_dispatcher(with_registry(registry_, system_clock()));
  const auto card = add_card("alice");
  const auto began = std::chrono::steady_clock::now();
  auto outcome = await({card->id}, 0);
  run_until([&] { return outcome->done; });
  const auto waited = std::chrono::steady_clock::now() - began;
  // Zero is raised to one second. The lower bound allows 50 milliseconds of timer slack, and the
  // upper one leaves room for polling and a slow machine.
  EXPECT_GE(waited, milliseconds(950));
  EXPECT_LT(waited, milliseconds(3000));
  EXPECT_EQ(*outcome->result, json({{card->id, "pending"}}));
}

TEST_F(AwaitApprovalTest, EdgeCasesAnswerWithoutWaiting) {
  auto none = await({}, 30);
  auto bad = await({add_card("alice")->id}, "soon");
  // Both waits end before the dispatcher they run on is replaced below.
  run_until([&] { return none->done && bad->done; });
  EXPECT_EQ(*none->result, json::object());
  EXPECT_EQ(bad->error_text(), "timeout_seconds must be a number, not string.");

  // With no registry there is nothing to look an id up in, so each one reads unknown at once
  // instead of failing.
  make_dispatcher({});
  auto unregistered = await({"a", "b"}, 30);
  run_until([&] { return unregistered->done; });
  EXPECT_EQ(*unregistered->result, json({{"a", "unknown"}, {"b", "unknown"}}));
}

// --- Unattended sessions -------------------------------------------------------

class UnattendedSessionTest : public McpDispatcherTest {
 protected:
  UnattendedSessionTest() {
    make_dispatcher(unattended_enabled());
    dispatcher_->set_unattended_changed_listener([this] { ++listener_calls_; });
  }

  // The audit entries once `count` have been written (they are written on the workers).
  std::vector<AuditEntry> entries(std::size_t count) {
    std::vector<AuditEntry> found;
    run_until([&] {
      found = get_audit_logger()->recent_entries(100);
      return found.size() >= count;
    });
    std::reverse(found.begin(), found.end());
    return found;
  }

  int listener_calls_ = 0;
};

TEST_F(UnattendedSessionTest, DisabledInstallRefusesAndChangesNothing) {
  make_dispatcher({});
  // The listener belongs to a dispatcher, so the replacement needs it set again; otherwise the
  // zero checked at the end would prove nothing.
  dispatcher_->set_unattended_changed_listener([this] { ++listener_calls_; });
  try {
    dispatcher_->begin_unattended_session("s1", "Night run");
    ADD_FAILURE() << "began an unattended session on an install without the setting";
  } catch (const RefusalError& error) {
    EXPECT_STREQ(error.what(),
                 "Unattended sessions are disabled. An administrator must set unattended_sessions.enabled: true in "
                 "the organization config bundle (org_config.json) before this connection can be marked "
                 "unattended.");
  }
  EXPECT_EQ(dispatcher_->unattended_session_count(), 0u);
  EXPECT_FALSE(dispatcher_->is_session_unattended("s1"));
  EXPECT_EQ(listener_calls_, 0);
}

TEST_F(UnattendedSessionTest, BeginAndEndAreAuditedAndNotifyTheListener) {
  testing::LogCapture log;
  EXPECT_EQ(dispatcher_->begin_unattended_session("s1", "Night run"), json({{"unattended", true}}));
  EXPECT_TRUE(log.contains("Unattended session started on MCP session 's1' -- unmatched review/popup calls on this "
                           "session will now be denied immediately instead of prompting"));
  // Audit entries are written on several workers and could land out of order. Waiting for each
  // before the next change fixes the sequence compared at the end.
  entries(1);
  // Beginning again on a session already marked is audited and notified once more, but the session
  // is still counted once.
  dispatcher_->begin_unattended_session("s1", "Again");
  entries(2);
  EXPECT_EQ(dispatcher_->unattended_session_count(), 1u);
  EXPECT_TRUE(dispatcher_->is_session_unattended("s1"));
  EXPECT_EQ(listener_calls_, 2);

  EXPECT_EQ(dispatcher_->end_unattended_session("s1", "Done"), json({{"unattended", false}}));
  EXPECT_TRUE(log.contains("Unattended session ended on MCP session 's1'"));
  entries(3);
  // Ending a session that is no longer unattended gives the same answer but adds no entry and no
  // notification, and so does closing one that never was.
  EXPECT_EQ(dispatcher_->end_unattended_session("s1", "Done twice"), json({{"unattended", false}}));
  dispatcher_->end_session("never-unattended");
  dispatcher_->begin_unattended_session("s2", "Second");
  entries(4);
  dispatcher_->end_session("s2");
  const auto found = entries(5);
  // Five changes count: two starts and one end on s1, then a start and an end on s2.
  EXPECT_EQ(listener_calls_, 5);
  EXPECT_EQ(dispatcher_->unattended_session_count(), 0u);

  ASSERT_EQ(found.size(), 5u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"unattended_session_started", "Night run"}, {"unattended_session_started", "Again"},
      {"unattended_session_ended", "Done"},        {"unattended_session_started", "Second"},
      {"unattended_session_ended", ""},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(found[i].decision, expected[i].first);
    EXPECT_EQ(found[i].claude_reason, expected[i].second);
    EXPECT_EQ(found[i].summary, "This MCP session's unattended-session state changed");
    EXPECT_EQ(found[i].request_id.size(), 12u);
    EXPECT_TRUE(found[i].connector.empty() && found[i].tool.empty() && found[i].auto_accept_rule.empty());
  }
}

// --- Small accessors -----------------------------------------------------------

TEST_F(McpDispatcherTest, ManifestAndToolsChangedFollowTheCurrentConnectors) {
  const auto manifest = dispatcher_->build_manifest();
  // Checked first because the const operator[] used below requires the key and the element to
  // exist.
  ASSERT_EQ(manifest.at("connectors").size(), 1u);
  EXPECT_EQ(manifest["connectors"][0]["name"], "gmail");
  EXPECT_EQ(manifest["connectors"][0]["tools"].size(), 3u);
  EXPECT_EQ(manifest["connectors"][0]["tools"][0]["name"], "gmail_search");

  host_.set_connectors({});
  EXPECT_TRUE(dispatcher_->connectors()->empty());
  EXPECT_EQ(dispatcher_->build_manifest(), json({{"connectors", json::array()}}));

  // Three notifications but one broadcast: the first comes before a broadcaster is set and the
  // last after it is cleared, and both must pass quietly.
  int broadcasts = 0;
  dispatcher_->notify_tools_changed();
  dispatcher_->set_tools_changed_broadcaster([&] { ++broadcasts; });
  dispatcher_->notify_tools_changed();
  dispatcher_->set_tools_changed_broadcaster(nullptr);
  dispatcher_->notify_tools_changed();
  EXPECT_EQ(broadcasts, 1);
}

}  // namespace
}  // namespace corvane::web
