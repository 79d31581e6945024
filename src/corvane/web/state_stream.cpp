// The state stream's connections, its broadcast of settings states, its
// route, and the loop handle. See state_stream.hpp for the threading rules.
#include "corvane/web/state_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "corvane/approvals.hpp"
#include "corvane/canonical_json.hpp"
#include "corvane/errors.hpp"
#include "corvane/web/local_sessions.hpp"
#include "corvane/web/route_support.hpp"

namespace corvane::web {

namespace asio = boost::asio;

namespace {

struct LoopHandle {
  std::mutex mutex;
  std::optional<asio::any_io_executor> loop;
};

LoopHandle& loop_handle() {
  static LoopHandle handle;
  return handle;
}

template <class Json>
std::string frame_of(std::string_view name, const Json& data) {
  std::string frame = "event: ";
  frame += name;
  frame += "\ndata: ";
  // One line, compact (thousands of tabs receive every frame), every
  // non-ASCII character escaped; never throws on bad UTF-8 from outside text.
  static const JsonStyle style = [] {
    JsonStyle compact;
    compact.item_separator = ",";
    compact.key_separator = ":";
    return compact;
  }();
  frame += dump_json(data, style);
  frame += "\n\n";
  return frame;
}

std::vector<std::string> ids_of(const std::vector<ApprovalPtr>& pending) {
  std::vector<std::string> ids;
  ids.reserve(pending.size());
  for (const auto& approval : pending) ids.push_back(approval->id);
  return ids;
}

asio::awaitable<HttpResponse> ready(HttpResponse response) { co_return response; }

HttpResponse answer_stream_request(StateStream& stream, LocalSessionStore& sessions, const HttpRequest& request) {
  const std::string session_id = request.cookie(SESSION_COOKIE).value_or("");
  if (!authenticated(session_id, sessions)) return not_authorized(request);
  HttpResponse response;
  response.status = 200;
  response.headers.set("Content-Type", "text/event-stream");
  response.headers.set("Cache-Control", "no-store");
  response.stream = [&stream, &sessions, session_id](EventSink& sink) {
    // Touching on every pass keeps an open tab's session from idling out;
    // only its absolute lifetime ends the stream.
    auto touch = [&sessions, session_id] { return sessions.touch(session_id); };
    return stream.subscribe(sink, std::move(touch));
  };
  return response;
}

}  // namespace

void set_loop(std::optional<asio::any_io_executor> loop) {
  auto& handle = loop_handle();
  std::lock_guard lock(handle.mutex);
  handle.loop = std::move(loop);
}

std::optional<asio::any_io_executor> get_loop() {
  auto& handle = loop_handle();
  std::lock_guard lock(handle.mutex);
  return handle.loop;
}

bool running_on_loop() {
  const auto loop = get_loop();
  if (!loop) return false;
  const auto* executor = loop->target<asio::io_context::executor_type>();
  return executor != nullptr && executor->running_in_this_thread();
}

void call_soon_threadsafe(std::function<void()> fn) {
  // Copied out so neither the post nor an inline call runs under the lock.
  auto loop = get_loop();
  if (loop) {
    asio::post(*loop, std::move(fn));
  } else {
    fn();
  }
}

std::string event_frame(std::string_view name, const nlohmann::json& data) { return frame_of(name, data); }
std::string event_frame(std::string_view name, const nlohmann::ordered_json& data) { return frame_of(name, data); }

// One open connection: at most one undelivered frame, and the timer its
// coroutine waits on, which a push cancels to wake it early.
struct StateStream::Subscriber {
  std::optional<std::string> queued;
  asio::steady_timer* timer = nullptr;
};

StateStream::StateStream(SettingsSnapshot settings_snapshot, ListPending list_pending, double poll_interval_seconds)
    : settings_snapshot_(std::move(settings_snapshot)),
      list_pending_(std::move(list_pending)),
      poll_interval_seconds_(poll_interval_seconds) {
  if (!(poll_interval_seconds > 0)) {
    throw InvalidValueError("The state stream's poll interval must be a positive number of seconds.");
  }
  if (!list_pending_) throw InvalidValueError("The state stream needs a list of pending approvals.");
}

StateStream::~StateStream() = default;

void StateStream::push_settings(const nlohmann::ordered_json& state) {
  // Written once for every connection; a slow tab only ever holds the newest.
  const std::string frame = event_frame("settings", state);
  for (Subscriber* subscriber : subscribers_) {
    subscriber->queued = frame;
    subscriber->timer->cancel();
  }
}

std::string StateStream::approvals_frame(const std::vector<ApprovalPtr>& pending) const {
  nlohmann::ordered_json summaries = nlohmann::ordered_json::array();
  for (const auto& approval : pending) summaries.push_back(approval->to_summary_dict());
  return event_frame("approvals", summaries);
}

asio::awaitable<void> StateStream::subscribe(EventSink& sink, std::function<bool()> touch) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  Subscriber self;
  self.timer = &timer;
  subscribers_.push_back(&self);
  // However the coroutine ends (return, exception, cancellation, or its frame
  // destroyed with the loop), the queue leaves the subscribers first.
  struct Unsubscribe {
    std::vector<Subscriber*>& subscribers;
    Subscriber* self;
    ~Unsubscribe() { std::erase(subscribers, self); }
  } unsubscribe{subscribers_, &self};

  if (settings_snapshot_) {
    if (auto settings = settings_snapshot_()) {
      if (!co_await sink.write(event_frame("settings", *settings))) co_return;
    }
  }
  auto pending = list_pending_();
  auto ids = ids_of(pending);
  if (!co_await sink.write(approvals_frame(pending))) co_return;

  const auto poll = std::chrono::duration_cast<asio::steady_timer::duration>(
      std::chrono::duration<double>(poll_interval_seconds_));
  for (;;) {
    if (sink.disconnected()) co_return;
    if (touch && !touch()) co_return;
    if (!self.queued) {
      timer.expires_after(poll);
      // A push cancels the wait; that comes back as a value, not a throw.
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      // The server cancelling this connection (shut-down) is not a push.
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return;
    }
    if (self.queued) {
      std::string frame = std::move(*self.queued);
      self.queued.reset();
      if (!co_await sink.write(std::move(frame))) co_return;
    }
    pending = list_pending_();
    auto now_ids = ids_of(pending);
    if (now_ids != ids) {
      ids = std::move(now_ids);
      if (!co_await sink.write(approvals_frame(pending))) co_return;
    }
  }
}

Route state_stream_route(StateStream& stream, LocalSessionStore& sessions) {
  Route route;
  route.methods = {"GET"};
  route.pattern = std::string(STATE_STREAM_PATH);
  route.handler = [&stream, &sessions](HttpRequest& request) {
    return ready(answer_stream_request(stream, sessions, request));
  };
  return route;
}

}  // namespace corvane::web
