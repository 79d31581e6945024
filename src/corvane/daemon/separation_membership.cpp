// The companion's side of separation: whether the person is still outside
// the service group, and the elevated "enable --for-user" run that adds
// them. Membership is read from the account databases ("net localgroup" on
// Windows), never from this process's token, which a session that predates
// the change never updates. Nothing here throws; every way a run can fail is
// logged with the command that does it by hand.
#include <grp.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "corvane/daemon/separation_elevation.hpp"
#include "corvane/daemon/separation_gates.hpp"
#include "corvane/daemon/separation_run.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/platform.hpp"
#include "corvane/platform/windows_acl.hpp"
#include "corvane/install/privilege_separation.hpp"

namespace corvane::daemon {
namespace fs = std::filesystem;
namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("corvane.privilege_separation"); }

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// Every non-empty line after the first line of dashes, reduced to the part
// after its last backslash. The closing success line is read as a member
// too; it matches no account.
std::vector<std::string> parse_localgroup_report(std::string_view report) {
  std::vector<std::string> members;
  bool past_rule = false;
  while (!report.empty()) {
    const auto end = report.find('\n');
    const std::string_view line = trim(report.substr(0, end));
    report = end == std::string_view::npos ? std::string_view() : report.substr(end + 1);
    if (!past_rule) {
      past_rule = !line.empty() && line.find_first_not_of('-') == std::string_view::npos;
      continue;
    }
    if (line.empty()) continue;
    const auto slash = line.rfind('\\');
    members.emplace_back(slash == std::string_view::npos ? line : line.substr(slash + 1));
  }
  return members;
}

std::optional<std::vector<std::string>> posix_group_members(const std::string& name) {
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  int status = 0;
  while ((status = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (status != 0 || found == nullptr) return std::nullopt;
  std::vector<std::string> members;
  for (char** member = found->gr_mem; member != nullptr && *member != nullptr; ++member) members.emplace_back(*member);
  return members;
}

// Windows members are bare names, so they are compared with the bare part of
// the "DOMAIN\name" account; elsewhere names are compared exactly.
bool is_member(const std::string& member, const std::string& account) {
  if (is_windows()) return platform::trustee_matches(account, member);
  return accounts_equal(member, account);
}

}  // namespace

std::optional<std::vector<std::string>> service_group_members(const std::string& group_name) {
  if (!is_windows()) return posix_group_members(group_name);
  const auto outcome =
      run_program({windows_system32_tool("net.exe"), "localgroup", group_name}, LOCAL_GROUP_READ_TIMEOUT);
  if (outcome.kind == RunOutcome::Kind::did_not_run) {
    logger()->debug("Could not read the {} local group: {}", group_name, outcome.reason);
    return std::nullopt;
  }
  if (outcome.kind == RunOutcome::Kind::failed) return std::nullopt;
  return parse_localgroup_report(outcome.standard_output);
}

bool owner_membership_pending() {
  const auto marked = separation();
  if (!marked) return false;
  const auto members = service_group_members(marked->service_group);
  if (!members) return marked->owner_user.empty();
  const std::string account = current_user_name();
  return std::none_of(members->begin(), members->end(),
                      [&account](const std::string& member) { return is_member(member, account); });
}

std::string per_user_command_text(const fs::path& script, std::string_view account) {
  if (is_windows()) {
    return fmt::format(
        "powershell -ExecutionPolicy Bypass -File \"{}\" enable -ForUser {}   (from an elevated PowerShell)",
        script.string(), account);
  }
  return fmt::format("sudo {} enable --for-user {}", posix_quote(script.string()), posix_quote(account));
}

bool complete_per_user_separation(const std::optional<std::string>& account) {
  const auto marked = separation();
  if (!marked) return false;
  const std::string name = account ? *account : current_user_name();
  if (name.empty()) return false;
  const auto found = installer_script_path();
  if (!found) {
    logger()->warn(
        "{} is not in the {} group and this install has no provisioning script to run -- add the account to "
        "that group by hand, then log out and back in.",
        name, marked->service_group);
    return false;
  }
  const fs::path script = resolved_script(*found);
  const std::string by_hand = per_user_command_text(script, name);
  if (auto problem = elevation_script_problem(script)) {
    logger()->warn("not completing privilege separation for {}: {}. Run it by hand instead: {}", name, *problem,
                   by_hand);
    return false;
  }
  std::vector<std::string> argv;
  const std::string tag = current_platform();
  if (tag == "darwin") {
    const std::string command = posix_quote(script.string()) + " enable --for-user " + posix_quote(name);
    argv = {std::string(OSASCRIPT), "-e", administrator_applescript(command)};
  } else if (tag == "win32") {
    argv = windows_runas_argv(
        {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File", script.string(), "enable", "-ForUser", name});
  } else if (pkexec_available()) {
    argv = {std::string(PKEXEC), script.string(), "enable", "--for-user", name};
  } else {
    logger()->warn(
        "{} is not in the {} group yet and there is no way to ask for a password from here (no pkexec). Run: {}",
        name, marked->service_group, by_hand);
    return false;
  }
  const auto outcome = run_program(argv, ELEVATED_RUN_TIMEOUT);
  if (outcome.kind == RunOutcome::Kind::did_not_run) {
    logger()->warn("could not complete privilege separation for {}: {}", name, outcome.reason);
    return false;
  }
  if (outcome.kind == RunOutcome::Kind::failed) {
    // A warning, not info: the companion shows warnings and above only, and
    // this line is all that tells the person how to finish by hand.
    logger()->warn("privilege separation was not completed for {}: {}. Run it by hand: {}", name,
                   outcome.standard_error, by_hand);
    return false;
  }
  reset_cache();
  return true;
}

}  // namespace corvane::daemon
