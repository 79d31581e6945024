// The loopback callback listener: a plain socket served on one thread, one
// request at a time. Requests are never logged (their queries carry codes).
#include "corvane/connectors/loopback_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <optional>
#include <system_error>

namespace corvane::connectors {
namespace {

constexpr std::size_t MAX_CALLBACK_REQUEST_BYTES = 16 * 1024;
constexpr auto CALLBACK_READ_DEADLINE = std::chrono::seconds(5);
constexpr int POLL_MS = 20;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() &&
               std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

void reply(int connection, int status, std::string_view reason, std::string_view body) {
  // HTTP/1.0 with the connection closed after one answer.
  std::string out = "HTTP/1.0 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  if (!body.empty()) out += "Content-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
  std::size_t sent = 0;
  while (sent < out.size()) {
    const ssize_t n = ::send(connection, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace

const char* const LOOPBACK_SUCCESS_PAGE =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Corvane</title></head>"
    "<body style=\"font-family: system-ui, sans-serif; text-align: center; margin-top: 4em\">"
    "<h1>You're connected.</h1><p>You can close this window and return to Corvane.</p></body></html>";
const char* const LOOPBACK_ERROR_PAGE =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Corvane</title></head>"
    "<body style=\"font-family: system-ui, sans-serif; text-align: center; margin-top: 4em\">"
    "<h1>Something went wrong.</h1><p>Close this window and try again from Corvane.</p></body></html>";

CallbackQuery parse_callback_query(std::string_view query) {
  CallbackQuery values;
  std::size_t start = 0;
  while (start <= query.size()) {
    const std::size_t end = std::min(query.find('&', start), query.size());
    const std::string_view item = query.substr(start, end - start);
    const std::size_t eq = item.find('=');
    if (eq != std::string_view::npos) {
      std::string value = percent_decode(item.substr(eq + 1));
      if (!value.empty()) values.emplace(percent_decode(item.substr(0, eq)), std::move(value));
    }
    start = end + 1;
  }
  return values;
}

LoopbackListener::LoopbackListener(int port, std::string path, Handler handler, const char* thread_name)
    : path_(std::move(path)), handler_(std::move(handler)) {
  socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket_ < 0) throw std::system_error(errno, std::generic_category());
  // A port another socket listens on must fail the bind, or it would be
  // unclear which socket receives the provider's redirect. On Linux
  // SO_REUSEADDR keeps that refusal and only lets a retry reuse the port
  // while the connections the last run answered sit in TIME_WAIT (without
  // it, a retry right after a refused sign-in would fail for a minute).
  const int reuse = 1;
  ::setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t length = sizeof(address);
  if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(socket_, 8) != 0 ||
      ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const int error = errno;
    ::close(socket_);
    throw std::system_error(error, std::generic_category());
  }
  port_ = ntohs(address.sin_port);
  const std::string name = std::string(thread_name).substr(0, 15);
  thread_ = std::thread([this, name] {
    ::pthread_setname_np(::pthread_self(), name.c_str());
    run();
  });
}

LoopbackListener::~LoopbackListener() { stop(); }

void LoopbackListener::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (socket_ >= 0) {
    ::close(socket_);
    socket_ = -1;
  }
}

bool LoopbackListener::wait_done(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return done_cv_.wait_for(lock, timeout, [this] { return done_; });
}

void LoopbackListener::run() {
  while (!stop_) {
    pollfd descriptor{socket_, POLLIN, 0};
    if (::poll(&descriptor, 1, POLL_MS) <= 0) continue;
    const int connection = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    serve(connection);
    ::close(connection);
  }
}

void LoopbackListener::serve(int connection) {
  // Read the request head; the callback is a GET without a body. The read
  // is bounded in size and time so a stalled client cannot hold the thread.
  std::string data;
  const auto deadline = std::chrono::steady_clock::now() + CALLBACK_READ_DEADLINE;
  char buffer[4096];
  bool complete = false;
  while (!stop_ && std::chrono::steady_clock::now() < deadline) {
    if (data.find("\r\n\r\n") != std::string::npos) {
      complete = true;
      break;
    }
    pollfd descriptor{connection, POLLIN, 0};
    if (::poll(&descriptor, 1, POLL_MS) <= 0) continue;
    const ssize_t got = ::recv(connection, buffer, sizeof(buffer), 0);
    if (got <= 0) return;
    data.append(buffer, static_cast<std::size_t>(got));
    if (data.size() > MAX_CALLBACK_REQUEST_BYTES) return;
  }
  if (!complete) return;

  const std::string line = data.substr(0, data.find("\r\n"));
  const auto first = line.find(' ');
  const auto second = first == std::string::npos ? std::string::npos : line.find(' ', first + 1);
  if (first == std::string::npos || second == std::string::npos) return reply(connection, 400, "Bad Request", "");
  if (line.substr(0, first) != "GET") return reply(connection, 501, "Not Implemented", "");
  const std::string target = line.substr(first + 1, second - first - 1);
  const auto question = target.find('?');
  // Anything but the callback path (a favicon request) leaves the wait on.
  if (target.substr(0, question) != path_) return reply(connection, 404, "Not Found", "");
  const CallbackQuery query =
      parse_callback_query(question == std::string::npos ? std::string_view() : std::string_view(target).substr(question + 1));
  const bool success = handler_(query);
  reply(connection, 200, "OK", success ? LOOPBACK_SUCCESS_PAGE : LOOPBACK_ERROR_PAGE);
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  done_cv_.notify_all();
}

}  // namespace corvane::connectors
