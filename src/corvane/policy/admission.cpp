// What a rule admits, decided once for every surface. The verbs a predicate
// governs come from the proposable scopes that carry it, so a rule proposed
// through an old rule name onto a key its scope cannot govern (`always_allow`
// on Telegram sends) admits nothing rather than everything: the evaluator
// once matched the key alone while the dialog said "allow nothing".
#include "corvane/policy/admission.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "corvane/policy/conditions.hpp"
#include "corvane/policy/describe.hpp"
#include "corvane/policy/propose.hpp"
#include "corvane/policy/rule_literal.hpp"
#include "corvane/policy/scopes.hpp"
#include "corvane/policy/write_effects.hpp"

namespace corvane::policy {
namespace {

// Each predicate a proposable scope carries to the entries that carry it:
// the verbs each governs and the keys it leaves out, since their calls do
// not carry the value it reads (`personal_calendar` on an out-of-office
// entry). Built once: the evaluator asks on every gated call.
struct Governed {
  std::set<Verb> verbs;
  std::set<std::string> excludes;
};

const std::map<std::string, std::vector<Governed>, std::less<>>& governed_by_predicate() {
  static const auto table = [] {
    std::map<std::string, std::vector<Governed>, std::less<>> out;
    for (const auto& entry : PROPOSABLE_SCOPES()) out[entry.predicate].push_back({entry.verbs, entry.excludes});
    return out;
  }();
  return table;
}

std::set<Verb> governed_verbs(std::string_view predicate) {
  std::set<Verb> verbs;
  const auto it = governed_by_predicate().find(predicate);
  if (it == governed_by_predicate().end()) return verbs;
  for (const auto& entry : it->second) verbs.insert(entry.verbs.begin(), entry.verbs.end());
  return verbs;
}

// A rule the evaluator can never match (no scope of that name, or a
// condition it does not know) admits nothing, so nothing describes it as
// allowing anything.
bool can_match(const PolicyRule& rule) {
  if (find_scope_selector(rule.predicate) == nullptr) return false;
  return std::all_of(rule.conditions.begin(), rule.conditions.end(),
                     [](const RuleCondition& condition) { return find_condition(condition.first) != nullptr; });
}

// An `always_allow` rule with conditions is scoped by them alone (the old
// condition rules, as the migration writes `no_contact_info_change` for
// contact edits), like a predicate no scope proposes.
bool scoped_by_own_conditions(const PolicyRule& rule) {
  return rule.predicate == "always_allow" && !rule.conditions.empty();
}

// Whether every condition of the rule says something about a call of
// `operation`. One that passes every such call narrows nothing, so a rule
// scoped by it alone would admit every call of the key; one that passes
// none makes the rule name a key it never admits.
bool conditions_narrow(const PolicyRule& rule, std::string_view operation) {
  return std::all_of(rule.conditions.begin(), rule.conditions.end(),
                     [&](const RuleCondition& condition) { return condition_narrows(condition.first, operation); });
}

bool governs(const PolicyRule& rule, std::string_view operation, Verb verb) {
  if (scoped_by_own_conditions(rule)) return conditions_narrow(rule, operation);
  const auto& table = governed_by_predicate();
  const auto it = table.find(rule.predicate);
  if (it == table.end()) return true;
  return std::any_of(it->second.begin(), it->second.end(), [&](const Governed& entry) {
    return entry.verbs.contains(verb) && !entry.excludes.contains(std::string(operation));
  });
}

bool admits_row(const PolicyRule& rule, const ToolRegistryEntry& row) {
  return row.operation && row.verb && rule.operations.contains(*row.operation) &&
         governs(rule, *row.operation, *row.verb);
}

// The tools a call of `operation` may be: the context's tool, or every tool
// that carries the key when the context names none.
std::vector<const ToolRegistryEntry*> tools_of_call(std::string_view operation, const ReviewContext& ctx) {
  std::vector<const ToolRegistryEntry*> rows;
  if (!ctx.tool().empty()) {
    const ToolRegistryEntry* row = find_tool(ctx.tool());
    if (row != nullptr && row->operation == operation) rows.push_back(row);
    return rows;
  }
  for (const auto& row : TOOL_REGISTRY()) {
    if (row.operation == operation) rows.push_back(&row);
  }
  return rows;
}

std::string join_parts(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& part : parts) out += (out.empty() ? "" : std::string(separator)) + part;
  return out;
}

std::string verbs_text(const std::set<Verb>& verbs) {
  std::vector<std::string> names;
  for (Verb verb : verbs) names.emplace_back(to_string(verb));
  return names.empty() ? std::string("nothing") : join_parts(names, ", ");
}

// Why the rule admits nothing through `operation`.
std::string why_nothing(const PolicyRule& rule, const std::string& operation) {
  const std::set<Verb> verbs = operation_verbs(operation);
  if (verbs.empty()) return literal_text(operation) + " is no tool's operation";
  if (scoped_by_own_conditions(rule)) {
    std::vector<std::string> always;
    std::vector<std::string> never;
    for (const auto& condition : rule.conditions) {
      if (condition_narrows(condition.first, operation)) continue;
      (condition_passes_unread(condition.first, operation) ? always : never)
          .push_back(literal_text(condition.first));
    }
    const auto clause = [&](const std::vector<std::string>& names, std::string_view verb) {
      return std::string(names.size() == 1 ? "the condition " : "the conditions ") + join_parts(names, ", ") +
             " never " + std::string(verb) + (names.size() == 1 ? "s" : "") + " on " + literal_text(operation);
    };
    std::vector<std::string> clauses;
    if (!always.empty()) clauses.push_back(clause(always, "fail"));
    if (!never.empty()) clauses.push_back(clause(never, "hold"));
    const bool one = always.size() + never.size() == 1;
    return join_parts(clauses, " and ") + ", whose calls carry nothing " + (one ? "it reads" : "they read") +
           (never.empty() ? ", so the rule would allow every such call whatever its dialog names"
                          : ", so the rule would allow no such call");
  }
  const std::set<Verb> governed = governed_verbs(rule.predicate);
  const bool shared = std::any_of(verbs.begin(), verbs.end(), [&](Verb verb) { return governed.contains(verb); });
  if (shared) {
    return "the scope " + literal_text(rule.predicate) + " leaves out " + literal_text(operation) +
           ", whose calls do not carry the value it reads";
  }
  return "the scope " + literal_text(rule.predicate) + " governs " + verbs_text(governed) + ", and " +
         literal_text(operation) + " is " + verbs_text(verbs);
}

// Why the rule admits nothing at all, after "matches nothing" or "would
// allow no tool".
std::string why_rule_admits_nothing(const PolicyRule& rule) {
  if (find_scope_selector(rule.predicate) == nullptr) return literal_text(rule.predicate) + " is no scope";
  for (const auto& [name, value] : rule.conditions) {
    if (find_condition(name) == nullptr) return literal_text(name) + " is no condition";
  }
  std::vector<std::string> reasons;
  for (const auto& operation : rule.operations) reasons.push_back(why_nothing(rule, operation));
  return reasons.empty() ? std::string("it holds no operation") : join_parts(reasons, "; ");
}

}  // namespace

std::vector<Verb> rule_verbs(const PolicyRule& rule) {
  std::set<Verb> counted;
  if (!can_match(rule)) return {};
  for (const auto& key : rule.operations) {
    for (Verb verb : operation_verbs(key)) {
      if (governs(rule, key, verb)) counted.insert(verb);
    }
  }
  return {counted.begin(), counted.end()};  // Verb order is risk order.
}

std::vector<std::string> covered_tools(const PolicyRule& rule) {
  std::set<std::string> tools;
  if (!can_match(rule)) return {};
  for (const auto& row : TOOL_REGISTRY()) {
    if (admits_row(rule, row)) tools.insert(row.tool);
  }
  return {tools.begin(), tools.end()};
}

bool admits_tool(const PolicyRule& rule, std::string_view tool) {
  const ToolRegistryEntry* row = find_tool(tool);
  return row != nullptr && can_match(rule) && admits_row(rule, *row);
}

std::vector<std::string> unadmitted_operations(const PolicyRule& rule) {
  std::vector<std::string> out;
  const bool matchable = can_match(rule);
  for (const auto& key : rule.operations) {
    const bool any = matchable && std::any_of(TOOL_REGISTRY().begin(), TOOL_REGISTRY().end(), [&](const auto& row) {
                       return row.operation == key && admits_row(rule, row);
                     });
    if (!any) out.push_back(key);
  }
  return out;
}

std::vector<CallEffect> call_effects(std::string_view operation, const ReviewContext& ctx) {
  bool sends_at_once = false;
  for (const ToolRegistryEntry* row : tools_of_call(operation, ctx)) {
    const std::string_view argument = sent_at_once_to(row->tool);
    // Any value counts, blank or not a text: the connector decides what a
    // value means, so only its absence says nothing is forwarded.
    if (!argument.empty() && is_non_empty(ctx.arg(argument))) sends_at_once = true;
  }
  std::set<CallEffect> effects(ctx.outward().begin(), ctx.outward().end());
  if (sends_at_once) effects.insert(CallEffect::SendsAtOnce);
  return {effects.begin(), effects.end()};
}

bool names_effect(const PolicyRule& rule, std::string_view tool, CallEffect effect) {
  // No sentence names a forward: a draft rule says nothing is sent (the
  // person sends the draft), and a configure rule names no address. The
  // content's effects are named where the tool's sentence says them.
  return admits_tool(rule, tool) && sentence_names(tool, effect);
}

CallAdmission call_admission(const PolicyRule& rule, std::string_view operation, const ReviewContext& ctx) {
  if (!rule.operations.contains(std::string(operation))) return CallAdmission::NotItsTool;
  const auto rows = tools_of_call(operation, ctx);
  if (rows.empty() || !can_match(rule)) return CallAdmission::NotItsTool;
  const auto admitted = std::count_if(rows.begin(), rows.end(),
                                      [&](const ToolRegistryEntry* row) { return admits_row(rule, *row); });
  if (admitted == 0) return CallAdmission::NotItsTool;
  if (admitted < static_cast<std::ptrdiff_t>(rows.size())) return CallAdmission::SomeToolsOnly;
  for (const CallEffect effect : call_effects(operation, ctx)) {
    const bool named = std::all_of(rows.begin(), rows.end(), [&](const ToolRegistryEntry* row) {
      return names_effect(rule, row->tool, effect);
    });
    if (!named) return CallAdmission::EffectNotNamed;
  }
  return CallAdmission::Admitted;
}

std::vector<CallEffect> unseen_content_effects(std::string_view operation, const ReviewContext& ctx,
                                               const PolicyRule* rule) {
  std::set<CallEffect> unseen;
  for (const ToolRegistryEntry* row : tools_of_call(operation, ctx)) {
    for (const CallEffect effect : content_effects_of(row->tool)) {
      if (rule == nullptr || !names_effect(*rule, row->tool, effect)) unseen.insert(effect);
    }
  }
  return {unseen.begin(), unseen.end()};
}

bool grace_window_admits(std::string_view operation, const ReviewContext& ctx) {
  return call_effects(operation, ctx).empty();
}

std::string effect_reason(CallEffect effect) {
  if (effect == CallEffect::SendsAtOnce) {
    return "This call forwards mail at once to the address it names, which no auto-accept rule allows, so it "
           "always asks.";
  }
  return "This call " + std::string(effect_phrase(effect)) +
         ", which no configured rule's confirmation names for it, so it asks.";
}

std::optional<std::string> admission_refusal(const std::vector<PolicyRule>& rules) {
  for (const auto& rule : rules) {
    if (!covered_tools(rule).empty()) continue;
    return "The rule " + literal_text(rule_sentence(rule)) + " would allow no tool: " + why_rule_admits_nothing(rule) +
           ". Name a scope that governs the verb; corvane_list_policy's scope_groups lists the verbs each governs.";
  }
  return std::nullopt;
}

std::optional<std::string> admission_notice(const PolicyRule& rule) {
  const auto unadmitted = unadmitted_operations(rule);
  if (unadmitted.empty()) return std::nullopt;
  if (unadmitted.size() == rule.operations.size()) {
    return "it matches nothing: " + why_rule_admits_nothing(rule) + ".";
  }
  std::vector<std::string> reasons;
  for (const auto& operation : unadmitted) reasons.push_back(why_nothing(rule, operation));
  return "it allows nothing through " + join_parts(unadmitted, ", ") + ": " + join_parts(reasons, "; ") + ".";
}

}  // namespace corvane::policy
