// The rule evaluator: which stored rule, if any, allows a gated call
// (find_matching_rule, evaluate), and what can be predicted from a call's
// arguments alone before anything is fetched (preflight). Every function here
// is pure over the rule list it is given, fails closed and never throws: an
// unknown scope or condition never matches, and a rule whose check fails with
// an error is skipped with a warning. The first matching rule in list order
// wins; rules have no priority and no deny effect.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/clock.hpp"
#include "corvane/policy/review_context.hpp"
#include "corvane/policy/store.hpp"

namespace corvane::policy {

// Answers whether the same-file grace window is open for (operation key,
// file key); the file key is none when the call names no eligible file.
using GraceWindowCheck =
    std::function<bool(const std::string& operation, const std::optional<std::string>& file_key)>;

// The id a grace-window acceptance is reported under.
inline constexpr std::string_view SESSION_TEMP_ACCEPT = "session_temp_accept";

// The operations whose Allow once arms a grace window, each with the argument
// that names the file: the Drive sandbox write keys less the ones whose
// writes are too broad to repeat unseen.
const std::map<std::string, std::string, std::less<>>& TEMP_ACCEPT_ELIGIBLE_OPERATIONS();

// The file a grace window for this call would cover: the text of the eligible
// operation's file argument; none when the key is not eligible or the
// argument is missing or empty.
std::optional<std::string> temp_accept_key(std::string_view operation, const ReviewContext& ctx);

// The first rule, in list order, that admits the call (admits_call: its tool,
// or every tool of the key when the context names none, and each effect it
// carries), whose scope matches the context and whose conditions all hold;
// none when no rule does.
std::optional<PolicyRule> find_matching_rule(const std::vector<PolicyRule>& rules, std::string_view operation,
                                             const ReviewContext& ctx, const Clock& clock);
std::optional<PolicyRule> find_matching_rule(const std::vector<PolicyRule>& rules, std::string_view operation,
                                             const ReviewContext& ctx);

struct Evaluation {
  bool allowed = false;
  // The matched rule's id, SESSION_TEMP_ACCEPT, or empty.
  std::string matched_id;
};

// A matching rule allows with its id; otherwise an open grace window for the
// call's file allows as SESSION_TEMP_ACCEPT; otherwise (false, "").
Evaluation evaluate(const std::vector<PolicyRule>& rules, std::string_view operation, const ReviewContext& ctx,
                    const GraceWindowCheck& grace_window = {});
Evaluation evaluate(const std::vector<PolicyRule>& rules, std::string_view operation, const ReviewContext& ctx,
                    const GraceWindowCheck& grace_window, const Clock& clock);

// Preflight verdicts.
inline constexpr std::string_view VERDICT_AUTO_ACCEPT = "auto_accept";
inline constexpr std::string_view VERDICT_REQUIRES_REVIEW = "requires_review";
inline constexpr std::string_view VERDICT_UNKNOWN = "unknown";

struct PreflightResult {
  std::string verdict;
  std::string matched_id;
  std::string reason;
};

// Predicts from the arguments alone: "auto_accept" when a grace window or a
// rule decidable from the arguments allows the call, "unknown" when some rule
// for the key depends on the fetched item (or, with no `tool` given, admits
// only some tools of the key), else "requires_review". `args` that is not a
// mapping reads as an empty one.
PreflightResult preflight(const std::vector<PolicyRule>& rules, std::string_view operation,
                          const nlohmann::json& args, const std::string& my_email = {},
                          const GraceWindowCheck& grace_window = {}, std::string_view tool = {});

struct ScopeSelector;
struct ConditionSelector;

namespace detail {
// The selector tables the evaluator consults. The real tables never fail on
// their own, so tests hand in selectors that do, to prove a failing rule is
// skipped rather than allowed.
struct SelectorLookup {
  const ScopeSelector* (*scope)(std::string_view predicate);
  const ConditionSelector* (*condition)(std::string_view name);
};
const SelectorLookup& default_selectors();

std::optional<PolicyRule> find_matching_rule(const SelectorLookup& selectors, const std::vector<PolicyRule>& rules,
                                             std::string_view operation, const ReviewContext& ctx,
                                             const Clock& clock);
PreflightResult preflight(const SelectorLookup& selectors, const std::vector<PolicyRule>& rules,
                          std::string_view operation, const nlohmann::json& args, const std::string& my_email,
                          const GraceWindowCheck& grace_window, std::string_view tool = {});
}  // namespace detail

}  // namespace corvane::policy
