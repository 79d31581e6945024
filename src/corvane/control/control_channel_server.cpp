// The line-protocol server of both control channels: binds the endpoint,
// reads one request per connection, answers it and closes. On Windows it is
// the pipe server of platform/named_pipes.
//
// Anything of the person's account can connect, the assistant included, so
// no client may hold the channel: the accept thread waits for every
// connection's request at once (poll, each with its own deadline; the
// oldest idle connection of the peer holding most goes when too many wait),
// and each request is answered on a thread of its own, a bounded number per
// peer. A dialog that keeps one request for 90 s keeps nobody else waiting.
//
// Threads are detached and share the server's state through a shared
// pointer: stop() waits at most 2 s, as the channel promises, so a thread
// still inside a handler (a dialog can hold one for 90 s) must be able to
// outlive the server object safely. The listening socket is closed by the
// last holder of that state, never under a thread still polling it.
#include "corvane/control/control_channel.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "corvane/install/control_paths.hpp"
#include "corvane/files/file_failure.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/install/privilege_separation.hpp"
#include "corvane/text/utf8_repair.hpp"
#ifdef _WIN32
#include "corvane/control/named_pipes.hpp"
#endif

namespace corvane::web {
namespace fs = std::filesystem;

namespace {

constexpr int LISTEN_BACKLOG = 64;
// Connections taken from the queue per round, between reads of those
// waiting: a client that connected and sent is read before many newer ones
// could push it out.
constexpr int ACCEPTS_PER_ROUND = 8;
// How often the accept loop looks at the stop flag.
constexpr int ACCEPT_POLL_MS = 500;
constexpr std::chrono::seconds STOP_WAIT{2};
// How often the accept loop looks whether the socket path still names its socket.
constexpr std::chrono::seconds ADDRESS_CHECK_INTERVAL{2};
// How long start() waits for an answer at the path of a refusing server.
constexpr int PREDECESSOR_PROBE_MS = 1000;

std::shared_ptr<spdlog::logger> logger() { return get_logger("corvane.control_channel"); }

void name_this_thread(const std::string& name) {
  // Linux refuses names past 15 bytes instead of cutting them.
  if (!name.empty()) pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

// For the reply's write on the request's own thread: blocking again, with
// the connection's time-out.
void prepare_reply(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  timeval tv{};
  tv.tv_sec = CONNECTION_IO_TIMEOUT.count();
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Who is on the other end, for the bounds: the process where the system
// tells it, else the account.
std::uint64_t peer_key(const std::optional<PeerCredentials>& peer) {
  if (!peer) return 0;
  if (peer->pid) return (std::uint64_t{1} << 32) | static_cast<std::uint32_t>(*peer->pid);
  return static_cast<std::uint32_t>(peer->uid);
}

// Errors are ignored: a client that left early only loses its own reply.
void send_all(int fd, std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// Whether a server accepts connections at `path`: a connection that is
// accepted, or one the backlog holds, is a live server; a refused one or no
// file is not.
bool server_answers_at(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  bool answers = result == 0;
  if (result != 0 && (errno == EAGAIN || errno == EINPROGRESS)) {
    pollfd waiting{fd, POLLOUT, 0};
    answers = ::poll(&waiting, 1, PREDECESSOR_PROBE_MS) != 0;
  }
  ::close(fd);
  return answers;
}

std::optional<std::pair<dev_t, ino_t>> file_identity(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return std::make_pair(st.st_dev, st.st_ino);
}

// What one read of at most CONTROL_MESSAGE_LIMIT bytes found on a
// non-blocking connection.
enum class ReadOutcome { request, nothing_yet, gone };
ReadOutcome read_once(int fd, std::string& bytes) {
  char buffer[CONTROL_MESSAGE_LIMIT];
  ssize_t n;
  do {
    n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? ReadOutcome::nothing_yet : ReadOutcome::gone;
  if (n == 0) return ReadOutcome::gone;  // closed without a request
  bytes.assign(buffer, static_cast<std::size_t>(n));
  return ReadOutcome::request;
}

// A connection that has not sent its request yet.
struct Waiting {
  int fd;
  std::uint64_t peer;
  std::chrono::steady_clock::time_point deadline;
  std::optional<PeerCredentials> credentials;
  bool reserved = false;  // counted in the reserved room
};

}  // namespace

struct LineProtocolServer::Impl {
  // What the accept thread and the request threads share.
  struct State {
    LineServerOptions options;
    int listen_fd = -1;
    std::atomic<bool> stop{false};
    ThreadCount threads;
    PeerLoad requests{CHANNEL_REQUESTS_LIMIT, CHANNEL_REQUESTS_PER_PEER};
    PeerLoad reserved_requests{CHANNEL_RESERVED_REQUESTS, CHANNEL_REQUESTS_PER_PEER};
    // The bound socket file, for the accept loop's look at the path.
    fs::path socket_path;
    std::optional<std::pair<dev_t, ino_t>> socket_identity;
    bool address_taken = false;  // reported once

    ~State() {
      if (listen_fd >= 0) ::close(listen_fd);
    }
    void enter() { threads.enter(); }
    void leave() { threads.leave(); }
  };

  std::shared_ptr<State> state;
  mutable std::mutex address_mutex;  // guards address
  std::optional<std::string> address;
  fs::path socket_path;
  std::optional<std::pair<dev_t, ino_t>> socket_identity;
  bool started = false;
  bool stopped = false;
#ifdef _WIN32
  std::unique_ptr<platform::PipeLineServer> pipe_server;
#endif

  // Refused peers get the refusal line instead of an answer; their request
  // was read already, so the client sees the refusal rather than a reset
  // connection.
  static bool peer_refused(State& s, int fd, std::string_view line) {
    if (!s.options.peer_check) return false;
    std::optional<std::string> refusal;
    try {
      refusal = s.options.peer_check(fd, line);
    } catch (const std::exception& e) {
      logger()->error("Control channel peer check failed: {}", e.what());
      return true;  // an unanswerable check never admits the peer
    }
    if (!refusal) return false;
    send_all(fd, *refusal);
    return true;
  }

  // A request read: checked here, answered on a thread of its own.
  static void dispatch(const std::shared_ptr<State>& s, const Waiting& w, const std::string& bytes) {
    const int fd = w.fd;
    const std::string line = utf8_lossy(bytes);
    if (peer_refused(*s, fd, line)) {
      ::close(fd);
      return;
    }
    PeerLoad& load = w.reserved ? s->reserved_requests : s->requests;
    const bool started = start_counted_thread(
        s->threads, load, w.peer, [s, fd, line, credentials = w.credentials](const std::function<void()>& give_back) {
          name_this_thread(s->options.thread_name);
          prepare_reply(fd);
          LineHandler handler = s->options.handler;
          if (s->options.peer_handler) {
            handler = [&s, &credentials](std::string_view request) {
              return s->options.peer_handler(request, credentials);
            };
          }
          send_all(fd, answer_request(handler, line));
          give_back();
          ::close(fd);
        });
    if (!started) {
      send_all(fd, error_reply(CHANNEL_BUSY));
      ::close(fd);
    }
  }

  // Makes room for one more waiting connection of `peer`: past a bound the
  // oldest of that peer, or of the peer holding most, goes unanswered. Only
  // connections of the same room count: the reserved room and the rest
  // never push each other out.
  static void make_room(std::vector<Waiting>& waiting, std::uint64_t peer, bool reserved) {
    const auto same_room = [reserved](const Waiting& w) { return w.reserved == reserved; };
    const auto held_by = [&](std::uint64_t who) {
      return static_cast<std::size_t>(std::count_if(
          waiting.begin(), waiting.end(), [&](const Waiting& w) { return same_room(w) && w.peer == who; }));
    };
    const auto in_room = static_cast<std::size_t>(std::count_if(waiting.begin(), waiting.end(), same_room));
    std::optional<std::uint64_t> evict;
    if (held_by(peer) >= CHANNEL_WAITING_PER_PEER) {
      evict = peer;
    } else if (in_room >= (reserved ? CHANNEL_RESERVED_WAITING : CHANNEL_WAITING_LIMIT)) {
      std::size_t most = 0;
      for (const auto& w : waiting) {
        if (!same_room(w)) continue;
        if (const std::size_t held = held_by(w.peer); held > most) {
          most = held;
          evict = w.peer;
        }
      }
    }
    if (!evict) return;
    const auto oldest = std::find_if(waiting.begin(), waiting.end(),
                                     [&](const Waiting& w) { return same_room(w) && w.peer == *evict; });
    ::close(oldest->fd);
    waiting.erase(oldest);
  }

  // Reports, once, a socket path that no longer names this server's socket.
  static void check_address(const std::shared_ptr<State>& s) {
    if (s->address_taken || !s->options.on_address_taken || !s->socket_identity) return;
    if (file_identity(s->socket_path) == s->socket_identity || s->stop) return;
    s->address_taken = true;
    logger()->error("The control channel at {} was removed or replaced by another program while this one served it.",
                    s->socket_path.string());
    s->enter();
    try {
      std::thread([s] {
        try {
          s->options.on_address_taken();
        } catch (const std::exception& e) {
          logger()->error("Could not report the control channel's lost address: {}", e.what());
        }
        s->leave();
      }).detach();
    } catch (const std::system_error& e) {
      s->leave();
      logger()->error("Could not report the control channel's lost address: {}", e.what());
    }
  }

  static void accept_loop(const std::shared_ptr<State>& s) {
    std::vector<Waiting> waiting;  // oldest first
    std::vector<pollfd> polled;
    auto next_address_check = std::chrono::steady_clock::now() + ADDRESS_CHECK_INTERVAL;
    while (!s->stop) {
      auto now = std::chrono::steady_clock::now();
      if (now >= next_address_check) {
        check_address(s);
        next_address_check = now + ADDRESS_CHECK_INTERVAL;
      }
      int wait_ms = ACCEPT_POLL_MS;
      polled.assign(1, pollfd{s->listen_fd, POLLIN, 0});
      for (const auto& w : waiting) {
        polled.push_back(pollfd{w.fd, POLLIN, 0});
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(w.deadline - now).count();
        wait_ms = static_cast<int>(std::clamp<long long>(left, 0, wait_ms));
      }
      const int ready = ::poll(polled.data(), polled.size(), wait_ms);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) {
        logger()->error("Control channel accept failed: {}", std::strerror(errno));
        break;
      }
      if (s->stop) break;
      now = std::chrono::steady_clock::now();

      // Requests that arrived, then connections past their deadline.
      std::vector<Waiting> still;
      still.reserve(waiting.size());
      for (std::size_t i = 0; i < waiting.size(); ++i) {
        const Waiting& w = waiting[i];
        std::string bytes;
        const ReadOutcome outcome = polled[i + 1].revents != 0 ? read_once(w.fd, bytes) : ReadOutcome::nothing_yet;
        if (outcome == ReadOutcome::request) {
          dispatch(s, w, bytes);
        } else if (outcome == ReadOutcome::gone || now >= w.deadline) {
          ::close(w.fd);  // a client that sent nothing gets no reply
        } else {
          still.push_back(w);
        }
      }
      waiting.swap(still);

      if ((polled[0].revents & POLLIN) == 0) continue;
      for (int taken = 0; taken < ACCEPTS_PER_ROUND; ++taken) {
        const int fd = ::accept4(s->listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          if (errno != EAGAIN && errno != EWOULDBLOCK && !s->stop) {
            logger()->error("Control channel accept failed: {}", std::strerror(errno));
          }
          break;
        }
        const auto credentials = peer_credentials(fd);
        const std::uint64_t peer = peer_key(credentials);
        const bool reserved = credentials && s->options.reserved_peer && s->options.reserved_peer(*credentials);
        make_room(waiting, peer, reserved);
        waiting.push_back(Waiting{fd, peer, now + CONNECTION_IO_TIMEOUT, credentials, reserved});
      }
    }
    for (const auto& w : waiting) ::close(w.fd);
  }

  void start_posix() {
    socket_path = state->options.socket_path();
    prepare_socket_dir(socket_path);
    const std::string path = socket_path.string();
    sockaddr_un bound{};
    bound.sun_family = AF_UNIX;
    if (path.size() >= sizeof bound.sun_path) {
      throw RuntimeError("The control channel path " + path + " is too long for a socket address.");
    }
    std::memcpy(bound.sun_path, path.c_str(), path.size() + 1);
    if (state->options.refuse_running_predecessor && server_answers_at(path)) {
      throw RuntimeError(fmt::format(fmt::runtime(PREDECESSOR_RUNNING), path));
    }
    // A crashed predecessor's file would make the bind fail.
    ::unlink(path.c_str());

    // Non-blocking: the accept loop takes what is queued and goes back to
    // the connections it waits on.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw RuntimeError(std::string("Could not create the control channel socket: ") + std::strerror(errno));
    const auto fail = [&](const std::string& what) {
      const std::string text = what + " " + path + ": " + std::strerror(errno) + ".";
      ::close(fd);
      throw RuntimeError(text);
    };
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0) {
      // Named like the other start refusals: the file, what it is for, and
      // what to do (a folder in its place, a disk with no room for a file).
      const std::error_code error(errno, std::generic_category());
      ::close(fd);
      throw RuntimeError(file_failure_text(
          "bind", socket_path,
          "the control channel, through which the companion and --print-sign-in-link reach Corvane", error));
    }
    if (::chmod(path.c_str(), socket_mode()) != 0) {
      ::unlink(path.c_str());
      fail("Could not set the mode of the control channel socket");
    }
    if (const auto group = state->options.socket_group ? state->options.socket_group() : std::nullopt;
        group && ::chown(path.c_str(), static_cast<uid_t>(-1), *group) != 0) {
      ::unlink(path.c_str());
      fail("Could not hand the control channel socket to its group");
    }
    if (::listen(fd, LISTEN_BACKLOG) != 0) {
      ::unlink(path.c_str());
      fail("Could not listen on the control channel at");
    }
    socket_identity = file_identity(socket_path);
    state->socket_path = socket_path;
    state->socket_identity = socket_identity;
    state->listen_fd = fd;

    state->enter();
    try {
      std::thread([s = state] {
        name_this_thread(s->options.thread_name);
        accept_loop(s);
        s->leave();
      }).detach();
    } catch (...) {
      state->leave();
      ::unlink(path.c_str());
      throw;
    }
    std::lock_guard lock(address_mutex);
    address = path;
  }

  // Removes the socket file only while it is still the one bound here, so a
  // successor that already took the path keeps its endpoint.
  void remove_socket_file() {
    if (socket_identity && file_identity(socket_path) == socket_identity) ::unlink(socket_path.c_str());
  }

  void stop_posix() {
    const auto deadline = std::chrono::steady_clock::now() + STOP_WAIT;
    state->stop = true;
    // Wakes a poll or accept at once; the fd itself stays open until the
    // accept thread has let go of the state.
    ::shutdown(state->listen_fd, SHUT_RDWR);
    if (!state->threads.wait_until(deadline)) {
      logger()->warn("The control channel at {} did not stop within {} s.", socket_path.string(),
                     STOP_WAIT.count());
    }
    remove_socket_file();
  }
};

LineProtocolServer::LineProtocolServer(LineServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->state = std::make_shared<Impl::State>();
  impl_->state->options = std::move(options);
}

LineProtocolServer::~LineProtocolServer() { stop(); }

void LineProtocolServer::start() {
  if (impl_->started) return;
#ifdef _WIN32
  const auto& o = impl_->state->options;
  platform::PipeServerOptions pipe;
  pipe.pipe_name = o.pipe_name();
  if (o.pipe_trustees) pipe.trustees = o.pipe_trustees();
  pipe.handler = [handler = o.handler](std::string_view bytes) { return handler(utf8_lossy(bytes)); };
  pipe.thread_name = o.thread_name;
  impl_->pipe_server = std::make_unique<platform::PipeLineServer>(platform::named_pipe_api(), pipe);
  impl_->pipe_server->start();
  std::lock_guard lock(impl_->address_mutex);
  impl_->address = pipe.pipe_name;
#else
  impl_->start_posix();
#endif
  impl_->started = true;
}

void LineProtocolServer::stop() {
  if (!impl_ || !impl_->started || impl_->stopped) return;
  impl_->stopped = true;
#ifdef _WIN32
  impl_->pipe_server->stop();
#else
  impl_->stop_posix();
#endif
}

std::optional<std::string> LineProtocolServer::address() const {
  std::lock_guard lock(impl_->address_mutex);
  return impl_->address;
}

}  // namespace corvane::web
