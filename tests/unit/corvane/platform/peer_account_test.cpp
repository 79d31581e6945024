// The owner of a loopback connection's other end, asked of the real kernel:
// this process's own connections, one made by another account (as root),
// and connections that are not there.
#include "corvane/platform/peer_account.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <tuple>
#include <vector>

namespace corvane::platform {
namespace {

// Serves as both user and group id. The calls below take plain numbers, so no account of that name
// has to exist.
constexpr uid_t NOBODY = 65534;

// The caller owns the listener and closes it. A value of -1 means that no socket is open and the
// port is meaningless.
struct Loopback {
  bool ipv6;
  int listener = -1;
  unsigned short port = 0;
};

// A listener on 127.0.0.1 or ::1 at a free port; listener -1 without it.
Loopback listen_on(bool ipv6) {
  Loopback out{ipv6};
  const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed storage leaves the port at 0, which asks the kernel to choose a free one in bind.
  sockaddr_storage where{};
  socklen_t length = 0;
  if (ipv6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&where);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    length = sizeof(*v6);
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&where);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof(*v4);
  }
  // The tests run left to right, so bind and listen are not tried on a failed socket, and the
  // descriptor is closed here if either of them fails.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&where), length) != 0 || ::listen(fd, 4) != 0) {
    if (fd >= 0) ::close(fd);
    return out;
  }
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length);
  // The chosen port is known only after bind, so it is read back from the socket, then turned from
  // network to host byte order.
  out.port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&where)->sin6_port
                        : reinterpret_cast<sockaddr_in*>(&where)->sin_port);
  // Set last, so the early return above hands back -1.
  out.listener = fd;
  return out;
}

// A client socket connected to `to`; -1 on failure.
int connect_to(const Loopback& to) {
  const int fd = ::socket(to.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage where{};
  socklen_t length = 0;
  if (to.ipv6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&where);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    v6->sin6_port = htons(to.port);
    length = sizeof(*v6);
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&where);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v4->sin_port = htons(to.port);
    length = sizeof(*v4);
  }
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&where), length) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// Gives the address as text and the port in host byte order, the form TcpEnds takes. Any family
// other than AF_INET6 is read as IPv4.
std::pair<std::string, unsigned short> endpoint(const sockaddr_storage& where) {
  char text[INET6_ADDRSTRLEN] = {};
  if (where.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&where);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
    return {text, ntohs(v6->sin6_port)};
  }
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&where);
  inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
  return {text, ntohs(v4->sin_port)};
}

// Both ends of an accepted connection, as the server sees them.
TcpEnds ends_of(int accepted) {
  sockaddr_storage local{};
  sockaddr_storage peer{};
  socklen_t length = sizeof(local);
  ::getsockname(accepted, reinterpret_cast<sockaddr*>(&local), &length);
  // The length is both input and output: getsockname overwrote it with the size of the address it
  // stored, so it must be reset to the full buffer.
  length = sizeof(peer);
  ::getpeername(accepted, reinterpret_cast<sockaddr*>(&peer), &length);
  TcpEnds ends;
  std::tie(ends.local_address, ends.local_port) = endpoint(local);
  std::tie(ends.peer_address, ends.peer_port) = endpoint(peer);
  return ends;
}

TEST(PeerAccount, ThisProcesssConnectionIsItsOwnAccount) {
  if (!reports_peer_owners()) GTEST_SKIP() << "this platform reports no owners";
  for (const bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6 ? "::1" : "127.0.0.1");
    Loopback loopback = listen_on(ipv6);
    if (loopback.listener < 0) continue;  // no ::1 here
    // One thread can play both sides, because the kernel completes the handshake into the
    // listener's backlog and connect returns before accept is called.
    const int client = connect_to(loopback);
    ASSERT_GE(client, 0);
    const int accepted = ::accept(loopback.listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    const PeerOwner owner = tcp_peer_owner(ends_of(accepted));
    EXPECT_EQ(owner.kind, PeerOwner::Kind::account) << owner.reason;
    // Compared with the effective user id, which is the one a new socket is created under.
    EXPECT_EQ(owner.uid, ::geteuid());
    for (int fd : {accepted, client, loopback.listener}) ::close(fd);
  }
}

// The account that made the socket, not the one that accepted it.
TEST(PeerAccount, AnotherAccountsConnectionNamesThatAccount) {
  if (!reports_peer_owners()) GTEST_SKIP() << "this platform reports no owners";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another account";
  Loopback loopback = listen_on(false);
  ASSERT_GE(loopback.listener, 0);
  // Carries one byte from parent to child, to keep the child and its socket alive until the owner
  // has been looked up.
  int release[2];
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // The group has to change first: once the user id is no longer root, the process may not
    // switch groups. The exit codes 2 and 3 tell a failed switch from a failed connect, and _exit
    // leaves without running the test program's exit handlers in the child.
    if (::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) ::_exit(2);
    const int fd = connect_to(loopback);
    if (fd < 0) ::_exit(3);
    char byte = 0;
    // Held open until the parent has asked.
    while (::read(release[0], &byte, 1) < 0) {
    }
    ::_exit(0);
  }
  const int accepted = ::accept(loopback.listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  const PeerOwner owner = tcp_peer_owner(ends_of(accepted));
  ASSERT_EQ(::write(release[1], "x", 1), 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(owner.kind, PeerOwner::Kind::account) << owner.reason;
  // The listener and the accepted socket belong to root, so a lookup that took the wrong end would
  // give 0 here.
  EXPECT_EQ(owner.uid, NOBODY);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {accepted, loopback.listener, release[0], release[1]}) ::close(fd);
}

// Never an account for a connection the kernel does not show: neither the
// listener behind the port nor a closed socket's leftover.
TEST(PeerAccount, AConnectionThatIsNotThereIsUnresolved) {
  if (!reports_peer_owners()) GTEST_SKIP() << "this platform reports no owners";
  Loopback loopback = listen_on(false);
  ASSERT_GE(loopback.listener, 0);
  const int client = connect_to(loopback);
  ASSERT_GE(client, 0);
  const int accepted = ::accept(loopback.listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  // Taken while both ends are open, since the same addresses and ports are asked about again after
  // the sockets are closed.
  const TcpEnds live = ends_of(accepted);

  struct Case {
    std::string name;
    TcpEnds ends;
  };
  TcpEnds unknown_port = live;
  // Moves one port up, for example from 40000 to 40001; 65535 becomes 1, as adding one would wrap
  // to port 0.
  unknown_port.peer_port = static_cast<unsigned short>(live.peer_port == 65535 ? 1 : live.peer_port + 1);
  TcpEnds mixed = live;
  mixed.local_address = "::1";
  for (const auto& c : std::vector<Case>{{"a port nobody connects from", unknown_port},
                                         {"addresses of two families", mixed}}) {
    SCOPED_TRACE(c.name);
    const PeerOwner owner = tcp_peer_owner(c.ends);
    EXPECT_EQ(owner.kind, PeerOwner::Kind::unresolved);
    EXPECT_FALSE(owner.reason.empty());
  }

  // Closed first by the client: its end lingers without an owner.
  ::close(client);
  char byte = 0;
  // A read of 0 bytes means the client's close has arrived. Waiting for it before closing this
  // side makes the client the one that closed first, and in TCP that is the end left in TIME_WAIT.
  EXPECT_EQ(::read(accepted, &byte, 1), 0);
  ::close(accepted);
  const PeerOwner closed = tcp_peer_owner(live);
  EXPECT_EQ(closed.kind, PeerOwner::Kind::unresolved) << "uid " << closed.uid;
  ::close(loopback.listener);
}

}  // namespace
}  // namespace corvane::platform
