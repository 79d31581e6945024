// flock(2) on "corvane.lock": the kernel drops the lock when the holder dies,
// so a crashed daemon never blocks the next start.
#include "corvane/daemon/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "corvane/logging.hpp"

namespace corvane::daemon {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

InstanceLock::~InstanceLock() { release(); }

bool InstanceLock::acquire() {
  if (fd_ != -1) return true;
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd == -1) throw std::filesystem::filesystem_error("Could not open the instance lock file", path_, last_error());
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const auto error = last_error();
    ::close(fd);
    if (error == std::errc::resource_unavailable_try_again || error == std::errc::operation_would_block) return false;
    throw std::filesystem::filesystem_error("Could not lock the instance lock file", path_, error);
  }
  // Only the holder rewrites the file: a loser must leave the holder's id.
  const std::string pid = std::to_string(::getpid());
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    get_logger("corvane.daemon")->debug("Could not write the process id to {}: {}", path_.string(), last_error().message());
  }
  fd_ = fd;
  return true;
}

void InstanceLock::release() {
  if (fd_ == -1) return;
  const int fd = fd_;
  fd_ = -1;
  std::error_code error;
  if (::flock(fd, LOCK_UN) != 0) error = last_error();
  if (::close(fd) != 0 && !error) error = last_error();
  if (error) get_logger("corvane.daemon")->debug("Failed to release instance lock cleanly: {}", error.message());
}

}  // namespace corvane::daemon
