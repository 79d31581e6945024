// The bounded child: fork, let the kernel hold the child to its processor
// time, read its one answer through a pipe under a deadline, reap it.
//
// The answer is framed (a kind byte, the payload's length, the payload), so
// a child stopped part-way through writing is told apart from one that
// finished; the exit status is checked as well where it can be read.
#include "corvane/documents/bounded_child.hpp"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "corvane/errors.hpp"

namespace corvane::documents {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr char ANSWER_TEXT = 'T';
constexpr char ANSWER_FAILURE = 'F';
// The kind byte, then the payload's length in 8 little-endian bytes.
constexpr std::size_t HEADER_BYTES = 9;

std::string seconds_text(milliseconds duration) { return fmt::format("{:g}", duration.count() / 1000.0); }

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// The child's whole life. Only the forking thread exists here, so nothing
// may wait on a lock another thread of the parent could have held: no
// logging, and _exit instead of exit.
[[noreturn]] void run_child(int out, pid_t parent, const std::function<std::string()>& work,
                            const ChildLimits& limits) {
  // The forking thread's signal mask and the parent's handlers are not the
  // child's: the processor-time signals must end it.
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  for (int sig : {SIGPROF, SIGXCPU, SIGPIPE}) ::signal(sig, SIG_DFL);
#ifdef __linux__
  // A child never outlives the thread waiting for it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
#else
  (void)parent;
#endif
  // Another child's pipe, or a socket of the daemon, must not stay open
  // here: a pipe's reader sees its end only once every copy is closed.
  if (out > STDERR_FILENO + 1) ::close_range(STDERR_FILENO + 1, static_cast<unsigned>(out - 1), 0);
  ::close_range(static_cast<unsigned>(out + 1), ~0U, 0);

  // The ceiling, to the millisecond; the hard processor-time limit behind
  // it ends the child with SIGKILL should the signal be lost.
  const auto cpu_ms = std::max<std::int64_t>(limits.cpu_time.count(), 1);
  itimerval timer{};
  timer.it_value.tv_sec = static_cast<time_t>(cpu_ms / 1000);
  timer.it_value.tv_usec = static_cast<suseconds_t>((cpu_ms % 1000) * 1000);
  ::setitimer(ITIMER_PROF, &timer, nullptr);
  const auto cpu_seconds = static_cast<rlim_t>(cpu_ms / 1000 + 1);
  const rlimit cpu_limit{cpu_seconds + 1, cpu_seconds + 2};
  ::setrlimit(RLIMIT_CPU, &cpu_limit);

  char kind = ANSWER_TEXT;
  std::string payload;
  try {
    payload = work();
  } catch (const std::exception& e) {
    kind = ANSWER_FAILURE;
    payload = e.what();
  } catch (...) {
    kind = ANSWER_FAILURE;
    payload = "The document could not be read.";
  }
  std::array<char, HEADER_BYTES> header{};
  header[0] = kind;
  for (std::size_t i = 0; i < 8; ++i) header[1 + i] = static_cast<char>((payload.size() >> (8 * i)) & 0xFF);
  const bool sent = write_all(out, header.data(), header.size()) && write_all(out, payload.data(), payload.size());
  ::_exit(sent ? 0 : 126);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Owns the child until it is reaped; killed and reaped on any early exit,
// so neither a running child nor a zombie is left behind.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (pid_ > 0) {
      kill();
      int ignored = 0;
      reap(ignored);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void kill() const { ::kill(pid_, SIGKILL); }

  // Waits for the child; false when its status is lost (SIGCHLD ignored
  // somewhere, so the kernel reaped it already).
  bool reap(int& status) {
    pid_t got = 0;
    do {
      got = ::waitpid(pid_, &status, 0);
    } while (got < 0 && errno == EINTR);
    pid_ = 0;
    return got > 0;
  }

 private:
  pid_t pid_;
};

struct Received {
  std::string bytes;
  bool timed_out = false;
  bool too_long = false;
  bool broken = false;
};

Received read_answer(int fd, const ChildLimits& limits) {
  Received got;
  const auto deadline = Clock::now() + limits.wall_time;
  const std::size_t most = HEADER_BYTES + limits.max_output_bytes;
  std::array<char, 64 * 1024> buffer{};
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      got.timed_out = true;
      return got;
    }
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count() + 1, 60'000)));
    if (polled < 0 && errno != EINTR) {
      got.broken = true;
      return got;
    }
    if (polled <= 0) continue;
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n == 0) return got;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      got.broken = true;
      return got;
    }
    got.bytes.append(buffer.data(), static_cast<std::size_t>(n));
    if (got.bytes.size() > most) {
      got.too_long = true;
      return got;
    }
  }
}

}  // namespace

std::string run_in_bounded_child(const std::function<std::string()>& work, const ChildLimits& limits) {
  int fds[2];
  // Close-on-exec, so a program another thread starts meanwhile holds no end.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw RuntimeError(fmt::format("No reader process could be started: {}.", std::strerror(errno)));
  }
  Fd reader(fds[0]);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    run_child(fds[1], parent, work, limits);
  }
  const int fork_error = errno;
  ::close(fds[1]);
  if (pid < 0) throw RuntimeError(fmt::format("No reader process could be started: {}.", std::strerror(fork_error)));

  Child child(pid);
  Received got = read_answer(reader.get(), limits);
  if (got.timed_out || got.too_long || got.broken) child.kill();
  int status = 0;
  const bool reaped = child.reap(status);

  if (got.timed_out) {
    throw RuntimeError(fmt::format("The document could not be read in full: reading it did not finish within {} s.",
                                   seconds_text(limits.wall_time)));
  }
  if (got.too_long) throw RuntimeError("The document could not be read: its reader answered more text than allowed.");
  if (got.broken) throw RuntimeError("The document could not be read: its reader's answer was lost.");
  if (reaped && WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    if (sig == SIGPROF || sig == SIGXCPU) {
      throw RuntimeError(fmt::format(
          "The document could not be read in full: reading it needs more than {} s of processor time.",
          seconds_text(limits.cpu_time)));
    }
    throw RuntimeError(fmt::format("The document could not be read: its reader ended on signal {}.", sig));
  }
  if (reaped && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
    throw RuntimeError(
        fmt::format("The document could not be read: its reader ended with status {}.", WEXITSTATUS(status)));
  }
  std::uint64_t length = 0;
  if (got.bytes.size() >= HEADER_BYTES) {
    for (std::size_t i = 0; i < 8; ++i) {
      length |= static_cast<std::uint64_t>(static_cast<unsigned char>(got.bytes[1 + i])) << (8 * i);
    }
  }
  const char kind = got.bytes.empty() ? '\0' : got.bytes[0];
  if (got.bytes.size() < HEADER_BYTES || length != got.bytes.size() - HEADER_BYTES ||
      (kind != ANSWER_TEXT && kind != ANSWER_FAILURE)) {
    throw RuntimeError("The document could not be read: its reader ended without a whole answer.");
  }
  std::string payload = got.bytes.substr(HEADER_BYTES);
  if (kind == ANSWER_FAILURE) throw RuntimeError(payload);
  return payload;
}

}  // namespace corvane::documents
