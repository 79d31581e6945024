// Which calls a rule admits. This is the one reading of a rule: the dialog
// that confirms it, the policy listing and its covered_tools, the evaluator
// and the preflight all ask here, so a rule never admits a call that its
// confirmation does not name, and a rule whose confirmation names nothing
// admits nothing.
//
// A rule admits a call in three steps, of which this file owns the first two:
// the call's tool (its operation key is one of the rule's, and a proposable
// scope of the rule's predicate governs the tool's verb); each effect the
// call carries beyond its verb (a forward sends mail at once), which the
// rule's confirmation must name; and then the rule's scope and conditions,
// which the evaluator checks. Everything here is pure and never throws.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/policy/outward_effects.hpp"
#include "corvane/policy/registry.hpp"
#include "corvane/policy/review_context.hpp"
#include "corvane/policy/store.hpp"

namespace corvane::policy {

// The verbs the rule admits, in risk order: each verb of its keys that a
// proposable scope of its predicate governs on that key (a scope leaves out
// keys whose calls lack the value it reads); every verb of its keys for a
// predicate that no scope proposes; and for an `always_allow` rule with
// conditions (an old condition rule, scoped by them) every verb of the keys
// where each of its conditions can both hold and fail, since on any other
// key it would admit every call or none. A rule the evaluator can never match (an unknown scope
// or condition) admits no verb.
std::vector<Verb> rule_verbs(const PolicyRule& rule);

// The registry tools the rule admits, ascending: each tool that carries one
// of its keys with one of rule_verbs.
std::vector<std::string> covered_tools(const PolicyRule& rule);

// Whether `tool` is one of covered_tools.
bool admits_tool(const PolicyRule& rule, std::string_view tool);

// The rule's keys through which it admits no tool, ascending.
std::vector<std::string> unadmitted_operations(const PolicyRule& rule);

// The effects the call carries, in enum order: read from the tool's
// arguments (a forward address; without a tool in the context, those of
// every tool that carries `operation`), and those its connector found in
// its content (ReviewContext::outward).
std::vector<CallEffect> call_effects(std::string_view operation, const ReviewContext& ctx);

// Whether the rule's confirmation names `effect` for `tool`, so that it
// admits a call of that tool carrying it. False for a tool it does not admit.
bool names_effect(const PolicyRule& rule, std::string_view tool, CallEffect effect);

// How far the rule admits a call, scope and conditions aside.
enum class CallAdmission {
  Admitted,
  // The rule holds none of the call's keys, or admits none of its tool's verb.
  NotItsTool,
  // The context names no tool, and the rule admits only some of the tools
  // that carry the key: the tool decides.
  SomeToolsOnly,
  // The call carries an effect that the rule's confirmation does not name.
  EffectNotNamed,
};

// The call is that of the context's tool; a context without a tool stands
// for every tool that carries `operation`, all of which the rule must admit.
CallAdmission call_admission(const PolicyRule& rule, std::string_view operation, const ReviewContext& ctx);

inline bool admits_call(const PolicyRule& rule, std::string_view operation, const ReviewContext& ctx) {
  return call_admission(rule, operation, ctx) == CallAdmission::Admitted;
}

// The effects the call's content may carry that its connector finds only
// when the call is made, and that would stop `rule` admitting it (all of
// them for a grace window: `rule` none). The preflight, which sees no
// content, cannot promise such a call passes.
std::vector<CallEffect> unseen_content_effects(std::string_view operation, const ReviewContext& ctx,
                                               const PolicyRule* rule);

// Whether a same-file grace window may admit the call: Allow once showed the
// person one call, so a repeat that carries an effect gets a card of its own.
bool grace_window_admits(std::string_view operation, const ReviewContext& ctx);

// Why a call carrying `effect` asks whatever the rules say, for the preflight.
std::string effect_reason(CallEffect effect);

// Why `rules` may not be proposed: the first that admits no tool, named by
// its sentence with what its scope governs. None when each admits a tool.
std::optional<std::string> admission_refusal(const std::vector<PolicyRule>& rules);

// What the start-up says of a stored rule that admits less than it holds:
// that it matches nothing, or the keys it allows nothing of. None when it
// admits something through every key.
std::optional<std::string> admission_notice(const PolicyRule& rule);

}  // namespace corvane::policy
