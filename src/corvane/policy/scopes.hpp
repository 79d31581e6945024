// The scope selectors: for a rule's predicate and value, whether a call's item
// lies inside the rule's scope. Selectors are pure functions of the rule value
// and the ReviewContext and keep no state.
//
// Who catches: the raw tests (`ScopeSelector::matches`) are written to read
// every input type-checked and fail closed, but may still throw on the
// unexpected (allocation, a parser fault). `ScopeSelector::check`,
// `check_scope` and `scope_matches` are the guarded entry points: they never
// throw and report an exception as CheckStatus::Error with its text. The
// evaluator uses them and decides itself whether to log.
//
// What the selectors read is a contract with the connectors: the call's
// policy inputs (`args`) and the fields of the fetched record. Beyond the
// fields of each review record, the own-DM scopes (`dm_with_myself`,
// `send_to_myself`) need the Slack record to say whose DM it is: the send
// mapping, or every message of a read, carries `dm_user_id` (the other
// member of the one-to-one conversation, as the service reports it) and
// `my_user_id` (the person's own user id). They match only when both are
// present and equal; a "D" channel id alone is any DM, not the person's own.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/policy/review_context.hpp"

namespace corvane::policy {

// `Identity` when a value names specific resources, `Attribute` when the scope
// is a property that selects a set.
enum class ScopeKind { Identity, Attribute };

std::string_view to_string(ScopeKind kind);        // "identity", "attribute"
std::string_view to_string(ResolvesFrom from);     // "args", "fetched"

// A raw scope test: (rule value, context) -> inside the scope?
using ScopeTest = bool (*)(const nlohmann::json& value, const ReviewContext& ctx);

// What a rule value names. A domain value never covers a public suffix: the
// guarded check reads a rule without such values, and a rule writer refuses
// them (rule_value_refusal).
enum class ValueKind { other, domain };

struct ScopeSelector {
  std::string_view predicate;
  // connector "." noun; `always_allow` carries "<connector>.anything".
  std::string_view scope_type;
  // The second scope type of `label_name_allowlist` ("contacts.label");
  // empty for every other selector.
  std::string_view second_scope_type;
  ScopeKind kind = ScopeKind::Attribute;
  ResolvesFrom resolves_from = ResolvesFrom::Args;
  ScopeTest matches = nullptr;
  ValueKind value_kind = ValueKind::other;

  // The guarded test: Holds or Fails, or Error with the exception text. A
  // domain value that is a public suffix takes no part in it.
  CheckResult check(const nlohmann::json& value, const ReviewContext& ctx) const noexcept;
};

// The 35 original predicates, in table order.
std::span<const ScopeSelector> SCOPE_SELECTORS();
// The 4 further predicates (`drive.file`, `apps_script.project`,
// `gmail.anything`, `slack.anything`).
std::span<const ScopeSelector> NEW_SCOPE_SELECTORS();

// The selector of a predicate, looked up in SCOPE_SELECTORS and then in
// NEW_SCOPE_SELECTORS; nullptr for an unknown predicate. The selector lives
// as long as the process.
const ScopeSelector* find_scope_selector(std::string_view predicate);

// True when the predicate names a selector of either table.
bool is_known_scope(std::string_view predicate);

// Guarded check by predicate: Unknown for an unknown predicate, else as
// ScopeSelector::check. Never throws.
CheckResult check_scope(std::string_view predicate, const nlohmann::json& value,
                        const ReviewContext& ctx) noexcept;

// True only when the check holds; unknown predicates and errors are false.
bool scope_matches(std::string_view predicate, const nlohmann::json& value,
                   const ReviewContext& ctx) noexcept;

// The keys the channel, space and project scopes compare, shared with the
// proposal builders so that both read a call alike. Each falls back to a
// second input only when the first is absent or empty; a first input of
// another type throws WrongTypeError (the rule is skipped, no proposal made).
// The channel argument `channel_id`, else `channel`.
std::string slack_channel_key(const ReviewContext& ctx);
// The argument `space_key`, else the `space_key` text of a mapping record.
std::string confluence_space_key(const ReviewContext& ctx);
// The argument `project_key`, else the part of `issue_key` before its first
// "-" when it has one.
std::string jira_project_key(const ReviewContext& ctx);

// The rule value as its list of values: a list as its elements, null as no
// values, any other value as a list of that one value.
std::vector<nlohmann::json> rule_values(const nlohmann::json& value);

// Why a rule of `predicate` may not hold `value`, one sentence naming the
// value: a domain value that is a public suffix. None when it may, and for
// an unknown predicate.
std::optional<std::string> rule_value_refusal(std::string_view predicate, const nlohmann::json& value);

}  // namespace corvane::policy
