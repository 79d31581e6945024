// The privacy filter: per category of fetched content, one of "allow" (pass
// unchanged), "redact" (a placeholder that reveals only the length) or
// "block" (withheld). Read connectors apply it before they build the card, so
// a blocked or redacted value never reaches the card, the audit log or the
// assistant. It is a floor under human review, not a substitute.
//
// Six groups of the settings file, one per service, carry the policies. Each
// principal's parsed groups are one immutable state, replaced whole, so a
// connector filtering on a worker thread sees either the old or the new one.
//
// Org mode: set_privacy_mode_org(true) (the daemon's start-up calls it before
// any connector runs) makes a principal whose filter was never initialised
// read as "block" for every group and category, so a missed initialisation
// never releases withheld categories on a shared server. In local mode such a
// principal reads as "allow".
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

inline constexpr std::array<std::string_view, 3> VALID_POLICIES = {"allow", "redact", "block"};

// The six groups, in the order they are parsed and validated.
inline constexpr std::array<std::string_view, 6> PRIVACY_GROUPS = {
    "privacy", "drive_privacy", "slack_privacy", "contacts_privacy", "tasks_privacy", "confluence_privacy"};

inline constexpr std::string_view BLOCK_MARKER = "[BLOCKED BY PRIVACY FILTER]";

// One parsed group. Category names are not checked against the services'
// categories: an unknown one is kept and simply never asked for.
struct PrivacyGroup {
  std::string default_policy;
  std::map<std::string, std::string, std::less<>> categories;

  bool operator==(const PrivacyGroup&) const = default;
};

// Process-wide: whether this daemon runs in org mode (default false).
void set_privacy_mode_org(bool org);
bool privacy_mode_org();

// Whether a group's raw settings value reads as not configured: null, or an
// empty text, list or mapping.
bool is_empty_group_value(const nlohmann::ordered_json& raw);

// Parses one group's raw settings value. Null or empty (mapping, text or
// list): `fail_safe_default` with no categories; a missing "default_policy"
// also takes `fail_safe_default`. Throws PrivacyFilterConfigError naming the
// group for any malformed value.
PrivacyGroup parse_group(const nlohmann::ordered_json& raw, std::string_view group,
                         std::string_view fail_safe_default);

// Parses the six groups of `settings` and installs them for the current
// principal; an absent group takes "allow", or "block" when `org_managed`.
// On PrivacyFilterConfigError the previous state stays in place.
void init_privacy_filter(const nlohmann::ordered_json& settings, bool org_managed = false);

// Parses the groups once, then installs them for every principal that
// already has filter state; returns their ids. A malformed group throws
// before any principal changes.
std::vector<std::string> reload_privacy_filter_for_all_principals(const nlohmann::ordered_json& settings,
                                                                  bool org_managed = true);

// "allow", "redact" or "block" for the current principal: the category's own
// policy, else its group's default; a group never configured reads "allow".
std::string category_policy(std::string_view group, std::string_view category);

// The text to pass on: unchanged under "allow", BLOCK_MARKER under "block",
// "[REDACTED BY PRIVACY FILTER — {n} characters withheld]" under "redact"
// ({n} characters of the text). An empty text always passes unchanged.
std::string apply_text(std::string_view group, std::string_view category, std::string_view text);

// The list to pass on: unchanged under "allow" (and when empty), an empty
// list under "redact" and "block": structured records have no partial form.
nlohmann::json apply_list(std::string_view group, std::string_view category, const nlohmann::json& list);
nlohmann::ordered_json apply_list(std::string_view group, std::string_view category, const nlohmann::ordered_json& list);

template <class T>
std::vector<T> apply_list(std::string_view group, std::string_view category, std::vector<T> list) {
  if (list.empty() || category_policy(group, category) == "allow") return list;
  return {};
}

// Warnings about policies that undo each other, for the start-up to log.
// They never change filtering.
std::vector<std::string> check_consistency_warnings();

}  // namespace corvane
