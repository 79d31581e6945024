// The gated call: the one place where a governed connector call is decided.
// It scans for personal data, checks the principal's auto-accept rules and
// grace windows, refuses in an unattended session, and otherwise asks a
// person through the approval surface, holding the caller at most the hold
// window before handing back a pending result. Every outcome from the rule
// check on is recorded in exactly one audit entry.
//
// A call is ordinary blocking C++ on a worker thread; prompts run on the
// "cv-popup" pool with the caller's call context, and no lock is held across
// a prompt or a wait.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/approvals/approval_record.hpp"
#include "corvane/approvals/approval_ui.hpp"
#include "corvane/call/cancel_token.hpp"
#include "corvane/clock.hpp"
#include "corvane/errors.hpp"
#include "corvane/privacy/pii_detector.hpp"
#include "corvane/policy/outward_effects.hpp"
#include "corvane/policy/review_context.hpp"
#include "corvane/threads/worker_pool.hpp"

namespace corvane::policy {

inline constexpr std::string_view GATE_DENIED_BY_USER = "Request denied by user";
inline constexpr std::string_view GATE_DENIED_UNATTENDED =
    "Request denied: this connection is in an unattended session and no auto-accept rule matches this call, "
    "so it can't be approved without a human present.";

// Raised on the waiting call when its request was cancelled, or when the
// daemon stops; the card stays.
class GateCancelledError : public RuntimeError {
 public:
  GateCancelledError() : RuntimeError("The tool call was cancelled while it waited for approval.") {}
};

// A call's cancellation (cancel_token.hpp), as the gate and the proposals
// have always named it.
using ::corvane::CancelToken;
using ::corvane::cancel_token_scope;
using ::corvane::current_cancel_token;

struct GateRequest {
  std::string connector;
  std::string tool;
  std::string tool_name;
  std::string summary;
  std::string sender;
  nlohmann::json raw_data;
  // Records when raw_data is what the service returned; a mapping the
  // connector built (the default) has no record attributes to read.
  RawDataForm raw_form = RawDataForm::Mapping;
  // What a released read returns, its keys in the order the records define.
  // A read's scan reads every string and key of it, whatever pii_scan_text
  // holds.
  nlohmann::ordered_json filtered_data;
  std::string gate = "review";  // "review" or "popup"
  // Where a write's data goes or who it tells: recipients, forward
  // addresses, share targets, people notified, destinations, owners. The
  // card shows them first, each cut to a few lines at most with the rest
  // opened by "Show all", a row of several labelled with how many
  // (counted_label); the list row and the audit summary name them.
  PreviewFields destinations;
  // What the written content makes the service do beyond the write (a
  // formula that fetches, a mention, a link it unfurls, the file's
  // audience, what a script does once it runs). Each is a row of its own
  // after the destinations, shown as they are; no grace window admits a
  // call that carries one, and a rule only where its confirmation names it.
  std::vector<OutwardEffect> outward;
  PreviewFields preview;
  std::optional<PreviewFields> new_info;
  std::optional<nlohmann::json> preview_tables;
  std::optional<nlohmann::json> preview_blocks;
  bool table_only = false;
  std::string details_text;
  // A read's scan text beside filtered_data (a file's extracted text, a
  // body decoded from markup); details_text when absent.
  std::optional<std::string> pii_scan_text;
  std::optional<PreviewFields> visibility;
  std::string content_kind = "generic";
  std::string pdf_bytes;
  std::string preview_bytes;
  std::string preview_mime_type;
  std::optional<std::string> upload_pii_scan_text;
  bool pii_already_reviewed = false;
  // SHA-256 of the bytes a download will save or hand over: part of what a
  // decision is bound to, so a repeated call whose content changed meanwhile
  // gets a card of its own instead of the earlier decision.
  std::string released_sha256;
  // False for content the connector could not scan whole (an upload too
  // large to read): no rule, grace window or rule change accepts the call;
  // a person decides.
  bool rules_may_accept = true;
  std::string my_email;
  std::optional<std::set<std::string>> session_created_ids;
  std::optional<nlohmann::json> args;
  std::string delivery;
  // The complete arguments less `reason`: keys coalescing and the ledger.
  nlohmann::json call_args = nlohmann::json::object();
  // A write's target as read for this card: its etag, modification time,
  // revision or version number, or the whole compared record where the
  // service gives none. The approval keeps it, and gated_write hands the
  // call a decision releases the version of the card that decision was
  // made on, never the one its own read found: a change made while the
  // card waited is then seen. Null for a call with nothing to hold on to.
  nlohmann::json card_version;
};

// What a gated write is let do.
struct GateOutcome {
  // The pending result, or filtered_data once released.
  nlohmann::ordered_json value;
  // Released: the card_version of the card whose decision released the
  // call (this call's own when a rule or a window admitted it, or when it
  // asked and waited itself). Null while pending.
  nlohmann::json card_version;
};

// A destination row's label with how many it names when it names more than
// one ("Cc (81)"), so a row cut on the card still says how much it holds.
std::string counted_label(std::string_view label, std::size_t count);

struct GateRuntime {
  // Times the entries and the hold window; give the registry's clock.
  std::shared_ptr<const Clock> clock;
  // The thread's current_cancel_token() when none.
  std::shared_ptr<const CancelToken> cancel;
};

// filtered_data when released, else the pending result. Throws
// GateDeniedError, TooManyPendingApprovalsError, GateCancelledError, or lets
// any other failure through after recording it. Takes the request over
// (move it in): a call that waits keeps only what its card shows, its
// arguments once and a digest of its key.
nlohmann::ordered_json gated_call(GateRequest request, const GateRuntime& runtime = {});
// gated_call, with the version the released write must act on.
GateOutcome gated_write(GateRequest request, const GateRuntime& runtime = {});

// "wide" or "narrow" (also for a tool the table lacks).
std::string tool_layout(std::string_view tool);

// The pool every prompt runs on: threads started as prompts need them, up
// to 50 until configured.
std::shared_ptr<WorkerPool> popup_executor();
// Installs a pool of at most that many threads unless the size is
// unchanged; the old pool is released without waiting for its threads.
void configure_popup_executor(int max_workers);
// Tests only: installs `pool` (none: a default one on next use).
void set_popup_executor_for_tests(std::shared_ptr<WorkerPool> pool);

// The pool for work the person's own pages start off the loop (an audit
// export, a passkey ceremony): apart from the prompts, so a full house of
// open cards never queues it.
std::shared_ptr<WorkerPool> page_work_executor();
// Tests only: installs `pool` (none: a default one on next use).
void set_page_work_executor_for_tests(std::shared_ptr<WorkerPool> pool);

// Starts the registry's expiry timer (PendingApprovalRegistry::
// start_expiry_timer): cards, confirmations and dialogs end at their
// lifetime even when no later call sweeps, and what lapses is recorded as
// the sweep at the start of each gated call records it. The daemon calls it
// once, right after building the registry.
void start_expiry_sweeps(PendingApprovalRegistry& registry, std::shared_ptr<const Clock> clock = nullptr);

// Ends every wait on a person for good, as the daemon stops: gated calls and
// proposals still waiting end "cancelled" and their callers get
// GateCancelledError, every prompt blocked on the installed surface's
// registry is released, and no new card or dialog can be registered.
void cancel_every_wait();

// Waits until the popup pool runs nothing: the prompts cancel_every_wait
// released have ended and handed their answers on, some of them to code on
// the web server's loop, which must outlive them. False after `timeout`.
bool finish_prompts(std::chrono::milliseconds timeout);

// Forward to the surface installed at the time of the call.
CardAnswer show_popup(const WriteCardPrompt& prompt);
CardAnswer show_read_popup(const ReadCardPrompt& prompt);
bool show_pii_confirmation_popup(const std::vector<std::string>& categories);
bool show_rule_confirmation_popup(const std::string& description, bool sensitive = false);

// The audit form of personal-data matches: empty without matches, hidden
// unless the decision released content, else "category: masked match; ...".
std::string pii_match_details_for_audit(const std::vector<PIIAuditMatch>& matches, std::string_view decision);

// The digest a recorded decision is bound to: what the card showed and the
// personal data that forced a confirmation on it.
std::string card_content_digest(const GateRequest& request, const std::vector<std::string>& forced_categories);

}  // namespace corvane::policy
