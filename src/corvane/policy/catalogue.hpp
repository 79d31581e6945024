// The scope catalogue: the menu of scope groups a person (settings page) or
// the assistant (policy proposal tool) picks from when adding a rule, and the
// validation that turns a chosen group, value and verbs into rules or into
// nothing. Submissions write through the same routine as card proposals, so
// equal choices store equal rules. Nothing here throws to its caller; a
// submission that cannot be honoured gives no rules.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/policy/registry.hpp"
#include "corvane/policy/store.hpp"

namespace corvane::policy {

// A scope group that no card ever offers, added only through the catalogue.
struct PolicyExtraScope {
  std::string predicate;
  std::string connector;
  std::vector<Verb> verbs;
  std::string label;
  bool needs_value = false;
  std::string value_hint;
};

// The three extra scopes by group id.
const std::map<std::string, PolicyExtraScope, std::less<>>& EXTRA_SCOPES();

// Predicate to the example shown in the value field of its group.
const std::map<std::string, std::string, std::less<>>& VALUE_HINTS();

struct CatalogueEntry {
  std::string id;
  std::string label;
  std::string connector;
  bool needs_value = false;
  std::string value_hint;
  // In risk order.
  std::vector<Verb> verbs;

  bool operator==(const CatalogueEntry&) const = default;
};

// The 26 entries, one per widening group and one per extra scope, sorted by
// connector and then label, both by code point.
const std::vector<CatalogueEntry>& scope_catalogue();

// An entry as the mapping the surfaces send: id, label, connector,
// needs_value, value_hint and verbs as their texts.
nlohmann::ordered_json catalogue_entry_to_dict(const CatalogueEntry& entry);

// A list of verb texts as verbs, in the given order; anything that is not a
// list gives none, and texts that are not exactly a verb are dropped.
std::vector<Verb> parse_verbs(const nlohmann::json& texts);

// The keys of every registry row with the verb whose key's namespace (the
// text before its first ".") is the connector.
std::set<std::string> extra_operations_for(std::string_view connector, Verb verb);

// The rules a catalogue submission stores; empty means the submission is
// refused (unknown group, missing value where one is needed, a value that is
// not a list of texts, or verbs that reach no key).
std::vector<PolicyRule> rules_for_catalogue_entry(std::string_view group_id, const nlohmann::json& value,
                                                  const std::vector<Verb>& verbs) noexcept;

// Why one of `rules` may not be stored (the first rule_value_refusal of
// their values), or none: every place that takes a rule asks this first, so
// the person or the assistant reads why, and no card offers such a rule.
std::optional<std::string> rules_value_refusal(const std::vector<PolicyRule>& rules);

// Why `rules` may not be proposed: rules_value_refusal, else the first rule
// that would admit no tool (admission_refusal). Every proposal asks this
// before its dialog, so no one confirms a rule that names nothing.
std::optional<std::string> rules_refusal(const std::vector<PolicyRule>& rules);

}  // namespace corvane::policy
