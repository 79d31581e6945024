// Where the daemon's relative paths point: the local principal's resolve
// against the data root fixed at start, every other principal's against its
// own directories.
#pragma once

#include <filesystem>

namespace corvane::daemon {

// The install's data root, taken from data_dir() on first use and kept for
// the life of the process.
const std::filesystem::path& data_root();

// Absolute paths unchanged; relative ones under the data root for the local
// principal, else under the current principal's user_dir.
std::filesystem::path resolve_path(const std::filesystem::path& path);
// Absolute paths unchanged; relative ones under the authority root for the
// local principal, else under the current principal's authority_dir.
std::filesystem::path resolve_authority_path(const std::filesystem::path& path);

}  // namespace corvane::daemon
