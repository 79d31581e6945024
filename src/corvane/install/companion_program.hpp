// Which program a privilege-separated install trusts as its companion. The
// companion runs as the person, like every other program of theirs (the
// assistant included), so the account alone tells them apart from nothing.
// What does: the installed companion program is root's, writable by no one
// else, and set-group-ID to a group of its own that no account belongs to.
// The kernel gives a process that group only when it executes that file,
// starts it in secure mode (the dynamic loader ignores LD_PRELOAD and its
// kin) and keeps the person's account from tracing it; the peer credentials
// of a socket then show the group. This file checks the program; the control
// channel checks the peers.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

struct Separation;

inline constexpr std::string_view COMPANION_PROGRAM_NAME = "corvane-companion";

// The companion program of this install: "corvane-companion" beside the
// running program (the daemon's and the companion's own folder).
std::filesystem::path installed_companion_program();
// Test hook: names the program instead; nullopt restores the real one.
void set_companion_program_override(std::optional<std::filesystem::path> program);

// The group the installed companion runs with, or the sentence (naming the
// program and the fix) saying why there is none: missing, not root's,
// writable by others, not set-group-ID, or set-group-ID to the service
// group or to a group with members.
struct CompanionGroup {
  std::optional<gid_t> gid;
  std::string problem;
};
CompanionGroup companion_group(const std::filesystem::path& program, const Separation& marked);
// For this install's program and marker. Outside a separated POSIX install
// there is no such group, and the problem says why.
CompanionGroup companion_group();

// On a separated POSIX install, the sentence saying why this process is not
// the installed companion: it was not started through the program's
// set-group-ID bit (its effective group is not the program's, or the kernel
// did not start it in secure mode). None when it is, or when unseparated.
std::optional<std::string> not_the_installed_companion();

}  // namespace corvane
