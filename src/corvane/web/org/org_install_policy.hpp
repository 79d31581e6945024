// The install-wide privacy filter and personal-data detection policy of org
// mode, and the one writer that changes it. The server's own settings file
// states the policy once for everybody; InstallWideSettings holds the
// mapping loaded from it at start, and apply_change validates an
// administrator's change, rewrites the file and makes the new policy live
// for every principal at once, moving the security-configuration
// fingerprint later audit entries carry. It records no audit entry itself:
// the route records the returned summary in the acting person's log.
//
// A change is whole or nothing: a rejection or a failed write leaves the
// file, the live mapping, every principal's filter and detector and the
// fingerprint as they were. Changes are serialised, so two administrators
// saving at nearly the same moment both land: the later one starts from a
// mapping that already holds the earlier.
//
// Threads: apply_change does file I/O (call it off the event loop). The
// live mapping is read through with_current under a shared lock that a
// change takes exclusively while it adopts and reloads, so a principal
// being set up sees either the old policy or the new one, and is then
// covered by the reload, never left behind on the old one.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "corvane/errors.hpp"

namespace corvane::web::org {

inline constexpr std::array<std::string_view, 4> SUPPORTED_ACTIONS = {
    "set_default_policy", "set_category_policy", "toggle_pii_detection", "toggle_pii_category"};

inline constexpr std::string_view NO_INSTALL_WIDE_PATH =
    "this daemon was started without an install-wide settings.yaml path, so the policy cannot be edited from the "
    "browser";
inline constexpr std::string_view DETECTION_OFF_REFUSAL = "enable PII detection before changing an individual category";

// A change naming an action, group, category or value this install does not
// have, or one that cannot be written back; its one sentence is shown to the
// administrator.
class PolicyChangeRejected : public InvalidValueError {
 public:
  using InvalidValueError::InvalidValueError;
};

// The live install-wide settings mapping and the file it came from (empty
// when the daemon has none, and then nothing can be written back).
class InstallWideSettings {
 public:
  InstallWideSettings(nlohmann::ordered_json settings, std::filesystem::path path);
  InstallWideSettings(const InstallWideSettings&) = delete;
  InstallWideSettings& operator=(const InstallWideSettings&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // A copy of the mapping in force.
  nlohmann::ordered_json snapshot() const;
  // Runs use(mapping) with no change adopted meanwhile; returns its result.
  template <class Use>
  auto with_current(Use&& use) const {
    std::shared_lock lock(mutex_);
    return use(static_cast<const nlohmann::ordered_json&>(settings_));
  }

 private:
  friend std::string apply_change(InstallWideSettings& live, std::string_view action,
                                  const std::map<std::string, std::string>& payload);

  const std::filesystem::path path_;
  std::mutex write_lock_;  // one change at a time, copy to reload
  mutable std::shared_mutex mutex_;
  nlohmann::ordered_json settings_;
};

// Applies one change: validates it on a copy, writes the copy atomically and
// owner-only as block-style YAML with sorted keys, adopts it as the live
// mapping, reloads the privacy filter (absent groups block) and detection
// of every principal already held, and sets the new fingerprint on every
// audit logger. Returns the one-line summary. Throws PolicyChangeRejected,
// or the file write's own error.
//
// `payload` holds the form's text fields. The two toggles carry the desired
// value ("true", "1", "on" / "false", "0", "off") rather than flipping the
// stored one, so a page rendered minutes earlier still lands what was
// chosen. set_category_policy with a present but empty `policy` removes the
// category's own entry, so the group default applies again.
std::string apply_change(InstallWideSettings& live, std::string_view action,
                         const std::map<std::string, std::string>& payload);

}  // namespace corvane::web::org
