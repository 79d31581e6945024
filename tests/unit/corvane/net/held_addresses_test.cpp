// Tests of the listening sockets behind the addresses the daemon hands out:
// which addresses a name holds, that every one of them is held at one port,
// and that an address another program holds stops the listener, named.
#include "corvane/net/held_addresses.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "corvane/held_sockets.hpp"

namespace corvane {
namespace {

using testing::bind_error;
using testing::ForeignListener;
using testing::listening_here;

void close_held_sockets(const HeldSockets& held) {
  for (const int fd : held.sockets) ::close(fd);
}

TEST(HeldAddresses, ANameHoldsEveryAddressABrowserOrResolverGivesIt) {
  const struct {
    const char* host;
    std::vector<std::string> expected;
  } cases[] = {
      {"127.0.0.1", {"127.0.0.1"}},
      {"::1", {"::1"}},
      {"[::1]", {"::1"}},
      {"0:0:0:0:0:0:0:1", {"::1"}},
      // Browsers take these for the loopback whatever /etc/hosts says.
      {"localhost", {"127.0.0.1", "::1"}},
      {"LocalHost.", {"127.0.0.1", "::1"}},
      {"corvane.localhost", {"127.0.0.1", "::1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    std::vector<std::string> found;
    for (const auto& address : addresses_of(c.host)) found.push_back(address.address);
    // The resolver may add more for a name; the loopbacks come first.
    ASSERT_GE(found.size(), c.expected.size());
    found.resize(c.expected.size());
    EXPECT_EQ(found, c.expected);
  }
  EXPECT_THROW(addresses_of("no-such-host.invalid"), RuntimeError);
}

TEST(HeldAddresses, LocalhostIsHeldAtBothLoopbacksSoNoOtherProgramTakesEither) {
  const HeldSockets held = hold_addresses("localhost", 0, 8);
  ASSERT_GT(held.port, 0);
  for (const auto& address : held.held) {
    SCOPED_TRACE(address.address);
    EXPECT_TRUE(listening_here(address.address, held.port));
    EXPECT_EQ(bind_error(address.address, held.port), EADDRINUSE);
  }
  EXPECT_TRUE(listening_here("127.0.0.1", held.port));
  // Where this machine has IPv6, ::1 is held too; where it has none, nobody
  // can listen there.
  if (bind_error("::1", 0) == 0) {
    EXPECT_TRUE(listening_here("::1", held.port));
  }
  close_held_sockets(held);
}

TEST(HeldAddresses, AnAddressAnotherProgramHoldsStopsTheListenerNamingIt) {
  for (const std::string taken : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(taken);
    auto other = std::make_unique<ForeignListener>(taken, 0);
    if (!other->ok()) GTEST_SKIP() << "no " << taken << " here";
    // A free port at ::1 may be another test's at 127.0.0.1, which would
    // then stop the listener first: take one free there too.
    for (int attempt = 0; taken == "::1" && bind_error("127.0.0.1", other->port()) != 0 && attempt < 50; ++attempt) {
      other = std::make_unique<ForeignListener>(taken, 0);
      ASSERT_TRUE(other->ok());
    }
    try {
      close_held_sockets(hold_addresses("localhost", other->port(), 8));
      ADD_FAILURE() << "held a port another program listens on";
    } catch (const ListenError& e) {
      EXPECT_EQ(e.address().address, taken);
      EXPECT_EQ(e.port(), other->port());
      EXPECT_EQ(e.error(), EADDRINUSE);
      EXPECT_EQ(address_with_port(e.address(), e.port()),
                (taken == "::1" ? "[::1]:" : "127.0.0.1:") + std::to_string(other->port()));
    }
    // Nothing it bound before the refusal is kept.
    if (taken == "::1") {
      EXPECT_EQ(bind_error("127.0.0.1", other->port()), 0);
    }
  }
}

// Other names of the listener (an issuer URL's host) are held as well,
// where the listener's own addresses do not cover them already and where
// they are addresses of this machine at all.
TEST(HeldAddresses, OtherNamesOfTheListenerAreHeldToo) {
  const bool ipv6 = bind_error("::1", 0) == 0;
  const struct {
    const char* host;
    std::vector<std::string> also;
    std::vector<std::string> expected;
  } cases[] = {
      {"127.0.0.1", {"localhost"}, ipv6 ? std::vector<std::string>{"127.0.0.1", "::1"}
                                        : std::vector<std::string>{"127.0.0.1"}},
      {"0.0.0.0", {"localhost"}, ipv6 ? std::vector<std::string>{"0.0.0.0", "::1"}
                                      : std::vector<std::string>{"0.0.0.0"}},
      {"127.0.0.1", {"127.0.0.1"}, {"127.0.0.1"}},
      {"127.0.0.1", {"no-such-host.invalid"}, {"127.0.0.1"}},
      {"127.0.0.1", {"192.0.2.1"}, {"127.0.0.1"}},  // not an address of this machine
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " + " + c.also.front());
    const HeldSockets held = hold_addresses(c.host, c.also, 0, 8);
    std::vector<std::string> found;
    for (const auto& address : held.held) found.push_back(address.address);
    // A resolver may give localhost more; the loopbacks come first.
    ASSERT_GE(found.size(), c.expected.size());
    found.resize(c.expected.size());
    EXPECT_EQ(found, c.expected);
    for (const auto& address : c.expected) EXPECT_EQ(bind_error(address, held.port), EADDRINUSE) << address;
    close_held_sockets(held);
  }
}

}  // namespace
}  // namespace corvane
