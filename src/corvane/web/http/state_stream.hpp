// The live state of local pages: one server-sent event stream per open tab
// carrying whole states, never patches, of two kinds: "settings" (pushed by
// the settings controller) and "approvals" (the pending summaries, sent when
// the pending ids change). Also owns the handle on the web server's loop that
// background threads use to run callbacks there.
//
// Everything of a StateStream (its subscribers, push_settings, subscribe)
// lives on the web server's loop; other threads reach it only through
// call_soon_threadsafe. An open stream waits on a timer, never on a thread,
// so thousands of tabs cost memory only.
//
// A new connection's first frames come from one build on a later turn of
// the loop, shared by every connection opened until that turn: a snapshot
// costs milliseconds, and a burst of tabs (a browser restoring a session,
// a client reconnecting in a loop) must not cost one each while other
// clients wait behind them. Every connection still gets a state built after
// it connected.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/web/http/http_message.hpp"
#include "corvane/web/http/router.hpp"

namespace corvane {
class PendingApproval;
}

namespace corvane::web {

class LocalSessionStore;

inline constexpr std::string_view STATE_STREAM_PATH = "/api/state/stream";
inline constexpr double STATE_STREAM_POLL_SECONDS = 1.0;

// The loop handle: the web server's running loop, or none before start-up
// and after shut-down. Thread-safe.
void set_loop(std::optional<boost::asio::any_io_executor> loop);
std::optional<boost::asio::any_io_executor> get_loop();

// True when the calling thread is the one running the loop.
bool running_on_loop();

// Runs `fn` on the loop when one is set (from any thread), else at once on
// the calling thread, so a callback is never dropped before start-up.
void call_soon_threadsafe(std::function<void()> fn);

// One event frame: "event: <name>\ndata: <json on one line>\n\n", every
// non-ASCII character written as a \u escape.
std::string event_frame(std::string_view name, const nlohmann::json& data);
std::string event_frame(std::string_view name, const nlohmann::ordered_json& data);

class StateStream {
 public:
  // The settings state to send, or none while no settings controller is
  // wired. Ordered: the state goes out with its sections in the order the
  // settings routes answer them.
  using SettingsSnapshot = std::function<std::optional<nlohmann::ordered_json>()>;
  // The registry's pending approvals, newest first.
  using ListPending = std::function<std::vector<std::shared_ptr<PendingApproval>>()>;

  // Throws InvalidValueError for a poll interval that is not positive.
  StateStream(SettingsSnapshot settings_snapshot, ListPending list_pending,
              double poll_interval_seconds = STATE_STREAM_POLL_SECONDS);
  // Open connections must have ended first: each removes itself from here.
  ~StateStream();
  StateStream(const StateStream&) = delete;
  StateStream& operator=(const StateStream&) = delete;

  // The settings state built elsewhere (the settings controller's thread,
  // never the loop): `source` is called on the loop with a function to hand
  // it the state, or its failure, from any thread. Set before the first
  // connection; it replaces the snapshot function for first frames.
  using SettingsDelivery = std::function<void(std::optional<nlohmann::ordered_json>, std::exception_ptr)>;
  using SettingsSource = std::function<void(SettingsDelivery)>;
  void set_settings_source(SettingsSource source) { settings_source_ = std::move(source); }

  // Queues a "settings" event for every open connection, replacing one not
  // yet delivered, and wakes each. Call on the loop.
  void push_settings(const nlohmann::ordered_json& state);

  // Sends every open connection, and any opened later, a "stopped" event
  // and ends it, so an open page can say the daemon stopped rather than
  // wait to reconnect. `ended` runs on the loop once no connection is left
  // open. Call on the loop.
  void stop(std::function<void()> ended);

  // Streams one connection's frames to `sink` until it disconnects or
  // `touch` (when given) reports its session gone. Run on the loop; `sink`
  // must outlive the returned operation.
  boost::asio::awaitable<void> subscribe(EventSink& sink, std::function<bool()> touch = {});

  std::size_t subscriber_count() const { return subscribers_.size(); }

  // Connections a build or a push wakes to write at once. Thousands of tabs
  // opened or pushed to together are served this many at a time, so a
  // request arriving meanwhile waits behind at most this many writes.
  static constexpr std::size_t WAKE_LIMIT = 64;

 private:
  struct Subscriber;
  struct FirstFrames;

  std::string approvals_frame(const std::vector<std::shared_ptr<PendingApproval>>& pending) const;
  // Posts one build of the first frames, unless one is posted already.
  void request_first_frames(const boost::asio::any_io_executor& loop);
  // Builds the first frames once and hands them to every connection
  // still waiting for them; `settings` is what the source delivered.
  struct Delivered;
  void build_first_frames(const Delivered* delivered = nullptr);
  // Marks `subscriber` to be woken. At most WAKE_LIMIT woken connections
  // write at once; the next are woken as those finish.
  void wake(Subscriber& subscriber);
  // The writes `subscriber` was woken for are done: its place goes on.
  void release(Subscriber& subscriber);
  // Woken by anything: no longer waiting for its turn.
  void settle(Subscriber& subscriber);
  void schedule_wakes(const boost::asio::any_io_executor& loop);
  void wake_due();

  SettingsSnapshot settings_snapshot_;
  SettingsSource settings_source_;
  ListPending list_pending_;
  double poll_interval_seconds_;
  std::vector<Subscriber*> subscribers_;
  bool first_frames_posted_ = false;
  bool wake_posted_ = false;
  std::size_t due_ = 0;
  std::size_t woken_ = 0;
  bool stopping_ = false;
  std::shared_ptr<const std::string> stopped_frame_;
  std::function<void()> on_ended_;
  // A posted build finds the stream gone through this.
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

// GET /api/state/stream: the stream for a request whose cv_session cookie
// names a live session (touching it on every pass), else 401
// {"error": "unauthorized"}. Both must outlive the route.
Route state_stream_route(StateStream& stream, LocalSessionStore& sessions);

}  // namespace corvane::web
