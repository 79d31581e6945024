// Standard-stream repair. A process started with descriptor 1 or 2 closed
// would have the next file it opens land there, so a log file or socket
// would receive whatever is printed; and a library that writes to a missing
// stream fails. Every empty slot gets the one null-device descriptor.
#include "corvane/daemon/std_streams.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace corvane::daemon {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

}  // namespace

void ensure_std_streams() {
  constexpr std::array<int, 2> SLOTS = {STDOUT_FILENO, STDERR_FILENO};
  int null_fd = -1;
  for (int slot : SLOTS) {
    if (is_open(slot)) continue;
    if (null_fd == -1) {
      // The lowest free descriptor is taken, which may already be this slot.
      null_fd = ::open("/dev/null", O_WRONLY);
      if (null_fd == -1) return;  // nothing to repair with; leave as is
    }
    if (null_fd != slot) ::dup2(null_fd, slot);
  }
  // A descriptor that landed outside the slots (standard input was closed
  // too, or a higher number) is not kept open twice.
  if (null_fd != -1 && null_fd != STDOUT_FILENO && null_fd != STDERR_FILENO) ::close(null_fd);
}

}  // namespace corvane::daemon
