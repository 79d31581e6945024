// The HTTP/1.1 wire work the loopback test servers share: a listening
// socket on 127.0.0.1 with a free port, a request read up to the end of its
// Content-Length body, its header lines as a map with lower-case names, and
// a reply written out whole. Header-only, for unit tests and fakes alike.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvane::testing {

struct LoopbackListener {
  int fd = -1;
  int port = 0;
};

// A listening socket on 127.0.0.1 and the port the kernel chose; throws
// std::runtime_error naming `owner` when it cannot be had.
inline LoopbackListener listen_on_loopback(std::string_view owner, int backlog = 16) {
  LoopbackListener listener;
  listener.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener.fd < 0) throw std::runtime_error(std::string(owner) + ": socket() failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener.fd, backlog) != 0 ||
      ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener.fd);
    throw std::runtime_error(std::string(owner) + ": bind/listen on 127.0.0.1 failed");
  }
  listener.port = ntohs(address.sin_port);
  return listener;
}

// The header lines after the request line of `head`: names in lower case,
// values without surrounding blanks.
inline std::map<std::string, std::string> parse_header_lines(const std::string& head) {
  std::map<std::string, std::string> headers;
  std::size_t start = head.find("\r\n");
  while (start != std::string::npos && start < head.size()) {
    start += 2;
    const std::size_t end = std::min(head.find("\r\n", start), head.size());
    const std::string line = head.substr(start, end - start);
    if (const auto colon = line.find(':'); colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
      headers[name] = value;
    }
    start = end == head.size() ? std::string::npos : end;
  }
  return headers;
}

// Appends to `data` until the head and its Content-Length body are in
// (`header_end` then points at the blank line). `read_some(buffer, size)`
// returns the bytes read, 0 for none yet (asked again while `go_on()`
// holds) or less at the end of the stream. False when the stream ended,
// `go_on()` stopped holding or more than `max_bytes` arrived.
template <class ReadSome, class GoOn>
bool read_http_request(ReadSome read_some, GoOn go_on, std::string& data, std::size_t& header_end,
                       std::size_t max_bytes = std::numeric_limits<std::size_t>::max()) {
  header_end = std::string::npos;
  std::size_t wanted = 0;
  char buffer[16384];
  while (go_on()) {
    if (header_end != std::string::npos && data.size() >= header_end + 4 + wanted) return true;
    const auto got = read_some(buffer, sizeof(buffer));
    if (got < 0) return false;
    if (got == 0) continue;
    data.append(buffer, static_cast<std::size_t>(got));
    if (data.size() > max_bytes) return false;
    if (header_end == std::string::npos && (header_end = data.find("\r\n\r\n")) != std::string::npos) {
      const auto headers = parse_header_lines(data.substr(0, header_end));
      if (auto it = headers.find("content-length"); it != headers.end()) wanted = std::stoul(it->second);
    }
  }
  return false;
}

// A read_some for a plain socket: waits up to 20 ms for bytes.
inline auto socket_reader(int socket) {
  return [socket](char* buffer, std::size_t size) -> long {
    pollfd descriptor{socket, POLLIN, 0};
    if (::poll(&descriptor, 1, 20) <= 0) return 0;
    const ssize_t got = ::recv(socket, buffer, size, 0);
    return got <= 0 ? -1 : static_cast<long>(got);
  };
}

// Writes all of `out`; false when the peer went away first.
inline bool send_all(int socket, const std::string& out) {
  std::size_t sent = 0;
  while (sent < out.size()) {
    const ssize_t n = ::send(socket, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace corvane::testing
