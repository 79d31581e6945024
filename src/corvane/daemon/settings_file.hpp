// The per-user settings file: seeded from the packaged example on first use,
// parsed as YAML into a mapping, and migrated once to the current rule format.
// It must be a regular file; a symbolic link is refused rather than followed,
// because every save replaces the file and would put a copy where the link was.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <vector>

#include "corvane/policy/store.hpp"

namespace corvane::daemon {

// The resolved settings file parsed as a mapping, seeding it from the
// packaged example when nothing is there. An empty document is an empty
// mapping. First removes the temporary files that interrupted saves of it
// left behind. Throws ConfigurationError "Config file <path> did not parse
// to a mapping" for any other top level, and the file or YAML error of
// load_yaml_file otherwise: a symbolic link (dangling or not), a FIFO, a
// device or an oversized file is refused, never followed, waited on or read.
// A file that gives nothing for the stall limit throws DataFileStalledError.
nlohmann::ordered_json load_config(const std::filesystem::path& path);

// The Telegram search-key and old-rule-format migrations; writes the file
// back (with a ".bak" copy before a rule-format change) only when one of
// them changed something. Always returns the migrated mapping.
nlohmann::ordered_json migrate_settings_to_policy_v2(nlohmann::ordered_json config,
                                                     const std::filesystem::path& resolved_path);

// Logs a warning naming each rule of the settings file that is not applied
// as written: one on a value no rule may hold (a public suffix) matches
// nothing, and so does one whose scope governs none of its keys' verbs; one
// that governs only some of its keys is named with the keys it allows
// nothing of. The rules stay in the file; the person reads why.
void warn_unheld_rules(const std::vector<policy::PolicyRule>& rules, const std::filesystem::path& settings_path);

// Logs a warning naming each entry of the settings' auto-accept rules that
// gives no rule (file, entry, why). Such entries are never applied; every
// save keeps them as written, for the person to fix.
void warn_unusable_rule_entries(const nlohmann::ordered_json& settings, const std::filesystem::path& settings_path);

}  // namespace corvane::daemon
