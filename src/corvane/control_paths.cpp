// Control-channel addresses computed from directories alone, and the checks
// of the owner-only directory that holds fallback sockets.
#include "corvane/control_paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "corvane/crypto_util.hpp"
#include "corvane/errors.hpp"

namespace corvane {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t NAME_HASH_DIGITS = 16;
constexpr std::string_view FALLBACK_SUFFIX = ".sock";
constexpr mode_t FALLBACK_DIR_MODE = 0700;

std::string utf8_of(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string short_hash(const fs::path& path) {
  return sha256_hex(utf8_of(path)).substr(0, NAME_HASH_DIGITS);
}

// Only reads the environment and stats the directory; a missing or odd
// temporary directory falls back to /tmp rather than failing a display.
fs::path temporary_directory() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec || dir.empty()) return "/tmp";
  return dir;
}

bool in_fallback_dir(const fs::path& socket_path) {
  return socket_path.parent_path().lexically_normal() == fallback_socket_dir().lexically_normal();
}

std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
  return text;
}

// The problem with an existing directory; none when sound. `missing` tells a
// directory that is not there from one that is.
std::optional<std::string> directory_problem(const fs::path& dir, bool& missing) {
  struct stat st {};
  missing = false;
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      missing = true;
      return std::nullopt;
    }
    return "Could not inspect the control socket directory " + dir.string() + ": " + std::strerror(errno) + ".";
  }
  // lstat, so a symbolic link planted at the name is refused, not followed.
  if (!S_ISDIR(st.st_mode)) {
    return "The control socket directory " + dir.string() +
           " is not a plain directory (a link or another kind of file sits at that name), so no control socket "
           "is used there.";
  }
  if (st.st_uid != ::geteuid()) {
    return "The control socket directory " + dir.string() + " belongs to uid " + std::to_string(st.st_uid) +
           ", not to this process's user (uid " + std::to_string(::geteuid()) +
           "), so no control socket is used there.";
  }
  if ((st.st_mode & 07777) != FALLBACK_DIR_MODE) {
    return "The control socket directory " + dir.string() + " has mode " + octal(st.st_mode & 07777) +
           "; a control socket is used there only when the directory is owner-only (0700).";
  }
  return std::nullopt;
}

}  // namespace

fs::path fallback_socket_dir() {
  return temporary_directory() / ("corvane-" + std::to_string(::geteuid()));
}

fs::path unix_socket_path(const fs::path& directory, std::string_view file_name, std::string_view fallback_prefix) {
  const fs::path preferred = directory / file_name;
  if (utf8_of(preferred).size() < UNIX_SOCKET_PATH_LIMIT) return preferred;
  std::string name(fallback_prefix);
  name += short_hash(preferred.parent_path());
  name += FALLBACK_SUFFIX;
  return fallback_socket_dir() / name;
}

fs::path socket_path_under(const fs::path& directory) {
  return unix_socket_path(directory, SOCKET_FILE_NAME, CONTROL_FALLBACK_PREFIX);
}

std::string pipe_name_for(const fs::path& data_dir) {
  return std::string(CONTROL_PIPE_PREFIX) + short_hash(data_dir);
}

void prepare_socket_dir(const fs::path& socket_path) {
  if (!in_fallback_dir(socket_path)) return;
  const fs::path dir = socket_path.parent_path();
  if (::mkdir(dir.c_str(), FALLBACK_DIR_MODE) == 0) {
    // The umask may have taken bits away; the check below wants exactly 0700.
    ::chmod(dir.c_str(), FALLBACK_DIR_MODE);
  } else if (errno != EEXIST) {
    throw RuntimeError("Could not create the control socket directory " + dir.string() + ": " +
                       std::strerror(errno) + ".");
  }
  bool missing = false;
  if (auto problem = directory_problem(dir, missing)) throw RuntimeError(*problem);
  if (missing) throw RuntimeError("The control socket directory " + dir.string() + " vanished while it was set up.");
}

std::optional<std::string> socket_dir_problem(const fs::path& socket_path) {
  if (!in_fallback_dir(socket_path)) return std::nullopt;
  bool missing = false;
  return directory_problem(socket_path.parent_path(), missing);
}

}  // namespace corvane
