// Where the daemon's control channel listens: the Unix socket path under a
// given directory and the Windows pipe name for a given data directory.
// These are the pure forms: they take the directory and touch nothing on
// disk, so a page or a client can name another process's address without
// creating directories or running first-use moves of legacy files.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvane {

inline constexpr std::string_view SOCKET_FILE_NAME = "control.sock";
// sun_path holds about 104 bytes on macOS; paths of this many UTF-8 bytes or
// more move to the temporary directory.
inline constexpr std::size_t UNIX_SOCKET_PATH_LIMIT = 100;
inline constexpr std::string_view CONTROL_PIPE_PREFIX = "\\\\.\\pipe\\Corvane-Control-";

// `directory`/control.sock when that path is shorter than
// UNIX_SOCKET_PATH_LIMIT bytes, else "corvane-control-<16 hex>.sock" in the
// system's temporary directory, the digits taken from the SHA-256 of the
// directory, so every process computes the same fallback.
std::filesystem::path socket_path_under(const std::filesystem::path& directory);

// CONTROL_PIPE_PREFIX followed by the first 16 hex digits of the SHA-256 of
// `data_dir`, which keeps two installs on one machine apart.
std::string pipe_name_for(const std::filesystem::path& data_dir);

}  // namespace corvane
