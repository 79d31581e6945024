#include "corvane/web/http/state_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "corvane/approvals/approvals.hpp"
#include "corvane/clock.hpp"
#include "corvane/errors.hpp"
#include "corvane/layout_fixture.hpp"
#include "corvane/web/http/local_sessions.hpp"

namespace corvane::web {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;

// Short enough to keep the suite fast, long enough that a test can tell a
// poll from an immediate send.
constexpr double POLL_SECONDS = 0.05;
constexpr auto POLL = std::chrono::milliseconds(50);

// Records the frames written; can go away, and can hold writes (a slow tab)
// until released.
class RecordingSink : public EventSink {
 public:
  asio::awaitable<bool> write(std::string_view chunk) override {
    if (held_) {
      asio::steady_timer gate(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
      gate_ = &gate;
      co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));
      gate_ = nullptr;
    }
    if (gone_) co_return false;
    frames.emplace_back(chunk);
    co_return true;
  }
  bool disconnected() const override { return gone_; }

  void disconnect() { gone_ = true; }
  void hold() { held_ = true; }
  void release() {
    held_ = false;
    if (gate_ != nullptr) gate_->cancel();
  }
  bool write_waiting() const { return gate_ != nullptr; }

  std::vector<std::string> frames;

 private:
  bool gone_ = false;
  bool held_ = false;
  asio::steady_timer* gate_ = nullptr;
};

struct Event {
  std::string name;
  json data;
};

// Splits a frame into its name and data, failing the test on any other form.
Event parse_frame(const std::string& frame) {
  const std::string event_prefix = "event: ";
  const std::string data_prefix = "\ndata: ";
  EXPECT_EQ(frame.rfind(event_prefix, 0), 0u) << frame;
  EXPECT_TRUE(frame.ends_with("\n\n")) << frame;
  const auto data_at = frame.find(data_prefix);
  EXPECT_NE(data_at, std::string::npos) << frame;
  if (data_at == std::string::npos || frame.size() < data_at + data_prefix.size() + 2) return {};
  const std::string data = frame.substr(data_at + data_prefix.size(), frame.size() - 2 - data_at - data_prefix.size());
  EXPECT_EQ(data.find('\n'), std::string::npos) << frame;
  return {frame.substr(event_prefix.size(), data_at - event_prefix.size()), json::parse(data)};
}

std::vector<std::string> names_of(const std::vector<std::string>& frames) {
  std::vector<std::string> names;
  for (const auto& frame : frames) names.push_back(parse_frame(frame).name);
  return names;
}

std::vector<std::string> ids_in(const Event& approvals) {
  std::vector<std::string> ids;
  for (const auto& row : approvals.data) ids.push_back(row.at("id").get<std::string>());
  return ids;
}

// Runs the loop one handler at a time until `done` holds or `limit` passes
// (generous: a loaded machine may leave the loop waiting for its turn).
bool run_until(asio::io_context& io, const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (io.stopped()) io.restart();
    io.run_one_for(5ms);
  }
  return true;
}

// Runs only the handlers that are ready, never waiting for a timer: what
// this delivers was sent at once, however slowly the machine runs.
void run_ready(asio::io_context& io) {
  if (io.stopped()) io.restart();
  while (io.poll() > 0) {
    if (io.stopped()) io.restart();
  }
}

// Runs the loop for `span`, whatever happens.
void run_for(asio::io_context& io, std::chrono::milliseconds span) {
  run_until(io, [] { return false; }, span);
}

CardRequest card(const std::string& key) {
  CardRequest request;
  request.dedupe_key = key;
  request.connector = "drive";
  request.tool = "drive_write_file_content";
  request.gate_kind = "popup";
  request.request_id = "0123456789ab";
  request.summary = "Write " + key;
  request.tool_name = "Write file";
  request.operation_key = "drive.write_file";
  return request;
}

const json SETTINGS_STATE = {{"connectors", json::array({{{"name", "drive"}, {"icon_data_uri", "data:x"}}})}};

// Declared so the loop (and any open connection's frame) goes first, while
// the stream and the sink it writes to still exist.
class StateStreamTest : public ::testing::Test {
 protected:
  ApprovalPtr add(const std::string& key) { return registry_.register_or_coalesce(card(key)).first; }

  // Opens one connection on the loop, optionally cancellable by `cancel`.
  void connect(RecordingSink& sink, std::function<bool()> touch = {}, asio::cancellation_signal* cancel = nullptr) {
    auto finished = [this](std::exception_ptr error) {
      ++finished_;
      error_ = error;
    };
    if (cancel != nullptr) {
      asio::co_spawn(io_, stream_.subscribe(sink, std::move(touch)),
                     asio::bind_cancellation_slot(cancel->slot(), std::move(finished)));
    } else {
      asio::co_spawn(io_, stream_.subscribe(sink, std::move(touch)), std::move(finished));
    }
  }

  // The settings provider: counts its builds, and fails while `refuse_` is set.
  std::optional<json> snapshot() {
    ++builds_;
    if (refuse_) throw RuntimeError("The settings file vanished mid-read.");
    return settings_;
  }

  PendingApprovalRegistry registry_;
  std::optional<json> settings_ = SETTINGS_STATE;
  int builds_ = 0;
  bool refuse_ = false;
  StateStream stream_{[this] { return snapshot(); }, [this] { return registry_.list_pending(); }, POLL_SECONDS};
  RecordingSink sink_;
  int finished_ = 0;
  std::exception_ptr error_;
  asio::io_context io_;
};

TEST_F(StateStreamTest, ConnectSendsTheFullStateAtOnceThenNothingWhileNothingChanges) {
  struct Case {
    std::string name;
    bool settings_wired;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"settings wired", true, {"settings", "approvals"}},
      {"settings off", false, {"approvals"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings_ = c.settings_wired ? std::optional<json>(SETTINGS_STATE) : std::nullopt;
    RecordingSink sink;
    asio::cancellation_signal cancel;
    connect(sink, {}, &cancel);
    // Both first frames go out without waiting for a poll.
    run_ready(io_);
    ASSERT_GE(sink.frames.size(), c.expected.size());
    run_for(io_, 4 * POLL);
    EXPECT_EQ(names_of(sink.frames), c.expected);
    if (c.settings_wired) {
      EXPECT_EQ(parse_frame(sink.frames.front()).data, SETTINGS_STATE);
    }
    EXPECT_EQ(parse_frame(sink.frames.back()).data, json::array());

    cancel.emit(asio::cancellation_type::terminal);
    ASSERT_TRUE(run_until(io_, [&] { return stream_.subscriber_count() == 0; }));
  }
}

// A burst of tabs costs one snapshot, not one each; a tab that connects
// after a build still gets a state built after it connected.
TEST_F(StateStreamTest, ConnectionsOpenedTogetherShareOneBuildOfAStateNewerThanThem) {
  std::vector<std::unique_ptr<RecordingSink>> burst;
  for (int i = 0; i < 3; ++i) {
    burst.push_back(std::make_unique<RecordingSink>());
    connect(*burst.back());
  }
  // Queued before the build: older than what the build reads.
  stream_.push_settings(json{{"version", 1}});
  settings_ = json{{"version", 2}};
  ASSERT_TRUE(run_until(io_, [&] {
    return std::all_of(burst.begin(), burst.end(), [](const auto& sink) { return sink->frames.size() >= 2; });
  }));
  run_for(io_, 3 * POLL);
  EXPECT_EQ(builds_, 1);
  for (const auto& sink : burst) {
    ASSERT_EQ(names_of(sink->frames), (std::vector<std::string>{"settings", "approvals"}));
    EXPECT_EQ(parse_frame(sink->frames[0]).data, json({{"version", 2}}));
  }

  settings_ = json{{"version", 3}};
  connect(sink_);
  ASSERT_TRUE(run_until(io_, [&] { return sink_.frames.size() >= 2; }));
  EXPECT_EQ(builds_, 2);
  EXPECT_EQ(parse_frame(sink_.frames[0]).data, json({{"version", 3}}));
  // The build for the newcomer sends the others nothing.
  for (const auto& sink : burst) EXPECT_EQ(sink->frames.size(), 2u);
}

// The build runs as a bare handler of the loop: its failure must end only
// the connections that waited for it, never the loop.
TEST_F(StateStreamTest, AFailedBuildEndsItsConnectionsAndTheNextOneWorks) {
  refuse_ = true;
  RecordingSink refused;
  connect(refused);
  ASSERT_TRUE(run_until(io_, [&] { return finished_ == 1; }));
  EXPECT_FALSE(error_);
  EXPECT_TRUE(refused.frames.empty());
  EXPECT_EQ(stream_.subscriber_count(), 0u);

  refuse_ = false;
  connect(sink_);
  ASSERT_TRUE(run_until(io_, [&] { return sink_.frames.size() >= 2; }));
  EXPECT_EQ(names_of(sink_.frames), (std::vector<std::string>{"settings", "approvals"}));
}

TEST_F(StateStreamTest, ASlowConnectionGetsOnlyTheNewestOfSeveralPushes) {
  connect(sink_);
  ASSERT_TRUE(run_until(io_, [&] { return sink_.frames.size() == 2; }));

  sink_.hold();
  stream_.push_settings(json{{"version", 1}});
  ASSERT_TRUE(run_until(io_, [&] { return sink_.write_waiting(); }));
  // While the tab is still reading the first push, two more arrive.
  stream_.push_settings(json{{"version", 2}});
  run_for(io_, 2 * POLL);
  stream_.push_settings(json{{"version", 3}});
  sink_.release();
  ASSERT_TRUE(run_until(io_, [&] { return sink_.frames.size() == 4; }));
  run_for(io_, 3 * POLL);

  ASSERT_EQ(sink_.frames.size(), 4u);
  EXPECT_EQ(parse_frame(sink_.frames[2]).data, json({{"version", 1}}));
  EXPECT_EQ(parse_frame(sink_.frames[3]).name, "settings");
  EXPECT_EQ(parse_frame(sink_.frames[3]).data, json({{"version", 3}}));
}

TEST_F(StateStreamTest, PushReachesEveryConnectionAtOnce) {
  RecordingSink other;
  connect(sink_);
  connect(other);
  ASSERT_TRUE(run_until(io_, [&] { return sink_.frames.size() == 2 && other.frames.size() == 2; }));
  ASSERT_EQ(stream_.subscriber_count(), 2u);

  stream_.push_settings(json{{"version", 7}});
  // Woken by the push, not by the next poll.
  run_ready(io_);
  ASSERT_EQ(sink_.frames.size(), 3u);
  ASSERT_EQ(other.frames.size(), 3u);
  for (const auto* sink : {&sink_, &other}) EXPECT_EQ(parse_frame(sink->frames[2]).data, json({{"version", 7}}));
}

// A stop tells every open tab, ends each, and then says so; a tab still
// waiting for its first state, and one that opens after, are told too.
TEST_F(StateStreamTest, AStopTellsEveryTabAndEndsIt) {
  RecordingSink waiting;
  connect(sink_);
  ASSERT_TRUE(run_until(io_, [&] { return sink_.frames.size() == 2; }));
  settings_ = std::nullopt;
  connect(waiting);
  int ended = 0;
  stream_.stop([&] { ++ended; });
  ASSERT_TRUE(run_until(io_, [&] { return finished_ == 2; }));
  EXPECT_EQ(names_of(sink_.frames), (std::vector<std::string>{"settings", "approvals", "stopped"}));
  EXPECT_EQ(names_of(waiting.frames).back(), "stopped");
  EXPECT_EQ(stream_.subscriber_count(), 0u);
  EXPECT_EQ(ended, 1);

  RecordingSink late;
  connect(late);
  ASSERT_TRUE(run_until(io_, [&] { return finished_ == 3; }));
  EXPECT_EQ(names_of(late.frames), std::vector<std::string>{"stopped"});
  EXPECT_EQ(ended, 1);
}

// Thousands of tabs opened or pushed to at once are woken a group at a
// time: every one still gets its frames without waiting for a poll, a
// request arriving meanwhile is served between the groups rather than after
// every write, and a tab that leaves mid-write hands its place on. The poll
// is long here so that only wakes deliver anything.
TEST_F(StateStreamTest, ManyConnectionsAreWokenAGroupAtATime) {
  StateStream stream([this] { return snapshot(); }, [this] { return registry_.list_pending(); }, 3600);
  std::vector<std::unique_ptr<RecordingSink>> tabs;
  for (std::size_t i = 0; i < 3 * StateStream::WAKE_LIMIT + 1; ++i) {
    tabs.push_back(std::make_unique<RecordingSink>());
    asio::co_spawn(io_, stream.subscribe(*tabs.back()), asio::detached);
  }
  const auto with = [&](std::size_t frames) {
    return std::count_if(tabs.begin(), tabs.end(), [&](const auto& tab) { return tab->frames.size() == frames; });
  };
  const auto all = static_cast<std::ptrdiff_t>(tabs.size());
  run_ready(io_);
  ASSERT_EQ(with(2), all);

  stream.push_settings(json{{"version", 9}});
  std::ptrdiff_t served_while_pushed = -1;
  asio::post(io_, [&] {
    asio::post(io_, [&] { served_while_pushed = with(3); });
  });
  run_ready(io_);
  EXPECT_EQ(with(3), all);
  EXPECT_GE(served_while_pushed, 0);
  EXPECT_LT(served_while_pushed, all);
  for (const auto& tab : tabs) EXPECT_EQ(parse_frame(tab->frames[2]).data, json({{"version", 9}}));

  // Every write held: one group is writing, the rest wait their turn.
  for (auto& tab : tabs) tab->hold();
  stream.push_settings(json{{"version", 10}});
  run_ready(io_);
  const auto writing = [&] {
    return std::count_if(tabs.begin(), tabs.end(), [](const auto& tab) { return tab->write_waiting(); });
  };
  ASSERT_EQ(writing(), static_cast<std::ptrdiff_t>(StateStream::WAKE_LIMIT));
  // That group leaves mid-write; the next group takes its place.
  for (auto& tab : tabs) {
    if (!tab->write_waiting()) continue;
    tab->disconnect();
    tab->release();
  }
  run_ready(io_);
  EXPECT_EQ(stream.subscriber_count(), tabs.size() - StateStream::WAKE_LIMIT);
  EXPECT_EQ(writing(), static_cast<std::ptrdiff_t>(StateStream::WAKE_LIMIT));
  for (auto& tab : tabs) tab->release();
  run_ready(io_);
  EXPECT_EQ(with(4), all - static_cast<std::ptrdiff_t>(StateStream::WAKE_LIMIT));
  for (auto& tab : tabs) tab->disconnect();
  stream.push_settings(json{{"version", 11}});
  run_ready(io_);
  EXPECT_EQ(stream.subscriber_count(), 0u);
}

TEST_F(StateStreamTest, PendingChangesReachTheTabWithinAboutOnePoll) {
  const auto first = add("first");
  connect(sink_);
  ASSERT_TRUE(run_until(io_, [&] { return sink_.frames.size() == 2; }));
  const Event opened = parse_frame(sink_.frames[1]);
  ASSERT_EQ(ids_in(opened), std::vector<std::string>{first->id});
  EXPECT_EQ(opened.data[0], json::parse(first->to_summary_dict().dump()));

  ASSERT_TRUE(registry_.finalize(first->id, "accept"));
  ASSERT_TRUE(run_until(io_, [&] { return sink_.frames.size() == 3; }));
  EXPECT_EQ(parse_frame(sink_.frames[2]).name, "approvals");
  EXPECT_EQ(parse_frame(sink_.frames[2]).data, json::array());

  const auto second = add("second");
  const auto third = add("third");
  ASSERT_TRUE(run_until(io_, [&] { return sink_.frames.size() == 4; }));
  // Newest first, as the registry lists them.
  EXPECT_EQ(ids_in(parse_frame(sink_.frames[3])), (std::vector<std::string>{third->id, second->id}));

  run_for(io_, 4 * POLL);
  EXPECT_EQ(sink_.frames.size(), 4u);
}

TEST_F(StateStreamTest, EveryWayOfEndingRemovesTheQueue) {
  struct Case {
    std::string name;
    // Ends the connection opened with `touch_live` as its touch result.
    std::function<void(RecordingSink&, bool& touch_live, asio::cancellation_signal&)> end;
  };
  const std::vector<Case> cases = {
      {"client gone", [](RecordingSink& sink, bool&, asio::cancellation_signal&) { sink.disconnect(); }},
      {"session ended", [](RecordingSink&, bool& live, asio::cancellation_signal&) { live = false; }},
      {"server shut-down",
       [](RecordingSink&, bool&, asio::cancellation_signal& cancel) {
         cancel.emit(asio::cancellation_type::terminal);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink sink;
    bool live = true;
    int touches = 0;
    asio::cancellation_signal cancel;
    const int finished_before = finished_;
    connect(
        sink,
        [&] {
          ++touches;
          return live;
        },
        &cancel);
    // Every pass touches the session, which keeps an open tab's session alive.
    ASSERT_TRUE(run_until(io_, [&] { return touches >= 3; }));
    ASSERT_EQ(stream_.subscriber_count(), 1u);

    c.end(sink, live, cancel);
    ASSERT_TRUE(run_until(io_, [&] { return finished_ == finished_before + 1; }));
    EXPECT_FALSE(error_);
    EXPECT_EQ(stream_.subscriber_count(), 0u);
    // A push after the end reaches no one.
    stream_.push_settings(json{{"after", true}});
    run_for(io_, 2 * POLL);
    EXPECT_EQ(names_of(sink.frames), (std::vector<std::string>{"settings", "approvals"}));
  }
}

TEST(StateStreamFrame, IsOneEscapedLineBetweenNameAndBlankLine) {
  const json data = {{"name", "Zo\u00eb \u2713 \U0001F600"}, {"note", "two\nlines"}};
  EXPECT_EQ(event_frame("settings", data),
            "event: settings\n"
            "data: {\"name\":\"Zo\\u00eb \\u2713 \\ud83d\\ude00\",\"note\":\"two\\nlines\"}\n"
            "\n");
  nlohmann::ordered_json ordered = nlohmann::ordered_json::array();
  ordered.push_back({{"z", 1}, {"a", "\u00e9"}});
  EXPECT_EQ(event_frame("approvals", ordered), "event: approvals\ndata: [{\"z\":1,\"a\":\"\\u00e9\"}]\n\n");
  // Text from outside may be broken UTF-8; the frame must still go out.
  EXPECT_EQ(event_frame("settings", json{{"v", "a\xff"}}), "event: settings\ndata: {\"v\":\"a\\ufffd\"}\n\n");
}

TEST(StateStreamConstruction, RefusesAPollIntervalThatIsNotPositive) {
  auto none = [] { return std::vector<ApprovalPtr>{}; };
  EXPECT_THROW(StateStream({}, none, 0.0), InvalidValueError);
  EXPECT_THROW(StateStream({}, none, -1.0), InvalidValueError);
}

// Clears the process-wide loop handle however a test ends.
struct LoopReset {
  ~LoopReset() { set_loop(std::nullopt); }
};

TEST(LoopHandle, RunsInlineWithoutALoopAndOnTheLoopOnceSet) {
  LoopReset reset;
  ASSERT_FALSE(get_loop().has_value());
  std::thread::id ran_on;
  call_soon_threadsafe([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());

  asio::io_context io;
  set_loop(io.get_executor());
  ASSERT_TRUE(get_loop().has_value());
  EXPECT_TRUE(*get_loop() == asio::any_io_executor(io.get_executor()));
  std::thread::id posted_from;
  std::thread::id ran_later;
  std::thread background([&] {
    posted_from = std::this_thread::get_id();
    call_soon_threadsafe([&] { ran_later = std::this_thread::get_id(); });
  });
  background.join();
  EXPECT_EQ(ran_later, std::thread::id{});  // not run by the background thread
  io.run();
  EXPECT_EQ(ran_later, std::this_thread::get_id());
  EXPECT_NE(ran_later, posted_from);

  set_loop(std::nullopt);
  EXPECT_FALSE(get_loop().has_value());
}

// The route reads the session store of a throwaway layout.
class StateStreamRoute : public testing::InstalledLayout {
 protected:
  HttpResponse serve(std::optional<std::string> cookie) {
    HttpRequest request;
    request.method = "GET";
    request.target = request.path = std::string(STATE_STREAM_PATH);
    if (cookie) request.headers.add("Cookie", "theme=dark; cv_session=" + *cookie);
    std::optional<HttpResponse> response;
    asio::co_spawn(io_, route_.handler(request), [&](std::exception_ptr error, HttpResponse r) {
      ASSERT_FALSE(error);
      response = std::move(r);
    });
    run_until(io_, [&] { return response.has_value(); });
    if (io_.stopped()) io_.restart();
    return response.value_or(HttpResponse{});
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  LocalSessionStore sessions_{clock_};
  // Counts the stream's passes (each reads the pending list once).
  int passes_ = 0;
  StateStream stream_{[] { return std::optional<json>(SETTINGS_STATE); },
                      [this] {
                        ++passes_;
                        return std::vector<ApprovalPtr>{};
                      },
                      POLL_SECONDS};
  Route route_ = state_stream_route(stream_, sessions_);
  RecordingSink sink_;
  asio::io_context io_;
};

TEST_F(StateStreamRoute, RefusesARequestWithoutALiveSession) {
  const std::string expired = sessions_.create();
  clock_->advance(DEFAULT_IDLE_TIMEOUT_SECONDS + 1);
  struct Case {
    std::string name;
    std::optional<std::string> cookie;
  };
  const std::vector<Case> cases = {
      {"no cookie", std::nullopt},
      {"empty cookie", ""},
      {"unknown session", "not-a-session"},
      {"idle session", expired},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse response = serve(c.cookie);
    EXPECT_EQ(response.status, 401);
    EXPECT_EQ(response.headers.get("Cache-Control"), "no-store");
    EXPECT_EQ(response.body, R"({"error": "unauthorized"})");
    EXPECT_FALSE(response.stream);
  }
}

TEST_F(StateStreamRoute, StreamsToALiveSessionUntilItEnds) {
  EXPECT_EQ(route_.methods, std::vector<std::string>{"GET"});
  EXPECT_EQ(route_.pattern, "/api/state/stream");
  const std::string session = sessions_.create();
  const HttpResponse response = serve(session);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.headers.get("Content-Type"), "text/event-stream");
  EXPECT_EQ(response.headers.get("Cache-Control"), "no-store");
  ASSERT_TRUE(response.stream);

  bool ended = false;
  asio::co_spawn(io_, response.stream(sink_), [&](std::exception_ptr error) {
    EXPECT_FALSE(error);
    ended = true;
  });
  ASSERT_TRUE(run_until(io_, [&] { return sink_.frames.size() == 2; }));
  EXPECT_EQ(names_of(sink_.frames), (std::vector<std::string>{"settings", "approvals"}));

  // An open stream renews its session: time passing in small steps never
  // lets it idle out.
  for (int i = 0; i < 4; ++i) {
    clock_->advance(DEFAULT_IDLE_TIMEOUT_SECONDS / 2);
    // Two reads of the list have a touch between them.
    const int before = passes_;
    ASSERT_TRUE(run_until(io_, [&] { return passes_ >= before + 2; }));
  }
  EXPECT_FALSE(ended);
  EXPECT_TRUE(sessions_.touch(session));

  // The stream's touch is bound to this session: destroying it ends the stream.
  sessions_.destroy(session);
  ASSERT_TRUE(run_until(io_, [&] { return ended; }));
  EXPECT_EQ(stream_.subscriber_count(), 0u);
  EXPECT_EQ(serve(session).status, 401);
}

}  // namespace
}  // namespace corvane::web
