// The HTTP/1.1 transport over Beast. One coroutine per connection loops:
// deadline, read (with a body limit), hand a plain HttpRequest to the
// application, write its answer, stop when keep-alive ends. Expected network
// outcomes (end of stream, time-outs, cancellation) come back as values; only
// real faults reach the logging completion handler of each spawn.
//
// A streamed answer (server-sent events) goes out with chunked transfer
// encoding; while it runs, one pending read on the same socket notices the
// client leaving. Nothing here blocks a thread, so an open stream is a
// suspended coroutine and a few kilobytes of buffers.
#include "corvane/web/http/http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <span>
#include <sstream>
#include <utility>

#include "corvane/errors.hpp"
#include "corvane/net/held_addresses.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/web/http/connection_limits.hpp"
#include "corvane/web/http/on_workers.hpp"
#include "corvane/web/http/request_layers.hpp"

namespace corvane::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Beast's string body reserves the announced Content-Length before a byte
// of the body has arrived: a client could make the daemon take a megabyte
// per connection by announcing it. This one grows with what arrives.
struct ReceivedBody {
  using value_type = std::string;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, boost::system::error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      const std::size_t extra = beast::buffer_bytes(buffers);
      if (extra > body_.max_size() - body_.size()) {
        ec = http::error::buffer_overflow;
        return 0;
      }
      // append() grows the capacity geometrically: at most twice what came.
      for (const auto buffer : beast::buffers_range_ref(buffers)) {
        body_.append(static_cast<const char*>(buffer.data()), buffer.size());
      }
      ec = {};
      return extra;
    }

    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};
using BeastRequest = http::request<ReceivedBody>;
using RequestParser = http::request_parser<ReceivedBody>;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Waiting for the peer's TLS close_notify is a courtesy; never for long.
constexpr auto TLS_SHUTDOWN_TIMEOUT = std::chrono::seconds(2);
// After a failed accept (out of descriptors), before trying again.
constexpr auto ACCEPT_RETRY_DELAY = std::chrono::milliseconds(100);
// Connections taken from the listen queue in one loop turn. One a turn made
// a client queued behind a flood of connections wait a turn for each; each
// taken connection is served to its first write in that same turn, so
// hundreds a turn made every other client wait behind them all.
constexpr std::size_t ACCEPT_BATCH = 64;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = get_logger("corvane.web_server");
  return logger;
}

bool is_cancellation(const boost::system::error_code& ec) {
  return ec == asio::error::operation_aborted;
}

// Every co_spawn gets one: expected cancellation stays quiet, anything else
// is logged so a failing connection never vanishes silently.
auto log_failure(std::string what) {
  return [what = std::move(what)](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      if (!is_cancellation(e.code())) log()->error("{} failed: {}", what, e.what());
    } catch (const std::exception& e) {
      log()->error("{} failed: {}", what, e.what());
    } catch (...) {
      log()->error("{} failed with an unknown exception.", what);
    }
  };
}

// v4-mapped IPv6 peers (a dual-stack socket) compare as their IPv4 address.
asio::ip::address normalised(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

std::string_view trimmed(std::string_view text) {
  auto start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) return {};
  auto end = text.find_last_not_of(" \t");
  return text.substr(start, end - start + 1);
}

// The comma-separated items of every value of a list header, trimmed, in order.
std::vector<std::string> list_items(const std::vector<std::string>& values) {
  std::vector<std::string> items;
  for (std::string_view value : values) {
    while (true) {
      auto comma = value.find(',');
      items.emplace_back(trimmed(value.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return items;
}

// A header that could end the header block early or smuggle a second one.
bool is_unsafe_field(std::string_view text) {
  // One pass: find_first_of calls memchr once per character, which showed
  // up on every response through the long security headers.
  for (char c : text) {
    if (c == '\r' || c == '\n' || c == '\0') return true;
  }
  return false;
}

// One accepted connection: the stream, its read buffer, and the state of
// the read that watches for the client going while a stream runs.
template <class Stream>
struct Connection {
  template <class... Args>
  explicit Connection(Args&&... args) : stream(std::forward<Args>(args)...), watch_ended(stream.get_executor()) {}

  Stream stream;
  beast::flat_buffer buffer;
  std::array<char, 512> scratch{};
  bool peer_gone = false;
  bool watching = false;
  bool stop_watching = false;
  // The client sent more during a stream than the next request may hold.
  bool overflowed = false;
  asio::steady_timer watch_ended;  // cancelled when the watching read ends
  // The running stream's EventSink::on_disconnect callback.
  std::function<void()> on_peer_gone;

  void mark_peer_gone() {
    peer_gone = true;
    if (auto callback = std::exchange(on_peer_gone, nullptr)) callback();
  }
};

// A client may send its next request before a stream ends (pipelining);
// that much is kept for the next read.
constexpr std::size_t STRAY_BYTES_LIMIT = 64 * 1024;

template <class Stream>
void watch_for_disconnect(std::shared_ptr<Connection<Stream>> connection);

// What the watching read brought: bytes kept for the next request, or the
// client gone. Watches on unless the read ended the watch.
template <class Stream>
void on_watched_read(std::shared_ptr<Connection<Stream>> connection, boost::system::error_code ec, std::size_t n) {
  Connection<Stream>& c = *connection;
  if (n > 0) {
    if (c.buffer.size() + n <= STRAY_BYTES_LIMIT) {
      asio::buffer_copy(c.buffer.prepare(n), asio::buffer(c.scratch, n));
      c.buffer.commit(n);
    } else {
      c.overflowed = true;
    }
  }
  const bool stopped = c.stop_watching && (!ec || ec == asio::error::operation_aborted);
  // Closing the socket at shutdown ends this read too, so a stream's work
  // hears of the stop the same way.
  if (ec && !stopped) c.mark_peer_gone();
  if (ec || stopped) {
    c.watching = false;
    c.watch_ended.cancel();
    return;
  }
  watch_for_disconnect(std::move(connection));
}

// While a streamed answer runs, keeps one read pending: the client sends
// nothing more, so completion with an error means it closed or the socket
// failed. Bytes it does send are kept as the start of its next request.
// Holds the connection until that read completes.
template <class Stream>
void watch_for_disconnect(std::shared_ptr<Connection<Stream>> connection) {
  connection->watching = true;
  if constexpr (std::is_same_v<Stream, PlainStream>) {
    // Waits to be readable before reading: a read started at once finds
    // nothing, one system call more for each of thousands of open tabs.
    auto& socket = connection->stream.socket();
    socket.async_wait(tcp::socket::wait_read, [connection = std::move(connection)](boost::system::error_code ec) {
      std::size_t n = 0;
      if (!ec) {
        auto& c = *connection;
        const auto got = ::recv(c.stream.socket().native_handle(), c.scratch.data(), c.scratch.size(), MSG_DONTWAIT);
        if (got > 0) {
          n = static_cast<std::size_t>(got);
        } else if (got == 0) {
          ec = asio::error::eof;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          ec.assign(errno, boost::system::system_category());
        }
      }
      on_watched_read(connection, ec, n);
    });
  } else {
    auto buffer = asio::buffer(connection->scratch);
    connection->stream.async_read_some(buffer, [connection = std::move(connection)](boost::system::error_code ec,
                                                                                    std::size_t n) {
      on_watched_read(connection, ec, n);
    });
  }
}

// Ends the watching read and waits until it has, so the next request's
// read is the only one on the socket.
template <class Stream>
asio::awaitable<void> end_watch(Connection<Stream>& c) {
  if (!c.watching) co_return;
  c.stop_watching = true;
  c.watch_ended.expires_at(asio::steady_timer::time_point::max());
  boost::system::error_code ignored;
  // Only the watching read is pending: every write of the stream has completed.
  beast::get_lowest_layer(c.stream).socket().cancel(ignored);
  while (c.watching) co_await c.watch_ended.async_wait(use_tuple);
  c.stop_watching = false;
}

// What a refused client may still send, read and dropped before hanging up:
// closing with its bytes unread would answer them with a reset, which can
// reach the client before the refusal does.
constexpr std::size_t LINGER_BYTES = 4 * 1024 * 1024;
constexpr auto LINGER_TIMEOUT = std::chrono::seconds(2);

template <class Stream>
asio::awaitable<void> discard_input(Connection<Stream>& c) {
  auto& lowest = beast::get_lowest_layer(c.stream);
  if constexpr (std::is_same_v<Stream, PlainStream>) {
    boost::system::error_code ignored;
    lowest.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }
  lowest.expires_after(LINGER_TIMEOUT);
  std::size_t discarded = 0;
  while (discarded < LINGER_BYTES) {
    auto [ec, n] = co_await c.stream.async_read_some(asio::buffer(c.scratch), use_tuple);
    if (ec) break;
    discarded += n;
  }
}

// The sink a streaming route writes to: each write is one chunk on the wire.
// A held head (see HttpResponse::head_with_first_write) goes out in front
// of the first chunk, or with the closing one when nothing was written.
template <class Stream>
class ChunkSink final : public EventSink {
 public:
  ChunkSink(std::shared_ptr<Connection<Stream>> connection, bool chunked,
            std::chrono::steady_clock::duration write_timeout)
      : connection_(std::move(connection)), chunked_(chunked), write_timeout_(write_timeout) {}

  void hold_head(std::string head) { head_ = std::move(head); }

  // A coroutine, not a forwarder: the span must point into this frame.
  asio::awaitable<bool> write(std::string_view chunk) override { co_return co_await write_together({&chunk, 1}); }

  asio::awaitable<bool> write_together(std::span<const std::string_view> pieces) override {
    if (failed_ || connection_->peer_gone) co_return false;
    std::size_t size = 0;
    for (std::string_view piece : pieces) size += piece.size();
    // An empty chunk is the end-of-body marker; sending it would end the
    // stream.
    if (size == 0) co_return true;
    std::string size_line;
    if (chunked_) size_line = fmt::format("{:x}\r\n", size);
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(pieces.size() + 3);
    if (!head_.empty()) buffers.push_back(asio::buffer(head_));
    if (chunked_) buffers.push_back(asio::buffer(size_line));
    for (std::string_view piece : pieces) {
      if (!piece.empty()) buffers.push_back(asio::buffer(piece));
    }
    if (chunked_) buffers.push_back(asio::buffer(CRLF));
    co_return co_await send(buffers);
  }

  // Sends the held head, if any, and the closing chunk; true when a chunked
  // body has ended and the connection may carry another request.
  asio::awaitable<bool> finish() {
    if (failed_ || connection_->peer_gone) co_return false;
    std::vector<asio::const_buffer> buffers;
    if (!head_.empty()) buffers.push_back(asio::buffer(head_));
    if (chunked_) buffers.push_back(asio::buffer(LAST_CHUNK));
    if (buffers.empty()) co_return false;  // HTTP/1.0: closing the connection ends the body
    co_return co_await send(buffers) && chunked_;
  }

  bool disconnected() const override { return failed_ || connection_->peer_gone; }
  void on_disconnect(std::function<void()> callback) override {
    if (connection_->peer_gone) {
      callback();
      return;
    }
    connection_->on_peer_gone = std::move(callback);
  }
  std::string failure_reason() const override {
    if (!failure_reason_.empty()) return failure_reason_;
    return connection_->peer_gone ? "the client closed the connection" : std::string();
  }

 private:
  static constexpr std::string_view CRLF = "\r\n";
  static constexpr std::string_view LAST_CHUNK = "0\r\n\r\n";

  asio::awaitable<bool> send(const std::vector<asio::const_buffer>& buffers) {
    // Only the write timer is armed here: the watching read stays pending.
    beast::get_lowest_layer(connection_->stream).expires_after(write_timeout_);
    auto [ec, written] = co_await asio::async_write(connection_->stream, buffers, use_tuple);
    if (ec) {
      failed_ = true;
      failure_reason_ = ec.message();
    } else {
      head_.clear();
    }
    co_return !failed_;
  }

  std::shared_ptr<Connection<Stream>> connection_;
  bool chunked_;
  std::chrono::steady_clock::duration write_timeout_;
  std::string head_;
  bool failed_ = false;
  std::string failure_reason_;
};

}  // namespace

// Lives in a shared pointer: the accept loop and every connection hold it,
// so the server object may go while coroutines unwind. Everything but the
// constructor, start() and port() runs on the io_context's thread.
struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  // What stop() needs to end one connection, and what the cap needs to
  // choose one to close.
  struct ConnectionControl {
    asio::cancellation_signal signal;
    std::function<void()> close;
    // From accept until a request is wholly in, head and body, and again
    // between requests: a slow or idle client.
    bool receiving_request = true;
    // When the current wait for the client's request began.
    std::chrono::steady_clock::time_point receiving_since = std::chrono::steady_clock::now();
    // Serving a stream its client opens again at will.
    bool yielding_stream = false;
    // Counted against the cap until it ends or the cap closes it.
    bool counted = true;
    // Why every request of this connection is refused, if it is.
    std::optional<std::string> refusal;
  };

  Impl(asio::io_context& io_context, HttpHandler handler, HttpServerOptions server_options)
      : io(io_context),
        app(std::move(handler)),
        options(std::move(server_options)),
        max_connections(connection_cap(options.max_connections)) {
    for (const auto& proxy : options.trusted_proxies) {
      boost::system::error_code ec;
      auto address = asio::ip::make_address(proxy, ec);
      if (ec) throw InvalidValueError("The trusted proxy '" + proxy + "' is not an IP address.");
      proxies.push_back(normalised(address));
    }
    if (options.connection_refusal && options.connection_judges == nullptr) {
      throw InvalidValueError("A connection judge needs a worker pool to run on.");
    }
    if (options.ssl_certfile.has_value() != options.ssl_keyfile.has_value()) {
      throw InvalidValueError("The TLS certificate file and key file must be given together.");
    }
  }

  asio::io_context& io;
  HttpHandler app;
  HttpServerOptions options;
  std::vector<asio::ip::address> proxies;
  std::optional<asio::ssl::context> tls;
  // One per address of the host; std::list keeps each where its loop reads it.
  std::list<tcp::acceptor> acceptors;
  std::atomic<unsigned short> bound_port{0};
  bool stopping = false;
  std::uint64_t next_connection_id = 0;
  // In accept order, so the first entry is the oldest connection.
  std::map<std::uint64_t, std::shared_ptr<ConnectionControl>> connections;
  std::size_t max_connections;
  std::size_t open_connections = 0;
  ThrottledReport at_cap_report;
  ThrottledReport accept_failure_report;

  void load_tls();
  void bind();
  void close_acceptors();
  void shut_down();
  asio::awaitable<void> accept_loop(tcp::acceptor& acceptor);
  // Takes what else is waiting in the listen queue without blocking.
  void accept_queued(tcp::acceptor& acceptor);
  // `peer` is the client's address as accept() gave it.
  void spawn_connection(tcp::socket socket, const tcp::endpoint& peer);
  // The connection_refusal option's answer for this connection, asked on
  // the connection_judges pool.
  asio::awaitable<std::optional<std::string>> judge_connection(const tcp::socket& socket, tcp::endpoint peer) const;
  // Closes the oldest connection that has kept the server waiting for its
  // request past the newcomer grace, else the oldest yielding stream, else
  // the oldest connection still sending its request; false when there is
  // none of these.
  bool make_room();
  static void start_receiving(ConnectionControl& control);
  // Refused, it only drains what its client still sends: the first to go.
  static void linger(ConnectionControl& control);
  void close_connection(ConnectionControl& control);
  asio::awaitable<void> serve(tcp::socket socket, tcp::endpoint peer, std::shared_ptr<ConnectionControl> control);
  template <class Stream>
  asio::awaitable<void> session(std::shared_ptr<Connection<Stream>> connection,
                                std::shared_ptr<ConnectionControl> control, std::string peer, std::string scheme);
  template <class Stream>
  asio::awaitable<bool> write_response(Connection<Stream>& connection, const BeastRequest& request,
                                       HttpResponse response, bool keep_alive);
  // Reads the rest of the request's body, holding it to the floor rate.
  template <class Stream>
  asio::awaitable<boost::system::error_code> read_body(Connection<Stream>& connection, RequestParser& parser);
  // The precheck's refusal of a request whose body is not read yet.
  std::optional<HttpResponse> precheck(HttpRequest& request) const;
  // True when the stream ended cleanly and the connection may carry the
  // next request.
  template <class Stream>
  asio::awaitable<bool> stream_response(std::shared_ptr<Connection<Stream>> connection, const BeastRequest& request,
                                        HttpResponse response);
  asio::awaitable<HttpResponse> call_app(HttpRequest& request);
  // The request's head; the body is the caller's to add.
  HttpRequest to_request(const BeastRequest& head, const std::string& peer, const std::string& scheme) const;
  bool is_trusted_proxy(std::string_view address) const;
};

void HttpServer::Impl::load_tls() {
  if (!options.ssl_certfile) return;
  asio::ssl::context context(asio::ssl::context::tls_server);
  context.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                      asio::ssl::context::no_sslv3 | asio::ssl::context::single_dh_use);
  SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
  boost::system::error_code ec;
  context.use_certificate_chain_file(options.ssl_certfile->string(), ec);
  if (ec) {
    throw RuntimeError("The TLS certificate file " + options.ssl_certfile->string() +
                       " could not be loaded: " + ec.message() + ".");
  }
  context.use_private_key_file(options.ssl_keyfile->string(), asio::ssl::context::pem, ec);
  if (ec) {
    throw RuntimeError("The TLS key file " + options.ssl_keyfile->string() + " could not be loaded: " +
                       ec.message() + ".");
  }
  if (SSL_CTX_check_private_key(context.native_handle()) != 1) {
    throw RuntimeError("The TLS key file " + options.ssl_keyfile->string() +
                       " does not belong to the certificate " + options.ssl_certfile->string() + ".");
  }
  tls.emplace(std::move(context));
}

void HttpServer::Impl::bind() {
  HeldSockets held;
  try {
    if (options.listen_sockets) {
      held = checked_given_sockets(std::move(*options.listen_sockets), options.host, options.also_hold,
                                     asio::socket_base::max_listen_connections);
      options.listen_sockets.reset();
    } else {
      held = hold_addresses(options.host, options.also_hold, options.port, asio::socket_base::max_listen_connections);
    }
  } catch (const IncompleteSocketSetError&) {
    throw;  // names the missing address and the line that holds it
  } catch (const ListenError& e) {
    // A name says which of its addresses another program holds.
    const bool named = e.address().address != options.host;
    throw RuntimeError("The web server could not listen on " + options.host + " port " + std::to_string(e.port()) +
                       (named ? " (address " + e.address().address + ")" : std::string()) + ": " + e.reason() +
                       ".");
  } catch (const RuntimeError& e) {
    throw RuntimeError(std::string("The web server could not listen on ") + options.host + ": " + e.what());
  }
  for (std::size_t i = 0; i < held.sockets.size(); ++i) {
    boost::system::error_code ec;
    auto& acceptor = acceptors.emplace_back(io);
    acceptor.assign(held.held[i].ipv6 ? tcp::v6() : tcp::v4(), held.sockets[i], ec);
    // For accept_queued(): a synchronous accept on an empty queue returns.
    if (!ec) acceptor.non_blocking(true, ec);
    if (ec) {
      // The acceptors own what they were given; the rest are still ours.
      for (std::size_t rest = acceptor.is_open() ? i + 1 : i; rest < held.sockets.size(); ++rest) {
        ::close(held.sockets[rest]);
      }
      close_acceptors();
      throw RuntimeError("The web server could not listen on " + options.host + " port " +
                         std::to_string(held.port) + ": " + ec.message() + ".");
    }
  }
  bound_port = static_cast<unsigned short>(held.port);
}

void HttpServer::Impl::close_acceptors() {
  boost::system::error_code ignored;
  for (auto& acceptor : acceptors) acceptor.close(ignored);
}

void HttpServer::Impl::shut_down() {
  stopping = true;
  close_acceptors();
  // Copied first: ending a connection erases it from the map later.
  std::vector<std::shared_ptr<ConnectionControl>> open;
  for (auto& [id, control] : connections) open.push_back(control);
  for (auto& control : open) {
    control->signal.emit(asio::cancellation_type::terminal);
    if (control->close) control->close();
  }
}

asio::awaitable<void> HttpServer::Impl::accept_loop(tcp::acceptor& acceptor) {
  auto self = shared_from_this();
  while (!stopping) {
    tcp::endpoint peer;
    auto [ec, socket] = co_await acceptor.async_accept(peer, use_tuple);
    if (stopping || !acceptor.is_open()) co_return;
    if (ec) {
      if (const auto count = accept_failure_report.due()) {
        log()->warn("Accepting a web connection failed: {} ({} time(s) since the last report; reported at most "
                    "once a minute)",
                    ec.message(), *count);
      }
      // Out of descriptors all the same (the daemon's own files took
      // them): a client that is still sending its headers gives one back.
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE) make_room();
      asio::steady_timer pause(io, ACCEPT_RETRY_DELAY);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    spawn_connection(std::move(socket), peer);
    accept_queued(acceptor);
  }
}

void HttpServer::Impl::accept_queued(tcp::acceptor& acceptor) {
  for (std::size_t taken = 0; taken < ACCEPT_BATCH && !stopping; ++taken) {
    boost::system::error_code ec;
    tcp::socket socket(io);
    tcp::endpoint peer;
    acceptor.accept(socket, peer, ec);
    // An empty queue, or a failure the next asynchronous accept reports.
    if (ec) return;
    spawn_connection(std::move(socket), peer);
  }
}

bool HttpServer::Impl::make_room() {
  // A client that keeps us waiting (a slow sender, or idle between
  // requests) goes first; then an open notification stream, which its
  // client opens again; neither is anyone's answer in the making. A
  // connection that has only just arrived goes last: its request is likely
  // on its way, and an assistant that reopens every stream the cap closes
  // would otherwise have each reopening close the person's page before its
  // request is read.
  const auto settled = std::chrono::steady_clock::now() - options.newcomer_grace;
  enum class Kind { kept_waiting, yielding, receiving };
  for (const Kind kind : {Kind::kept_waiting, Kind::yielding, Kind::receiving}) {
    for (auto& [id, control] : connections) {
      if (!control->counted) continue;
      const bool chosen = kind == Kind::yielding
                              ? control->yielding_stream
                              : control->receiving_request &&
                                    (kind == Kind::receiving || control->receiving_since <= settled);
      if (chosen) {
        close_connection(*control);
        return true;
      }
    }
  }
  return false;
}

void HttpServer::Impl::start_receiving(ConnectionControl& control) {
  control.receiving_request = true;
  control.receiving_since = std::chrono::steady_clock::now();
}

void HttpServer::Impl::linger(ConnectionControl& control) {
  control.receiving_request = true;
  control.receiving_since = {};
}

void HttpServer::Impl::close_connection(ConnectionControl& control) {
  control.counted = false;
  --open_connections;
  control.signal.emit(asio::cancellation_type::terminal);
  // Not yet started, it has no close: serve() sees `counted` and ends.
  if (control.close) control.close();
}

void HttpServer::Impl::spawn_connection(tcp::socket socket, const tcp::endpoint& peer) {
  if (open_connections >= max_connections) {
    if (const auto count = at_cap_report.due()) {
      log()->warn("The web server is at its limit of {} open connections: each new one closes the oldest "
                  "connection still sending its request, else the oldest MCP notification stream (a connection "
                  "that has just arrived goes last) ({} time(s) since the last report; reported at most once a "
                  "minute)",
                  max_connections, *count);
    }
    // Every connection is busy with a request or an answer: the newcomer
    // is the one that waits for nothing yet.
    if (!make_room()) {
      boost::system::error_code ignored;
      socket.close(ignored);
      return;
    }
  }
  auto id = next_connection_id++;
  auto control = std::make_shared<ConnectionControl>();
  connections.emplace(id, control);
  ++open_connections;
  auto log_it = log_failure("A web connection");
  // The map entry is dropped from a fresh handler: the signal it owns is
  // still in use by the coroutine that is just completing.
  auto done = [self = shared_from_this(), id, log_it](std::exception_ptr error) {
    log_it(error);
    asio::post(self->io, [self, id] {
      const auto found = self->connections.find(id);
      if (found == self->connections.end()) return;
      if (found->second->counted) --self->open_connections;
      self->connections.erase(found);
    });
  };
  auto slot = control->signal.slot();
  asio::co_spawn(io, serve(std::move(socket), peer, std::move(control)),
                 asio::bind_cancellation_slot(slot, std::move(done)));
}

asio::awaitable<std::optional<std::string>> HttpServer::Impl::judge_connection(const tcp::socket& socket,
                                                                              tcp::endpoint peer) const {
  boost::system::error_code ec;
  const tcp::endpoint local = socket.local_endpoint(ec);
  // Unjudged is refused: a connection nobody can place is nobody's.
  if (ec) co_return "This connection's own address cannot be read: " + ec.message() + ".";
  platform::TcpEnds ends{normalised(local.address()).to_string(), local.port(),
                         normalised(peer.address()).to_string(), peer.port()};
  // The judge, not the server: a worker may finish it after the server is gone.
  auto ask = [judge = options.connection_refusal, ends]() -> std::optional<std::string> {
    try {
      return judge(ends);
    } catch (const std::exception& e) {
      log()->error("Judging the web connection of {} failed: {}", ends.peer_address, e.what());
      return "This connection could not be checked.";
    }
  };
  // Both named: GCC 12 destroys a temporary of a co_await expression twice.
  CallContext context;
  co_return co_await on_workers(*options.connection_judges, std::move(context), std::move(ask));
}

// GCC 12 at -O2 pairs a coroutine frame's class-specific operator new with
// the std::free inside Asio's recycling allocator, which is that operator's
// own counterpart (aligned_new/aligned_delete), and warns of a mismatch
// that is not there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> HttpServer::Impl::serve(tcp::socket socket, tcp::endpoint peer_endpoint,
                                              std::shared_ptr<ConnectionControl> control) {
  auto self = shared_from_this();
  if (stopping || !control->counted) co_return;
  // Judged before anything of it is read; other connections are served
  // while the kernel answers.
  if (options.connection_refusal) {
    control->refusal = co_await judge_connection(socket, peer_endpoint);
    if (stopping || !control->counted) co_return;
  }
  std::string peer = normalised(peer_endpoint.address()).to_string();
  boost::system::error_code ec;
  // A stream's closing chunk is a small write after its data; with Nagle's
  // algorithm it would wait for the client's delayed ACK (tens of ms).
  socket.set_option(tcp::no_delay(true), ec);

  if (!tls) {
    auto connection = std::make_shared<Connection<PlainStream>>(std::move(socket));
    control->close = [weak = std::weak_ptr(connection)] {
      if (auto c = weak.lock()) c->stream.close();
    };
    co_await session(connection, control, std::move(peer), "http");
    co_return;
  }

  auto connection = std::make_shared<Connection<TlsStream>>(std::move(socket), *tls);
  control->close = [weak = std::weak_ptr(connection)] {
    if (auto c = weak.lock()) beast::get_lowest_layer(c->stream).close();
  };
  beast::get_lowest_layer(connection->stream).expires_after(options.read_timeout);
  auto [handshake_ec] = co_await connection->stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
  // Plain HTTP sent to the TLS port, scanners, time-outs: nothing to report.
  if (handshake_ec) {
    log()->debug("TLS handshake with {} failed: {}", peer, handshake_ec.message());
    co_return;
  }
  co_await session(connection, control, std::move(peer), "https");
}

template <class Stream>
asio::awaitable<void> HttpServer::Impl::session(std::shared_ptr<Connection<Stream>> connection,
                                                std::shared_ptr<ConnectionControl> control, std::string peer,
                                                std::string scheme) {
  auto& lowest = beast::get_lowest_layer(connection->stream);
  bool close_quietly = false;  // the peer left or broke the protocol: no TLS goodbye
  while (!stopping) {
    RequestParser parser;
    parser.body_limit(options.body_limit);
    lowest.expires_after(options.read_timeout);
    start_receiving(*control);
    auto [ec, header_bytes] = co_await http::async_read_header(connection->stream, connection->buffer, parser, use_tuple);
    std::optional<HttpRequest> request;
    if (!ec) {
      request = to_request(parser.get(), peer, scheme);
      request->connection_refusal = control->refusal;
    }
    if (!ec && !parser.is_done()) {
      if (auto refusal = precheck(*request)) {
        // The body stays unread, so nothing after it can be framed.
        co_await write_response(*connection, parser.get(), std::move(*refusal), false);
        linger(*control);
        co_await discard_input(*connection);
        break;
      }
      if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        http::response<http::empty_body> proceed{http::status::continue_, parser.get().version()};
        std::tie(ec, std::ignore) = co_await http::async_write(connection->stream, proceed, use_tuple);
      }
      if (!ec) ec = co_await read_body(*connection, parser);
    }
    control->receiving_request = false;

    if (ec == http::error::end_of_stream) break;
    bool malformed = ec && ec.category() == http::make_error_code(http::error::bad_version).category() &&
                     ec != http::error::partial_message;
    if (malformed) {
      // Too large or not HTTP: answer once, then hang up, since the rest of
      // the stream cannot be framed.
      BeastRequest placeholder;
      placeholder.version(11);
      HttpResponse refusal = HttpResponse::text(400, "Bad Request");
      if (ec == http::error::body_limit) refusal = HttpResponse::text(413, "Request body too large");
      if (ec == http::error::header_limit) refusal = HttpResponse::text(431, "Request Header Fields Too Large");
      co_await write_response(*connection, placeholder, std::move(refusal), false);
      linger(*control);
      co_await discard_input(*connection);
      break;
    }
    if (ec) {
      if (ec == beast::error::timeout && request) {
        log()->debug("Closed the connection of {}: its request body arrived slower than {} bytes a second", peer,
                     options.min_body_rate);
      }
      close_quietly = true;  // time-out, reset, cancellation
      break;
    }

    BeastRequest beast_request = parser.release();
    request->body = std::move(beast_request.body());
    HttpResponse response = co_await call_app(*request);
    if (log()->should_log(spdlog::level::debug)) {
      log()->debug("{} {} {}", request->method, loggable_target(request->target), response.status);
    }
    if (response.stream) {
      control->yielding_stream = response.stream_yields;
      const bool reusable = co_await stream_response(connection, beast_request, std::move(response));
      control->yielding_stream = false;
      close_quietly = connection->peer_gone;
      if (!reusable) break;
      continue;
    }
    bool keep_alive = beast_request.keep_alive() && !stopping;
    if (!co_await write_response(*connection, beast_request, std::move(response), keep_alive)) {
      close_quietly = true;
      break;
    }
    if (!keep_alive) break;
  }

  if constexpr (std::is_same_v<Stream, TlsStream>) {
    if (!close_quietly && !stopping) {
      lowest.expires_after(TLS_SHUTDOWN_TIMEOUT);
      co_await connection->stream.async_shutdown(use_tuple);
    }
  } else {
    boost::system::error_code ignored;
    lowest.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }
  lowest.close();
}
#pragma GCC diagnostic pop

HttpRequest HttpServer::Impl::to_request(const BeastRequest& head, const std::string& peer,
                                         const std::string& scheme) const {
  HttpRequest request;
  request.method = std::string(head.method_string());
  for (char& c : request.method) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  request.target = std::string(head.target());
  parse_request_target(request);  // a target not in origin form keeps an empty path: no route matches
  for (const auto& field : head) {
    request.headers.add(std::string(field.name_string()), std::string(field.value()));
  }
  request.peer_address = peer;
  request.scheme = scheme;

  if (!is_trusted_proxy(peer)) return request;
  // Each proxy appends the address it saw; the client is the nearest entry
  // that is not one of our own proxies.
  auto hops = list_items(request.headers.get_all("x-forwarded-for"));
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    if (!it->empty() && (!is_trusted_proxy(*it) || std::next(it) == hops.rend())) {
      request.peer_address = *it;
      break;
    }
  }
  auto protos = list_items(request.headers.get_all("x-forwarded-proto"));
  if (!protos.empty()) {
    std::string original = protos.front();
    for (char& c : original) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (original == "http" || original == "https") request.scheme = original;
  }
  return request;
}

bool HttpServer::Impl::is_trusted_proxy(std::string_view address) const {
  if (proxies.empty()) return false;
  boost::system::error_code ec;
  auto parsed = asio::ip::make_address(address, ec);
  if (ec) return false;
  parsed = normalised(parsed);
  for (const auto& proxy : proxies) {
    if (proxy == parsed) return true;
  }
  return false;
}

std::optional<HttpResponse> HttpServer::Impl::precheck(HttpRequest& request) const {
  if (!options.precheck) return std::nullopt;
  try {
    return options.precheck(request);
  } catch (const std::exception& e) {
    log()->error("Checking the head of {} {} failed: {}", request.method, loggable_target(request.target), e.what());
  }
  return HttpResponse::text(500, "Internal Server Error");
}

template <class Stream>
asio::awaitable<boost::system::error_code> HttpServer::Impl::read_body(Connection<Stream>& connection,
                                                                       RequestParser& parser) {
  using Clock = std::chrono::steady_clock;
  auto& lowest = beast::get_lowest_layer(connection.stream);
  // Each byte buys this much more time, banked up to the grace only, so a
  // burst followed by a stall buys no more than the grace.
  const Clock::duration per_byte =
      std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) /
      static_cast<Clock::rep>(std::max<std::size_t>(1, options.min_body_rate));
  auto deadline = Clock::now() + options.body_grace;
  while (!parser.is_done()) {
    lowest.expires_at(deadline);
    auto [ec, consumed] = co_await http::async_read_some(connection.stream, connection.buffer, parser, use_tuple);
    if (ec) co_return ec;
    deadline = std::min(deadline + per_byte * static_cast<Clock::rep>(consumed), Clock::now() + options.body_grace);
  }
  co_return boost::system::error_code{};
}

asio::awaitable<HttpResponse> HttpServer::Impl::call_app(HttpRequest& request) {
  try {
    co_return co_await app(request);
  } catch (const boost::system::system_error& e) {
    if (!is_cancellation(e.code())) {
      log()->error("{} {} failed: {}", request.method, loggable_target(request.target), e.what());
    }
  } catch (const std::exception& e) {
    log()->error("{} {} failed: {}", request.method, loggable_target(request.target), e.what());
  }
  co_return HttpResponse::text(500, "Internal Server Error");
}

namespace {

// The status line and header fields of `response`, or none when a header
// could split the response.
template <class Body>
bool fill_head(http::response<Body>& out, const HttpResponse& response, std::string_view target) {
  out.result(static_cast<unsigned>(response.status));
  for (const auto& [name, value] : response.headers.fields()) {
    if (is_unsafe_field(name) || is_unsafe_field(value)) {
      log()->error("The response to {} carried a header with a line break; answering 500 instead.",
                   loggable_target(target));
      return false;
    }
    out.insert(name, value);
  }
  return true;
}

}  // namespace

template <class Stream>
asio::awaitable<bool> HttpServer::Impl::write_response(Connection<Stream>& connection, const BeastRequest& request,
                                                       HttpResponse response, bool keep_alive) {
  http::response<http::string_body> out{http::status::ok, request.version()};
  if (!fill_head(out, response, request.target())) {
    out = http::response<http::string_body>{http::status::internal_server_error, request.version()};
    response = HttpResponse::text(500, "Internal Server Error");
    fill_head(out, response, request.target());
  }
  out.keep_alive(keep_alive);
  if (request.method() == http::verb::head) {
    out.content_length(response.body.size());
  } else {
    out.body() = std::move(response.body);
    out.prepare_payload();
  }
  beast::get_lowest_layer(connection.stream).expires_after(options.read_timeout);
  auto [ec, written] = co_await http::async_write(connection.stream, out, use_tuple);
  co_return !ec;
}

template <class Stream>
asio::awaitable<bool> HttpServer::Impl::stream_response(std::shared_ptr<Connection<Stream>> connection,
                                                        const BeastRequest& request, HttpResponse response) {
  http::response<http::empty_body> out{http::status::ok, request.version()};
  if (!fill_head(out, response, request.target())) {
    co_await write_response(*connection, request, HttpResponse::text(500, "Internal Server Error"), false);
    co_return false;
  }
  // HTTP/1.0 has no chunks: the body then simply runs until we close. A
  // chunked body ends by itself, so the connection can carry the client's
  // next request (an MCP client posts every message as such a stream).
  bool chunked = request.version() >= 11;
  bool keep_alive = chunked && request.keep_alive() && !stopping;
  out.keep_alive(keep_alive);
  if (chunked) out.chunked(true);
  auto& lowest = beast::get_lowest_layer(connection->stream);
  ChunkSink<Stream> sink(connection, chunked, options.read_timeout);
  if (response.head_with_first_write) {
    std::ostringstream head;
    head << out.base();
    sink.hold_head(std::move(head).str());
  } else {
    http::response_serializer<http::empty_body> serializer{out};
    lowest.expires_after(options.read_timeout);
    auto [ec, written] = co_await http::async_write_header(connection->stream, serializer, use_tuple);
    if (ec) co_return false;
  }

  lowest.expires_never();
  watch_for_disconnect(connection);
  auto stream = std::move(response.stream);
  try {
    co_await stream(sink);
  } catch (const boost::system::system_error& e) {
    if (!is_cancellation(e.code()))
      log()->error("The stream of {} failed: {}", loggable_target(request.target()), e.what());
  } catch (const std::exception& e) {
    log()->error("The stream of {} failed: {}", loggable_target(request.target()), e.what());
  }
  // The stream is over; a client leaving later concerns no one.
  connection->on_peer_gone = nullptr;
  const bool ended = !stopping && co_await sink.finish();
  if (!keep_alive || !ended || stopping) co_return false;
  co_await end_watch(*connection);
  co_return !connection->peer_gone && !connection->overflowed && !stopping;
}

HttpServer::HttpServer(asio::io_context& io, HttpHandler app, HttpServerOptions options)
    : impl_(std::make_shared<Impl>(io, std::move(app), std::move(options))) {}

HttpServer::~HttpServer() = default;

void HttpServer::start() {
  impl_->load_tls();
  impl_->bind();
  for (auto& acceptor : impl_->acceptors) {
    asio::co_spawn(impl_->io, impl_->accept_loop(acceptor), log_failure("The web server's accept loop"));
  }
}

void HttpServer::stop() {
  asio::post(impl_->io, [impl = impl_] { impl->shut_down(); });
}

unsigned short HttpServer::port() const { return impl_->bound_port; }

}  // namespace corvane::web
