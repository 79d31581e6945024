// The one way a download reaches the person's disk. The card names a path;
// the assistant, a service's file name and anyone who can change the disk
// while the card waits must not make the write land anywhere else:
// - a path or name the assistant gives may hold no control character (a
//   NUL makes a browser show another name than the system opens);
// - a name a service gives is made writable and showable before the card
//   (controls replaced by a visible mark), and that same name is written;
// - the folder is resolved once, before the card, to an absolute path, and
//   at the write opened from "/" one component at a time without following
//   links: a link anywhere on the way refuses the save;
// - the bytes go to a new file created beside the name and renamed over it,
//   so an existing file, or another link to its inode, is never written
//   through;
// - a write stops as soon as it passes the size the card showed, and a
//   content digest given at the card must match what was written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/connectors/local_save.hpp"
#include "corvane/errors.hpp"

namespace corvane {
class FileIoThread;
class FileStalledError;
}

namespace corvane::connectors {

// A save refused or failed after approval. The text names the path and the
// reason and carries nothing else, so it reaches the assistant.
class SaveRefusedError : public RefusalError {
 public:
  using RefusalError::RefusalError;
};

// Whether `text` holds NUL, another C0 control, DEL or a C1 control.
bool has_control_character(std::string_view text);

// Throws InvalidValueError "<argument>: contains a control character ..."
// when `value`, a path or name the assistant gave, holds one.
void refuse_control_characters(std::string_view value, std::string_view argument);

// A name from a service as it is written and shown: each control character
// replaced by U+FFFD. Nothing else changes.
std::string visible_file_name(std::string_view name);

// The folder a save goes to, from the assistant's `destination_dir`
// (trimmed, not blank): control characters refused (InvalidValueError
// naming destination_dir), "~" and a relative path taken from `home`, and
// links of the folders that exist resolved now, once. The result is the
// absolute path the card shows and the write walks.
std::filesystem::path resolve_save_folder(std::string_view destination_dir, const std::filesystem::path& home);

// Where a service's file is saved: resolve_save_folder of
// `destination_dir`, then the last "/" component of `service_name` (it
// comes from a sender and is untrusted; empty, "." or "..": `fallback`)
// made visible_file_name. The card shows this path and the save writes it.
std::filesystem::path save_destination(std::string_view destination_dir, std::string_view service_name,
                                       std::string_view fallback, const std::filesystem::path& home);

// Before a save's card, a folder that gave nothing for the stall limit:
// throws InvalidValueError "destination_dir: <quoted folder> gave nothing
// for <n> seconds, ...".
[[noreturn]] void refuse_stalled_folder(const std::filesystem::path& folder, const FileStalledError& stalled);

// The protected folder (Corvane's data directory) looked up on a thread of
// its own under the stall limit; one that gives nothing for it throws
// DataFileStalledError naming the data directory, not the save's folder.
std::shared_ptr<const ProtectedFolder> look_up_protected_folder(const std::filesystem::path& root);

// Whether something already has the name `path`: the card says a save
// will replace it.
bool save_replaces_existing(const std::filesystem::path& path);

// Thrown when the folder, walked link-free, is the protected folder or lies
// below it. what() is the folder.
class ProtectedFolderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A save in progress: a new file beside the card's name that becomes that
// name only on commit; dropped uncommitted, it is removed. Its system calls
// run on a thread of its own under the local file stall limit
// (file_io_thread.hpp): a folder on a mount that stopped answering refuses
// the save (SaveRefusedError) instead of holding the call.
class NewLocalFile {
 public:
  static constexpr std::uint64_t NO_LIMIT = std::numeric_limits<std::uint64_t>::max();

  // Walks to `path`'s folder (absolute, as resolve_save_folder gave it),
  // creating missing folders, and creates the new file. `protected_root`
  // (empty: none) may not be on the way. `limit`: the most bytes the card
  // allowed. Throws ProtectedFolderError, or SaveRefusedError naming the
  // path and the reason.
  NewLocalFile(const std::filesystem::path& path, const std::filesystem::path& protected_root,
               std::uint64_t limit = NO_LIMIT);
  ~NewLocalFile();
  NewLocalFile(const NewLocalFile&) = delete;
  NewLocalFile& operator=(const NewLocalFile&) = delete;

  // From now on, write and commit ask `stopped` first; when it says so the
  // save ends with SaveRefusedError, and what was written is removed.
  void stop_when(std::function<bool()> stopped);
  // Throws SaveRefusedError once more than `limit` bytes came.
  void write(std::string_view bytes);
  // Gives the new file the card's name. With `may_replace` (the card said
  // so) a regular file of that name is replaced, and a link or anything
  // else there is refused; without it anything that took the name since
  // the card refuses the save and stays as it is. With `expected_sha256`
  // (the digest of the bytes the card was built from) the written bytes
  // must match it, else nothing is saved. Returns the size written.
  std::uint64_t commit(const std::optional<std::string>& expected_sha256 = std::nullopt, bool may_replace = true);

 private:
  struct State;
  // Runs `job` on the file's thread; a stall refuses the save.
  void on_file_thread(std::function<void(State&)> job);
  // Removes the new file unless committed, once the file's thread is free.
  void remove_unsaved();

  std::shared_ptr<State> state_;
  std::unique_ptr<FileIoThread> io_;
};

// write + commit for bytes held whole.
std::uint64_t write_local_file(const std::filesystem::path& path, std::string_view bytes,
                               const std::filesystem::path& protected_root = {});

}  // namespace corvane::connectors
