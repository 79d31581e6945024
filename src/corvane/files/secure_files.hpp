// files/: The files the daemon keeps: owner-only directories and atomic
// replacement, damaged files kept aside, bounded reads of plain files, a
// thread of its own per local file, and the sentence for a file that failed.
//
// Owner-only directories and atomic file replacement for every file that
// carries a credential, a token, settings or audit state. A reader, a crash or
// a second daemon only ever sees the old complete file or the new one, and a
// new file has its final mode from the instant it exists. This file does not
// lock: callers that read, change and write hold their own lock.
//
// Mode failures are warnings (file systems without POSIX modes); creation,
// write and rename failures throw std::filesystem::filesystem_error with the
// operating system's code. Under the "win32" platform tag no mode is applied.
#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/text/canonical_json.hpp"

namespace corvane {

// POSIX permission bits (with set-id and sticky bits where given).
using FileMode = unsigned int;

inline constexpr FileMode DEFAULT_DIR_MODE = 0700;
inline constexpr FileMode DEFAULT_FILE_MODE = 0600;

// Creates `path` and its missing parents, each level it creates with the
// permission bits of `mode` (never the creation mask's looser default), and
// leaves levels that exist as they are. Throws filesystem_error.
void create_directories_with_mode(const std::filesystem::path& path, FileMode mode = DEFAULT_DIR_MODE);

// Creates `path` and missing parents as create_directories_with_mode does,
// then applies `mode` to `path` itself, also when it already existed. With
// `foreign_owner_ok`, a directory this process does not own is left as is.
// Returns `path`.
std::filesystem::path secure_mkdir(const std::filesystem::path& path,
                                   FileMode mode = DEFAULT_DIR_MODE,
                                   bool foreign_owner_ok = false);

// Whether a write is forced to stable storage (the file before the rename and
// its directory after it). Unsynced writes stay atomic, never torn, but a power
// cut may bring back the previous version; only files rewritten on a hot path
// whose loss is detected elsewhere (the audit chain state) use it.
enum class Durability { Synced, Unsynced };

// Asked just before an atomic write's rename: false once whoever asked for
// the write stopped waiting for it (a disk that stopped answering held the
// write past its limit, and the person was told nothing changed). The write
// then removes its temporary file and throws filesystem_error with
// operation_canceled, leaving the target as it was: only a rename already
// issued when the caller stopped waiting may still land.
using StillWanted = std::function<bool()>;

// Replaces the file's content through a same-directory temporary file that is
// created exclusively with `mode`, synced, and renamed over the target. The
// target's directory is created or re-tightened to `dir_mode` first. On any
// failure the temporary file is removed and the target keeps its old content.
void atomic_write_bytes(const std::filesystem::path& path, std::string_view data,
                        FileMode mode = DEFAULT_FILE_MODE, FileMode dir_mode = DEFAULT_DIR_MODE,
                        Durability durability = Durability::Synced, const StillWanted& still_wanted = {});

// The text is UTF-8 already; the same write as atomic_write_bytes.
void atomic_write_text(const std::filesystem::path& path, std::string_view text,
                       FileMode mode = DEFAULT_FILE_MODE, FileMode dir_mode = DEFAULT_DIR_MODE,
                       Durability durability = Durability::Synced, const StillWanted& still_wanted = {});

// The value serialised in `style` (by default ", " and ": " with every
// non-ASCII character escaped), written with the default directory mode.
void atomic_write_json(const std::filesystem::path& path, const nlohmann::json& value,
                       FileMode mode = DEFAULT_FILE_MODE, const JsonStyle& style = {},
                       const StillWanted& still_wanted = {});
void atomic_write_json(const std::filesystem::path& path, const nlohmann::ordered_json& value,
                       FileMode mode = DEFAULT_FILE_MODE, const JsonStyle& style = {},
                       const StillWanted& still_wanted = {});

// The temporary files that atomic writes of `path` left beside it when their
// process ended before the rename (a crash, a kill, a power cut). Those of a
// process still running, this one included, are not listed: their write may
// still be under way. Changes nothing.
std::vector<std::filesystem::path> orphaned_temporaries(const std::filesystem::path& path);

// A fresh name for an atomic write's temporary file beside `target`
// (".<name>.<pid>.<random>.tmp"), for writers that must create the file
// themselves; the start-up sweep below recognises it.
std::filesystem::path temporary_path_for(const std::filesystem::path& target);

// Removes every temporary file of an atomic write under `root` and the
// folders below it (links are not followed) whose process has ended, and
// returns their paths. A failure to remove one is logged.
std::vector<std::filesystem::path> remove_orphaned_temporaries(const std::filesystem::path& root);

// One finding text per directory that grants any group or other permission
// bit; missing paths and non-directories are skipped. Changes nothing.
std::vector<std::string> audit_directory_permissions(
    const std::vector<std::filesystem::path>& directories, FileMode expected = DEFAULT_DIR_MODE);

// `mode` as four octal digits, as every message here shows it ("0700").
std::string format_mode(FileMode mode);

}  // namespace corvane
