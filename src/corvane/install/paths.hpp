// install/: How this install is laid out and which programs it trusts: where
// every file and control channel lives, the service account of a
// privilege-separated install, its companion program and the commands a person
// runs.
//
// Where every file the system keeps lives: the data root per platform and
// install mode, each principal's storage root and authority directory, the
// handoff and control-socket directories, download staging, and the one-time
// move of older layouts into the authority directory.
//
// Helpers that create a directory re-create and re-tighten it on every call,
// so a directory deleted or loosened while the daemon runs is repaired on the
// next use. Creating the data root itself can fail; that failure propagates.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/platform.hpp"
#include "corvane/call/principal.hpp"

namespace corvane {

// The data root: the separated system root (0711 when owned), else
// LOCALAPPDATA\Corvane on Windows or ~/.corvane in an installed build, else
// the source tree's root (0700). Creates it.
std::filesystem::path data_dir();
// Where data_dir() is, without creating it or touching the file system
// there (the separated install's marker is read, which lies elsewhere).
std::filesystem::path data_dir_path();

// The separated install's handoff/ (02770 when owned, created), else the data root.
std::filesystem::path handoff_dir();

// Where the control sockets are bound: handoff_dir() when separated, else the
// current principal's authority directory.
std::filesystem::path control_socket_dir();

// <data root>/org (0700, created).
std::filesystem::path org_dir();

// The principal's storage root (the current principal by default): the data
// root for "local", else <data root>/users/<id> (0700, created). Throws
// InvalidValueError for an id that is not filesystem-safe.
std::filesystem::path user_dir(const std::optional<Principal>& principal = std::nullopt);
// Where user_dir(principal) is, touching nothing on the file system (the
// data directory may not answer); throws as user_dir does.
std::filesystem::path user_dir_path(const std::optional<Principal>& principal = std::nullopt);

// authority_root(user_dir(principal)).
std::filesystem::path authority_dir(const std::optional<Principal>& principal = std::nullopt);
// Where authority_dir(principal) is, without creating it or touching the
// file system there, for naming a file in it before any call on it.
std::filesystem::path authority_dir_path(const std::optional<Principal>& principal = std::nullopt);

// <root>/authority (0700, created), after moving the files of older layouts
// from `root` into it once per process; `migrate_audit_log` also moves
// logs/audit once. A move never overwrites; failures are logged and skipped.
std::filesystem::path authority_root(const std::filesystem::path& root,
                                     bool migrate_audit_log = false);

// <storage root>/downloads (0700, created).
std::filesystem::path downloads_dir(const std::optional<Principal>& principal = std::nullopt);
// Where downloads_dir(principal) is, touching nothing on the file system
// (the data directory may not answer).
std::filesystem::path downloads_dir_path(const std::optional<Principal>& principal = std::nullopt);

// Every existing download directory, the local one first, then users in name
// order. Creates none.
std::vector<std::filesystem::path> all_downloads_dirs();

// 1 to 200 of [A-Za-z0-9._@-], and neither "." nor "..".
bool is_filesystem_safe_id(std::string_view id);

// `raw` when filesystem-safe and not reserved ("local", "anonymous" in any
// case); else "idp-" plus the first 32 hex digits of its SHA-256.
std::string safe_principal_id(std::string_view raw);

// %LOCALAPPDATA%\Corvane, or <home>\AppData\Local\Corvane. Does not create.
std::filesystem::path windows_data_dir();

// In an installed build: the running executable's directory, and the
// application bundle two levels above it. nullopt otherwise.
std::optional<std::filesystem::path> bundle_macos_dir();
std::optional<std::filesystem::path> app_bundle_path();

}  // namespace corvane
