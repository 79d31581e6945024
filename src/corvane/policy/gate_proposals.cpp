// Rule proposals from the assistant and the preflight prediction. A proposal
// is validated in full before anyone is asked, so a bad request never shows a
// dialog or leaves an audit entry; a valid one is refused in an unattended
// session, otherwise shown to a person as a sensitive confirmation even when
// it would change nothing, and audited in every outcome. Proposals change
// configuration only: no rule, grace window or recorded decision accepts one.
//
// A proposal runs in steps (ProposalSteps): checked and described on a
// worker, asked on the popup pool, applied and recorded on a worker, so that
// only the prompt's own thread waits for the person. Exactly one outcome is
// recorded, whichever step (or a caller that went away) gets there first.
//
// A narrowing and an update each remove one stored rule and add what replaces
// it; both halves go through one settings write so no other writer acts, and
// no failure lands, between them.
#include "corvane/policy/gate_proposals.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>
#include <map>
#include <set>

#include "corvane/approvals/approval_ui.hpp"
#include "corvane/approvals/approvals.hpp"
#include "corvane/errors.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/policy/auto_accept.hpp"
#include "corvane/policy/catalogue.hpp"
#include "corvane/policy/compat.hpp"
#include "corvane/policy/describe.hpp"
#include "corvane/policy/gate_internal.hpp"
#include "corvane/policy/rule_literal.hpp"
#include "corvane/policy/store.hpp"
#include "corvane/call/principal.hpp"
#include "corvane/logging/standing_notices.hpp"

namespace corvane::policy {
namespace {

using nlohmann::json;

constexpr const char* DENIED_UNATTENDED_CONFIG =
    "Request denied: this connection is in an unattended session, so a config change can't be confirmed "
    "without a human present.";

std::shared_ptr<spdlog::logger> log() { return get_logger("corvane.gate"); }

bool is_known_operation(const std::string& operation) {
  return operation == "add" || operation == "update" || operation == "remove";
}

InvalidValueError unknown_operation(const std::string& operation) {
  return InvalidValueError("Unknown operation: " + literal_text(operation));
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

std::string sentences_of(const RuleList& rules) {
  std::vector<std::string> sentences;
  for (const auto& rule : rules) sentences.push_back(rule_sentence(rule));
  return join(sentences, "; ");
}

// What every proposal entry shares; tool, tool name and sender stay empty and
// no personal data is involved.
struct Proposal {
  std::shared_ptr<const Clock> clock = system_clock();
  double created_at = 0.0;
  std::string request_id;
  std::string connector;
  std::string summary;
  std::string reason;
};

void record(const Proposal& proposal, std::string decision, std::string auto_accept_rule = {}) {
  AuditFields fields;
  fields.created_at = proposal.created_at;
  fields.request_id = proposal.request_id;
  fields.connector = proposal.connector;
  fields.summary = proposal.summary;
  fields.claude_reason = proposal.reason;
  fields.decision = std::move(decision);
  fields.auto_accept_rule = std::move(auto_accept_rule);
  record_audit(*proposal.clock, fields);
}

Proposal start_proposal(std::string connector, std::string summary, std::string reason) {
  Proposal proposal;
  proposal.created_at = epoch_seconds(*proposal.clock);
  proposal.request_id = new_request_id();
  proposal.connector = std::move(connector);
  proposal.summary = std::move(summary);
  proposal.reason = std::move(reason);
  return proposal;
}

// Whether the proposal's wait was cancelled: its request, or the daemon
// stopping (the registry closed and released the dialog).
bool proposal_cancelled() {
  const auto registry = get_approval_ui()->deferred_registry();
  return wait_cancelled(current_cancel_token().get(), registry.get());
}

// --- Grant helpers ----------------------------------------------------------

std::vector<std::string> enabled_capabilities(const json& capabilities) {
  std::vector<std::string> keys;
  if (!capabilities.is_object()) return keys;
  for (const auto& [key, on] : capabilities.items()) {
    if (on.is_boolean() && on.get<bool>()) keys.push_back(key);
  }
  return keys;
}

// One rule per rule name the enabled capabilities target, ascending by name,
// each allowing its collected keys on this one resource.
RuleList rules_for_grant(const GrantResourceType& type, const std::string& resource_id,
                         const std::vector<std::string>& enabled) {
  std::map<std::string, std::set<std::string>> keys_by_rule;
  for (const auto& key : enabled) {
    const auto capability = std::find_if(type.capabilities.begin(), type.capabilities.end(),
                                         [&key](const auto& entry) { return entry.first == key; });
    if (capability == type.capabilities.end()) continue;
    for (const auto& [operation, rule_name] : capability->second.targets) {
      keys_by_rule[std::string(rule_name)].insert(std::string(operation));
    }
  }
  RuleList rules;
  for (auto& [name, operations] : keys_by_rule) {
    rules.push_back(PolicyRule{name, name, json::array({resource_id}), std::move(operations), {}});
  }
  return rules;
}

// Removes every rule the type's capabilities could have stored for the
// resource; true when any removal changed something.
bool remove_v2_grant(const GrantResourceType& type, const std::string& resource_id) {
  std::set<std::string> names;
  for (const auto& [key, capability] : type.capabilities) {
    for (const auto& target : capability.targets) names.insert(std::string(target.second));
  }
  bool changed = false;
  for (const auto& name : names) {
    changed = remove_policy_v2_rule(rule_id_for(name, json::array({resource_id}), {})) || changed;
  }
  return changed;
}

// The stored rule a compiled old-format rule stands for, less one key: its id
// and what should stay of it (nothing when the key was its only one). None
// when no stored rule holds the key.
struct Narrowing {
  std::string id;
  RuleList remaining;
};

std::optional<Narrowing> narrowing_of(const std::optional<PolicyRule>& rule, const std::string& operation_key) {
  if (!rule) return std::nullopt;
  const std::string id = rule_id_for_rule(*rule);
  const auto stored = get_policy_v2_rules();
  const auto it = std::find_if(stored.begin(), stored.end(), [&id](const PolicyRule& r) { return r.id == id; });
  if (it == stored.end() || !it->operations.contains(operation_key)) return std::nullopt;
  Narrowing narrowing{id, {}};
  PolicyRule rest = *it;
  rest.operations.erase(operation_key);
  if (!rest.operations.empty()) narrowing.remaining.push_back(std::move(rest));
  return narrowing;
}

// Takes one key off the stored rule (the rule goes when no key remains); it
// never removes more than that one key. True when the write changed anything.
bool narrow_or_remove_v2_rule(const std::optional<PolicyRule>& rule, const std::string& operation_key) {
  const auto narrowing = narrowing_of(rule, operation_key);
  if (!narrowing) return false;
  return replace_policy_v2_rule(narrowing->id, narrowing->remaining);
}

}  // namespace

// --- Plans ------------------------------------------------------------------

namespace detail {

// What a confirmed proposal does: the settings write, and what its audit
// entry and log line say.
struct Applied {
  bool changed = false;
  std::string decision;
  std::string auto_accept_rule;
};

// A proposal validated and described, with the write it would make.
struct ProposalPlan {
  Proposal proposal;
  std::string description;
  // The confirmation's lines on what the new rules admit: the tools they
  // cover and what those let go elsewhere.
  std::string covers;
  std::vector<std::string> rule_ids;
  std::string log_subject;  // "policy add", "add rule", "remove grant"
  std::function<Applied()> apply;
};

}  // namespace detail

namespace {

using detail::Applied;
using detail::ProposalPlan;

ProposalPlan plan_policy_change(const PolicyChangeRequest& request) {
  const auto& operation = request.operation;
  if (!is_known_operation(operation)) throw unknown_operation(operation);

  const auto stored = get_policy_v2_rules();
  const auto stored_rule = std::find_if(stored.begin(), stored.end(),
                                        [&request](const PolicyRule& rule) { return rule.id == request.rule_id; });
  if (operation != "add" && stored_rule == stored.end()) {
    throw InvalidValueError("Unknown rule id: " + literal_text(request.rule_id) +
                            ". Call corvane_list_policy first.");
  }

  ProposalPlan plan;
  RuleList new_rules;
  if (operation == "remove") {
    plan.description = "Remove auto-accept rule: " + rule_sentence(*stored_rule);
    plan.rule_ids = {request.rule_id};
  } else {
    const json received = request.verbs.value_or(json());
    const auto verbs = parse_verbs(received);
    if (verbs.empty()) {
      throw InvalidValueError("verbs must include at least one real verb name, got " + literal_of(received));
    }
    new_rules = rules_for_catalogue_entry(request.group, request.value, verbs);
    if (new_rules.empty()) {
      json names = json::array();
      for (const auto verb : verbs) names.push_back(std::string(to_string(verb)));
      throw InvalidValueError("group " + literal_text(request.group) + " cannot govern verb(s) " +
                              literal_of(names) +
                              " -- see corvane_list_policy's scope_groups for which verbs each group governs, "
                              "or which ones need a value.");
    }
    if (auto refusal = rules_refusal(new_rules)) throw InvalidValueError(*refusal);
    plan.description = std::string(operation == "update" ? "Update" : "Add") +
                       " auto-accept rule: " + sentences_of(new_rules);
    plan.covers = covers_lines(new_rules);
    std::set<std::string> ids;
    for (const auto& rule : new_rules) ids.insert(rule.id);
    plan.rule_ids.assign(ids.begin(), ids.end());
  }

  plan.proposal =
      start_proposal("policy", "Proposed " + operation + " (policy): " + plan.description, request.reason);
  plan.log_subject = "policy " + operation;
  plan.apply = [operation, rule_id = request.rule_id, new_rules, affected = join(plan.rule_ids, ",")] {
    bool changed = false;
    if (operation == "remove") {
      changed = remove_policy_v2_rule(rule_id);
    } else if (operation == "add") {
      changed = add_policy_v2_rules(new_rules);
    } else {
      changed = replace_policy_v2_rule(rule_id, new_rules);
    }
    const std::string applied = operation == "remove" ? "policy_rule_removed_via_bridge_proposal"
                                                      : "policy_rule_changed_via_bridge_proposal";
    return Applied{changed, changed ? applied : "policy_bridge_proposal_no_op", affected};
  };
  return plan;
}

ProposalPlan plan_rule_change(const RuleChangeRequest& request) {
  const auto& operation = request.operation;
  std::optional<PolicyRule> compiled;
  const GrantResourceType* type = nullptr;
  RuleList grant_rules;
  ProposalPlan plan;
  if (request.target == "rule") {
    compiled = compile_rule_entry(request.operation_key, request.rule_name, request.value);
    if (!compiled) {
      throw InvalidValueError("Unknown auto-accept rule: " + literal_text(request.rule_name) +
                              ". See corvane_list_policy for valid rule names.");
    }
    const char* verb = operation == "remove" ? "Remove" : operation == "update" ? "Replace" : "Add";
    plan.description = std::string(verb) + " auto-accept rule: " + rule_sentence(*compiled);
    if (operation != "remove") plan.covers = covers_lines({*compiled});
  } else if (request.target == "grant") {
    type = resource_type(request.connector, request.config_key);
    if (type == nullptr) {
      throw InvalidValueError("Unknown grant resource type: " + request.connector + "." + request.config_key);
    }
    const std::string target_text =
        request.connector + "." + request.config_key + " " + literal_text(request.resource_id);
    if (operation == "remove") {
      plan.description = "Remove " + target_text;
    } else {
      grant_rules = rules_for_grant(*type, request.resource_id, enabled_capabilities(request.capabilities));
      plan.description = std::string(operation == "update" ? "Update" : "Add") + " " + target_text + ": " +
                         sentences_of(grant_rules);
      if (!grant_rules.empty()) plan.covers = covers_lines(grant_rules);
    }
  } else {
    throw InvalidValueError("Unknown target: " + literal_text(request.target));
  }
  if (!is_known_operation(operation)) throw unknown_operation(operation);
  if (operation != "remove") {
    RuleList added = grant_rules;
    if (compiled) added.push_back(*compiled);
    if (auto refusal = rules_refusal(added)) throw InvalidValueError(*refusal);
  }

  plan.proposal =
      start_proposal(request.connector.empty() ? request.target : request.connector,
                     "Proposed " + operation + " (" + request.target + "): " + plan.description, request.reason);
  plan.log_subject = operation + " " + request.target;
  plan.apply = [request, compiled, type, grant_rules] {
    const auto& operation = request.operation;
    bool changed = false;
    std::string recorded_name;
    if (request.target == "rule") {
      recorded_name = request.rule_name;
      if (operation == "remove") {
        changed = narrow_or_remove_v2_rule(compiled, request.operation_key);
      } else {
        std::optional<Narrowing> old;
        if (operation == "update" && !request.old_value.is_null()) {
          old = narrowing_of(compile_rule_entry(request.operation_key, request.rule_name, request.old_value),
                             request.operation_key);
        }
        if (old) {
          // The old rule's narrowing and the new rule land in one write.
          old->remaining.push_back(*compiled);
          changed = replace_policy_v2_rule(old->id, old->remaining);
        } else {
          changed = add_policy_v2_rules({*compiled});
        }
      }
    } else {
      recorded_name = request.resource_id;
      if (operation == "remove") {
        changed = remove_v2_grant(*type, request.resource_id);
      } else if (!grant_rules.empty()) {
        // Skipped when nothing is enabled: an empty addition still rewrites
        // the file.
        changed = add_policy_v2_rules(grant_rules);
      }
    }
    std::string decision = "bridge_proposal_no_op";
    if (changed) {
      decision = request.target +
                 (operation == "remove" ? "_removed_via_bridge_proposal" : "_changed_via_bridge_proposal");
    }
    return Applied{changed, decision, recorded_name};
  };
  return plan;
}

}  // namespace

// --- The steps ----------------------------------------------------------------

std::shared_ptr<ProposalSteps> ProposalSteps::policy_change(PolicyChangeRequest request) {
  return std::shared_ptr<ProposalSteps>(
      new ProposalSteps([request = std::move(request)] { return plan_policy_change(request); }));
}

std::shared_ptr<ProposalSteps> ProposalSteps::rule_change(RuleChangeRequest request) {
  return std::shared_ptr<ProposalSteps>(
      new ProposalSteps([request = std::move(request)] { return plan_rule_change(request); }));
}

ProposalSteps::ProposalSteps(std::function<ProposalPlan()> planner) : planner_(std::move(planner)) {}

ProposalSteps::~ProposalSteps() = default;

bool ProposalSteps::claim_outcome() {
  std::lock_guard lock(mutex_);
  if (recorded_) return false;
  recorded_ = true;
  return true;
}

void ProposalSteps::prepare() {
  auto plan = std::make_shared<const ProposalPlan>(planner_());
  if (is_unattended()) {
    if (claim_outcome()) record(plan->proposal, "denied_unattended");
    log()->warn("Unattended session: denying a proposed config change without prompting");
    throw GateDeniedError(DENIED_UNATTENDED_CONFIG);
  }
  bool abandoned = false;
  {
    std::lock_guard lock(mutex_);
    plan_ = plan;
    abandoned = abandoned_;
  }
  if (abandoned) {
    if (claim_outcome()) record(plan->proposal, "cancelled");
    throw GateCancelledError();
  }
}

bool ProposalSteps::ask() const {
  std::shared_ptr<const ProposalPlan> plan;
  {
    std::lock_guard lock(mutex_);
    plan = plan_;
  }
  if (!plan) throw RuntimeError("A proposal was asked before it was prepared.");
  // Nobody waits for the answer any more.
  if (proposal_cancelled()) return false;
  try {
    return show_rule_confirmation_popup(plan->description + plan->covers, true);
  } catch (...) {
    // A registry closed under the dialog refuses it; that is the stop.
    if (proposal_cancelled()) return false;
    throw;
  }
}

bool ProposalSteps::ask_on_popup_pool() const {
  // The caller blocks on the future below, so `this` outlives the task.
  auto answer = popup_executor()->submit(bind_call_context([this, cancel = current_cancel_token()] {
    cancel_token_scope scope(cancel);
    return ask();
  }));
  const WorkerPool::WaitingScope waiting;
  return answer.get();
}

PolicyChangeResult ProposalSteps::finish(bool confirmed) {
  std::shared_ptr<const ProposalPlan> plan;
  {
    std::lock_guard lock(mutex_);
    plan = plan_;
  }
  if (!plan) throw RuntimeError("A proposal was finished before it was prepared.");
  if (!confirmed) {
    // A withdrawn dialog reads as declined; nobody declined it.
    if (proposal_cancelled()) {
      if (claim_outcome()) record(plan->proposal, "cancelled");
      throw GateCancelledError();
    }
    if (claim_outcome()) record(plan->proposal, "rejected");
    throw GateDeniedError(std::string(GATE_DENIED_BY_USER));
  }
  // Its caller went away and it was recorded so: nothing is written.
  if (!claim_outcome()) throw GateCancelledError();
  Applied applied;
  try {
    applied = plan->apply();
  } catch (const std::exception& error) {
    // The person said yes and the disk said no: both must hear which, and
    // neither may take it for a refusal.
    const std::string failure = rule_save_failure(error);
    record(plan->proposal, "error");
    log()->warn("Bridge-proposed {} confirmed but not saved: {}", plan->log_subject, error.what());
    raise_notice(std::string(RULE_SAVE_NOTICE),
                 "The auto-accept rule you confirmed was not saved: " + failure +
                     " The assistant was told so; once there is room, it can propose the rule again.",
                 current_principal().id);
    throw RefusalError("The person confirmed this change, but it could not be saved: " + failure +
                       " Tell the person; once they have made room, propose the change again.");
  }
  record(plan->proposal, applied.decision, applied.auto_accept_rule);
  log()->info("Bridge-proposed {} confirmed{}: {}", plan->log_subject,
              applied.changed ? " and applied" : " but was a no-op", plan->description);
  return {true, applied.changed, plan->description, plan->rule_ids};
}

void ProposalSteps::abandon() {
  std::shared_ptr<const ProposalPlan> plan;
  {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    plan = plan_;
  }
  // Before prepare has passed, prepare records it.
  if (plan && claim_outcome()) record(plan->proposal, "cancelled");
}

// --- The whole proposal on the calling thread ----------------------------------

PolicyChangeResult propose_policy_change(const PolicyChangeRequest& request) {
  const auto steps = ProposalSteps::policy_change(request);
  steps->prepare();
  return steps->finish(steps->ask_on_popup_pool());
}

RuleChangeResult propose_rule_change(const RuleChangeRequest& request) {
  const auto steps = ProposalSteps::rule_change(request);
  steps->prepare();
  const auto result = steps->finish(steps->ask_on_popup_pool());
  return {result.confirmed, result.changed, result.description};
}

// --- Preflight --------------------------------------------------------------

namespace detail {

PreflightVerdict preflight_auto_accept(const PreflightEngine& engine, const std::string& operation_key,
                                       const json& args, const std::string& my_email) {
  try {
    const auto rules = get_policy_v2_store_rules();
    const auto result = engine(rules ? *rules : RuleList{}, operation_key, args, my_email,
                               [](const std::string& operation, const std::optional<std::string>& file_key) {
                                 return is_temp_accepted(operation, file_key);
                               });
    return {result.verdict, result.matched_id, result.matched_id, result.reason};
  } catch (const std::exception& error) {
    log()->warn("Policy preflight raised for op={}: {}", literal_text(operation_key), error.what());
  } catch (...) {
    log()->warn("Policy preflight raised for op={}: unknown exception", literal_text(operation_key));
  }
  return {std::string(VERDICT_REQUIRES_REVIEW), {}, {}, {}};
}

}  // namespace detail

PreflightVerdict preflight_auto_accept(const std::string& operation_key, const json& args,
                                       const std::string& my_email, const std::string& tool) {
  return detail::preflight_auto_accept(
      [&tool](const std::vector<PolicyRule>& rules, std::string_view operation, const json& call_args,
              const std::string& email, const GraceWindowCheck& grace_window) {
        return preflight(rules, operation, call_args, email, grace_window, tool);
      },
      operation_key, args, my_email);
}

}  // namespace corvane::policy
