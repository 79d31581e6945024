// A tiny HTTP/1.1 server on 127.0.0.1 for tests of HTTP clients: one thread,
// one connection at a time, every reply closes its connection. A handler
// turns each recorded request into a reply; tests read the requests back.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../../support/http_wire.hpp"
#include "test_support.hpp"

namespace corvane::testing {

// Proxy variables from the environment would send loopback traffic elsewhere.
struct ScopedNoProxy {
  ScopedEnv http{"http_proxy", std::nullopt};
  ScopedEnv https{"https_proxy", std::nullopt};
  ScopedEnv upper_https{"HTTPS_PROXY", std::nullopt};
  ScopedEnv all{"all_proxy", std::nullopt};
  ScopedEnv upper_all{"ALL_PROXY", std::nullopt};
};

// The handler runs on the server's thread while tests call the public methods from their own.
// Whatever it captures must therefore allow use from both threads and outlive the server.
class LoopbackHttpServer {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };
  struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string body{};
    // Held back this long before answering (time-out tests).
    std::chrono::milliseconds delay{0};
  };
  using Handler = std::function<Reply(const Request&)>;

  // The socket is listening before the constructor returns, so a client can connect at once.
  // listener_ and port_ are set before the thread starts and need no lock.
  explicit LoopbackHttpServer(Handler handler) : handler_(std::move(handler)) {
    const LoopbackListener listener = listen_on_loopback("LoopbackHttpServer");
    listener_ = listener.fd;
    port_ = listener.port;
    thread_ = std::thread([this] { run(); });
  }

  // The thread is joined before the socket is closed. Closing first could leave it polling a
  // descriptor number that the system has already given to something else.
  ~LoopbackHttpServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

  // The thread holds `this`, so the object must stay where it was built.
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // A request already being answered keeps the handler it copied; the new one serves those
  // recorded later.
  void set_handler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }

 private:
  void run() {
    while (!stop_) {
      pollfd descriptor{listener_, POLLIN, 0};
      // The 20 ms limit is how long an idle server takes to notice stop_. A time-out and an error
      // both lead back to that check.
      if (::poll(&descriptor, 1, 20) <= 0) continue;
      const int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) continue;
      serve(connection);
      ::close(connection);
    }
  }

  // Reads until the headers and the Content-Length body are in, or the peer
  // stops sending. False when nothing arrived in time.
  bool read_request(int connection, std::string& data, std::size_t& header_end) {
    // One deadline covers the whole request, since a silent client would otherwise hold the only
    // thread. The condition passed on also ends when stop_ is set.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    return read_http_request(
        socket_reader(connection), [&] { return !stop_ && std::chrono::steady_clock::now() < deadline; }, data,
        header_end);
  }

  void serve(int connection) {
    std::string data;
    std::size_t header_end = 0;
    // An incomplete request is neither recorded nor answered; the caller just closes the
    // connection.
    if (!read_request(connection, data, header_end)) return;
    Request request;
    const std::string request_line = data.substr(0, data.find("\r\n"));
    const auto first_space = request_line.find(' ');
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the method is "GET" and the target the 6
    // - 3 - 1 = 2 characters "/a".
    const auto second_space = request_line.find(' ', first_space + 1);
    request.method = request_line.substr(0, first_space);
    request.target = request_line.substr(first_space + 1, second_space - first_space - 1);
    request.headers = parse_header_lines(data.substr(0, header_end));
    // The 4 skips the blank line, "\r\n\r\n", that starts at header_end.
    request.body = data.substr(header_end + 4);
    Handler handler;
    {
      // Recorded before the reply goes out, so a test that has its answer also finds the request.
      // The handler is copied here and called without the lock, so it may itself call requests()
      // or set_handler().
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      handler = handler_;
    }
    const Reply reply = handler(request);
    const auto until = std::chrono::steady_clock::now() + reply.delay;
    // Waits in steps of 10 ms so that a long delay does not hold up the destructor. Once stop_ is
    // set the reply is sent early.
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Status\r\n";
    for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
    // A HEAD reply still gives the length of the body it leaves out, as HTTP allows.
    if (request.method != "HEAD") out += reply.body;
    send_all(connection, out);
  }

  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  // Guards handler_ and requests_, which both threads use.
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::thread thread_;
};

}  // namespace corvane::testing
