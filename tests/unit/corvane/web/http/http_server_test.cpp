// The transport over real loopback sockets: what becomes of a connection once
// a streamed (chunked) answer has ended, including a request the client sent
// while the stream was still running.
#include "corvane/web/http/http_server.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "corvane/web/http/connection_limits.hpp"
#include "fakes/test_certificate.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "test_support.hpp"

namespace corvane::web {
namespace {

namespace asio = boost::asio;

// Two event frames with a pause between them, so a client can send while
// the stream runs.
asio::awaitable<void> two_frames(EventSink& sink) {
  co_await sink.write("data: one\n\n");
  asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(150));
  co_await pause.async_wait(asio::use_awaitable);
  co_await sink.write("data: two\n\n");
}

// Where a held-head stream waits until the test lets it write.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  asio::steady_timer* timer = nullptr;  // set while the stream waits
};
Gate& gate() {
  static Gate instance;
  return instance;
}

// Two frames written together, once the test opens the gate.
asio::awaitable<void> gated_frames(EventSink& sink) {
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  {
    std::lock_guard lock(gate().mutex);
    gate().timer = &timer;
  }
  gate().changed.notify_all();
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  const std::vector<std::string_view> frames = {"data: a\n\n", "data: b\n\n"};
  co_await sink.write_together(frames);
}

asio::awaitable<void> no_frames(EventSink&) { co_return; }

// "/stream" answers as an event stream; "/held" and "/held-empty" as streams
// whose head waits for their first write; any other path as "plain <path>".
asio::awaitable<HttpResponse> serve(HttpRequest& request) {
  HttpResponse response;
  response.headers.set("Content-Type", "text/event-stream");
  if (request.path == "/stream") {
    response.stream = [](EventSink& sink) { return two_frames(sink); };
  } else if (request.path == "/held") {
    response.head_with_first_write = true;
    response.stream = [](EventSink& sink) { return gated_frames(sink); };
  } else if (request.path == "/held-empty") {
    response.head_with_first_write = true;
    response.stream = [](EventSink& sink) { return no_frames(sink); };
  } else {
    co_return HttpResponse::text(200, "plain " + request.path);
  }
  co_return response;
}

// A plain blocking client with a receive time-out, so a server that never
// answers fails the test instead of hanging it.
class Client {
 public:
  explicit Client(unsigned short port, int timeout_seconds = 5) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{timeout_seconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  void send(const std::string& text) {
    ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size()));
  }
  // Sends what it can; false once the server has hung up.
  bool try_send(const std::string& text) {
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
  }
  // True when the server has ended the connection by now (looks without
  // waiting; what it sent before is kept).
  bool ended_already() {
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      received_.append(buffer, static_cast<std::size_t>(n));
      return ended_already();
    }
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
  // Reads until `text` has arrived; false when the server closed or went
  // quiet first.
  bool read_until(const std::string& text) {
    while (received_.find(text) == std::string::npos) {
      if (receive() <= 0) return false;
    }
    return true;
  }
  // True when nothing has arrived yet (looks without waiting).
  bool nothing_arrived() const {
    char byte;
    return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  // True when the server closes the connection without sending more.
  bool closed_by_server() { return receive() == 0; }
  // True when the server ended the connection, by closing it or by a reset
  // (a close with the client's bytes still unread).
  bool ended_by_server() {
    const ssize_t n = receive();
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
  const std::string& received() const { return received_; }

 private:
  ssize_t receive() {
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n > 0) received_.append(buffer, static_cast<std::size_t>(n));
    return n;
  }

  int fd_;
  bool connected_ = false;
  std::string received_;
};

class HttpServerTest : public ::testing::Test {
 protected:
  HttpServerTest() {
    server_.start();
    loop_ = std::thread([this] { io_.run(); });
  }
  ~HttpServerTest() override {
    server_.stop();
    loop_.join();
  }

  unsigned short port() const { return server_.port(); }

  asio::io_context io_{1};
  HttpServer server_{io_, serve, HttpServerOptions{}};
  std::thread loop_;
};

const std::string END_OF_STREAM = "data: two\n\n\r\n0\r\n\r\n";

TEST_F(HttpServerTest, AFinishedStreamLeavesTheConnectionOpenOnlyWhereHttpAllows) {
  struct Case {
    std::string name;
    std::string request;
    std::string stream_end;  // what the stream's last bytes are
    bool reusable;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1", "GET /stream HTTP/1.1\r\nHost: localhost\r\n\r\n", END_OF_STREAM, true},
      {"Connection: close", "GET /stream HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", END_OF_STREAM,
       false},
      // No chunks in HTTP/1.0: only closing the connection ends the body.
      {"HTTP/1.0", "GET /stream HTTP/1.0\r\nHost: localhost\r\n\r\n", "data: two\n\n", false},
      // A held head still goes out when the stream writes nothing.
      {"held head, no frames", "GET /held-empty HTTP/1.1\r\nHost: localhost\r\n\r\n",
       "text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", true},
      {"held head, no frames, HTTP/1.0", "GET /held-empty HTTP/1.0\r\nHost: localhost\r\n\r\n",
       "text/event-stream\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port());
    ASSERT_TRUE(client.connected());
    client.send(c.request);
    ASSERT_TRUE(client.read_until(c.stream_end)) << client.received();
    if (c.reusable) {
      EXPECT_EQ(client.received().find("Connection: close"), std::string::npos);
      client.send("GET /after HTTP/1.1\r\nHost: localhost\r\n\r\n");
      EXPECT_TRUE(client.read_until("plain /after")) << client.received();
    } else {
      EXPECT_TRUE(client.closed_by_server()) << client.received();
    }
  }
}

TEST_F(HttpServerTest, ARequestSentDuringAStreamIsAnsweredAfterIt) {
  Client client(port());
  ASSERT_TRUE(client.connected());
  client.send("GET /stream HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ASSERT_TRUE(client.read_until("data: one"));
  // Arrives while the stream waits, so the read watching for a gone client
  // is the one that receives it.
  client.send("GET /next HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ASSERT_TRUE(client.read_until("plain /next")) << client.received();
  const std::string& received = client.received();
  const auto stream_end = received.find(END_OF_STREAM);
  ASSERT_NE(stream_end, std::string::npos) << received;
  EXPECT_LT(stream_end, received.find("HTTP/1.1 200", stream_end));
}

TEST_F(HttpServerTest, AHeldHeadGoesOutWithTheFirstFramesAsOneChunk) {
  Client client(port());
  ASSERT_TRUE(client.connected());
  client.send("GET /held HTTP/1.1\r\nHost: localhost\r\n\r\n");
  asio::steady_timer* timer = nullptr;
  {
    std::unique_lock lock(gate().mutex);
    ASSERT_TRUE(gate().changed.wait_for(lock, std::chrono::seconds(30), [] { return gate().timer != nullptr; }));
    timer = std::exchange(gate().timer, nullptr);
  }
  // The stream runs and has written nothing: neither has the server.
  EXPECT_TRUE(client.nothing_arrived());
  asio::post(io_, [timer] { timer->cancel(); });
  ASSERT_TRUE(client.read_until("0\r\n\r\n")) << client.received();
  const std::string& received = client.received();
  EXPECT_EQ(received.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << received;
  const std::string body = received.substr(received.find("\r\n\r\n") + 4);
  EXPECT_EQ(body, "12\r\ndata: a\n\ndata: b\n\n\r\n0\r\n\r\n");
}

// Over TLS the sink's gathered writes go through the TLS stream, and the
// watch for a leaving client is a read of its own.
TEST(HttpServerTls, StreamsEndWholeAndTheConnectionCarriesOn) {
  corvane::testing::TempDir dir;
  const auto identity = fakes::make_test_tls_identity();
  corvane::testing::write_file(dir / "cert.pem", identity.certificate_pem);
  corvane::testing::write_file(dir / "key.pem", identity.private_key_pem);
  HttpServerOptions options;
  options.ssl_certfile = dir / "cert.pem";
  options.ssl_keyfile = dir / "key.pem";
  asio::io_context io{1};
  HttpServer server{io, serve, options};
  server.start();
  std::thread loop([&io] { io.run(); });

  asio::io_context client_io;
  asio::ssl::context context(asio::ssl::context::tls_client);
  context.load_verify_file((dir / "cert.pem").string());
  context.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<asio::ip::tcp::socket> stream(client_io, context);
  stream.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), server.port()});
  stream.handshake(asio::ssl::stream_base::client);
  std::string received;
  // Sends `request` and reads until `end` has arrived after what came before.
  auto exchange = [&](const std::string& request, const std::string& end) {
    const std::size_t from = received.size();
    asio::write(stream, asio::buffer(request));
    bool done = false;
    std::function<void()> read_more = [&] {
      if (received.find(end, from) != std::string::npos) {
        done = true;
        return;
      }
      auto buffer = std::make_shared<std::array<char, 4096>>();
      stream.async_read_some(asio::buffer(*buffer), [&, buffer](boost::system::error_code ec, std::size_t n) {
        received.append(buffer->data(), n);
        if (!ec) read_more();
      });
    };
    read_more();
    client_io.restart();
    client_io.run_for(std::chrono::seconds(30));
    return done;
  };
  ASSERT_TRUE(exchange("GET /held-empty HTTP/1.1\r\nHost: localhost\r\n\r\n", "\r\n\r\n0\r\n\r\n")) << received;
  EXPECT_EQ(received.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << received;
  ASSERT_TRUE(exchange("GET /stream HTTP/1.1\r\nHost: localhost\r\n\r\n", END_OF_STREAM)) << received;
  EXPECT_NE(received.find("b\r\ndata: one\n\n\r\n"), std::string::npos) << received;
  ASSERT_TRUE(exchange("GET /after HTTP/1.1\r\nHost: localhost\r\n\r\n", "plain /after")) << received;

  server.stop();
  loop.join();
}

TEST_F(HttpServerTest, OversizedRequestHeadersAnswer431) {
  std::string many_headers;
  for (int i = 0; i < 10'000; ++i) many_headers += "X-H" + std::to_string(i) + ": 1\r\n";
  struct Case {
    std::string name;
    std::string headers;
    std::string status_line;
  };
  const std::vector<Case> cases = {
      {"one huge value", "X-Big: " + std::string(1024 * 1024, 'a') + "\r\n", "HTTP/1.1 431 "},
      {"ten thousand fields", many_headers, "HTTP/1.1 431 "},
      {"an ordinary request", "X-Small: 1\r\n", "HTTP/1.1 200 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port());
    ASSERT_TRUE(client.connected());
    // The server answers once it has seen too much, and reads the rest
    // before it hangs up, so the answer is not lost to a reset.
    client.send("GET /x HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" + c.headers + "\r\n");
    ASSERT_TRUE(client.read_until("\r\n")) << client.received().substr(0, 200);
    EXPECT_EQ(client.received().substr(0, c.status_line.size()), c.status_line);
  }
}

TEST(HttpServerCap, TheDefaultCapLeavesRoomBelowTheDescriptorLimit) {
  struct Case {
    std::size_t limit;
    std::size_t cap;
  };
  for (const Case c : {Case{1024, 768}, Case{65536, 65280}, Case{256, 192}, Case{8, 6}, Case{1, 1}}) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(connection_cap_for(c.limit), c.cap);
  }
  EXPECT_EQ(connection_cap(5), 5u);
  EXPECT_GT(connection_cap(0), 0u);
}

TEST(HttpServerCap, AConditionIsReportedAtOnceThenAtMostOncePerInterval) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  ThrottledReport report(std::chrono::minutes(1), [&now] { return now; });
  EXPECT_EQ(report.due(), std::optional<std::size_t>(1));
  for (int i = 0; i < 500; ++i) {
    now += std::chrono::milliseconds(100);
    EXPECT_EQ(report.due(), std::nullopt) << i;  // 50 seconds in all
  }
  now += std::chrono::seconds(10);
  EXPECT_EQ(report.due(), std::optional<std::size_t>(501));
  EXPECT_EQ(report.due(), std::nullopt);
}

// Past the cap, the oldest connection still sending its headers is closed
// for each new one, which is served; the condition is logged once.
TEST(HttpServerCap, SlowClientsPastTheCapGiveWayToNewOnes) {
  testing::LogCapture log;
  asio::io_context io{1};
  HttpServerOptions options;
  options.max_connections = 3;
  HttpServer server(io, serve, options);
  server.start();
  std::thread loop([&io] { io.run(); });

  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(std::make_unique<Client>(server.port()));
    ASSERT_TRUE(slow.back()->connected());
    slow.back()->send("GET /slow HTTP/1.1\r\nHost: loc");  // and nothing more
  }
  // Each stays open after its answer, so every newcomer finds the cap reached.
  std::vector<std::unique_ptr<Client>> fresh;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    fresh.push_back(std::make_unique<Client>(server.port()));
    ASSERT_TRUE(fresh.back()->connected());
    fresh.back()->send("GET /fresh HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_TRUE(fresh.back()->read_until("plain /fresh")) << fresh.back()->received();
    // Accepted in order, so the slow clients go oldest first.
    EXPECT_TRUE(slow[static_cast<std::size_t>(i)]->ended_by_server());
  }
  // Now the oldest waiting for headers is a served client between requests.
  Client last(server.port());
  last.send("GET /last HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_TRUE(last.read_until("plain /last")) << last.received();
  EXPECT_TRUE(fresh[0]->ended_by_server());

  std::size_t reports = 0;
  for (const auto& line : log.lines()) {
    if (line.find("at its limit of 3 open connections") != std::string::npos) ++reports;
  }
  EXPECT_EQ(reports, 1u);
  server.stop();
  loop.join();
}

// ---- request bodies ----

// Streams that wait until their connection is closed: one its client would
// open again, and one that is somebody's answer in the making.
asio::awaitable<void> until_closed(EventSink& sink) {
  co_await sink.write("data: open\n\n");
  asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
}

// What the body tests serve: "/echo" counts the body it got, "/yield" and
// "/hold" open streams; the rest as serve().
struct BodyApp {
  std::mutex mutex;
  std::vector<std::string> served;  // path of every request the handler saw
  std::size_t prechecked = 0;

  HttpHandler handler() {
    return [this](HttpRequest& request) -> asio::awaitable<HttpResponse> {
      {
        std::lock_guard lock(mutex);
        served.push_back(request.path);
      }
      if (request.path == "/echo" || request.path == "/refused") {
        co_return HttpResponse::text(200, "got " + std::to_string(request.body.size()) + " bytes");
      }
      if (request.path == "/yield" || request.path == "/hold") {
        HttpResponse response;
        response.headers.set("Content-Type", "text/event-stream");
        response.stream_yields = request.path == "/yield";
        response.stream = [](EventSink& sink) { return until_closed(sink); };
        co_return response;
      }
      co_return co_await serve(request);
    };
  }
  HttpPrecheck precheck() {
    return [this](HttpRequest& request) -> std::optional<HttpResponse> {
      std::lock_guard lock(mutex);
      ++prechecked;
      if (request.path == "/refused") return HttpResponse::text(401, "no token");
      return std::nullopt;
    };
  }
  std::size_t times_served(const std::string& path) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count(served.begin(), served.end(), path));
  }
  std::size_t prechecks() {
    std::lock_guard lock(mutex);
    return prechecked;
  }
};

// One server over a BodyApp, on a loop thread of its own.
class BodyServer {
 public:
  explicit BodyServer(HttpServerOptions options) {
    options.precheck = app.precheck();
    server_ = std::make_unique<HttpServer>(io_, app.handler(), std::move(options));
    server_->start();
    loop_ = std::thread([this] { io_.run(); });
  }
  ~BodyServer() {
    server_->stop();
    loop_.join();
  }
  unsigned short port() const { return server_->port(); }

  BodyApp app;

 private:
  asio::io_context io_{1};
  std::unique_ptr<HttpServer> server_;
  std::thread loop_;
};

std::string post_head(const std::string& path, std::size_t length, const std::string& extra = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(length) + "\r\n" + extra +
         "\r\n";
}

// A refused head is answered before its body is read, and the connection
// closes (the unread body cannot be framed); the check runs only where a
// body is announced.
TEST(HttpServerBodies, TheHeadIsJudgedBeforeTheBodyIsRead) {
  BodyServer server{HttpServerOptions{}};
  struct Case {
    const char* name;
    std::string sent;   // all the client sends
    std::string reply;  // what arrives first
    bool closes;
  };
  const std::vector<Case> cases = {
      {"a megabyte announced, none sent", post_head("/refused", 1'000'000), "HTTP/1.1 401 ", true},
      {"waiting for 100-continue", post_head("/refused", 1'000'000, "Expect: 100-continue\r\n"), "HTTP/1.1 401 ",
       true},
      {"no body: the handler decides", "GET /refused HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 200 ", false},
      {"an accepted head", post_head("/echo", 5) + "hello", "HTTP/1.1 200 ", false},
      {"an accepted head, 100-continue", post_head("/echo", 5, "Expect: 100-continue\r\n"), "HTTP/1.1 100 ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.port(), 30);
    ASSERT_TRUE(client.connected());
    client.send(c.sent);
    ASSERT_TRUE(client.read_until("\r\n\r\n")) << client.received();
    EXPECT_EQ(client.received().substr(0, std::string(c.reply).size()), c.reply) << client.received();
    if (c.closes) {
      EXPECT_NE(client.received().find("Connection: close"), std::string::npos) << client.received();
      EXPECT_TRUE(client.ended_by_server());
    }
  }
  // The 100-continue client sends its body once told to.
  Client waiting(server.port(), 30);
  waiting.send(post_head("/echo", 5, "Expect: 100-continue\r\n"));
  ASSERT_TRUE(waiting.read_until("HTTP/1.1 100 Continue\r\n\r\n")) << waiting.received();
  waiting.send("hello");
  EXPECT_TRUE(waiting.read_until("got 5 bytes")) << waiting.received();

  EXPECT_EQ(server.app.times_served("/refused"), 1u) << "only the bodiless request reached the handler";
  EXPECT_EQ(server.app.prechecks(), 5u) << "only requests announcing a body are prechecked";
}

// A body must keep arriving: a stall past the grace, or a trickle below the
// floor once the grace is spent, closes the connection; a steady body of
// any length is served.
TEST(HttpServerBodies, ABodySlowerThanTheFloorClosesItsConnection) {
  HttpServerOptions options;
  options.min_body_rate = 1000;
  options.body_grace = std::chrono::seconds(2);
  // Shorter than the steady body takes: a body is held to the floor, not to
  // the deadline of the request's head.
  options.read_timeout = std::chrono::seconds(1);
  BodyServer server{options};
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    std::size_t piece;    // bytes per send
    milliseconds pause;   // between sends
    std::size_t total;    // the announced body
    bool served;
  };
  const std::vector<Case> cases = {
      {"stalls after one byte", 1, milliseconds(60'000), 10, false},
      {"trickles at 100 bytes a second", 10, milliseconds(100), 1000, false},
      {"keeps up 20,000 bytes a second", 2000, milliseconds(100), 60'000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.port(), 60);
    ASSERT_TRUE(client.connected());
    client.send(post_head("/echo", c.total));
    const auto started = std::chrono::steady_clock::now();
    std::size_t sent = 0;
    bool ended = false;
    while (sent < c.total && !ended) {
      if (!client.try_send(std::string(c.piece, 'x'))) break;
      sent += c.piece;
      // Waits for the pause or for the server to hang up, whichever is first.
      const auto until = std::chrono::steady_clock::now() + c.pause;
      while (!(ended = client.ended_already()) && std::chrono::steady_clock::now() < until && sent < c.total) {
        std::this_thread::sleep_for(milliseconds(10));
      }
    }
    if (c.served) {
      EXPECT_TRUE(client.read_until("got " + std::to_string(c.total) + " bytes")) << client.received();
    } else {
      EXPECT_TRUE(ended || client.ended_by_server());
      EXPECT_LT(sent, c.total) << "the whole body went through";
      EXPECT_GE(std::chrono::steady_clock::now() - started, options.body_grace) << "closed before the grace";
    }
  }
  EXPECT_EQ(server.app.times_served("/echo"), 1u);
}

// At the cap a newcomer closes the oldest connection that has kept the
// server waiting for its request, else the oldest stream that yields, else
// the oldest one still sending; a stream that is someone's answer is never
// closed for it. One that has only just arrived outlasts the yielding
// streams: an assistant reopening each stream the cap closes must not close
// the person's page before its request is read.
TEST(HttpServerCap, ANewcomerClosesASlowSenderOrAYieldingStreamButNoAnswer) {
  const std::string body = post_head("/echo", 100) + "x";
  const std::string yield = "GET /yield HTTP/1.1\r\nHost: localhost\r\n\r\n";
  const std::string hold = "GET /hold HTTP/1.1\r\nHost: localhost\r\n\r\n";
  const std::string head_on_its_way = "GET /page HTTP/1.1\r\nHost: loc";
  using std::chrono::minutes;
  using std::chrono::seconds;
  struct Case {
    const char* name;
    std::array<std::string, 3> openings;  // what the three first clients send, in order
    std::chrono::steady_clock::duration newcomer_grace;
    int closed;  // the one that gives way; -1: the newcomer is refused
  };
  const std::vector<Case> cases = {
      {"sending bodies, all just arrived", {body, body, body}, minutes(5), 0},
      {"sending bodies, all kept waiting", {body, body, body}, seconds(0), 0},
      {"yielding streams", {yield, yield, yield}, minutes(5), 0},
      {"answers in the making", {hold, hold, hold}, minutes(5), -1},
      {"one just arrived outlasts the streams", {head_on_its_way, yield, yield}, minutes(5), 1},
      {"one kept waiting goes before the streams", {yield, body, yield}, seconds(0), 1},
      {"only the answers are not closed", {hold, head_on_its_way, hold}, minutes(5), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServerOptions options;
    options.max_connections = 3;
    options.body_grace = minutes(5);  // the slow senders stay until the cap closes them
    options.newcomer_grace = c.newcomer_grace;
    BodyServer server{options};
    std::vector<std::unique_ptr<Client>> first;
    std::size_t bodies = 0;
    for (const std::string& opening : c.openings) {
      first.push_back(std::make_unique<Client>(server.port(), 30));
      ASSERT_TRUE(first.back()->connected());
      first.back()->send(opening);
      if (opening == body) ++bodies;
      // A stream is open once it has written; the others are accepted, in
      // order, before any later client.
      if (opening == yield || opening == hold) {
        ASSERT_TRUE(first.back()->read_until("data: open")) << first.back()->received();
      }
    }
    // Each body sender has been judged by its head (and so is reading its
    // body) once the precheck has seen them all.
    const auto deadline = std::chrono::steady_clock::now() + seconds(30);
    while (server.app.prechecks() < bodies && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(server.app.prechecks(), bodies);

    Client newcomer(server.port(), 30);
    newcomer.send("GET /fresh HTTP/1.1\r\nHost: localhost\r\n\r\n");
    if (c.closed >= 0) {
      EXPECT_TRUE(newcomer.read_until("plain /fresh")) << newcomer.received();
      EXPECT_TRUE(first[static_cast<std::size_t>(c.closed)]->ended_by_server()) << "the one that gave way";
    } else {
      EXPECT_TRUE(newcomer.ended_by_server());
      EXPECT_EQ(newcomer.received(), "");
    }
    for (int i = 0; i < 3; ++i) {
      if (i == c.closed) continue;
      EXPECT_FALSE(first[static_cast<std::size_t>(i)]->ended_already()) << i;
    }
  }
}

}  // namespace
}  // namespace corvane::web
