// The rules every connector holds a local file to, with the sentences the
// assistant gets: no local path on a server install, where the person and
// the daemon share no disk; nothing read from or saved into the daemon's
// data directory (settings, credentials, audit log); nothing sent that
// carries one of the daemon's live secrets, wherever it lives (a hard link
// to an earlier token record, a copy, a mirror of the data directory);
// only regular files sent; a file sent is read once before its card, so
// the card and the scan see the bytes that leave; a download saved after approval goes to the
// path its card showed, re-checked at the write. The file mechanics are in
// local_save.hpp and save_file.hpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/connectors/local_save.hpp"
#include "corvane/connectors/save_file.hpp"
#include "corvane/files/file_io_thread.hpp"

namespace corvane::connectors {

// On a server install: throws InvalidValueError "<field>: local files
// cannot be used on a server install -- ... <instead>".
void refuse_local_files_on_server(bool org, std::string_view field, std::string_view instead);

// Before a download's card: throws InvalidValueError naming
// `destination_dir` when `destination`, links resolved, lies within
// `data_root`, by path, by inode or through a mount that shows it (a bind,
// an overlay, a mirror). `what` names the saved things ("attachments",
// "files"). A folder that gives nothing for the stall limit throws
// refuse_stalled_folder's refusal.
void refuse_data_directory_destination(const std::filesystem::path& destination, const std::string& destination_dir,
                                       const std::filesystem::path& data_root, std::string_view what);

// A local file to send, opened by open_source_file. Every system call on it
// (the open, each read, the close) runs on the file's own thread
// (FileIoThread), so a file on a mount that stopped answering fails the
// call once it gave nothing for the stall limit, naming the file, and a
// cancelled call or the daemon's stop ends the wait at once.
class SourceFile {
 public:
  SourceFile(std::shared_ptr<LocalFile> file, std::unique_ptr<FileIoThread> io, std::string given,
             std::string field);
  ~SourceFile();
  SourceFile(SourceFile&&) noexcept;
  SourceFile& operator=(SourceFile&&) = delete;

  std::uint64_t size() const { return file_->size(); }
  const std::filesystem::path& path() const { return file_->path(); }
  // Up to `count` bytes from the current position, as LocalFile::read.
  std::string read(std::size_t count);
  // Runs `job` with the file on its thread and waits for it. `job` must own
  // what it touches: after a stall it runs on without the caller. A stall
  // throws InvalidValueError "<field>: could not read <quoted given>: it
  // gave nothing for <n> seconds, ...".
  void run(std::function<void(LocalFile&, const FileIoThread::Progress&)> job);

 private:
  std::shared_ptr<LocalFile> file_;
  std::unique_ptr<FileIoThread> io_;
  std::string given_;
  std::string field_;
};

// Opens a file to send, `given` as the assistant wrote it and `path` with
// "~" expanded. Throws InvalidValueError "<field>: contains a control
// character ..." when `given` holds one, "<field>: no such file: <quoted
// given>" when it is missing or not a regular file, InvalidValueError
// "<field>: <quoted given> is inside Corvane's data directory, ... files
// there are never <verb>. ..." when it lies there (links resolved), and
// InvalidValueError "<field>: <quoted given> is a system file ..." for a
// path under /proc, /sys or /dev or a file on a system file system, and
// InvalidValueError "<field>: could not read <quoted given>: <reason>. ..."
// for any other failure, a stall included. Links in `path` are resolved
// once: the file's path() is what the card shows.
SourceFile open_source_file(const std::filesystem::path& path, const std::string& given,
                            const std::filesystem::path& data_root, std::string_view field, std::string_view verb);

// Reads a file opened by open_source_file for its card, with
// read_local_file's bound: whole when its size is within `bound`; past it,
// with `chunk_bytes` set, through to its end without keeping it, giving
// the digest of each piece of `chunk_bytes` (the last one shorter), so
// that what leaves later is held to what was read here (without
// `chunk_bytes` such a file is not read). Whatever is read is checked for
// the daemon's live secrets (live_secrets.hpp): a file that carries one is
// refused with InvalidValueError "<field>: <quoted given> holds one of
// Corvane's own secrets (<kind>); files carrying them are never <verb>.
// ...", whatever its path. The read counts as waiting work: it holds a
// spare of the calling pool rather than one of the threads calls need,
// and it stops when the call is cancelled or the daemon stops
// (CallCancelledError, StoppingError). Throws InvalidValueError "<field>:
// <quoted given> yielded more bytes than its size (<n> bytes) said; ..."
// for a file that grew while it was read, and "<field>: could not read
// ..." for any other failure, a stall included.
LocalFileContent read_source_file(SourceFile& file, const std::string& given, std::string_view field,
                                  std::string_view verb, std::uint64_t bound, std::uint64_t chunk_bytes = 0);

// The same check of other content about to leave: `text` as a file's
// bytes read (an Office document's text) or content the assistant gave
// inline (`given` null). Throws read_source_file's refusal, or for inline
// content InvalidValueError "<field>: the content holds one of Corvane's
// own secrets (<kind>); content carrying them is never <verb>. ...".
void refuse_live_secrets(std::string_view text, const std::string* given, std::string_view field,
                         std::string_view verb);

// After approval: the download saved at `destination`, the path its card
// showed, through NewLocalFile: the folder walked link-free from "/" and
// held to the `data_root` rule at the write itself, a new file renamed over
// the name. `fill` writes the bytes: at most `limit`, and with
// `expected_sha256` exactly the bytes the card was built from.
// `may_replace`: the card said a file there is replaced; without it a file
// that took the name since is left and the save refused. A cancelled call
// or a stopping daemon stops the save and removes what it wrote. Throws the
// data-directory refusal above, or SaveRefusedError naming the path and the
// reason.
std::uint64_t save_approved_download(const std::filesystem::path& destination, const std::string& destination_dir,
                                     const std::filesystem::path& data_root, std::string_view what,
                                     std::uint64_t limit, const std::optional<std::string>& expected_sha256,
                                     bool may_replace, const std::function<void(NewLocalFile&)>& fill);
// The same for bytes held whole: exactly these are written.
std::uint64_t save_approved_download(const std::filesystem::path& destination, std::string_view bytes,
                                     const std::string& destination_dir, const std::filesystem::path& data_root,
                                     std::string_view what, bool may_replace);

}  // namespace corvane::connectors
