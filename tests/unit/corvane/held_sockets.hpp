// What the tests of listeners ask of the machine: whether this process holds
// a listening socket on an address and port (read from the kernel's socket
// tables, matched against this process's own descriptors), and what another
// program trying to take that address would get.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace corvane::testing {

// The inodes of the sockets this process holds open.
inline std::set<std::string> own_socket_inodes() {
  std::set<std::string> inodes;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return inodes;
  while (const dirent* entry = ::readdir(dir)) {
    char target[256] = {};
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
    if (n <= 0) continue;
    const std::string text(target, static_cast<std::size_t>(n));
    if (text.rfind("socket:[", 0) == 0) inodes.insert(text.substr(8, text.size() - 9));
  }
  ::closedir(dir);
  return inodes;
}

// The kernel's hexadecimal form of an address in /proc/net/tcp{,6}.
inline std::string kernel_address(const std::string& address) {
  std::ostringstream out;
  out << std::uppercase << std::hex;
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    char hex[9];
    std::snprintf(hex, sizeof(hex), "%08X", v4.s_addr);
    return hex;
  }
  if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
    std::string text;
    for (int word = 0; word < 4; ++word) {
      std::uint32_t value = 0;
      std::memcpy(&value, v6.s6_addr + 4 * word, 4);
      char hex[9];
      std::snprintf(hex, sizeof(hex), "%08X", value);
      text += hex;
    }
    return text;
  }
  return {};
}

// True when a socket of this process listens on exactly `address`:`port`.
inline bool listening_here(const std::string& address, int port) {
  const bool v6 = address.find(':') != std::string::npos;
  std::ifstream table(v6 ? "/proc/self/net/tcp6" : "/proc/self/net/tcp");
  char port_hex[5];
  std::snprintf(port_hex, sizeof(port_hex), "%04X", port);
  const std::string local = kernel_address(address) + ":" + port_hex;
  const auto inodes = own_socket_inodes();
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local_address, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local_address >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (local_address == local && state == "0A" && inodes.contains(inode)) return true;
  }
  return false;
}

// A listener another program holds on `address` (port 0: any free one),
// with the address-reuse option every listener here sets.
class ForeignListener {
 public:
  ForeignListener(const std::string& address, int port) {
    const bool v6 = address.find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      error_ = errno;
      return;
    }
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_storage where{};
    socklen_t length = 0;
    if (v6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&where);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr);
      length = sizeof(sockaddr_in6);
    } else {
      auto* in4 = reinterpret_cast<sockaddr_in*>(&where);
      in4->sin_family = AF_INET;
      in4->sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, address.c_str(), &in4->sin_addr);
      length = sizeof(sockaddr_in);
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&where), length) != 0 || ::listen(fd_, 1) != 0) {
      error_ = errno;
      return;
    }
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&where), &length);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&where)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&where)->sin_port);
  }
  ~ForeignListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;

  bool ok() const { return error_ == 0; }
  int error() const { return error_; }  // the errno of a refused bind
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int error_ = 0;
  int port_ = 0;
};

// What another program's bind of `address`:`port` gets: 0 (it took the
// address, released again at once) or its errno.
inline int bind_error(const std::string& address, int port) { return ForeignListener(address, port).error(); }

}  // namespace corvane::testing
