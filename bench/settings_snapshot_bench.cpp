// The settings snapshot as the event loop builds it for GET /settings and
// for each state-stream build: the controller's snapshot with the connector
// icons, serialised as the stream's frame, beside a daemon's live audit
// logger over a week of 10 and of 100,000 entries (ten rules, every fourth
// entry auto-accepted by one of them). The two sizes should cost the same.
#include <benchmark/benchmark.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "corvane/audit/audit_log.hpp"
#include "corvane/clock.hpp"
#include "corvane/install/paths.hpp"
#include "corvane/policy/store.hpp"
#include "corvane/web/http/state_stream.hpp"
#include "corvane/web/settings/settings_controller.hpp"
#include "corvane/web/settings/settings_routes.hpp"
#include "settings_install.hpp"

namespace corvane {
namespace {

constexpr int RULES = 10;

policy::PolicyRule rule(int n) {
  policy::PolicyRule rule{"", "trusted_sender_domain", nlohmann::json("example" + std::to_string(n) + ".com"),
                          {"gmail.read_message"}, {}};
  rule.id = policy::rule_id_for_rule(rule);
  return rule;
}

// The settings file of RULES rules, the daemon's logger over a filled week
// (kept alive: the snapshot reads its summary), and the controller.
class Install : public bench::SettingsInstall {
 public:
  explicit Install(int entries) : SettingsInstall(RULES, rule) {
    logger_ = std::make_shared<AuditLogger>(authority_dir() / "logs" / "audit", "bench-deployment", "bench-config");
    for (int n = 0; n < entries; ++n) {
      const auto now = system_clock()->now();
      AuditEntry e;
      e.timestamp = iso_utc_timestamp(now);
      e.week = iso_week_label(now);
      e.request_id = "0123456789ab";
      e.connector = "gmail";
      e.tool = "gmail_get_message";
      e.tool_name = "Read message";
      e.summary = "Read e-mail \"Quarterly plan " + std::to_string(n) + "\"";
      e.sender = "zoe@example.com";
      e.decision = n % 4 == 0 ? "auto_accepted" : "approved";
      if (n % 4 == 0) e.rule_id = rules()[static_cast<std::size_t>(n / 4 % RULES)].id;
      e.latency_seconds = 1.234;
      logger_->record(std::move(e));
    }
    open_controller();
  }

 private:
  std::shared_ptr<AuditLogger> logger_;
};

void BM_SettingsSnapshot(benchmark::State& state) {
  Install& install = bench::install_of<Install>(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string frame = web::event_frame("settings", web::settings_snapshot_with_icons(install.controller()));
    bytes = frame.size();
    benchmark::DoNotOptimize(frame.data());
  }
  state.counters["frame_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SettingsSnapshot)->Arg(10)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane
