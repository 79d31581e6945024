// Whose connections the local web server serves: the person's account
// only. Any account on the machine can reach a loopback port, and one that
// held the port while Corvane was down may have collected a sign-in code, a
// ticket or the MCP token; the kernel says which account each connection
// comes from, so another account's connection is refused whatever it
// carries. Where the platform reports no owner, every connection is served.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "corvane/platform/peer_account.hpp"

namespace corvane::web {

// The person's account: the separation marker's owner on a separated
// install (the daemon runs as its own account there), else this process's
// own. `problem` says why it cannot be told, with `uid` empty.
struct PersonAccount {
  std::optional<uid_t> uid;
  std::string problem;
};
PersonAccount person_account();

using PeerOwnerLookup = std::function<platform::PeerOwner(const platform::TcpEnds&)>;
using ConnectionJudge = std::function<std::optional<std::string>(const platform::TcpEnds&)>;

// Why a connection is refused, or none for the person's own (and for every
// connection where `lookup` reports no owner). An owner that cannot be
// resolved, or a person who cannot be told, refuses: nothing is served on
// a guess.
ConnectionJudge person_only(PersonAccount person, PeerOwnerLookup lookup);

}  // namespace corvane::web
