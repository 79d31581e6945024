// The parts of the separated-layout audit, each over paths given to it so
// they can be run on a temporary tree: POSIX owners and modes of the layout,
// the daemon's executable and every directory above it, the companion
// program, and the Windows access-control lists. audit_layout
// (separation_gates.hpp) picks the parts for this platform. Every POSIX
// finding ends with " Fix: " and what to run.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane {
struct Separation;
namespace platform {
class WindowsSecurity;
}
}  // namespace corvane

namespace corvane::daemon {

// The folders above the root (root's, writable by no one else but 'wheel'),
// then the root (0711), authority/ (0700), handoff/ (03770, the service
// group) and handoff/companion (0770, `companion_gid`; reported when
// missing), each owned by the service account, then every other entry
// under the root but the hand-off directory's contents: the service
// account's (the marker may be root's), none writable by group or others.
// Paths that cannot be inspected are skipped.
std::vector<std::string> posix_layout_problems(const Separation& marked, std::optional<gid_t> companion_gid);

// Owner, world-write and group-write findings for each image path and every
// directory above it (links followed, each path once).
std::vector<std::string> daemon_image_problems(const std::vector<std::filesystem::path>& images);

// The companion program's problem (companion_program.hpp), else one finding
// per account whose primary group is the program's group.
std::vector<std::string> companion_program_problems(const std::filesystem::path& program, const Separation& marked);

// Owner and list findings for the root, authority/ and handoff/, then the
// image findings of each image path whose list can be read.
std::vector<std::string> windows_layout_problems(const Separation& marked,
                                                 const std::vector<std::filesystem::path>& images,
                                                 platform::WindowsSecurity& security);

}  // namespace corvane::daemon
