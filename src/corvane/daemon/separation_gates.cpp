// Privilege-separation gates and account facts. A marker that exists but
// cannot be read refuses rather than falling back to the unseparated data
// directory, which would silently ignore the policy, passkeys and audit log
// kept under the separated one. On Windows the running account comes from
// the process token alone: USERNAME is the machine account for a virtual
// service account and anyone's to set, so an unreadable token fails closed.
#include "corvane/daemon/separation_gates.hpp"

#include <pwd.h>
#include <unistd.h>

#include "corvane/daemon/separation_elevation.hpp"
#include "corvane/errors.hpp"
#include "corvane/platform.hpp"
#include "corvane/platform/windows_acl.hpp"
#include "corvane/install/privilege_separation.hpp"

namespace corvane::daemon {

std::string current_user_name() {
  if (is_windows()) return platform::windows_security()->current_account_name().value_or("");
  const uid_t uid = ::geteuid();
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr) {
    return found->pw_name;
  }
  return std::to_string(uid);
}

bool accounts_equal(std::string_view a, std::string_view b) {
  if (is_windows()) return platform::normalize_trustee(a) == platform::normalize_trustee(b);
  return a == b;
}

bool running_as_service_account() {
  const auto marked = separation();
  return marked && accounts_equal(current_user_name(), marked->service_account);
}

std::vector<std::string> windows_channel_trustees() {
  const auto marked = separation();
  if (!marked || !is_windows()) return {};
  return {marked->service_account, marked->service_group};
}

void check_runtime_identity() {
  const auto layout = platform_layout();
  const auto marked = separation();
  if (!marked) {
    const auto marker = marker_path();
    std::error_code ec;
    if (!marker || !std::filesystem::exists(*marker, ec)) return;
    // The reason itself: nothing is logged yet at this point of the start.
    std::string text = fmt::format(
        "{} exists but could not be interpreted by this version of Corvane ({}). Refusing to start: continuing "
        "would resolve the un-separated data directory and silently ignore the policy, passkeys and audit log "
        "stored under the separated one.",
        marker->string(), marker_problem().value_or("it could not be read"));
    if (layout) text += fmt::format(" Run '{}' to inspect the install.", layout->status_command);
    throw PrivilegeSeparationError(text);
  }
  const std::string current = current_user_name();
  if (accounts_equal(current, marked->service_account)) return;
  std::string text = fmt::format(
      "This install runs the daemon under the dedicated '{}' account, but this process is running "
      "as '{}'. Refusing to start: the human-authority files under {} are not readable as '{}', so starting would "
      "seed a fresh default policy and ignore the real one.",
      marked->service_account, current, marked->authority_dir().string(), current);
  if (layout) {
    text += fmt::format(" Start the daemon via its service ('{}') rather than directly.", layout->start_command);
  }
  throw PrivilegeSeparationError(text);
}

void check_separated_layout() {
  const auto marked = separation();
  if (!marked) return;
  const auto findings = audit_layout();
  if (findings.empty()) return;
  std::string text = fmt::format(
      "This install is privilege-separated, but its layout would let accounts other than '{}' change what "
      "Corvane trusts, or keep Corvane from telling its companion from other programs. Refusing to start until "
      "each of these is fixed:",
      marked->service_account);
  for (const auto& finding : findings) text += "\n- " + finding;
  if (const auto layout = platform_layout()) {
    text += fmt::format("\nThen start the daemon again ('{}').", layout->start_command);
  }
  throw PrivilegeSeparationError(text);
}

void enforce_separation() {
  // The developer override has no say here: a packaged build is what people run.
  if (!is_bundled() || is_enabled()) return;
  const auto layout = platform_layout();
  if (!layout) return;
  if (current_platform() == "darwin") {
    maybe_auto_enable_macos();
  } else {
    run_full_auto_enable_non_macos();
  }
  if (is_enabled()) return;
  throw PrivilegeSeparationError(fmt::format(
      "This is a packaged Corvane install, and it is not privilege-separated. "
      "The agent and the daemon would run under the same account, so a local process could mint its own session "
      "and approve its own request -- the guarantee the approvals UI claims would not actually hold. Refusing to "
      "start: no /mcp, no approvals. Run '{}' to fix this, then restart Corvane.",
      layout->enable_command));
}

std::optional<std::string> dev_unseparated_notice() {
  if (is_bundled() || is_enabled() || !dev_allows_unseparated()) return std::nullopt;
  return std::string(
      "CORVANE_DEV_ALLOW_UNSEPARATED is set on this non-packaged install, which is not privilege-separated -- "
      "approvals are NOT protected against the AI client they govern, which runs as the same account and can "
      "sign itself in. Never set this in a real deployment.");
}

}  // namespace corvane::daemon
