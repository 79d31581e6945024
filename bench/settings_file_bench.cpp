// A large settings file, step by step, at three sizes (about 1.5, 6 and 15
// MB: 1,000, 4,000 and 10,000 rules of five long domains each, under the
// reader's 200,000 values): reading it, compiling
// its rules, the page's snapshot, and one save from the page. Each step's
// time per megabyte should stay the same across the sizes (linear), and the
// resident memory the read adds stays a small multiple of the file.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <nlohmann/json.hpp>
#include <string>

#include "corvane/policy/store.hpp"
#include "corvane/settings/settings_yaml.hpp"
#include "settings_install.hpp"

namespace corvane {
namespace {

policy::PolicyRule rule(int n) {
  nlohmann::json domains = nlohmann::json::array();
  for (int d = 0; d < 5; ++d) {
    // Four labels of about sixty characters: a name near the longest a domain may be.
    const std::string label(56, static_cast<char>('a' + d));
    domains.push_back("team-" + std::to_string(n) + "-" + label + "." + label + "." + label + ".example.com");
  }
  policy::PolicyRule rule{"", "approved_recipient_domain", domains,
                          {"gmail.create_draft", "gmail.reply_draft", "gmail.read_message"}, {}};
  rule.id = policy::rule_id_for_rule(rule);
  return rule;
}

// The settings file of `rules` rules.
class Install : public bench::SettingsInstall {
 public:
  explicit Install(int rules) : SettingsInstall(rules, rule) { open_controller(); }
};

Install& install_of(int rules) { return bench::install_of<Install>(rules); }

void set_megabytes(benchmark::State& state, const Install& install) {
  state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(install.config())) / 1e6;
}

void BM_ReadSettingsFile(benchmark::State& state) {
  Install& install = install_of(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(load_yaml_file(install.config()));
  set_megabytes(state, install);
  // What one read holds while it lives, against the file's size.
  malloc_trim(0);
  const auto before = mallinfo2().uordblks;
  const auto held = load_yaml_file(install.config());
  state.counters["held_MB"] = static_cast<double>(mallinfo2().uordblks - before) / 1e6;
}

void BM_CompileRules(benchmark::State& state) {
  Install& install = install_of(static_cast<int>(state.range(0)));
  const auto settings = load_yaml_file(install.config());
  for (auto _ : state) benchmark::DoNotOptimize(policy::compile_rules_from_config(settings));
  set_megabytes(state, install);
}

void BM_PageSnapshot(benchmark::State& state) {
  Install& install = install_of(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(install.controller().snapshot());
  set_megabytes(state, install);
}

void BM_SaveFromThePage(benchmark::State& state) {
  Install& install = install_of(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(install.controller().toggle_calendar_free_busy());
  set_megabytes(state, install);
}

#define SIZES Arg(1'000)->Arg(4'000)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(2)
BENCHMARK(BM_ReadSettingsFile)->SIZES;
BENCHMARK(BM_CompileRules)->SIZES;
BENCHMARK(BM_PageSnapshot)->SIZES;
BENCHMARK(BM_SaveFromThePage)->SIZES;

}  // namespace
}  // namespace corvane
