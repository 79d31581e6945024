// The parts of the separated-layout audit, each over paths given to it so
// they can be run on a temporary tree: POSIX modes and the authority
// directory's owner, the daemon's executable and every directory above it,
// and the Windows access-control lists. audit_layout (separation_gates.hpp)
// picks the parts for this platform.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace corvane {
struct Separation;
namespace platform {
class WindowsSecurity;
}
}  // namespace corvane

namespace corvane::daemon {

// Modes of the root (0711), authority/ (0700) and handoff/ (02770), then the
// owner of authority/. Paths that cannot be inspected are skipped.
std::vector<std::string> posix_layout_problems(const Separation& marked);

// Owner, world-write and group-write findings for each image path and every
// directory above it (links followed, each path once).
std::vector<std::string> daemon_image_problems(const std::vector<std::filesystem::path>& images);

// Owner and list findings for the root, authority/ and handoff/, then the
// image findings of each image path whose list can be read.
std::vector<std::string> windows_layout_problems(const Separation& marked,
                                                 const std::vector<std::filesystem::path>& images,
                                                 platform::WindowsSecurity& security);

}  // namespace corvane::daemon
