// Audit log throughput: entries recorded per second (one thread, and eight
// threads sharing one logger), the chain-state replace alone (now done at
// most once a second, and at stop), verify_chain over a 100,000-entry week
// file, opening a logger over such a week (filling its summary and checking
// the file's end), and what the pages ask (recent entries and rule usage)
// with 10 and with 100,000 entries in the week.
#include <benchmark/benchmark.h>

#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "corvane/audit/audit_log.hpp"
#include "corvane/audit/audit_entries.hpp"
#include "corvane/clock.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/files/secure_files.hpp"
#include "test_support.hpp"

namespace corvane {
namespace {

constexpr const char* WEEK = "2026-W07";
constexpr int VERIFY_ENTRIES = 100'000;

// Every fourth entry is an auto-accepted call released by one of ten rules.
AuditEntry make_entry(std::int64_t n) {
  AuditEntry e = testing::message_read_entry(WEEK);
  e.summary = "Read e-mail \"Quarterly plan " + std::to_string(n) + "\" from Zo\u00eb";
  e.sender = "zoe@example.com";
  e.decision = n % 4 == 0 ? "auto_accepted" : "approved";
  if (n % 4 == 0) e.rule_id = "r-rule" + std::to_string(n % 10);
  e.latency_seconds = 1.234;
  e.claude_reason = "The user asked for a summary of this thread.";
  return e;
}

void BM_RecordOneThread(benchmark::State& state) {
  testing::TempDir dir;
  AuditLogger logger(dir.path(), "dep", "cfg");
  std::int64_t n = 0;
  for (auto _ : state) logger.record(make_entry(n++));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordOneThread)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One logger shared by every benchmark thread; thread 0 builds and drops it,
// and the library starts the timed loop on all threads together.
std::unique_ptr<testing::TempDir> shared_dir;
std::unique_ptr<AuditLogger> shared_logger;

void BM_RecordSharedLogger(benchmark::State& state) {
  if (state.thread_index() == 0) {
    shared_dir = std::make_unique<testing::TempDir>();
    shared_logger = std::make_unique<AuditLogger>(shared_dir->path(), "dep", "cfg");
  }
  std::int64_t n = 0;
  for (auto _ : state) shared_logger->record(make_entry(n++));
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    const auto result = shared_logger->verify_chain(WEEK);
    if (!result.ok) state.SkipWithError("the shared chain broke");
    shared_logger.reset();
    shared_dir.reset();
  }
}
BENCHMARK(BM_RecordSharedLogger)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The chain-state replace on its own, as the logger does it: temporary file,
// rename, not forced to disk. It used to follow every entry.
void BM_ChainStateWrite(benchmark::State& state) {
  testing::TempDir dir;
  const std::string value = "{\"last_hash\": \"" + random_hex(32) + "\"}";
  for (auto _ : state) {
    atomic_write_text(dir.path() / ".audit_chain_state.json", value, DEFAULT_FILE_MODE, DEFAULT_DIR_MODE,
                      Durability::Unsynced);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChainStateWrite)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A directory with a chain key and one correctly chained week of `count`
// entries, written directly in the logger's own byte form (faster than
// recording them). No logger over it stays alive, so each one opened on it
// fills its summary from the file.
class WeekFixture {
 public:
  explicit WeekFixture(int count) {
    const std::string key = random_bytes(32);
    testing::write_file(dir_.path() / AUDIT_CHAIN_KEY_FILE, key);
    std::ofstream out(dir_.path() / (std::string(WEEK) + ".jsonl"), std::ios::binary);
    std::string prev(GENESIS_HASH);
    for (int i = 0; i < count; ++i) {
      AuditEntry e = make_entry(i);
      e.schema_version = CURRENT_SCHEMA_VERSION;
      e.event_id = random_hex(16);
      e.deployment_id = "dep";
      e.security_config_hash = "cfg";
      e.prev_hash = prev;
      e.entry_hash = hmac_sha256_hex(key, audit_canonical_text(e));
      prev = e.entry_hash;
      const std::string line = audit_entry_line(e);
      out << line;
      bytes_ += static_cast<std::int64_t>(line.size());
    }
  }
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::int64_t bytes() const { return bytes_; }

 private:
  testing::TempDir dir_;
  std::int64_t bytes_ = 0;
};

// One fixture per size for the whole run: the library calls a benchmark
// several times while it settles the iteration count.
const WeekFixture& week_of(int count) {
  static std::map<int, std::unique_ptr<WeekFixture>> fixtures;
  auto& fixture = fixtures[count];
  if (!fixture) fixture = std::make_unique<WeekFixture>(count);
  return *fixture;
}

// The week's clock: Wednesday of 2026-W07.
std::shared_ptr<const Clock> week_clock() {
  return std::make_shared<ManualClock>(
      0.0, std::chrono::sys_days{std::chrono::year{2026} / 2 / 11} + std::chrono::hours(12));
}

void BM_VerifyChain100k(benchmark::State& state) {
  const WeekFixture& fixture = week_of(VERIFY_ENTRIES);
  const AuditLogger logger(fixture.dir(), "dep", "cfg", nullptr, week_clock());
  for (auto _ : state) {
    const auto result = logger.verify_chain(WEEK);
    if (!result.ok || result.entries_checked != VERIFY_ENTRIES) {
      state.SkipWithError("verification of the generated chain failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * fixture.bytes());
  state.SetItemsProcessed(state.iterations() * VERIFY_ENTRIES);
}
BENCHMARK(BM_VerifyChain100k)->Unit(benchmark::kMillisecond);

// What a start costs with a 100,000-entry week: the summary filled from the
// file and the chain's end checked against the state.
void BM_OpenLogger100k(benchmark::State& state) {
  const WeekFixture& fixture = week_of(VERIFY_ENTRIES);
  for (auto _ : state) {
    const AuditLogger logger(fixture.dir(), "dep", "cfg", nullptr, week_clock());
    if (logger.recent_entries(1).empty()) {
      state.SkipWithError("the summary holds no entry");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * fixture.bytes());
}
BENCHMARK(BM_OpenLogger100k)->Unit(benchmark::kMillisecond);

// What each settings snapshot asks of the log, with 10 and with 100,000
// entries in the week: the same cost.
void BM_RecentEntriesAndRuleUsage(benchmark::State& state) {
  const WeekFixture& fixture = week_of(static_cast<int>(state.range(0)));
  const AuditLogger logger(fixture.dir(), "dep", "cfg", nullptr, week_clock());
  for (auto _ : state) {
    benchmark::DoNotOptimize(logger.recent_entries(20));
    benchmark::DoNotOptimize(logger.rule_usage());
  }
}
BENCHMARK(BM_RecentEntriesAndRuleUsage)->Arg(10)->Arg(VERIFY_ENTRIES)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvane
