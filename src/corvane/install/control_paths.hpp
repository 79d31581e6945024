// Where the control channels listen: the Unix socket path under a given
// directory (with its fallback for paths too long for a socket address) and
// the Windows pipe name for a given data directory. The address functions are
// the pure forms: they take the directory and touch nothing on disk, so a
// page or a client can name another process's address without creating
// directories or running first-use moves of legacy files.
//
// The fallback lives in a directory of the process's own ("corvane-<euid>"
// in the system's temporary directory), never at a predictable name in a
// world-writable directory, where another account could bind it first.
// Another account can still take that directory's name first; a server then
// moves to a private directory of its own ("$XDG_RUNTIME_DIR/corvane", or a
// fresh random-named one) and leaves its socket's path in a locator file
// beside the preferred path, where every client of the account reads it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

inline constexpr std::string_view SOCKET_FILE_NAME = "control.sock";
// The discovery file in the handoff directory holding the local web
// server's base URL, written by the daemon and read by its clients.
inline constexpr std::string_view WEB_BASE_URL_FILE_NAME = "web_base_url";
// sun_path holds about 104 bytes on macOS; paths of this many UTF-8 bytes or
// more move to the fallback directory.
inline constexpr std::size_t UNIX_SOCKET_PATH_LIMIT = 100;
inline constexpr std::string_view CONTROL_PIPE_PREFIX = "\\\\.\\pipe\\Corvane-Control-";
inline constexpr std::string_view CONTROL_FALLBACK_PREFIX = "corvane-control-";
inline constexpr std::string_view COMPANION_FALLBACK_PREFIX = "corvane-companion-";

// The owner-only directory that holds fallback sockets: "corvane-<euid>" in
// the system's temporary directory. Creates nothing.
std::filesystem::path fallback_socket_dir();

// `directory`/`file_name` when that path is shorter than
// UNIX_SOCKET_PATH_LIMIT bytes, else "<fallback_prefix><16 hex>.sock" in
// fallback_socket_dir(), the digits taken from the SHA-256 of the directory,
// so every process of the account computes the same fallback. When that
// directory is taken (socket_dir_problem) and the locator file names the
// same socket name in an owner-only directory of this user, that path.
// Reads, never writes.
std::filesystem::path unix_socket_path(const std::filesystem::path& directory, std::string_view file_name,
                                       std::string_view fallback_prefix);

// "<directory>/<file_name>.location": where a server whose fallback
// directory was taken names the socket it bound instead.
std::filesystem::path socket_locator_path(const std::filesystem::path& directory, std::string_view file_name);

// For a server about to bind: unix_socket_path's answer with its directory
// made ready (prepare_socket_dir). When the fallback directory is taken,
// the refusal is logged and the socket moves to "$XDG_RUNTIME_DIR/corvane"
// when that is this user's owner-only directory, else to the directory a
// previous start left in the locator, else to a fresh
// "corvane-<euid>-XXXXXX" in the temporary directory; the locator then
// names it, and the log says which is used. Throws RuntimeError only when
// no such directory can be made.
std::filesystem::path claim_unix_socket_path(const std::filesystem::path& directory, std::string_view file_name,
                                             std::string_view fallback_prefix);

// unix_socket_path(directory, SOCKET_FILE_NAME, CONTROL_FALLBACK_PREFIX).
std::filesystem::path socket_path_under(const std::filesystem::path& directory);

// CONTROL_PIPE_PREFIX followed by the first 16 hex digits of the SHA-256 of
// `data_dir`, which keeps two installs on one machine apart.
std::string pipe_name_for(const std::filesystem::path& data_dir);

// For a server about to bind `socket_path`: when the path lies in
// fallback_socket_dir(), creates that directory owner-only, or accepts an
// existing one only when it is a real directory owned by this process's
// effective user with mode 0700. Throws RuntimeError naming the problem.
// Does nothing for any other path.
void prepare_socket_dir(const std::filesystem::path& socket_path);

// For a client about to connect: the sentence naming what is wrong with the
// fallback directory holding `socket_path` (not a directory, another owner,
// a mode other than 0700); none when it is sound, missing, or the path is not
// a fallback. Creates nothing.
std::optional<std::string> socket_dir_problem(const std::filesystem::path& socket_path);

}  // namespace corvane
