// The daemon's one store of everything that waits on a person: gated calls'
// cards, confirmations and selection dialogs, and the short-lived ledger of
// decisions that a repeated identical call collects. One instance serves every
// principal; each approval's owner and the principal-keyed key map keep them
// apart (a foreign id reads as unknown; decisions never cross principals).
//
// Its lock guards only its maps and indexes; it is never held across a wait,
// a prompt, a rule evaluation or a callback. Expiry happens in the sweeps
// the gate runs at the start of each gated call and, once the daemon starts
// the expiry timer, on time: an approval or ledger entry whose lifetime ends
// is settled then, whether or not another call arrives. Finished approvals leave the maps once their ledger lifetime ends (expired
// ones and answered dialogs are kept that long for status queries), so memory
// stays bounded however long the daemon runs; expiry-ordered indexes keep
// registration from ever walking long-dead entries.
//
// Waits use the injected clock (approval_event.hpp); after moving a manual
// clock, call notify_clock_advanced() so hold-window waits see the new time.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane/approvals/approval_record.hpp"
#include "corvane/errors.hpp"

namespace corvane {

class Clock;

inline constexpr double DEFAULT_HOLD_WINDOW_SECONDS = 30.0;
inline constexpr double DEFAULT_PENDING_TTL_SECONDS = 900.0;
inline constexpr double DEFAULT_LEDGER_TTL_SECONDS = 300.0;
inline constexpr int DEFAULT_MAX_PENDING = 50;
inline constexpr int DEFAULT_MAX_PENDING_PER_PRINCIPAL = 20;
inline constexpr bool DEFAULT_ADAPTIVE_HOLD = true;

// The `web.approvals` settings.
struct ApprovalSettings {
  double hold_window = DEFAULT_HOLD_WINDOW_SECONDS;
  double pending_ttl = DEFAULT_PENDING_TTL_SECONDS;
  double ledger_ttl = DEFAULT_LEDGER_TTL_SECONDS;
  int max_pending = DEFAULT_MAX_PENDING;
  int max_pending_per_principal = DEFAULT_MAX_PENDING_PER_PRINCIPAL;
  std::optional<std::string> base_url;
  bool adaptive_hold = DEFAULT_ADAPTIVE_HOLD;
};

struct BatchOutcome {
  std::string id;
  std::string outcome;  // "unknown", "not_batchable", "applied" or "already_decided"
};

// Sizes of the maps, for monitoring and for tests that prove nothing leaks.
struct RegistryCounts {
  std::size_t approvals = 0;
  std::size_t keys = 0;
  std::size_t live = 0;
  std::size_t ledger_entries = 0;
};

// (accepted, rule) for an approval's operation key and policy input (null when
// the card carries none).
using ShouldAutoAccept =
    std::function<std::pair<bool, std::string>(const std::string& operation_key, const policy::ReviewContext* ctx)>;

using ApprovalPtr = std::shared_ptr<PendingApproval>;

// What one timed sweep settled: the approvals that expired and the ledger
// decisions that lapsed unused (pop_expired_events and
// pop_expired_ledger_events).
using ExpiryHandler = std::function<void(const std::vector<ApprovalPtr>& expired,
                                         const std::vector<ApprovalPtr>& lapsed)>;

// Raised by a registration after close(): the daemon is stopping.
class RegistryClosedError : public RuntimeError {
 public:
  RegistryClosedError() : RuntimeError("No approval can be registered: the daemon is stopping.") {}
};

class PendingApprovalRegistry {
 public:
  // Throws InvalidValueError for a negative time or a cap below one.
  explicit PendingApprovalRegistry(ApprovalSettings settings = {}, std::shared_ptr<const Clock> clock = nullptr);
  ~PendingApprovalRegistry();
  PendingApprovalRegistry(const PendingApprovalRegistry&) = delete;
  PendingApprovalRegistry& operator=(const PendingApprovalRegistry&) = delete;

  double hold_window() const;
  double pending_ttl() const;
  double ledger_ttl() const;
  int max_pending() const;
  int max_pending_per_principal() const;
  bool adaptive_hold() const;

  void set_base_url(std::optional<std::string> base_url);
  // "{base_url}/approvals/{id}" and "{base_url}/approvals"; none while no
  // (non-empty) base URL is set.
  std::optional<std::string> approval_url(const std::string& approval_id) const;
  std::optional<std::string> binder_url() const;

  // Joins the current principal's live card with the same dedupe key
  // (created false, never capped) or creates one. Throws
  // TooManyPendingApprovalsError when a cap is reached, and
  // RegistryClosedError after close().
  std::pair<ApprovalPtr, bool> register_or_coalesce(CardRequest request);
  // A new confirmation of the current principal; counts toward the caps like
  // a card, so a flood of proposals cannot hold every popup thread. Throws
  // as register_or_coalesce. `summary` and `preview` say what the dialog
  // asks, for the list row and its details.
  ApprovalPtr register_confirm(bool sensitive = false, std::string summary = {}, PreviewFields preview = {});

  // For good, as the daemon stops: releases every prompt still blocked on a
  // live approval (its step then reads as unanswered: a card as "deny", a
  // dialog as cancelled; later answers are refused) and refuses every
  // registration from now on. Decisions already made stay.
  void close();
  bool closed() const;

  void set_html(const std::string& approval_id, std::string html);

  // False for unknown or foreign ids (principal_id given) and answered steps.
  bool answer(const std::string& approval_id, const std::string& result, std::optional<int> chosen_index = std::nullopt,
              const std::optional<std::string>& principal_id = std::nullopt, const std::string& decided_via = {},
              const std::string& batch_id = {});
  std::vector<BatchOutcome> answer_batch(const std::vector<std::pair<std::string, std::string>>& items,
                                         const std::optional<std::string>& principal_id = std::nullopt,
                                         const std::string& decided_via = {}, const std::string& batch_id = {});

  // Resolves the whole approval; the first decision wins. A content digest,
  // when given, replaces the one recorded at registration.
  bool finalize(const std::string& approval_id, const std::string& decision, const std::string& rule_name = {},
                const std::optional<std::string>& content_digest = std::nullopt);

  // For a card whose prompt could not even be shown: resolves it as "deny",
  // waking whoever joined it, and forgets it without a ledger entry, so an
  // identical call later registers afresh. False for an unknown id.
  bool abandon(const std::string& approval_id);

  // The current principal's recorded decision for the key. When the entry
  // carries a content digest, `content_digest` must equal it, else none. A
  // "popup" entry is used up by the hit; a "review" entry serves every
  // identical call until its lifetime ends.
  std::optional<LedgerHit> consume_ledger(const std::string& dedupe_key,
                                          const std::optional<std::string>& content_digest = std::nullopt);
  // The decision of a finalized approval handed to a call that waited on it
  // within its hold window; counts against the ledger like consume_ledger.
  // None while the approval is not finalized.
  std::optional<LedgerHit> use_decision(PendingApproval& approval);

  // Blocks the calling worker thread (never the event loop) until the
  // approval is finalized or `timeout_seconds` pass on the clock.
  bool wait_async(const PendingApproval& approval, double timeout_seconds) const;
  // Wakes every wait to re-read a clock that was moved by hand.
  void notify_clock_advanced() const;

  bool has_other_live(const std::string& principal_id, const std::string& exclude_id) const;
  ApprovalPtr get(const std::string& approval_id, const std::optional<std::string>& principal_id = std::nullopt) const;
  // Approvals whose current step is unanswered, newest first.
  std::vector<ApprovalPtr> list_pending(const std::optional<std::string>& principal_id = std::nullopt) const;
  // "approved", "denied", "pending", "expired" or "unknown".
  std::string await_status(const std::string& approval_id,
                           const std::optional<std::string>& principal_id = std::nullopt) const;

  // Finalizes as "auto_accepted" the current principal's waiting cards that
  // the new rules accept; a throwing check skips that card only.
  std::vector<ApprovalPtr> reevaluate_all(const ShouldAutoAccept& should_auto_accept);

  // Live approvals past their lifetime become "expired"; returns them.
  std::vector<ApprovalPtr> pop_expired_events();
  // Drops lapsed ledger entries; returns those no call ever used.
  std::vector<ApprovalPtr> pop_expired_ledger_events();

  // Starts a thread that runs both sweeps whenever a live approval's
  // lifetime or a ledger entry's ends, and hands what they settled to
  // `handler` on that thread. Once only; close() and the destructor stop it.
  // A manual clock's waiter is woken by notify_clock_advanced().
  void start_expiry_timer(ExpiryHandler handler = {});

  RegistryCounts counts() const;

 private:
  std::shared_ptr<ApprovalRegistryState> state_;
};

}  // namespace corvane
