// Listening sockets handed over by a service manager (systemd's socket
// activation). The manager holds the daemon's web port while the daemon is
// stopped, so no other program can take it and answer the person's browser
// or MCP client in the meantime; it starts the daemon at the first
// connection and passes the sockets on. The protocol: LISTEN_PID names this
// process, LISTEN_FDS counts the descriptors from 3.
#pragma once

#include <optional>

#include "corvane/net/held_addresses.hpp"

namespace corvane {

inline constexpr int FIRST_ACTIVATION_FD = 3;

// The passed sockets, taken once: made close-on-exec and the variables
// unset, so no program this process starts takes them too. None when none
// were passed to this process. Throws RuntimeError for a passed descriptor
// that is not a listening TCP socket, and for sockets on different ports.
std::optional<HeldSockets> take_activation_sockets();

}  // namespace corvane
