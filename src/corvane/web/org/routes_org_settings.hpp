// Org mode's settings pages: /settings, where every signed-in person lists,
// adds and removes their own auto-accept rules, and /settings/privacy, where
// administrators see and edit the install-wide privacy filter and
// personal-data detection policy. Every change is scoped to the signed-in
// person (an administrator has no power over anyone else's rules here) and
// recorded in that person's own audit log.
//
// The forms post ordinary HTML forms carrying the session's anti-forgery
// value and pass the origin check; which action a person may run is
// org_settings_scope's decision alone, so a hand-made post is held to the
// same rule as the page. Every post that changes what a rule or the gate
// decides asks, while step-up is on, what the card's Confirm of a rule asks
// (a passkey, or a fresh sign-in at the identity provider); the page's
// script runs that round trip and posts the change again. Handlers run on the server's loop; settings files
// and audit logs are read and written on worker threads in the person's
// scope.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "corvane/clock.hpp"
#include "corvane/web/http/router.hpp"

namespace corvane {
class WorkerPool;
}

namespace corvane::web::org {

class InstallWideSettings;
class OrgSessionStore;
struct OrgStepUp;

inline constexpr std::string_view ORG_SETTINGS_PATH = "/settings";
inline constexpr std::string_view ORG_PRIVACY_PATH = "/settings/privacy";
inline constexpr std::string_view SETTINGS_CHANGE_DECISION = "settings_change";
inline constexpr std::string_view ADMIN_REQUIRED_TEXT = "Forbidden -- administrator access required.";

struct OrgSettingsOptions {
  std::shared_ptr<OrgSessionStore> sessions;          // required
  std::shared_ptr<InstallWideSettings> install_wide;  // required; its path empty makes the privacy page read-only
  std::shared_ptr<WorkerPool> workers;                // required
  // Makes the current principal's own settings live: their rule file and
  // compiled rules, and the install-wide filter and detection. Safe to call
  // repeatedly; throws for a settings file that holds no mapping. Required.
  std::function<void()> load_principal_settings;
  std::shared_ptr<const Clock> clock;  // the system's when null
  // The step-up the approval routes share. While it is on, a post that
  // changes what a rule or the gate decides (SENSITIVE_ACTIONS) asks what
  // the card's Confirm of a rule asks. Null: step-up is off.
  std::shared_ptr<OrgStepUp> step_up;
};

// The two pages and four form routes. Throws InvalidValueError without one
// of the required options.
std::vector<Route> org_settings_routes(OrgSettingsOptions options);

}  // namespace corvane::web::org
