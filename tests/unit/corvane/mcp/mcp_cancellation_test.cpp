// Cancelling a tools/call from the client's side, through the /mcp endpoint:
// notifications/cancelled naming a call of the same session, and the client
// closing the stream that would carry the answer. A cancelled call gets no
// answer and its wait inside the connector ends; a call that joined it still
// gets one.
#include "corvane/mcp/mcp_cancellation.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane/audit/audit_log.hpp"
#include "corvane/call/cancel_token.hpp"
#include "corvane/connector_model/connector_host.hpp"
#include "corvane/mcp/mcp_dispatcher.hpp"
#include "corvane/mcp/mcp_endpoint.hpp"
#include "corvane/threads/worker_pool.hpp"
#include "corvane/web/loop_helpers.hpp"
#include "test_support.hpp"

namespace corvane::web {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

const std::string TOKEN(64, 'c');

json rpc(const json& id, const std::string& method, json params = json::object()) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

// The same `to` gives identical arguments, which is what lets one call join another.
json send_args(const std::string& to) { return {{"to", to}, {"reason", "you asked me to"}}; }

// Has no "id" of its own, being a notification. request_id is passed as JSON to keep its type, so
// 7 and "7" stay different.
json cancelled_notification(const json& request_id) {
  return {{"jsonrpc", "2.0"},
          {"method", "notifications/cancelled"},
          {"params", {{"requestId", request_id}, {"reason", "The user pressed Stop"}}}};
}

// A connector whose calls wait, as a gated call waits for a person, until
// their cancel token is cancelled or the test releases them.
class WaitingConnector final : public Connector {
 public:
  std::string name() const override { return "gmail"; }
  std::vector<ToolSpec> tool_specs() const override {
    return {ToolSpec{"gmail_send", "Send.", {ToolParam{"to", "str", true, nullptr, ""}, reason_param()}, false}};
  }
  nlohmann::ordered_json call(const std::string&, const json& args) override {
    // May be empty; then only release() ends the wait.
    const auto cancel = current_cancel_token();
    if (cancel) {
      // Registered before this thread takes mutex_. The callback locks it as well, so a callback
      // run from inside on_cancel would deadlock if the lock were already held.
      cancel->on_cancel([this] {
        std::lock_guard lock(mutex_);
        ++cancelled_;
        changed_.notify_all();
      });
    }
    std::unique_lock lock(mutex_);
    // Counted before the wait, so a test can see that the call has reached the connector while it
    // is still blocked.
    ++calls_;
    changed_.notify_all();
    // The condition is checked under the lock before sleeping, so a call that is already released
    // or cancelled does not block. The callback notifies under the same lock, so its signal cannot
    // fall between check and sleep.
    changed_.wait(lock, [&] { return released_ || (cancel && cancel->cancelled()); });
    // A cancelled call returns the same result as a released one. When the client gets no answer,
    // it is not because the connector failed.
    return {{"sent_to", args.at("to")}};
  }

  int calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  int cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }
  void release() {
    std::lock_guard lock(mutex_);
    // Stays set, so calls that arrive later do not wait either.
    released_ = true;
    changed_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;
  // Counts the cancel callbacks that have run, not the calls that have returned.
  int cancelled_ = 0;
  bool released_ = false;
};

// Collects a streamed answer; disconnect() is the client closing the stream.
class ClosableSink final : public EventSink {
 public:
  asio::awaitable<bool> write(std::string_view chunk) override {
    // The chunk is copied because the view need not outlive the write. It is kept even when the
    // stream is gone, so an empty `chunks` proves that no write was tried.
    chunks.emplace_back(chunk);
    co_return !gone;
  }
  bool disconnected() const override { return gone; }
  void on_disconnect(std::function<void()> callback) override { on_gone = std::move(callback); }
  void disconnect() {
    // Set before the callback runs, so that code called from it already sees the stream as
    // disconnected. The exchange clears the callback, so a second disconnect() does not run it
    // again.
    gone = true;
    if (auto callback = std::exchange(on_gone, nullptr)) callback();
  }

  std::vector<std::string> chunks;
  bool gone = false;
  std::function<void()> on_gone;
};

// One streamed answer being written.
struct Streaming {
  ClosableSink sink;
  bool done = false;
};

// The endpoint's coroutines advance only while a test runs io_, on the test's own thread, whereas
// the connector blocks in threads of pool_. Tests therefore wait by running the loop until a
// condition holds.
class McpCancellationTest : public ::testing::Test {
 protected:
  McpCancellationTest() {
    init_audit_logger(audit_dir_.path());
    host_.set_connectors({gmail_});
    dispatcher_ = std::make_unique<McpDispatcher>(*pool_, [this] { return host_.connectors(); });
    McpMountOptions mount;
    mount.token = TOKEN;
    mount_ = mount_mcp(*dispatcher_, std::move(mount));
  }

  ~McpCancellationTest() override {
    // Must come first: a call still waiting would keep its worker blocked while the pool is taken
    // down. Then mount_ goes before the dispatcher it was built on.
    gmail_->release();
    pool_.reset();
    mount_ = {};
    dispatcher_.reset();
    reset_audit_loggers();
  }

  // Runs the route's handler to its end on io_ and returns its response. For a streamed answer
  // that is only the start: the caller must still run response.stream.
  HttpResponse post(const json& body, const std::optional<std::string>& session) {
    HttpRequest r;
    r.method = "POST";
    r.target = r.path = std::string(MCP_PATH);
    r.body = body.dump();
    r.headers.add("Authorization", "Bearer " + TOKEN);
    r.headers.add("Accept", "application/json, text/event-stream");
    if (session) r.headers.add("Mcp-Session-Id", *session);
    std::optional<HttpResponse> result;
    std::exception_ptr failure;
    asio::co_spawn(io_, mount_.routes.at(0).handler(r), [&](std::exception_ptr error, HttpResponse response) {
      failure = error;
      if (!error) result = std::move(response);
    });
    testing::run_until(io_, [&] { return result.has_value() || failure; });
    // An exception in the handler is carried out of the loop and thrown here, so it fails the test
    // that posted.
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }

  std::string open_session() {
    const auto response = post(rpc(1, "initialize",
                                   {{"protocolVersion", "2025-06-18"},
                                    {"capabilities", json::object()},
                                    {"clientInfo", {{"name", "test"}, {"version", "1"}}}}),
                               std::nullopt);
    // Without the header this gives an empty string, and the checks in the tests then fail later.
    return response.headers.get("Mcp-Session-Id").value_or("");
  }

  // Starts a tools/call whose answer streams into a sink; returns once the
  // connector is running it.
  std::shared_ptr<Streaming> start_send(const std::string& session, const json& id, const std::string& to) {
    // Read before posting, so that a call which starts during the post still counts as new. This
    // works only for calls that reach the connector; one that joins another never raises the
    // count.
    const int before = gmail_->calls();
    auto response = post(rpc(id, "tools/call", {{"name", "gmail_send"}, {"arguments", send_args(to)}}), session);
    EXPECT_TRUE(response.stream);
    auto streaming = std::make_shared<Streaming>();
    // The completion handler holds the shared pointer, which keeps the sink alive while the
    // coroutine writes to it. `done` is set after an exception as well as after a normal end.
    asio::co_spawn(io_, response.stream(streaming->sink), [streaming](std::exception_ptr) { streaming->done = true; });
    testing::run_until(io_, [&] { return gmail_->calls() > before; });
    return streaming;
  }

  int notify(const std::string& session, const json& request_id) {
    return post(cancelled_notification(request_id), session).status;
  }

  asio::io_context io_;
  // Keeps io_ from running out of work while the only activity is in the pool. Otherwise its run
  // would return early and leave the context stopped.
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  testing::TempDir audit_dir_;
  // Each waiting call occupies one thread, so the pool needs more than one for a test with a
  // blocked call to do other work.
  std::unique_ptr<WorkerPool> pool_ = std::make_unique<WorkerPool>("t-cancel", 4);
  std::shared_ptr<WaitingConnector> gmail_ = std::make_shared<WaitingConnector>();
  ConnectorHost host_;
  std::unique_ptr<McpDispatcher> dispatcher_;
  McpMount mount_;
};

TEST_F(McpCancellationTest, NotificationCancelsOnlyTheNamedCallOfItsOwnSession) {
  const std::string session = open_session();
  const std::string other = open_session();
  auto call = start_send(session, 7, "bob@example.com");

  // Another session, an id of another type and an unknown id cancel nothing.
  struct Miss {
    const char* name;
    std::string session;
    json request_id;
  };
  for (const auto& miss : {Miss{"other session", other, 7}, Miss{"same digits as text", session, "7"},
                           Miss{"unknown id", session, 8}}) {
    SCOPED_TRACE(miss.name);
    // The status is 202 for a miss as well as for a hit, so it cannot tell whether a call was
    // cancelled. The checks below have to.
    EXPECT_EQ(notify(miss.session, miss.request_id), 202);
    // Gives a wrong cancellation time to show: without running the loop, `done` could not change.
    io_.run_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(call->done);
    EXPECT_EQ(gmail_->cancelled(), 0);
  }

  EXPECT_EQ(notify(session, 7), 202);
  // Waits for both effects, the end of the stream and the end of the connector's wait, without
  // relying on which comes first.
  testing::run_until(io_, [&] { return call->done && gmail_->cancelled() == 1; });
  // The client stopped waiting: no answer is written for it.
  EXPECT_TRUE(call->sink.chunks.empty());
}

TEST_F(McpCancellationTest, ClosingTheStreamCancelsItsCall) {
  const std::string session = open_session();
  auto call = start_send(session, "call-1", "bob@example.com");
  // No notification is sent here: the sink's callback is the only thing that tells the endpoint to
  // cancel.
  call->sink.disconnect();
  testing::run_until(io_, [&] { return call->done && gmail_->cancelled() == 1; });
  EXPECT_TRUE(call->sink.chunks.empty());
}

TEST_F(McpCancellationTest, ACallThatJoinedACancelledOneIsStillAnswered) {
  testing::LogCapture log;
  const std::string session = open_session();
  auto first = start_send(session, 1, "bob@example.com");
  // The identical call joins the first one in the dispatcher.
  const auto response =
      post(rpc(2, "tools/call", {{"name", "gmail_send"}, {"arguments", send_args("bob@example.com")}}), session);
  // Started by hand because start_send waits for a new call in the connector, and a joined call
  // never makes one.
  auto joined = std::make_shared<Streaming>();
  asio::co_spawn(io_, response.stream(joined->sink), [joined](std::exception_ptr) { joined->done = true; });
  // The log line is the sign that the second call has joined. Cancelling before that could leave
  // it to start a call of its own.
  testing::run_until(io_, [&] { return log.contains("Deduping repeat call to gmail/gmail_send"); });
  ASSERT_EQ(gmail_->calls(), 1);

  EXPECT_EQ(notify(session, 1), 202);
  testing::run_until(io_, [&] { return first->done && joined->done; });
  EXPECT_TRUE(first->sink.chunks.empty());
  ASSERT_EQ(joined->sink.chunks.size(), 1u);
  // The chunk is a server-sent event; the JSON starts after the six characters of "data: ".
  const auto at = joined->sink.chunks[0].find("data: ");
  const auto reply = json::parse(joined->sink.chunks[0].substr(at + 6));
  EXPECT_EQ(reply["id"], 2);
  // The joined client gets an ordinary result marked as an error, not a JSON-RPC error, with a
  // text that says what to do next.
  EXPECT_EQ(reply["result"]["isError"], true);
  EXPECT_EQ(reply["result"]["content"][0]["text"],
            "The identical tool call this one joined was cancelled by its client. Call the tool again.");
}

TEST(InFlightCalls, AnEntryIsFoundOnlyWhileItLives) {
  asio::io_context io;
  InFlightCalls calls;
  auto call = std::make_shared<InFlightCall>(io.get_executor());
  {
    // The entry registers the call when built and removes it at the end of the block. `call`
    // itself lives on, so the failed lookup afterwards comes from the entry's end, not from the
    // call's.
    const InFlightCalls::Entry entry(calls, "s1", 5, call);
    EXPECT_EQ(calls.size(), 1u);
    // The same id under another session does not match, since ids are unique only within a
    // session.
    EXPECT_FALSE(calls.cancel("s2", 5));
    EXPECT_TRUE(calls.cancel("s1", 5));
    EXPECT_TRUE(call->cancelled());
  }
  EXPECT_EQ(calls.size(), 0u);
  EXPECT_FALSE(calls.cancel("s1", 5));

  // A stream the client already left cancels a call added to it at once.
  StreamCalls stream;
  // Cancelled while still empty, which stands for a client that leaves before its call has been
  // added. The stream must remember this, or the late call would run with nobody left to cancel
  // it.
  stream.cancel_all();
  auto late = std::make_shared<InFlightCall>(io.get_executor());
  stream.add(late);
  EXPECT_TRUE(late->cancelled());
}

}  // namespace
}  // namespace corvane::web
