// The checks of the installed companion program and of this process being
// it. Only stat results and the group database are read; nothing is changed.
#include "corvane/install/companion_program.hpp"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/auxv.h>
#endif

#include <mutex>
#include <vector>

#include "corvane/install/install_commands.hpp"
#include "corvane/platform.hpp"
#include "corvane/install/privilege_separation.hpp"
#include "corvane/text/quoted_text.hpp"

namespace corvane {
namespace fs = std::filesystem;
namespace {

// Readers copy the path out while they hold the mutex, so a later set cannot change it under them.
struct ProgramOverride {
  std::mutex mutex;
  std::optional<fs::path> program;
};

// Built on first use, once even when threads race for it, so the hook does not depend on the order
// in which globals are initialised.
ProgramOverride& program_override() {
  static ProgramOverride o;
  return o;
}

// The members listed for a group, none when the group is unknown.
std::optional<std::vector<std::string>> group_members(gid_t gid) {
  // getgrgid_r puts the strings and the member array in this buffer and the entry only points into
  // it, so the names are copied out before the function returns.
  std::vector<char> buffer(65536);
  group entry{};
  group* found = nullptr;
  if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
  std::vector<std::string> members;
  for (char** member = found->gr_mem; member != nullptr && *member != nullptr; ++member) members.emplace_back(*member);
  return members;
}

// For ann and bob this gives 'ann', 'bob'. An empty text marks the first name, since each name
// adds at least its quotes.
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "'" : ", '") + name + "'";
  return out;
}

CompanionGroup refused(std::string problem) { return {std::nullopt, std::move(problem)}; }

}  // namespace

fs::path installed_companion_program() {
  {
    // The inner block drops the lock before running_program reads the link.
    auto& o = program_override();
    std::lock_guard lock(o.mutex);
    if (o.program) return *o.program;
  }
  const fs::path self = running_program();
  if (self.empty()) return fs::path(COMPANION_PROGRAM_NAME);
  // For a daemon at /opt/corvane/bin/corvane-app this gives /opt/corvane/bin/corvane-companion.
  return self.parent_path() / COMPANION_PROGRAM_NAME;
}

void set_companion_program_override(std::optional<fs::path> program) {
  auto& o = program_override();
  std::lock_guard lock(o.mutex);
  o.program = std::move(program);
}

CompanionGroup companion_group(const fs::path& program, const Separation& marked) {
  const std::string quoted = posix_quote(program.string());
  // One stat result feeds the type, owner, mode and group checks below; the first check that fails
  // gives the answer.
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return refused(fmt::format(
        "{} is missing: a privilege-separated install trusts as its companion only this program, installed beside "
        "the daemon and set-group-ID to a group of its own. Fix: install corvane-companion there, as root's and "
        "set-group-ID to a group no account belongs to.",
        program.string()));
  }
  // 07777 keeps the permission and set-ID bits and drops the file type: 0102755 becomes 02755.
  const std::string mode = format_mode(st.st_mode & 07777);
  if (st.st_uid != 0) {
    // The advice puts chmod last because changing a file's owner or group can clear its set-ID
    // bits.
    return refused(fmt::format(
        "{} is owned by '{}', not root -- its owner can replace the program Corvane trusts as its companion. Fix: "
        "chown root {} && chmod 2755 {}",
        program.string(), account_name(st.st_uid), quoted, quoted));
  }
  // 022 is the write bits of group and others: mode 2775 leaves 020 and is refused, 2755 leaves 0
  // and passes.
  if ((st.st_mode & 022) != 0) {
    return refused(fmt::format(
        "{} can be changed by its group or by everyone (mode {}) -- whoever can change it can replace the program "
        "Corvane trusts as its companion. Fix: chmod go-w {}",
        program.string(), mode, quoted));
  }
  // Without group execute, the set-group-ID bit means file locking, not a group.
  if ((st.st_mode & S_ISGID) == 0 || (st.st_mode & S_IXGRP) == 0) {
    // Mode 0755 ends here for want of the set-group-ID bit, 2745 because it has that bit without
    // group execute.
    return refused(fmt::format(
        "{} is not set-group-ID (mode {}) -- without a group of its own, Corvane cannot tell its companion from "
        "any other program of the person's account. Fix: chgrp <a group no account belongs to> {} && chmod 2755 {}",
        program.string(), mode, quoted, quoted));
  }
  const std::string group = group_name(st.st_gid);
  // Compared by number, so a second name for the service group's gid is caught too.
  if (const auto service_gid = group_id(marked.service_group); service_gid && *service_gid == st.st_gid) {
    return refused(fmt::format(
        "{} is set-group-ID to the service group '{}', which the person's account belongs to, so that group tells "
        "the companion from nothing. Fix: chgrp <a group no account belongs to> {} && chmod 2755 {}",
        program.string(), group, quoted, quoted));
  }
  if (const auto members = group_members(st.st_gid); members && !members->empty()) {
    return refused(fmt::format(
        "{} is set-group-ID to '{}', whose members ({}) carry that group in every program they run, so it tells "
        "the companion from nothing. Fix: take them out of the group (gpasswd -d <account> {}).",
        program.string(), group, joined(*members), posix_quote(group)));
  }
  return {st.st_gid, ""};
}

CompanionGroup companion_group() {
  // Tested before the platform, so an unseparated Windows install gets this reason and not the
  // Windows one.
  const auto marked = separation();
  if (!marked) return refused("This install is not privilege-separated, so it has no companion group.");
  if (is_windows()) {
    return refused(
        "On Windows, Corvane has no way to tell its companion from the other programs of the person's account, so "
        "a privilege-separated install issues no sign-in that can approve through the companion.");
  }
  return companion_group(installed_companion_program(), *marked);
}

std::optional<std::string> not_the_installed_companion() {
  if (!is_enabled() || is_windows()) return std::nullopt;
  const fs::path program = installed_companion_program();
  const CompanionGroup expected = companion_group();
  // A program that fails its own checks has no group to compare with, so its problem becomes the
  // answer for this process.
  if (!expected.gid) return expected.problem;
  // Whether the kernel saw a change of privilege when it executed this program. The group alone
  // would not prove that: a process can have the same effective group because its real group is
  // that one, and then no set-group-ID start took place. Both facts must therefore hold.
  bool secure = false;
#if defined(__linux__)
  secure = ::getauxval(AT_SECURE) != 0;
#else
  secure = ::issetugid() != 0;
#endif
  if (::getegid() != *expected.gid || !secure) {
    return fmt::format(
        "This companion was not started through {} with its set-group-ID bit, so it does not carry the group '{}' "
        "by which Corvane tells its companion from the other programs of your account. Start {} itself.",
        program.string(), group_name(*expected.gid), program.string());
  }
  return std::nullopt;
}

}  // namespace corvane
