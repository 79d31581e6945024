// What acts on the privilege-separation marker at run time: the daemon's
// start-up gates (the running account must be the marker's service account,
// an unreadable marker refuses the start, a packaged build must be separated
// and first tries the provisioning behind an elevation prompt), the audit of
// a separated layout, the developer override and its disclosure, the account
// facts the control channels use, and the companion's pending group
// membership with the elevated run that completes it.
//
// Only check_runtime_identity and enforce_separation throw
// (PrivilegeSeparationError); everything else logs and gives a safe answer.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/install/privilege_separation.hpp"

namespace corvane::daemon {

// The account this process runs as. POSIX: the account name of the effective
// uid, or the uid in decimal. Windows: "DOMAIN\name" of the process token, or
// "" when the token cannot be read (never the USERNAME variable).
std::string current_user_name();

// Equal account names: exact text, except on Windows, where blanks around
// them, "/" against "\" and letter case do not count.
bool accounts_equal(std::string_view a, std::string_view b);

// Separated, and running as the marker's service account.
bool running_as_service_account();

// The marker's service account's uid (privilege_separation.hpp), named here
// too because the control channels take their account facts from this file.
using corvane::service_account_uid;

// On a separated Windows install {service account, service group}, which
// every control-channel pipe must also grant; empty otherwise.
std::vector<std::string> windows_channel_trustees();

// Throws PrivilegeSeparationError when a marker file exists but cannot be
// interpreted, or when a separated install runs under another account.
void check_runtime_identity();

// Drift findings of a separated install's layout (modes, owners, the
// daemon's executable, the companion program; access-control lists on
// Windows); empty otherwise.
std::vector<std::string> audit_layout();

// On a separated install, throws PrivilegeSeparationError listing every
// finding of audit_layout, each with its path and fix. Runs before
// anything creates or re-tightens a folder of the layout.
void check_separated_layout();

// The executable and its directory for a packaged build or a separated
// install; empty for an unseparated source run.
std::vector<std::filesystem::path> daemon_image_paths();

// For a packaged build on a platform with a layout that is not separated:
// runs the provisioning behind an elevation prompt, then throws
// PrivilegeSeparationError if the install is still not separated.
void enforce_separation();

// Whether CORVANE_DEV_ALLOW_UNSEPARATED is set to anything but "", "0",
// "false" or "False".
using corvane::dev_allows_unseparated;

// The disclosure for an unseparated source build run with the override; none
// for packaged or separated installs and without the override.
std::optional<std::string> dev_unseparated_notice();

// The group's recorded members (Windows: bare names from "net localgroup");
// none when they cannot be read.
std::optional<std::vector<std::string>> service_group_members(const std::string& group);

// Separated, and the current account is not yet a recorded member of the
// service group. Read from the account database, not this process's token,
// since a session that predates the change never carries the new group.
bool owner_membership_pending();

// This platform's provisioning script (first existing regular file of its
// candidates), or none.
std::optional<std::filesystem::path> installer_script_path();

// The command a person would type to add `account` by hand.
std::string per_user_command_text(const std::filesystem::path& script, std::string_view account);

// Runs the provisioning's "enable --for-user" for `account` (default: the
// current one) behind the system's password prompt; true when it succeeded.
bool complete_per_user_separation(const std::optional<std::string>& account = std::nullopt);

}  // namespace corvane::daemon
