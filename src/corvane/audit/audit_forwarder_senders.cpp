// The audit forwarder's senders: the RFC 5424 frame and its UDP and TCP
// transports, and the HTTPS POST. Each sender delivers one payload or
// throws a sentence; the forwarder logs it and drops the entry.
//
// Syslog travels as plain text (an organisation that needs encryption runs a
// TLS relay next to the daemon). The HTTPS token is read at every send so a
// rotated one applies without a restart, and it never enters an error text.
#include "corvane/audit/audit_forwarder.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "corvane/audit/audit_entry.hpp"
#include "corvane/text/canonical_json.hpp"
#include "corvane/errors.hpp"
#include "corvane/platform.hpp"

namespace corvane {
namespace {

using Deadline = std::chrono::steady_clock::time_point;

std::string text_field(const nlohmann::ordered_json& payload, const char* key) {
  if (!payload.is_object()) return {};
  const auto it = payload.find(key);
  return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// This machine's name up to its first dot, as RFC 5424's HOSTNAME wants it.
std::string short_host_name() {
  char buffer[256] = {};
  if (::gethostname(buffer, sizeof(buffer) - 1) != 0) return "-";
  std::string name(buffer);
  name = name.substr(0, name.find('.'));
  if (name.size() > 255) name.resize(255);
  return name.empty() ? "-" : name;
}

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct AddressList {
  addrinfo* head = nullptr;
  ~AddressList() {
    if (head != nullptr) ::freeaddrinfo(head);
  }
};

void resolve(const std::string& host, int port, int family, int type, AddressList& out) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = type;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &out.head);
  if (rc != 0 || out.head == nullptr) {
    throw RuntimeError(fmt::format("Could not resolve the syslog host '{}': {}.", host, ::gai_strerror(rc)));
  }
}

int remaining_ms(Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<std::int64_t>(0, left.count()));
}

// Waits until the socket is ready for `events`; false on time-out.
bool wait_ready(int fd, short events, Deadline deadline) {
  for (;;) {
    pollfd descriptor{fd, events, 0};
    const int rc = ::poll(&descriptor, 1, remaining_ms(deadline));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

// A non-blocking connection to one address within the deadline; -1 with
// errno set when it fails.
int connect_within(const addrinfo& address, Deadline deadline) {
  const int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          address.ai_protocol);
  if (fd < 0) return -1;
  if (::connect(fd, address.ai_addr, address.ai_addrlen) == 0) return fd;
  if (errno == EINPROGRESS && wait_ready(fd, POLLOUT, deadline)) {
    int error = 0;
    socklen_t length = sizeof(error);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) return fd;
    errno = error != 0 ? error : ETIMEDOUT;
  } else if (errno == EINPROGRESS) {
    errno = ETIMEDOUT;
  }
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return -1;
}

void send_udp(const std::string& host, int port, const std::string& message) {
  AddressList addresses;
  resolve(host, port, AF_INET, SOCK_DGRAM, addresses);
  const addrinfo& target = *addresses.head;
  Socket socket(::socket(target.ai_family, target.ai_socktype | SOCK_CLOEXEC, target.ai_protocol));
  if (socket.get() < 0) throw RuntimeError(fmt::format("Could not open a UDP socket: {}.", std::strerror(errno)));
  timeval timeout{};
  timeout.tv_sec = AUDIT_FORWARD_SEND_TIMEOUT.count() / 1000;
  ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  const ssize_t sent = ::sendto(socket.get(), message.data(), message.size(), 0, target.ai_addr, target.ai_addrlen);
  if (sent < 0 || static_cast<std::size_t>(sent) != message.size()) {
    throw RuntimeError(fmt::format("Could not send the syslog datagram to {}:{}: {}.", host, port,
                                   sent < 0 ? std::strerror(errno) : "it was cut short"));
  }
}

void send_tcp(const std::string& host, int port, const std::string& message) {
  const Deadline deadline = std::chrono::steady_clock::now() + AUDIT_FORWARD_SEND_TIMEOUT;
  AddressList addresses;
  resolve(host, port, AF_UNSPEC, SOCK_STREAM, addresses);
  int fd = -1;
  int last_error = 0;
  for (const addrinfo* address = addresses.head; address != nullptr && fd < 0; address = address->ai_next) {
    fd = connect_within(*address, deadline);
    if (fd < 0) last_error = errno;
  }
  if (fd < 0) {
    throw RuntimeError(
        fmt::format("Could not connect to the syslog server {}:{}: {}.", host, port, std::strerror(last_error)));
  }
  Socket socket(fd);
  // Octet counting: a line break inside the JSON can never end the message.
  const std::string frame = std::to_string(message.size()) + " " + message;
  std::size_t sent = 0;
  while (sent < frame.size()) {
    const ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (wait_ready(fd, POLLOUT, deadline)) continue;
      errno = ETIMEDOUT;
    }
    throw RuntimeError(
        fmt::format("Could not send the syslog message to {}:{}: {}.", host, port, std::strerror(errno)));
  }
}

}  // namespace

std::string syslog_msgid(std::string_view decision) {
  std::string id;
  for (const char c : decision) {
    const bool ascii_alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (ascii_alnum || c == '_' || c == '-') id += c;
  }
  // RFC 5424 allows 32 characters; a strict collector drops a longer message.
  if (id.size() > SYSLOG_MSGID_MAX) id.resize(SYSLOG_MSGID_MAX);
  return id.empty() ? "-" : id;
}

std::string syslog_message(const nlohmann::ordered_json& payload) {
  std::string timestamp = text_field(payload, "timestamp");
  if (timestamp.empty()) timestamp = iso_utc_timestamp(std::chrono::system_clock::now());
  return fmt::format("<{}>1 {} {} {} {} {} - {}", SYSLOG_PRIORITY, timestamp, short_host_name(), SYSLOG_APP_NAME,
                     ::getpid(), syslog_msgid(text_field(payload, "decision")), dump_canonical(payload));
}

AuditSender make_syslog_sender(std::string host, int port, std::string protocol) {
  const bool udp = protocol == "udp";
  return [host = std::move(host), port, udp](const nlohmann::ordered_json& payload) {
    const std::string message = syslog_message(payload);
    if (udp) {
      send_udp(host, port, message);
    } else {
      send_tcp(host, port, message);
    }
  };
}

AuditSender make_http_sender(std::string url, std::string token_env, HttpClientOptions client_options) {
  auto client = std::make_shared<const HttpClient>(std::move(client_options));
  return [client, url = std::move(url), token_env = std::move(token_env)](const nlohmann::ordered_json& payload) {
    HttpRequest request{.method = "POST",
                        .url = url,
                        .headers = {{"Content-Type", "application/json"}},
                        .body = dump_json(payload),
                        .timeout = AUDIT_FORWARD_SEND_TIMEOUT,
                        .follow_redirects = false,
                        // The stop waits for the last entries, within its own bound.
                        .ends_with_stop = false};
    if (!token_env.empty()) {
      const auto token = env_var(token_env.c_str());
      if (token && !token->empty()) request.headers.emplace_back("Authorization", "Bearer " + *token);
    }
    const HttpResponse response = client->send(request);
    if (response.status >= 300) {
      throw RuntimeError(fmt::format("audit forwarding endpoint returned HTTP {}", response.status));
    }
  };
}

}  // namespace corvane
