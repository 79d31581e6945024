// A directory that refuses this thread's writes, as a read-only mount or a
// folder of another owner does, for tests of refused token and cache writes.
#pragma once

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>

namespace corvane::testing {

// While alive, this thread cannot create files in `directory`, as with a
// directory of another owner that grants others only reading: it is handed
// to nobody with mode 0505, and root's overrides of file modes and owners
// are dropped from this thread's effective capabilities (they stay
// permitted, so the destructor takes them back). Needs root.
class WritesRefused {
 public:
  explicit WritesRefused(const std::filesystem::path& directory) : directory_(directory) {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    header_.pid = 0;
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    if (::chown(directory_.c_str(), NOBODY, NOBODY) != 0 || ::chmod(directory_.c_str(), 0505) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
      lowered[0].effective &= ~(1u << capability);
    }
    active_ = ::syscall(SYS_capset, &header_, lowered) == 0;
  }
  ~WritesRefused() {
    ::syscall(SYS_capset, &header_, saved_);
    if (::chown(directory_.c_str(), ::geteuid(), ::getegid()) == 0) ::chmod(directory_.c_str(), 0700);
  }
  WritesRefused(const WritesRefused&) = delete;
  WritesRefused& operator=(const WritesRefused&) = delete;

  bool active() const { return active_; }

 private:
  static constexpr uid_t NOBODY = 65534;
  std::filesystem::path directory_;
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool active_ = false;
};

}  // namespace corvane::testing
