// The MCP session table's bounds: a cap per principal that ends the least
// recently used session, and an idle time-out, both on a hand-moved clock.
#include "corvane/mcp/mcp_sessions.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

#include "corvane/web/loop_helpers.hpp"

namespace corvane::web {
namespace {

namespace asio = boost::asio;

class NullSink final : public EventSink {
 public:
  asio::awaitable<bool> write(std::string_view chunk) override {
    frames.emplace_back(chunk);
    co_return true;
  }
  bool disconnected() const override { return false; }
  std::vector<std::string> frames;
};

class McpSessionsTest : public ::testing::Test {
 protected:
  McpSessions make(std::size_t max_per_principal, double idle_seconds = MCP_SESSION_IDLE_SECONDS) {
    McpSessionOptions options;
    options.max_per_principal = max_per_principal;
    options.idle_timeout_seconds = idle_seconds;
    options.keepalive_seconds = 0.001;
    options.clock = clock_;
    return McpSessions(std::move(options));
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::vector<std::string> ended_;
};

TEST_F(McpSessionsTest, ThePerPrincipalCapEndsThatPrincipalsLeastRecentlyUsedSession) {
  McpSessions sessions = make(3);
  sessions.set_end_listener([this](const std::string& id) { ended_.push_back(id); });
  std::vector<std::string> alice;
  for (int i = 0; i < 3; ++i) {
    alice.push_back(sessions.open("alice", "2025-06-18").id);
    clock_->advance(1);
  }
  const std::string bob = sessions.open("bob", "2025-06-18").id;
  ASSERT_NE(sessions.find(alice[0]), nullptr);  // used: alice[1] is now her least recent

  const std::string fourth = sessions.open("alice", "2025-06-18").id;
  EXPECT_EQ(ended_, std::vector<std::string>{alice[1]});
  EXPECT_EQ(sessions.find(alice[1]), nullptr);
  for (const auto& id : {alice[0], alice[2], fourth, bob}) EXPECT_NE(sessions.find(id), nullptr) << id;
  EXPECT_EQ(sessions.size(), 4u);

  // Another principal's sessions never count against her cap.
  for (int i = 0; i < 10; ++i) sessions.open("carol", "2025-06-18");
  EXPECT_EQ(sessions.size(), 7u);
  EXPECT_NE(sessions.find(bob), nullptr);
}

TEST_F(McpSessionsTest, ASessionIdleForItsTimeOutEnds) {
  constexpr double IDLE = 24 * 3600;
  McpSessions sessions = make(MAX_MCP_SESSIONS_PER_PRINCIPAL, IDLE);
  sessions.set_end_listener([this](const std::string& id) { ended_.push_back(id); });
  const std::string kept = sessions.open("alice", "2025-06-18").id;
  const std::string looked_up = sessions.open("alice", "2025-06-18").id;
  const std::string forgotten = sessions.open("bob", "2025-06-18").id;

  clock_->advance(IDLE - 1);
  ASSERT_NE(sessions.find(kept), nullptr);
  clock_->advance(1);
  // Found idle at the moment of asking.
  EXPECT_EQ(sessions.find(looked_up), nullptr);
  EXPECT_EQ(ended_, std::vector<std::string>{looked_up});
  // Swept when anyone opens a session, without being asked for.
  sessions.open("carol", "2025-06-18");
  EXPECT_EQ(ended_, (std::vector<std::string>{looked_up, forgotten}));
  EXPECT_NE(sessions.find(kept), nullptr);
  EXPECT_EQ(sessions.size(), 2u);
}

TEST_F(McpSessionsTest, AnOpenStreamKeepsItsSessionInUseAndEndsWithIt) {
  McpSessions sessions = make(1, 100);
  asio::io_context io;
  const std::string streaming = sessions.open("alice", "2025-06-18").id;
  NullSink sink;
  bool stream_done = false;
  asio::co_spawn(io, sessions.stream(streaming, sink), [&](std::exception_ptr) { stream_done = true; });
  testing::run_until(io, [&] { return sessions.stream_count() == 1; });

  clock_->advance(150);
  sessions.broadcast("data: wake\n\n");  // the stream wakes, and counts as use
  testing::run_until(io, [&] { return !sink.frames.empty(); });
  EXPECT_NE(sessions.find(streaming), nullptr);

  // The cap ends it all the same, and its stream with it.
  sessions.open("alice", "2025-06-18");
  testing::run_until(io, [&] { return stream_done; });
  EXPECT_EQ(sessions.stream_count(), 0u);
  EXPECT_EQ(sessions.find(streaming), nullptr);
}

// 19,744 streams of one session once held 367 MB and shut every other
// client out. A session keeps one: the newest, the only one notifications
// reach; opening another ends the oldest, and the session lives on.
TEST_F(McpSessionsTest, OpeningAStreamPastTheLimitEndsTheOldest) {
  McpSessions sessions = make(MAX_MCP_SESSIONS_PER_PRINCIPAL);
  asio::io_context io;
  const std::string id = sessions.open("alice", "2025-06-18").id;
  const std::string other = sessions.open("bob", "2025-06-18").id;
  constexpr int STREAMS = 5;
  std::vector<NullSink> sinks(STREAMS + 1);
  std::vector<bool> done(STREAMS + 1, false);
  for (int i = 0; i < STREAMS; ++i) {
    asio::co_spawn(io, sessions.stream(id, sinks[i]), [&done, i](std::exception_ptr) { done[i] = true; });
    // The one before ends, and alice keeps one stream.
    testing::run_until(io, [&] { return (i == 0 || done[i - 1]) && sessions.stream_count() == 1; });
  }
  asio::co_spawn(io, sessions.stream(other, sinks[STREAMS]), [&done](std::exception_ptr) { done[STREAMS] = true; });
  testing::run_until(io, [&] { return sessions.stream_count() == 2; });
  for (int i = 0; i < STREAMS - 1; ++i) EXPECT_TRUE(done[i]) << i;
  EXPECT_FALSE(done[STREAMS - 1]);
  EXPECT_FALSE(done[STREAMS]) << "another session's stream is not alice's to end";

  sessions.broadcast("data: tools changed\n\n");
  testing::run_until(io, [&] { return !sinks[STREAMS - 1].frames.empty() && !sinks[STREAMS].frames.empty(); });
  for (int i = 0; i < STREAMS - 1; ++i) EXPECT_TRUE(sinks[i].frames.empty()) << i;
  EXPECT_NE(sessions.find(id), nullptr) << "the session itself lives on";
}

// The transport closes a stream's connection under it (at the connection
// cap, at shut-down) by cancelling it, which ends the stream with an
// exception at its next wait. It must leave its session all the same: left
// behind, it pointed the next stream and the next broadcast at a timer that
// was gone, and the daemon crashed.
TEST_F(McpSessionsTest, AStreamWhoseConnectionIsClosedLeavesItsSession) {
  McpSessions sessions = make(MAX_MCP_SESSIONS_PER_PRINCIPAL);
  asio::io_context io;
  const std::string id = sessions.open("alice", "2025-06-18").id;
  NullSink closed_sink;
  asio::cancellation_signal close;
  std::exception_ptr ended_by;
  bool closed_done = false;
  asio::co_spawn(io, sessions.stream(id, closed_sink),
                 asio::bind_cancellation_slot(close.slot(), [&](std::exception_ptr error) {
                   ended_by = error;
                   closed_done = true;
                 }));
  testing::run_until(io, [&] { return sessions.stream_count() == 1; });
  close.emit(asio::cancellation_type::terminal);
  testing::run_until(io, [&] { return closed_done; });
  ASSERT_TRUE(ended_by) << "ended by the exception, the path that left it behind";
  EXPECT_EQ(sessions.stream_count(), 0u);

  io.restart();  // it ran out of work
  NullSink sink;
  bool done = false;
  asio::co_spawn(io, sessions.stream(id, sink), [&done](std::exception_ptr) { done = true; });
  testing::run_until(io, [&] { return sessions.stream_count() == 1; });
  sessions.broadcast("data: tools changed\n\n");
  testing::run_until(io, [&] { return !sink.frames.empty(); });
  EXPECT_FALSE(done);
  sessions.close(id);
  testing::run_until(io, [&] { return done; });
  EXPECT_EQ(sessions.stream_count(), 0u);
}

}  // namespace
}  // namespace corvane::web
