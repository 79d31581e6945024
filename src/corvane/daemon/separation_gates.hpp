// The start-up gates that act on the privilege-separation marker: the
// running account must be the marker's service account, an unreadable
// marker refuses the start, a packaged build must be separated, and a
// developer may run a source build unseparated only with a disclosure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::daemon {

// The account this process runs as: the account name of the effective uid,
// or the uid in decimal when it has none.
std::string current_user_name();

// Equal account names: exact text, except on Windows, where blanks around
// them, "/" against "\" and letter case do not count.
bool accounts_equal(std::string_view a, std::string_view b);

// Throws PrivilegeSeparationError when a marker file exists but cannot be
// interpreted, or when a separated install runs under another account.
void check_runtime_identity();

// Throws PrivilegeSeparationError for a packaged build on a platform with a
// layout that is not separated. Source builds always pass.
void enforce_separation();

// Drift findings of a separated install's layout; empty otherwise.
std::vector<std::string> audit_layout();

// Whether CORVANE_DEV_ALLOW_UNSEPARATED is set to anything but "", "0",
// "false" or "False".
bool dev_allows_unseparated();

// The disclosure for an unseparated source build run with the override; none
// for packaged or separated installs and without the override.
std::optional<std::string> dev_unseparated_notice();

}  // namespace corvane::daemon
