// What the evaluator and the preflight admit under one rule, decided by the
// rule's shape alone (its tools, verbs and effects): the scope and every
// condition are answered by tests that always hold. The walks over every
// way a rule comes to be (the proposal meta-tools, the settings page, the
// settings file) compare it with what the dialog and covered_tools name.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "corvane/clock.hpp"
#include "corvane/policy/admission.hpp"
#include "corvane/policy/compat.hpp"
#include "corvane/policy/conditions.hpp"
#include "corvane/policy/describe.hpp"
#include "corvane/policy/engine.hpp"
#include "corvane/policy/scopes.hpp"
#include "corvane/policy/write_effects.hpp"

namespace corvane::policy::admission_walk {

using nlohmann::json;
using nlohmann::ordered_json;
using Tools = std::set<std::string>;

// A value every scope may hold: a domain scope refuses a bare label, which
// the public-suffix list reads as a suffix.
inline const json VALUE = json::array({"v1.example"});

inline const ScopeSelector ALWAYS_SCOPE{"always", "test.always", "", ScopeKind::Attribute,
                                         ResolvesFrom::Args,
                                         [](const json&, const ReviewContext&) { return true; }};
inline const ConditionSelector ALWAYS_CONDITION{
    "always", ResolvesFrom::Args,
    [](const json&, const ReviewContext&, const Clock&) { return true; }, {}};

// The real tables' names, each answered by a test that always holds.
inline const detail::SelectorLookup& always_holds() {
  static const detail::SelectorLookup lookup{
      [](std::string_view predicate) -> const ScopeSelector* {
        return find_scope_selector(predicate) ? &ALWAYS_SCOPE : nullptr;
      },
      [](std::string_view name) -> const ConditionSelector* {
        return find_condition(name) ? &ALWAYS_CONDITION : nullptr;
      }};
  return lookup;
}

// One call of each gated tool, and of each forwarding tool a call that
// forwards; built once, since a walk asks for every rule.
struct WalkCall {
  const ToolRegistryEntry* row;
  json args;
  ReviewContext ctx;
};

inline const std::vector<WalkCall>& walk_calls(bool forwarding) {
  static const auto build = [](bool forwards) {
    std::vector<WalkCall> calls;
    for (const auto& row : TOOL_REGISTRY()) {
      if (!row.operation) continue;
      json args = {{"query", "x"}};
      const std::string_view forward = sent_at_once_to(row.tool);
      if (forwards) {
        if (forward.empty()) continue;
        args[std::string(forward)] = "desk@corp.example";
      }
      calls.push_back({&row, args,
                       ReviewContext(connector_of_operation(*row.operation), row.tool, args, nullptr,
                                     "me@example.com")});
    }
    return calls;
  };
  static const std::vector<WalkCall> plain = build(false);
  static const std::vector<WalkCall> forwards = build(true);
  return forwarding ? forwards : plain;
}

// The tools the evaluator and the preflight admit under `rule`. Each
// forwarding tool is also called with a forward, which nothing admits.
inline Tools evaluator_admits(const PolicyRule& rule) {
  const SystemClock clock;
  const std::vector<PolicyRule> rules{rule};
  Tools admitted;
  for (const auto& call : walk_calls(false)) {
    const std::string& operation = *call.row->operation;
    const bool matched = detail::find_matching_rule(always_holds(), rules, operation, call.ctx, clock).has_value();
    if (matched) admitted.insert(call.row->tool);
    // The preflight is asked where the rule holds the key; elsewhere it
    // answers without the rule.
    if (!rule.operations.contains(operation)) continue;
    const auto predicted =
        detail::preflight(always_holds(), rules, operation, call.args, "me@example.com", {}, call.row->tool);
    // What the content reaches is found only when the call is made: where
    // the rule leaves some of it to a card, the preflight promises nothing.
    if (matched && !unseen_content_effects(operation, call.ctx, &rule).empty()) {
      EXPECT_EQ(predicted.verdict, VERDICT_UNKNOWN) << call.row->tool << ": " << predicted.reason;
      continue;
    }
    EXPECT_EQ(matched, predicted.verdict == VERDICT_AUTO_ACCEPT) << call.row->tool << ": " << predicted.reason;
  }
  for (const auto& call : walk_calls(true)) {
    const std::string& operation = *call.row->operation;
    EXPECT_FALSE(detail::find_matching_rule(always_holds(), rules, operation, call.ctx, clock))
        << call.row->tool << " forwards under " << rule_sentence(rule);
    EXPECT_NE(detail::preflight(always_holds(), rules, operation, call.args, "", {}, call.row->tool).verdict,
              VERDICT_AUTO_ACCEPT)
        << call.row->tool;
  }
  return admitted;
}

inline Tools covered(const PolicyRule& rule) {
  const auto tools = covered_tools(rule);
  return {tools.begin(), tools.end()};
}

inline Tools listed(const ordered_json& row) {
  Tools tools;
  for (const auto& tool : row["covered_tools"]) tools.insert(tool.get<std::string>());
  return tools;
}

// The tools a dialog names on its "Covers <n> tool(s): a, b" line; the
// count must agree with the names.
inline Tools dialog_names(const std::string& dialog) {
  const std::string marker = "\nCovers ";
  const auto at = dialog.find(marker);
  if (at == std::string::npos) {
    ADD_FAILURE() << "no Covers line in: " << dialog;
    return {};
  }
  const auto colon = dialog.find(": ", at);
  const auto end = dialog.find('\n', at + 1);
  const std::string count = dialog.substr(at + marker.size(), dialog.find(' ', at + marker.size()) - at - marker.size());
  Tools tools;
  const std::string list = dialog.substr(colon + 2, end == std::string::npos ? std::string::npos : end - colon - 2);
  for (std::size_t start = 0; start < list.size();) {
    const std::size_t comma = std::min(list.find(", ", start), list.size());
    tools.insert(list.substr(start, comma - start));
    start = comma + 2;
  }
  EXPECT_EQ(std::to_string(tools.size()), count) << dialog;
  return tools;
}

inline Tools united(Tools a, const Tools& b) {
  a.insert(b.begin(), b.end());
  return a;
}

// Every old rule name: the scope predicates and the old condition names.
inline std::vector<std::string> old_rule_names() {
  std::vector<std::string> names;
  for (const auto& selector : SCOPE_SELECTORS()) names.emplace_back(selector.predicate);
  for (const auto& condition : CONDITION_SELECTORS()) {
    for (const auto name : condition.replaces) {
      if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
    }
  }
  return names;
}

// A stored rule of each old name, on the first key where it admits a tool,
// for proposals to merge into.
inline std::vector<PolicyRule> seed_rules() {
  std::vector<PolicyRule> seeds;
  for (const auto& name : old_rule_names()) {
    for (const auto& key : ALL_OPERATIONS()) {
      auto rule = compile_rule_entry(key, name, VALUE);
      if (rule && !covered_tools(*rule).empty()) {
        rule->id = rule_id_for_rule(*rule);
        seeds.push_back(*rule);
        break;
      }
    }
  }
  return merge_rules(seeds);
}

}  // namespace corvane::policy::admission_walk
