// The loopback callback listener: a plain socket served on one thread, one
// request at a time. Requests are never logged (their queries carry codes).
// A callback with a code is held open past stop(), so its page can tell the
// outcome of the exchange that follows.
#include "corvane/connectors/loopback_listener.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <optional>

#include "corvane/content/html_escape.hpp"
#include "corvane/net/held_addresses.hpp"

namespace corvane::connectors {
namespace {

constexpr std::size_t MAX_CALLBACK_REQUEST_BYTES = 16 * 1024;
constexpr auto CALLBACK_READ_DEADLINE = std::chrono::seconds(5);
constexpr int POLL_MS = 20;
// The error page names the failure in one line; a service's sentence is
// short, and a provider's text is cut here.
constexpr std::size_t MAX_FAILURE_CHARS = 300;
constexpr std::string_view UNFINISHED = "The sign-in ended before it was complete.";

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

// Line breaks and other controls become blanks; a long text is cut on a
// character boundary and marked.
std::string one_line(std::string_view text) {
  std::string line;
  for (const char c : text) {
    const bool control = static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    if (control || c == ' ') {
      if (!line.empty() && line.back() != ' ') line += ' ';
    } else {
      line += c;
    }
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  if (line.size() > MAX_FAILURE_CHARS) {
    std::size_t cut = MAX_FAILURE_CHARS;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    line.resize(cut);
    line += "\u2026";
  }
  return line;
}

}  // namespace

std::string loopback_page(const std::optional<std::string>& failure) {
  std::string page =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Corvane</title></head>"
      "<body style=\"font-family: system-ui, sans-serif; text-align: center; margin-top: 4em\">";
  if (!failure) {
    page += "<h1>You're connected.</h1><p>You can close this window and return to Corvane.</p>";
  } else {
    page += "<h1>Something went wrong.</h1><p>";
    append_html_escaped(page, one_line(*failure));
    page += "</p><p>Close this window and try again from Corvane.</p>";
  }
  return page + "</body></html>";
}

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

LoopbackListener::LoopbackListener(const std::string& host, int port, std::string path, Handler handler,
                                   const char* thread_name)
    : path_(std::move(path)), handler_(std::move(handler)) {
  // A port another socket listens on fails the bind, or it would be unclear
  // which socket receives the provider's redirect.
  HeldSockets held = hold_addresses(host, port, 8);
  sockets_ = std::move(held.sockets);
  port_ = held.port;
  const std::string name = std::string(thread_name).substr(0, 15);
  thread_ = std::thread([this, name] {
    ::pthread_setname_np(::pthread_self(), name.c_str());
    run();
  });
}

LoopbackListener::~LoopbackListener() {
  stop();
  finish(std::string(UNFINISHED));
}

void LoopbackListener::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  for (const int socket : sockets_) ::close(socket);
  sockets_.clear();
}

void LoopbackListener::finish(const std::optional<std::string>& failure) {
  // Only after stop(): until then the listener thread may still add one.
  if (thread_.joinable()) return;
  const std::string page = loopback_page(failure);
  for (const int connection : held_) {
    reply(connection, 200, "OK", page);
    ::close(connection);
  }
  held_.clear();
}

bool LoopbackListener::wait_done(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return done_cv_.wait_for(lock, timeout, [this] { return done_; });
}

void LoopbackListener::run() {
  std::vector<pollfd> descriptors;
  for (const int socket : sockets_) descriptors.push_back({socket, POLLIN, 0});
  while (!stop_) {
    if (::poll(descriptors.data(), descriptors.size(), POLL_MS) <= 0) continue;
    for (const pollfd& descriptor : descriptors) {
      if ((descriptor.revents & POLLIN) == 0) continue;
      const int connection = ::accept4(descriptor.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      if (!serve(connection)) ::close(connection);
    }
  }
}

bool LoopbackListener::serve(int connection) {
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
    if (got <= 0) return false;
    data.append(buffer, static_cast<std::size_t>(got));
    if (data.size() > MAX_CALLBACK_REQUEST_BYTES) return false;
  }
  if (!complete) return false;

  const std::string line = data.substr(0, data.find("\r\n"));
  const auto first = line.find(' ');
  const auto second = first == std::string::npos ? std::string::npos : line.find(' ', first + 1);
  if (first == std::string::npos || second == std::string::npos) {
    reply(connection, 400, "Bad Request", "");
    return false;
  }
  if (line.substr(0, first) != "GET") {
    reply(connection, 501, "Not Implemented", "");
    return false;
  }
  const std::string target = line.substr(first + 1, second - first - 1);
  const auto question = target.find('?');
  // Anything but the callback path (a favicon request) leaves the wait on.
  if (target.substr(0, question) != path_) {
    reply(connection, 404, "Not Found", "");
    return false;
  }
  const CallbackQuery query =
      parse_callback_query(question == std::string::npos ? std::string_view() : std::string_view(target).substr(question + 1));
  const std::optional<std::string> failure = handler_(query);
  const bool held = !failure.has_value();
  if (held) {
    held_.push_back(connection);
  } else {
    reply(connection, 200, "OK", loopback_page(failure));
  }
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  done_cv_.notify_all();
  return held;
}

}  // namespace corvane::connectors
