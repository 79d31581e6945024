// Elevated provisioning runs: locating the script, refusing one that anyone
// but an administrator could change (it is about to run with administrator
// rights), building the exact argument vectors for pkexec, osascript and
// PowerShell's RunAs, and the automatic enable tried before a packaged,
// unseparated start is refused. It never throws: a run that cannot happen
// is logged and leaves the install as it was.
#include "corvane/daemon/separation_elevation.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <mutex>
#include <set>

#include "corvane/daemon/separation_run.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/install/paths.hpp"
#include "corvane/platform.hpp"
#include "corvane/platform/windows_acl.hpp"
#include "corvane/install/privilege_separation.hpp"

namespace corvane::daemon {
namespace fs = std::filesystem;
namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("corvane.privilege_separation"); }

// Process-wide overrides behind the two setters at the end of the file. An empty optional means
// the real lookup is used, so a pkexec value of false (counts as absent) differs from no value at
// all. Hold the mutex for every read or write of the other two fields.
struct Hooks {
  std::mutex mutex;
  std::optional<fs::path> script;
  std::optional<bool> pkexec;
};

// A function-local static is built on first use with thread-safe initialization, so the setters
// and the readers share one instance whatever the start-up order.
Hooks& hooks() {
  static Hooks h;
  return h;
}

// The mask drops the file-type bits that stat mixes into the mode: a regular file's 0100664 prints
// as "0664".
std::string mode_text(mode_t mode) { return fmt::format("{:04o}", mode & 07777); }

// Returns the first problem found, in the order stat failure, owner, mode. The two kinds of path
// differ only in group write: a directory with mode 0775 passes when its group is trusted_gid,
// while a script with that mode fails whatever its group.
std::optional<std::string> posix_owner_and_mode_problem(const fs::path& path, bool is_script, gid_t trusted_gid) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return fmt::format("could not stat {}: {}", path.string(), std::generic_category().message(errno));
  }
  if (st.st_uid != 0) return fmt::format("{} is owned by uid {}, not root", path.string(), st.st_uid);
  const bool world_writable = (st.st_mode & S_IWOTH) != 0;
  const bool group_writable = (st.st_mode & S_IWGRP) != 0 && (is_script || st.st_gid != trusted_gid);
  if (world_writable || group_writable) {
    return fmt::format("{} is group- or world-writable (mode {})", path.string(), mode_text(st.st_mode));
  }
  return std::nullopt;
}

// Candidates in order of preference, since installer_script_path takes the first that is a regular
// file. An override replaces the whole list, so a missing override path yields no script instead
// of falling through to the real ones. An unrecognized platform gives an empty list, which also
// means no script.
std::vector<fs::path> candidate_scripts() {
  {
    auto& h = hooks();
    std::lock_guard lock(h.mutex);
    if (h.script) return {*h.script};
  }
  const std::string tag = current_platform();
  if (tag == "darwin") {
    // Inside an app bundle the bundled script is the sole candidate; the source tree is not tried
    // as a fallback.
    if (auto bundle = app_bundle_path()) {
      return {*bundle / "Contents/Resources/scripts/macos_privilege_separation.sh"};
    }
    return {source_root() / "scripts/macos_privilege_separation.sh"};
  }
  if (tag == "win32") {
    std::vector<fs::path> candidates;
    if (auto executable = running_executable()) {
      candidates.push_back(executable->parent_path() / "privilege-separation.ps1");
    }
    candidates.push_back(source_root() / "scripts/windows_privilege_separation.ps1");
    return candidates;
  }
  if (tag == "linux") {
    return {fs::path(LINUX_PACKAGED_INSTALLER), source_root() / "scripts/linux_privilege_separation.sh"};
  }
  return {};
}

}  // namespace

std::string applescript_literal(std::string_view text) {
  std::string out = "\"";
  // One pass handles both characters, so a backslash added in front of a quote is never doubled
  // again: a"b\c becomes "a\"b\\c".
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else out += c;
  }
  return out + "\"";
}

// Adds only the AppleScript layer of quoting. The caller must already have quoted each word of the
// command for the shell, as maybe_auto_enable_macos does with posix_quote.
std::string administrator_applescript(std::string_view shell_command) {
  return "do shell script " + applescript_literal(shell_command) + " with administrator privileges";
}

std::string windows_command_line(const std::vector<std::string>& args) {
  std::string line;
  for (const auto& arg : args) {
    if (!line.empty()) line += ' ';
    // An empty argument has to take the quoted path too; appended bare it would vanish and shift
    // every argument after it.
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
      line += arg;
      continue;
    }
    // Backslashes are literal except before a quote, where each pair is one
    // backslash; so double those before a quote and before the closing one.
    line += '"';
    std::size_t backslashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      // The run of backslashes is held back until the next character shows what it means. One
      // backslash before a quote is written as three and then the quote; one before a letter stays
      // one.
      line.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
      backslashes = 0;
      line += c;
    }
    line.append(backslashes * 2, '\\');
    line += '"';
  }
  return line;
}

std::string powershell_literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

std::string windows_system32_tool(std::string_view relative) {
  std::string root = env_var("SystemRoot").value_or("");
  while (!root.empty() && (root.back() == '\\' || root.back() == '/')) root.pop_back();
  // Also reached when the variable held nothing but separators, because the loop above has
  // stripped them all.
  if (root.empty()) root = "C:\\Windows";
  return root + "\\System32\\" + std::string(relative);
}

// The inner arguments are quoted twice: windows_command_line joins them into one string for the
// elevated process, and powershell_literal then wraps that string so the outer PowerShell passes
// it on as a single ArgumentList value. Reversing the two steps would break paths that contain
// spaces.
std::vector<std::string> windows_runas_argv(const std::vector<std::string>& inner) {
  const std::string powershell = windows_system32_tool("WindowsPowerShell\\v1.0\\powershell.exe");
  // Start-Process -Wait alone drops the elevated child's exit status, which
  // would report a failed provisioning as a success; -PassThru keeps it.
  const std::string command = "$p = Start-Process -FilePath " + powershell_literal(powershell) +
                              " -Verb RunAs -Wait -PassThru -ArgumentList " +
                              powershell_literal(windows_command_line(inner)) + "; exit $p.ExitCode";
  return {powershell, "-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", command};
}

// Callers must both check and run the returned path. The POSIX check walks the parents written in
// the path, so with an unresolved link it would examine the link's directories and not those of
// the real file.
fs::path resolved_script(const fs::path& script) {
  std::error_code ec;
  fs::path resolved = fs::canonical(script, ec);
  return ec ? script : resolved;
}

std::optional<std::string> posix_script_elevation_problem(const fs::path& script) {
  // The gid passed here has no effect, since group write on a script is refused for every group,
  // root's included.
  if (auto problem = posix_owner_and_mode_problem(script, true, 0)) return problem;
  // A directory someone else can write lets them swap the script between
  // this check and the run.
  const gid_t trusted_gid = trusted_image_gid();
  // For /opt/x/s.sh this checks /opt/x, /opt and then the root itself. The root is its own parent,
  // so without the break below the loop would never end.
  for (fs::path dir = script.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (auto problem = posix_owner_and_mode_problem(dir, false, trusted_gid)) return problem;
    if (dir == dir.root_path() || dir == dir.parent_path()) break;
  }
  return std::nullopt;
}

// Despite the name, complete_per_user_separation gets here as well, through
// elevation_script_problem. The cheap ownership checks come first, so codesign is started only for
// a script that passed them.
std::optional<std::string> macos_auto_enable_script_problem(const fs::path& script) {
  if (auto problem = posix_script_elevation_problem(script)) return problem;
  const auto bundle = app_bundle_path();
  if (!bundle) return std::nullopt;  // a source run has no signature to check
  const auto outcome =
      run_program({std::string(CODESIGN), "--verify", "--deep", bundle->string()}, SIGNATURE_CHECK_TIMEOUT);
  // The two bad outcomes keep their explanation in different fields: reason when the program never
  // ran, standard_error when it ran and failed. Both block the elevation.
  if (outcome.kind == RunOutcome::Kind::did_not_run) {
    return fmt::format("could not verify {}'s signature: {}", bundle->string(), outcome.reason);
  }
  if (outcome.kind == RunOutcome::Kind::failed) {
    return fmt::format("{}'s signature does not verify: {}", bundle->string(), outcome.standard_error);
  }
  return std::nullopt;
}

std::optional<std::string> windows_script_elevation_problem(const fs::path& script) {
  const auto security = platform::windows_security();
  // The script and the directory it sits in, as the image check covers the
  // executable and its directory.
  for (const fs::path& path : {script, script.parent_path()}) {
    const auto entries = security->read_dacl(path);
    if (!entries) return fmt::format("could not read {}'s ACL", path.string());
    // A set, because one trustee can hold several write-granting entries and should be named once;
    // it also keeps the message order stable.
    std::set<std::string> writers;
    for (const auto& ace : *entries) {
      if (ace.grants_write() && !platform::is_trusted(ace.trustee)) writers.insert(ace.trustee);
    }
    if (!writers.empty()) {
      std::string joined;
      for (const auto& writer : writers) joined += (joined.empty() ? "" : ", ") + writer;
      return fmt::format("{} is writable by {}", path.string(), joined);
    }
  }
  return std::nullopt;
}

std::optional<std::string> elevation_script_problem(const fs::path& script) {
  const std::string tag = current_platform();
  if (tag == "darwin") return macos_auto_enable_script_problem(script);
  if (tag == "win32") return windows_script_elevation_problem(script);
  return posix_script_elevation_problem(script);
}

// Only finds the file. The error_code overload makes a missing or unreadable candidate count as
// absent instead of throwing. Pass the result through resolved_script and elevation_script_problem
// before running it elevated.
std::optional<fs::path> installer_script_path() {
  for (const auto& candidate : candidate_scripts()) {
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

bool pkexec_available() {
  {
    auto& h = hooks();
    std::lock_guard lock(h.mutex);
    if (h.pkexec) return *h.pkexec;
  }
  return ::access(std::string(PKEXEC).c_str(), X_OK) == 0;
}

namespace {

// The automatic enable's outcome, logged; a success re-reads the marker.
void report_auto_enable(const RunOutcome& outcome, const char* success_line) {
  if (outcome.kind == RunOutcome::Kind::did_not_run) {
    logger()->warn("automatic privilege-separation enable did not run: {}", outcome.reason);
  } else if (outcome.kind == RunOutcome::Kind::failed) {
    logger()->info("automatic privilege-separation enable did not complete: {}", outcome.standard_error);
  } else {
    // The elevated run changed the install from another process. Without this,
    // enforce_separation's second is_enabled call could answer from the earlier state and refuse a
    // start that should now succeed.
    reset_cache();
    logger()->info(success_line);
  }
}

}  // namespace

// Reports nothing to its caller; enforce_separation learns the result by asking is_enabled again.
void maybe_auto_enable_macos() {
  if (current_platform() != "darwin" || is_enabled()) return;
  const auto found = installer_script_path();
  if (!found) return;
  const fs::path script = resolved_script(*found);
  if (auto problem = elevation_script_problem(script)) {
    logger()->warn("skipping automatic privilege-separation enable: {}", *problem);
    return;
  }
  // The path is quoted for the shell here and the whole command again for AppleScript below,
  // matching the order in which the two are unwrapped.
  const std::string command = posix_quote(script.string()) + " enable --auto";
  const auto outcome =
      run_program({std::string(OSASCRIPT), "-e", administrator_applescript(command)}, ELEVATED_RUN_TIMEOUT);
  report_auto_enable(outcome, "privilege separation enabled automatically");
}

void run_full_auto_enable_non_macos() {
  const auto found = installer_script_path();
  if (!found) {
    logger()->warn("no privilege-separation provisioning script found for {} -- nothing to run", current_platform());
    return;
  }
  const fs::path script = resolved_script(*found);
  // Checked before a launcher is chosen, so the sudo command suggested when pkexec is absent also
  // names a script that passed.
  if (auto problem = elevation_script_problem(script)) {
    logger()->warn("skipping automatic privilege-separation enable: {}", *problem);
    return;
  }
  std::vector<std::string> argv;
  if (is_windows()) {
    argv = windows_runas_argv({"-NoProfile", "-ExecutionPolicy", "Bypass", "-File", script.string(), "enable"});
  } else if (!pkexec_available()) {
    logger()->warn(
        "no pkexec on this system -- cannot prompt for a password to enable privilege separation automatically. "
        "Run: sudo {} enable",
        posix_quote(script.string()));
    return;
  } else {
    // Each element reaches pkexec as its own argument with no shell in between, so the path is not
    // quoted here, unlike in the message above.
    argv = {std::string(PKEXEC), script.string(), "enable", "--auto"};
  }
  const auto outcome = run_program(argv, ELEVATED_RUN_TIMEOUT);
  report_auto_enable(outcome, "privilege separation enabled automatically");
}

void set_installer_script_override(std::optional<fs::path> script) {
  auto& h = hooks();
  std::lock_guard lock(h.mutex);
  h.script = std::move(script);
}

void set_pkexec_available_override(std::optional<bool> available) {
  auto& h = hooks();
  std::lock_guard lock(h.mutex);
  h.pkexec = available;
}

}  // namespace corvane::daemon
