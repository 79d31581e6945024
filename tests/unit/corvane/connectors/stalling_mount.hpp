// A folder on a mount that stops answering: stalling_fs (a pass-through
// FUSE file system) shows `backing` at `mount` until stall(), after which
// every call on the mount blocks in the kernel, as on a network share that
// went away. The build tells the program's path (CORVANE_STALLING_FS);
// without it, or where the system allows no FUSE mount, mounted() is false
// and why() says why, so a test can skip saying so. stall_writes() holds
// only the calls that change something, and answer() lets the held calls go
// on. The server is killed
// and the mount taken away when it goes, which fails the calls it held; a
// call held past the watchdog's minute (a test whose call never gives up)
// is failed the same way, so such a test fails instead of hanging.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "corvane/files/file_io_thread.hpp"
#include "corvane/files/stall_testing.hpp"

extern char** environ;

namespace corvane::connectors::mount_testing {

class StallingMount {
 public:
  StallingMount(const std::filesystem::path& backing, const std::filesystem::path& mount) : mount_(mount) {
#ifndef CORVANE_STALLING_FS
    why_ = "stalling_fs was not built: libfuse3-dev was missing when the build was configured";
    (void)backing;
#else
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      why_ = "this system allows no FUSE mount here: /dev/fuse cannot be opened";
      return;
    }
    std::filesystem::create_directories(backing);
    std::filesystem::create_directories(mount);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      why_ = "no pipe for stalling_fs";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const std::string program = CORVANE_STALLING_FS;
    const std::string from = backing.string();
    const std::string to = mount.string();
    char* argv[] = {const_cast<char*>("stalling_fs"), const_cast<char*>(from.c_str()), const_cast<char*>(to.c_str()),
                    nullptr};
    const int spawned = ::posix_spawn(&server_, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    output_ = out[0];
    if (spawned != 0) {
      server_ = -1;
      why_ = "stalling_fs could not be started";
      return;
    }
    if (!said("mounted")) {
      why_ = "this system allows no FUSE mount here: stalling_fs did not mount";
      return;
    }
    mounted_ = true;
#endif
  }

  ~StallingMount() {
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
    }
    ended_.notify_all();
    if (watchdog_.joinable()) watchdog_.join();
    if (server_ > 0) {
      ::kill(server_, SIGKILL);
      ::waitpid(server_, nullptr, 0);
    }
    ::umount2(mount_.c_str(), MNT_DETACH);
    if (output_ >= 0) ::close(output_);
    // The calls it held go on now: waited for, so that none runs on into
    // the next test or the process's exit.
    if (stalled_ && !corvane::testing::stalled_calls_back_to(stalled_before_)) {
      ADD_FAILURE() << "a file call held by the stalled mount never ended";
    }
  }
  StallingMount(const StallingMount&) = delete;
  StallingMount& operator=(const StallingMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

  // From now on every call on the mount blocks; true once it took effect.
  bool stall() { return signal(SIGUSR1, "stalled"); }
  // From now on only the calls that change something (create, write,
  // rename, chmod...) block, reads going on; true once it took effect.
  bool stall_writes() { return signal(SIGUSR2, "stalled writes"); }
  // Answers again, the held calls going on; true once it took effect.
  bool answer() { return signal(SIGHUP, "answering"); }

 private:
  // Sends `number` and waits for its `line`, once more than before.
  bool signal(int number, const std::string& line) {
    const std::size_t before = count(line);
    if (!stalled_) stalled_before_ = stalled_file_calls();
    if (server_ <= 0 || ::kill(server_, number) != 0 || !said(line, before + 1)) return false;
    stalled_ = true;
    if (!watchdog_.joinable()) {
      watchdog_ = std::thread([this] {
        std::unique_lock lock(mutex_);
        if (!ended_.wait_for(lock, std::chrono::minutes(1), [this] { return ending_; })) ::kill(server_, SIGKILL);
      });
    }
    return true;
  }

  std::size_t count(const std::string& line) const {
    std::size_t found = 0;
    const std::string whole = "\n" + line + "\n";
    const std::string text = "\n" + seen_;
    for (auto at = text.find(whole); at != std::string::npos; at = text.find(whole, at + 1)) ++found;
    return found;
  }

  // Reads the server's lines until `line` was said `times` times; false
  // when it ends first.
  bool said(const std::string& line, std::size_t times = 1) {
    while (count(line) < times) {
      char buffer[256];
      const ssize_t n = ::read(output_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      seen_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

  std::filesystem::path mount_;
  pid_t server_ = -1;
  int output_ = -1;
  bool mounted_ = false;
  std::string why_;
  std::string seen_;
  std::mutex mutex_;
  std::condition_variable ended_;
  bool ending_ = false;
  std::thread watchdog_;
  bool stalled_ = false;
  std::size_t stalled_before_ = 0;
};

using corvane::testing::ShortStallLimit;

// The sentence of the DataFileStalledError `call` throws within a deadline
// generous for a loaded machine, or what happened instead.
inline std::string data_file_stalled_text(const std::function<void()>& call) {
  auto answered = std::async(std::launch::async, [call]() -> std::string {
    try {
      call();
    } catch (const DataFileStalledError& e) {
      return e.what();
    } catch (const std::exception& e) {
      return std::string("another error: ") + e.what();
    }
    return "no error";
  });
  // Past it the future's end waits for the watchdog to fail the held call.
  if (answered.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return "no answer within 20 seconds";
  return answered.get();
}

// The sentence a call fails with once Corvane's `what` (e.g. "settings
// file") at `path` gave nothing for a stall limit of one second.
inline std::string data_file_stalled_sentence(const std::string& what, const std::filesystem::path& path) {
  return "Corvane's " + what + " '" + path.string() +
         "' gave nothing for 1 seconds, so the drive or network share holding Corvane's data may have stopped "
         "answering; check it, then try again.";
}

struct StalledCall {
  const char* name;
  std::function<void()> call;
};

// Each call, in turn, fails with `expected` within a deadline generous for
// a loaded machine.
inline void expect_each_fails_with(const std::string& expected, std::initializer_list<StalledCall> calls) {
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(data_file_stalled_text(c.call), expected);
  }
}

}  // namespace corvane::connectors::mount_testing
