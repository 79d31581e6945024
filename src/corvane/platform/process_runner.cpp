// Runs another program for the elevation helpers and the companion's
// dialogs: posix_spawn (CreateProcessW on Windows) of an absolute path with
// an argument vector, so neither a shell nor a PATH lookup can change what
// runs. Input is written and both outputs are read in one poll loop, since
// a program that fills one pipe while we block on another would hang us
// both. The child gets only its three standard streams and default signal
// handling; the daemon's blocked SIGTERM and ignored SIGPIPE are not its.
#include "corvane/platform/process_runner.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <utility>

#ifdef _WIN32
#include <windows.h>

#include <thread>
#else
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace corvane::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Between the polite request to stop and the kill.
constexpr auto KILL_GRACE = std::chrono::seconds(2);
// After a killed program is gone: what is already in the pipes is read,
// a grandchild still holding them open is not waited for.
constexpr auto DRAIN_AFTER_KILL = std::chrono::milliseconds(200);
constexpr std::size_t CHUNK = 64 * 1024;

// The refusals every platform shares; empty when the request may run.
std::string request_error(const ProcessRequest& request) {
  if (request.argv.empty()) return "no program was given to run";
  for (const auto& arg : request.argv) {
    // c_str() would cut the argument short: "/bin/x\0y" would run /bin/x.
    if (arg.find('\0') != std::string::npos) return "program arguments must not contain a NUL character";
  }
  const std::string& program = request.argv.front();
  if (!std::filesystem::path(program).is_absolute()) return "program path must be absolute: " + program;
  return "";
}

#ifndef _WIN32

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

struct Pipe {
  Fd read;
  Fd write;
};

// Both ends close-on-exec and above the standard streams: with fd 0 closed
// in this process, a pipe end numbered 0 would be overwritten by the
// child's own dup2 onto 0 before it was copied to 1.
bool make_pipe(Pipe& pipe, std::string& error) {
  int fds[2];
#ifdef __APPLE__
  const int made = ::pipe(fds);
  if (made == 0) {
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  }
#else
  const int made = ::pipe2(fds, O_CLOEXEC);
#endif
  if (made != 0) {
    error = std::string("could not create a pipe: ") + std::strerror(errno);
    return false;
  }
  pipe.read = Fd(fds[0]);
  pipe.write = Fd(fds[1]);
  for (Fd* end : {&pipe.read, &pipe.write}) {
    if (end->get() > STDERR_FILENO) continue;
    const int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) {
      error = std::string("could not create a pipe: ") + std::strerror(errno);
      return false;
    }
    *end = Fd(moved);
  }
  return true;
}

// Writing to a program that closed its input raises SIGPIPE, which ends
// this process unless it is ignored. It is held back on this thread for the
// run and a SIGPIPE we caused is discarded (the write reports EPIPE anyway).
class SigpipeHold {
 public:
  SigpipeHold() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  ~SigpipeHold() {
    sigset_t pending;
    sigpending(&pending);
    if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
#ifdef __APPLE__
      int ignored = 0;
      sigwait(&pipe_, &ignored);
#else
      const timespec zero{};
      sigtimedwait(&pipe_, nullptr, &zero);
#endif
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeHold(const SigpipeHold&) = delete;
  SigpipeHold& operator=(const SigpipeHold&) = delete;

 private:
  sigset_t pipe_{};
  sigset_t previous_{};
  bool was_pending_ = false;
};

// Owns the started child: one that is still running when the run ends
// early (an exception while collecting output) is killed and reaped rather
// than left behind.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (status_) return;
    ::kill(pid_, SIGKILL);
    int ignored = 0;
    while (::waitpid(pid_, &ignored, 0) < 0 && errno == EINTR) {
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool reaped() const { return status_.has_value(); }
  // Reaps without blocking; true once the child is gone.
  bool try_reap() {
    if (status_) return true;
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(pid_, &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == pid_) {
      status_ = status;
    } else if (got < 0) {
      status_ = -1;  // reaped elsewhere (SIGCHLD ignored): the status is lost
    }
    return status_.has_value();
  }
  std::optional<int> exit_status() const {
    if (!status_ || *status_ < 0) return std::nullopt;
    if (WIFEXITED(*status_)) return WEXITSTATUS(*status_);
    if (WIFSIGNALED(*status_)) return 128 + WTERMSIG(*status_);
    return std::nullopt;
  }

 private:
  pid_t pid_;
  std::optional<int> status_;
};

// Reads what is there; false once the pipe is at its end or broken.
bool read_some(const Fd& fd, std::string& into) {
  char buffer[CHUNK];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got > 0) {
      into.append(buffer, static_cast<std::size_t>(got));
      if (static_cast<std::size_t>(got) < sizeof buffer) return true;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

class PosixProcessRunner final : public ProcessRunner {
 public:
  ProcessResult run(const ProcessRequest& request) override {
    ProcessResult result;
    result.start_error = request_error(request);
    if (!result.start_error.empty()) return result;

    Pipe input, output, error;
    if (!make_pipe(input, result.start_error) || !make_pipe(output, result.start_error) ||
        !make_pipe(error, result.start_error)) {
      return result;
    }
    SigpipeHold hold;
    pid_t pid = 0;
    if (const int failed = spawn(request.argv, input.read, output.write, error.write, pid)) {
      result.start_error = "could not start " + request.argv.front() + ": " + std::strerror(failed);
      return result;
    }
    Child child(pid);
    // Our copies of the child's ends go, so its exit shows as end of file.
    input.read.reset();
    output.write.reset();
    error.write.reset();
    for (const Fd* fd : {&input.write, &output.read, &error.read}) {
      ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
    }
    if (request.standard_input.empty()) input.write.reset();

    collect(request, child, input.write, output.read, error.read, result);
    if (!result.timed_out) result.exit_status = child.exit_status();
    return result;
  }

 private:
  // posix_spawn, not posix_spawnp: the path is used as given. Returns 0 or
  // the error number.
  static int spawn(const std::vector<std::string>& argv, const Fd& in, const Fd& out, const Fd& err, pid_t& pid) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (const int failed = posix_spawn_file_actions_init(&actions)) return failed;
    if (const int failed = posix_spawnattr_init(&attr)) {
      posix_spawn_file_actions_destroy(&actions);
      return failed;
    }
    posix_spawn_file_actions_adddup2(&actions, in.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.get(), STDERR_FILENO);
    // RESETIDS: a child runs with the real ids. The companion is
    // set-group-ID; its dialogs and browser are the person's own programs,
    // and GTK refuses to start under a borrowed group.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_RESETIDS;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Descriptors other code opened without close-on-exec stay here too.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif
#ifdef __APPLE__
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, flags);

    const std::vector<std::string> environment = child_environment();
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    const int failed = posix_spawn(&pid, args.front(), &actions, &attr, args.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return failed;
  }

  // Feeds input, collects output and enforces the limit until the child
  // is gone and its outputs are closed (or no longer worth waiting for).
  static void collect(const ProcessRequest& request, Child& child, Fd& input, Fd& output, Fd& error,
                      ProcessResult& result) {
    const auto deadline = Clock::now() + request.timeout;
    Clock::time_point kill_at{};
    Clock::time_point stop_reading_at = deadline;
    bool killed = false;
    std::size_t written = 0;

    for (;;) {
      const bool was_reaped = child.reaped();
      if (child.try_reap() && !was_reaped && result.timed_out) {
        stop_reading_at = Clock::now() + DRAIN_AFTER_KILL;
      }
      if (child.reaped() && !output.open() && !error.open()) return;
      const auto now = Clock::now();
      if (child.reaped() && now >= stop_reading_at) return;
      if (!child.reaped()) {
        if (!result.timed_out && now >= deadline) {
          result.timed_out = true;
          ::kill(child.pid(), SIGTERM);
          kill_at = now + KILL_GRACE;
          input.reset();
        } else if (result.timed_out && !killed && now >= kill_at) {
          ::kill(child.pid(), SIGKILL);
          killed = true;
        }
      }

      // Until the child is reaped, wake often enough to notice its exit
      // even while a grandchild keeps the pipes open.
      auto wake = child.reaped() ? stop_reading_at : std::min(result.timed_out ? kill_at : deadline,
                                                             now + std::chrono::milliseconds(20));
      if (killed && !child.reaped()) wake = now + std::chrono::milliseconds(20);
      const auto wait = std::min(std::chrono::ceil<std::chrono::milliseconds>(std::max(wake - now, Clock::duration::zero())),
                                 std::chrono::milliseconds(1000));

      pollfd fds[3];
      nfds_t count = 0;
      const auto watch = [&](const Fd& fd, short events) -> int {
        if (!fd.open()) return -1;
        fds[count] = pollfd{fd.get(), events, 0};
        return static_cast<int>(count++);
      };
      const int in_slot = watch(input, POLLOUT);
      const int out_slot = watch(output, POLLIN);
      const int err_slot = watch(error, POLLIN);
      const int ready = ::poll(fds, count, static_cast<int>(wait.count()));
      if (ready <= 0) continue;  // time passed, or EINTR

      if (in_slot >= 0 && fds[in_slot].revents != 0) {
        write_some(request.standard_input, written, input);
      }
      if (out_slot >= 0 && fds[out_slot].revents != 0 && !read_some(output, result.standard_output)) {
        output.reset();
      }
      if (err_slot >= 0 && fds[err_slot].revents != 0 && !read_some(error, result.standard_error)) {
        error.reset();
      }
    }
  }

  // Writes what the pipe takes; closes it when all is written or the
  // program stopped reading (EPIPE: the rest of the input is dropped).
  static void write_some(const std::string& data, std::size_t& written, Fd& input) {
    while (written < data.size()) {
      const ssize_t put = ::write(input.get(), data.data() + written, std::min(CHUNK, data.size() - written));
      if (put > 0) {
        written += static_cast<std::size_t>(put);
        continue;
      }
      if (put < 0 && errno == EINTR) continue;
      if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      break;
    }
    input.reset();
  }
};

#else  // _WIN32

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

// Quotes one argument so the C runtime's parser reads it back unchanged:
// backslashes are literal except before a quote, where they are doubled.
std::wstring quote_argument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring quoted = L"\"";
  for (auto it = arg.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == arg.end()) {
      quoted.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      quoted.append(backslashes * 2 + 1, L'\\');
    } else {
      quoted.append(backslashes, L'\\');
    }
    quoted.push_back(*it);
  }
  quoted.push_back(L'"');
  return quoted;
}

std::string windows_error_text(DWORD code) { return "Windows error " + std::to_string(code); }

struct Handle {
  HANDLE h = nullptr;
  ~Handle() { reset(); }
  void reset() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
  }
};

class WindowsProcessRunner final : public ProcessRunner {
 public:
  ProcessResult run(const ProcessRequest& request) override {
    ProcessResult result;
    result.start_error = request_error(request);
    if (!result.start_error.empty()) return result;

    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle in_read, in_write, out_read, out_write, err_read, err_write;
    if (!CreatePipe(&in_read.h, &in_write.h, &inheritable, 0) ||
        !CreatePipe(&out_read.h, &out_write.h, &inheritable, 0) ||
        !CreatePipe(&err_read.h, &err_write.h, &inheritable, 0)) {
      result.start_error = "could not create a pipe: " + windows_error_text(GetLastError());
      return result;
    }
    for (HANDLE ours : {in_write.h, out_read.h, err_read.h}) SetHandleInformation(ours, HANDLE_FLAG_INHERIT, 0);

    // Only the three pipe ends are inherited, whatever else is inheritable.
    HANDLE inherited[] = {in_read.h, out_write.h, err_write.h};
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    InitializeProcThreadAttributeList(attributes, 1, 0, &size);
    UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                              nullptr);
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = in_read.h;
    startup.StartupInfo.hStdOutput = out_write.h;
    startup.StartupInfo.hStdError = err_write.h;
    startup.lpAttributeList = attributes;

    const std::wstring program = widen(request.argv.front());
    std::wstring command_line;
    for (const auto& arg : request.argv) {
      if (!command_line.empty()) command_line.push_back(L' ');
      command_line += quote_argument(widen(arg));
    }
    PROCESS_INFORMATION process{};
    // The application name is given, so nothing is searched for.
    const BOOL started = CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                        EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW, nullptr, nullptr,
                                        &startup.StartupInfo, &process);
    const DWORD start_error = GetLastError();
    DeleteProcThreadAttributeList(attributes);
    if (!started) {
      result.start_error = "could not start " + request.argv.front() + ": " + windows_error_text(start_error);
      return result;
    }
    Handle process_handle{process.hProcess}, thread_handle{process.hThread};
    in_read.reset();
    out_write.reset();
    err_write.reset();

    // One thread per pipe: anonymous pipes have no readiness to wait on.
    std::thread writer([&] {
      DWORD put = 0;
      std::size_t written = 0;
      while (written < request.standard_input.size() &&
             WriteFile(in_write.h, request.standard_input.data() + written,
                       static_cast<DWORD>(std::min(CHUNK, request.standard_input.size() - written)), &put, nullptr)) {
        written += put;
      }
      in_write.reset();
    });
    const auto reader = [](HANDLE pipe, std::string& into) {
      char buffer[CHUNK];
      DWORD got = 0;
      while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) into.append(buffer, got);
    };
    std::thread out_thread(reader, out_read.h, std::ref(result.standard_output));
    std::thread err_thread(reader, err_read.h, std::ref(result.standard_error));

    const auto limit = static_cast<DWORD>(std::max<long long>(request.timeout.count(), 0));
    if (WaitForSingleObject(process.hProcess, limit) == WAIT_TIMEOUT) {
      // No polite stop exists for an arbitrary program here.
      TerminateProcess(process.hProcess, 1);
      WaitForSingleObject(process.hProcess, INFINITE);
      result.timed_out = true;
    }
    // A grandchild holding a pipe open must not hold us.
    for (std::thread* t : {&writer, &out_thread, &err_thread}) {
      if (WaitForSingleObject(t->native_handle(), static_cast<DWORD>(DRAIN_AFTER_KILL.count())) == WAIT_TIMEOUT) {
        CancelSynchronousIo(t->native_handle());
      }
      t->join();
    }
    DWORD code = 0;
    if (!result.timed_out && GetExitCodeProcess(process.hProcess, &code)) result.exit_status = static_cast<int>(code);
    return result;
  }
};

#endif

struct RunnerSeam {
  std::mutex mutex;
  std::shared_ptr<ProcessRunner> runner;
};

RunnerSeam& seam() {
  static RunnerSeam s;
  return s;
}

}  // namespace

std::vector<std::string> child_environment() {
  std::vector<std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (!text.starts_with("CORVANE_")) out.emplace_back(text);
  }
  return out;
}

std::shared_ptr<ProcessRunner> system_process_runner() {
#ifdef _WIN32
  static const auto runner = std::make_shared<WindowsProcessRunner>();
#else
  static const auto runner = std::make_shared<PosixProcessRunner>();
#endif
  return runner;
}

std::shared_ptr<ProcessRunner> process_runner() {
  auto& s = seam();
  std::lock_guard lock(s.mutex);
  if (!s.runner) s.runner = system_process_runner();
  return s.runner;
}

void set_process_runner(std::shared_ptr<ProcessRunner> runner) {
  auto& s = seam();
  std::lock_guard lock(s.mutex);
  s.runner = std::move(runner);
}

}  // namespace corvane::platform
