/*
 * Finds the keys in a settings mapping that are not in a fixed table of known keys, and pairs each
 * with the known path most like it. unknown_settings derives two lists from that table, the known
 * paths with their sections and the sections whose keys are free, and a recursive walk compares
 * the mapping against them. The walk stops at free sections and at unknown keys, and the results
 * follow the order of the mapping. Nothing is changed or logged here, and apart from the constant
 * table no state is kept between calls.
 */
#include "corvane/daemon/settings_keys.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string_view>

#include "corvane/privacy/privacy_filter.hpp"

namespace corvane::daemon {
namespace {

using nlohmann::ordered_json;

// Every key a reader looks up, dotted. A trailing ".*" marks a section whose
// keys are free; a privacy group's keys are added from PRIVACY_GROUPS.
constexpr std::string_view KNOWN_KEYS[] = {
    "logging.level",
    "logging.file",
    "web.port",
    "web.mcp.enabled",
    "web.settings.enabled",
    "web.settings.allow_quit",
    "web.notifications.enabled",
    "web.notifications.detail",
    "web.approvals.hold_window_seconds",
    "web.approvals.pending_ttl_seconds",
    "web.approvals.ledger_ttl_seconds",
    "web.approvals.max_pending",
    "web.approvals.max_pending_per_principal",
    "web.approvals.adaptive_hold",
    "update_check.enabled",
    "update_check.include_beta",
    "update_check.api_base_url",
    "pii_detection.enabled",
    "pii_detection.detect_ip_addresses",
    "pii_detection.detect_financial_figures",
    "pii_detection.audit_match_details",
    "step_up.enabled",
    "step_up.require_passkey",
    "step_up.scope",
    "step_up.batch",
    "step_up.rp_id",
    "step_up.rp_name",
    "connectors.gmail.enabled",
    "connectors.drive.enabled",
    "connectors.calendar.enabled",
    "connectors.contacts.enabled",
    "connectors.tasks.enabled",
    "connectors.apps_script.enabled",
    "connectors.slack.enabled",
    "connectors.salesforce.enabled",
    "connectors.jira.enabled",
    "connectors.confluence.enabled",
    "connectors.telegram.enabled",
    "calendar.free_busy_full_event_details",
    "telegram.tdjson_path",
    "tls.extra_ca_file",
    "auto_accept.*",
    "migrated_to_policy_v2",
    // The old rule format, migrated at start.
    "auto_accept_rules.*",
    "auto_accept_grants.*",
};

std::vector<std::string> known_keys() {
  std::vector<std::string> keys;
  for (const auto key : KNOWN_KEYS) keys.emplace_back(key);
  // Each privacy group has one fixed key and one free section, so a new group is known here
  // without a change to the table.
  for (const auto group : PRIVACY_GROUPS) {
    keys.push_back(std::string(group) + ".default_policy");
    keys.push_back(std::string(group) + ".categories.*");
  }
  return keys;
}

// Every known path and section, each once: "web", "web.port", …
std::vector<std::string> known_paths() {
  std::vector<std::string> paths;
  for (const auto& key : known_keys()) {
    // "web.mcp.enabled" adds "web", "web.mcp" and itself; "auto_accept.*" loses its ending and
    // adds "auto_accept".
    std::string path = key.ends_with(".*") ? key.substr(0, key.size() - 2) : key;
    for (std::size_t dot = path.find('.'); dot != std::string::npos; dot = path.find('.', dot + 1)) {
      paths.push_back(path.substr(0, dot));
    }
    paths.push_back(path);
  }
  // Keeps the first of each path in table order, which settles ties in nearest.
  std::vector<std::string> unique;
  for (auto& path : paths) {
    if (std::find(unique.begin(), unique.end(), path) == unique.end()) unique.push_back(std::move(path));
  }
  return unique;
}

// Edits between two words, a swap of neighbours counting as one.
std::size_t distance(std::string_view a, std::string_view b) {
  // d[i][j] holds the edits between the first i characters of a and the first j of b, hence the
  // extra row and column for the empty word.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
      // Counts a swap as one edit: "levle" to "level" costs 1 here, where single changes would
      // cost 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// Splits "web.port" into "web" and "port", and "web" into an empty parent and "web". The results
// are views, so the path must outlive them.
std::pair<std::string_view, std::string_view> split_last(std::string_view path) {
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return {{}, path};
  return {path.substr(0, dot), path.substr(dot + 1)};
}

// The known path most like `path`: its last word nearest, one in the same
// section before one elsewhere.
std::string nearest(const std::string& path, const std::vector<std::string>& paths) {
  const auto [parent, word] = split_last(path);
  std::string best;
  // The largest possible value, so the first candidate always replaces it.
  std::size_t best_score = std::string::npos;
  for (const auto& candidate : paths) {
    const auto [candidate_parent, candidate_word] = split_last(candidate);
    // Doubling the distance lets the section decide only between equally near words. For
    // "web.prot", "web.port" scores 2 * 1 + 0 = 2, while a "port" in another section would score
    // 3.
    const std::size_t score = 2 * distance(word, candidate_word) + (candidate_parent == parent ? 0 : 1);
    if (score < best_score) {
      best_score = score;
      best = candidate;
    }
  }
  return best;
}

void walk(const ordered_json& section, const std::string& prefix, const std::vector<std::string>& paths,
          const std::vector<std::string>& free_sections, std::vector<UnknownSetting>& out) {
  // A plain value has no keys to check, so the recursion ends here.
  if (!section.is_object()) return;
  for (const auto& [key, value] : section.items()) {
    const std::string path = prefix.empty() ? key : prefix + "." + key;
    // Must come before the known-path test: a free section is itself a known path, and descending
    // into it would report the person's own keys as unknown.
    if (std::find(free_sections.begin(), free_sections.end(), path) != free_sections.end()) continue;
    if (std::find(paths.begin(), paths.end(), path) == paths.end()) {
      // An unknown section is reported once and not entered: {"wbe": {"port": 1}} gives only
      // "wbe", with "web" as the nearest.
      out.push_back({path, nearest(path, paths)});
      continue;
    }
    walk(value, path, paths, free_sections, out);
  }
}

}  // namespace

std::vector<UnknownSetting> unknown_settings(const ordered_json& settings) {
  std::vector<std::string> free_sections;
  for (const auto& key : known_keys()) {
    if (key.ends_with(".*")) free_sections.push_back(key.substr(0, key.size() - 2));
  }
  std::vector<UnknownSetting> out;
  walk(settings, "", known_paths(), free_sections, out);
  return out;
}

}  // namespace corvane::daemon
