// Rules in the old settings format and their one-time migration into the v2
// `auto_accept` section: the compiler of one old rule entry, the manifest of
// old per-resource grants (GRANT_RESOURCE_TYPES, also used to name rule
// values) and migrate_to_policy_v2. Every function is pure over the mapping it
// is given and never throws: whatever the old sections hold, a malformed part
// compiles to nothing. Only backup_settings_file touches a file.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/policy/store.hpp"

namespace corvane::policy {

// The old sections, read only by the migration and left in the file.
inline constexpr std::string_view OLD_RULES_KEY = "auto_accept_rules";
inline constexpr std::string_view OLD_GRANTS_KEY = "auto_accept_grants";

// (operation key, old rule name).
using GrantTarget = std::pair<std::string_view, std::string_view>;

struct GrantCapability {
  std::vector<GrantTarget> targets;
};

// Which listing names a resource of a type (used by the name lookups).
enum class ResourceNameSource { FileMetadata, TaskLists, Channels, Chats, Projects, Spaces, Calendars, Reports };

struct GrantResourceType {
  std::string_view connector;
  std::string_view config_key;
  std::string_view id_field;  // "id" or "key"
  // Capability key to capability, in manifest order.
  std::vector<std::pair<std::string_view, GrantCapability>> capabilities;
  ResourceNameSource names_from = ResourceNameSource::FileMetadata;

  // The grant entry's identity: its id field as stored, "" when missing.
  nlohmann::json value_of(const nlohmann::ordered_json& entry) const;
};

const std::vector<GrantTarget>& DRIVE_FOLDER_READ_TARGETS();
// Thirteen pairs; the grace window takes its eligible keys from here.
const std::vector<GrantTarget>& DRIVE_SANDBOX_WRITE_TARGETS();
// The nine types, in manifest order.
const std::vector<GrantResourceType>& GRANT_RESOURCE_TYPES();

// The type of (connector, config key); nullptr when there is none.
const GrantResourceType* resource_type(std::string_view connector, std::string_view config_key);

// One old rule as a v2 rule (id = the old name): a scope predicate becomes
// that scope, an old condition name becomes `always_allow` with the condition,
// anything else (and session_temp_accept) none.
std::optional<PolicyRule> compile_rule_entry(std::string_view operation, std::string_view name,
                                             const nlohmann::json& value);

// The rules of an old rule section, keys and entries in order.
std::vector<PolicyRule> compile_rules(const nlohmann::ordered_json& old_rules);

// The entries listed under the type's connector and config key; empty when
// the section has no list there.
std::vector<nlohmann::ordered_json> get_grant_entries(const nlohmann::ordered_json& grants,
                                                      const GrantResourceType& type);

// An old grant section as an old rule section: per switched-on capability,
// one entry per (operation key, rule name) listing every granted resource.
nlohmann::ordered_json expand_grants(const nlohmann::ordered_json& grants);

// The old rules of the settings followed, per key, by the expanded grants.
nlohmann::ordered_json effective_v1_rules(const nlohmann::ordered_json& settings);

struct MigrationResult {
  nlohmann::ordered_json settings;
  // True when the old sections gave rules, so there is something to write.
  bool changed = false;
};

// Folds the old sections into the `auto_accept` section (its own rules first)
// and sets the marker, on a copy; settings that carry the marker come back
// as they are, unchanged.
MigrationResult migrate_to_policy_v2(const nlohmann::ordered_json& settings);

// Copies the settings file, content, mode and times, to the same name with
// ".bak" appended, replacing an earlier copy. On failure logs "Could not back
// up config before policy v2 migration: <error>" and returns false.
bool backup_settings_file(const std::filesystem::path& path);

}  // namespace corvane::policy
