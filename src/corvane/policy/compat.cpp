// Old-format rules and grants, and their migration into the v2 section. The
// old sections are only ever read: the migration works on a copy and leaves
// them in the file, so an older build that reads the same file still works.
#include "corvane/policy/compat.hpp"


#include <algorithm>
#include <map>

#include "corvane/logging/logging.hpp"
#include "corvane/policy/conditions.hpp"
#include "corvane/policy/scopes.hpp"

namespace corvane::policy {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Old entries with this name are recognised by compile_rule_entry only to be left out.
constexpr std::string_view SESSION_TEMP_ACCEPT_NAME = "session_temp_accept";

// Pairs one rule name with several operations, operation first, keeping the given order, which
// later decides the order of buckets in expand_grants.
std::vector<GrantTarget> targets_of(std::string_view rule, std::initializer_list<std::string_view> operations) {
  std::vector<GrantTarget> out;
  for (auto op : operations) out.emplace_back(op, rule);
  return out;
}

// Each row ties a place in the old grants section (connector, then config key) to the field that
// identifies an entry, and each capability flag to the operation and rule pairs it opens. One flag
// may open several: Slack "read" gives two rules on the same operation, and tasks "complete" also
// covers uncompleting. Changing a key or target here changes what existing grants migrate to.
std::vector<GrantResourceType> build_types() {
  using C = GrantCapability;
  using R = ResourceNameSource;
  return {
      {"drive", "folders", "id", {{"read", C{DRIVE_FOLDER_READ_TARGETS()}}}, R::FileMetadata},
      {"drive", "sandbox_folders", "id", {{"write", C{DRIVE_SANDBOX_WRITE_TARGETS()}}}, R::FileMetadata},
      {"tasks",
       "task_lists",
       "id",
       {{"create", C{targets_of("approved_task_list", {"tasks.create_task"})}},
        {"edit", C{targets_of("approved_task_list", {"tasks.update_task"})}},
        {"complete", C{targets_of("approved_task_list", {"tasks.complete_task", "tasks.uncomplete_task"})}},
        {"move", C{targets_of("approved_task_list", {"tasks.move_task"})}}},
       R::TaskLists},
      {"slack",
       "channels",
       "id",
       {{"read", C{{{"slack.read_messages", "approved_channel"},
                    {"slack.read_messages", "approved_channel_all_results"}}}},
        {"send", C{{{"slack.send_message", "approved_recipient"}}}}},
       R::Channels},
      {"telegram",
       "chats",
       "id",
       {{"read", C{{{"telegram.read_chat_messages", "approved_chats"},
                    {"telegram.read_chat_messages", "approved_chats_all_results"}}}},
        {"send", C{{{"telegram.send_message", "approved_chats"}}}}},
       R::Chats},
      {"jira",
       "projects",
       "key",
       {{"read", C{targets_of("approved_project_keys", {"jira.read_issue"})}},
        {"create", C{targets_of("approved_project_keys", {"jira.create_issue"})}},
        {"comment", C{targets_of("approved_project_keys", {"jira.add_comment"})}},
        {"update", C{targets_of("approved_project_keys", {"jira.update_issue"})}},
        {"transition", C{targets_of("approved_project_keys", {"jira.transition_issue"})}}},
       R::Projects},
      {"confluence",
       "spaces",
       "key",
       {{"read", C{targets_of("approved_space_keys", {"confluence.read_page", "confluence.download_attachment"})}},
        {"create", C{targets_of("approved_space_keys", {"confluence.create_page"})}},
        {"update", C{targets_of("approved_space_keys", {"confluence.update_page"})}}},
       R::Spaces},
      {"calendar",
       "calendars",
       "id",
       {{"read", C{targets_of("personal_calendar", {"calendar.read_event_details"})}},
        {"write", C{targets_of("personal_calendar", {"calendar.create_modify_event", "calendar.set_visibility",
                                                     "calendar.set_color", "calendar.delete_event"})}}},
       R::Calendars},
      {"salesforce", "reports", "id", {{"run", C{{{"salesforce.run_report", "approved_report_ids"}}}}}, R::Reports},
  };
}

bool is_original_scope(std::string_view name) {
  const auto selectors = SCOPE_SELECTORS();
  return std::any_of(selectors.begin(), selectors.end(), [&](const auto& s) { return s.predicate == name; });
}

// Returns null both for a missing key and for a mapping that is not an object, so callers need one
// test. A key present with a JSON null gives a real pointer. The pointer refers into the mapping
// and must not outlive it or a change to it.
const ordered_json* find_key(const ordered_json& mapping, std::string_view key) {
  if (!mapping.is_object()) return nullptr;
  auto it = mapping.find(std::string(key));
  return it == mapping.end() ? nullptr : &*it;
}

// An identity that names nothing: granting it would widen a rule to calls
// that carry no resource at all.
bool names_nothing(const json& value) {
  return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
}

}  // namespace

// A missing identity field becomes an empty text, which names_nothing then rejects in
// expand_grants, so an entry without an id grants nothing.
json GrantResourceType::value_of(const ordered_json& entry) const {
  const ordered_json* value = find_key(entry, id_field);
  return value == nullptr ? json("") : json(*value);
}

const std::vector<GrantTarget>& DRIVE_FOLDER_READ_TARGETS() {
  static const std::vector<GrantTarget> targets =
      targets_of("approved_folder", {"drive.read_file_contents", "drive.download_file", "sheets.read_values"});
  return targets;
}

const std::vector<GrantTarget>& DRIVE_SANDBOX_WRITE_TARGETS() {
  static const std::vector<GrantTarget> targets = [] {
    auto out = targets_of("approved_sandbox_folder",
                          {"drive.write_file", "drive.write_doc", "sheets.write_range", "sheets.add_sheet",
                           "sheets.rename_sheet", "sheets.format_range", "sheets.insert_dimensions",
                           "sheets.delete_dimensions", "docs.edit_content", "docs.format_content",
                           "drive.comment_file"});
    // Upload and move are checked by rules of their own, so one "write" grant on a folder ends up
    // as three rule names carrying the same folder id.
    out.emplace_back("drive.upload_file", "parent_folder_allowlist");
    out.emplace_back("drive.move_file", "move_within_approved_folders");
    return out;
  }();
  return targets;
}

const std::vector<GrantResourceType>& GRANT_RESOURCE_TYPES() {
  static const std::vector<GrantResourceType> types = build_types();
  return types;
}

// Both names must match exactly. The result points into the static table, so it stays valid for
// the life of the program; null means there is no such type.
const GrantResourceType* resource_type(std::string_view connector, std::string_view config_key) {
  for (const auto& type : GRANT_RESOURCE_TYPES()) {
    if (type.connector == connector && type.config_key == config_key) return &type;
  }
  return nullptr;
}

// A scope name becomes a rule with that predicate and value. A condition name becomes
// "always_allow" with no value of its own, narrowed by a condition that carries the old value. The
// session name, an unknown name or an exception gives no rule, so one odd entry cannot stop the
// migration.
std::optional<PolicyRule> compile_rule_entry(std::string_view operation, std::string_view name, const json& value) {
  try {
    if (name == SESSION_TEMP_ACCEPT_NAME) return std::nullopt;
    if (is_original_scope(name)) {
      return PolicyRule{std::string(name), std::string(name), value, {std::string(operation)}, {}};
    }
    if (const ConditionSelector* condition = condition_for_predicate(name)) {
      return PolicyRule{std::string(name), "always_allow", json(), {std::string(operation)},
                        {{std::string(condition->name), value}}};
    }
  } catch (...) {
  }
  return std::nullopt;
}

// Entries of the wrong shape are skipped one by one. An exception instead ends the whole walk, and
// the rules gathered up to then are still returned.
std::vector<PolicyRule> compile_rules(const ordered_json& old_rules) {
  std::vector<PolicyRule> rules;
  if (!old_rules.is_object()) return rules;
  try {
    for (const auto& [operation, entries] : old_rules.items()) {
      if (!entries.is_array()) continue;
      for (const auto& entry : entries) {
        if (!entry.is_object()) continue;
        const ordered_json* name = find_key(entry, "rule");
        // Tested before get_ref below, which throws on a value that is not a text and would cost
        // the entries after this one as well.
        if (name != nullptr && !name->is_string()) continue;
        const ordered_json* value = find_key(entry, "value");
        auto rule = compile_rule_entry(operation, name == nullptr ? "" : name->get_ref<const std::string&>(),
                                       value == nullptr ? json() : json(*value));
        if (rule) rules.push_back(std::move(*rule));
      }
    }
  } catch (...) {
  }
  return rules;
}

// Gives copies of the entries, or none when the connector or list is absent or has another shape.
std::vector<ordered_json> get_grant_entries(const ordered_json& grants, const GrantResourceType& type) {
  const ordered_json* connector = find_key(grants, type.connector);
  const ordered_json* list = connector == nullptr ? nullptr : find_key(*connector, type.config_key);
  if (list == nullptr || !list->is_array()) return {};
  return std::vector<ordered_json>(list->begin(), list->end());
}

// Turns grants into the shape of the old rules section, one entry per operation and rule with the
// granted identities as its value. Folders "A" and "B" that both have "read" true give
// "drive.read_file_contents" a single entry with rule "approved_folder" and value ["A", "B"], and
// the same for the other read targets.
ordered_json expand_grants(const ordered_json& grants) {
  struct Bucket {
    std::string operation;
    std::string rule;
    ordered_json values = ordered_json::array();
  };
  std::vector<Bucket> buckets;
  // Maps an operation and rule pair to its position in buckets. Positions stay right when the
  // vector grows, where pointers would not, and the vector keeps first-seen order for the output.
  std::map<std::pair<std::string, std::string>, std::size_t> bucket_index;
  const auto add_unique = [](ordered_json& list, const ordered_json& value) {
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
  };

  for (const auto& type : GRANT_RESOURCE_TYPES()) {
    const auto entries = get_grant_entries(grants, type);
    if (entries.empty()) continue;
    for (const auto& [capability_key, capability] : type.capabilities) {
      ordered_json values = ordered_json::array();
      for (const auto& entry : entries) {
        const ordered_json* on = find_key(entry, capability_key);
        // Only a boolean true switches a capability on; a text "true" or the number 1 grants
        // nothing.
        if (on == nullptr || !on->is_boolean() || !on->get<bool>()) continue;
        json value = type.value_of(entry);
        if (names_nothing(value)) continue;
        add_unique(values, ordered_json(value));
      }
      // Stops here so that no bucket, and so no rule, is made with an empty value list.
      if (values.empty()) continue;
      for (const auto& [operation, rule] : capability.targets) {
        auto key = std::make_pair(std::string(operation), std::string(rule));
        // The size is read before the push, so a new pair gets the index its bucket is about to
        // take: the first gets 0, the next 1. For a known pair emplace changes nothing and returns
        // the existing index.
        auto [it, inserted] = bucket_index.emplace(key, buckets.size());
        if (inserted) buckets.push_back({key.first, key.second});
        for (const auto& value : values) add_unique(buckets[it->second].values, value);
      }
    }
  }

  ordered_json section = ordered_json::object();
  for (auto& bucket : buckets) {
    // A new operation key starts as null, and push_back turns null into a list. A second bucket
    // for the same operation is appended to that list.
    section[bucket.operation].push_back(ordered_json{{"rule", bucket.rule}, {"value", std::move(bucket.values)}});
  }
  return section;
}

// Joins the two old sections in memory, with the stored rules first and the expanded grants after
// them per operation. Without a grants section the old rules come back alone, and an old section
// that is not an object counts as empty.
ordered_json effective_v1_rules(const ordered_json& settings) {
  ordered_json rules = ordered_json::object();
  if (const ordered_json* old = find_key(settings, OLD_RULES_KEY); old != nullptr && old->is_object()) rules = *old;
  const ordered_json* grants = find_key(settings, OLD_GRANTS_KEY);
  if (grants == nullptr) return rules;
  const ordered_json expanded = expand_grants(*grants);
  for (const auto& [operation, entries] : expanded.items()) {
    ordered_json& list = rules[operation];
    // A key whose old entries are not a list compiles to nothing anyway;
    // its grants still deserve to migrate.
    if (!list.is_array()) list = ordered_json::array();
    for (const auto& entry : entries) list.push_back(entry);
  }
  return rules;
}

// The flag tells whether old entries produced any rules, not whether the settings differ. Settings
// with nothing to migrate come back with the marker added and the flag false, so false must not be
// read as unchanged.
MigrationResult migrate_to_policy_v2(const ordered_json& settings) {
  try {
    if (!settings.is_object()) return {settings, false};
    const ordered_json* marker = find_key(settings, MIGRATED_TO_POLICY_V2_MARKER);
    // Only a boolean true counts as done; a marker of another type lets the migration run.
    if (marker != nullptr && marker->is_boolean() && marker->get<bool>()) return {settings, false};

    ordered_json copy = settings;
    const auto migrated = merge_rules(compile_rules(effective_v1_rules(copy)));
    // Rules already in the v2 section go in ahead of the migrated ones, and merge_rules then runs
    // over both, so existing rules are carried along rather than replaced.
    auto rules = compile_rules_from_config(copy);
    rules.insert(rules.end(), migrated.begin(), migrated.end());
    copy[std::string(AUTO_ACCEPT_CONFIG_KEY)] = rules_section(copy, merge_rules(rules));
    // The old sections stay in the file, so without this marker a later run would bring back
    // migrated rules that had since been removed.
    copy[std::string(MIGRATED_TO_POLICY_V2_MARKER)] = true;
    return {std::move(copy), !migrated.empty()};
  } catch (...) {
    // Only allocation can get here; the caller keeps what it had.
    return {settings, false};
  }
}

// Writes a sibling copy, such as settings.json.bak for settings.json. Failure is logged and
// returned as false, not thrown, leaving the caller to decide whether to go on. By then the
// previous backup may already be gone.
bool backup_settings_file(const std::filesystem::path& path) {
  std::filesystem::path backup = path;
  backup += ".bak";
  try {
    namespace fs = std::filesystem;
    // Removed first so a planted link at the backup name is replaced, not followed.
    fs::remove(backup);
    fs::copy_file(path, backup, fs::copy_options::overwrite_existing);
    fs::permissions(backup, fs::status(path).permissions(), fs::perm_options::replace);
    // Done last, because writing the copy gives it a new time; the backup ends up showing when the
    // settings were last changed, not when they were copied.
    fs::last_write_time(backup, fs::last_write_time(path));
    return true;
  } catch (const std::exception& e) {
    get_logger("corvane.policy")->warn("Could not back up config before policy v2 migration: {}", e.what());
    return false;
  }
}

}  // namespace corvane::policy
