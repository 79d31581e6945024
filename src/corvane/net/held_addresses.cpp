#include "corvane/net/held_addresses.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

namespace corvane {
namespace {

// Rounds of a free port taken at the first address but already held at
// another before the bind gives up.
constexpr int FREE_PORT_ATTEMPTS = 32;

std::string lowered_host(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool names_localhost(std::string_view host) {
  std::string name = lowered_host(host);
  while (!name.empty() && name.back() == '.') name.pop_back();
  return name == "localhost" || name.ends_with(".localhost");
}

void add_new_address(std::vector<HeldAddress>& out, HeldAddress address) {
  const bool known = std::any_of(out.begin(), out.end(), [&](const HeldAddress& a) {
    return a.address == address.address;
  });
  if (!known) out.push_back(std::move(address));
}

std::optional<HeldAddress> numeric_address(std::string_view host) {
  std::string text(host);
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return HeldAddress{text, false};
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    char canonical[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &v6, canonical, sizeof(canonical));
    return HeldAddress{canonical, true};
  }
  return std::nullopt;
}

// Every address the resolver gives for `host`; none when it gives nothing.
std::vector<HeldAddress> resolver_addresses(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::vector<HeldAddress> out;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return out;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    if (entry->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr, text, sizeof(text));
      add_new_address(out, {text, false});
    } else if (entry->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr, text, sizeof(text));
      add_new_address(out, {text, true});
    }
  }
  freeaddrinfo(found);
  return out;
}

// The error of binding one address, or 0 with `socket` listening on it.
int bind_and_listen(const HeldAddress& address, int port, int backlog, int& socket_out) {
  const int family = address.ipv6 ? AF_INET6 : AF_INET;
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  // On Linux SO_REUSEADDR keeps the refusal of an address another socket
  // listens on; it only lets a restart reuse the port while the last run's
  // connections sit in TIME_WAIT.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  int result = 0;
  if (address.ipv6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
    sockaddr_in6 where{};
    where.sin6_family = AF_INET6;
    where.sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, address.address.c_str(), &where.sin6_addr);
    result = ::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof(where));
  } else {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.address.c_str(), &where.sin_addr);
    result = ::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof(where));
  }
  if (result == 0) result = ::listen(fd, backlog);
  if (result != 0) {
    const int error = errno;
    ::close(fd);
    return error;
  }
  socket_out = fd;
  return 0;
}

int listening_port(int fd) {
  sockaddr_storage where{};
  socklen_t length = sizeof(where);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length) != 0) return 0;
  if (where.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&where)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&where)->sin_port);
}

// No IPv6 on this machine, or none at that address: nobody can listen there.
bool no_ipv6_there(int error) {
  return error == EAFNOSUPPORT || error == EPROTONOSUPPORT || error == EADDRNOTAVAIL;
}

void close_held(HeldSockets& held) {
  for (const int fd : held.sockets) ::close(fd);
  held.sockets.clear();
  held.held.clear();
}

struct WantedAddress {
  HeldAddress address;
  bool own;  // an address of the host itself, not of another name it is reached by
};

// An address left out without harm: IPv6 this machine lacks, or an address
// another name leads to that is not this machine's.
bool nobody_listens_there(const HeldAddress& address, bool own, int error) {
  return (address.ipv6 && no_ipv6_there(error)) || (!own && error == EADDRNOTAVAIL);
}

}  // namespace

std::string address_with_port(const HeldAddress& address, int port) {
  return (address.ipv6 ? "[" + address.address + "]" : address.address) + ":" + std::to_string(port);
}

std::vector<HeldAddress> addresses_of(std::string_view host) {
  if (auto address = numeric_address(host)) return {*address};
  std::vector<HeldAddress> out;
  if (names_localhost(host)) {
    out.push_back({"127.0.0.1", false});
    out.push_back({"::1", true});
  }
  for (auto& address : resolver_addresses(std::string(host))) add_new_address(out, std::move(address));
  if (out.empty()) throw RuntimeError("The name " + std::string(host) + " leads to no address to listen on.");
  std::stable_partition(out.begin(), out.end(), [](const HeldAddress& a) { return !a.ipv6; });
  return out;
}

namespace {

// Every address of `host`, then those of `also` that they do not cover.
std::vector<WantedAddress> wanted_addresses(std::string_view host, const std::vector<std::string>& also) {
  std::vector<WantedAddress> wanted;
  for (auto& address : addresses_of(host)) wanted.push_back({std::move(address), true});
  // A wildcard held already covers every address of its family.
  const auto covered = [&wanted](const HeldAddress& address) {
    return std::any_of(wanted.begin(), wanted.end(), [&address](const WantedAddress& w) {
      return w.address.address == address.address ||
             (w.address.ipv6 == address.ipv6 && (w.address.address == "0.0.0.0" || w.address.address == "::"));
    });
  };
  for (const auto& name : also) {
    std::vector<HeldAddress> more;
    try {
      more = addresses_of(name);
    } catch (const RuntimeError&) {
      continue;  // a name that leads nowhere from here reaches nobody here
    }
    for (auto& address : more) {
      if (!covered(address)) wanted.push_back({std::move(address), false});
    }
  }
  return wanted;
}

}  // namespace

ListenError::ListenError(HeldAddress address, int port, int error)
    : RuntimeError("Could not listen on " + address_with_port(address, port) + ": " +
                   std::system_category().message(error) + "."),
      address_(std::move(address)),
      port_(port),
      error_(error) {}

std::string ListenError::reason() const { return std::system_category().message(error_); }

HeldSockets hold_addresses(std::string_view host, int port, int backlog) { return hold_addresses(host, {}, port, backlog); }

HeldSockets hold_addresses(std::string_view host, const std::vector<std::string>& also, int port, int backlog) {
  const std::vector<WantedAddress> wanted = wanted_addresses(host, also);
  for (int attempt = 0;; ++attempt) {
    HeldSockets held;
    held.port = port;
    bool retry = false;
    for (const auto& [address, own] : wanted) {
      int fd = -1;
      const int error = bind_and_listen(address, held.port, backlog, fd);
      if (error == 0) {
        if (held.port == 0) held.port = listening_port(fd);
        held.sockets.push_back(fd);
        held.held.push_back(address);
        continue;
      }
      if (nobody_listens_there(address, own, error)) continue;
      close_held(held);
      // A free port of the first address that another program holds at a
      // later one: take another free port.
      if (port == 0 && error == EADDRINUSE && attempt + 1 < FREE_PORT_ATTEMPTS) {
        retry = true;
        break;
      }
      throw ListenError(address, held.port, error);
    }
    if (retry) continue;
    if (held.sockets.empty()) {
      throw RuntimeError("None of the addresses of " + std::string(host) + " can be listened on here.");
    }
    return held;
  }
}

HeldSockets checked_given_sockets(HeldSockets given, std::string_view host, const std::vector<std::string>& also,
                                    int backlog) {
  const std::vector<WantedAddress> wanted = wanted_addresses(host, also);
  for (const HeldAddress& address : given.held) {
    const bool ours = std::any_of(wanted.begin(), wanted.end(),
                                  [&](const WantedAddress& w) { return w.address.address == address.address; });
    if (!ours) {
      throw RuntimeError("The socket passed for " + std::string(host) + " listens on " +
                         address_with_port(address, given.port) + ", which " + std::string(host) +
                         " does not lead to.");
    }
  }
  // Each address missing from the set is left free while the manager holds
  // the rest: once the daemon stops, another program could take it and
  // answer whoever resolves the name there. So the start stops instead.
  for (const auto& [address, own] : wanted) {
    const bool held = std::any_of(given.held.begin(), given.held.end(),
                                  [&](const HeldAddress& a) { return a.address == address.address; });
    if (held) continue;
    int fd = -1;
    const int error = bind_and_listen(address, given.port, backlog, fd);
    if (error == 0) ::close(fd);
    if (error != 0 && nobody_listens_there(address, own, error)) continue;
    throw IncompleteSocketSetError(address, given.port, std::string(host));
  }
  return given;
}

IncompleteSocketSetError::IncompleteSocketSetError(HeldAddress address, int port, const std::string& host)
    : RuntimeError("The sockets passed by the service manager do not hold " + address.address + " at port " +
                   std::to_string(port) + ", which " + host +
                   " also leads to, so another program could listen there while Corvane is down. Add the line "
                   "ListenStream=" + address_with_port(address, port) +
                   " to the socket unit, restart the socket unit, and start Corvane again."),
      address_(std::move(address)),
      port_(port) {}

}  // namespace corvane
