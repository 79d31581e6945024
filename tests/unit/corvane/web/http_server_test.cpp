// The transport over real loopback sockets: what becomes of a connection once
// a streamed (chunked) answer has ended, including a request the client sent
// while the stream was still running.
#include "corvane/web/http_server.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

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

// "/stream" answers as an event stream; any other path as "plain <path>".
asio::awaitable<HttpResponse> serve(HttpRequest& request) {
  if (request.path != "/stream") co_return HttpResponse::text(200, "plain " + request.path);
  HttpResponse response;
  response.headers.set("Content-Type", "text/event-stream");
  response.stream = [](EventSink& sink) { return two_frames(sink); };
  co_return response;
}

// A plain blocking client with a receive time-out, so a server that never
// answers fails the test instead of hanging it.
class Client {
 public:
  explicit Client(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  void send(const std::string& text) { ASSERT_EQ(::send(fd_, text.data(), text.size(), 0), ssize_t(text.size())); }
  // Reads until `text` has arrived; false when the server closed or went
  // quiet first.
  bool read_until(const std::string& text) {
    while (received_.find(text) == std::string::npos) {
      if (receive() <= 0) return false;
    }
    return true;
  }
  // True when the server closes the connection without sending more.
  bool closed_by_server() { return receive() == 0; }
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

}  // namespace
}  // namespace corvane::web
