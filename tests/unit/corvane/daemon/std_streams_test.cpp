#include "corvane/daemon/std_streams.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

namespace corvane::daemon {
namespace {

// Runs `body` in a forked child with the given standard descriptors closed
// and returns the child's exit code (0 when every check held).
int in_child(std::vector<int> closed, const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    for (int fd : closed) ::close(fd);
    ::_exit(body());
  }
  int status = 0;
  if (child == -1 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool is_null_device(int fd) {
  struct stat st {}, null {};
  return ::fstat(fd, &st) == 0 && ::stat("/dev/null", &null) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == null.st_rdev;
}

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// The process's open descriptors (the test runner may hold some of its own).
std::vector<int> open_fds() {
  std::vector<int> fds;
  for (int fd = 0; fd < 1024; ++fd) {
    if (is_open(fd)) fds.push_back(fd);
  }
  return fds;
}

std::vector<int> with(std::vector<int> fds, std::vector<int> more) {
  fds.insert(fds.end(), more.begin(), more.end());
  std::sort(fds.begin(), fds.end());
  return fds;
}

// Status flags live on the open file description, so a flag set through one
// descriptor shows through the other exactly when both share one opening.
bool share_one_opening(int a, int b) {
  if (::fcntl(a, F_SETFL, ::fcntl(a, F_GETFL) | O_APPEND) != 0) return false;
  return (::fcntl(b, F_GETFL) & O_APPEND) != 0;
}

TEST(EnsureStdStreams, MissingStreamsBecomeOneNullDevice) {
  struct Case {
    std::string name;
    std::vector<int> closed;
  };
  const std::vector<Case> cases = {
      {"output and error", {1, 2}},
      {"output, error and input", {0, 1, 2}},
      {"error only", {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int code = in_child(c.closed, [&c] {
      std::vector<int> repaired;
      for (int fd : c.closed) {
        if (fd != 0) repaired.push_back(fd);
      }
      const std::vector<int> expected = with(open_fds(), repaired);
      ensure_std_streams();
      for (int fd : {1, 2}) {
        const bool was_closed = std::find(c.closed.begin(), c.closed.end(), fd) != c.closed.end();
        if (was_closed && !is_null_device(fd)) return 10 + fd;
      }
      if (c.closed.size() >= 2 && !share_one_opening(1, 2)) return 20;
      // Nothing else is left open: input stays as it was, no stray descriptor.
      if (open_fds() != expected) return 30;
      ensure_std_streams();  // a second call opens nothing more
      if (open_fds() != expected) return 31;
      // Writing where the console would be succeeds and goes nowhere.
      if (::write(2, "discarded\n", 10) != 10) return 40;
      return 0;
    });
    EXPECT_EQ(code, 0);
  }
}

TEST(EnsureStdStreams, PresentStreamsAreLeftAloneAndNothingIsOpened) {
  const int code = in_child({}, [] {
    struct stat before {}, after {};
    if (::fstat(2, &before) != 0) return 1;
    const std::vector<int> fds = open_fds();
    ensure_std_streams();
    ensure_std_streams();
    if (::fstat(2, &after) != 0 || before.st_ino != after.st_ino || before.st_dev != after.st_dev) return 2;
    return open_fds() == fds ? 0 : 3;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace corvane::daemon
