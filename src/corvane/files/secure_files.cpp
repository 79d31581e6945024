// Owner-only directories, atomic replacement of small state files, and the
// read-only permission audit of data directories.
//
// Why each step of the write exists: the temporary file is a sibling so the
// rename stays on one file system (atomic); it is created O_EXCL with the
// final mode so no other account can open it in between; it is fsynced before
// the rename so a crash never leaves a renamed but empty file; and the
// directory is fsynced after the rename so a crash cannot bring back the old
// file (a stale token or chain state would be accepted silently).
#include "corvane/files/secure_files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "corvane/crypto_util.hpp"
#include "corvane/files/file_handle.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/platform.hpp"

namespace corvane {
namespace fs = std::filesystem;

namespace {

// Windows reports a rename over a file another process holds open as
// permission denied; that clears within milliseconds, so it is retried there.
constexpr int WINDOWS_REPLACE_ATTEMPTS = 5;
constexpr std::chrono::milliseconds REPLACE_BACKOFF_STEP{20};

std::shared_ptr<spdlog::logger> logger() { return get_logger("corvane.secure_files"); }

// Read errno before anything else runs: building a log call (get_logger,
// string formatting) may overwrite it.
std::error_code last_error() { return {errno, std::generic_category()}; }

[[noreturn]] void throw_fs(const char* what, const fs::path& path, std::error_code ec) {
  throw fs::filesystem_error(what, path, ec);
}

// A directory whose owner cannot be read counts as owned, so its mode is
// still applied; on Windows nothing counts as owned.
bool owns(const fs::path& path) {
  if (is_windows()) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return true;
  return st.st_uid == ::geteuid();
}

constexpr std::string_view TEMPORARY_SUFFIX = ".tmp";
constexpr std::size_t TEMPORARY_RANDOM_CHARS = 16;

// ".<name>.<pid>.<16 hex>.tmp": the writer's process id tells a temporary
// file whose write may still finish from one a dead process left behind.
fs::path temporary_sibling(const fs::path& target) {
  const fs::path dir = target.parent_path();
  // Formatted rather than "." + string: for the insert at the front that
  // form inlines, GCC 12's optimised builds report a bogus -Wstringop-overflow
  // (a length it cannot bound, though a string never exceeds max_size()), and
  // a pragma here does not reach the copy inlined into callers.
  const std::string name = fmt::format(".{}.{}.{}{}", target.filename().string(), ::getpid(),
                                       random_hex(TEMPORARY_RANDOM_CHARS / 2), TEMPORARY_SUFFIX);
  return dir.empty() ? fs::path(name) : dir / name;
}

// The writer of a temporary sibling named `name`, or none when the name is
// not one; with `target`, only a sibling of that file counts.
std::optional<pid_t> temporary_writer(std::string_view name, std::optional<std::string_view> target = std::nullopt) {
  if (!name.starts_with('.') || !name.ends_with(TEMPORARY_SUFFIX)) return std::nullopt;
  std::string_view rest = name.substr(1, name.size() - 1 - TEMPORARY_SUFFIX.size());
  // "<target>.<pid>.<random>", read from the end: the target may hold dots.
  const auto random_dot = rest.rfind('.');
  if (random_dot == std::string_view::npos || rest.size() - random_dot - 1 != TEMPORARY_RANDOM_CHARS) {
    return std::nullopt;
  }
  for (char c : rest.substr(random_dot + 1)) {
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0) return std::nullopt;
  }
  rest = rest.substr(0, random_dot);
  const auto pid_dot = rest.rfind('.');
  if (pid_dot == std::string_view::npos || pid_dot == 0 || pid_dot + 1 == rest.size()) return std::nullopt;
  if (target && rest.substr(0, pid_dot) != *target) return std::nullopt;
  pid_t pid = 0;
  for (char c : rest.substr(pid_dot + 1)) {
    if (c < '0' || c > '9' || pid > 99'999'999) return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

bool process_runs(pid_t pid) { return pid == ::getpid() || ::kill(pid, 0) == 0 || errno == EPERM; }

// Closes on scope exit unless released; a failed close after a successful
// write is checked explicitly by the writer.

void write_all(int fd, std::string_view data, const fs::path& tmp) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw_fs("Could not write the temporary file", tmp, last_error());
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
}

bool is_permission_denied(const std::error_code& ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

void replace_with_retries(const fs::path& tmp, const fs::path& target) {
  const int attempts = is_windows() ? WINDOWS_REPLACE_ATTEMPTS : 1;
  for (int attempt = 1;; ++attempt) {
    std::error_code ec;
    fs::rename(tmp, target, ec);
    if (!ec) return;
    if (attempt >= attempts || !is_permission_denied(ec)) {
      throw fs::filesystem_error("Could not replace the file", tmp, target, ec);
    }
    std::this_thread::sleep_for(REPLACE_BACKOFF_STEP * attempt);
  }
}

// After the rename the new content is in place whatever happens here, so a
// failure is a warning: throwing would tell the caller the old file remains.
void sync_directory(const fs::path& dir) {
  if (is_windows()) return;
  const fs::path target = dir.empty() ? fs::path(".") : dir;
  FileHandle fd(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) {
    const auto error = last_error();
    logger()->warn("Could not flush directory {} to disk: {}", target.string(), error.message());
  }
}

void write_temporary(const fs::path& tmp, const fs::path& target, std::string_view data,
                     FileMode mode, Durability durability) {
  FileHandle fd(::open(tmp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC,
                           static_cast<mode_t>(mode)));
  if (fd.get() < 0) throw_fs("Could not create the temporary file", tmp, last_error());
  // From here the file is ours: any failure below must remove it.
  try {
    write_all(fd.get(), data, tmp);
    if (durability == Durability::Synced && ::fsync(fd.get()) != 0) {
      throw_fs("Could not flush the temporary file", tmp, last_error());
    }
    // The creation mask may have removed bits the caller asked for.
    if (!is_windows() && ::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) {
      const auto error = last_error();
      logger()->warn("Could not set permissions {} on {}: {}", format_mode(mode), target.string(),
                     error.message());
    }
    if (::close(fd.release()) != 0) {
      throw_fs("Could not close the temporary file", tmp, last_error());
    }
  } catch (...) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw;
  }
}

}  // namespace

std::string format_mode(FileMode mode) { return fmt::format("{:04o}", mode); }

void create_directories_with_mode(const fs::path& path, FileMode mode) {
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path level = path; !level.empty() && !fs::exists(fs::symlink_status(level, ec)); level = level.parent_path()) {
    missing.push_back(level);
    if (level == level.parent_path()) break;
  }
  const auto bits = static_cast<mode_t>(mode & 0777);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), bits) != 0) {
      const auto error = last_error();
      // Another thread or process made it meanwhile.
      if (error == std::errc::file_exists && fs::is_directory(*it, ec)) continue;
      // Worded as the library's own "create directories" and naming the
      // folder asked for first, as it does: the start's refusal recognises
      // both to name the folder it needs.
      throw fs::filesystem_error("Could not create directory", path, *it, error);
    }
    // mkdir applied the creation mask; the level gets exactly these bits.
    if (!is_windows()) (void)::chmod(it->c_str(), bits);
  }
}

fs::path secure_mkdir(const fs::path& path, FileMode mode, bool foreign_owner_ok) {
  create_directories_with_mode(path, mode);
  // create_directories accepts an existing non-directory on some library
  // versions; a file where a directory belongs must fail here, not later.
  if (!fs::is_directory(path)) {
    throw_fs("Not a directory", path, std::make_error_code(std::errc::not_a_directory));
  }
  if (foreign_owner_ok && !owns(path)) return path;
  if (is_windows()) return path;
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    const auto error = last_error();
    logger()->warn("Could not set permissions {} on directory {}: {}", format_mode(mode),
                   path.string(), error.message());
  }
  return path;
}

void atomic_write_bytes(const fs::path& path, std::string_view data, FileMode mode,
                        FileMode dir_mode, Durability durability, const StillWanted& still_wanted) {
  const fs::path dir = path.parent_path();
  secure_mkdir(dir.empty() ? fs::path(".") : dir, dir_mode);
  const fs::path tmp = temporary_sibling(path);
  write_temporary(tmp, path, data, mode, durability);
  try {
    // Asked as late as can be: a disk that held any step before this one
    // may have outlasted the caller, who then told the person nothing changed.
    if (still_wanted && !still_wanted()) {
      throw fs::filesystem_error("The write was given up on before it replaced the file", path,
                                 std::make_error_code(std::errc::operation_canceled));
    }
    replace_with_retries(tmp, path);
  } catch (...) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw;
  }
  if (durability == Durability::Synced) sync_directory(dir);
}

void atomic_write_text(const fs::path& path, std::string_view text, FileMode mode,
                       FileMode dir_mode, Durability durability, const StillWanted& still_wanted) {
  atomic_write_bytes(path, text, mode, dir_mode, durability, still_wanted);
}

void atomic_write_json(const fs::path& path, const nlohmann::json& value, FileMode mode,
                       const JsonStyle& style, const StillWanted& still_wanted) {
  atomic_write_text(path, dump_json(value, style), mode, DEFAULT_DIR_MODE, Durability::Synced, still_wanted);
}

void atomic_write_json(const fs::path& path, const nlohmann::ordered_json& value, FileMode mode,
                       const JsonStyle& style, const StillWanted& still_wanted) {
  atomic_write_text(path, dump_json(value, style), mode, DEFAULT_DIR_MODE, Durability::Synced, still_wanted);
}

std::vector<fs::path> orphaned_temporaries(const fs::path& path) {
  std::vector<fs::path> found;
  if (is_windows()) return found;
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  const std::string target = path.filename().string();
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto writer = temporary_writer(it->path().filename().string(), target);
    std::error_code type_ec;
    if (!writer || !it->is_regular_file(type_ec) || it->is_symlink(type_ec) || process_runs(*writer)) continue;
    found.push_back(it->path());
  }
  return found;
}

fs::path temporary_path_for(const fs::path& target) { return temporary_sibling(target); }

std::vector<fs::path> remove_orphaned_temporaries(const fs::path& root) {
  std::vector<fs::path> removed;
  if (is_windows()) return removed;
  std::error_code ec;
  // Links are not followed: what they lead to is not this tree's.
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    const auto writer = temporary_writer(it->path().filename().string());
    if (!writer || process_runs(*writer)) continue;
    std::error_code remove_ec;
    if (fs::remove(it->path(), remove_ec)) {
      removed.push_back(it->path());
    } else if (remove_ec) {
      logger()->warn("Could not remove {}, left by an interrupted write: {}", it->path().string(), remove_ec.message());
    }
  }
  return removed;
}

std::vector<std::string> audit_directory_permissions(const std::vector<fs::path>& directories,
                                                     FileMode expected) {
  std::vector<std::string> findings;
  for (const auto& dir : directories) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    const FileMode actual = st.st_mode & 07777;
    // Any group or other bit counts, whatever `expected` allows: the finding
    // is about other accounts reaching credentials, not about drift.
    if ((actual & 0077) == 0) continue;
    findings.push_back(fmt::format(
        "{} is readable, writable, or executable by group or other (mode {}, expected {} or "
        "stricter) -- another local account on this machine may be able to read credentials "
        "stored under it.",
        dir.string(), format_mode(actual), format_mode(expected)));
  }
  return findings;
}

}  // namespace corvane
