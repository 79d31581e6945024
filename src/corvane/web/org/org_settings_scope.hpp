// Which settings actions a person may invoke in org mode. The 23 actions of
// the local settings surface fall into four disjoint classes: per-person
// actions with an org route, per-person actions still without one,
// administrator-only actions, and actions that mean nothing on a shared
// headless server. is_action_permitted is the one place that consults a
// principal's administrator flag; a name in no class is refused.
#pragma once

#include <array>
#include <string_view>

#include "corvane/call/principal.hpp"

namespace corvane::web::org {

inline constexpr std::array<std::string_view, 2> PER_PRINCIPAL_ACTIONS = {"add_policy_rule", "remove_policy_rule"};
// Refused until their org route exists.
inline constexpr std::array<std::string_view, 4> PER_PRINCIPAL_ACTIONS_UNROUTED = {
    "authenticate_connector", "disable_connector", "enable_connector", "refresh_connectors"};
inline constexpr std::array<std::string_view, 6> ADMIN_ONLY_ACTIONS = {
    "set_category_policy", "set_default_policy", "toggle_pii_category",
    "toggle_pii_detection", "set_log_level",     "toggle_calendar_free_busy"};
inline constexpr std::array<std::string_view, 11> NOT_APPLICABLE_ACTIONS = {
    "check_for_updates_now", "enable_step_up",       "remind_later_update",  "set_notifications_detail",
    "skip_update",           "telegram_cancel_auth", "telegram_start_auth",  "telegram_submit_2fa",
    "telegram_submit_code",  "toggle_update_check",  "toggle_update_check_beta"};

// Administrator-only actions for administrators, per-person routed actions
// for everyone signed in, anything else for no one.
bool is_action_permitted(std::string_view action, const Principal& principal);

}  // namespace corvane::web::org
