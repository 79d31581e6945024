// What the person must be told for as long as it stays true: a renewed
// sign-in held only in memory, an audit log that stopped taking entries, a
// damaged file set aside. A failure that the daemon rides out (the call is
// served, the token kept) would otherwise show only in the log; each notice
// stands on corvane_status and the settings page from the moment it is
// raised until whoever raised it clears it.
//
// A notice belongs to one principal (their sign-in, their audit log) or to
// the install (empty principal), which only the local person and the
// log see. This file keeps the list; it decides nothing. Thread-safe;
// listeners run on the thread that changed the list, after its lock is
// released.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Sets (or replaces) the notice under `key`; listeners run when it changed.
void raise_notice(const std::string& key, std::string text, std::string principal_id = {});

// Takes the notice under `key` away; listeners run when there was one.
void clear_notice(std::string_view key);

// The notices `principal_id` sees, in the order first raised: their own,
// and the install's when `with_install_wide`.
std::vector<std::string> standing_notices(std::string_view principal_id, bool with_install_wide);

// Called whenever the list changes. Returns an id for remove_notices_listener.
std::uint64_t add_notices_listener(std::function<void()> listener);
void remove_notices_listener(std::uint64_t id);

// Forgets every notice and listener (tests).
void reset_standing_notices();

}  // namespace corvane
