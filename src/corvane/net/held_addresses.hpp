// The listening sockets behind every address the daemon hands out. Another
// program on the machine (another account) may listen on any address the
// daemon leaves free at the same port; a browser or client that resolves a
// name there would hand that program a sign-in code, a session cookie or a
// bearer token. So a listener for a name holds every address the name
// leads to, and fails, naming the address and port, when another program
// holds one of them.
//
// Plain sockets: the web server hands them to its acceptors, the sign-in
// listeners poll them themselves.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "corvane/errors.hpp"

namespace corvane {

struct HeldAddress {
  std::string address;  // numeric: "127.0.0.1", "::1"
  bool ipv6 = false;
};

// "127.0.0.1:8765", "[::1]:8765".
std::string address_with_port(const HeldAddress& address, int port);

// What a listener for `host` must hold. An IP address names itself alone.
// "localhost" and the names under it, which browsers take for the loopback
// whatever the resolver says, hold 127.0.0.1 and ::1 and whatever else the
// resolver gives; any other name every address the resolver gives. IPv4
// comes first. Throws RuntimeError naming the host when it resolves to
// nothing.
std::vector<HeldAddress> addresses_of(std::string_view host);

// One address that could not be held.
class ListenError : public RuntimeError {
 public:
  ListenError(HeldAddress address, int port, int error);

  const HeldAddress& address() const { return address_; }
  int port() const { return port_; }
  int error() const { return error_; }  // the errno
  // The system's text for the errno ("Address already in use").
  std::string reason() const;

 private:
  HeldAddress address_;
  int port_;
  int error_;
};

struct HeldSockets {
  std::vector<int> sockets;       // listening, close-on-exec, one per address held
  std::vector<HeldAddress> held;  // the address of each socket, in the same order
  int port = 0;
};

// Binds and listens on every address of `host` at `port` (0: one free port,
// the same at every address). An IPv6 address this machine does not have
// (no IPv6, or IPv6 switched off) is left out, since nobody can listen there
// either. Throws ListenError for the first address that cannot be held (a
// port another program holds there, no permission), closing what it bound,
// and RuntimeError when nothing is left to hold.
HeldSockets hold_addresses(std::string_view host, int port, int backlog);

// As above, and also every address of `also` (other names the listener is
// reached by, such as an issuer URL's host) that the addresses of `host` do
// not cover already; an address of those that this machine does not have
// is left out, since nobody can listen there either.
HeldSockets hold_addresses(std::string_view host, const std::vector<std::string>& also, int port, int backlog);

// A socket set given from elsewhere that leaves out an address the name
// leads to; names the address and the socket unit line that holds it.
class IncompleteSocketSetError : public RuntimeError {
 public:
  IncompleteSocketSetError(HeldAddress address, int port, const std::string& host);

  const HeldAddress& address() const { return address_; }
  int port() const { return port_; }

 private:
  HeldAddress address_;
  int port_;
};

// Sockets given from elsewhere (a service manager's socket activation),
// checked to hold every address hold_addresses would hold for `host` and
// `also`, at one port. Throws RuntimeError naming a given address none of
// the names lead to, and IncompleteSocketSetError for an address none of
// them listens on (unless nobody can listen there, such as IPv6 on a
// machine without it): binding that one here would leave it to whoever
// takes it while the daemon is down. The given sockets stay the caller's.
HeldSockets checked_given_sockets(HeldSockets given, std::string_view host, const std::vector<std::string>& also,
                                    int backlog);

}  // namespace corvane
