// What a download reads before its card, held on disk rather than in memory
// while the card waits: an unnamed file in the download staging folder
// (gone with this object, or with the process however it ends), and the
// length and digest of everything read, of which at most `keep_limit` bytes
// are kept. The reads before a card are bounded by the callers; this only
// keeps what they read.
//
// The download folder sits in the data directory, which may be on a disk or
// network share that stops answering: the staging file's system calls run
// on a thread of its own (FileIoThread) under the local file stall limit,
// and one that gives nothing for it throws DataFileStalledError naming the
// folder; the file is closed once the kernel lets its calls go.
//
// Not thread-safe: one call owns it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/files/file_io_thread.hpp"

namespace corvane::connectors {

class DownloadPin {
 public:
  // Opens the unnamed file in `directory` (the principal's download folder
  // when none); throws std::system_error when it cannot, DataFileStalledError
  // when the folder gives nothing for the stall limit.
  explicit DownloadPin(std::uint64_t keep_limit, std::optional<std::filesystem::path> directory = std::nullopt);
  ~DownloadPin();
  DownloadPin(const DownloadPin&) = delete;
  DownloadPin& operator=(const DownloadPin&) = delete;

  // Counts and digests the piece, and keeps it while the whole still fits.
  void add(std::string_view piece);
  std::uint64_t size() const { return size_; }
  // Everything added is kept.
  bool whole() const { return size_ <= keep_limit_; }
  // Lower-case hex SHA-256 of everything added; ends the adding.
  const std::string& sha256();

  // The kept bytes, at once or in pieces of at most `piece` bytes.
  std::string read_kept() const;
  void for_each_kept(const std::function<void(std::string_view)>& sink, std::size_t piece = 1 << 20) const;

 private:
  struct Digest;
  // Runs `call(fd)` on the file's thread under the stall limit.
  void on_file(std::function<void(int fd)> call) const;
  void close_last();

  std::filesystem::path directory_;
  std::unique_ptr<FileIoThread> io_;
  // Set by the open on the file's thread, read by later jobs there and by
  // the close posted last, which may run after this object is gone.
  std::shared_ptr<int> fd_;
  std::uint64_t keep_limit_;
  std::uint64_t size_ = 0;
  std::unique_ptr<Digest> digest_;
  std::optional<std::string> sha256_;
};

}  // namespace corvane::connectors
