// The approval registry's bookkeeping: creating and finalizing approvals, the
// caps, the expiry sweeps and the timer that runs them on time, ledger lapse,
// rule re-evaluation, and the indexes that let all of these touch only the
// entries whose time has come.
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <exception>

#include "corvane/approvals/approval_registry_state.hpp"
#include "corvane/clock.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/errors.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/call/principal.hpp"

namespace corvane {
namespace {

constexpr double TIMER_MIN_SLEEP_SECONDS = 0.01;
constexpr double TIMER_MAX_SLEEP_SECONDS = 3600.0;

// 32 lower-case hex digits of a random version 4 UUID.
std::string new_approval_id() {
  std::string hex = random_hex(16);
  hex[12] = '4';
  const char variant = hex[16];
  const int nibble = (variant >= 'a') ? variant - 'a' + 10 : variant - '0';
  hex[16] = "89ab"[nibble & 3];
  return hex;
}

// A gated call's card is final once its answer leaves nothing more to ask:
// a denial, or Allow once without a personal-data confirmation. Settling it
// here, with the answer, means a status read right after the person's
// answer was acknowledged already sees the decision; the interaction that
// showed the card finalizes the same decision later, which is then a no-op.
// Always allow (a rule confirmation follows) and a forced confirmation
// leave it to the interaction.
std::optional<std::string> settled_by_answer(const std::string& result, bool forces_confirmation) {
  if (result == "accept_all") return std::nullopt;
  if (result == "accept") return forces_confirmation ? std::nullopt : std::optional<std::string>("accept");
  return "deny";
}

}  // namespace

ApprovalRegistryState::ApprovalRegistryState(ApprovalSettings settings_value, std::shared_ptr<const Clock> clock_value)
    : settings(std::move(settings_value)), clock(std::move(clock_value)), base_url(settings.base_url) {}

double ApprovalRegistryState::now() const {
  return std::chrono::duration<double>(clock->now().time_since_epoch()).count();
}

ApprovalPtr ApprovalRegistryState::create_locked(ApprovalKind kind, const std::string& principal_id, CardRequest call,
                                                 std::optional<std::string> dedupe_key, bool sensitive, double now) {
  std::string id = new_approval_id();
  while (by_id.count(id) != 0) id = new_approval_id();
  const bool gated = dedupe_key.has_value();
  const bool forces_confirmation = call.pii_forces_confirmation;
  ApprovalPtr approval(new PendingApproval(id, kind, principal_id, std::move(call), std::move(dedupe_key), sensitive,
                                           now, now + settings.pending_ttl));
  approval->end_on_answer_ = [weak = weak_from_this(), id, gated, forces_confirmation](const std::string& result) {
    const auto decision = gated ? settled_by_answer(result, forces_confirmation) : std::optional<std::string>(result);
    if (!decision) return;
    if (const auto state = weak.lock()) state->finalize(id, *decision, {}, std::nullopt);
  };
  Slot slot;
  slot.approval = approval;
  by_id.emplace(id, std::move(slot));
  live_by_expiry.insert({approval->expires_at, id});
  live_by_principal[principal_id].insert(id);
  // Its lifetime may end before whatever the timer sleeps towards.
  timer_wake.notify_all();
  return approval;
}

std::size_t ApprovalRegistryState::waiting_count_locked(const std::string* principal_id) const {
  const auto waiting = [this](const std::string& id) { return !by_id.at(id).approval->event().is_set(); };
  if (principal_id) {
    const auto found = live_by_principal.find(*principal_id);
    if (found == live_by_principal.end()) return 0;
    return static_cast<std::size_t>(std::count_if(found->second.begin(), found->second.end(), waiting));
  }
  return static_cast<std::size_t>(std::count_if(live_by_expiry.begin(), live_by_expiry.end(),
                                                [&](const Deadline& entry) { return waiting(entry.second); }));
}

void ApprovalRegistryState::check_caps_locked(const std::string& principal_id) const {
  // Only steps still waiting on a person count: each holds a popup thread,
  // and a card's follow-up confirmation takes over the thread (and the
  // count) its answered card held.
  const auto per_principal = static_cast<std::size_t>(settings.max_pending_per_principal);
  if (waiting_count_locked(&principal_id) >= per_principal) {
    throw TooManyPendingApprovalsError(
        "Too many approvals are already pending for this principal (" + std::to_string(per_principal) +
        ") -- decide some or wait for them to expire before issuing more.");
  }
  const auto total = static_cast<std::size_t>(settings.max_pending);
  if (waiting_count_locked(nullptr) >= total) {
    throw TooManyPendingApprovalsError("Too many approvals are already pending (" + std::to_string(total) +
                                       ") -- decide some or wait for them to expire before issuing more.");
  }
}

bool ApprovalRegistryState::finalize(const std::string& approval_id, const std::string& decision,
                                     const std::string& rule_name, const std::optional<std::string>& content_digest) {
  std::lock_guard lock(mutex);
  const auto found = by_id.find(approval_id);
  if (found == by_id.end() || !found->second.live) return false;
  Slot& slot = found->second;
  PendingApproval& approval = *slot.approval;
  const double decided = now();
  std::optional<double> ledger_end;
  {
    std::lock_guard approval_lock(approval.mutex_);
    if (approval.finalize_event_.is_set()) return false;
    approval.final_decision_ = decision;
    approval.final_rule_name_ = rule_name;
    approval.decided_at_ = decided;
    if (content_digest) approval.content_digest_ = content_digest;
    if (approval.dedupe_key) {
      ledger_end = decided + settings.ledger_ttl;
      approval.ledger_expires_at_ = ledger_end;
    }
    approval.finalize_event_.set();
    // Releases a prompt still showing this approval.
    approval.event_.set();
    approval.release_content_locked();
  }
  leave_live_locked(slot);
  if (ledger_end) {
    slot.ledger_end = ledger_end;
    ledger_by_end.insert({*ledger_end, approval_id});
    timer_wake.notify_all();
    if (slot.owns_key) {
      key_deadlines.erase({slot.key_deadline, approval_id});
      slot.key_deadline = *ledger_end;
      key_deadlines.insert({slot.key_deadline, approval_id});
    }
  } else {
    retain_locked(slot, decided + settings.ledger_ttl);
  }
  return true;
}

void ApprovalRegistryState::drop_key_locked(Slot& slot) {
  if (!slot.owns_key) return;
  const PendingApproval& approval = *slot.approval;
  const auto found = by_key.find({approval.principal_id, approval.dedupe_key.value_or("")});
  if (found != by_key.end() && found->second == approval.id) by_key.erase(found);
  key_deadlines.erase({slot.key_deadline, approval.id});
  slot.owns_key = false;
}

void ApprovalRegistryState::leave_live_locked(Slot& slot) {
  if (!slot.live) return;
  const PendingApproval& approval = *slot.approval;
  live_by_expiry.erase({approval.expires_at, approval.id});
  if (const auto owner = live_by_principal.find(approval.principal_id); owner != live_by_principal.end()) {
    owner->second.erase(approval.id);
    if (owner->second.empty()) live_by_principal.erase(owner);
  }
  slot.live = false;
}

void ApprovalRegistryState::retain_locked(Slot& slot, double until) {
  slot.retain_until = until;
  retained.insert({until, slot.approval->id});
}

void ApprovalRegistryState::remove_locked(const std::string& approval_id) {
  const auto found = by_id.find(approval_id);
  if (found == by_id.end()) return;
  Slot& slot = found->second;
  drop_key_locked(slot);
  leave_live_locked(slot);
  if (slot.ledger_end) ledger_by_end.erase({*slot.ledger_end, approval_id});
  if (slot.retain_until) retained.erase({*slot.retain_until, approval_id});
  by_id.erase(found);
}

void ApprovalRegistryState::expire_stale_keys_locked(double now) {
  // The key goes, the approval stays: a fresh identical call then gets a
  // clean registration while the sweeps settle the old approval.
  while (!key_deadlines.empty() && key_deadlines.begin()->first < now) {
    const std::string id = key_deadlines.begin()->second;
    const auto found = by_id.find(id);
    if (found == by_id.end()) {
      key_deadlines.erase(key_deadlines.begin());
      continue;
    }
    drop_key_locked(found->second);
  }
}

void ApprovalRegistryState::prune_retained_locked(double now) {
  while (!retained.empty() && retained.begin()->first < now) {
    const std::string id = retained.begin()->second;
    if (by_id.count(id) == 0) {
      retained.erase(retained.begin());
      continue;
    }
    remove_locked(id);
  }
}

std::optional<double> ApprovalRegistryState::next_deadline_locked() const {
  std::optional<double> next;
  if (!live_by_expiry.empty()) next = live_by_expiry.begin()->first;
  if (!ledger_by_end.empty() && (!next || ledger_by_end.begin()->first < *next)) {
    next = ledger_by_end.begin()->first;
  }
  return next;
}

void ApprovalRegistryState::stop_timer() {
  {
    std::lock_guard lock(mutex);
    timer_stopping = true;
    timer_wake.notify_all();
  }
  if (!timer.joinable()) return;
  if (timer.get_id() == std::this_thread::get_id()) {
    timer.detach();
  } else {
    timer.join();
  }
}

std::vector<ApprovalPtr> PendingApprovalRegistry::pop_expired_events() {
  auto& s = *state_;
  std::vector<ApprovalPtr> expired;
  std::lock_guard lock(s.mutex);
  const double now = s.now();
  s.prune_retained_locked(now);
  while (!s.live_by_expiry.empty() && s.live_by_expiry.begin()->first < now) {
    auto& slot = s.by_id.at(s.live_by_expiry.begin()->second);
    PendingApproval& approval = *slot.approval;
    {
      std::lock_guard approval_lock(approval.mutex_);
      approval.final_decision_ = "expired";
      approval.decided_at_ = now;
      // A prompt still blocked on it returns "deny" or cancelled.
      approval.finalize_event_.set();
      approval.event_.set();
      approval.release_content_locked();
    }
    s.drop_key_locked(slot);
    s.leave_live_locked(slot);
    // Kept a while so that await_status can still report "expired".
    s.retain_locked(slot, now + s.settings.ledger_ttl);
    expired.push_back(slot.approval);
  }
  return expired;
}

std::vector<ApprovalPtr> PendingApprovalRegistry::pop_expired_ledger_events() {
  auto& s = *state_;
  std::vector<ApprovalPtr> unused;
  std::lock_guard lock(s.mutex);
  const double now = s.now();
  s.prune_retained_locked(now);
  while (!s.ledger_by_end.empty() && s.ledger_by_end.begin()->first < now) {
    const std::string id = s.ledger_by_end.begin()->second;
    ApprovalPtr approval = s.by_id.at(id).approval;
    bool used = false;
    {
      std::lock_guard approval_lock(approval->mutex_);
      approval->ledger_consumed_ = true;
      used = approval->decision_used_;
    }
    s.remove_locked(id);
    if (!used) unused.push_back(std::move(approval));
  }
  return unused;
}

std::vector<ApprovalPtr> PendingApprovalRegistry::reevaluate_all(const ShouldAutoAccept& should_auto_accept) {
  const std::string principal_id = current_principal().id;
  std::vector<ApprovalPtr> candidates;
  {
    std::lock_guard lock(state_->mutex);
    const auto owned = state_->live_by_principal.find(principal_id);
    if (owned != state_->live_by_principal.end()) {
      for (const auto& id : owned->second) {
        const ApprovalPtr& approval = state_->by_id.at(id).approval;
        if (approval->kind() != ApprovalKind::Card || approval->event().is_set()) continue;
        if (!approval->operation_key || approval->pii_forces_confirmation) continue;
        candidates.push_back(approval);
      }
    }
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const ApprovalPtr& a, const ApprovalPtr& b) { return a->created_at < b->created_at; });

  // Rules are evaluated with no lock held: a check may be slow or re-enter.
  std::vector<ApprovalPtr> resolved;
  for (const auto& approval : candidates) {
    std::pair<bool, std::string> verdict;
    // Held here: a decision meanwhile releases the approval's own.
    const auto review_ctx = approval->review_ctx();
    try {
      verdict = should_auto_accept(*approval->operation_key, review_ctx.get());
    } catch (const std::exception& error) {
      get_logger("corvane.approvals")
          ->error("should_auto_accept raised during rules-changed re-evaluation: {}", error.what());
      continue;
    } catch (...) {
      get_logger("corvane.approvals")->error("should_auto_accept raised during rules-changed re-evaluation");
      continue;
    }
    if (verdict.first && state_->finalize(approval->id, "auto_accepted", verdict.second, std::nullopt)) {
      resolved.push_back(approval);
    }
  }
  return resolved;
}

}  // namespace corvane

namespace corvane {

void PendingApprovalRegistry::start_expiry_timer(ExpiryHandler handler) {
  auto& s = *state_;
  std::lock_guard lock(s.mutex);
  if (s.timer.joinable() || s.timer_stopping || s.closed) return;
  s.timer = std::thread([this, handler = std::move(handler)] {
    pthread_setname_np(pthread_self(), "cv-expiry");
    auto& state = *state_;
    std::unique_lock lock(state.mutex);
    while (!state.timer_stopping) {
      const auto next = state.next_deadline_locked();
      const double now = state.now();
      // The sweeps settle what lies strictly before now.
      if (next && *next < now) {
        lock.unlock();
        auto expired = pop_expired_events();
        auto lapsed = pop_expired_ledger_events();
        try {
          if (handler && (!expired.empty() || !lapsed.empty())) handler(expired, lapsed);
        } catch (const std::exception& error) {
          get_logger("corvane.approvals")->error("Recording expired approvals failed: {}", error.what());
        }
        lock.lock();
        continue;
      }
      if (!next) {
        state.timer_wake.wait(lock);
        continue;
      }
      // Bounded both ways: a far deadline must not overflow the wait, and a
      // deadline at exactly now (a manual clock) must not spin.
      const double pause = std::clamp(*next - now, TIMER_MIN_SLEEP_SECONDS, TIMER_MAX_SLEEP_SECONDS);
      state.timer_wake.wait_for(lock, std::chrono::duration<double>(pause));
    }
  });
}

}  // namespace corvane
