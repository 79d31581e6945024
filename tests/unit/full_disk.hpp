// A full disk for one test: a small tmpfs mounted on a directory and filled
// to its last byte, so every write there fails with "No space left on
// device". Mounting needs root (as CI runs); where it cannot mount, the test
// says so and skips (CORVANE_SKIP_WITHOUT_FULL_DISK).
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace corvane::testing {

class FullDisk {
 public:
  // Mounts on `dir` (created when missing); what was in it is hidden until
  // the end.
  explicit FullDisk(std::filesystem::path dir, std::size_t bytes = 256 * 1024) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      why_not_ = std::strerror(errno);
    }
  }
  ~FullDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }
  const std::filesystem::path& path() const { return dir_; }

  // Takes every byte left; what is already there stays.
  void fill() {
    const int fd = ::open((dir_ / FILLER).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    // The last partial page.
    while (::write(fd, block.data(), 1) > 0) {
    }
    ::close(fd);
  }
  // Gives the space back.
  void free() { std::filesystem::remove(dir_ / FILLER); }
  // After fill(): gives back `bytes` of it, so that much is left (a write
  // that fits, and the next that does not).
  void leave(std::size_t bytes) {
    const auto filler = dir_ / FILLER;
    const auto size = std::filesystem::file_size(filler);
    std::filesystem::resize_file(filler, size > bytes ? size - bytes : 0);
  }

 private:
  static constexpr const char* FILLER = ".full-disk-filler";
  std::filesystem::path dir_;
  bool mounted_ = false;
  std::string why_not_;
};

}  // namespace corvane::testing

#define CORVANE_SKIP_WITHOUT_FULL_DISK(disk) \
  if (!(disk).mounted()) GTEST_SKIP() << "No tmpfs could be mounted for a full disk: " << (disk).why_not()
