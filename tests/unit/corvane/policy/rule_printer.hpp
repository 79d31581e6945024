// Rules in tests: building one with its content id, and readable GoogleTest
// output (without PrintTo a failed comparison of two rules prints bytes).
#pragma once

#include <nlohmann/json.hpp>

#include <ostream>
#include <set>
#include <string>

#include "corvane/policy/store.hpp"

namespace corvane::policy {

inline void PrintTo(const PolicyRule& rule, std::ostream* os) { *os << rule_to_dict(rule).dump(); }

}  // namespace corvane::policy

namespace corvane::testing {

// A rule as the store would hold it: its id is its content id.
inline policy::PolicyRule make_rule(std::string predicate, nlohmann::json value, std::set<std::string> operations,
                                    policy::RuleConditions conditions = {}) {
  policy::PolicyRule rule{"", std::move(predicate), std::move(value), std::move(operations), std::move(conditions)};
  rule.id = policy::rule_id_for_rule(rule);
  return rule;
}

}  // namespace corvane::testing
