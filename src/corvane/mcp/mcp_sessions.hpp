// The table of open MCP sessions: who opened each (a session answers only
// to the principal that opened it), the protocol version it agreed, and its
// open GET streams, which carry the server's own notifications. Everything
// here lives on the web server's loop; an open stream waits on a timer, not
// a thread.
//
// A client can open sessions without end, so the table is bounded: each
// principal keeps at most `max_per_principal` (opening one more ends that
// principal's least recently used), and a session unused for
// `idle_timeout_seconds` ends (an open stream counts as use). An ended
// session is simply unknown: its requests answer 404 and the client opens a
// new one. Streams are bounded likewise: a session keeps at most
// `max_streams_per_session`, and opening one more ends its oldest.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/clock.hpp"
#include "corvane/web/http/http_message.hpp"

namespace corvane::web {

struct McpSession {
  std::string id;
  std::string principal_id;
  std::string protocol_version;
};

inline constexpr std::size_t MAX_MCP_SESSIONS_PER_PRINCIPAL = 10'000;
// Notifications go out on a session's newest stream only, so an older one
// carries nothing: a client that opens another has given up on it.
inline constexpr std::size_t MAX_MCP_STREAMS_PER_SESSION = 1;
inline constexpr double MCP_SESSION_IDLE_SECONDS = 24 * 3600;

struct McpSessionOptions {
  // How often an idle stream checks for a gone client.
  double keepalive_seconds = 15.0;
  std::size_t max_per_principal = MAX_MCP_SESSIONS_PER_PRINCIPAL;
  std::size_t max_streams_per_session = MAX_MCP_STREAMS_PER_SESSION;
  double idle_timeout_seconds = MCP_SESSION_IDLE_SECONDS;
  std::shared_ptr<const Clock> clock = system_clock();
};

class McpSessions {
 public:
  explicit McpSessions(McpSessionOptions options = {});
  ~McpSessions();
  McpSessions(const McpSessions&) = delete;
  McpSessions& operator=(const McpSessions&) = delete;

  // Told the id of every session that ends, however it ends (close, the
  // per-principal cap, idling out), after it is gone from the table.
  void set_end_listener(std::function<void(const std::string& id)> listener);

  // A new session with a fresh unguessable id. First ends every session
  // idle too long, and this principal's least recently used ones while it
  // holds the most it may.
  const McpSession& open(std::string principal_id, std::string protocol_version);
  // The session of `id`, or none; a live one counts as used now, one idle
  // too long ends here. The pointer is valid until the next change.
  const McpSession* find(std::string_view id);
  bool holds(std::string_view id) { return find(id) != nullptr; }
  // Ends the session and its streams; false when there was none.
  bool close(std::string_view id);
  std::size_t size() const { return sessions_.size(); }

  // Writes the session's notifications to `sink` until the client goes,
  // the session ends, or the session opens streams past its limit and this
  // is its oldest. `sink` must outlive the operation.
  boost::asio::awaitable<void> stream(std::string id, EventSink& sink);
  // Told why one stream could not take a broadcast frame.
  using FailureReport = std::function<void(const std::string& reason)>;
  // Queues one server-sent event frame on the newest stream of every
  // session (a message goes out on one stream only). `on_failure` hears of
  // each stream that fails to send it, or whose client went before it could;
  // the other streams carry on.
  void broadcast(const std::string& frame, FailureReport on_failure = {});
  std::size_t stream_count() const;

 private:
  struct Listener;
  using UseOrder = std::list<std::string>;  // ids, least recently used first
  struct Entry {
    McpSession session;
    std::vector<std::shared_ptr<Listener>> listeners;  // oldest first
    double last_used = 0;
    UseOrder::iterator in_all;
    UseOrder::iterator in_principal;
  };
  using Table = std::map<std::string, Entry, std::less<>>;

  void touch(Entry& entry);
  bool idle(const Entry& entry) const;
  void end(Table::iterator found);

  McpSessionOptions options_;
  std::function<void(const std::string&)> end_listener_;
  Table sessions_;
  UseOrder all_by_use_;
  std::map<std::string, UseOrder, std::less<>> by_principal_;
};

}  // namespace corvane::web
