// The audit of a separated install, run on every start before anything
// creates or re-tightens a folder: the owners and modes of the system root,
// the folders above it and everything in it, what can replace the daemon's
// own executable, the companion program and its folder, and on Windows the
// access-control lists. Each finding names its path and the fix. It only
// reads; a path that cannot be inspected is skipped, never reported, so a
// missing authority or handoff directory (which the daemon makes) is not
// mistaken for drift. A separated start refuses on any finding
// (check_separated_layout); the storage audit logs them otherwise.
#include "corvane/daemon/separation_audit.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "corvane/install/companion_program.hpp"
#include "corvane/daemon/separation_gates.hpp"
#include "corvane/daemon/separation_run.hpp"
#include "corvane/platform.hpp"
#include "corvane/platform/posix_acl.hpp"
#include "corvane/platform/windows_acl.hpp"
#include "corvane/install/privilege_separation.hpp"
#include "corvane/text/quoted_text.hpp"

namespace corvane::daemon {
namespace fs = std::filesystem;
namespace {

std::string mode_text(unsigned mode) { return fmt::format("{:04o}", mode & 07777); }

std::string with_fix(std::string finding, const std::string& fix) {
  return finding + (finding.ends_with('.') ? " Fix: " : ". Fix: ") + fix;
}

std::optional<struct stat> stat_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

std::optional<struct stat> lstat_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// What an owner or writer other than root could do to what a path guards.
struct Consequences {
  std::string owner;
  std::string world;
  std::string group;
};

const Consequences IMAGE_CONSEQUENCES = {
    "the daemon runs whatever is at this path, so an owner other than root can replace it with anything and have "
    "that run as the service account.",
    "anyone on this machine can replace what the daemon runs.",
    "only root and 'wheel' are trusted to replace what the daemon runs."};

Consequences root_consequences(const fs::path& root) {
  return {fmt::format("its owner can move {} aside and put a folder of its own in its place.", root.string()),
          fmt::format("anyone on this machine can move {} aside and put a folder of their own in its place.",
                      root.string()),
          fmt::format("only root and 'wheel' are trusted to move {} aside.", root.string())};
}

std::string grantee(const platform::AclGrant& grant) {
  return grant.group ? group_name(grant.id) : account_name(grant.id);
}

// "setfacl -x u:alice <path>"
std::string acl_fix(const platform::AclGrant& grant, const std::string& quoted, platform::AclList list) {
  return fmt::format("setfacl {}-x {}:{} {}", list == platform::AclList::inherited ? "-d " : "",
                     grant.group ? "g" : "u", posix_quote(grantee(grant)), quoted);
}

// Named grants of both lists that `allowed` does not admit; each a finding
// saying what the entry gives away.
void acl_problems(const fs::path& path, unsigned watched_perms,
                  const std::function<bool(const platform::AclGrant&)>& allowed, const std::string& consequence,
                  std::vector<std::string>& findings) {
  const std::string quoted = posix_quote(path.string());
  for (const auto list : {platform::AclList::access, platform::AclList::inherited}) {
    for (const auto& grant : platform::acl_grants(path, list)) {
      if ((grant.perms & watched_perms) == 0 || allowed(grant)) continue;
      findings.push_back(with_fix(
          fmt::format("{} {} '{}' {} through an access-control list -- {}", path.string(),
                      list == platform::AclList::access ? "grants" : "passes on to what is made in it a grant to",
                      grantee(grant), platform::acl_perms_text(grant.perms), consequence),
          acl_fix(grant, quoted, list)));
    }
  }
}

// What a link where the layout has a folder or file could do.
std::string link_problem(const fs::path& path) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(path, ec);
  return with_fix(fmt::format("{} is a symbolic link -- Corvane keeps its own folders and files here, never links, "
                              "and a link leads what it reads and writes to wherever it points.",
                              path.string()),
                  fmt::format("rm {}, then put what belongs there ({} was the link's target) in its place",
                              posix_quote(path.string()), ec ? std::string("?") : target.string()));
}

// Owned by root and writable by no one else, but for the trusted group.
std::optional<std::string> root_only_problem(const fs::path& path, const struct stat& st, gid_t trusted_gid,
                                             const Consequences& consequences) {
  const std::string quoted = posix_quote(path.string());
  if (st.st_uid != 0) {
    return with_fix(fmt::format("{} is owned by '{}', not root -- {}", path.string(), account_name(st.st_uid),
                                consequences.owner),
                    "chown root " + quoted);
  }
  if ((st.st_mode & S_IWOTH) != 0) {
    return with_fix(fmt::format("{} is world-writable (mode {}) -- {}", path.string(), mode_text(st.st_mode),
                                consequences.world),
                    "chmod o-w " + quoted);
  }
  if ((st.st_mode & S_IWGRP) != 0 && st.st_gid != trusted_gid) {
    return with_fix(fmt::format("{} is group-writable by '{}' (mode {}) -- {}", path.string(),
                                group_name(st.st_gid), mode_text(st.st_mode), consequences.group),
                    "chmod g-w " + quoted);
  }
  return std::nullopt;
}

// Each path and every directory above it, each once, links followed.
std::vector<std::string> root_only_chain_problems(const std::vector<fs::path>& paths,
                                                  const Consequences& consequences) {
  std::vector<fs::path> candidates;
  std::set<fs::path> seen;
  for (const auto& start : paths) {
    for (fs::path path = start; !path.empty(); path = path.parent_path()) {
      if (seen.insert(path).second) candidates.push_back(path);
      if (path == path.parent_path()) break;
    }
  }
  const gid_t trusted_gid = trusted_image_gid();
  std::vector<std::string> findings;
  for (const auto& path : candidates) {
    const auto st = stat_of(path);
    if (!st) continue;
    if (auto problem = root_only_problem(path, *st, trusted_gid, consequences)) findings.push_back(std::move(*problem));
    // A list can give write where the mode bits show none.
    acl_problems(path, 02,
                 [trusted_gid](const platform::AclGrant& grant) {
                   return grant.group ? grant.id == trusted_gid : grant.id == 0;
                 },
                 consequences.group, findings);
  }
  return findings;
}

// The checks of one directory the layout names: its exact mode (or one of
// `also_accepted`), its owner (the service account) and, where given, its
// group.
struct DirectoryRule {
  fs::path path;
  unsigned mode;
  std::string owner_consequence;
  std::optional<gid_t> group;
  std::string group_consequence;
  std::vector<unsigned> also_accepted = {};
};

void check_directory(const DirectoryRule& rule, const struct stat& st, const Separation& marked,
                     std::vector<std::string>& findings) {
  const std::string quoted = posix_quote(rule.path.string());
  const unsigned mode = st.st_mode & 07777;
  const bool accepted = std::find(rule.also_accepted.begin(), rule.also_accepted.end(), mode) != rule.also_accepted.end();
  if (mode != rule.mode && !accepted) {
    findings.push_back(with_fix(fmt::format("{} is mode {}, expected {}", rule.path.string(), mode_text(st.st_mode),
                                            mode_text(rule.mode)),
                                fmt::format("chmod {:04o} {}", rule.mode, quoted)));
  }
  const std::string owner = account_name(st.st_uid);
  if (!accounts_equal(owner, marked.service_account)) {
    findings.push_back(with_fix(fmt::format("{} is owned by '{}', not by the dedicated '{}' account -- {}",
                                            rule.path.string(), owner, marked.service_account,
                                            rule.owner_consequence),
                                fmt::format("chown {} {}", posix_quote(marked.service_account), quoted)));
  }
  if (rule.group && st.st_gid != *rule.group) {
    findings.push_back(with_fix(fmt::format("{} belongs to the group '{}', not '{}' -- {}", rule.path.string(),
                                            group_name(st.st_gid), group_name(*rule.group), rule.group_consequence),
                                fmt::format("chgrp {} {} && chmod {:04o} {}", posix_quote(group_name(*rule.group)),
                                            quoted, rule.mode, quoted)));
  }
  // Reading or writing here is for the service account and the layout's
  // group alone, whatever the mode bits say.
  const auto service_uid = service_account_uid();
  acl_problems(rule.path, 06,
               [&](const platform::AclGrant& grant) {
                 return grant.group ? rule.group && grant.id == *rule.group : service_uid && grant.id == *service_uid;
               },
               rule.owner_consequence, findings);
}

// Whether the class of accounts a mode bit group stands for can pass
// through every folder from the root down to `folder`.
struct Reach {
  bool group = true;
  bool others = true;
};

// Everything under the root but the hand-off directory's contents (where
// the person's account may create files and each reader checks what it
// reads) and the directories the rules above cover: the service account's
// alone, the marker root's or the service account's, none writable by
// anyone else, no file readable by anyone else through folders that let
// them pass, no list granting more, and no link.
void check_tree(const Separation& marked, std::vector<std::string>& findings) {
  const fs::path marker = marked.data_dir / MARKER_FILE_NAME;
  const auto service_uid = service_account_uid();
  std::vector<fs::path> entries;
  std::error_code ec;
  fs::recursive_directory_iterator it(marked.data_dir, fs::directory_options::skip_permission_denied, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    if (it->path() == marked.handoff_dir()) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->path() != marked.authority_dir()) entries.push_back(it->path());
  }
  std::sort(entries.begin(), entries.end());

  // Who may pass through each folder, from the root down; sorted paths put
  // a folder before what it holds.
  std::map<fs::path, Reach> reach;
  if (const auto root = stat_of(marked.data_dir)) {
    reach[marked.data_dir] = {(root->st_mode & S_IXGRP) != 0, (root->st_mode & S_IXOTH) != 0};
    if (const auto authority = lstat_of(marked.authority_dir()); authority && S_ISDIR(authority->st_mode)) {
      reach[marked.authority_dir()] = {(root->st_mode & authority->st_mode & S_IXGRP) != 0,
                                       (root->st_mode & authority->st_mode & S_IXOTH) != 0};
    }
  }
  const auto reach_of = [&reach](const fs::path& folder) {
    const auto found = reach.find(folder);
    return found == reach.end() ? Reach{false, false} : found->second;
  };

  for (const auto& path : entries) {
    const auto st = lstat_of(path);
    if (!st) continue;
    const std::string quoted = posix_quote(path.string());
    if (S_ISLNK(st->st_mode)) {
      findings.push_back(link_problem(path));
      continue;
    }
    const bool is_marker = path == marker;
    const bool owner_ok = (service_uid && st->st_uid == *service_uid) || (is_marker && st->st_uid == 0);
    if (!owner_ok) {
      const std::string owner = account_name(st->st_uid);
      findings.push_back(with_fix(
          is_marker ? fmt::format("{} is owned by '{}', not by root or '{}' -- '{}' can change which account "
                                  "Corvane trusts.",
                                  path.string(), owner, marked.service_account, owner)
                    : fmt::format("{} is owned by '{}', not by the dedicated '{}' account -- '{}' can change what "
                                  "Corvane reads from it.",
                                  path.string(), owner, marked.service_account, owner),
          fmt::format("chown {} {}", is_marker ? "root" : posix_quote(marked.service_account), quoted)));
    }
    if ((st->st_mode & 022) != 0) {
      findings.push_back(with_fix(fmt::format("{} can be changed by accounts other than '{}' (mode {}).",
                                              path.string(), marked.service_account, mode_text(st->st_mode)),
                                  "chmod go-w " + quoted));
    }
    const Reach above = reach_of(path.parent_path());
    if (S_ISDIR(st->st_mode)) {
      reach[path] = {above.group && (st->st_mode & S_IXGRP) != 0, above.others && (st->st_mode & S_IXOTH) != 0};
    } else if (!is_marker &&
               ((above.others && (st->st_mode & S_IROTH) != 0) || (above.group && (st->st_mode & S_IRGRP) != 0))) {
      findings.push_back(with_fix(
          fmt::format("{} can be read by accounts other than '{}' (mode {}, and every folder above it lets them "
                      "through).",
                      path.string(), marked.service_account, mode_text(st->st_mode)),
          "chmod go-rwx " + quoted));
    }
    // The marker is for every account to read; nothing else here is.
    acl_problems(path, is_marker ? 02 : 06,
                 [&service_uid](const platform::AclGrant& grant) {
                   return !grant.group && service_uid && grant.id == *service_uid;
                 },
                 "accounts other than '" + marked.service_account + "' can " +
                     (is_marker ? std::string("change which account Corvane trusts.")
                                : std::string("read or change what Corvane keeps there.")),
                 findings);
  }
}

}  // namespace

std::vector<std::string> posix_layout_problems(const Separation& marked, std::optional<gid_t> companion_gid) {
  std::vector<std::string> findings;
  if (marked.data_dir.has_parent_path() && marked.data_dir.parent_path() != marked.data_dir) {
    findings = root_only_chain_problems({marked.data_dir.parent_path()}, root_consequences(marked.data_dir));
  }
  const std::string replaces = "its owner can remove or replace what the daemon and the companion put there.";
  const std::vector<DirectoryRule> rules = {
      {marked.data_dir, SYSTEM_ROOT_MODE, "its owner can rename the marker, authority/ and everything else in it.",
       {}, ""},
      {marked.authority_dir(), AUTHORITY_DIR_MODE,
       "the privilege separation this install advertises is not actually in effect.", {}, ""},
      {marked.handoff_dir(), HANDOFF_DIR_MODE, replaces, group_id(marked.service_group),
       "the person's account must reach it through the service group."},
      // `install -d` under the set-group-ID hand-off folder makes it 2770:
      // the bit only hands new entries the folder's own group.
      {marked.companion_dir(), COMPANION_DIR_MODE, replaces, companion_gid,
       "only the companion program's group may place the companion's channel there.", {COMPANION_DIR_MODE | S_ISGID}},
  };
  for (const auto& rule : rules) {
    if (const auto link = lstat_of(rule.path); link && S_ISLNK(link->st_mode)) {
      findings.push_back(link_problem(rule.path));
      continue;
    }
    const auto st = stat_of(rule.path);
    if (st) {
      check_directory(rule, *st, marked, findings);
    } else if (rule.path == marked.companion_dir()) {
      // The daemon cannot make it: only root can give it the companion's group.
      const std::string group = companion_gid ? group_name(*companion_gid) : std::string("<the companion's group>");
      findings.push_back(with_fix(
          fmt::format("{} is missing -- the companion's channel belongs there, where only Corvane's companion "
                      "program can place it.",
                      rule.path.string()),
          fmt::format("install -d -o {} -g {} -m {:04o} {}", posix_quote(marked.service_account), posix_quote(group),
                      COMPANION_DIR_MODE, posix_quote(rule.path.string()))));
    }
  }
  check_tree(marked, findings);
  return findings;
}

std::vector<std::string> daemon_image_problems(const std::vector<fs::path>& images) {
  return root_only_chain_problems(images, IMAGE_CONSEQUENCES);
}

std::vector<std::string> companion_program_problems(const fs::path& program, const Separation& marked) {
  const CompanionGroup group = companion_group(program, marked);
  if (!group.gid) return {group.problem};
  std::vector<std::string> findings;
  // Every program of an account whose primary group this is carries it.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  ::setpwent();
  while (::getpwent_r(&entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    if (found->pw_gid != *group.gid) continue;
    findings.push_back(with_fix(
        fmt::format("{} is set-group-ID to '{}', the primary group of '{}', whose every program carries it, so it "
                    "tells the companion from nothing.",
                    program.string(), group_name(*group.gid), found->pw_name),
        fmt::format("chgrp <a group no account belongs to> {} && chmod 2755 {}", posix_quote(program.string()),
                    posix_quote(program.string()))));
  }
  ::endpwent();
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
  // A separated install trusts its daemon whatever the build: the person's
  // account must not be able to replace it either way.
  if (!is_bundled() && !is_enabled()) return {};
  const auto executable = running_executable();
  if (!executable) return {};
  return {*executable, executable->parent_path()};
}

std::vector<std::string> audit_layout() {
  const auto marked = separation();
  if (!marked) return {};
  if (is_windows()) return windows_layout_problems(*marked, daemon_image_paths(), *platform::windows_security());
  const fs::path companion = installed_companion_program();
  auto findings = posix_layout_problems(*marked, companion_group(companion, *marked).gid);
  for (auto& finding : daemon_image_problems(daemon_image_paths())) findings.push_back(std::move(finding));
  for (auto& finding : companion_program_problems(companion, *marked)) findings.push_back(std::move(finding));
  return findings;
}

}  // namespace corvane::daemon
