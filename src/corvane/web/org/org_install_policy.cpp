// The install-wide policy writer: the four changes with their validation,
// the write-back, and the reload that makes a change live everywhere.
#include "corvane/web/org/org_install_policy.hpp"

#include <algorithm>
#include <functional>
#include <optional>

#include "corvane/audit/audit_log.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/policy/store.hpp"
#include "corvane/privacy/pii_detector.hpp"
#include "corvane/privacy/privacy_filter.hpp"
#include "corvane/privacy/privacy_labels.hpp"
#include "corvane/files/secure_files.hpp"
#include "corvane/settings/settings_values.hpp"
#include "corvane/settings/settings_yaml.hpp"

namespace corvane::web::org {
namespace {

using nlohmann::ordered_json;
using Payload = std::map<std::string, std::string>;

std::shared_ptr<spdlog::logger> log() { return get_logger("corvane.org_install_policy"); }

std::optional<std::string> field(const Payload& payload, std::string_view name) {
  const auto it = payload.find(std::string(name));
  if (it == payload.end()) return std::nullopt;
  return it->second;
}

[[noreturn]] void reject(std::string text) { throw PolicyChangeRejected(std::move(text)); }

const PrivacyGroupLabels& known_group(const std::string& group) {
  const PrivacyGroupLabels* labels = find_privacy_group_labels(group);
  if (labels == nullptr) reject("unknown privacy group '" + group + "'");
  return *labels;
}

void check_policy(const std::string& policy) {
  if (std::find(VALID_POLICIES.begin(), VALID_POLICIES.end(), policy) == VALID_POLICIES.end()) {
    reject("policy must be one of allow, redact, block, got '" + policy + "'");
  }
}

// Stricter than a settings file's truth values: a form field says exactly
// what the administrator chose, and "yes" is not one of the page's choices.
bool boolean_field(const Payload& payload, std::string_view name) {
  const auto value = field(payload, name);
  if (value == "true" || value == "1" || value == "on") return true;
  if (value == "false" || value == "0" || value == "off") return false;
  reject(std::string(name) + " must be true or false, got " + (value ? *value : std::string("nothing")));
}

// The mapping at `key` of `parent` for writing, created when absent. Null
// and empty values read as not configured, as the filter reads them, so
// they are replaced; any other value that is no mapping is never
// overwritten.
ordered_json& writable_mapping(ordered_json& parent, const std::string& key, const std::string& shown) {
  auto it = parent.find(key);
  if (it == parent.end()) return parent[key] = ordered_json::object();
  if (is_empty_group_value(*it)) return *it = ordered_json::object();
  if (!it->is_object()) reject("settings.yaml's '" + shown + "' section is not a mapping");
  return *it;
}

std::string set_default_policy(ordered_json& settings, const Payload& payload) {
  const std::string policy = field(payload, "policy").value_or("");
  const std::string group = field(payload, "group").value_or("");
  check_policy(policy);
  const PrivacyGroupLabels& labels = known_group(group);
  writable_mapping(settings, group, group)["default_policy"] = policy;
  return "Set " + std::string(labels.label) + " default privacy policy to '" + policy + "'";
}

std::string set_category_policy(ordered_json& settings, const Payload& payload) {
  const std::string group = field(payload, "group").value_or("");
  const auto policy = field(payload, "policy");
  const std::string category = field(payload, "category").value_or("");
  const PrivacyGroupLabels& labels = known_group(group);
  // The page's "(inherit group default)" entry: present and empty.
  const bool inherit = policy && policy->empty();
  if (!inherit) check_policy(policy.value_or(""));
  const PrivacyCategoryLabel* category_label = find_privacy_category_label(labels, category);
  if (category_label == nullptr) reject("unknown category '" + category + "' for privacy group '" + group + "'");
  const std::string where = std::string(labels.label) + " / " + std::string(category_label->label);
  if (inherit) {
    // Nothing is created to say nothing: an absent group already inherits.
    const auto section = settings.find(group);
    if (section != settings.end() && !is_empty_group_value(*section)) {
      ordered_json& mapping = writable_mapping(settings, group, group);
      const auto categories = mapping.find("categories");
      if (categories != mapping.end() && categories->is_object()) categories->erase(category);
    }
    return "Cleared " + where + " privacy policy (inherits the group default)";
  }
  ordered_json& mapping = writable_mapping(settings, group, group);
  writable_mapping(mapping, "categories", group + ".categories")[category] = *policy;
  return "Set " + where + " privacy policy to '" + *policy + "'";
}

std::string toggle_pii_detection(ordered_json& settings, const Payload& payload) {
  const bool enabled = boolean_field(payload, "enabled");
  writable_mapping(settings, "pii_detection", "pii_detection")["enabled"] = enabled;
  return enabled ? "Enabled install-wide PII detection" : "Disabled install-wide PII detection";
}

std::string toggle_pii_category(ordered_json& settings, const Payload& payload) {
  const std::string key = field(payload, "category_key").value_or("");
  const auto keys = optional_category_keys();
  if (std::find(keys.begin(), keys.end(), key) == keys.end()) reject("unknown PII category '" + key + "'");
  const bool enabled = boolean_field(payload, "enabled");
  // Refused even when the value would not change: a category switched while
  // detection is off does nothing the administrator could see.
  if (!read_pii_detection_settings(settings).enabled) reject(std::string(DETECTION_OFF_REFUSAL));
  writable_mapping(settings, "pii_detection", "pii_detection")[key] = enabled;
  return std::string(enabled ? "Enabled" : "Disabled") + " install-wide PII detection for " +
         optional_category_label(key);
}

using Mutator = std::function<std::string(ordered_json&, const Payload&)>;

const std::map<std::string, Mutator, std::less<>>& MUTATORS() {
  static const std::map<std::string, Mutator, std::less<>> mutators = {
      {"set_default_policy", set_default_policy},
      {"set_category_policy", set_category_policy},
      {"toggle_pii_detection", toggle_pii_detection},
      {"toggle_pii_category", toggle_pii_category},
  };
  return mutators;
}

// The change on the copy, then a check that the reload after the write
// cannot fail half-way: whatever it would refuse in the new settings (a
// group already broken in the file, say) is refused here, before anything
// is written. The settings' own refusals become the administrator's.
std::string change_copy(const Mutator& mutator, ordered_json& settings, const Payload& payload) {
  try {
    std::string summary = mutator(settings, payload);
    for (const std::string_view group : PRIVACY_GROUPS) {
      const auto it = settings.find(std::string(group));
      if (it != settings.end()) parse_group(*it, group, "block");
    }
    read_pii_detection_settings(settings);
    return summary;
  } catch (const PolicyChangeRejected&) {
    throw;
  } catch (const InvalidValueError& e) {
    reject(e.what());
  }
}

void reload_everywhere(const ordered_json& settings) {
  reload_privacy_filter_for_all_principals(settings, /*org_managed=*/true);
  const auto section = settings.find("pii_detection");
  reload_pii_detection_for_all_principals(section != settings.end() && section->is_object() ? *section
                                                                                            : ordered_json::object());
  set_security_config_hash_for_all_principals(compute_security_config_hash(nlohmann::json(settings)));
}

}  // namespace

InstallWideSettings::InstallWideSettings(ordered_json settings, std::filesystem::path path)
    : path_(std::move(path)), settings_(std::move(settings)) {}

ordered_json InstallWideSettings::snapshot() const {
  std::shared_lock lock(mutex_);
  return settings_;
}

std::string apply_change(InstallWideSettings& live, std::string_view action, const Payload& payload) {
  const auto mutator = MUTATORS().find(action);
  if (mutator == MUTATORS().end()) reject("unsupported install-wide action '" + std::string(action) + "'");
  if (live.path().empty()) reject(std::string(NO_INSTALL_WIDE_PATH));

  std::string summary;
  {
    std::lock_guard write(live.write_lock_);
    // Only changes replace the mapping, and they hold write_lock_: reading
    // it here needs no other lock.
    ordered_json copy = live.settings_;
    if (!copy.is_object()) copy = ordered_json::object();
    summary = change_copy(mutator->second, copy, payload);
    policy::write_settings_file(live.path(), copy);
    std::unique_lock adopt(live.mutex_);
    live.settings_ = std::move(copy);
    reload_everywhere(live.settings_);
  }
  log()->info("Install-wide policy change applied: {}", summary);
  return summary;
}

}  // namespace corvane::web::org
