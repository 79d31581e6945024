// The scope catalogue and the checks on a catalogue submission. The menu is
// derived from the proposable scopes (one entry per widening group) plus the
// few extra scopes no card offers, so it cannot drift from what cards offer.
#include "corvane/policy/catalogue.hpp"

#include <algorithm>
#include <tuple>

#include "corvane/policy/admission.hpp"
#include "corvane/policy/describe.hpp"
#include "corvane/policy/propose.hpp"
#include "corvane/policy/scopes.hpp"

namespace corvane::policy {
namespace {

using nlohmann::json;

// Shared by the four folder predicates in VALUE_HINTS, so their value fields show the same
// example.
constexpr std::string_view FOLDER_HINT = "1BxiMVs0XRA5nFMdKvBdBZjgmUUqptlbs74OgVE2upms";

// The set has already dropped duplicates and iterates in ascending order, so the risk order
// promised for CatalogueEntry::verbs rests on how Verb values compare.
std::vector<Verb> sorted_verbs(const std::set<Verb>& verbs) { return {verbs.begin(), verbs.end()}; }

// The hint of a group's first entry as a label: its first character
// upper-cased ("my own DM" gives "My own DM").
std::string capitalised(std::string text) {
  // Only ASCII a to z is changed, without consulting the locale. Empty text and text that starts
  // with a multi-byte UTF-8 character come back as they were.
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

// Connector, value need and value hint are taken from the group's first entry alone, while the
// verbs are gathered from its members together. The group must have at least one entry, because
// front() on an empty list is undefined; build_catalogue checks this before calling.
CatalogueEntry entry_for_group(const ScopeGroup& group) {
  const ProposableScope& first = *group.entries.front();
  CatalogueEntry entry;
  entry.id = group.id;
  entry.connector = first.connector;
  entry.needs_value = scope_needs_value(first);
  auto hint = VALUE_HINTS().find(first.predicate);
  if (hint != VALUE_HINTS().end()) entry.value_hint = hint->second;
  std::set<Verb> verbs;
  for (const auto* member : group.entries) verbs.insert(member->verbs.begin(), member->verbs.end());
  entry.verbs = sorted_verbs(verbs);
  // A group named after its first scope type takes that type's label. Otherwise the first entry's
  // hint is used, or the group id when the hint is empty, so the part after the dash is not left
  // blank for want of a hint.
  const std::string tail = group.id == first.scope_type
                               ? scope_type_label(first.scope_type)
                               : capitalised(first.hint.empty() ? group.id : first.hint);
  entry.label = connector_label(entry.connector) + " \u2014 " + tail;
  return entry;
}

std::vector<CatalogueEntry> build_catalogue() {
  std::vector<CatalogueEntry> entries;
  for (const auto& group : SCOPES_BY_GROUP()) {
    if (!group.entries.empty()) entries.push_back(entry_for_group(group));
  }
  // Extra scopes are copied with their verbs as listed, not passed through sorted_verbs, so
  // EXTRA_SCOPES itself has to list them in risk order.
  for (const auto& [id, extra] : EXTRA_SCOPES()) {
    entries.push_back({id, extra.label, extra.connector, extra.needs_value, extra.value_hint, extra.verbs});
  }
  // Byte order of UTF-8 is code point order, so upper-case labels sort first.
  std::stable_sort(entries.begin(), entries.end(), [](const CatalogueEntry& a, const CatalogueEntry& b) {
    // Connector decides first and label second. The sort is stable, so entries equal in both keep
    // their build order, with widening groups ahead of extra scopes.
    return std::tie(a.connector, a.label) < std::tie(b.connector, b.label);
  });
  return entries;
}

// Null and an empty list both count as no value. A list holding one empty text does not, since
// only the number of elements is looked at.
bool is_empty_value(const json& value) { return value.is_null() || (value.is_array() && value.empty()); }

// Rules are stored with a list of texts or no value; anything else handed in
// (a mapping, numbers, nested lists) is refused rather than written.
bool is_storable_value(const json& value) {
  if (value.is_null()) return true;
  if (!value.is_array()) return false;
  // An empty list passes, because all_of is true for no elements. Whether an empty value is
  // acceptable is decided later, by is_empty_value together with the scope's need for a value.
  return std::all_of(value.begin(), value.end(), [](const json& element) { return element.is_string(); });
}

// Verbs the scope does not have are dropped rather than failing the submission: for
// "gmail.configure", Read and Configure together keep Configure, while Read alone leaves nothing
// and gives no rules.
std::vector<PolicyRule> rules_for_extra(const PolicyExtraScope& extra, const json& value,
                                        const std::vector<Verb>& verbs) {
  std::set<Verb> kept;
  for (Verb verb : verbs) {
    if (std::find(extra.verbs.begin(), extra.verbs.end(), verb) != extra.verbs.end()) kept.insert(verb);
  }
  if (kept.empty() || (extra.needs_value && is_empty_value(value))) return {};
  std::set<std::string> keys;
  // The keys reached by the kept verbs are pooled into one set, so several verbs give a single
  // rule to merge_rules instead of one rule per verb.
  for (Verb verb : kept) {
    auto reached = extra_operations_for(extra.connector, verb);
    keys.insert(reached.begin(), reached.end());
  }
  // A rule that covers no operation would do nothing, so the submission is refused instead,
  // through the empty result.
  if (keys.empty()) return {};
  return merge_rules({PolicyRule{extra.predicate, extra.predicate, value, std::move(keys), {}}});
}

}  // namespace

// The map key is the menu id a submission names; the predicate inside is what the rule stores, and
// the two may differ, as with "gmail.configure" and "gmail.anything". The transparent comparator
// lets rules_for_catalogue_entry look up a string_view directly.
const std::map<std::string, PolicyExtraScope, std::less<>>& EXTRA_SCOPES() {
  static const std::map<std::string, PolicyExtraScope, std::less<>> extras{
      {"apps_script.project",
       {"apps_script.project", "apps_script", {Verb::Read, Verb::Update}, "Apps Script \u2014 project", true,
        "1A2b3C\u2026script-id"}},
      {"gmail.configure",
       {"gmail.anything", "gmail", {Verb::Configure}, "Gmail \u2014 anything (unconditional)", false, ""}},
      {"slack.share_anything",
       {"slack.anything", "slack", {Verb::Share}, "Slack \u2014 anything (unconditional)", false, ""}},
  };
  return extras;
}

const std::map<std::string, std::string, std::less<>>& VALUE_HINTS() {
  static const std::map<std::string, std::string, std::less<>> hints{
      {"trusted_sender_domain", "domain1.com, domain2.com"},
      {"approved_channel", "C0123456789, C9876543210"},
      {"approved_channel_all_results", "C0123456789, C9876543210"},
      {"approved_recipient", "U0123456789"},
      {"personal_calendar", "primary"},
      {"approved_object_types", "Account, Contact, Opportunity"},
      {"approved_report_ids", "00O000000000001"},
      {"approved_folder", std::string(FOLDER_HINT)},
      {"approved_sandbox_folder", std::string(FOLDER_HINT)},
      {"parent_folder_allowlist", std::string(FOLDER_HINT)},
      {"move_within_approved_folders", std::string(FOLDER_HINT)},
      {"label_name_allowlist", "Newsletters, Receipts"},
      {"approved_project_keys", "MYPROJ, OTHERPROJ"},
      {"approved_space_keys", "TEAM, DOCS"},
      {"approved_chats", "123456789, -100987654321"},
      {"approved_chats_all_results", "123456789, -100987654321"},
      {"approved_task_list", "MDAwMDAwMDAwMDAwMDAwMDAwMDA6MDow"},
  };
  return hints;
}

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid and later calls do no sorting.
const std::vector<CatalogueEntry>& scope_catalogue() {
  static const std::vector<CatalogueEntry> catalogue = build_catalogue();
  return catalogue;
}

nlohmann::ordered_json catalogue_entry_to_dict(const CatalogueEntry& entry) {
  nlohmann::ordered_json verbs = nlohmann::ordered_json::array();
  for (Verb verb : entry.verbs) verbs.push_back(std::string(to_string(verb)));
  nlohmann::ordered_json mapping;
  mapping["id"] = entry.id;
  mapping["label"] = entry.label;
  mapping["connector"] = entry.connector;
  mapping["needs_value"] = entry.needs_value;
  mapping["value_hint"] = entry.value_hint;
  mapping["verbs"] = std::move(verbs);
  return mapping;
}

std::vector<Verb> parse_verbs(const json& texts) {
  std::vector<Verb> verbs;
  if (!texts.is_array()) return verbs;
  for (const auto& text : texts) {
    if (!text.is_string()) continue;
    if (auto verb = parse_verb(text.get_ref<const std::string&>())) verbs.push_back(*verb);
  }
  return verbs;
}

// Rows without an operation key are skipped, since a rule can only name keys.
std::set<std::string> extra_operations_for(std::string_view connector, Verb verb) {
  std::set<std::string> keys;
  for (const auto& row : TOOL_REGISTRY()) {
    if (!row.operation || row.verb != verb) continue;
    std::string_view key = *row.operation;
    // For "drive.move_file" the compared part is "drive". A key without a dot is compared whole,
    // because find gives npos and substr then takes the full text.
    if (key.substr(0, key.find('.')) == connector) keys.insert(*row.operation);
  }
  return keys;
}

// The value's shape is checked before the id is looked up, and extra scopes are searched before
// widening groups, so an id present in both would resolve to the extra scope.
std::vector<PolicyRule> rules_for_catalogue_entry(std::string_view group_id, const json& value,
                                                  const std::vector<Verb>& verbs) noexcept {
  try {
    if (!is_storable_value(value)) return {};
    auto extra = EXTRA_SCOPES().find(group_id);
    if (extra != EXTRA_SCOPES().end()) return rules_for_extra(extra->second, value, verbs);
    const ScopeGroup* group = find_scope_group(group_id);
    if (group == nullptr || group->entries.empty()) return {};
    if (scope_needs_value(*group->entries.front()) && is_empty_value(value)) return {};
    return rules_for_scope_group(group_id, value, std::set<Verb>(verbs.begin(), verbs.end()));
  } catch (...) {
    // The function is noexcept, so an exception escaping here would end the process. A failure
    // such as running out of memory therefore looks the same to the caller as a refused
    // submission.
    return {};
  }
}

std::optional<std::string> rules_value_refusal(const std::vector<PolicyRule>& rules) {
  for (const auto& rule : rules) {
    if (auto refusal = rule_value_refusal(rule.predicate, rule.value)) return refusal;
  }
  return std::nullopt;
}

// Values are checked first, so admission_refusal only sees rules whose values may be stored, and a
// bad value is the reason reported when both checks would fail.
std::optional<std::string> rules_refusal(const std::vector<PolicyRule>& rules) {
  if (auto refusal = rules_value_refusal(rules)) return refusal;
  return admission_refusal(rules);
}

}  // namespace corvane::policy
