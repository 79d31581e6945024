// The rule conditions: tests checked after a rule's scope matched, every one
// of which must hold (old enough, no attachment, no outside attendee, ...).
// They can only turn a match into a non-match.
//
// Who catches: as for scopes (scopes.hpp). The raw tests read inputs
// type-checked and fail closed; `ConditionSelector::check` and
// `check_condition` never throw and report an exception as
// CheckStatus::Error with its text.
//
// Time: the three date conditions compare with the clock they are given; the
// overloads without one use the system clock.
#pragma once

#include <nlohmann/json.hpp>

#include <span>
#include <string_view>

#include "corvane/clock.hpp"
#include "corvane/policy/review_context.hpp"

namespace corvane::policy {

// A raw condition test: (condition value, context, clock) -> holds?
using ConditionTest = bool (*)(const nlohmann::json& value, const ReviewContext& ctx,
                               const Clock& clock);

struct ConditionSelector {
  std::string_view name;
  ResolvesFrom resolves_from = ResolvesFrom::Fetched;
  ConditionTest holds = nullptr;
  // The old rule names this condition takes the place of.
  std::span<const std::string_view> replaces;
  // The operation keys whose calls carry what the test reads (a mail date,
  // an attachment, an attendee, a visibility, contact details, a thread),
  // so that it can both hold and fail on them. On any other key it passes
  // every call or none, whatever the call carries.
  std::span<const std::string_view> carried_by = {};

  // The guarded test: Holds or Fails, or Error with the exception text.
  CheckResult check(const nlohmann::json& value, const ReviewContext& ctx,
                    const Clock& clock) const noexcept;
  CheckResult check(const nlohmann::json& value, const ReviewContext& ctx) const noexcept;
};

// The ten conditions, in table order.
std::span<const ConditionSelector> CONDITION_SELECTORS();

// The selector of a condition name; nullptr for an unknown name (a rule with
// an unknown condition never matches). Lives as long as the process.
const ConditionSelector* find_condition(std::string_view name);

// The first condition, in table order, that replaces an old rule name;
// nullptr when none does.
const ConditionSelector* condition_for_predicate(std::string_view old_name);

// Whether the condition says something about a call of `operation`: it
// can both hold and fail there. False where it passes every such call (a
// rule scoped by it alone would admit every call of the key) or none (the
// rule would name a key it never admits). True for an unknown name, which
// never holds and is refused as unknown.
bool condition_narrows(std::string_view name, std::string_view operation) noexcept;

// Whether the condition passes a call of `operation` that carries nothing
// it reads: on a key it says nothing about, whether it passes every call
// or none. False for an unknown name.
bool condition_passes_unread(std::string_view name, std::string_view operation) noexcept;

// Guarded check by name: Unknown for an unknown name. Never throws.
CheckResult check_condition(std::string_view name, const nlohmann::json& value,
                            const ReviewContext& ctx, const Clock& clock) noexcept;
CheckResult check_condition(std::string_view name, const nlohmann::json& value,
                            const ReviewContext& ctx) noexcept;

// True only when the check holds.
bool condition_holds(std::string_view name, const nlohmann::json& value,
                     const ReviewContext& ctx, const Clock& clock) noexcept;
bool condition_holds(std::string_view name, const nlohmann::json& value,
                     const ReviewContext& ctx) noexcept;

}  // namespace corvane::policy
