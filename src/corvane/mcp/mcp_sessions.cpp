// MCP sessions and their notification streams. A stream sleeps on its own
// timer; a broadcast or the session's end cancels that timer to wake it.
#include "corvane/mcp/mcp_sessions.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <deque>

#include "corvane/crypto_util.hpp"

namespace corvane::web {

namespace asio = boost::asio;

struct McpSessions::Listener {
  struct Frame {
    std::string text;
    std::shared_ptr<const FailureReport> on_failure;
  };
  std::deque<Frame> frames;
  bool ended = false;
  asio::steady_timer* timer = nullptr;

  void wake() {
    if (timer != nullptr) timer->cancel();
  }
};

McpSessions::McpSessions(McpSessionOptions options) : options_(std::move(options)) {
  if (options_.max_per_principal == 0) options_.max_per_principal = 1;
  if (options_.max_streams_per_session == 0) options_.max_streams_per_session = 1;
}

// Streams hold the table through their route, so none outlives it.
McpSessions::~McpSessions() = default;

void McpSessions::set_end_listener(std::function<void(const std::string& id)> listener) {
  end_listener_ = std::move(listener);
}

// Both use orders stay sorted by last use: a touched id moves to their ends.
void McpSessions::touch(Entry& entry) {
  entry.last_used = options_.clock->monotonic();
  all_by_use_.splice(all_by_use_.end(), all_by_use_, entry.in_all);
  auto& mine = by_principal_.find(entry.session.principal_id)->second;
  mine.splice(mine.end(), mine, entry.in_principal);
}

bool McpSessions::idle(const Entry& entry) const {
  return options_.clock->monotonic() - entry.last_used >= options_.idle_timeout_seconds;
}

void McpSessions::end(Table::iterator found) {
  Entry& entry = found->second;
  for (auto& listener : entry.listeners) {
    listener->ended = true;
    listener->wake();
  }
  all_by_use_.erase(entry.in_all);
  const auto mine = by_principal_.find(entry.session.principal_id);
  mine->second.erase(entry.in_principal);
  if (mine->second.empty()) by_principal_.erase(mine);
  const std::string id = found->first;
  sessions_.erase(found);
  if (end_listener_) end_listener_(id);
}

const McpSession& McpSessions::open(std::string principal_id, std::string protocol_version) {
  while (!all_by_use_.empty()) {
    const auto oldest = sessions_.find(all_by_use_.front());
    if (!idle(oldest->second)) break;
    end(oldest);
  }
  if (const auto mine = by_principal_.find(principal_id); mine != by_principal_.end()) {
    std::size_t held = mine->second.size();
    for (; held >= options_.max_per_principal; --held) end(sessions_.find(mine->second.front()));
  }

  // 128 random bits: the id is all that ties a request to a session.
  std::string id = random_hex(16);
  auto& order = by_principal_[principal_id];
  auto [at, inserted] = sessions_.try_emplace(id);
  Entry& entry = at->second;
  entry.session = McpSession{id, std::move(principal_id), std::move(protocol_version)};
  entry.in_all = all_by_use_.insert(all_by_use_.end(), id);
  entry.in_principal = order.insert(order.end(), id);
  entry.last_used = options_.clock->monotonic();
  return entry.session;
}

const McpSession* McpSessions::find(std::string_view id) {
  const auto found = sessions_.find(id);
  if (found == sessions_.end()) return nullptr;
  if (idle(found->second)) {
    end(found);
    return nullptr;
  }
  touch(found->second);
  return &found->second.session;
}

bool McpSessions::close(std::string_view id) {
  const auto found = sessions_.find(id);
  if (found == sessions_.end()) return false;
  end(found);
  return true;
}

asio::awaitable<void> McpSessions::stream(std::string id, EventSink& sink) {
  const auto found = sessions_.find(id);
  if (found == sessions_.end()) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto listener = std::make_shared<Listener>();
  listener->timer = &timer;
  auto& listeners = found->second.listeners;
  // Oldest first: each ends its own stream and leaves the list itself.
  for (std::size_t i = 0; i + options_.max_streams_per_session <= listeners.size(); ++i) {
    listeners[i]->ended = true;
    listeners[i]->wake();
  }
  listeners.push_back(listener);
  // However the stream ends: a connection closed under it (at the
  // connection cap, at shutdown) ends it by an exception at its next
  // co_await, and a listener left in the list would point at this frame's
  // timer for the next broadcast to wake.
  struct Leave {
    McpSessions& sessions;
    const std::string& id;
    const std::shared_ptr<Listener>& listener;
    ~Leave() {
      listener->timer = nullptr;
      // The session may have ended (and its entry gone) while we slept.
      if (const auto still = sessions.sessions_.find(id); still != sessions.sessions_.end()) {
        std::erase(still->second.listeners, listener);
      }
    }
  } const leave{*this, id, listener};

  const auto report_failure = [&sink](const Listener::Frame& frame) {
    if (!frame.on_failure) return;
    const std::string reason = sink.failure_reason();
    (*frame.on_failure)(reason.empty() ? "the client closed its stream" : reason);
  };

  const auto keepalive = std::chrono::duration_cast<asio::steady_timer::duration>(
      std::chrono::duration<double>(options_.keepalive_seconds));
  while (!listener->ended && !sink.disconnected()) {
    // An open stream is use: its session does not idle out under it.
    if (const auto still = sessions_.find(id); still != sessions_.end()) touch(still->second);
    if (listener->frames.empty()) {
      timer.expires_after(keepalive);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    Listener::Frame frame = std::move(listener->frames.front());
    listener->frames.pop_front();
    if (!co_await sink.write(std::move(frame.text))) {
      report_failure(frame);
      break;
    }
  }
  // The client went with frames still queued; a session that ended on
  // purpose drops them unreported.
  if (!listener->ended) {
    for (const auto& frame : listener->frames) report_failure(frame);
  }
}

void McpSessions::broadcast(const std::string& frame, FailureReport on_failure) {
  auto report = on_failure ? std::make_shared<const FailureReport>(std::move(on_failure)) : nullptr;
  for (auto& [id, entry] : sessions_) {
    if (entry.listeners.empty()) continue;
    auto& newest = entry.listeners.back();
    newest->frames.push_back({frame, report});
    newest->wake();
  }
}

std::size_t McpSessions::stream_count() const {
  std::size_t count = 0;
  for (const auto& [id, entry] : sessions_) count += entry.listeners.size();
  return count;
}

}  // namespace corvane::web
