// The single-instance lock: an exclusive advisory lock on a file under the
// data root, held for the daemon's life, so a second daemon on the same data
// never starts. The file keeps the last holder's process id; it is never
// deleted, since deleting it would let a third process lock a new file while
// the second still holds the old one.
#pragma once

#include <filesystem>

namespace corvane::daemon {

class InstanceLock {
 public:
  explicit InstanceLock(std::filesystem::path path) : path_(std::move(path)) {}
  // Releases the lock if held.
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // True when this process now holds the lock (its id is then written to
  // the file); false when another holder has it, leaving the file as it is.
  // Throws RuntimeError naming the file and what to do when it cannot be
  // opened or locked for another reason, and DataFileStalledError when it
  // gives nothing for the stall limit.
  bool acquire();
  // Unlocks and closes; errors are logged at debug level. Safe to repeat.
  // A stopping mark this holder wrote is removed first.
  void release();
  // Tells a start that finds the lock held that this holder is stopping:
  // writes its process id to "<lock file>.stopping".
  void mark_stopping();
  // Whether the holder of the lock at `path` has marked itself stopping
  // (the mark names the process id the lock file names). Throws
  // DataFileStalledError when either gives nothing for the stall limit.
  static bool holder_is_stopping(const std::filesystem::path& path);
  bool held() const { return fd_ != -1; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path stopping_path() const;

  std::filesystem::path path_;
  int fd_ = -1;
  bool marked_stopping_ = false;
};

}  // namespace corvane::daemon
