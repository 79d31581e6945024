// Test doubles and a fixture for the privilege-separation code: a process
// runner that records argument vectors, Windows security readers with
// synthetic answers, and a directory tree whose every parent is root's, so
// a script placed in it passes the elevation checks unless a test loosens
// something on purpose.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "corvane/daemon/separation_elevation.hpp"
#include "corvane/layout_fixture.hpp"
#include "corvane/platform/process_runner.hpp"
#include "corvane/platform/windows_acl.hpp"

namespace corvane::testing {

namespace fs = std::filesystem;

inline std::string separation_marker(const std::string& platform, const std::string& account,
                                     const std::string& group = "corvane", const std::string& owner = "alice") {
  return nlohmann::json{{"version", 1},          {"platform", platform}, {"service_account", account},
                        {"service_group", group}, {"owner_user", owner},  {"enabled_at", "2024-05-01T10:00:00Z"}}
      .dump();
}

// Records every request; answers with `respond` (exit status 0 by default).
class FakeProcessRunner : public platform::ProcessRunner {
 public:
  std::function<platform::ProcessResult(const platform::ProcessRequest&)> respond;
  std::vector<platform::ProcessRequest> requests;

  platform::ProcessResult run(const platform::ProcessRequest& request) override {
    requests.push_back(request);
    if (respond) return respond(request);
    platform::ProcessResult ok;
    ok.exit_status = 0;
    return ok;
  }
  std::vector<std::vector<std::string>> argvs() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& r : requests) out.push_back(r.argv);
    return out;
  }
};

inline platform::ProcessResult exited(int status, std::string standard_error = "", std::string standard_output = "") {
  platform::ProcessResult result;
  result.exit_status = status;
  result.standard_error = std::move(standard_error);
  result.standard_output = std::move(standard_output);
  return result;
}

// Synthetic owners and lists by path; a path without an entry is unreadable.
class FakeWindowsSecurity : public platform::WindowsSecurity {
 public:
  std::map<fs::path, std::string> owners;
  std::map<fs::path, std::vector<platform::Ace>> dacls;
  std::vector<fs::path> null_dacls;
  std::optional<std::string> token_account;

  std::optional<std::string> read_owner(const fs::path& path) override {
    auto it = owners.find(path);
    return it == owners.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<std::vector<platform::Ace>> read_dacl(const fs::path& path) override {
    auto it = dacls.find(path);
    return it == dacls.end() ? std::nullopt : std::optional(it->second);
  }
  bool has_null_dacl(const fs::path& path) override {
    return std::find(null_dacls.begin(), null_dacls.end(), path) != null_dacls.end();
  }
  std::optional<std::string> current_account_name() override { return token_account; }
};

// A fresh directory whose parents are all owned by root and writable by no
// one else: under the working directory when that holds, else under "/".
class RootOwnedTree {
 public:
  RootOwnedTree() {
    for (const fs::path& base : {fs::current_path(), fs::path("/")}) {
      if (!root_only_chain(base)) continue;
      std::string pattern = (base / "corvane-sep-XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) continue;
      path_ = pattern;
      ::chmod(path_.c_str(), 0755);
      return;
    }
    throw std::runtime_error("no root-owned base directory for the test tree");
  }
  ~RootOwnedTree() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  RootOwnedTree(const RootOwnedTree&) = delete;
  RootOwnedTree& operator=(const RootOwnedTree&) = delete;

  const fs::path& path() const { return path_; }

  // A script file at `relative`, its new parents 0755, itself 0755.
  fs::path script(const std::string& relative) const {
    const fs::path file = path_ / relative;
    for (fs::path dir = file.parent_path(); dir != path_; dir = dir.parent_path()) {
      fs::create_directories(dir);
      ::chmod(dir.c_str(), 0755);
    }
    write_file(file, "#!/bin/sh\nexit 0\n");
    ::chmod(file.c_str(), 0755);
    return file;
  }

 private:
  static bool root_only_chain(fs::path dir) {
    std::error_code ec;
    dir = fs::canonical(dir, ec);
    if (ec) return false;
    for (;; dir = dir.parent_path()) {
      struct stat st {};
      if (::stat(dir.c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & 022) != 0) return false;
      if (dir == dir.parent_path()) return true;
    }
  }
  fs::path path_;
};

// One named entry of a POSIX access-control list: user (or group) `id` is
// granted `perms` (4 read, 2 write, 1 search).
struct NamedAclEntry {
  bool group;
  unsigned id;
  unsigned perms;
};

// Gives `path` an access-control list with `named` entries and `mask` (the
// owner and others keep their mode bits, the owning group gets `mask` as
// well), in the kernel's attribute format; the inherited list of a folder
// with `inherited`. False where the file system keeps no such lists.
inline bool set_posix_acl(const fs::path& path, const std::vector<NamedAclEntry>& named, unsigned mask,
                          bool inherited = false) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  std::string bytes;
  const auto put = [&bytes](unsigned value, int size) {
    for (int i = 0; i < size; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  const auto entry = [&put](unsigned tag, unsigned perms, unsigned id) {
    put(tag, 2);
    put(perms, 2);
    put(id, 4);
  };
  put(2, 4);  // version
  entry(0x01, (st.st_mode >> 6) & 7, 0xFFFFFFFFu);
  for (const auto& e : named) {
    if (!e.group) entry(0x02, e.perms, e.id);
  }
  entry(0x04, mask, 0xFFFFFFFFu);
  for (const auto& e : named) {
    if (e.group) entry(0x08, e.perms, e.id);
  }
  entry(0x10, mask, 0xFFFFFFFFu);
  entry(0x20, st.st_mode & 7, 0xFFFFFFFFu);
  const char* name = inherited ? "system.posix_acl_default" : "system.posix_acl_access";
  return ::setxattr(path.c_str(), name, bytes.data(), bytes.size(), 0) == 0;
}

// Removes both lists of `path`, and restores `mode`.
inline void clear_posix_acl(const fs::path& path, unsigned mode) {
  ::removexattr(path.c_str(), "system.posix_acl_access");
  ::removexattr(path.c_str(), "system.posix_acl_default");
  ::chmod(path.c_str(), mode);
}

// An installed Linux build (see InstalledLayout) with a recording process
// runner, no provisioning script and no pkexec until a test provides them.
class SeparationFixture : public InstalledLayout {
 protected:
  void SetUp() override {
    InstalledLayout::SetUp();
    previous_runner_ = platform::process_runner();
    platform::set_process_runner(runner_);
    previous_security_ = platform::windows_security();
    platform::set_windows_security(security_);
    daemon::set_installer_script_override(system_.path() / "no-such-script.sh");
    daemon::set_pkexec_available_override(false);
  }
  void TearDown() override {
    daemon::set_pkexec_available_override(std::nullopt);
    daemon::set_installer_script_override(std::nullopt);
    platform::set_windows_security(previous_security_);
    platform::set_process_runner(previous_runner_);
    InstalledLayout::TearDown();
  }

  fs::path marker() const { return system_.path() / "privilege-separation.json"; }
  void write_marker(const std::string& text) const {
    write_file(marker(), text);
    reset_cache();
  }
  void remove_marker() const {
    fs::remove(marker());
    reset_cache();
  }
  static bool running_as_root() { return ::geteuid() == 0; }

  std::shared_ptr<FakeProcessRunner> runner_ = std::make_shared<FakeProcessRunner>();
  std::shared_ptr<FakeWindowsSecurity> security_ = std::make_shared<FakeWindowsSecurity>();

 private:
  std::shared_ptr<platform::ProcessRunner> previous_runner_;
  std::shared_ptr<platform::WindowsSecurity> previous_security_;
};

}  // namespace corvane::testing
