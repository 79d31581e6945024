// The pieces behind the elevated provisioning runs: where the provisioning
// script is, whether it is safe to run with administrator rights, the exact
// argument vectors and prompt texts per platform, and the automatic enable
// that enforce_separation tries before it refuses.
//
// Every run goes through platform::process_runner() by absolute path; pkexec
// is /usr/bin/pkexec, never looked up on PATH.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/text/quoted_text.hpp"

namespace corvane::daemon {

inline constexpr std::string_view PKEXEC = "/usr/bin/pkexec";
inline constexpr std::chrono::seconds SIGNATURE_CHECK_TIMEOUT{60};
inline constexpr std::chrono::seconds ELEVATED_RUN_TIMEOUT{300};
inline constexpr std::chrono::seconds LOCAL_GROUP_READ_TIMEOUT{30};

// One word for a POSIX shell (quoted_text.hpp).
using corvane::posix_quote;

// An AppleScript string literal: double quotes, backslashes doubled, then
// each double quote escaped.
std::string applescript_literal(std::string_view text);

// "do shell script <literal> with administrator privileges".
std::string administrator_applescript(std::string_view shell_command);

// Arguments joined into one Windows command line that the system's parser
// splits back into the same arguments.
std::string windows_command_line(const std::vector<std::string>& args);

// A PowerShell single-quoted literal (each single quote doubled).
std::string powershell_literal(std::string_view text);

// <SystemRoot, else C:\Windows>\System32\<relative>.
std::string windows_system32_tool(std::string_view relative);

// The system PowerShell running `inner` elevated (RunAs), waiting for it and
// exiting with its status.
std::vector<std::string> windows_runas_argv(const std::vector<std::string>& inner);

// Why `script` must not be run elevated, or none. Any failure to check is a
// problem. POSIX: owned by root and writable by nobody else, and so is every
// directory above it (the group "wheel" may write a directory), so it cannot
// be swapped after the check. macOS adds the app bundle's signature; Windows
// reads the access-control lists of the script and its directory.
std::optional<std::string> posix_script_elevation_problem(const std::filesystem::path& script);
std::optional<std::string> macos_auto_enable_script_problem(const std::filesystem::path& script);
std::optional<std::string> windows_script_elevation_problem(const std::filesystem::path& script);
std::optional<std::string> elevation_script_problem(const std::filesystem::path& script);

// The script as it will run: symbolic links resolved, so what is checked is
// what runs. Unchanged when it cannot be resolved (the check then fails).
std::filesystem::path resolved_script(const std::filesystem::path& script);

// Whether this machine has pkexec.
bool pkexec_available();

// "enable --auto" through osascript's administrator prompt (macOS only,
// while unseparated). Never throws; logs what happened.
void maybe_auto_enable_macos();

// "enable" through RunAs (Windows) or "enable --auto" through pkexec
// (elsewhere). Never throws; logs what happened.
void run_full_auto_enable_non_macos();

// Test hooks: a fixed provisioning-script candidate (a missing path means no
// script), and whether pkexec counts as present. nullopt restores the truth.
void set_installer_script_override(std::optional<std::filesystem::path> script);
void set_pkexec_available_override(std::optional<bool> available);

}  // namespace corvane::daemon
