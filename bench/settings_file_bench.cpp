// A large settings file, step by step, at three sizes (about 1.5, 6 and 15
// MB: 1,000, 4,000 and 10,000 rules of five long domains each, under the
// reader's 200,000 values): reading it, compiling
// its rules, the page's snapshot, and one save from the page. Each step's
// time per megabyte should stay the same across the sizes (linear), and the
// resident memory the read adds stays a small multiple of the file.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "corvane/connector_model/connector_host.hpp"
#include "corvane/install/paths.hpp"
#include "corvane/platform.hpp"
#include "corvane/policy/auto_accept.hpp"
#include "corvane/policy/store.hpp"
#include "corvane/install/privilege_separation.hpp"
#include "corvane/settings/settings_yaml.hpp"
#include "corvane/web/settings/settings_controller.hpp"
#include "test_support.hpp"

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

class Install {
 public:
  explicit Install(int rules) {
    set_bundled_override(true);
    reset_cache();
    std::vector<policy::PolicyRule> list;
    for (int n = 0; n < rules; ++n) list.push_back(rule(n));
    config_ = authority_dir() / "config" / "settings.yaml";
    nlohmann::ordered_json settings = nlohmann::ordered_json::object();
    settings["auto_accept"] = policy::rules_to_config(list);
    settings["migrated_to_policy_v2"] = true;
    testing::write_file(config_, dump_yaml(settings));
    policy::init_config_path(config_);
    web::SettingsControllerOptions options;
    options.config_path = config_;
    options.connector_host = &host_;
    controller_ = web::SettingsController::create(std::move(options));
  }

  const std::filesystem::path& config() const { return config_; }
  web::SettingsController& controller() { return *controller_; }

 private:
  testing::TempDir home_;
  testing::ScopedEnv home_env_{"HOME", home_.path().string()};
  testing::ScopedEnv system_env_{"CORVANE_SYSTEM_ROOT", std::nullopt};
  ConnectorHost host_;
  std::filesystem::path config_;
  std::shared_ptr<web::SettingsController> controller_;
};

Install& install_of(int rules) {
  static std::map<int, std::unique_ptr<Install>> installs;
  auto& install = installs[rules];
  if (!install) install = std::make_unique<Install>(rules);
  return *install;
}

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
