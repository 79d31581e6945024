// Mounts seen by the calling thread only: it enters a mount namespace of
// its own, left again (mounts and all) when the OwnMounts goes, whether the
// test passed or not. Bind mounts and overlays need root; a FUSE mirror
// needs bindfs and /dev/fuse. Each method says false where the system
// refuses, so a test can skip what it cannot set up and say so.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace corvane::connectors::mount_testing {

class OwnMounts {
 public:
  OwnMounts()
      : original_(::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC)),
        working_(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)) {}
  ~OwnMounts() {
    // Undone first, newest first, so nothing removes files through them.
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    for (const pid_t server : servers_) {
      ::kill(server, SIGTERM);
      ::waitpid(server, nullptr, 0);
    }
    // Going back moves the thread to the root; it returns to its folder.
    if (entered_ && ::setns(original_, CLONE_NEWNS) == 0 && working_ >= 0) (void)::fchdir(working_);
    for (const int fd : {original_, working_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  OwnMounts(const OwnMounts&) = delete;
  OwnMounts& operator=(const OwnMounts&) = delete;

  // False where the system allows this thread no namespace of its own.
  bool enter() {
    if (original_ < 0 || working_ < 0 || ::unshare(CLONE_NEWNS) != 0) return false;
    entered_ = true;
    // Private, so no mount made here reaches the rest of the system.
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  }
  bool bind(const std::filesystem::path& source, const std::filesystem::path& target) {
    return mounted(::mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0, target);
  }
  // An overlay at `target` showing `upper` over `lower`; writes land in `upper`.
  bool overlay(const std::filesystem::path& lower, const std::filesystem::path& upper,
               const std::filesystem::path& work, const std::filesystem::path& target) {
    const std::string options =
        "lowerdir=" + lower.string() + ",upperdir=" + upper.string() + ",workdir=" + work.string();
    return mounted(::mount("overlay", target.c_str(), "overlay", 0, options.c_str()) == 0, target);
  }
  // A FUSE mirror of `source` at `target` (bindfs, served by a child of
  // this thread, so in its namespace), once the mount table shows it.
  bool mirror(const std::filesystem::path& source, const std::filesystem::path& target) {
    const char* program = "/usr/bin/bindfs";
    if (::access(program, X_OK) != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) return false;
    const std::string from = source.string();
    const std::string to = target.string();
    char* argv[] = {const_cast<char*>("bindfs"), const_cast<char*>("-f"), const_cast<char*>(from.c_str()),
                    const_cast<char*>(to.c_str()), nullptr};
    pid_t server = 0;
    if (::posix_spawn(&server, program, nullptr, nullptr, argv, environ) != 0) return false;
    servers_.push_back(server);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (shows_mount(to)) return mounted(true, target);
      // The server gave up (no FUSE here): no mount will come.
      if (::waitpid(server, nullptr, WNOHANG) == server) {
        servers_.pop_back();
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  bool mounted(bool done, const std::filesystem::path& target) {
    if (done) mounted_.push_back(target);
    return done;
  }
  static bool shows_mount(const std::string& target) {
    std::ifstream table("/proc/thread-self/mountinfo");
    for (std::string line; std::getline(table, line);) {
      if (line.find(" " + target + " ") != std::string::npos) return true;
    }
    return false;
  }

  int original_;
  int working_;
  bool entered_ = false;
  std::vector<std::filesystem::path> mounted_;
  std::vector<pid_t> servers_;
};

}  // namespace corvane::connectors::mount_testing
