// The compiled auto-accept rule (PolicyRule), its stored form in the
// `auto_accept` section of a settings mapping, the content-derived rule id and
// the merging of rules that mean the same thing. Everything here is a pure
// function over values and never throws to its caller: a malformed section or
// entry yields fewer rules. Only write_settings_file touches a file.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/files/secure_files.hpp"
#include "corvane/policy/registry.hpp"

namespace corvane::policy {

// The v2 rule section of the settings file, and its schema version (written
// on every write, not checked on reading).
inline constexpr std::string_view AUTO_ACCEPT_CONFIG_KEY = "auto_accept";
inline constexpr int SCHEMA_VERSION = 2;
// True once the old rule sections were folded in or a rule was added.
inline constexpr std::string_view MIGRATED_TO_POLICY_V2_MARKER = "migrated_to_policy_v2";

// One (condition name, condition value) pair; a null value is absent.
using RuleCondition = std::pair<std::string, nlohmann::json>;
using RuleConditions = std::vector<RuleCondition>;

// One compiled auto-accept rule. Rules are values: lists of them are swapped
// whole by their owner, never edited in place.
struct PolicyRule {
  std::string id;
  std::string predicate;
  // Null when absent; as written by this system a list of texts. Rules
  // migrated from the old format may carry one text or a whole number.
  nlohmann::json value;
  std::set<std::string> operations;
  // Checked in order after the scope; all must hold.
  RuleConditions conditions;

  friend bool operator==(const PolicyRule& a, const PolicyRule& b) {
    return a.id == b.id && a.predicate == b.predicate && a.value == b.value &&
           a.operations == b.operations && a.conditions == b.conditions;
  }
};

// The literal notation of (predicate, order-free value, conditions) that the
// rule id hashes. A list value enters as the ascending sequence of its
// elements' notations, so element order does not change the id.
std::string canonical_rule_text(std::string_view predicate, const nlohmann::json& value,
                                const RuleConditions& conditions);

// "r-" and the first 10 hex digits of the SHA-256 of the canonical text. The
// operation keys do not enter it.
std::string rule_id_for(std::string_view predicate, const nlohmann::json& value,
                        const RuleConditions& conditions);
std::string rule_id_for_rule(const PolicyRule& rule);

// The stored mapping: id, predicate, value, operations ascending, conditions
// as [name, value] lists.
nlohmann::ordered_json rule_to_dict(const PolicyRule& rule);

// A stored entry as a rule; none when it is not a mapping, `id` or
// `predicate` is not a non-empty text, `operations` is not a non-empty list
// of texts, or `conditions` (missing or null reads as none) is not a list of
// two-element lists each led by a text. Unknown predicates are kept.
std::optional<PolicyRule> rule_from_dict(const nlohmann::ordered_json& entry);

// The whole section value: {version: 2, rules: [...]} in list order.
nlohmann::ordered_json rules_to_config(const std::vector<PolicyRule>& rules);

// One entry of the `auto_accept` rules that the reader cannot use: its
// place in the list (from 1; 0 when the whole section or list is of the
// wrong shape), the entry as written, and why, as a clause ("it has no id").
struct UnusableRuleEntry {
  std::size_t position = 0;
  nlohmann::ordered_json entry;
  std::string reason;
};

// The entries of the settings' rule section that give no rule, in file
// order; a section or rule list of the wrong shape is one such entry. They
// are never applied, and every writer keeps them (rules_section).
std::vector<UnusableRuleEntry> unusable_rule_entries(const nlohmann::ordered_json& settings);

// The section value a writer stores for `rules` in place of the one
// `settings` holds: rules_to_config, then every unusable entry of the old
// section as written, and the old section's other keys. A hand-written
// entry the reader cannot use is the person's to fix, never to lose.
nlohmann::ordered_json rules_section(const nlohmann::ordered_json& settings, const std::vector<PolicyRule>& rules);

// The rules of a settings mapping's `auto_accept` section in file order;
// unreadable entries are dropped, and a missing or malformed section gives none.
std::vector<PolicyRule> compile_rules_from_config(const nlohmann::ordered_json& settings);

// Rules of equal canonical text become one, in the place of the first, with
// the union of their operations and the content-derived id.
std::vector<PolicyRule> merge_rules(const std::vector<PolicyRule>& rules);

// The families of every verb of every operation key of the rule.
std::set<VerbFamily> verb_families(const PolicyRule& rule);
bool is_destructive_or_send(const PolicyRule& rule);
// The compiled rules of the settings for which is_destructive_or_send holds.
std::vector<PolicyRule> destructive_or_send_rules(const nlohmann::ordered_json& settings);

// Writes a whole settings mapping as every settings writer does: block-style
// YAML, keys ascending, non-ASCII as it is, atomically and owner-only. A
// file there whose last line is cut short is set aside first (kept_files).
// Throws the write's filesystem error. `still_wanted` is asked just before
// the file is replaced (see atomic_write_bytes).
void write_settings_file(const std::filesystem::path& path, const nlohmann::ordered_json& settings,
                         const StillWanted& still_wanted = {});

}  // namespace corvane::policy
