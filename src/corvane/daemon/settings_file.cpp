// The per-user settings file: seeding from the packaged example, parsing,
// and the one-time rule-format migrations. A migration that cannot be
// written is logged and the start goes on with the migrated mapping in
// memory; the file is then migrated again on the next start.
#include "corvane/daemon/settings_file.hpp"

#include "corvane/daemon/daemon_paths.hpp"
#include "corvane/embedded_resources.hpp"
#include "corvane/errors.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/policy/admission.hpp"
#include "corvane/policy/auto_accept.hpp"
#include "corvane/policy/compat.hpp"
#include "corvane/policy/describe.hpp"
#include "corvane/policy/scopes.hpp"
#include "corvane/policy/store.hpp"
#include "corvane/files/file_io_thread.hpp"
#include "corvane/files/secure_files.hpp"
#include "corvane/settings/settings_yaml.hpp"
#include "corvane/text/unicode_text.hpp"

namespace corvane::daemon {
namespace {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

constexpr std::string_view SETTINGS_EXAMPLE = "settings.yaml.example";

std::shared_ptr<spdlog::logger> log() { return get_logger("corvane.daemon"); }

void seed_from_example(const fs::path& path) {
  auto example = find_resource(SETTINGS_EXAMPLE);
  if (!example) throw RuntimeError("The packaged settings example is missing from this build.");
  atomic_write_bytes(path, *example);
}

std::size_t rule_count(const ordered_json& settings) {
  auto section = settings.find(policy::AUTO_ACCEPT_CONFIG_KEY);
  if (section == settings.end() || !section->is_object()) return 0;
  auto rules = section->find("rules");
  return rules != section->end() && rules->is_array() ? rules->size() : 0;
}

// A save interrupted before its rename leaves its temporary file behind,
// holding a settings file's worth of the person's rules.
void remove_orphaned_saves(const fs::path& path) {
  for (const auto& orphan : orphaned_temporaries(path)) {
    std::error_code ec;
    fs::remove(orphan, ec);
    if (ec) {
      log()->warn("Could not remove {}, left by an interrupted save of the settings: {}", orphan.string(),
                  ec.message());
    } else {
      log()->info("Removed {}, left by an interrupted save of the settings", orphan.string());
    }
  }
}

}  // namespace

ordered_json load_config(const fs::path& path) {
  const fs::path resolved = resolve_path(path);
  // A settings file that does not answer (a file on a mount that stopped
  // answering) would hold the start for good.
  ordered_json config = within_data_file_stall_limit("settings file", resolved.string(), [resolved] {
    remove_orphaned_saves(resolved);
    // Not exists(): that follows a link, and would take a dangling one for
    // a missing file and replace it with the example.
    std::error_code ec;
    if (fs::symlink_status(resolved, ec).type() == fs::file_type::not_found) seed_from_example(resolved);
    return load_yaml_file(resolved);
  });
  // A document of only comments, or a lone "~", is an empty settings file.
  if (config.is_null()) return ordered_json::object();
  if (!config.is_object()) {
    throw ConfigurationError(fmt::format("Config file {} did not parse to a mapping", resolved.string()));
  }
  return config;
}

ordered_json migrate_settings_to_policy_v2(ordered_json config, const fs::path& resolved_path) {
  auto [after_telegram, telegram_moved] = policy::migrate_telegram_search_operation_key(config);
  policy::MigrationResult v2 = policy::migrate_to_policy_v2(after_telegram);
  if (!telegram_moved && !v2.changed) return config;

  if (v2.changed) policy::backup_settings_file(resolved_path);  // logs its own failure
  try {
    policy::write_settings_file(resolved_path, v2.settings);
  } catch (const std::exception& e) {
    log()->warn("Could not persist auto-accept config migration: {}", e.what());
    return std::move(v2.settings);
  }
  if (telegram_moved) {
    log()->info("Auto-accept config migrated: telegram.search_messages rules moved onto telegram.read_chat_messages");
  }
  if (v2.changed) {
    log()->info(
        "Auto-accept config migrated to the policy v2 on-disk format ({} rule(s)); original backed up to {}.bak",
        rule_count(v2.settings), resolved_path.string());
  }
  return std::move(v2.settings);
}

void warn_unheld_rules(const std::vector<policy::PolicyRule>& rules, const fs::path& settings_path) {
  for (const auto& rule : rules) {
    if (auto refusal = policy::rule_value_refusal(rule.predicate, rule.value)) {
      log()->warn("The auto-accept rule {} ({}) in {} is not applied: {} Remove it on the settings page or from the "
                  "file.",
                  rule.id, policy::rule_sentence(rule), settings_path.string(), *refusal);
    } else if (auto notice = policy::admission_notice(rule)) {
      log()->warn("The auto-accept rule {} ({}) in {} is not applied as written: {} Remove it on the settings page "
                  "or from the file.",
                  rule.id, policy::rule_sentence(rule), settings_path.string(), *notice);
    }
  }
}

void warn_unusable_rule_entries(const ordered_json& settings, const fs::path& settings_path) {
  // Enough of an entry to find it in the file, however long it is.
  constexpr std::size_t SHOWN_CHARACTERS = 300;
  for (const auto& unusable : policy::unusable_rule_entries(settings)) {
    const std::string shown = cap_characters(
        unusable.entry.dump(-1, ' ', false, ordered_json::error_handler_t::replace), SHOWN_CHARACTERS);
    if (unusable.position == 0) {
      log()->warn("The auto-accept rules in {} are not applied: {}. They stay in the file as written; fix them there.",
                  settings_path.string(), unusable.reason);
      continue;
    }
    log()->warn("Auto-accept rule entry {} in {} is not applied: {} ({}). It stays in the file as written; fix or "
                "remove it there.",
                unusable.position, settings_path.string(), unusable.reason, shown);
  }
}

}  // namespace corvane::daemon
