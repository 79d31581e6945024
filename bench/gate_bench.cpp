// The gate's own cost for a call that an auto-accept rule releases: the
// personal-data scan of the card text, rule evaluation and the audit append.
// No prompt and no service I/O take part.
#include <benchmark/benchmark.h>

#include <memory>

#include "corvane/audit/audit_log.hpp"
#include "corvane/privacy/pii_detector.hpp"
#include "corvane/policy/auto_accept.hpp"
#include "corvane/policy/gate.hpp"
#include "corvane/policy/gate_requests.hpp"
#include "corvane/policy/store.hpp"
#include "test_support.hpp"

namespace corvane::policy {
namespace {

void BM_GatedCallAutoAccepted(benchmark::State& state) {
  testing::TempDir dir;
  reset_audit_loggers();
  init_audit_logger(dir.path() / "audit");
  auto clock = std::make_shared<ManualClock>();
  auto_accept_registry().set(std::make_shared<AutoAcceptState>(clock));
  init_config_path(dir.path() / "config" / "settings.yaml");
  set_policy_v2_store_rules({testing::make_rule("trusted_sender_domain", {"partner.com"}, {"gmail.read_message"})});
  init_pii_detection(true);
  const GateRequest request = testing::read_request(
      "Hi team, the quarterly plan is attached. Numbers are up 4% on last quarter; "
      "please review the budget lines before Thursday's meeting. Thanks, Alice");
  const GateRuntime runtime{clock, nullptr};
  for (auto _ : state) {
    benchmark::DoNotOptimize(gated_call(request, runtime));
  }
  state.SetItemsProcessed(state.iterations());
  reset_audit_loggers();
}
BENCHMARK(BM_GatedCallAutoAccepted)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvane::policy
