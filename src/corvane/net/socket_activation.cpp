// Socket activation; see the header. Descriptors a manager passed but that
// this process cannot use are a configuration error, reported at start
// rather than served past.
#include "corvane/net/socket_activation.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "corvane/errors.hpp"

namespace corvane {
namespace {

// Reads a non-negative decimal number. An unset or empty variable, a negative number or trailing
// text ("3x") gives none, which the caller treats as no sockets passed; zero is returned and left
// to the caller.
std::optional<long> number_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  char* end = nullptr;
  const long number = std::strtol(value, &end, 10);
  if (*end != '\0' || number < 0) return std::nullopt;
  return number;
}

// The address and port a passed descriptor listens on.
std::pair<HeldAddress, int> listening_address(int fd) {
  const std::string which = "The descriptor " + std::to_string(fd) + " passed by the service manager";
  int accepting = 0;
  int type = 0;
  socklen_t length = sizeof(int);
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) {
    throw RuntimeError(which + " is not a stream socket.");
  }
  // getsockopt and getsockname overwrite `length` with the size they wrote, so it is set anew
  // before each call.
  length = sizeof(int);
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length) != 0 || accepting == 0) {
    throw RuntimeError(which + " is not listening.");
  }
  // Large enough for either address family, since the family is known only after the call.
  sockaddr_storage where{};
  length = sizeof(where);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length) != 0) {
    throw RuntimeError(which + " has no address.");
  }
  char text[INET6_ADDRSTRLEN] = {};
  if (where.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&where);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
    return {HeldAddress{text, false}, ntohs(v4->sin_port)};
  }
  if (where.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&where);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
    return {HeldAddress{text, true}, ntohs(v6->sin6_port)};
  }
  // A Unix stream socket that listens passes both checks above and is refused here.
  throw RuntimeError(which + " is not a TCP socket.");
}

}  // namespace

std::optional<HeldSockets> take_activation_sockets() {
  const auto pid = number_variable("LISTEN_PID");
  const auto count = number_variable("LISTEN_FDS");
  // Meant for this very process only: a parent's leftover must not count.
  if (!pid || !count || *pid != static_cast<long>(::getpid()) || *count == 0) return std::nullopt;
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  // The variables are already unset here, so a second call returns none, even after a throw below.
  HeldSockets held;
  // Descriptors are numbered without gaps from 3: a count of 2 means 3 and 4.
  for (int fd = FIRST_ACTIVATION_FD; fd < FIRST_ACTIVATION_FD + *count; ++fd) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    auto [address, port] = listening_address(fd);
    if (held.sockets.empty()) held.port = port;
    if (port != held.port) {
      throw RuntimeError("The sockets passed by the service manager listen on different ports (" +
                         std::to_string(held.port) + " and " + std::to_string(port) + "); Corvane serves one.");
    }
    // The two vectors grow together, so one index names the same socket in both.
    held.sockets.push_back(fd);
    held.held.push_back(std::move(address));
  }
  return held;
}

}  // namespace corvane
