// The person's side of a gated call: the card prompt with its personal-data
// and rule confirmations, the background task that finalizes a registered
// card, re-evaluation of waiting cards when rules change, and the expiry
// sweeps (at each call and on the registry's timer) that record lapsed cards
// and decisions.
#include <spdlog/spdlog.h>

#include <exception>

#include "corvane/logging/logging.hpp"
#include "corvane/policy/auto_accept.hpp"
#include "corvane/policy/describe.hpp"
#include "corvane/policy/gate_internal.hpp"
#include "corvane/logging/standing_notices.hpp"
#include "corvane/call/principal.hpp"

namespace corvane::policy {
namespace {

std::shared_ptr<spdlog::logger> log() { return get_logger("corvane.gate"); }

AcceptAllChoices choices_of(const GateCall& call) {
  AcceptAllChoices choices;
  for (std::size_t i = 0; i < call.proposals.size(); ++i) {
    choices.emplace_back(std::to_string(i), button_label(call.proposals[i]));
  }
  return choices;
}

void fill_base(CardPromptBase& prompt, const GateCall& call, std::shared_ptr<PendingApproval> approval) {
  auto& request = *call.request;
  prompt.title = request.tool_name;
  prompt.destinations = request.destinations;
  prompt.preview = request.preview;
  prompt.details_text = call.details;
  prompt.claude_reason = call.claude_reason;
  prompt.seen_count = call.seen_count;
  prompt.connector = request.connector;
  prompt.accept_all_choices = choices_of(call);
  // Moved: the waiting call must not hold a second copy of what the card shows.
  prompt.preview_bytes = std::move(request.preview_bytes);
  prompt.preview_mime_type = request.preview_mime_type;
  prompt.preview_tables = std::move(request.preview_tables);
  prompt.preview_blocks = std::move(request.preview_blocks);
  prompt.table_only = request.table_only;
  prompt.layout = call.layout;
  prompt.approval = std::move(approval);
}

CardAnswer show_card(const GateCall& call, std::shared_ptr<PendingApproval> approval) {
  auto& request = *call.request;
  if (request.gate != "popup") {
    ReadCardPrompt prompt;
    fill_base(prompt, call, std::move(approval));
    prompt.pii_categories = call.forcing;
    prompt.visibility = request.visibility;
    prompt.content_kind = request.content_kind;
    prompt.pdf_bytes = std::move(request.pdf_bytes);
    prompt.new_info = request.new_info;
    return show_read_popup(prompt);
  }
  WriteCardPrompt prompt;
  fill_base(prompt, call, std::move(approval));
  prompt.temp_accept_eligible = call.file_key.has_value();
  prompt.write_content_flags = call.write_content_flags;
  prompt.upload_forced = call.upload_forced;
  prompt.tool = request.tool;
  return show_popup(prompt);
}

// The card whose Always allow is writing a rule on this thread. Listeners run
// on the writer's thread, so re-evaluation skips that card: its own outcome
// is the Always allow, not a rule change.
thread_local const ReviewContext* writing_card_ctx = nullptr;

std::pair<bool, std::string> should_auto_accept(const std::string& operation_key, const ReviewContext* ctx) {
  if (!ctx || ctx == writing_card_ctx) return {false, {}};
  const auto check = evaluate_auto_accept(operation_key, *ctx);
  return {check.accepted, check.rule};
}

void on_rules_changed() {
  const auto registry = get_approval_ui()->deferred_registry();
  if (!registry) return;
  for (const auto& approval : registry->reevaluate_all(should_auto_accept)) {
    log()->info("Pending approval {} auto-accepted after a rule changed: {}/{} rule='{}'", approval->id,
                approval->connector, approval->tool, approval->final_rule_name());
  }
}

const RulesChangedListener& rules_changed_listener() {
  static const RulesChangedListener listener = make_rules_changed_listener(on_rules_changed);
  return listener;
}

void record_expired(const PendingApproval& approval, std::string rule_name, const Clock& clock) {
  AuditFields fields;
  fields.created_at = approval.created_at;
  fields.request_id = approval.request_id;
  fields.connector = approval.connector;
  fields.tool = approval.tool;
  fields.tool_name = approval.tool_name;
  fields.summary = summary_with_destinations(approval.summary, approval.destinations);
  fields.claude_reason = approval.claude_reason;
  fields.decision = "expired";
  fields.auto_accept_rule = std::move(rule_name);
  fields.pii_detected = approval.pii_detected;
  fields.pii_categories = approval.pii_categories;
  // The owner's log, whoever's call ran the sweep.
  principal_scope owner(Principal{approval.principal_id, {}, {}, false});
  record_audit(clock, fields);
}

}  // namespace

std::pair<std::string, std::string> run_interaction(const GateCall& call, std::shared_ptr<PendingApproval> approval) {
  const auto answer = show_card(call, std::move(approval));
  std::string decision = answer.decision;
  if ((decision == "accept" || decision == "accept_all") && !call.forcing.empty()) {
    if (!show_pii_confirmation_popup(call.forcing)) decision = "deny";
  }
  if (decision == "accept_all") {
    const RuleProposal* proposal = nullptr;
    if (answer.chosen_index && *answer.chosen_index >= 0 &&
        static_cast<std::size_t>(*answer.chosen_index) < call.proposals.size()) {
      proposal = &call.proposals[static_cast<std::size_t>(*answer.chosen_index)];
    }
    if (proposal && show_rule_confirmation_popup(confirmation_text(*proposal))) {
      // Written before the card is finalized, so the rules-changed broadcast
      // settles other waiting cards the new rule covers.
      struct WritingCard {
        explicit WritingCard(const ReviewContext* ctx) { writing_card_ctx = ctx; }
        ~WritingCard() { writing_card_ctx = nullptr; }
      } writing(call.review_ctx.get());
      try {
        add_policy_v2_rules(rules_for_proposal(*proposal));
      } catch (const std::exception& error) {
        // The person allowed this call; only the rule could not be kept.
        // Never a refusal: the call goes through as allowed once, and the
        // person sees why the rule is missing until a save goes through.
        const std::string failure = rule_save_failure(error);
        log()->warn("Always allow for {}: the rule was confirmed but not saved: {}", call.operation_key,
                    error.what());
        raise_notice(std::string(RULE_SAVE_NOTICE),
                     "The auto-accept rule you confirmed was not saved: " + failure +
                         " The call it came with was allowed once; the next one like it asks again.",
                     current_principal().id);
        return {"accept", {}};
      }
      return {"accept_all", proposal->scope->predicate};
    }
    decision = "accept";
  }
  return {decision, {}};
}

void drive_interaction(const GateCall& call, const std::shared_ptr<PendingApproval>& approval,
                       PendingApprovalRegistry& registry) {
  // The prompt's thread can start late (a busy machine, a full pool): an
  // approval that expired or was settled meanwhile has nothing left to show.
  if (approval->is_finalized()) return;
  std::pair<std::string, std::string> outcome;
  try {
    outcome = run_interaction(call, approval);
  } catch (const std::exception& error) {
    log()->error("Approval interaction for {} failed -- resolving as denied: {}", approval->id, error.what());
    outcome = {"deny", {}};
  } catch (...) {
    log()->error("Approval interaction for {} failed -- resolving as denied", approval->id);
    outcome = {"deny", {}};
  }
  registry.finalize(approval->id, outcome.first, outcome.second);
}

std::shared_ptr<PendingApprovalRegistry> deferred_registry_for_gate() {
  add_rules_changed_listener(rules_changed_listener());
  return get_approval_ui()->deferred_registry();
}

void record_expirations(const std::vector<ApprovalPtr>& expired, const std::vector<ApprovalPtr>& lapsed,
                        const Clock& clock) {
  for (const auto& approval : expired) {
    if (approval->dedupe_key) record_expired(*approval, {}, clock);
  }
  for (const auto& approval : lapsed) {
    if (approval->dedupe_key) record_expired(*approval, approval->final_rule_name(), clock);
  }
}

void sweep_expirations(PendingApprovalRegistry& registry, const Clock& clock) {
  const auto expired = registry.pop_expired_events();
  record_expirations(expired, registry.pop_expired_ledger_events(), clock);
}

void start_expiry_sweeps(PendingApprovalRegistry& registry, std::shared_ptr<const Clock> clock) {
  if (!clock) clock = system_clock();
  registry.start_expiry_timer([clock](const std::vector<ApprovalPtr>& expired, const std::vector<ApprovalPtr>& lapsed) {
    record_expirations(expired, lapsed, *clock);
  });
}

}  // namespace corvane::policy
