// Which account owns the other end of a TCP connection this process
// accepted on a loopback address. Any account on the machine can connect to
// a loopback port; the kernel knows whose socket is at the other end.
//
// Linux reads it from the socket table (the one `ss -e` shows) through the
// sock_diag netlink interface, which needs no privilege. Other platforms
// report no owner ("not reported"); the caller decides what that means.
// Fails closed: a lookup that does not find exactly the connection asked
// for answers "unresolved" with the reason, never an account.
#pragma once

#include <sys/types.h>

#include <string>

namespace corvane::platform {

// Both ends of one connection, numeric addresses ("127.0.0.1", "::1").
struct TcpEnds {
  std::string local_address;
  unsigned short local_port = 0;
  std::string peer_address;
  unsigned short peer_port = 0;
};

struct PeerOwner {
  enum class Kind {
    account,       // `uid` owns the peer's socket
    not_reported,  // this platform gives no owner
    unresolved,    // the platform gives owners, but not this one: `reason`
  };
  Kind kind = Kind::unresolved;
  uid_t uid = 0;
  std::string reason;
};

// The owner of the peer's end of the connection `ends`. Blocks only for
// the kernel's answer (a netlink round trip on this machine).
PeerOwner tcp_peer_owner(const TcpEnds& ends);

// Whether this platform reports owners at all.
bool reports_peer_owners();

}  // namespace corvane::platform
