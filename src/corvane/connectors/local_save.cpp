// Local saves of downloaded files: home expansion and a link-refusing write.
#include "corvane/connectors/local_save.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "corvane/platform.hpp"

namespace corvane::connectors {

namespace fs = std::filesystem;

fs::path expand_served_home(std::string_view path, const fs::path& home) {
  if (path != "~" && !path.starts_with("~/")) return fs::path(path);
  fs::path out = home.empty() ? home_dir() : home;
  // Joining an absolute rest would replace the home instead of going below it.
  std::string_view rest = path.substr(1);
  while (rest.starts_with('/')) rest.remove_prefix(1);
  if (!rest.empty()) out /= rest;
  return out;
}

namespace {

[[noreturn]] void fail_with_errno() { throw std::system_error(errno, std::generic_category()); }

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now, so a failure to flush is reported rather than lost.
  void close_checked() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) fail_with_errno();
  }

 private:
  int fd_;
};

}  // namespace

std::uint64_t write_local_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (file.get() < 0) fail_with_errno();
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(file.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_with_errno();
    }
    written += static_cast<std::size_t>(n);
  }
  file.close_checked();
  return written;
}

}  // namespace corvane::connectors
