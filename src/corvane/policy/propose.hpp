// Always-allow proposals: the catalogue of scopes a card may offer
// (PROPOSABLE_SCOPES), the proposals for one gated call, their optional
// widenings, and the one routine through which every surface turns
// (scope, value, operation keys) into stored rules. A card proposal and a
// catalogue submission of the same scope, value and keys give equal rules.
//
// An entry is proposed only when its own selector (or condition) accepts the
// call with the value taken from that call, so a proposed rule always allows
// the item it was proposed from. Nothing here throws to its caller: an
// unknown tool, group or verb gives an empty result, and a selector that
// fails while confirming a candidate drops that candidate.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/policy/registry.hpp"
#include "corvane/policy/review_context.hpp"
#include "corvane/policy/store.hpp"

namespace corvane::policy {

// A value built for a call: a json value (null is the real "absent" value of
// a value-less scope), or NO_VALUE when the entry has no candidate at all.
using CandidateValue = std::optional<nlohmann::json>;
inline constexpr std::nullopt_t NO_VALUE = std::nullopt;

using ValueBuilder = CandidateValue (*)(const ReviewContext& ctx);

// One scope a card can offer. Entries live as long as the process.
struct ProposableScope {
  // The predicate, or for an entry with a condition "<scope type>/<name>".
  std::string id;
  std::string predicate;
  std::string scope_type;
  // In the sense of connector_of_operation.
  std::string connector;
  std::set<Verb> verbs;
  ValueBuilder value_of = nullptr;
  // The phrase of its Always allow button; empty for an unconditional scope.
  std::string hint;
  std::string widening_group;
  // Keys whose calls do not carry the value the entry reads.
  std::set<std::string> excludes;
  // Set only for the calendar entries that stand for a condition.
  std::optional<RuleCondition> condition;
  bool widenable = true;
};

// The 29 entries, in the order of the offers on a card.
const std::vector<ProposableScope>& PROPOSABLE_SCOPES();

struct ScopeGroup {
  std::string id;
  // Pointers into PROPOSABLE_SCOPES, in catalogue order.
  std::vector<const ProposableScope*> entries;
};

// The entries grouped by widening group, groups in the order of their first
// entry (23 groups).
const std::vector<ScopeGroup>& SCOPES_BY_GROUP();
// The group of an id; nullptr for an unknown group.
const ScopeGroup* find_scope_group(std::string_view group_id);

// The entry of an id; nullptr for an unknown id.
const ProposableScope* find_proposable_scope(std::string_view id);

// False only for the entries whose value is always absent.
bool scope_needs_value(const ProposableScope& entry);

// The keys the entry reaches for a verb: every registry key of its connector
// that carries the verb and that it does not exclude; empty when the verb is
// not one of its verbs.
std::set<std::string> operations_for(const ProposableScope& entry, Verb verb);

// (predicate, operation key)
using ScopePair = std::pair<std::string, std::string>;

// One optional widening of a proposal: the pairs it adds for one verb.
struct Widening {
  Verb verb = Verb::Read;
  std::set<ScopePair> pairs;

  // The keys of its pairs.
  std::set<std::string> operations() const;

  bool operator==(const Widening&) const = default;
};

// One Always-allow offer for one gated call. Its own rule covers exactly the
// gated key; anything wider is a Widening the surface passes in explicitly.
struct RuleProposal {
  // Never null; points into PROPOSABLE_SCOPES.
  const ProposableScope* scope = nullptr;
  nlohmann::json value;
  Verb verb = Verb::Read;
  std::string operation;
  std::vector<Widening> widenings;

  // The one pair (entry predicate, operation).
  std::set<ScopePair> pairs() const;
  // The one key.
  std::set<std::string> operations() const;
};

// The candidate value of an entry for a call: the built value when the
// entry's selector (or condition) accepts the call with it; NO_VALUE
// otherwise, also when the builder or the check fails.
CandidateValue candidate_value(const ProposableScope& entry, const ReviewContext& ctx) noexcept;

// The widenings of a proposal on `entry` for the gated `operation`: one per
// verb of the entry's group that adds a pair beyond the proposal's own, in
// risk order; none for an entry that is not widenable.
std::vector<Widening> widenings_for(const ProposableScope& entry, std::string_view operation);

// The proposals for a gated call, in catalogue order; empty for an unknown
// or auto tool and for a verb no entry of the tool's connector governs.
std::vector<RuleProposal> proposals_for(std::string_view tool, const ReviewContext& ctx) noexcept;

// The merged rules to store for a proposal and the widenings chosen with it.
std::vector<PolicyRule> rules_for_proposal(const RuleProposal& proposal,
                                           const std::vector<Widening>& widenings = {}) noexcept;

// The merged rules to store for a group, a value and verbs; empty for an
// unknown group or when no verb reaches a key.
std::vector<PolicyRule> rules_for_scope_group(std::string_view group_id, const nlohmann::json& value,
                                              const std::set<Verb>& verbs) noexcept;

}  // namespace corvane::policy
