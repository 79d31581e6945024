// The daemon's secrets that live in files no long-lived object holds: the
// organisation bundle's client secrets, each principal's recovery code and
// the token files of services no client has read yet (switched off, or not
// built). Registered as sources of live secrets (live_secrets.hpp), read
// again at every scan, so a bundle installed or a code reissued since
// counts at once.
#pragma once

#include "corvane/secrets/live_secrets.hpp"

namespace corvane::daemon {

// The bundle's client secrets and the recovery codes of the local principal
// and of the principal a scan runs for, while the handle lives.
[[nodiscard]] SecretSourceHandle watch_daemon_secrets();

// Every token file of TOKEN_FILES under the current principal's storage
// root counts as live from now on, whether or not a client reads it.
void watch_token_files();

}  // namespace corvane::daemon
