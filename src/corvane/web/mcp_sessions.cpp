// MCP sessions and their notification streams. A stream sleeps on its own
// timer; a broadcast or the session's end cancels that timer to wake it.
#include "corvane/web/mcp_sessions.hpp"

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
  std::deque<std::string> frames;
  bool ended = false;
  asio::steady_timer* timer = nullptr;

  void wake() {
    if (timer != nullptr) timer->cancel();
  }
};

McpSessions::McpSessions(double keepalive_seconds) : keepalive_seconds_(keepalive_seconds) {}

// Streams hold the table through their route, so none outlives it.
McpSessions::~McpSessions() = default;

const McpSession& McpSessions::open(std::string principal_id, std::string protocol_version) {
  // 128 random bits: the id is all that ties a request to a session.
  std::string id = random_hex(16);
  auto& entry = sessions_[id];
  entry.session = McpSession{id, std::move(principal_id), std::move(protocol_version)};
  return entry.session;
}

const McpSession* McpSessions::find(std::string_view id) const {
  const auto found = sessions_.find(id);
  return found == sessions_.end() ? nullptr : &found->second.session;
}

bool McpSessions::close(std::string_view id) {
  const auto found = sessions_.find(id);
  if (found == sessions_.end()) return false;
  for (auto& listener : found->second.listeners) {
    listener->ended = true;
    listener->wake();
  }
  sessions_.erase(found);
  return true;
}

asio::awaitable<void> McpSessions::stream(std::string id, EventSink& sink) {
  const auto found = sessions_.find(id);
  if (found == sessions_.end()) co_return;
  auto listener = std::make_shared<Listener>();
  found->second.listeners.push_back(listener);

  asio::steady_timer timer(co_await asio::this_coro::executor);
  listener->timer = &timer;
  const auto keepalive = std::chrono::duration_cast<asio::steady_timer::duration>(
      std::chrono::duration<double>(keepalive_seconds_));
  while (!listener->ended && !sink.disconnected()) {
    if (listener->frames.empty()) {
      timer.expires_after(keepalive);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    std::string frame = std::move(listener->frames.front());
    listener->frames.pop_front();
    if (!co_await sink.write(std::move(frame))) break;
  }
  listener->timer = nullptr;

  // The session may have ended (and its entry gone) while we slept.
  if (const auto still = sessions_.find(id); still != sessions_.end()) {
    std::erase(still->second.listeners, listener);
  }
}

void McpSessions::broadcast(const std::string& frame) {
  for (auto& [id, entry] : sessions_) {
    if (entry.listeners.empty()) continue;
    auto& newest = entry.listeners.back();
    newest->frames.push_back(frame);
    newest->wake();
  }
}

std::size_t McpSessions::stream_count() const {
  std::size_t count = 0;
  for (const auto& [id, entry] : sessions_) count += entry.listeners.size();
  return count;
}

}  // namespace corvane::web
