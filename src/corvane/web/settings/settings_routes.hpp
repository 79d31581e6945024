// The local settings surface over HTTP: the settings page (and its
// Connectors view), one endpoint that runs an allowlisted controller action
// by name and answers the new snapshot, and three routes that do not fit that
// shape: the organisation bundle upload, the audit workbook download and
// quitting the daemon.
//
// Only the named actions are reachable; the ones that change what the gate
// lets through (rules, privacy policy, detection, free/busy, re-enabling a
// connector, turning step-up on, installing a bundle) need a session a person
// opened on a privilege-separated install and, while step-up is on, what
// the card's Confirm of a rule asks: a passkey assertion bound to the exact
// action and arguments when the person has a passkey (none enrolled while
// one is required refuses). SENSITIVE_ACTIONS is the one table of which
// actions those are; the org settings routes read it too. Nothing here
// starts a process or opens a file for the person: every such need is a
// route or a link in the browser.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/web/http/router.hpp"
#include "corvane/web/http/route_groups.hpp"

namespace corvane {
class SerialExecutor;
}

namespace corvane::web {

class LiveStepUpConfig;
class LocalSessionStore;
class SettingsController;

inline constexpr std::string_view SETTINGS_PAGE_PATH = "/settings";
inline constexpr std::string_view SETTINGS_CONNECTORS_PATH = "/settings/connectors";
inline constexpr std::string_view SETTINGS_QUIT_PATH = "/api/settings/quit_app";
inline constexpr std::string_view SETTINGS_UPLOAD_PATH = "/api/settings/org_config/upload";
inline constexpr std::string_view SETTINGS_DOWNLOAD_PATH = "/api/settings/audit_log/download";
inline constexpr std::string_view SETTINGS_ACTION_PATH = "/api/settings/{action}";

// The largest organisation bundle the upload accepts.
inline constexpr std::size_t MAX_ORG_CONFIG_BYTES = 1'000'000;

// Actions that can change what a rule or the gate decides.
inline constexpr std::array<std::string_view, 9> SENSITIVE_ACTIONS = {
    "toggle_pii_detection", "toggle_pii_category", "enable_step_up",
    "add_policy_rule",      "remove_policy_rule",  "set_default_policy",
    "set_category_policy",  "toggle_calendar_free_busy", "enable_connector"};
inline constexpr std::array<std::string_view, 14> NON_SENSITIVE_ACTIONS = {
    "disable_connector",     "refresh_connectors",     "authenticate_connector", "telegram_start_auth",
    "telegram_submit_code",  "telegram_submit_2fa",    "telegram_cancel_auth",   "set_notifications_detail",
    "set_log_level",         "toggle_update_check",    "toggle_update_check_beta",
    "check_for_updates_now", "skip_update",            "remind_later_update"};

// An action of either table; usable where a route set is checked at
// compile time.
constexpr bool is_classified_settings_action(std::string_view action) {
  return std::find(SENSITIVE_ACTIONS.begin(), SENSITIVE_ACTIONS.end(), action) != SENSITIVE_ACTIONS.end() ||
         std::find(NON_SENSITIVE_ACTIONS.begin(), NON_SENSITIVE_ACTIONS.end(), action) != NON_SENSITIVE_ACTIONS.end();
}

// POST routes other than the generic one: sensitive (checked like a
// sensitive action) or exempt (their own confirmation, or reads).
inline constexpr std::array<std::string_view, 1> BESPOKE_SENSITIVE_ROUTE_PATHS = {SETTINGS_UPLOAD_PATH};
inline constexpr std::array<std::string_view, 4> BESPOKE_EXEMPT_ROUTE_PATHS = {
    SETTINGS_QUIT_PATH, SETTINGS_DOWNLOAD_PATH, SETTINGS_PAGE_PATH, SETTINGS_CONNECTORS_PATH};

// True for the 23 actions the generic endpoint runs.
bool is_allowed_settings_action(std::string_view action);
bool is_sensitive_settings_action(std::string_view action);

// How a posted value is read for an action parameter of each declared type.
enum class SettingsArgType { text, integer, boolean, any };
// Text takes text and reads null as ""; an integer takes a number or a text
// of digits, never a boolean; a boolean takes the value's truth; `any`
// passes the value unchanged. Throws InvalidValueError "expected a string"
// or "expected an integer".
nlohmann::json convert_settings_argument(SettingsArgType type, const nlohmann::json& value);

struct SettingsRouteOptions {
  std::shared_ptr<SettingsController> controller;  // required
  // Where the controller's work runs (its reads and saves of the settings
  // file), off the event loop; none: on the loop, as tests drive it.
  std::shared_ptr<SerialExecutor> executor;
  std::shared_ptr<LocalSessionStore> sessions;     // required
  bool allow_quit = true;
  // Used when a snapshot lacks its own notification settings.
  bool notifications_enabled = true;
  std::string notifications_detail = "minimal";
  // Read per request; null means step-up is off.
  std::shared_ptr<LiveStepUpConfig> step_up;
  // The origin passkey assertions must name ("http://host:port"), read per
  // request since the port is known only once the server is bound.
  std::function<std::string()> step_up_origin;
  // Privilege separation is on: sensitive acts, the log level and quitting
  // need a session a person opened.
  bool require_human_session = false;
};

// The routes in matching order, with their own step-up challenge store.
// Throws InvalidValueError without a controller or a session store.
std::vector<Route> settings_routes(const SettingsRouteOptions& options);

// Throws RuntimeError naming the first POST route other than the generic
// action endpoint that is in neither classification table; settings_routes
// runs it over its own table.
void check_settings_route_classification(const std::vector<Route>& routes);

// The local route group for `controller`, taking the sessions, quit and
// notification settings, step-up holder, origin and separation from the
// server's context.
LocalRouteGroup local_settings_routes(std::shared_ptr<SettingsController> controller);

// `snapshot` with "icon_data_uri" added to every connector row (the row's
// "icon" as a packaged connector icon, "" when there is none). The state
// stream passes every pushed settings snapshot through this too.
nlohmann::ordered_json augment_connectors_with_icons(nlohmann::ordered_json snapshot);
// The controller's snapshot with icons.
nlohmann::ordered_json settings_snapshot_with_icons(SettingsController& controller);

}  // namespace corvane::web
