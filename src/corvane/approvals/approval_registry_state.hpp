// Inside of PendingApprovalRegistry, shared by approvals.cpp (registration,
// answers, decisions, queries) and approval_sweeps.cpp (expiry, ledger lapse,
// re-evaluation, housekeeping). Not for use outside those two files.
//
// Every map and index below is guarded by `mutex`. Each approval's own fields
// are guarded by its own mutex, always taken after this one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "corvane/approvals/approvals.hpp"

namespace corvane {

struct ApprovalRegistryState : std::enable_shared_from_this<ApprovalRegistryState> {
  using Key = std::pair<std::string, std::string>;  // (principal id, dedupe key)
  using Deadline = std::pair<double, std::string>;  // (seconds since the epoch, approval id)

  struct Slot {
    ApprovalPtr approval;
    bool live = true;
    // Whether `by_key` points at this approval, and until when the key stands
    // (its pending lifetime while live, its ledger end once finalized).
    bool owns_key = false;
    double key_deadline = 0.0;
    std::optional<double> ledger_end;    // while in `ledger_by_end`
    std::optional<double> retain_until;  // while in `retained`
  };

  ApprovalRegistryState(ApprovalSettings settings, std::shared_ptr<const Clock> clock);

  const ApprovalSettings settings;
  const std::shared_ptr<const Clock> clock;

  mutable std::mutex mutex;
  // Set once by close(); read without the lock by waits that poll it.
  std::atomic<bool> closed{false};
  std::optional<std::string> base_url;
  std::unordered_map<std::string, Slot> by_id;
  std::map<Key, std::string> by_key;
  // Live approvals by pending expiry, and per owner.
  std::set<Deadline> live_by_expiry;
  std::unordered_map<std::string, std::unordered_set<std::string>> live_by_principal;
  // Key-owning approvals by the end of their key, so the stale-key cleanup
  // visits each lapsed key once instead of walking the whole key map.
  std::set<Deadline> key_deadlines;
  // Finalized approvals whose ledger entry still stands, by its end.
  std::set<Deadline> ledger_by_end;
  // Finished approvals kept only for status queries, by when they go.
  std::set<Deadline> retained;

  // The expiry timer: a thread waiting on `timer_wake` (with `mutex`) until
  // the next deadline, woken early by whatever may move that deadline.
  std::condition_variable timer_wake;
  bool timer_stopping = false;  // guarded by mutex
  std::thread timer;

  double now() const;
  // Stops the timer thread and joins it (unless called on it).
  void stop_timer();

  // Resolves the whole approval (the first decision wins); takes the lock.
  bool finalize(const std::string& approval_id, const std::string& decision, const std::string& rule_name,
                const std::optional<std::string>& content_digest);

  // --- With `mutex` held -----------------------------------------------
  ApprovalPtr create_locked(ApprovalKind kind, const std::string& principal_id, CardRequest call,
                            std::optional<std::string> dedupe_key, bool sensitive, double now);
  // Throws TooManyPendingApprovalsError when a new approval of the principal
  // would pass a cap.
  void check_caps_locked(const std::string& principal_id) const;
  // Approvals whose current step waits on a person: each holds a popup thread.
  std::size_t waiting_count_locked(const std::string* principal_id) const;

  void drop_key_locked(Slot& slot);
  void leave_live_locked(Slot& slot);
  void retain_locked(Slot& slot, double until);
  void remove_locked(const std::string& approval_id);
  // Drops key entries whose approval lapsed or whose ledger entry ended.
  void expire_stale_keys_locked(double now);
  // Drops finished approvals whose keeping time has passed.
  void prune_retained_locked(double now);
  // The first live expiry or ledger end, if any.
  std::optional<double> next_deadline_locked() const;
};

}  // namespace corvane
