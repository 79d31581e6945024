// The owner of a connection's peer socket; see the header. On Linux one
// exact-lookup request (not a dump of the table) goes to the kernel over
// NETLINK_SOCK_DIAG: the peer's socket is the one whose local end is the
// peer's address and port and whose remote end is ours.
#include "corvane/platform/peer_account.hpp"

#include "corvane/files/file_handle.hpp"

#if defined(__linux__)
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#endif

namespace corvane::platform {

#if defined(__linux__)
namespace {

// The kernel answers at once; this only bounds a wait that never ends.
constexpr int ANSWER_TIMEOUT_MS = 2000;

PeerOwner unresolved(std::string reason) { return {PeerOwner::Kind::unresolved, 0, std::move(reason)}; }

std::string system_text(int error) { return std::system_category().message(error); }

// Fills `out` (four 32-bit words, network order) from a numeric address of
// `family`; false when the text is not one.
bool address_words(int family, const std::string& text, __be32 out[4]) {
  std::memset(out, 0, 4 * sizeof(__be32));
  return inet_pton(family, text.c_str(), out) == 1;
}

bool same_words(const __be32 a[4], const __be32 b[4]) { return std::memcmp(a, b, 4 * sizeof(__be32)) == 0; }

}  // namespace

bool reports_peer_owners() { return true; }

PeerOwner tcp_peer_owner(const TcpEnds& ends) {
  const bool ipv6 = ends.peer_address.find(':') != std::string::npos;
  const int family = ipv6 ? AF_INET6 : AF_INET;

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  inet_diag_req_v2& request = message.request;
  request.sdiag_family = static_cast<__u8>(family);
  request.sdiag_protocol = IPPROTO_TCP;
  request.idiag_states = ~0u;
  // The peer's own socket: its source is the peer, its destination us.
  request.id.idiag_sport = htons(ends.peer_port);
  request.id.idiag_dport = htons(ends.local_port);
  if (!address_words(family, ends.peer_address, request.id.idiag_src) ||
      !address_words(family, ends.local_address, request.id.idiag_dst)) {
    return unresolved("the connection's addresses (" + ends.peer_address + ", " + ends.local_address +
                      ") are not of one IP family");
  }
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  message.header.nlmsg_len = sizeof(message);
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = 1;

  FileHandle socket(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (socket.get() < 0) return unresolved("the kernel's socket table cannot be read: " + system_text(errno));
  timeval timeout{ANSWER_TIMEOUT_MS / 1000, (ANSWER_TIMEOUT_MS % 1000) * 1000};
  ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(socket.get(), &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) <
      0) {
    return unresolved("the kernel's socket table cannot be read: " + system_text(errno));
  }

  alignas(nlmsghdr) std::array<char, 8192> buffer{};
  const ssize_t received = ::recv(socket.get(), buffer.data(), buffer.size(), 0);
  if (received < 0) return unresolved("the kernel's socket table did not answer: " + system_text(errno));
  int length = static_cast<int>(received);
  for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, length);
       header = NLMSG_NEXT(header, length)) {
    if (header->nlmsg_type == NLMSG_ERROR) {
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
      if (error->error == -ENOENT) return unresolved("the connection's other end is no longer open");
      return unresolved("the kernel's socket table refused the lookup: " + system_text(-error->error));
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    // Only that very socket counts: a listener the lookup may fall back on,
    // or a closed one kept for TIME_WAIT (which has no owner), does not.
    const bool same = found->idiag_family == family && found->id.idiag_sport == request.id.idiag_sport &&
                      found->id.idiag_dport == request.id.idiag_dport &&
                      same_words(found->id.idiag_src, request.id.idiag_src) &&
                      same_words(found->id.idiag_dst, request.id.idiag_dst);
    if (!same || found->idiag_state == TCP_LISTEN || found->idiag_state == TCP_TIME_WAIT) {
      return unresolved("the connection's other end is no longer open");
    }
    return {PeerOwner::Kind::account, static_cast<uid_t>(found->idiag_uid), {}};
  }
  return unresolved("the kernel's socket table gave no answer for the connection");
}

#else

bool reports_peer_owners() { return false; }

PeerOwner tcp_peer_owner(const TcpEnds&) { return {PeerOwner::Kind::not_reported, 0, {}}; }

#endif

}  // namespace corvane::platform
