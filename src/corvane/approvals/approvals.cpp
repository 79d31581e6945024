// The approval registry's front: settings and links, registration with its
// caps, answers (single and batch), finalizing, the decision ledger and the
// read-only queries. Expiry, ledger lapse and rule re-evaluation live in
// approval_sweeps.cpp.
#include "corvane/approvals/approvals.hpp"

#include <algorithm>
#include <cmath>

#include "corvane/approvals/approval_registry_state.hpp"
#include "corvane/clock.hpp"
#include "corvane/errors.hpp"
#include "corvane/call/principal.hpp"

namespace corvane {
namespace {

// Runs before any state exists, so a bad setting stops construction instead of surfacing in a
// later wait. Zero seconds passes, while both caps must be at least 1.
void validate(const ApprovalSettings& settings) {
  const auto check_seconds = [](double value, const char* name) {
    // Written as a negated comparison because NaN fails every comparison: value < 0.0 would let it
    // through. Infinity passes the first test and is caught by isfinite.
    if (!(value >= 0.0) || !std::isfinite(value)) {
      throw InvalidValueError(std::string("The approval setting ") + name +
                              " must be a finite number of seconds that is not negative.");
    }
  };
  check_seconds(settings.hold_window, "hold_window_seconds");
  check_seconds(settings.pending_ttl, "pending_ttl_seconds");
  check_seconds(settings.ledger_ttl, "ledger_ttl_seconds");
  if (settings.max_pending < 1) throw InvalidValueError("The approval setting max_pending must be at least 1.");
  if (settings.max_pending_per_principal < 1) {
    throw InvalidValueError("The approval setting max_pending_per_principal must be at least 1.");
  }
}

// Reads fields guarded by the approval's mutex_, so both callers hold that lock while copying them
// out. An absent decision becomes an empty string and an absent time 0.0.
LedgerHit hit_from(const PendingApproval& approval, const std::optional<std::string>& decision,
                   const std::string& rule, const std::optional<double>& decided_at, const std::string& via,
                   const std::string& batch) {
  return LedgerHit{decision.value_or(""), rule, decided_at.value_or(0.0), via, batch, approval.card_version};
}

}  // namespace

PendingApprovalRegistry::PendingApprovalRegistry(ApprovalSettings settings, std::shared_ptr<const Clock> clock) {
  validate(settings);
  // The state is shared rather than owned outright. A null clock falls back to the system clock,
  // so later code can dereference the clock without a check.
  state_ = std::make_shared<ApprovalRegistryState>(std::move(settings), clock ? std::move(clock) : system_clock());
}

PendingApprovalRegistry::~PendingApprovalRegistry() { state_->stop_timer(); }

double PendingApprovalRegistry::hold_window() const { return state_->settings.hold_window; }
double PendingApprovalRegistry::pending_ttl() const { return state_->settings.pending_ttl; }
double PendingApprovalRegistry::ledger_ttl() const { return state_->settings.ledger_ttl; }
int PendingApprovalRegistry::max_pending() const { return state_->settings.max_pending; }
int PendingApprovalRegistry::max_pending_per_principal() const { return state_->settings.max_pending_per_principal; }
bool PendingApprovalRegistry::adaptive_hold() const { return state_->settings.adaptive_hold; }

void PendingApprovalRegistry::set_base_url(std::optional<std::string> base_url) {
  std::lock_guard lock(state_->mutex);
  state_->base_url = std::move(base_url);
}

// An empty base URL counts as unset. The base is joined as it stands, so it has to come without a
// trailing slash, or the link would contain two in a row.
std::optional<std::string> PendingApprovalRegistry::approval_url(const std::string& approval_id) const {
  std::lock_guard lock(state_->mutex);
  if (!state_->base_url || state_->base_url->empty()) return std::nullopt;
  return *state_->base_url + "/approvals/" + approval_id;
}

std::optional<std::string> PendingApprovalRegistry::binder_url() const {
  std::lock_guard lock(state_->mutex);
  if (!state_->base_url || state_->base_url->empty()) return std::nullopt;
  return *state_->base_url + "/approvals";
}

// One lock covers the lookup, the cap check and the creation, so two identical calls arriving
// together cannot both create a card: the second finds the first's key and joins it. The returned
// flag is true only for the caller that created the card.
std::pair<ApprovalPtr, bool> PendingApprovalRegistry::register_or_coalesce(CardRequest request) {
  const std::string principal_id = current_principal().id;
  auto& s = *state_;
  std::lock_guard lock(s.mutex);
  if (s.closed) throw RegistryClosedError();
  const double now = s.now();
  // Sweeping comes before the lookup and the cap check, so that both work on the maps as they
  // stand at this moment rather than on keys whose deadline has passed.
  s.expire_stale_keys_locked(now);
  s.prune_retained_locked(now);

  // The principal is part of the key, so the same dedupe key used by two principals gives two
  // separate cards.
  const ApprovalRegistryState::Key key{principal_id, dedupe_key_digest(request.dedupe_key)};
  if (const auto found = s.by_key.find(key); found != s.by_key.end()) {
    // Relies on every entry in by_key naming an approval still in by_id; at() throws if the two
    // maps ever drift apart.
    auto& slot = s.by_id.at(found->second);
    // Joining never counts against a cap.
    if (slot.live) return {slot.approval, false};
    // A finished decision that its caller did not take (say, its content
    // changed) gives way; its ledger entry lapses on its own.
    s.drop_key_locked(slot);
  }
  // Checked only once joining is ruled out and before anything is created, so a refused call
  // leaves no half-registered card.
  s.check_caps_locked(principal_id);

  auto approval = s.create_locked(ApprovalKind::Card, principal_id, std::move(request), key.second, false, now);
  auto& slot = s.by_id.at(approval->id);
  // The key's ownership and deadline are recorded in the slot, in by_key and in key_deadlines. The
  // three must change together, since the deadline index is ordered by the same value that the
  // slot keeps.
  slot.owns_key = true;
  slot.key_deadline = approval->expires_at;
  s.by_key[key] = approval->id;
  s.key_deadlines.insert({slot.key_deadline, approval->id});
  return {approval, true};
}

// A confirmation has no dedupe key, so it never enters by_key: two identical proposals give two
// dialogs, and consume_ledger cannot find either. That is also why only the retained entries are
// pruned here and no key sweep is needed.
ApprovalPtr PendingApprovalRegistry::register_confirm(bool sensitive, std::string summary, PreviewFields preview) {
  const std::string principal_id = current_principal().id;
  CardRequest shown;
  shown.summary = std::move(summary);
  shown.preview = std::move(preview);
  auto& s = *state_;
  std::lock_guard lock(s.mutex);
  if (s.closed) throw RegistryClosedError();
  const double now = s.now();
  s.prune_retained_locked(now);
  s.check_caps_locked(principal_id);
  return s.create_locked(ApprovalKind::Confirm, principal_id, std::move(shown), std::nullopt, sensitive, now);
}

// Works in two phases: the live approvals are copied under the registry lock, then each is woken
// under its own lock. The copied pointers keep the approvals alive in between. Only the step event
// is set; nothing is finalized here, so no decision is recorded on anyone's behalf.
void PendingApprovalRegistry::close() {
  std::vector<ApprovalPtr> live;
  {
    std::lock_guard lock(state_->mutex);
    // Under the lock: a registration either sees the flag or is in `live`.
    state_->closed = true;
    for (const auto& [expires, id] : state_->live_by_expiry) live.push_back(state_->by_id.at(id).approval);
  }
  for (const auto& approval : live) {
    std::lock_guard approval_lock(approval->mutex_);
    approval->event_.set();
  }
  // Nothing lapses into the audit log while the daemon stops.
  state_->stop_timer();
}

bool PendingApprovalRegistry::closed() const { return state_->closed; }

// Unknown ids are ignored without an error, as the approval may have left the maps while its page
// was being rendered.
void PendingApprovalRegistry::set_html(const std::string& approval_id, std::string html) {
  ApprovalPtr approval = get(approval_id);
  if (!approval) return;
  std::lock_guard lock(approval->mutex_);
  // A card decided while it was being rendered keeps no document.
  if (approval->finalize_event_.is_set()) return;
  approval->html_ = std::move(html);
}

// False does not tell the caller which case it met: unknown, foreign or already answered. Without
// a principal_id the owner is not compared at all.
bool PendingApprovalRegistry::answer(const std::string& approval_id, const std::string& result,
                                     std::optional<int> chosen_index, const std::optional<std::string>& principal_id,
                                     const std::string& decided_via, const std::string& batch_id) {
  ApprovalPtr approval = get(approval_id, principal_id);
  if (!approval) return false;
  return approval->answer(result, chosen_index, decided_via, batch_id);
}

// Items are handled one by one and the registry lock is taken afresh for each, so the batch is not
// atomic: a refused item neither stops nor undoes the others. There is one outcome per item, in
// input order. If the same id is listed twice, the first reads "applied" and the second
// "already_decided".
std::vector<BatchOutcome> PendingApprovalRegistry::answer_batch(
    const std::vector<std::pair<std::string, std::string>>& items, const std::optional<std::string>& principal_id,
    const std::string& decided_via, const std::string& batch_id) {
  std::vector<BatchOutcome> outcomes;
  outcomes.reserve(items.size());
  for (const auto& [approval_id, result] : items) {
    ApprovalPtr approval = get(approval_id, principal_id);
    std::string outcome;
    if (!approval) {
      outcome = "unknown";
    } else if (!approval->is_batchable()) {
      outcome = "not_batchable";
    } else {
      // No chosen index is passed, so a batch cannot pick one of a card's Always allow choices.
      outcome = approval->answer(result, std::nullopt, decided_via, batch_id) ? "applied" : "already_decided";
    }
    outcomes.push_back({approval_id, std::move(outcome)});
  }
  return outcomes;
}

bool PendingApprovalRegistry::finalize(const std::string& approval_id, const std::string& decision,
                                       const std::string& rule_name,
                                       const std::optional<std::string>& content_digest) {
  return state_->finalize(approval_id, decision, rule_name, content_digest);
}

bool PendingApprovalRegistry::abandon(const std::string& approval_id) {
  auto& s = *state_;
  // Finalizing comes first so that calls which joined the card are woken before it disappears. The
  // result is ignored: if a decision was already made, that one stands, and the entry is still
  // removed below.
  s.finalize(approval_id, "deny", {}, std::nullopt);
  std::lock_guard lock(s.mutex);
  if (s.by_id.count(approval_id) == 0) return false;
  s.remove_locked(approval_id);
  return true;
}

// Gives a hit only for a finalized, unexpired and unused entry of the current principal. The
// digest test is one-sided: an entry without a digest matches any call, while an entry with one
// refuses a call that passes none.
std::optional<LedgerHit> PendingApprovalRegistry::consume_ledger(const std::string& dedupe_key,
                                                                 const std::optional<std::string>& content_digest) {
  const std::string principal_id = current_principal().id;
  auto& s = *state_;
  std::lock_guard lock(s.mutex);
  const double now = s.now();
  s.expire_stale_keys_locked(now);
  s.prune_retained_locked(now);

  const auto found = s.by_key.find({principal_id, dedupe_key_digest(dedupe_key)});
  if (found == s.by_key.end()) return std::nullopt;
  auto& slot = s.by_id.at(found->second);
  PendingApproval& approval = *slot.approval;
  if (!approval.is_finalized()) return std::nullopt;

  LedgerHit hit;
  // Carries the outcome out of the inner block, so that removal happens after the approval's lock
  // is released. Removing the entry may drop the last reference, which would destroy the mutex
  // while the guard still held it.
  bool single_use = false;
  {
    std::lock_guard approval_lock(approval.mutex_);
    // The end time itself still counts: an entry ending at 1300 serves a call at 1300 and is
    // refused just after.
    if (approval.ledger_consumed_ || !approval.ledger_expires_at_ || now > *approval.ledger_expires_at_) {
      return std::nullopt;
    }
    // What the person saw must be what this call would release.
    if (approval.content_digest_ && content_digest != approval.content_digest_) return std::nullopt;
    hit = hit_from(approval, approval.final_decision_, approval.final_rule_name_, approval.decided_at_,
                   approval.decided_via_, approval.batch_id_);
    // Marks the decision as collected, which keeps it out of the lapsed decisions that
    // pop_expired_ledger_events returns as never used.
    approval.decision_used_ = true;
    single_use = approval.gate_kind == "popup";
    // The flag is needed besides the removal, because a call that waited on this approval may
    // still hold a pointer to it and pass it to use_decision.
    if (single_use) approval.ledger_consumed_ = true;
  }
  // A write's decision is carried out once; repeating it asks again.
  if (single_use) s.remove_locked(approval.id);
  return hit;
}

// Unlike consume_ledger, this starts from an approval the caller already holds, so it works even
// after the entry has left the maps. It compares no digest and no ledger end.
std::optional<LedgerHit> PendingApprovalRegistry::use_decision(PendingApproval& approval) {
  auto& s = *state_;
  std::lock_guard lock(s.mutex);
  LedgerHit hit;
  bool consume = false;
  {
    std::lock_guard approval_lock(approval.mutex_);
    if (!approval.finalize_event_.is_set()) return std::nullopt;
    hit = hit_from(approval, approval.final_decision_, approval.final_rule_name_, approval.decided_at_, approval.decided_via_,
                   approval.batch_id_);
    approval.decision_used_ = true;
    // Only a "popup" decision with a ledger entry not yet consumed is used up. Otherwise the hit
    // is still returned and the maps stay as they are.
    consume = approval.gate_kind == "popup" && approval.ledger_expires_at_ && !approval.ledger_consumed_;
    if (consume) approval.ledger_consumed_ = true;
  }
  if (consume) {
    const auto found = s.by_id.find(approval.id);
    // The entry may already be gone, for example through abandon, so it is removed only if the id
    // still leads to this very object.
    if (found != s.by_id.end() && found->second.approval.get() == &approval) s.remove_locked(approval.id);
  }
  return hit;
}

// Takes no registry lock, so answers and registrations continue while the caller is blocked.
bool PendingApprovalRegistry::wait_async(const PendingApproval& approval, double timeout_seconds) const {
  return approval.finalize_event().wait_for(timeout_seconds, *state_->clock);
}

void PendingApprovalRegistry::notify_clock_advanced() const {
  std::vector<ApprovalPtr> live;
  {
    std::lock_guard lock(state_->mutex);
    for (const auto& [expires, id] : state_->live_by_expiry) live.push_back(state_->by_id.at(id).approval);
    // The expiry timer sleeps on its own condition variable, so it is woken separately from the
    // approvals' events.
    state_->timer_wake.notify_all();
  }
  for (const auto& approval : live) {
    // Both events are poked because they have different waiters: prompts block on the step event,
    // wait_async on the finalize event.
    approval->event().poke();
    approval->finalize_event().poke();
  }
}

// With a and b live for a principal, excluding a gives true; with only a live it gives false, as
// it does for a principal with nothing live.
bool PendingApprovalRegistry::has_other_live(const std::string& principal_id, const std::string& exclude_id) const {
  std::lock_guard lock(state_->mutex);
  const auto found = state_->live_by_principal.find(principal_id);
  if (found == state_->live_by_principal.end()) return false;
  return std::any_of(found->second.begin(), found->second.end(),
                     [&](const std::string& id) { return id != exclude_id; });
}

// The lookup behind answer, answer_batch, set_html and await_status. The lock ends on return, so
// the approval may be decided or removed right afterwards; the shared pointer keeps it valid, and
// callers must recheck its state.
ApprovalPtr PendingApprovalRegistry::get(const std::string& approval_id,
                                         const std::optional<std::string>& principal_id) const {
  std::lock_guard lock(state_->mutex);
  const auto found = state_->by_id.find(approval_id);
  if (found == state_->by_id.end()) return nullptr;
  // Someone else's approval reads exactly as an unknown one.
  if (principal_id && found->second.approval->principal_id != *principal_id) return nullptr;
  return found->second.approval;
}

std::vector<ApprovalPtr> PendingApprovalRegistry::list_pending(const std::optional<std::string>& principal_id) const {
  std::vector<ApprovalPtr> waiting;
  {
    std::lock_guard lock(state_->mutex);
    // An unanswered step implies a live approval, so the live index suffices.
    for (const auto& [expires, id] : state_->live_by_expiry) {
      const auto& approval = state_->by_id.at(id).approval;
      if (approval->event().is_set()) continue;
      if (principal_id && approval->principal_id != *principal_id) continue;
      waiting.push_back(approval);
    }
  }
  // Sorted outside the lock, on copies. The index delivers approvals by expiry, so cards created
  // at 100, 300 and 200 come out as 300, 200, 100, and equal times keep their expiry order.
  std::stable_sort(waiting.begin(), waiting.end(),
                   [](const ApprovalPtr& a, const ApprovalPtr& b) { return a->created_at > b->created_at; });
  return waiting;
}

std::string PendingApprovalRegistry::await_status(const std::string& approval_id,
                                                  const std::optional<std::string>& principal_id) const {
  const ApprovalPtr approval = get(approval_id, principal_id);
  if (!approval) return "unknown";
  // Also covers a card whose step has been answered but which has not been finalized yet.
  if (!approval->is_finalized()) return "pending";
  const std::string decision = approval->final_decision().value_or("");
  if (decision == "expired") return "expired";
  if (decision == "deny") return "denied";
  // Every decision not named above lands here, including "accept", "accept_all" and
  // "auto_accepted". A new refusing decision needs its own branch before this line.
  return "approved";
}

RegistryCounts PendingApprovalRegistry::counts() const {
  std::lock_guard lock(state_->mutex);
  // All four sizes are read under one lock and so describe the same moment. They are matched to
  // RegistryCounts by position, so the order here must follow the struct's fields.
  return RegistryCounts{state_->by_id.size(), state_->by_key.size(), state_->live_by_expiry.size(),
                        state_->ledger_by_end.size()};
}

}  // namespace corvane
