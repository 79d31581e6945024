// One pending approval (a gated call's card, a confirmation or a selection
// dialog), the vocabularies of its answers, and the dedupe key that makes two
// calls "the same call". The registry (approvals.hpp) creates approvals and
// owns their life; an approval only records its own answer and decision.
//
// Two layers of decision: answering resolves the step currently shown and
// wakes only the prompt blocked on `event()`; finalizing resolves the whole
// approval and wakes the gate's hold-window wait on `finalize_event()`.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/approvals/approval_event.hpp"

namespace corvane {

namespace policy {
class ReviewContext;
}

inline constexpr std::array<std::string_view, 3> CARD_RESULTS = {"accept", "deny", "accept_all"};
inline constexpr std::array<std::string_view, 2> CONFIRM_RESULTS = {"confirm", "cancel"};
inline constexpr std::array<std::string_view, 2> BATCH_RESULTS = {"accept", "deny"};
inline constexpr std::array<std::string_view, 3> ALL_APPROVAL_KINDS = {"card", "confirm", "choice"};

enum class ApprovalKind { Card, Confirm, Choice };
// "card", "confirm" or "choice".
std::string_view approval_kind_name(ApprovalKind kind);
// Whether an approval of `kind` takes `result` as its answer: a card one of
// CARD_RESULTS, a confirmation one of CONFIRM_RESULTS, a choice "cancel" or
// an option's index in plain decimal digits.
bool accepts_result(ApprovalKind kind, std::string_view result);
// Those answers named for a refusal: "accept, deny or accept_all".
std::string accepted_results_text(ApprovalKind kind);

// A card's metadata preview (sender, subject, size...; never content), in the
// order the card shows it.
using PreviewFields = std::vector<std::pair<std::string, std::string>>;

// The fields of a gated call that its card keeps.
struct CardRequest {
  std::string dedupe_key;
  std::string connector;
  std::string tool;
  std::string gate_kind;  // "review" or "popup"
  std::string request_id;
  std::string summary;
  // Where the call's data goes or who it tells ("Forward to: x; To: a, b"),
  // empty when nowhere: the list row shows it whole beside the summary, and
  // the audit summary names it (summary_with_destinations).
  std::string destinations;
  std::string tool_name;
  PreviewFields preview;
  std::optional<std::string> operation_key;
  std::shared_ptr<const policy::ReviewContext> review_ctx;
  bool pii_forces_confirmation = false;
  bool pii_detected = false;
  std::vector<std::string> pii_categories;
  std::string claude_reason;
  // Digest of what the card shows; a recorded decision is released only to a
  // repeated call whose content has the same digest.
  std::optional<std::string> content_digest;
  // A write's target as read for this card (its etag, modification time,
  // revision, or the compared record), as JSON text; empty for none. The
  // call a decision releases writes against it, never against a read of
  // its own: a change made while the card waited is then refused.
  std::string card_version;
};

// The audit form of a call's summary: the summary, then " — " and where its
// data goes when it goes somewhere, so the log names every recipient.
std::string summary_with_destinations(std::string_view summary, std::string_view destinations);

// A recorded decision as handed to the call that uses it.
struct LedgerHit {
  std::string decision;
  std::string rule_name;
  double decided_at = 0.0;
  std::string decided_via;
  std::string batch_id;
  // The deciding card's CardRequest::card_version.
  std::string card_version;
};

class PendingApprovalRegistry;
struct ApprovalRegistryState;

class PendingApproval {
 public:
  PendingApproval(const PendingApproval&) = delete;
  PendingApproval& operator=(const PendingApproval&) = delete;

  // Fixed at creation. Times are seconds since the epoch.
  const std::string id;
  const std::string principal_id;
  const std::string connector, tool, gate_kind, request_id, summary, destinations, tool_name;
  // The digest of the gated call's dedupe key (dedupe_key_digest); none for
  // confirmations, choices and cards shown without a gated call. Only the
  // digest is kept: the key holds the call's whole arguments.
  const std::optional<std::string> dedupe_key;
  const bool sensitive;
  const double created_at;
  const double expires_at;
  const std::optional<std::string> operation_key;
  const bool pii_forces_confirmation;
  const bool pii_detected;
  const std::vector<std::string> pii_categories;
  const std::string claude_reason;
  // CardRequest::card_version; kept once decided, for the call released.
  const std::string card_version;

  ApprovalKind kind() const;
  // The surface may turn a fresh confirmation into a choice or a card before
  // attaching its document.
  void set_kind(ApprovalKind kind);
  std::string html() const;
  // What the card shows and what rules read. A decided or expired approval
  // keeps only what its list row, the decision ledger and the audit need, so
  // these read empty from then on.
  PreviewFields preview() const;
  std::shared_ptr<const policy::ReviewContext> review_ctx() const;

  const ApprovalEvent& event() const { return event_; }
  const ApprovalEvent& finalize_event() const { return finalize_event_; }

  std::optional<std::string> result() const;
  std::optional<int> chosen_index_result() const;
  std::optional<std::string> final_decision() const;
  std::string final_rule_name() const;
  std::optional<double> decided_at() const;
  std::optional<double> ledger_expires_at() const;
  bool ledger_consumed() const;
  std::string decided_via() const;
  std::string batch_id() const;
  std::optional<std::string> content_digest() const;

  // Answers the current step; the first answer wins. An approval without a
  // dedupe key is finalized with its answer at once (no ledger entry); a
  // gated call's card is finalized at once when the answer is a denial, or
  // Allow once without a personal-data confirmation to follow.
  bool answer(const std::string& result, std::optional<int> chosen_index = std::nullopt,
              const std::string& decided_via = {}, const std::string& batch_id = {});

  bool is_finalized() const { return finalize_event_.is_set(); }
  // Only a card without a forced personal-data confirmation.
  bool is_batchable() const;
  // Empty when batchable, else why the list cannot decide it.
  std::string blocked_reason() const;
  // The row the approval list and the state stream send.
  nlohmann::ordered_json to_summary_dict() const;

 private:
  friend class PendingApprovalRegistry;
  friend struct ApprovalRegistryState;

  PendingApproval(std::string id, ApprovalKind kind, std::string principal_id, CardRequest call,
                  std::optional<std::string> dedupe_key, bool sensitive, double created_at,
                  double expires_at);

  // Frees the card's content once the approval is decided or expired; with
  // `mutex_` held.
  void release_content_locked();

  // Guards every field below; taken after the registry's lock, never before.
  mutable std::mutex mutex_;
  ApprovalKind kind_;
  std::string html_;
  PreviewFields preview_;
  std::shared_ptr<const policy::ReviewContext> review_ctx_;
  std::optional<std::string> result_;
  std::optional<int> chosen_index_result_;
  std::optional<std::string> final_decision_;
  std::string final_rule_name_;
  std::optional<double> decided_at_;
  std::optional<double> ledger_expires_at_;
  bool ledger_consumed_ = false;
  // Some call has received the decision (a replay or an in-time wait).
  bool decision_used_ = false;
  std::string decided_via_;
  std::string batch_id_;
  std::optional<std::string> content_digest_;
  ApprovalEvent event_;
  ApprovalEvent finalize_event_;
  // Set by the registry: finalizes this approval when its answer ends it
  // (any answer of a dialog; a card's answer that leaves no further step).
  std::function<void(const std::string& result)> end_on_answer_;
};

// "{connector}:{tool}:{args as canonical JSON}" (null args read as {}).
std::string canonical_key(std::string_view connector, std::string_view tool, const nlohmann::json& args);
// The fixed-size form of a dedupe key that the registry keeps and looks up.
std::string dedupe_key_digest(std::string_view dedupe_key);

// True exactly for an object whose "status" is "approval_pending".
bool is_pending_result(const nlohmann::json& value);
bool is_pending_result(const nlohmann::ordered_json& value);

// The pending result's keys in the order the assistant receives them: the
// gate builds an unordered mapping, and the MCP endpoint writes it out in
// this order.
inline constexpr std::array<std::string_view, 7> PENDING_RESULT_KEYS{
    "status", "approval_id", "url", "expires_at", "pending_count", "binder_url", "message"};

}  // namespace corvane
