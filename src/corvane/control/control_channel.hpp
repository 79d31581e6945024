// The line protocol shared by the daemon's and the companion's control
// channels: one request line and one reply line per connection, over a Unix
// domain socket (a named pipe on Windows, behind platform/named_pipes), an
// endpoint no browser can reach. This file owns the wire format, the server
// (every connection waited for and served on its own, with a deadline and a
// bound on what one peer holds) and the raw client exchange; the requests
// themselves live in daemon_channel and companion_channel, the typed client
// calls in control_channel_clients.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "corvane/errors.hpp"
#include "corvane/logging/logging.hpp"

namespace corvane::web {

inline constexpr std::size_t CONTROL_MESSAGE_LIMIT = 4096;
inline constexpr std::string_view COMPANION_SOCKET_FILE_NAME = "companion.sock";
inline constexpr int CONFIRM_DIALOG_TIMEOUT_SECONDS = 90;
// How long a server waits for a connected client's request (and to write
// the reply) before it drops the connection.
inline constexpr std::chrono::seconds CONNECTION_IO_TIMEOUT{5};
// What the peers of a channel may hold: connections that have sent nothing
// yet (past the bound the oldest of the peer holding most is dropped, so a
// flood of idle connections never keeps a new client out), and requests
// being answered (past the bound a request is refused at once).
inline constexpr std::size_t CHANNEL_WAITING_LIMIT = 64;
inline constexpr std::size_t CHANNEL_WAITING_PER_PEER = 8;
inline constexpr std::size_t CHANNEL_REQUESTS_LIMIT = 32;
inline constexpr std::size_t CHANNEL_REQUESTS_PER_PEER = 8;
inline constexpr std::string_view CHANNEL_BUSY = "busy -- too many requests at once; try again";
// Room kept apart for the peers a channel reserves it for (the companion on
// a separated install), which no flood of other peers can take.
inline constexpr std::size_t CHANNEL_RESERVED_WAITING = 16;
inline constexpr std::size_t CHANNEL_RESERVED_REQUESTS = 8;

// A server was reached and refused, or answered something other than the
// expected form. Carries one sentence.
class ControlChannelError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// Nothing answered at the channel's address: no endpoint, refused, timed out.
class ChannelTransportError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// A request split into its verb (upper-cased) and argument (stripped).
struct ChannelRequest {
  std::string verb;
  std::string argument;
};
// Strips the line, takes the first whitespace-delimited word upper-cased as
// the verb and the stripped rest as the argument.
ChannelRequest parse_request(std::string_view line);
// Splits an argument at its first space into an upper-cased subject and a
// stripped value ("COMPANION abc" → {"COMPANION", "abc"}).
ChannelRequest split_subject(std::string_view argument);

// The reply's parts as a client reads them.
struct ChannelReply {
  std::string raw;    // as received, decoded
  bool ok = false;    // begins with "OK"
  std::optional<std::string> value;  // the stripped rest after "OK "
  std::string reason; // stripped, less a leading "ERROR" (any case) and blanks
};
ChannelReply read_reply(std::string_view raw);
// The raw reply quoted with its line end escaped, for error texts:
// "ERROR x\n" → "'ERROR x\\n'".
std::string quoted_reply(std::string_view raw);

// Reply lines, each ending in "\n".
std::string ok_reply();
std::string ok_reply(std::string_view value);
std::string error_reply(std::string_view reason);

// What the kernel recorded for the other end of a connected Unix socket:
// the client's effective ids at connect() for a server's connection, the
// server's at listen() for a client's. None where the system has no such
// query, or when it fails.
struct PeerCredentials {
  uid_t uid = 0;
  gid_t gid = 0;
  std::optional<pid_t> pid;  // where the system tells it
};
std::optional<PeerCredentials> peer_credentials(int fd);

// How a request line names who asked for a dialog (see AskedByScope):
// ASKED_BY_COMPANION for the installed companion; "process <pid> <name>"
// for any other program, its name as the system keeps it, cut to letters,
// digits and ".-_+"; ASKED_BY_UNKNOWN when the system does not tell.
inline constexpr std::string_view ASKED_BY_COMPANION = "companion";
inline constexpr std::string_view ASKED_BY_UNKNOWN = "unknown";
std::string asked_by_process(const std::optional<PeerCredentials>& peer);

// Line in, reply line out. Throwing is answered "ERROR internal error".
using LineHandler = std::function<std::string(std::string_view line)>;
// The same, told who sent the line: the connection's peer credentials.
using PeerLineHandler =
    std::function<std::string(std::string_view line, const std::optional<PeerCredentials>& peer)>;

// One request served by both servers: the handler's reply, or "ERROR internal
// error" (logged) when it throws. `line` arrives decoded. Inline because the
// pipe server's library sits below this one.
inline std::string answer_request(const LineHandler& handler, std::string_view line) {
  try {
    return handler(line);
  } catch (const std::exception& e) {
    get_logger("corvane.control_channel")->error("Control channel request failed: {}", e.what());
  } catch (...) {
    get_logger("corvane.control_channel")->error("Control channel request failed with an unknown exception.");
  }
  return "ERROR internal error\n";
}
// Runs before the handler on every POSIX connection: a refusal line to send
// instead of serving, or none. Given the connected socket and the request
// line, since a channel may admit a peer for some requests only.
using PeerCheck = std::function<std::optional<std::string>(int connection_fd, std::string_view line)>;

struct LineServerOptions {
  LineHandler handler;
  // Used instead of `handler` when set (POSIX; the pipe server calls
  // `handler`).
  PeerLineHandler peer_handler;
  // POSIX only: the peers whose connections and requests are counted in the
  // reserved room rather than with everyone else's; none reserves nothing.
  std::function<bool(const PeerCredentials&)> reserved_peer;
  // The socket path (POSIX) and pipe name (Windows), resolved at start().
  std::function<std::filesystem::path()> socket_path;
  std::function<std::string()> pipe_name;
  std::string thread_name;  // "control-channel" or "companion-channel"
  PeerCheck peer_check;     // POSIX only; none means accept every peer
  // POSIX only: the group the socket file is handed to after binding; none
  // keeps the creator's. The companion's socket, made under the companion
  // program's group, goes to the service group so that the daemon can
  // connect; who reaches it at all is its folder's to decide.
  std::function<std::optional<gid_t>()> socket_group;
  // Windows only: the account names besides the process's own whose SIDs the
  // pipe's access list admits; none means the own account alone.
  std::function<std::vector<std::string>()> pipe_trustees;
  // POSIX only: start() refuses, with PREDECESSOR_RUNNING, while a server
  // still answers at the socket path, rather than take its address over; a
  // file nobody answers at is replaced as before.
  bool refuse_running_predecessor = false;
  // POSIX only: called once, on a thread of its own, when the socket path
  // stops naming the socket this server bound (another program removed or
  // replaced it), so the server can say that its clients now reach another.
  std::function<void()> on_address_taken;
};

// Requests each peer (a process) has in flight, bounded per peer and in
// all, so that no peer can hold a channel: one past a bound is refused.
class PeerLoad {
 public:
  PeerLoad(std::size_t total_limit, std::size_t per_peer_limit)
      : total_limit_(total_limit), per_peer_limit_(per_peer_limit) {}
  // Counts one more for `peer`; false, counting nothing, past a bound.
  bool enter(std::uint64_t peer) {
    std::lock_guard lock(mutex_);
    auto& held = held_[peer];
    if (total_ >= total_limit_ || held >= per_peer_limit_) {
      if (held == 0) held_.erase(peer);
      return false;
    }
    ++held;
    ++total_;
    return true;
  }
  void leave(std::uint64_t peer) {
    std::lock_guard lock(mutex_);
    const auto found = held_.find(peer);
    if (found == held_.end()) return;
    --total_;
    if (--found->second == 0) held_.erase(found);
  }

 private:
  std::mutex mutex_;
  std::map<std::uint64_t, std::size_t> held_;
  std::size_t total_ = 0;
  std::size_t total_limit_;
  std::size_t per_peer_limit_;
};

// The start() refusal of a server whose address another still answers at.
inline constexpr std::string_view PREDECESSOR_RUNNING =
    "Another running program already serves this channel at {}, so this one does not start in its place.";

// Counts a server's threads that still use its state, so stop() can wait
// for them with a deadline while they run detached.
class ThreadCount {
 public:
  void enter() {
    std::lock_guard lock(mutex_);
    ++running_;
  }
  void leave() {
    {
      std::lock_guard lock(mutex_);
      --running_;
    }
    finished_.notify_all();
  }
  // False when threads were still running at the deadline.
  bool wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return finished_.wait_until(lock, deadline, [this] { return running_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable finished_;
  int running_ = 0;
};

// Runs `serve` on a detached thread counted in `threads` and, for `peer`, in
// `load`; false, running nothing, when the peer is past its bound or no
// thread can be started. `serve` is handed a function giving the peer's
// place back, which it calls before it closes the connection: a peer that
// asks again as soon as it has its answer is not refused for the request it
// just finished. `serve` must keep alive what the two counters live in.
template <typename Serve>
bool start_counted_thread(ThreadCount& threads, PeerLoad& load, std::uint64_t peer, Serve serve) {
  if (!load.enter(peer)) return false;
  threads.enter();
  try {
    std::thread([&threads, &load, peer, serve = std::move(serve)]() mutable {
      bool left = false;
      const std::function<void()> give_back = [&load, &left, peer] {
        if (!std::exchange(left, true)) load.leave(peer);
      };
      serve(give_back);
      give_back();
      threads.leave();
    }).detach();
    return true;
  } catch (const std::system_error& e) {
    threads.leave();
    load.leave(peer);
    get_logger("corvane.control_channel")->warn("Could not start a control channel request thread: {}", e.what());
    return false;
  }
}

class LineProtocolServer {
 public:
  explicit LineProtocolServer(LineServerOptions options);
  ~LineProtocolServer();  // stops
  LineProtocolServer(const LineProtocolServer&) = delete;
  LineProtocolServer& operator=(const LineProtocolServer&) = delete;

  // Binds the endpoint (a stale socket file is removed first) and starts
  // the accept thread. Throws RuntimeError when it cannot bind, or when a
  // fallback socket's directory is not owner-only (see control_paths).
  void start();
  // Ends the accept thread within about 2 s and removes the socket file.
  // Safe to call twice or before start().
  void stop();
  // The bound socket path or pipe name; none until started.
  std::optional<std::string> address() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};


// Given the connected socket before anything is sent: the sentence saying
// why the listener is not the one the client means to reach; none to go on.
using ListenerCheck = std::function<std::optional<std::string>(int fd)>;

// Connects, sends the whole line (a "\n" is added when missing), reads once
// (at most CONTROL_MESSAGE_LIMIT bytes), decodes and closes. `timeout`
// bounds the connect and the read separately. ChannelTransportError when
// nothing answers at the address, before connecting when the path lies in a
// fallback directory that is not this account's own (0700), and before
// sending when `check_listener` refuses the listener.
std::string exchange_line(const std::filesystem::path& socket_path, std::string_view line,
                          std::chrono::milliseconds timeout, const ListenerCheck& check_listener = {});

}  // namespace corvane::web
