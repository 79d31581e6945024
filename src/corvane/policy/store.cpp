// Rule format, ids and merging. Reading is deliberately forgiving in one way
// only: an entry that fails any check is dropped whole, never repaired, so a
// half-understood rule can never widen what is allowed.
#include "corvane/policy/store.hpp"

#include <algorithm>
#include <map>

#include "corvane/crypto_util.hpp"
#include "corvane/files/kept_files.hpp"
#include "corvane/policy/auto_accept.hpp"
#include "corvane/logging/standing_notices.hpp"
#include "corvane/policy/rule_literal.hpp"
#include "corvane/files/secure_files.hpp"
#include "corvane/settings/settings_yaml.hpp"

namespace corvane::policy {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The null test comes first so that a find_key result can go straight in, and is_string must
// precede get_ref, which throws on any other type. A text made only of spaces passes.
bool is_non_empty_text(const ordered_json* value) {
  return value != nullptr && value->is_string() && !value->get_ref<const std::string&>().empty();
}

// The result points into `mapping` and is good only while that mapping lives unchanged. A key
// written with a null value gives a pointer to that null, not nullptr, so callers can tell missing
// from null.
const ordered_json* find_key(const ordered_json& mapping, std::string_view key) {
  auto it = mapping.find(std::string(key));
  return it == mapping.end() ? nullptr : &*it;
}

// One item that is not a text rejects the whole list, while repeats merely fold: ["b", "a", "b"]
// reads as {"a", "b"}. The keys themselves are not checked against known operations.
std::optional<std::set<std::string>> read_operations(const ordered_json* value) {
  if (value == nullptr || !value->is_array() || value->empty()) return std::nullopt;
  std::set<std::string> operations;
  for (const auto& item : *value) {
    if (!item.is_string()) return std::nullopt;
    operations.insert(item.get<std::string>());
  }
  return operations;
}

// An empty result and nullopt mean different things: empty is a rule without conditions, nullopt
// is a list that could not be read. Callers must test the optional, not the emptiness, or a
// malformed condition would pass for none.
std::optional<RuleConditions> read_conditions(const ordered_json* value) {
  RuleConditions conditions;
  if (value == nullptr || value->is_null()) return conditions;
  if (!value->is_array()) return std::nullopt;
  for (const auto& item : *value) {
    // The size test has to run before item[0] is touched, since indexing an empty const array is
    // undefined. The second element may be anything, null included.
    if (!item.is_array() || item.size() != 2 || !item[0].is_string()) return std::nullopt;
    conditions.emplace_back(item[0].get<std::string>(), json(item[1]));
  }
  return conditions;
}

}  // namespace

// Only the elements of a list value are sorted. Conditions keep their order and repeats stay, so
// values ["b", "a"] and ["a", "b"] give one text, but the same two conditions swapped give
// another. A change to this notation changes the ids computed from it and what merge_rules treats
// as equal.
std::string canonical_rule_text(std::string_view predicate, const json& value, const RuleConditions& conditions) {
  std::string value_text;
  if (value.is_array()) {
    std::vector<std::string> elements;
    elements.reserve(value.size());
    for (const auto& item : value) elements.push_back(literal_of(item));
    // Byte order of UTF-8 is code point order.
    std::sort(elements.begin(), elements.end());
    // The second pass runs after the sort, so the order is decided by the plain notation of each
    // element.
    for (auto& element : elements) element = literal_text(element);
    value_text = literal_sequence(elements);
  } else {
    value_text = literal_of(value);
  }
  std::vector<std::string> pairs;
  pairs.reserve(conditions.size());
  for (const auto& [name, condition_value] : conditions) {
    pairs.push_back(literal_sequence({literal_text(name), literal_of(condition_value)}));
  }
  return literal_sequence({literal_text(predicate), value_text, literal_sequence(pairs)});
}

// Ten hex digits carry 40 bits, so the id is a short label and not proof of equality; merge_rules
// compares whole canonical texts instead.
std::string rule_id_for(std::string_view predicate, const json& value, const RuleConditions& conditions) {
  return "r-" + sha256_hex(canonical_rule_text(predicate, value, conditions)).substr(0, 10);
}

// The id already in the rule is ignored, so the result can differ from a stored, hand-written one.
std::string rule_id_for_rule(const PolicyRule& rule) {
  return rule_id_for(rule.predicate, rule.value, rule.conditions);
}

ordered_json rule_to_dict(const PolicyRule& rule) {
  ordered_json conditions = ordered_json::array();
  // array() asks for a list outright, leaving nothing to the library's choice between list and
  // object for a brace list.
  for (const auto& [name, value] : rule.conditions) conditions.push_back(ordered_json::array({name, ordered_json(value)}));
  ordered_json operations = ordered_json::array();
  for (const auto& op : rule.operations) operations.push_back(op);  // std::set: ascending
  return ordered_json{{"id", rule.id},
                      {"predicate", rule.predicate},
                      {"value", ordered_json(rule.value)},
                      {"operations", std::move(operations)},
                      {"conditions", std::move(conditions)}};
}

namespace {

// The rule an entry holds, or why it holds none (in `why`, as a clause that
// follows "it").
std::optional<PolicyRule> read_rule(const ordered_json& entry, std::string& why) {
  // The tests run in a fixed order and the first failure sets `why`; on success it is left as it
  // was. This test must lead, as the later ones look up keys.
  if (!entry.is_object()) {
    why = "is not a mapping";
    return std::nullopt;
  }
  const ordered_json* id = find_key(entry, "id");
  const ordered_json* predicate = find_key(entry, "predicate");
  if (!is_non_empty_text(id)) {
    // A null pointer means the key is missing; an id of null, 5 or "" is present and gets the
    // second clause.
    why = id == nullptr ? "has no id" : "has an id that is not a non-empty text";
    return std::nullopt;
  }
  if (!is_non_empty_text(predicate)) {
    why = predicate == nullptr ? "has no predicate" : "has a predicate that is not a non-empty text";
    return std::nullopt;
  }
  auto operations = read_operations(find_key(entry, "operations"));
  if (!operations) {
    why = "has no operations, or they are not a non-empty list of texts";
    return std::nullopt;
  }
  auto conditions = read_conditions(find_key(entry, "conditions"));
  if (!conditions) {
    why = "has conditions that are not a list of [name, value] pairs";
    return std::nullopt;
  }
  // The value is taken whatever its type, and a missing one reads the same as a written null.
  const ordered_json* value = find_key(entry, "value");
  return PolicyRule{id->get<std::string>(), predicate->get<std::string>(),
                    value == nullptr ? json() : json(*value), std::move(*operations), std::move(*conditions)};
}

// The section's `rules` value as it stands, null when there is none.
const ordered_json* stored_rules_value(const ordered_json& settings, const ordered_json** section_out = nullptr) {
  if (!settings.is_object()) return nullptr;
  const ordered_json* section = find_key(settings, AUTO_ACCEPT_CONFIG_KEY);
  // Set before the shape test, so a caller can tell a missing section from one of the wrong type.
  // It is not set when `settings` is no mapping, so callers start it at nullptr.
  if (section_out != nullptr) *section_out = section;
  if (section == nullptr || !section->is_object()) return nullptr;
  return find_key(*section, "rules");
}

}  // namespace

std::optional<PolicyRule> rule_from_dict(const ordered_json& entry) {
  // The reason is thrown away here; unusable_rule_entries runs the same read_rule to report it, so
  // the two agree on what is usable.
  try {
    std::string why;
    return read_rule(entry, why);
  } catch (...) {
    return std::nullopt;
  }
}

ordered_json rules_to_config(const std::vector<PolicyRule>& rules) {
  ordered_json list = ordered_json::array();
  for (const auto& rule : rules) list.push_back(rule_to_dict(rule));
  return ordered_json{{"version", SCHEMA_VERSION}, {"rules", std::move(list)}};
}

std::vector<UnusableRuleEntry> unusable_rule_entries(const ordered_json& settings) {
  std::vector<UnusableRuleEntry> out;
  try {
    const ordered_json* section = nullptr;
    const ordered_json* entries = stored_rules_value(settings, &section);
    // A section or rule list that is null counts as absent and is not reported.
    if (section != nullptr && !section->is_null() && !section->is_object()) {
      out.push_back({0, *section, "the auto_accept section is not a mapping"});
      return out;
    }
    if (entries == nullptr || entries->is_null()) return out;
    if (!entries->is_array()) {
      out.push_back({0, *entries, "the rules of the auto_accept section are not a list"});
      return out;
    }
    for (std::size_t i = 0; i < entries->size(); ++i) {
      std::string why;
      // Positions count from 1: if the second of three entries lacks an id, the result is {2,
      // entry, "it has no id"}.
      if (!read_rule((*entries)[i], why)) out.push_back({i + 1, (*entries)[i], "it " + why});
    }
  } catch (...) {
    // Only allocation can get here; what was found so far is named.
  }
  return out;
}

ordered_json rules_section(const ordered_json& settings, const std::vector<PolicyRule>& rules) {
  ordered_json section = rules_to_config(rules);
  const ordered_json* old_section = nullptr;
  // Called only for the section pointer; the returned rules value is not needed.
  stored_rules_value(settings, &old_section);
  // Keys the section holds beside these two are the person's, kept as written.
  if (old_section != nullptr && old_section->is_object()) {
    for (const auto& [key, value] : old_section->items()) {
      if (key != "version" && key != "rules") section[key] = value;
    }
  }
  // A section or list of the wrong shape is kept as one list item: with `auto_accept` holding the
  // text "on" and one rule to store, `rules` becomes [rule, "on"].
  for (auto& unusable : unusable_rule_entries(settings)) section["rules"].push_back(std::move(unusable.entry));
  return section;
}

std::vector<PolicyRule> compile_rules_from_config(const ordered_json& settings) {
  std::vector<PolicyRule> rules;
  try {
    const ordered_json* entries = stored_rules_value(settings);
    if (entries == nullptr || !entries->is_array()) return rules;
    for (const auto& entry : *entries) {
      // Entries are read one by one, so a bad one costs only itself. Stored ids are kept and equal
      // rules are not merged.
      if (auto rule = rule_from_dict(entry)) rules.push_back(std::move(*rule));
    }
  } catch (...) {
    // Only allocation can get here; what was read so far stays usable.
  }
  return rules;
}

std::vector<PolicyRule> merge_rules(const std::vector<PolicyRule>& rules) {
  std::vector<PolicyRule> merged;
  std::map<std::string, std::size_t> position_by_text;
  for (const auto& rule : rules) {
    std::string text = canonical_rule_text(rule.predicate, rule.value, rule.conditions);
    // merged.size() is the index the rule gets if it is new. If the text is known, emplace changes
    // nothing and `it` leads to the first rule: A{x}, B, A{y} becomes A{x, y}, B.
    auto [it, inserted] = position_by_text.emplace(std::move(text), merged.size());
    if (inserted) {
      PolicyRule first = rule;
      // `text` has been moved from, so the hash reads the map's key. The formula must stay the
      // same as in rule_id_for.
      first.id = "r-" + sha256_hex(it->first).substr(0, 10);
      merged.push_back(std::move(first));
    } else {
      merged[it->second].operations.insert(rule.operations.begin(), rule.operations.end());
    }
  }
  return merged;
}

std::set<VerbFamily> verb_families(const PolicyRule& rule) {
  std::set<VerbFamily> families;
  for (const auto& op : rule.operations) {
    for (Verb verb : operation_verbs(op)) families.insert(verb_family(verb));
  }
  return families;
}

bool is_destructive_or_send(const PolicyRule& rule) {
  const auto families = verb_families(rule);
  return families.count(VerbFamily::Destructive) > 0 || families.count(VerbFamily::Send) > 0;
}

std::vector<PolicyRule> destructive_or_send_rules(const ordered_json& settings) {
  std::vector<PolicyRule> out;
  // The loop owns the freshly compiled list, so moving rules out of it harms nobody.
  for (auto& rule : compile_rules_from_config(settings)) {
    if (is_destructive_or_send(rule)) out.push_back(std::move(rule));
  }
  return out;
}

void write_settings_file(const std::filesystem::path& path, const ordered_json& settings,
                         const StillWanted& still_wanted) {
  // What was read of a file cut short is all that is written back.
  keep_aside_if_cut_short(path, SETTINGS_FILE, "the settings read from it are written in its place");
  // The notice below is cleared only after this returns; a write that throws leaves it standing.
  atomic_write_text(path, dump_yaml(settings, YamlKeyOrder::sorted), DEFAULT_FILE_MODE, DEFAULT_DIR_MODE,
                    Durability::Synced, still_wanted);
  // The file is writable again: a rule that could not be saved before no
  // longer stands in the way.
  clear_notice(RULE_SAVE_NOTICE);
}

}  // namespace corvane::policy
