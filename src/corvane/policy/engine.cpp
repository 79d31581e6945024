// Finding the rule that allows a call, and predicting it from arguments. The
// gate runs this on every gated call, so the loop does no more than one set
// lookup per rule that does not hold the operation key.
#include "corvane/policy/engine.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "corvane/logging/logging.hpp"
#include "corvane/policy/admission.hpp"
#include "corvane/policy/compat.hpp"
#include "corvane/policy/conditions.hpp"
#include "corvane/policy/registry.hpp"
#include "corvane/policy/scopes.hpp"
#include "corvane/policy/write_effects.hpp"

namespace corvane::policy {
namespace {

// Writes whose every repeat the person should see: they replace, move, add,
// rename or delete whole things rather than edit inside one file.
constexpr std::array<std::string_view, 7> TEMP_ACCEPT_EXCLUDED_OPERATIONS{
    "drive.move_file",   "drive.write_doc",     "drive.write_file",        "sheets.add_sheet",
    "drive.upload_file", "sheets.rename_sheet", "sheets.delete_dimensions"};

// The logger is looked up once, on first use, and kept in a function-local static, whose
// initialisation the language makes thread-safe. Callers get a reference, so no shared_ptr is
// copied per call.
const std::shared_ptr<spdlog::logger>& engine_logger() {
  static const auto logger = get_logger("corvane.policy");
  return logger;
}

// NoMatch and Error both keep the rule from allowing, but callers treat them apart:
// find_matching_rule logs an Error, and preflight counts the rule as undetermined.
enum class RuleOutcome { Match, NoMatch, Error };

// Matching steps 2 to 4 for one rule; `error` receives the exception text.
RuleOutcome check_rule(const detail::SelectorLookup& selectors, const PolicyRule& rule, const ReviewContext& ctx,
                       const Clock& clock, std::string& error) {
  // An unknown predicate is a plain NoMatch, so it leaves no warning in the log.
  const ScopeSelector* selector = selectors.scope(rule.predicate);
  if (selector == nullptr) return RuleOutcome::NoMatch;
  CheckResult scope = selector->check(rule.value, ctx);
  // Error is tested before holds(), since a failed check has to reach the caller as an error with
  // its text and not as an ordinary mismatch.
  if (scope.status == CheckStatus::Error) {
    error = std::move(scope.error);
    return RuleOutcome::Error;
  }
  if (!scope.holds()) return RuleOutcome::NoMatch;
  // Conditions are joined by AND and checked in stored order; the first that does not hold ends
  // the rule, so an error in a later one is not seen. A rule without conditions matches on its
  // scope alone.
  for (const auto& [name, value] : rule.conditions) {
    const ConditionSelector* condition = selectors.condition(name);
    if (condition == nullptr) return RuleOutcome::NoMatch;
    CheckResult held = condition->check(value, ctx, clock);
    if (held.status == CheckStatus::Error) {
      error = std::move(held.error);
      return RuleOutcome::Error;
    }
    if (!held.holds()) return RuleOutcome::NoMatch;
  }
  return RuleOutcome::Match;
}

// Whether the rule can be decided before anything is fetched.
bool is_args_only(const detail::SelectorLookup& selectors, const PolicyRule& rule) {
  // An unknown scope or condition counts as not decidable from arguments, so preflight lists the
  // rule as undetermined instead of running it. With no conditions, all_of is true and the scope
  // alone decides.
  const ScopeSelector* selector = selectors.scope(rule.predicate);
  if (selector == nullptr || selector->resolves_from != ResolvesFrom::Args) return false;
  return std::all_of(rule.conditions.begin(), rule.conditions.end(), [&](const RuleCondition& c) {
    const ConditionSelector* condition = selectors.condition(c.first);
    return condition != nullptr && condition->resolves_from == ResolvesFrom::Args;
  });
}

// Why a call that would pass still depends on what its content does.
std::string depends_on_content(const std::vector<CallEffect>& unseen, const std::string& of_them) {
  std::string phrases;
  // Two phrases A and B join as "A, or B"; the separator is added only once something precedes it.
  for (const CallEffect effect : unseen) phrases += (phrases.empty() ? "" : ", or ") + std::string(effect_phrase(effect));
  return "Depends on the call's content: one that " + phrases + " asks, and " + of_them + " of these.";
}

// The empty callback is ruled out first because calling an empty std::function throws. The
// callback may receive no file key, and whatever it throws reads as a closed window.
bool grace_window_open(const GraceWindowCheck& grace_window, const std::string& operation, const ReviewContext& ctx) {
  if (!grace_window || !grace_window_admits(operation, ctx)) return false;
  try {
    return grace_window(operation, temp_accept_key(operation, ctx));
  } catch (const std::exception& e) {
    engine_logger()->warn("Grace-window check failed: {}", e.what());
    return false;
  } catch (...) {
    return false;
  }
}

}  // namespace

const std::map<std::string, std::string, std::less<>>& TEMP_ACCEPT_ELIGIBLE_OPERATIONS() {
  // Built once from the Drive sandbox write targets, so a key added there becomes eligible here
  // unless it is also put in the excluded list.
  static const auto table = [] {
    std::map<std::string, std::string, std::less<>> out;
    for (const auto& [operation, rule] : DRIVE_SANDBOX_WRITE_TARGETS()) {
      if (std::find(TEMP_ACCEPT_EXCLUDED_OPERATIONS.begin(), TEMP_ACCEPT_EXCLUDED_OPERATIONS.end(), operation) !=
          TEMP_ACCEPT_EXCLUDED_OPERATIONS.end()) {
        continue;
      }
      // rfind with position 0 is a prefix test: a key starting with "sheets." names its file in
      // "spreadsheet_id", any other in "file_id".
      out.emplace(operation, operation.rfind("sheets.", 0) == 0 ? "spreadsheet_id" : "file_id");
    }
    return out;
  }();
  return table;
}

std::optional<std::string> temp_accept_key(std::string_view operation, const ReviewContext& ctx) {
  const auto& table = TEMP_ACCEPT_ELIGIBLE_OPERATIONS();
  auto it = table.find(operation);
  if (it == table.end()) return std::nullopt;
  std::string key = ctx.arg_text(it->second);
  // Empty text must not become a key, or calls that name no file would all share one window.
  if (key.empty()) return std::nullopt;
  return key;
}

namespace detail {

const SelectorLookup& default_selectors() {
  static const SelectorLookup lookup{&find_scope_selector, &find_condition};
  return lookup;
}

std::optional<PolicyRule> find_matching_rule(const SelectorLookup& selectors, const std::vector<PolicyRule>& rules,
                                             std::string_view operation, const ReviewContext& ctx,
                                             const Clock& clock) {
  // Two levels of try: the inner one confines a throwing check to its own rule, so later rules
  // still get their turn, while the outer one catches the rest, such as a throw from admits_call,
  // and ends the search with no match.
  try {
    for (const auto& rule : rules) {
      // What the call does first: the tool, and each effect beyond its verb.
      if (!admits_call(rule, operation, ctx)) continue;
      std::string error;
      RuleOutcome outcome = RuleOutcome::NoMatch;
      try {
        outcome = check_rule(selectors, rule, ctx, clock, error);
      } catch (const std::exception& e) {
        outcome = RuleOutcome::Error;
        error = e.what();
      }
      // Returns a copy, so the result does not depend on the caller's list staying alive. Later
      // rules are not looked at.
      if (outcome == RuleOutcome::Match) return rule;
      if (outcome == RuleOutcome::Error) {
        engine_logger()->warn("Rule '{}' evaluation error: {}", rule.id, error);
      }
    }
  } catch (...) {
    // Fail closed: whatever went wrong, nothing is allowed by a rule.
  }
  return std::nullopt;
}

}  // namespace detail

std::optional<PolicyRule> find_matching_rule(const std::vector<PolicyRule>& rules, std::string_view operation,
                                             const ReviewContext& ctx, const Clock& clock) {
  return detail::find_matching_rule(detail::default_selectors(), rules, operation, ctx, clock);
}

std::optional<PolicyRule> find_matching_rule(const std::vector<PolicyRule>& rules, std::string_view operation,
                                             const ReviewContext& ctx) {
  return find_matching_rule(rules, operation, ctx, *system_clock());
}

Evaluation evaluate(const std::vector<PolicyRule>& rules, std::string_view operation, const ReviewContext& ctx,
                    const GraceWindowCheck& grace_window, const Clock& clock) {
  try {
    // Rules come before the window, so a call covered by both is reported under the rule's id.
    if (auto rule = find_matching_rule(rules, operation, ctx, clock)) return {true, rule->id};
    if (grace_window_open(grace_window, std::string(operation), ctx)) {
      return {true, std::string(SESSION_TEMP_ACCEPT)};
    }
  } catch (...) {
  }
  return {false, ""};
}

Evaluation evaluate(const std::vector<PolicyRule>& rules, std::string_view operation, const ReviewContext& ctx,
                    const GraceWindowCheck& grace_window) {
  return evaluate(rules, operation, ctx, grace_window, *system_clock());
}

namespace detail {

PreflightResult preflight(const SelectorLookup& selectors, const std::vector<PolicyRule>& rules,
                          std::string_view operation, const nlohmann::json& args, const std::string& my_email,
                          const GraceWindowCheck& grace_window, std::string_view tool) {
  try {
    const std::string op(operation);
    // The context has no connector and null item data, because nothing has been fetched; arguments
    // that are not an object become an empty one.
    const ReviewContext ctx("", std::string(tool), args.is_object() ? args : nlohmann::json::object(), nullptr,
                            my_email);
    // The window is asked before the rules here, the reverse of evaluate, so a call covered by
    // both is reported as SESSION_TEMP_ACCEPT.
    if (grace_window_open(grace_window, op, ctx)) {
      // An open window is not enough for a promise: if the content could still carry effects the
      // arguments do not show, the verdict drops from auto_accept to unknown.
      if (const auto unseen = unseen_content_effects(op, ctx, nullptr); !unseen.empty()) {
        return {std::string(VERDICT_UNKNOWN), "", depends_on_content(unseen, "an open grace window admits none")};
      }
      return {std::string(VERDICT_AUTO_ACCEPT), std::string(SESSION_TEMP_ACCEPT),
              "Matched an active same-file temp-accept grace window."};
    }
    // A set, so the ids in the reason come out sorted and without repeats: "b" then "a" reads "a,
    // b".
    std::set<std::string> undetermined;
    // Tells "no rule for this operation" from "rules exist but none matches" once the loop ends.
    bool any_rule = false;
    std::optional<CallEffect> unnamed_effect;
    const auto& clock = *system_clock();
    for (const auto& rule : rules) {
      // Inside this switch, continue moves on to the next rule, while break only leaves the switch
      // and lets an admitted rule go on to its check.
      switch (call_admission(rule, operation, ctx)) {
        case CallAdmission::NotItsTool:
          continue;
        case CallAdmission::SomeToolsOnly:
          // Without the tool the call cannot be told from one the rule does
          // not admit.
          any_rule = true;
          undetermined.insert(rule.id);
          continue;
        case CallAdmission::EffectNotNamed:
          any_rule = true;
          // The effects depend on the call and not on the rule, so the first is kept and later
          // rules need not look again.
          if (!unnamed_effect) unnamed_effect = call_effects(operation, ctx).front();
          continue;
        case CallAdmission::Admitted:
          break;
      }
      any_rule = true;
      // Such a rule is not run, since its check would judge item data that this context does not
      // have.
      if (!is_args_only(selectors, rule)) {
        undetermined.insert(rule.id);
        continue;
      }
      std::string error;
      // Starts as Error so that a throw, swallowed below, leaves the rule undetermined rather than
      // unmatched.
      RuleOutcome outcome = RuleOutcome::Error;
      try {
        outcome = check_rule(selectors, rule, ctx, clock, error);
      } catch (...) {
      }
      // One match settles the verdict even if earlier rules were undetermined, since no rule can
      // deny: with the first undecided and the second matching, the second's id is returned.
      if (outcome == RuleOutcome::Match) {
        if (const auto unseen = unseen_content_effects(op, ctx, &rule); !unseen.empty()) {
          return {std::string(VERDICT_UNKNOWN), "",
                  depends_on_content(unseen, "rule '" + rule.id + "' admits none")};
        }
        return {std::string(VERDICT_AUTO_ACCEPT), rule.id, "Matched args-only rule '" + rule.id + "'."};
      }
      if (outcome == RuleOutcome::Error) undetermined.insert(rule.id);
    }
    // Reached with an empty list or when every rule was NotItsTool.
    if (!any_rule) {
      return {std::string(VERDICT_REQUIRES_REVIEW), "", "No auto-accept rule is configured for this operation."};
    }
    // Undetermined rules outrank those that failed to match, because one of them may still allow
    // the call once the item is fetched.
    if (!undetermined.empty()) {
      std::string ids;
      for (const auto& id : undetermined) ids += (ids.empty() ? "" : ", ") + id;
      return {std::string(VERDICT_UNKNOWN), "",
              "Depends on the fetched item's data, not just this call's arguments (rule(s): " + ids + ")."};
    }
    // With nothing left undetermined, an effect that kept a rule from admitting the call gives a
    // more exact reason than the general one below.
    if (unnamed_effect) return {std::string(VERDICT_REQUIRES_REVIEW), "", std::string(effect_reason(*unnamed_effect))};
    return {std::string(VERDICT_REQUIRES_REVIEW), "", "No configured rule matches these arguments."};
  } catch (...) {
    // Fail closed: a preflight that cannot finish promises nothing.
    return {std::string(VERDICT_UNKNOWN), "", "The auto-accept rules could not be evaluated for these arguments."};
  }
}

}  // namespace detail

PreflightResult preflight(const std::vector<PolicyRule>& rules, std::string_view operation,
                          const nlohmann::json& args, const std::string& my_email,
                          const GraceWindowCheck& grace_window, std::string_view tool) {
  return detail::preflight(detail::default_selectors(), rules, operation, args, my_email, grace_window, tool);
}

}  // namespace corvane::policy
