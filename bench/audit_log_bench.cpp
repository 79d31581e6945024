// Audit log throughput: entries recorded per second (one thread, and eight
// threads sharing one logger), the chain-state write alone (to see how much
// of a record it costs), and verify_chain over a 100,000-entry week file.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "corvane/audit/audit_log.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/secure_files.hpp"
#include "test_support.hpp"

namespace corvane {
namespace {

constexpr const char* WEEK = "2026-W07";
constexpr int VERIFY_ENTRIES = 100'000;

AuditEntry make_entry(std::int64_t n) {
  AuditEntry e;
  e.timestamp = "2026-02-11T12:00:00.000000+00:00";
  e.week = WEEK;
  e.request_id = "0123456789ab";
  e.connector = "gmail";
  e.tool = "gmail_get_message";
  e.tool_name = "Read message";
  e.summary = "Read e-mail \"Quarterly plan " + std::to_string(n) + "\" from Zo\u00eb";
  e.sender = "zoe@example.com";
  e.decision = "approved";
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

// The per-entry state rewrite on its own: temporary file, fsync, rename,
// directory fsync.
void BM_ChainStateWrite(benchmark::State& state) {
  testing::TempDir dir;
  nlohmann::ordered_json value = {{"last_hash", random_hex(32)}};
  for (auto _ : state) atomic_write_json(dir.path() / ".audit_chain_state.json", value);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChainStateWrite)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Writes a correctly chained week file directly (recording 100,000 entries
// would spend minutes in fsync), in the logger's own byte form and key.
class VerifyFixture {
 public:
  VerifyFixture() {
    logger_ = std::make_unique<AuditLogger>(dir_.path(), "dep", "cfg");
    const std::string key = testing::read_file(dir_.path() / AUDIT_CHAIN_KEY_FILE);
    std::ofstream out(dir_.path() / (std::string(WEEK) + ".jsonl"), std::ios::binary);
    std::string prev(GENESIS_HASH);
    for (int i = 0; i < VERIFY_ENTRIES; ++i) {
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
  const AuditLogger& logger() const { return *logger_; }
  std::int64_t bytes() const { return bytes_; }

 private:
  testing::TempDir dir_;
  std::unique_ptr<AuditLogger> logger_;
  std::int64_t bytes_ = 0;
};

void BM_VerifyChain100k(benchmark::State& state) {
  static const VerifyFixture fixture;
  for (auto _ : state) {
    const auto result = fixture.logger().verify_chain(WEEK);
    if (!result.ok || result.entries_checked != VERIFY_ENTRIES) {
      state.SkipWithError("verification of the generated chain failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * fixture.bytes());
  state.SetItemsProcessed(state.iterations() * VERIFY_ENTRIES);
}
BENCHMARK(BM_VerifyChain100k)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane
