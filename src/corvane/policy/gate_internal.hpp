// What the gate's files share: one call's prepared values, the audit fields
// of an entry, the rule check, the popup-pool confirmation and the background
// interaction. Not for other modules; their entry points are gated_call and
// the proposals of gate_proposals.hpp.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane/approvals/approvals.hpp"
#include "corvane/clock.hpp"
#include "corvane/privacy/pii_detector.hpp"
#include "corvane/policy/gate.hpp"
#include "corvane/policy/propose.hpp"
#include "corvane/policy/review_context.hpp"

namespace corvane::policy {

// One gated call after preparation; copied onto the popup pool. The card's
// previews move from `request` into the card as it is shown: neither the
// waiting call nor anything after it reads them.
struct GateCall {
  std::shared_ptr<GateRequest> request;
  double created_at = 0.0;
  std::string request_id;
  std::string operation_key;
  std::string claude_reason;
  // The destinations as one line ("To: a, b; Forward to: c"), and the
  // summary the audit records: the connector's, naming them.
  std::string destinations;
  std::string audit_summary;
  std::shared_ptr<const ReviewContext> review_ctx;
  std::string details;
  std::string layout;
  std::vector<std::string> write_content_flags;
  std::vector<std::string> audit_categories;
  std::vector<PIIAuditMatch> audit_matches;
  // The categories that force the second confirmation: a read's unreviewed
  // personal data, a write's upload personal data.
  std::vector<std::string> forcing;
  bool upload_forced = false;
  bool pii_detected = false;
  int seen_count = 0;
  std::string dedupe_key;
  std::string content_digest;
  std::vector<RuleProposal> proposals;
  std::optional<std::string> file_key;
};

struct AuditFields {
  double created_at = 0.0;
  std::string request_id, connector, tool, tool_name, summary, sender, delivery, claude_reason;
  std::string decision, auto_accept_rule, rule_id;
  bool pii_detected = false;
  std::vector<std::string> pii_categories;
  std::vector<PIIAuditMatch> pii_matches;
  std::optional<double> decided_at;
  std::string decided_via, batch_id;
};

// Records through the current principal's logger; a failure is only logged.
void record_audit(const Clock& clock, const AuditFields& fields);

// The creation time of a call or proposal, in seconds since the epoch.
double epoch_seconds(const Clock& clock);
// A fresh request id: 12 hexadecimal characters.
std::string new_request_id();

// Whether a wait on a person must end: the call's request was cancelled, or
// the registry closed because the daemon is stopping. Either may be null.
bool wait_cancelled(const CancelToken* cancel, const PendingApprovalRegistry* registry);

struct AutoAcceptCheck {
  bool accepted = false;
  std::string rule;
  std::string rule_id;
};
// The first matching rule, else the grace window; never throws.
AutoAcceptCheck evaluate_auto_accept(const std::string& operation_key, const ReviewContext& ctx);

// Shows the card (and the confirmations it leads to) on the calling popup
// thread; returns (decision, rule name). Throws when a prompt or the rule
// write fails.
std::pair<std::string, std::string> run_interaction(const GateCall& call, std::shared_ptr<PendingApproval> approval);
// run_interaction for a registered card, then finalizes it; a failure
// resolves it as "deny".
void drive_interaction(const GateCall& call, const std::shared_ptr<PendingApproval>& approval,
                       PendingApprovalRegistry& registry);

// Registers the rules-changed listener for the current principal, then
// returns the surface's registry (possibly none).
std::shared_ptr<PendingApprovalRegistry> deferred_registry_for_gate();
// Records "expired" for the gate's lapsed cards and unused ledger entries,
// each in its owner's audit log.
void sweep_expirations(PendingApprovalRegistry& registry, const Clock& clock);

}  // namespace corvane::policy
