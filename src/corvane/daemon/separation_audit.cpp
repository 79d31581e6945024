// The audit of a separated install, run on every start: the modes and
// owner the provisioning should have left, what can replace the daemon's
// own executable, and on Windows the access-control lists. It only reads;
// a path that cannot be inspected is skipped, never reported, so a missing
// handoff directory is not mistaken for drift. The findings are logged (and
// refuse an organization-mode start) by the storage audit.
#include "corvane/daemon/separation_audit.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <set>

#include "corvane/daemon/separation_gates.hpp"
#include "corvane/daemon/separation_run.hpp"
#include "corvane/platform.hpp"
#include "corvane/platform/windows_acl.hpp"
#include "corvane/privilege_separation.hpp"

namespace corvane::daemon {
namespace fs = std::filesystem;
namespace {

std::string mode_text(unsigned mode) { return fmt::format("{:04o}", mode & 07777); }

std::string user_name(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) return found->pw_name;
  return std::to_string(uid);
}

std::string group_name(gid_t gid) {
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) return found->gr_name;
  return std::to_string(gid);
}

std::optional<struct stat> stat_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

std::optional<std::string> image_candidate_problem(const fs::path& path, const struct stat& st, gid_t trusted_gid) {
  if (st.st_uid != 0) {
    return fmt::format(
        "{} is owned by '{}', not root -- the daemon runs whatever is at this path, so an owner other than root can "
        "replace it with anything and have that run as the service account.",
        path.string(), user_name(st.st_uid));
  }
  if ((st.st_mode & S_IWOTH) != 0) {
    return fmt::format("{} is world-writable (mode {}) -- anyone on this machine can replace what the daemon runs.",
                       path.string(), mode_text(st.st_mode));
  }
  if ((st.st_mode & S_IWGRP) != 0 && st.st_gid != trusted_gid) {
    return fmt::format(
        "{} is group-writable by '{}' (mode {}) -- only root and 'wheel' are trusted to replace what the daemon "
        "runs.",
        path.string(), group_name(st.st_gid), mode_text(st.st_mode));
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> posix_layout_problems(const Separation& marked) {
  std::vector<std::string> findings;
  const std::pair<fs::path, unsigned> expected_modes[] = {
      {marked.data_dir, SYSTEM_ROOT_MODE},
      {marked.authority_dir(), AUTHORITY_DIR_MODE},
      {marked.handoff_dir(), HANDOFF_DIR_MODE},
  };
  for (const auto& [path, expected] : expected_modes) {
    const auto st = stat_of(path);
    if (!st || (st->st_mode & 07777) == expected) continue;
    findings.push_back(
        fmt::format("{} is mode {}, expected {}", path.string(), mode_text(st->st_mode), mode_text(expected)));
  }
  if (const auto st = stat_of(marked.authority_dir())) {
    const std::string owner = user_name(st->st_uid);
    if (!accounts_equal(owner, marked.service_account)) {
      findings.push_back(fmt::format(
          "{} is owned by '{}', not by the dedicated '{}' account -- the privilege separation this install "
          "advertises is not actually in effect.",
          marked.authority_dir().string(), owner, marked.service_account));
    }
  }
  return findings;
}

std::vector<std::string> daemon_image_problems(const std::vector<fs::path>& images) {
  std::vector<fs::path> candidates;
  std::set<fs::path> seen;
  for (const auto& image : images) {
    for (fs::path path = image; !path.empty(); path = path.parent_path()) {
      if (seen.insert(path).second) candidates.push_back(path);
      if (path == path.parent_path()) break;
    }
  }
  const gid_t trusted_gid = trusted_image_gid();
  std::vector<std::string> findings;
  for (const auto& path : candidates) {
    const auto st = stat_of(path);
    if (!st) continue;
    if (auto problem = image_candidate_problem(path, *st, trusted_gid)) findings.push_back(std::move(*problem));
  }
  return findings;
}

std::vector<std::string> windows_layout_problems(const Separation& marked, const std::vector<fs::path>& images,
                                                 platform::WindowsSecurity& security) {
  using Check = std::vector<std::string> (*)(const fs::path&, const std::vector<platform::Ace>&,
                                             const Separation&, const std::optional<std::string>&);
  const std::pair<fs::path, Check> directories[] = {
      {marked.data_dir,
       [](const fs::path& p, const std::vector<platform::Ace>& e, const Separation& s,
          const std::optional<std::string>& o) { return platform::root_problems(p, e, s.service_account, o); }},
      {marked.authority_dir(),
       [](const fs::path& p, const std::vector<platform::Ace>& e, const Separation& s,
          const std::optional<std::string>& o) { return platform::authority_problems(p, e, s.service_account, o); }},
      {marked.handoff_dir(),
       [](const fs::path& p, const std::vector<platform::Ace>& e, const Separation& s,
          const std::optional<std::string>& o) {
         return platform::handoff_problems(p, e, s.service_account, s.service_group, o);
       }},
  };
  std::vector<std::string> findings;
  const auto append = [&findings](std::vector<std::string> more) {
    for (auto& finding : more) findings.push_back(std::move(finding));
  };
  for (const auto& [path, check] : directories) {
    const auto owner = security.read_owner(path);
    append(platform::owner_problems(path, owner, marked.service_account));
    const auto entries = security.read_dacl(path);
    if (!entries) {
      if (security.has_null_dacl(path)) {
        findings.push_back(fmt::format(
            "{} has no access-control list at all, which grants every account on this machine full control over it.",
            path.string()));
      }
      continue;
    }
    append(check(path, *entries, marked, owner));
  }
  for (const auto& image : images) {
    if (const auto entries = security.read_dacl(image)) {
      append(platform::image_problems(image, *entries, marked.service_account));
    }
  }
  return findings;
}

std::vector<fs::path> daemon_image_paths() {
  if (!is_bundled()) return {};
  const auto executable = running_executable();
  if (!executable) return {};
  return {*executable, executable->parent_path()};
}

std::vector<std::string> audit_layout() {
  const auto marked = separation();
  if (!marked) return {};
  if (is_windows()) return windows_layout_problems(*marked, daemon_image_paths(), *platform::windows_security());
  auto findings = posix_layout_problems(*marked);
  for (auto& finding : daemon_image_problems(daemon_image_paths())) findings.push_back(std::move(finding));
  return findings;
}

}  // namespace corvane::daemon
