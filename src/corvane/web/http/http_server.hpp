// The HTTP/1.1 transport: holds every address of its host (both loopbacks
// for "localhost", so no other program can take the one a client resolves
// the name to) with one port, plain or TLS, runs a coroutine per connection on the caller's io_context, turns each request
// into an HttpRequest for the application and writes its HttpResponse back,
// streaming ones chunk by chunk. An open stream is a suspended coroutine,
// never a thread. Forwarded headers are believed only from the configured
// proxies. Routing, security headers and sessions belong to the layers above.
//
// Request headers past Beast's limit (8 KiB) answer 431; a body past
// `body_limit` answers 413. A request's head is judged before its body is
// read (`precheck`), and a body takes memory as its bytes arrive, never for
// the length it announces; a body that arrives slower than a floor rate
// closes its connection. Connections are capped below the descriptor limit,
// so slow clients can never starve the daemon of descriptors; the cap, and
// a failing accept, are logged at most once a minute.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/net/held_addresses.hpp"
#include "corvane/platform/peer_account.hpp"
#include "corvane/web/http/http_message.hpp"

namespace boost::asio {
class io_context;
}

namespace corvane {
class WorkerPool;
}

namespace corvane::web {

struct HttpServerOptions {
  // An address, or a name whose every address is held (held_addresses.hpp).
  std::string host = "127.0.0.1";
  // Other names clients reach this listener by (org mode's issuer host):
  // each of their addresses on this machine is held as well.
  std::vector<std::string> also_hold;
  unsigned short port = 0;  // 0: any free port, see HttpServer::port()
  // Listening sockets given from elsewhere (socket activation), which the
  // server takes over instead of binding `port`. They must hold every
  // address of `host`: start() refuses a set that leaves one to anyone.
  std::optional<HeldSockets> listen_sockets;
  // Both or neither: with both the server speaks only TLS.
  std::optional<std::filesystem::path> ssl_certfile;
  std::optional<std::filesystem::path> ssl_keyfile;
  // Peer addresses whose X-Forwarded-For and X-Forwarded-Proto are honoured;
  // from every other peer those headers are ignored.
  std::vector<std::string> trusted_proxies;
  std::size_t body_limit = 1024 * 1024;
  // Run on the head of every request that announces a body, before any of
  // the body is read (the Host allowlist, a bearer token): a refusal is sent
  // and the connection closed. Empty: every body is read.
  HttpPrecheck precheck;
  // Run once on each accepted connection, before anything of it is read
  // (local mode: whether the connection belongs to the person's account).
  // A reason is kept on every request of the connection
  // (HttpRequest::connection_refusal) for the request layers to refuse.
  // Empty: no connection is judged. It may block (the kernel's socket
  // table), so it runs on `connection_judges`, never on the loop; the pool
  // must outlive the server's loop, and is required with a judge.
  std::function<std::optional<std::string>(const platform::TcpEnds&)> connection_refusal;
  WorkerPool* connection_judges = nullptr;
  // A body may pause for up to `body_grace`; beyond that it must keep up an
  // average of `min_body_rate` bytes a second, or its connection is closed.
  std::size_t min_body_rate = 4096;
  std::chrono::steady_clock::duration body_grace = std::chrono::seconds(10);
  // The most connections open at once; 0 takes the process's descriptor
  // limit less a reserve for the daemon's own files and sockets. Past it,
  // each new connection closes the oldest one still sending its request,
  // else the oldest stream that yields (HttpResponse::stream_yields), else
  // is closed itself; a connection that has waited for its request less
  // than `newcomer_grace` goes only after every yielding stream.
  std::size_t max_connections = 0;
  std::chrono::steady_clock::duration newcomer_grace = std::chrono::seconds(5);
  // Deadline for reading one request's head (and the TLS handshake), and
  // for writing one response or one streamed chunk.
  std::chrono::steady_clock::duration read_timeout = std::chrono::seconds(30);
};

class HttpServer {
 public:
  // Throws InvalidValueError for a trusted proxy that is not an IP address
  // or for only one of the two TLS files.
  HttpServer(boost::asio::io_context& io, HttpHandler app, HttpServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Loads the TLS files, binds, listens and queues the accept loops on the
  // io_context (which may run already or later). Throws RuntimeError when
  // an address of the host cannot be held (naming it and the port) or a TLS
  // file cannot be used.
  void start();
  // Closes the listening socket and cancels every open connection. Safe
  // from any thread; the work happens on the io_context.
  void stop();
  // The bound port, 0 before start().
  unsigned short port() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::web
