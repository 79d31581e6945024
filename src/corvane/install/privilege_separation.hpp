// Whether this install runs the daemon under its own service account, read
// from the marker file the platform's provisioning script writes, and the
// per-platform names and the file, directory and socket modes that follow.
// Nothing here decides whether separation is required or performs it; the
// start-up checks do. A marker that is missing, unreadable, malformed, of
// another version or for another platform counts as "not separated".
#pragma once

#include <sys/types.h>

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/errors.hpp"
#include "corvane/platform.hpp"
#include "corvane/files/secure_files.hpp"

namespace corvane {

// The names that differ per platform; the texts are shown to the person in
// refusal and status messages.
struct PlatformLayout {
  std::filesystem::path system_root;
  std::string service_account;
  std::string service_group;
  std::string installer;
  std::string status_command;
  std::string start_command;
  std::string stop_command;
  std::string enable_command;
};

// Platform tag -> layout: exactly "darwin", "linux" and "win32".
extern const std::map<std::string, PlatformLayout, std::less<>> PLATFORM_LAYOUTS;
inline constexpr std::array<std::string_view, 3> SUPPORTED_PLATFORMS = {"darwin", "linux",
                                                                        "win32"};

inline constexpr std::string_view MARKER_FILE_NAME = "privilege-separation.json";
inline constexpr int MARKER_VERSION = 1;
inline constexpr std::string_view SYSTEM_ROOT_ENV_VAR = "CORVANE_SYSTEM_ROOT";
inline constexpr std::string_view WINDOWS_PROGRAM_DATA_ENV_VAR = "ProgramData";
inline constexpr std::string_view HANDOFF_DIR_NAME = "handoff";
inline constexpr FileMode SYSTEM_ROOT_MODE = 0711;    // every account passes, none lists
// setgid (the shared group), sticky: an account may remove or rename only
// its own entries, so the person's account cannot replace what the service
// account wrote there.
inline constexpr FileMode HANDOFF_DIR_MODE = 03770;
// handoff/companion: the companion's channel, placed where only the
// companion program (set-group-ID to its own group) and the service account
// can create or remove entries.
inline constexpr std::string_view COMPANION_DIR_NAME = "companion";
inline constexpr FileMode COMPANION_DIR_MODE = 0770;
inline constexpr FileMode AUTHORITY_DIR_MODE = 0700;
inline constexpr FileMode SOCKET_MODE_SEPARATED = 0660;
inline constexpr FileMode SOCKET_MODE_SHARED_UID = 0600;
inline constexpr FileMode HANDOFF_FILE_MODE_SEPARATED = 0640;
inline constexpr std::string_view WINDOWS_SERVICE_NAME = "Corvane";

// Used by the start-up separation checks, the elevation helpers and the
// step-up defaults.
inline constexpr std::string_view DEV_ALLOW_UNSEPARATED_ENV = "CORVANE_DEV_ALLOW_UNSEPARATED";
inline constexpr std::string_view TRUSTED_POSIX_IMAGE_GROUP = "wheel";
inline constexpr std::string_view CODESIGN = "/usr/bin/codesign";
inline constexpr std::string_view OSASCRIPT = "/usr/bin/osascript";
inline constexpr std::string_view LINUX_PACKAGED_INSTALLER = "/usr/sbin/corvane-privilege-separation";

// The parsed marker. `data_dir` is the directory that holds it.
struct Separation {
  int version = MARKER_VERSION;
  std::string platform;
  std::string service_account;
  std::string service_group;
  std::string owner_user;
  std::string enabled_at;
  std::filesystem::path data_dir;

  std::filesystem::path handoff_dir() const { return data_dir / HANDOFF_DIR_NAME; }
  std::filesystem::path authority_dir() const { return data_dir / "authority"; }
  std::filesystem::path companion_dir() const { return handoff_dir() / COMPANION_DIR_NAME; }

  bool operator==(const Separation&) const = default;
};

// This platform's layout; nullopt on a platform without one.
std::optional<PlatformLayout> platform_layout();

// The default root, or CORVANE_SYSTEM_ROOT when it is absolute and no valid
// marker sits at the default root; nullopt without either.
std::optional<std::filesystem::path> system_root();

// system_root() / MARKER_FILE_NAME, or nullopt.
std::optional<std::filesystem::path> marker_path();

// One marker file, parsed and checked for version and required keys (not for
// platform); nullopt, logged unless the file is simply missing, otherwise.
std::optional<Separation> parse_marker(const std::filesystem::path& path);

// Why the marker at marker_path() is not used, in a few words ("it has
// version 2, expected 1"); none when it is used or no file is there.
// Logs nothing.
std::optional<std::string> marker_problem();

// The marker for this platform, cached for the process until reset_cache().
std::optional<Separation> separation();
bool is_enabled();
void reset_cache();

// The marker's service account's uid on a separated POSIX install; none when
// unseparated, on Windows, or when the account does not exist.
std::optional<uid_t> service_account_uid();

// Whether CORVANE_DEV_ALLOW_UNSEPARATED is set to anything but "", "0",
// "false" or "False": the developer's override that lets an unseparated
// install run what would otherwise need separation. Read on every call.
bool dev_allows_unseparated();

// The separated data root, or nullopt on an ordinary install.
std::optional<std::filesystem::path> data_dir_override();

FileMode socket_mode();        // 0660 separated, else 0600
FileMode handoff_dir_mode();   // 02770 separated, else 0700
FileMode handoff_file_mode();  // 0640 separated, else 0600

// An atomic text write with the handoff modes, so writing a discovery file
// never re-tightens the shared handoff directory to 0700. A file of this
// process's own that already holds `text` is left as it is (its mode
// re-asserted): a start on a full disk writes only what changed. A failure
// throws RuntimeError naming the file and `what` it is for, a
// HandoffFileNoRoomError when its disk had no room for it.
class HandoffFileNoRoomError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};
void write_handoff_file(const std::filesystem::path& path, std::string_view text,
                        std::string_view what = "a file other programs read to find Corvane");

// Sets the file's mode to handoff_file_mode() when it differs (POSIX only),
// never through a link and only on a file of this process's own; for files
// that survive restarts and may predate separation. Never throws.
void ensure_handoff_file_mode(const std::filesystem::path& path);

// The content (at most `max_bytes`) of a file in the hand-off directory,
// none when nothing is there. Every other account of the service group can
// create files there, so on a separated POSIX install a file is trusted
// only when it is a regular file (not a link) of the service account that
// no other account may write; anything else throws RuntimeError naming the
// file, its owner or mode, and why it is not read.
std::optional<std::string> read_handoff_file(const std::filesystem::path& path, std::size_t max_bytes = 65536);

// The account database's name for a uid or gid, or the number in decimal.
std::string account_name(uid_t uid);
std::string group_name(gid_t gid);
// The gid of a group name; none when there is no such group.
std::optional<gid_t> group_id(const std::string& name);

}  // namespace corvane
