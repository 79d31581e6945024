// Configuration changes the assistant asks for: adding, updating or removing
// auto-accept rules (by scope group and verbs, by rule id, or in the older
// rule-name and grant shapes), and the prediction of what a planned call
// would meet. A proposal never takes effect without a person confirming it in
// a sensitive dialog, is refused outright in an unattended session, and is
// audited in every outcome. No rule, grace window or recorded decision ever
// accepts a proposal: it is configuration, not a connector call.
//
// Proposals block their calling thread on the confirmation (shown on the
// popup pool); run them off the event loop.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/policy/engine.hpp"

namespace corvane::policy {

struct PolicyChangeRequest {
  std::string operation;  // "add", "update" or "remove"
  std::string reason;
  std::string rule_id;
  std::string group;      // a scope-group id of the catalogue
  nlohmann::json value;   // null when absent
  // A list of verb texts; none when absent.
  std::optional<nlohmann::json> verbs;
};

struct PolicyChangeResult {
  bool confirmed = true;
  bool changed = false;
  std::string description;
  std::vector<std::string> rule_ids;
};

// Throws InvalidValueError for a bad request (before any dialog, unaudited),
// GateDeniedError when unattended or declined and GateCancelledError when
// the thread's cancel token is cancelled or the daemon stops while the
// person is asked (each after recording the entry), RuntimeError when the
// settings file cannot be read or written.
PolicyChangeResult propose_policy_change(const PolicyChangeRequest& request);

struct RuleChangeRequest {
  std::string target;  // "rule" or "grant"
  std::string operation;
  std::string reason;
  std::string operation_key;
  std::string rule_name;
  nlohmann::json value;      // null when absent
  nlohmann::json old_value;  // null when absent
  std::string connector;
  std::string config_key;
  std::string resource_id;
  // capability key -> enabled; null when absent. Only `true` enables.
  nlohmann::json capabilities;
};

struct RuleChangeResult {
  bool confirmed = true;
  bool changed = false;
  std::string description;
};

// As propose_policy_change, for the older rule-name and grant shapes.
RuleChangeResult propose_rule_change(const RuleChangeRequest& request);

struct PreflightVerdict {
  std::string verdict;  // "auto_accept", "requires_review" or "unknown"
  std::string matched_rule;
  std::string matched_rule_id;  // always equal to matched_rule
  std::string reason;
};

// What the call would meet under the current principal's rules. Never
// throws: a failing engine reads as "requires_review" with empty fields.
PreflightVerdict preflight_auto_accept(const std::string& operation_key, const nlohmann::json& args,
                                       const std::string& my_email = {});

namespace detail {
// The engine's preflight never fails on its own, so tests hand in one that
// does, to prove the failure reads as "requires_review".
using PreflightEngine = std::function<PreflightResult(const std::vector<PolicyRule>&, std::string_view,
                                                      const nlohmann::json&, const std::string&,
                                                      const GraceWindowCheck&)>;
PreflightVerdict preflight_auto_accept(const PreflightEngine& engine, const std::string& operation_key,
                                       const nlohmann::json& args, const std::string& my_email);
}  // namespace detail

}  // namespace corvane::policy
