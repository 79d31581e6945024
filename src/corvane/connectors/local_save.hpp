// Files on the daemon's own disk that a tool names: a download saved where
// the assistant asked, a file uploaded or attached from a path it gave.
// "~" and a relative path are the served person's home. The daemon may run
// with more rights than the assistant, and the assistant can change the
// disk while a card waits: a path is resolved once (links followed; the
// card shows where they led) and checked against the protected folder (the
// daemon's data directory), then every folder from the root is opened
// without following links, so a link swapped in after the check fails the
// open instead of redirecting it, and each folder and the file itself are
// held to that folder's inodes, which no hard link or bind mount disguises,
// and to the mounts that show that folder under inodes of their own (an
// overlay, a FUSE mirror: mount_view.hpp).
// Only regular files are read or replaced; a FIFO or a device never blocks
// or feeds a call.
// Shared by every connector that saves or sends local files (Gmail, Drive,
// Confluence).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::connectors {

// "~" and "~/<rest>" name the served person's home (`home`, else the
// process's home); slashes leading the rest are dropped, so "~//etc" stays
// inside the home. A relative path is taken from that home too; an absolute
// one is returned as it is.
std::filesystem::path expand_served_home(std::string_view path, const std::filesystem::path& home);

// The protected folder and every file and folder within it, by device and
// inode (links within it not followed), as they are when built: a hard link
// to one of its files, or one of its folders mounted elsewhere, is the same
// inode under a path that does not name the folder.
class ProtectedInodes {
 public:
  // Empty `root`: none.
  explicit ProtectedInodes(const std::filesystem::path& root);
  // Whether the open descriptor `fd` is one of them.
  bool contains(int fd) const;

 private:
  std::set<std::pair<std::uint64_t, std::uint64_t>> inodes_;
};

// The protected folder looked up once: its path with links resolved (none
// when it has none, or cannot be resolved) and its inodes. A save judges its
// folder against this, so the look-up can be bounded apart from the save's
// own calls.
struct ProtectedFolder {
  // Empty `root`: none, and no file is touched.
  explicit ProtectedFolder(const std::filesystem::path& root);
  std::optional<std::filesystem::path> real;
  ProtectedInodes inodes;
};

// A checked path that lies within the protected folder. what() is the
// resolved path.
class ProtectedPathError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A file to read that lies on a system file system (/proc, /sys, /dev and
// their kin): its bytes are the system's and the daemon's own state (its
// environment, its memory map), and its size says nothing of how much it
// yields. what() is the resolved path.
class SystemFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A file that yielded more bytes than its size said when opened. what() is
// the size.
class LocalFileGrewError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// SHA-256 over bytes given in pieces.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(std::string_view bytes);
  // Lower-case hex; the stream is spent afterwards.
  std::string hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The refusal of a local file LocalFile could not open as a regular file:
// "<field>: no such file: <quoted given>" when nothing is at `path`, else
// what stands there ("<field>: <quoted given> is a FIFO (a named pipe), not
// a regular file. Choose a regular file.").
std::string no_such_file_text(std::string_view field, std::string_view given, const std::filesystem::path& path);

// A regular file opened for reading with the checks above.
class LocalFile {
 public:
  // Links in `path` are resolved once; path() is where they led, and the
  // file is then opened from "/" without following any link. Throws
  // ProtectedPathError for a file of the protected folder, by path, by
  // device and inode (a hard link to one, one of its folders mounted
  // elsewhere) or through a mount that shows it (an overlay or a mirror of
  // one of its folders); SystemFileError for a path under /proc, /sys or
  // /dev (links resolved) or a file on a system file system;
  // std::system_error with ENOENT for a missing path, EINVAL for one that
  // is not a regular file, and the system's code for anything else.
  LocalFile(const std::filesystem::path& path, const std::filesystem::path& protected_root);
  ~LocalFile();
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;
  LocalFile(LocalFile&& other) noexcept;
  LocalFile& operator=(LocalFile&&) = delete;

  // The size when opened.
  std::uint64_t size() const { return size_; }
  // The absolute path opened, links resolved: what a card shows.
  const std::filesystem::path& path() const { return path_; }
  // Up to `count` bytes from the current position; fewer only at the end.
  std::string read(std::size_t count);
  // What tells this file's content apart from any other: device, inode,
  // size and change times, now. Any write changes the change time.
  std::string identity() const;

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::filesystem::path path_;
};

// What one read of a local file gave.
struct LocalFileContent {
  std::uint64_t size = 0;            // the file's size when opened
  std::string sha256;                // of the bytes; empty when not read
  std::optional<std::string> bytes;  // the whole file when `size` is within the bound
  std::string identity;              // LocalFile::identity() before the read
  // Past the bound, when read through in pieces: each piece's SHA-256.
  std::vector<std::string> chunk_sha256;
};

// Reads the file whole when its size is within `bound`, never more than
// one byte past that size: a file that yields more throws
// LocalFileGrewError. A larger file is not read at all. `interrupted` is
// asked between pieces; when it says so, the read stops with
// std::system_error ECANCELED.
LocalFileContent read_local_file(LocalFile& file, std::uint64_t bound,
                                 const std::function<bool()>& interrupted = {});

}  // namespace corvane::connectors
