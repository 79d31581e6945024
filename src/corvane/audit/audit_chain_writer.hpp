// The writing end of one audit logger's chain: it gives each entry its
// prev_hash and entry_hash, appends the entry's line to its week file, keeps
// the summary current and replaces the chain state now and then.
//
// Many threads record at once (the gate's workers, the meta-tools). They
// commit in groups: a recording thread that finds no one writing takes the
// turn and chains and writes everything queued so far, its own entry among
// them, with one write per week file, until its own entry is written; then
// it hands the turn to the oldest entry still queued. The others wait for
// their own entry or for the turn. One thread at a time extends the chain,
// in queue order, so the chain never interleaves and its order is the order
// of the lines; the file I/O happens outside every lock.
//
// The file calls themselves run on the writer's own file thread, which owns
// the week file and the chain's end: the thread whose turn it is waits for
// a batch under the stall limit of local files (file_io_thread.hpp), so a
// disk or network share that stopped answering holds no recording thread
// for good. A batch given up on stays with the file thread and may still be
// written later; until it ends nothing else is chained, and entries
// recorded meanwhile fail at once, so a late write can neither tear a line
// nor fork the chain. Failed entries are counted in a standing notice, as
// on a full disk; one written late is taken off that count.
//
// The week file stays open between entries (reopened when it was moved,
// removed or replaced). The chain state is replaced at most once per
// CHAIN_STATE_INTERVAL_SECONDS while entries are recorded, at close, and
// when the writer goes away; entries recorded after close replace it at once.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corvane/audit/audit_entry.hpp"
#include "corvane/audit/audit_summary.hpp"
#include "corvane/clock.hpp"

namespace corvane {

// While entries are recorded, the chain state is replaced at most this often.
inline constexpr double CHAIN_STATE_INTERVAL_SECONDS = 1.0;

class AuditChainWriter {
 public:
  // `last_hash` is where the chain goes on; `state_path` is the chain-state
  // file, written at once when `state_stale` (it does not name `last_hash`);
  // `summary` receives every entry written.
  AuditChainWriter(std::string key, std::string last_hash, std::filesystem::path state_path,
                   std::shared_ptr<AuditSummary> summary, std::shared_ptr<const Clock> clock,
                   bool state_stale = false);
  // Writes the chain state if entries were written since it was last written.
  ~AuditChainWriter();
  AuditChainWriter(const AuditChainWriter&) = delete;
  AuditChainWriter& operator=(const AuditChainWriter&) = delete;

  // Sets the entry's prev_hash and entry_hash and appends its line (`form`)
  // to `target`. Throws RuntimeError when the file cannot be appended; the
  // chain then does not advance.
  void append(const std::filesystem::path& target, const AuditChainForm& form, AuditEntry& entry);

  // Writes the chain state (now, or when the writer at work ends its turn).
  void close();

 private:
  class OpenWeekFile;
  struct Append;
  struct Chain;
  struct Batch;

  // Writes batches until `own` is written, then passes the turn on.
  void write_turn(Append& own);
  // Runs only where no other thread can: by the thread whose turn it is.
  void write_batch(const std::vector<std::shared_ptr<Append>>& batch);
  // Has the file thread replace the chain state; waits up to `wait` for it.
  void persist_chain_state(std::chrono::milliseconds wait = {});

  const std::string key_;
  const std::shared_ptr<Chain> chain_;

  // Guards the queue and whose turn it is.
  std::mutex mutex_;
  std::vector<std::shared_ptr<Append>> queue_;
  bool writing_ = false;
  std::atomic<bool> closed_ = false;
};

}  // namespace corvane
