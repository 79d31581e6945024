// Cost of finding the rule for one gated call as the rule list grows. The
// gate runs find_matching_rule on every gated call, so the cost must grow no
// worse than linearly with the number of rules. The context is a Gmail
// message read; the rules mix predicates and operation keys the way a real
// section does, with the only matching rule last, or none at all.
#include <benchmark/benchmark.h>

#include "corvane/policy/engine.hpp"

namespace {

using corvane::policy::PolicyRule;
using corvane::policy::ReviewContext;
using nlohmann::json;

PolicyRule rule(std::string predicate, json value, std::set<std::string> operations,
                corvane::policy::RuleConditions conditions = {}) {
  PolicyRule r{"", std::move(predicate), std::move(value), std::move(operations), std::move(conditions)};
  r.id = corvane::policy::rule_id_for_rule(r);
  return r;
}

// `count` rules, none of which allows the message read below, cycling
// through scopes that reach Gmail and rules on other services.
std::vector<PolicyRule> non_matching_rules(std::size_t count) {
  std::vector<PolicyRule> rules;
  rules.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 6) {
      case 0:
        rules.push_back(rule("trusted_sender_domain", {"vendor" + n + ".com", "other" + n + ".org"},
                             {"gmail.read_message", "gmail.read_thread"}));
        break;
      case 1:
        rules.push_back(rule("label_match", {"Project-" + n}, {"gmail.read_message", "gmail.archive_message"}));
        break;
      case 2:
        rules.push_back(rule("i_am_sender", nullptr, {"gmail.read_message"}));
        break;
      case 3:
        rules.push_back(rule("always_allow", nullptr, {"gmail.read_message"}, {{"older_than_days", 100000}}));
        break;
      case 4:
        rules.push_back(rule("approved_folder", {"folder" + n}, {"drive.read_file_contents", "sheets.read_values"}));
        break;
      default:
        rules.push_back(rule("approved_channel", {"C" + n}, {"slack.read_messages"}));
        break;
    }
  }
  return rules;
}

ReviewContext gmail_message() {
  return ReviewContext("gmail", "gmail_get_message", {{"message_id", "18c2f0a9b7e4d3c1"}},
                       {{"id", "18c2f0a9b7e4d3c1"},
                        {"sender", "Alice Example <alice@mail.partner.com>"},
                        {"recipients", {"me@corp.com", "team@corp.com"}},
                        {"labels", {"INBOX", "IMPORTANT", "CATEGORY_UPDATES"}},
                        {"subject", "Quarterly numbers"},
                        {"date", "Tue, 01 Jul 2025 10:00:00 +0000"},
                        {"attachments", json::array({{{"filename", "q3.xlsx"}}})}},
                       "me@corp.com", {}, corvane::policy::RawDataForm::Records);
}

void BM_FindMatchingRule_MatchLast(benchmark::State& state) {
  auto rules = non_matching_rules(static_cast<std::size_t>(state.range(0)) - 1);
  rules.push_back(rule("trusted_sender_domain", {"partner.com"}, {"gmail.read_message"}));
  const auto ctx = gmail_message();
  for (auto _ : state) {
    auto match = corvane::policy::find_matching_rule(rules, "gmail.read_message", ctx);
    if (!match) state.SkipWithError("the last rule should match");
    benchmark::DoNotOptimize(match);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_FindMatchingRule_MatchLast)->RangeMultiplier(10)->Range(10, 1000)->Complexity(benchmark::oN);

void BM_FindMatchingRule_NoMatch(benchmark::State& state) {
  const auto rules = non_matching_rules(static_cast<std::size_t>(state.range(0)));
  const auto ctx = gmail_message();
  for (auto _ : state) {
    auto match = corvane::policy::find_matching_rule(rules, "gmail.read_message", ctx);
    if (match) state.SkipWithError("no rule should match");
    benchmark::DoNotOptimize(match);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_FindMatchingRule_NoMatch)->RangeMultiplier(10)->Range(10, 1000)->Complexity(benchmark::oN);

}  // namespace
