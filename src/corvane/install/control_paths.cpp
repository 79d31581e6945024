// Control-channel addresses computed from directories alone, and the checks
// of the owner-only directory that holds fallback sockets.
#include "corvane/install/control_paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "corvane/crypto_util.hpp"
#include "corvane/errors.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/install/privilege_separation.hpp"
#include "corvane/files/regular_file.hpp"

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

// A directory this user alone can enter: a real directory (not a link), of
// this effective user, with no group or other bits.
bool owner_only_dir(const fs::path& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

std::string fallback_name(const fs::path& preferred, std::string_view fallback_prefix) {
  std::string name(fallback_prefix);
  name += short_hash(preferred.parent_path());
  name += FALLBACK_SUFFIX;
  return name;
}

// The socket the locator names, when it is `name` in an owner-only directory
// of this user; anything else there is ignored (the standard path's refusal
// then stands).
std::optional<fs::path> located_socket(const fs::path& locator, const std::string& name) {
  constexpr std::size_t MAX_LOCATOR_BYTES = 4096;
  std::optional<std::string> text;
  try {
    text = read_regular_file(locator, MAX_LOCATOR_BYTES);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!text) return std::nullopt;
  while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
  const fs::path socket(*text);
  if (!socket.is_absolute() || socket.filename() != name || !owner_only_dir(socket.parent_path())) {
    return std::nullopt;
  }
  return socket;
}

// "$XDG_RUNTIME_DIR/corvane" when the runtime directory is this user's own
// and the subdirectory is, or can be made, owner-only.
std::optional<fs::path> runtime_socket_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return std::nullopt;
  const fs::path base(runtime);
  if (!base.is_absolute() || !owner_only_dir(base)) return std::nullopt;
  const fs::path dir = base / "corvane";
  if (::mkdir(dir.c_str(), FALLBACK_DIR_MODE) == 0) ::chmod(dir.c_str(), FALLBACK_DIR_MODE);
  if (!owner_only_dir(dir)) return std::nullopt;
  return dir;
}

fs::path fresh_socket_dir() {
  std::string pattern = (temporary_directory() / ("corvane-" + std::to_string(::geteuid()) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw RuntimeError("Could not create a private control socket directory in " + temporary_directory().string() +
                       ": " + std::strerror(errno) + ".");
  }
  return pattern;
}

}  // namespace

fs::path fallback_socket_dir() {
  return temporary_directory() / ("corvane-" + std::to_string(::geteuid()));
}

fs::path unix_socket_path(const fs::path& directory, std::string_view file_name, std::string_view fallback_prefix) {
  const fs::path preferred = directory / file_name;
  if (utf8_of(preferred).size() < UNIX_SOCKET_PATH_LIMIT) return preferred;
  const std::string name = fallback_name(preferred, fallback_prefix);
  const fs::path standard = fallback_socket_dir() / name;
  if (!socket_dir_problem(standard)) return standard;
  return located_socket(socket_locator_path(directory, file_name), name).value_or(standard);
}

fs::path socket_locator_path(const fs::path& directory, std::string_view file_name) {
  return directory / (std::string(file_name) + ".location");
}

fs::path claim_unix_socket_path(const fs::path& directory, std::string_view file_name,
                                std::string_view fallback_prefix) {
  const fs::path preferred = directory / file_name;
  if (utf8_of(preferred).size() < UNIX_SOCKET_PATH_LIMIT) return preferred;
  const std::string name = fallback_name(preferred, fallback_prefix);
  const fs::path standard = fallback_socket_dir() / name;
  const auto log = get_logger("corvane.control");
  try {
    prepare_socket_dir(standard);
    return standard;
  } catch (const RuntimeError& e) {
    // Another account may have taken the name first: refusing it is right,
    // stopping over it is not.
    log->warn("{} A private directory of this process's own is used instead.", e.what());
  }
  const fs::path locator = socket_locator_path(directory, file_name);
  fs::path dir;
  if (auto runtime = runtime_socket_dir()) {
    dir = *runtime;
  } else if (auto earlier = located_socket(locator, name); earlier && earlier->parent_path() != standard.parent_path()) {
    dir = earlier->parent_path();
  } else {
    dir = fresh_socket_dir();
  }
  const fs::path socket = dir / name;
  try {
    write_handoff_file(locator, socket.string() + "\n", "where programs find Corvane's control channel");
  } catch (const std::exception& e) {
    log->warn("Could not record the control socket's place in {}: {}; clients will not find it.", locator.string(),
              e.what());
  }
  log->info("Control socket at {} (its place is recorded in {})", socket.string(), locator.string());
  return socket;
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
