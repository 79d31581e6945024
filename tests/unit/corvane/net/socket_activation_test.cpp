#include "corvane/net/socket_activation.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "corvane/errors.hpp"

namespace corvane {
namespace {

// A TCP socket on 127.0.0.1 (or ::1) at `port` (0: a free one), listening
// unless `listening` is false; -1 when it could not be made.
int tcp_socket(bool ipv6, int port, bool listening = true) {
  const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int result;
  if (ipv6) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_in6 where{};
    where.sin6_family = AF_INET6;
    where.sin6_port = htons(static_cast<uint16_t>(port));
    where.sin6_addr = in6addr_loopback;
    result = ::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where);
  } else {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<uint16_t>(port));
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    result = ::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where);
  }
  if (result != 0 || (listening && ::listen(fd, 4) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int port_of(int fd) {
  sockaddr_storage where{};
  socklen_t length = sizeof where;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length);
  return where.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&where)->sin6_port)
                                     : ntohs(reinterpret_cast<sockaddr_in*>(&where)->sin_port);
}

// Runs `check` in a child process whose descriptors from 3 are `passed`,
// as a service manager hands them over, with LISTEN_PID naming the child
// (or `pid_offset` more) and LISTEN_FDS counting them; the child's status:
// what `check` returned, or 99 when it threw.
int in_activated_child(std::vector<int> passed, const std::function<int()>& check, int pid_offset = 0) {
  const pid_t child = ::fork();
  if (child == 0) {
    // Out of the way first, in case a target is one of them.
    for (int& fd : passed) fd = ::fcntl(fd, F_DUPFD, 64);
    for (std::size_t i = 0; i < passed.size(); ++i) ::dup2(passed[i], FIRST_ACTIVATION_FD + static_cast<int>(i));
    ::setenv("LISTEN_PID", std::to_string(::getpid() + pid_offset).c_str(), 1);
    ::setenv("LISTEN_FDS", std::to_string(passed.size()).c_str(), 1);
    int status = 99;
    try {
      status = check();
    } catch (const RuntimeError&) {
      status = 98;
    } catch (...) {
    }
    ::_exit(status);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SocketActivation, TakesTheListeningSocketsPassedToThisProcess) {
  const int v4 = tcp_socket(false, 0);
  ASSERT_GE(v4, 0);
  const int port = port_of(v4);
  const int v6 = tcp_socket(true, port);  // -1 without IPv6 here
  std::vector<int> passed{v4};
  if (v6 >= 0) passed.push_back(v6);

  const int status = in_activated_child(passed, [&] {
    const auto taken = take_activation_sockets();
    if (!taken) return 1;
    if (taken->port != port || taken->sockets.size() != passed.size()) return 2;
    if (taken->held[0].address != "127.0.0.1" || taken->held[0].ipv6) return 3;
    if (passed.size() == 2 && (taken->held[1].address != "::1" || !taken->held[1].ipv6)) return 4;
    // Taken once: no program started later takes them too.
    if (std::getenv("LISTEN_PID") || std::getenv("LISTEN_FDS")) return 5;
    if ((::fcntl(FIRST_ACTIVATION_FD, F_GETFD) & FD_CLOEXEC) == 0) return 6;
    return take_activation_sockets() ? 7 : 0;
  });
  EXPECT_EQ(status, 0);
  ::close(v4);
  if (v6 >= 0) ::close(v6);
}

TEST(SocketActivation, OnlyForThisVeryProcess) {
  const int v4 = tcp_socket(false, 0);
  ASSERT_GE(v4, 0);
  EXPECT_EQ(in_activated_child({v4}, [] { return take_activation_sockets() ? 1 : 0; }, /*pid_offset=*/1), 0);
  ::close(v4);
}

TEST(SocketActivation, RefusesDescriptorsItCannotServe) {
  const int listening = tcp_socket(false, 0);
  const int other_port = tcp_socket(false, 0);
  const int idle = tcp_socket(false, 0, /*listening=*/false);
  ASSERT_GE(listening, 0);
  ASSERT_GE(other_port, 0);
  ASSERT_GE(idle, 0);
  const auto takes = [] { return take_activation_sockets() ? 1 : 2; };
  EXPECT_EQ(in_activated_child({idle}, takes), 98) << "a socket that is not listening";
  EXPECT_EQ(in_activated_child({listening, other_port}, takes), 98) << "two ports";
  for (int fd : {listening, other_port, idle}) ::close(fd);
}

// A set that holds every address of the name is served as given; one that
// leaves an address out stops the start, naming it and the unit line that
// holds it, and binds nothing there itself; one on an address the name does
// not lead to is refused.
TEST(SocketActivation, GivenSocketsMustHoldEveryAddressOfTheName) {
  const int v4 = tcp_socket(false, 0);
  ASSERT_GE(v4, 0);
  const int port = port_of(v4);
  const int v6 = tcp_socket(true, port);
  if (v6 < 0) {
    ::close(v4);
    GTEST_SKIP() << "no ::1 here: a set without it is complete";
  }
  HeldSockets only_v4;
  only_v4.port = port;
  only_v4.sockets = {v4};
  only_v4.held = {{"127.0.0.1", false}};
  HeldSockets both = only_v4;
  both.sockets.push_back(v6);
  both.held.push_back({"::1", true});

  HeldSockets served = checked_given_sockets(both, "localhost", {}, 4);
  EXPECT_EQ(served.sockets, both.sockets);
  EXPECT_EQ(served.port, port);

  ::close(v6);
  const std::string line = "ListenStream=[::1]:" + std::to_string(port);
  try {
    checked_given_sockets(only_v4, "localhost", {}, 4);
    ADD_FAILURE() << "a set without ::1 was served";
  } catch (const IncompleteSocketSetError& e) {
    EXPECT_EQ(e.address().address, "::1");
    EXPECT_NE(std::string(e.what()).find(line), std::string::npos) << e.what();
  }
  // Left free, not taken over: it is the socket unit's to hold.
  const int free_again = tcp_socket(true, port);
  EXPECT_GE(free_again, 0);
  // Held by another program meanwhile: refused all the same.
  try {
    checked_given_sockets(only_v4, "localhost", {}, 4);
    ADD_FAILURE() << "a set without ::1 was served while another program held it";
  } catch (const IncompleteSocketSetError& e) {
    EXPECT_NE(std::string(e.what()).find(line), std::string::npos) << e.what();
  }
  if (free_again >= 0) ::close(free_again);

  EXPECT_THROW(checked_given_sockets(only_v4, "127.0.0.2", {}, 4), RuntimeError);
  ::close(v4);
}

}  // namespace
}  // namespace corvane
