// Configuration changes the assistant asks for: adding, updating or removing
// auto-accept rules (by scope group and verbs, by rule id, or in the older
// rule-name and grant shapes), and the prediction of what a planned call
// would meet. A proposal never takes effect without a person confirming it in
// a sensitive dialog, is refused outright in an unattended session, and is
// audited in every outcome. No rule, grace window or recorded decision ever
// accepts a proposal: it is configuration, not a connector call.
//
// propose_policy_change and propose_rule_change block their calling thread
// on the confirmation (shown on the popup pool); run them off the event
// loop. ProposalSteps takes a proposal in its three steps, so that a caller
// on the event loop holds no thread of its own pool while the person
// decides.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <mutex>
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

namespace detail {
struct ProposalPlan;
}  // namespace detail

// One proposal in three steps: prepare() on a worker (it reads the settings
// file), ask() on the popup pool (it blocks until the person answers), then
// finish() on a worker (it writes the settings file and the audit log).
// Each step runs under the proposing call's context and cancel token. Safe
// to share between the threads that run the steps one after another.
class ProposalSteps {
 public:
  static std::shared_ptr<ProposalSteps> policy_change(PolicyChangeRequest request);
  static std::shared_ptr<ProposalSteps> rule_change(RuleChangeRequest request);
  ~ProposalSteps();
  ProposalSteps(const ProposalSteps&) = delete;
  ProposalSteps& operator=(const ProposalSteps&) = delete;

  // Throws InvalidValueError for a bad request (nothing recorded), then
  // GateDeniedError in an unattended session ("denied_unattended"), and
  // GateCancelledError ("cancelled") when abandon() came first.
  void prepare();
  // After prepare: the sensitive confirmation, shown on this thread; true
  // when confirmed. A cancelled token or a stopping daemon reads as not
  // confirmed. Rethrows the surface's own failure.
  bool ask() const;
  // ask() for a caller off the popup pool: hands the dialog to the pool and
  // waits for its answer.
  bool ask_on_popup_pool() const;
  // Not confirmed: records "cancelled" and throws GateCancelledError when
  // the token or the daemon's stop ended the wait, else records "rejected"
  // and throws GateDeniedError. Confirmed: applies the change and records
  // the outcome. rule_ids stays empty for a rule or grant proposal.
  PolicyChangeResult finish(bool confirmed);
  // For a caller that went away before finish: records "cancelled" once
  // prepare has passed (now, or when it does), unless an outcome is
  // recorded already.
  void abandon();

 private:
  explicit ProposalSteps(std::function<detail::ProposalPlan()> planner);
  // True for the one step that may record the outcome.
  bool claim_outcome();

  std::function<detail::ProposalPlan()> planner_;
  mutable std::mutex mutex_;
  std::shared_ptr<const detail::ProposalPlan> plan_;  // set by prepare
  bool recorded_ = false;
  bool abandoned_ = false;
};

struct PreflightVerdict {
  std::string verdict;  // "auto_accept", "requires_review" or "unknown"
  std::string matched_rule;
  std::string matched_rule_id;  // always equal to matched_rule
  std::string reason;
};

// What a call of `tool` (empty: any tool of the key) would meet under the
// current principal's rules. Never throws: a failing engine reads as
// "requires_review" with empty fields.
PreflightVerdict preflight_auto_accept(const std::string& operation_key, const nlohmann::json& args,
                                       const std::string& my_email = {}, const std::string& tool = {});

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
