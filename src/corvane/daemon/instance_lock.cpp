// flock(2) on "corvane.lock": the kernel drops the lock when the holder dies,
// so a crashed daemon never blocks the next start.
#include "corvane/daemon/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>

#include "corvane/errors.hpp"
#include "corvane/files/file_failure.hpp"
#include "corvane/files/file_io_thread.hpp"
#include "corvane/logging/logging.hpp"

namespace corvane::daemon {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

constexpr std::string_view LOCK_FILE_IS = "the lock that keeps a second Corvane daemon from starting";

}  // namespace

InstanceLock::~InstanceLock() { release(); }

namespace {

constexpr std::string_view LOCK_FILE_CALLED = "lock file";

// The lock's descriptor, or -1 when another process holds it.
int take_lock(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd == -1) throw RuntimeError(file_failure_text("open", path, LOCK_FILE_IS, last_error()));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const auto error = last_error();
    ::close(fd);
    if (error == std::errc::resource_unavailable_try_again || error == std::errc::operation_would_block) return -1;
    throw RuntimeError(file_failure_text("lock", path, LOCK_FILE_IS, error));
  }
  // Only the holder rewrites the file: a loser must leave the holder's id.
  const std::string pid = std::to_string(::getpid());
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    get_logger("corvane.daemon")->debug("Could not write the process id to {}: {}", path.string(), last_error().message());
  }
  return fd;
}

}  // namespace

bool InstanceLock::acquire() {
  if (fd_ != -1) return true;
  // Something in the file's place that does not answer (a FIFO, a file on
  // a mount that stopped answering) holds the open in the system for good:
  // given up on at the stall limit, so the start ends naming the file.
  fd_ = within_data_file_stall_limit(LOCK_FILE_CALLED, path_.string(), [path = path_] { return take_lock(path); });
  return fd_ != -1;
}

namespace {

std::string read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text(32, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(std::max<std::streamsize>(0, in.gcount())));
  return text;
}

}  // namespace

std::filesystem::path InstanceLock::stopping_path() const {
  std::filesystem::path out = path_;
  out += ".stopping";
  return out;
}

void InstanceLock::mark_stopping() {
  if (fd_ == -1) return;
  std::ofstream out(stopping_path(), std::ios::binary | std::ios::trunc);
  out << ::getpid();
  marked_stopping_ = static_cast<bool>(out);
}

bool InstanceLock::holder_is_stopping(const std::filesystem::path& path) {
  std::filesystem::path mark = path;
  mark += ".stopping";
  return within_data_file_stall_limit(LOCK_FILE_CALLED, path.string(), [path, mark] {
    const std::string holder = read_small_file(path);
    return !holder.empty() && holder == read_small_file(mark);
  });
}

void InstanceLock::release() {
  if (fd_ == -1) return;
  if (marked_stopping_) {
    std::error_code ignored;
    std::filesystem::remove(stopping_path(), ignored);
    marked_stopping_ = false;
  }
  const int fd = fd_;
  fd_ = -1;
  std::error_code error;
  if (::flock(fd, LOCK_UN) != 0) error = last_error();
  if (::close(fd) != 0 && !error) error = last_error();
  if (error) get_logger("corvane.daemon")->debug("Failed to release instance lock cleanly: {}", error.message());
}

}  // namespace corvane::daemon
