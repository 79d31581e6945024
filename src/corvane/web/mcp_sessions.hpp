// The table of open MCP sessions: who opened each (a session answers only
// to the principal that opened it), the protocol version it agreed, and its
// open GET streams, which carry the server's own notifications. Everything
// here lives on the web server's loop; an open stream waits on a timer, not
// a thread.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/web/http_message.hpp"

namespace corvane::web {

struct McpSession {
  std::string id;
  std::string principal_id;
  std::string protocol_version;
};

class McpSessions {
 public:
  // `keepalive_seconds`: how often an idle stream checks for a gone client.
  explicit McpSessions(double keepalive_seconds = 15.0);
  ~McpSessions();
  McpSessions(const McpSessions&) = delete;
  McpSessions& operator=(const McpSessions&) = delete;

  // A new session with a fresh unguessable id.
  const McpSession& open(std::string principal_id, std::string protocol_version);
  // The session of `id`, or none. The pointer is valid until the next change.
  const McpSession* find(std::string_view id) const;
  bool holds(std::string_view id) const { return find(id) != nullptr; }
  // Ends the session and its streams; false when there was none.
  bool close(std::string_view id);
  std::size_t size() const { return sessions_.size(); }

  // Writes the session's notifications to `sink` until the client goes or
  // the session ends. `sink` must outlive the operation.
  boost::asio::awaitable<void> stream(std::string id, EventSink& sink);
  // Queues one server-sent event frame on the newest stream of every
  // session (a message goes out on one stream only).
  void broadcast(const std::string& frame);
  std::size_t stream_count() const;

 private:
  struct Listener;
  struct Entry {
    McpSession session;
    std::vector<std::shared_ptr<Listener>> listeners;  // oldest first
  };

  double keepalive_seconds_;
  std::map<std::string, Entry, std::less<>> sessions_;
};

}  // namespace corvane::web
