// Privilege-separation gates. They only read the marker and the running
// account; a marker that exists but cannot be read refuses rather than
// falling back to the unseparated data directory, which would silently
// ignore the policy, passkeys and audit log kept under the separated one.
//
// Not here yet: the elevated provisioning run before enforce_separation
// refuses, and the mode, ownership and image checks of audit_layout.
#include "corvane/daemon/separation_gates.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "corvane/errors.hpp"
#include "corvane/platform.hpp"
#include "corvane/privilege_separation.hpp"

namespace corvane::daemon {
namespace {

std::string normalize_windows_account(std::string_view name) {
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.front()))) name.remove_prefix(1);
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.remove_suffix(1);
  std::string out(name);
  for (char& c : out) c = c == '/' ? '\\' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string current_user_name() {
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
  if (is_windows()) return normalize_windows_account(a) == normalize_windows_account(b);
  return a == b;
}

void check_runtime_identity() {
  const auto layout = platform_layout();
  const auto marked = separation();
  if (!marked) {
    const auto marker = marker_path();
    std::error_code ec;
    if (!marker || !std::filesystem::exists(*marker, ec)) return;
    std::string text = fmt::format(
        "{} exists but could not be interpreted by this version of Corvane (see the errors logged above). Refusing "
        "to start: continuing would resolve the un-separated data directory and silently ignore the policy, "
        "passkeys and audit log stored under the separated one.",
        marker->string());
    if (layout) text += fmt::format(" Run '{}' to inspect the install.", layout->status_command);
    throw PrivilegeSeparationError(text);
  }
  const std::string current = current_user_name();
  if (accounts_equal(current, marked->service_account)) return;
  std::string text = fmt::format(
      "This install runs the daemon under the dedicated '{}' account (#428 Phase 4), but this process is running "
      "as '{}'. Refusing to start: the human-authority files under {} are not readable as '{}', so starting would "
      "seed a fresh default policy and ignore the real one.",
      marked->service_account, current, marked->authority_dir().string(), current);
  if (layout) text += fmt::format(" Start the daemon via its service ('{}') rather than directly.", layout->start_command);
  throw PrivilegeSeparationError(text);
}

void enforce_separation() {
  if (!is_bundled() || is_enabled()) return;
  const auto layout = platform_layout();
  if (!layout) return;
  throw PrivilegeSeparationError(fmt::format(
      "This is a packaged Corvane install, and it is not privilege-separated (#428 Phase 4 / ADR 0003 decision 6). "
      "The agent and the daemon would run under the same account, so a local process could mint its own session "
      "and approve its own request -- the guarantee the approvals UI claims would not actually hold. Refusing to "
      "start: no /mcp, no approvals. Run '{}' to fix this, then restart Corvane.",
      layout->enable_command));
}

std::vector<std::string> audit_layout() { return {}; }

bool dev_allows_unseparated() {
  const auto value = env_var(std::string(DEV_ALLOW_UNSEPARATED_ENV).c_str());
  return value && *value != "" && *value != "0" && *value != "false" && *value != "False";
}

std::optional<std::string> dev_unseparated_notice() {
  if (is_bundled() || is_enabled() || !dev_allows_unseparated()) return std::nullopt;
  return std::string(
      "CORVANE_DEV_ALLOW_UNSEPARATED is set on this non-packaged install, which is not privilege-separated -- "
      "approvals are NOT protected against the AI client they govern. Never set this in a real deployment (ADR "
      "0003 decision 7).");
}

}  // namespace corvane::daemon
