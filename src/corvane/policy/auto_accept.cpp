// Per-principal auto-accept state: grace windows, the compiled rule cache, the
// rule writers of the settings file and the rules-changed listeners. The
// settings file belongs to the person, so a rewrite keeps every other key, in
// its place, and non-ASCII text as it was written.
#include "corvane/policy/auto_accept.hpp"

#include <algorithm>

#include "corvane/errors.hpp"
#include "corvane/files/file_io_thread.hpp"
#include "corvane/files/kept_files.hpp"
#include "corvane/logging/standing_notices.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/files/secure_files.hpp"
#include "corvane/settings/settings_yaml.hpp"
#include "corvane/policy/catalogue.hpp"
#include "corvane/policy/compat.hpp"
#include "corvane/policy/review_context.hpp"

namespace corvane::policy {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view OLD_TELEGRAM_SEARCH_KEY = "telegram.search_messages";
constexpr std::string_view TELEGRAM_READ_KEY = "telegram.read_chat_messages";
constexpr std::string_view SETTINGS_FILE_WHAT = "settings file";

std::shared_ptr<spdlog::logger> logger() { return get_logger("corvane.auto_accept"); }

ordered_json load_settings(const std::filesystem::path& path) {
  ordered_json settings = load_yaml_file(path);
  // Writing a rule section into a list or a scalar would replace the
  // person's file with something else entirely.
  if (!settings.is_object()) {
    throw InvalidValueError("The settings file " + path.string() +
                            " does not hold a mapping, so its auto-accept rules cannot be changed.");
  }
  return settings;
}

// The last stop before the file: every caller checks first and says why in
// its own words, and nothing that skips the check stores such a rule.
void refuse_unstorable(const RuleList& rules) {
  if (auto refusal = rules_value_refusal(rules)) throw InvalidValueError(*refusal);
}

}  // namespace

std::string rule_save_failure(const std::exception& error) {
  // Names the file and says what to do; a write whose rename the disk
  // already held when the limit passed may yet land, so "nothing was
  // changed" would not be sure.
  if (dynamic_cast<const DataFileStalledError*>(&error) != nullptr) return error.what();
  const auto* fs_error = dynamic_cast<const std::filesystem::filesystem_error*>(&error);
  std::string reason = fs_error != nullptr ? fs_error->code().message() : std::string(error.what());
  while (!reason.empty() && reason.back() == '.') reason.pop_back();
  const auto path = current_auto_accept_state()->config_path();
  return "Could not save " + (path ? path->string() : std::string("the settings file")) + ": " + reason +
         ". Nothing was changed.";
}

RulesChangedListener make_rules_changed_listener(std::function<void()> callback) {
  return std::make_shared<const std::function<void()>>(std::move(callback));
}

AutoAcceptState::AutoAcceptState(std::shared_ptr<const Clock> clock, SettingsWriter writer)
    : clock_(clock ? std::move(clock) : system_clock()),
      writer_(writer ? std::move(writer)
                     : SettingsWriter([](const std::filesystem::path& path, std::string_view text) {
                         keep_aside_if_cut_short(path, SETTINGS_FILE, "the settings read from it are written in its place");
                         // A rewrite given up on at the stall limit was refused to
                         // its caller, so it must not land once the disk answers.
                         atomic_write_text(path, text, DEFAULT_FILE_MODE, DEFAULT_DIR_MODE, Durability::Synced,
                                           caller_still_waits);
                       })),
      policy_v2_store_rules_(std::make_shared<const RuleList>()) {}

// --- Settings path ----------------------------------------------------------

void AutoAcceptState::init_config_path(std::filesystem::path path) {
  std::lock_guard lock(path_lock_);
  config_path_ = std::move(path);
}

std::optional<std::filesystem::path> AutoAcceptState::config_path() const {
  std::lock_guard lock(path_lock_);
  return config_path_;
}

std::filesystem::path AutoAcceptState::require_config_path() const {
  auto path = config_path();
  if (!path) throw RuntimeError(std::string(CONFIG_PATH_NOT_INITIALIZED));
  return *path;
}

// --- Settings file calls ---------------------------------------------------

template <class Call>
auto AutoAcceptState::settings_file_call(const std::filesystem::path& path, Call call) -> decltype(call()) {
  try {
    return held_calls_.run(path.string(), std::move(call));
  } catch (const FileStalledError& stalled) {
    // Given up on now, or refused while an earlier call on this very file
    // still waits in the kernel.
    throw_data_file_stalled(SETTINGS_FILE_WHAT, path.string(), stalled);
  }
}

// --- Grace windows ----------------------------------------------------------

void AutoAcceptState::register_temp_accept(const std::string& operation, const std::string& file_key,
                                           double ttl_seconds) {
  const double deadline = clock_->monotonic() + ttl_seconds;
  std::lock_guard lock(temp_accepts_lock_);
  temp_accepts_[{operation, file_key}] = deadline;
}

bool AutoAcceptState::is_temp_accepted(const std::string& operation, const std::optional<std::string>& file_key) {
  if (!file_key) return false;
  const double now = clock_->monotonic();
  std::lock_guard lock(temp_accepts_lock_);
  auto it = temp_accepts_.find({operation, *file_key});
  if (it == temp_accepts_.end()) return false;
  if (now >= it->second) {
    temp_accepts_.erase(it);
    return false;
  }
  return true;
}

// --- Compiled rules ---------------------------------------------------------

void AutoAcceptState::set_policy_v2_store_rules(RuleList rules) {
  auto snapshot = std::make_shared<const RuleList>(std::move(rules));
  std::lock_guard lock(rules_lock_);
  policy_v2_store_rules_ = std::move(snapshot);
}

RulesSnapshot AutoAcceptState::get_policy_v2_store_rules() const {
  std::lock_guard lock(rules_lock_);
  return policy_v2_store_rules_;
}

// --- Rule writers -----------------------------------------------------------

RuleList AutoAcceptState::get_policy_v2_rules() {
  const auto path = require_config_path();
  ordered_json settings;
  {
    // Under the lock so a writer's half-finished rewrite is never read.
    std::lock_guard lock(write_lock_);
    settings = settings_file_call(path, [path] { return load_yaml_file(path); });
  }
  return compile_rules_from_config(settings);
}

bool AutoAcceptState::rewrite_rules(const std::function<Change(const RuleList& stored)>& change) {
  const auto path = require_config_path();
  {
    // Held across the read, the write and the cache swap (the one place a
    // lock spans I/O): two writers must never interleave their rewrites of
    // the same file, or one of them loses its change.
    std::lock_guard lock(write_lock_);
    ordered_json settings = settings_file_call(path, [path] { return load_settings(path); });
    Change result = change(compile_rules_from_config(settings));
    if (!result.changed) return false;
    settings[std::string(AUTO_ACCEPT_CONFIG_KEY)] = rules_section(settings, result.rules);
    if (result.mark_migrated) settings[std::string(MIGRATED_TO_POLICY_V2_MARKER)] = true;
    // Every writer of the settings file emits keys in ascending order.
    settings_file_call(path, [path, writer = writer_, text = dump_yaml(settings, YamlKeyOrder::sorted)] {
      writer(path, text);
    });
    clear_notice(RULE_SAVE_NOTICE);
    set_policy_v2_store_rules(std::move(result.rules));
  }
  notify_rules_changed();
  return true;
}

bool AutoAcceptState::add_policy_v2_rules(const RuleList& rules) {
  refuse_unstorable(rules);
  return rewrite_rules([&rules](const RuleList& stored) {
    RuleList combined = stored;
    combined.insert(combined.end(), rules.begin(), rules.end());
    Change result;
    result.rules = merge_rules(combined);
    result.changed = result.rules != stored;
    result.mark_migrated = true;
    return result;
  });
}

bool AutoAcceptState::remove_policy_v2_rule(const std::string& rule_id) {
  return rewrite_rules([&rule_id](const RuleList& stored) {
    Change result;
    result.rules = stored;
    auto removed = std::remove_if(result.rules.begin(), result.rules.end(),
                                  [&rule_id](const PolicyRule& rule) { return rule.id == rule_id; });
    result.changed = removed != result.rules.end();
    result.rules.erase(removed, result.rules.end());
    return result;
  });
}

bool AutoAcceptState::replace_policy_v2_rule(const std::string& rule_id, const RuleList& rules) {
  refuse_unstorable(rules);
  return rewrite_rules([&rule_id, &rules](const RuleList& stored) {
    RuleList remaining = stored;
    auto removed = std::remove_if(remaining.begin(), remaining.end(),
                                  [&rule_id](const PolicyRule& rule) { return rule.id == rule_id; });
    const bool removed_any = removed != remaining.end();
    remaining.erase(removed, remaining.end());
    Change result;
    if (rules.empty()) {
      result.rules = std::move(remaining);
      result.changed = removed_any;
      return result;
    }
    RuleList combined = remaining;
    combined.insert(combined.end(), rules.begin(), rules.end());
    result.rules = merge_rules(combined);
    const bool added_any = result.rules != remaining;
    result.changed = removed_any || added_any;
    result.mark_migrated = added_any;
    return result;
  });
}

// --- Listeners --------------------------------------------------------------

void AutoAcceptState::set_rules_changed_listener(RulesChangedListener listener) {
  std::lock_guard lock(listeners_lock_);
  auto& list = rules_changed_listeners_;
  if (rules_changed_listener_) {
    list.erase(std::remove(list.begin(), list.end(), rules_changed_listener_), list.end());
  }
  rules_changed_listener_ = std::move(listener);
  if (rules_changed_listener_ &&
      std::find(list.begin(), list.end(), rules_changed_listener_) == list.end()) {
    list.push_back(rules_changed_listener_);
  }
}

void AutoAcceptState::add_rules_changed_listener(const RulesChangedListener& listener) {
  if (!listener) return;
  std::lock_guard lock(listeners_lock_);
  auto& list = rules_changed_listeners_;
  if (std::find(list.begin(), list.end(), listener) == list.end()) list.push_back(listener);
}

void AutoAcceptState::remove_rules_changed_listener(const RulesChangedListener& listener) {
  std::lock_guard lock(listeners_lock_);
  auto& list = rules_changed_listeners_;
  list.erase(std::remove(list.begin(), list.end(), listener), list.end());
}

void AutoAcceptState::notify_rules_changed() {
  std::vector<RulesChangedListener> snapshot;
  {
    std::lock_guard lock(listeners_lock_);
    snapshot = rules_changed_listeners_;
  }
  for (const auto& listener : snapshot) {
    try {
      (*listener)();
    } catch (const std::exception& error) {
      logger()->error("Rules-changed listener raised: {}", error.what());
    } catch (...) {
      logger()->error("Rules-changed listener raised: unknown exception");
    }
  }
}

// --- The current principal's state -----------------------------------------

PrincipalRegistry<AutoAcceptState>& auto_accept_registry() {
  static PrincipalRegistry<AutoAcceptState> registry([] { return std::make_shared<AutoAcceptState>(); });
  return registry;
}

std::shared_ptr<AutoAcceptState> current_auto_accept_state() { return auto_accept_registry().get(); }

void init_config_path(const std::filesystem::path& path) { current_auto_accept_state()->init_config_path(path); }

void register_temp_accept(const std::string& operation, const std::string& file_key, double ttl_seconds) {
  current_auto_accept_state()->register_temp_accept(operation, file_key, ttl_seconds);
}

bool is_temp_accepted(const std::string& operation, const std::optional<std::string>& file_key) {
  return current_auto_accept_state()->is_temp_accepted(operation, file_key);
}

void set_policy_v2_store_rules(RuleList rules) {
  current_auto_accept_state()->set_policy_v2_store_rules(std::move(rules));
}

RulesSnapshot get_policy_v2_store_rules() { return current_auto_accept_state()->get_policy_v2_store_rules(); }

RuleList get_policy_v2_rules() { return current_auto_accept_state()->get_policy_v2_rules(); }

bool add_policy_v2_rules(const RuleList& rules) { return current_auto_accept_state()->add_policy_v2_rules(rules); }

bool remove_policy_v2_rule(const std::string& rule_id) {
  return current_auto_accept_state()->remove_policy_v2_rule(rule_id);
}

bool replace_policy_v2_rule(const std::string& rule_id, const RuleList& rules) {
  return current_auto_accept_state()->replace_policy_v2_rule(rule_id, rules);
}

void set_rules_changed_listener(RulesChangedListener listener) {
  current_auto_accept_state()->set_rules_changed_listener(std::move(listener));
}

void add_rules_changed_listener(const RulesChangedListener& listener) {
  current_auto_accept_state()->add_rules_changed_listener(listener);
}

void remove_rules_changed_listener(const RulesChangedListener& listener) {
  current_auto_accept_state()->remove_rules_changed_listener(listener);
}

void notify_rules_changed() { current_auto_accept_state()->notify_rules_changed(); }

// --- Telegram search key migration -----------------------------------------

std::pair<ordered_json, bool> migrate_telegram_search_operation_key(const ordered_json& settings) {
  if (!settings.is_object()) return {settings, false};
  const std::string marker(TELEGRAM_SEARCH_OPERATION_KEY_MIGRATION_MARKER);
  auto marker_it = settings.find(marker);
  if (marker_it != settings.end() && is_non_empty(nlohmann::json(*marker_it))) return {settings, false};

  ordered_json out = settings;
  bool moved = false;
  const std::string section_key(OLD_RULES_KEY);
  auto section_it = out.find(section_key);
  // Anything but a mapping (or an empty null) is left for the person to see:
  // only a well-formed section is rewritten, so nothing they wrote is dropped.
  if (section_it != out.end() && section_it->is_object()) {
    ordered_json section = *section_it;
    const std::string old_key(OLD_TELEGRAM_SEARCH_KEY);
    const std::string new_key(TELEGRAM_READ_KEY);
    auto old_it = section.find(old_key);
    auto new_it = section.find(new_key);
    const bool target_ok = new_it == section.end() || new_it->is_null() || new_it->is_array();
    if (old_it != section.end() && (old_it->is_array() || old_it->is_null()) && target_ok) {
      const ordered_json entries = old_it->is_array() ? *old_it : ordered_json::array();
      section.erase(old_key);
      ordered_json& target = section[new_key];
      if (target.is_null()) target = ordered_json::array();
      for (const auto& entry : entries) {
        if (std::find(target.begin(), target.end(), entry) != target.end()) continue;
        target.push_back(entry);
        moved = true;
      }
    }
    if (section.empty()) {
      out.erase(section_key);
    } else {
      out[section_key] = std::move(section);
    }
  } else if (section_it != out.end() && section_it->is_null()) {
    out.erase(section_key);
  }
  out[marker] = true;
  return {std::move(out), moved};
}

}  // namespace corvane::policy
