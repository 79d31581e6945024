// The state stream's connections, its broadcast of settings states, its
// route, and the loop handle. See state_stream.hpp for the threading rules.
#include "corvane/web/http/state_stream.hpp"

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

#include "corvane/approvals/approvals.hpp"
#include "corvane/text/canonical_json.hpp"
#include "corvane/errors.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/web/http/local_sessions.hpp"
#include "corvane/web/http/route_support.hpp"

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
  // Built whole rather than assigned separator by separator: GCC 12's
  // -Wstringop-overflow misreads the assignment in a Release build.
  static const JsonStyle style{.item_separator = ",", .key_separator = ":", .sort_keys = false,
                               .ensure_ascii = true, .escape_del = true, .indent = std::nullopt};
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

// Waits up to `poll` for a push or a build to cancel the timer; false when
// the server cancelled the connection instead (shut-down). The timer is the
// caller's, which awaits this at once.
asio::awaitable<bool> wake_or_poll(asio::steady_timer& timer, asio::steady_timer::duration poll) {
  timer.expires_after(poll);
  // A cancelled wait comes back as a value, not a throw.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() == asio::cancellation_type::none;
}

HttpResponse answer_stream_request(StateStream& stream, LocalSessionStore& sessions, const HttpRequest& request) {
  const std::string session_id = request.cookie(SESSION_COOKIE).value_or("");
  if (!authenticated(session_id, sessions)) return not_authorized(request);
  HttpResponse response;
  response.status = 200;
  response.headers.set("Content-Type", "text/event-stream");
  response.headers.set("Cache-Control", "no-store");
  // The head goes out with the first frames: one send for each tab.
  response.head_with_first_write = true;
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

// What a new connection sends first; one build serves every connection
// that was waiting for it. `failed` when the build threw: those connections
// end, as they did when each built its own.
struct StateStream::FirstFrames {
  std::optional<std::string> settings;
  std::string approvals;
  std::vector<std::string> ids;
  bool failed = false;
};

// One open connection: its first frames once built, at most one undelivered
// frame, and the timer its coroutine waits on, which a push or a build
// cancels to wake it early. Frames are shared, never copied per connection.
struct StateStream::Subscriber {
  bool awaiting_first = true;
  // Waiting for its turn to be woken; woken and still writing.
  bool wake_due = false;
  bool woken = false;
  std::shared_ptr<const FirstFrames> first;
  std::shared_ptr<const std::string> queued;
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
  const auto frame = std::make_shared<const std::string>(event_frame("settings", state));
  for (Subscriber* subscriber : subscribers_) {
    subscriber->queued = frame;
    wake(*subscriber);
  }
}

void StateStream::stop(std::function<void()> ended) {
  if (stopping_) return;
  stopping_ = true;
  stopped_frame_ = std::make_shared<const std::string>(event_frame("stopped", nlohmann::json::object()));
  on_ended_ = std::move(ended);
  if (subscribers_.empty()) {
    if (auto done = std::exchange(on_ended_, nullptr)) done();
    return;
  }
  for (Subscriber* subscriber : subscribers_) {
    subscriber->queued = stopped_frame_;
    wake(*subscriber);
  }
}

void StateStream::wake(Subscriber& subscriber) {
  if (!subscriber.wake_due) {
    subscriber.wake_due = true;
    ++due_;
  }
  schedule_wakes(subscriber.timer->get_executor());
}

void StateStream::release(Subscriber& subscriber) {
  if (!subscriber.woken) return;
  subscriber.woken = false;
  --woken_;
  schedule_wakes(subscriber.timer->get_executor());
}

void StateStream::settle(Subscriber& subscriber) {
  if (!subscriber.wake_due) return;
  subscriber.wake_due = false;
  --due_;
}

// Posted, so that whatever else is ready runs between one group of writes
// and the next.
void StateStream::schedule_wakes(const asio::any_io_executor& loop) {
  if (wake_posted_ || due_ == 0 || woken_ >= WAKE_LIMIT) return;
  wake_posted_ = true;
  asio::post(loop, [this, alive = std::weak_ptr<char>(alive_)] {
    if (!alive.lock()) return;
    wake_posted_ = false;
    wake_due();
  });
}

void StateStream::wake_due() {
  for (Subscriber* subscriber : subscribers_) {
    if (due_ == 0 || woken_ >= WAKE_LIMIT) return;
    // One still writing sees its new frame itself when it finishes.
    if (!subscriber->wake_due || subscriber->woken) continue;
    settle(*subscriber);
    subscriber->woken = true;
    ++woken_;
    subscriber->timer->cancel();
  }
}

// What a settings source handed over: the state, or why there is none.
struct StateStream::Delivered {
  std::optional<nlohmann::ordered_json> settings;
  std::exception_ptr error;
};

void StateStream::request_first_frames(const asio::any_io_executor& loop) {
  if (first_frames_posted_) return;
  first_frames_posted_ = true;
  if (settings_source_) {
    // The settings state comes from another thread; the frames are built
    // back on the loop, for every connection waiting by then.
    settings_source_([this, loop, alive = std::weak_ptr<char>(alive_)](std::optional<nlohmann::ordered_json> settings,
                                                                      std::exception_ptr error) {
      asio::post(loop, [this, alive, settings = std::move(settings), error]() mutable {
        const Delivered delivered{std::move(settings), error};
        if (alive.lock()) build_first_frames(&delivered);
      });
    });
    return;
  }
  // Posted, not run here: connections that arrive before the loop gets to
  // it share the build, and each of them connected before it runs.
  asio::post(loop, [this, alive = std::weak_ptr<char>(alive_)] {
    if (alive.lock()) build_first_frames();
  });
}

void StateStream::build_first_frames(const Delivered* delivered) {
  first_frames_posted_ = false;
  std::vector<Subscriber*> waiting;
  for (Subscriber* subscriber : subscribers_) {
    if (subscriber->awaiting_first) waiting.push_back(subscriber);
  }
  if (waiting.empty()) return;  // they all left before the loop got here

  auto frames = std::make_shared<FirstFrames>();
  // Runs as a bare handler of the loop: an escaping exception would stop
  // the server, so it ends only the connections that waited for it.
  try {
    if (delivered != nullptr) {
      if (delivered->error) std::rethrow_exception(delivered->error);
      if (delivered->settings) frames->settings = event_frame("settings", *delivered->settings);
    } else if (settings_snapshot_) {
      if (auto settings = settings_snapshot_()) frames->settings = event_frame("settings", *settings);
    }
    const auto pending = list_pending_();
    frames->ids = ids_of(pending);
    frames->approvals = approvals_frame(pending);
  } catch (const std::exception& error) {
    get_logger("corvane.web_server")->error("The state stream's first state could not be built: {}", error.what());
    frames = std::make_shared<FirstFrames>();
    frames->failed = true;
  }
  for (Subscriber* subscriber : waiting) {
    subscriber->awaiting_first = false;
    subscriber->first = frames;
    // A push queued before this build is older than it; a stop is not.
    if (!stopping_) subscriber->queued.reset();
    wake(*subscriber);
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
    StateStream& stream;
    Subscriber& self;
    ~Unsubscribe() {
      std::erase(stream.subscribers_, &self);
      // Its place, if it held one, goes to the next connection due.
      stream.settle(self);
      stream.release(self);
      if (stream.stopping_ && stream.subscribers_.empty()) {
        if (auto done = std::exchange(stream.on_ended_, nullptr)) done();
      }
    }
  } unsubscribe{*this, self};
  if (stopping_) {
    co_await sink.write(*stopped_frame_);
    co_return;
  }

  const auto poll = std::chrono::duration_cast<asio::steady_timer::duration>(
      std::chrono::duration<double>(poll_interval_seconds_));
  request_first_frames(timer.get_executor());
  while (!self.first) {
    if (sink.disconnected()) co_return;
    if (!co_await wake_or_poll(timer, poll)) co_return;
    settle(self);
    if (stopping_) {
      co_await sink.write(*stopped_frame_);
      co_return;
    }
  }
  const auto first = std::exchange(self.first, nullptr);
  if (first->failed) co_return;
  std::vector<std::string_view> frames;
  if (first->settings) frames.emplace_back(*first->settings);
  frames.emplace_back(first->approvals);
  if (!co_await sink.write_together(frames)) co_return;
  auto ids = first->ids;

  for (;;) {
    if (sink.disconnected()) co_return;
    if (touch && !touch()) co_return;
    if (!self.queued) {
      release(self);
      if (!co_await wake_or_poll(timer, poll)) co_return;
    }
    settle(self);
    if (const auto frame = std::exchange(self.queued, nullptr)) {
      if (!co_await sink.write(*frame)) co_return;
      if (frame == stopped_frame_) co_return;
    }
    auto pending = list_pending_();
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
