// gated_call and its helpers: preparation, the rule check, the unattended
// refusal, the decision (ledger replay, card registration, hold-window wait)
// and the one audit entry per outcome. The interaction that shows the card
// lives in gate_interaction.cpp; the popup pool and layout table in
// gate_support.cpp.
#include "corvane/policy/gate.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <future>
#include <thread>
#include <string>
#include <tuple>
#include <vector>

#include "corvane/approvals/approvals.hpp"
#include "corvane/audit/audit_log.hpp"
#include "corvane/text/canonical_json.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/policy/admission.hpp"
#include "corvane/policy/auto_accept.hpp"
#include "corvane/policy/engine.hpp"
#include "corvane/policy/gate_internal.hpp"
#include "corvane/policy/propose.hpp"
#include "corvane/policy/registry.hpp"
#include "corvane/policy/review_context.hpp"
#include "corvane/call/principal.hpp"
#include "corvane/text/unicode_text.hpp"

namespace corvane::policy {
namespace {

// How often a waiting call looks at its cancel token.
constexpr double CANCEL_POLL_SECONDS = 0.1;

const char* PENDING_SINGLE_MESSAGE =
    "This step needs a human's approval before it can proceed. Do not wait silently: reply to the user right now "
    "with this result's url so they can open it and decide, then call corvane_await_approval with this "
    "approval_id to wait for their decision (or, if you can schedule a follow-up check for later, do that "
    "instead of blocking here).";

std::shared_ptr<spdlog::logger> log() { return get_logger("corvane.gate"); }

std::string iso_from_epoch(double seconds) {
  const auto since = std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::duration<double>(seconds));
  return iso_utc_timestamp(std::chrono::system_clock::time_point(since));
}

std::string details_of(const GateRequest& request) {
  if (!request.details_text.empty()) return request.details_text;
  try {
    JsonStyle style;
    style.indent = 2;
    style.ensure_ascii = false;
    return dump_json(request.raw_data, style);
  } catch (const std::exception&) {
    return request.raw_data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

// Every text the released value carries, one per line: its strings and its
// object keys (a record keyed by the service's own field names carries data
// there too). A read is scanned on this beside the connector's scan text, so
// no field a connector left out of its scan text leaves unread. Walked
// without recursion: the value is the service's answer, nested as it likes.
std::string released_text(const nlohmann::ordered_json& value) {
  std::string out;
  const auto add = [&out](const std::string& text) {
    if (text.empty()) return;
    if (!out.empty()) out.push_back('\n');
    out += text;
  };
  std::vector<const nlohmann::ordered_json*> pending{&value};
  while (!pending.empty()) {
    const nlohmann::ordered_json* node = pending.back();
    pending.pop_back();
    if (node->is_string()) {
      add(node->get_ref<const std::string&>());
    } else if (node->is_object()) {
      for (auto item = node->rbegin(); item != node->rend(); ++item) {
        add(item.key());
        pending.push_back(&item.value());
      }
    } else if (node->is_array()) {
      for (auto item = node->rbegin(); item != node->rend(); ++item) pending.push_back(&*item);
    }
  }
  return out;
}

}  // namespace

double epoch_seconds(const Clock& clock) {
  return std::chrono::duration<double>(clock.now().time_since_epoch()).count();
}

std::string new_request_id() { return random_hex(6); }

// --- Audit -----------------------------------------------------------------

std::string pii_match_details_for_audit(const std::vector<PIIAuditMatch>& matches, std::string_view decision) {
  if (matches.empty()) return {};
  bool approved_like = false;
  for (const auto word : APPROVED_LIKE_DECISIONS) approved_like = approved_like || word == decision;
  if (!approved_like) return "User confirmed: details hidden";
  std::vector<std::string> seen;
  std::string out;
  for (const auto& match : matches) {
    if (std::find(seen.begin(), seen.end(), match.category) != seen.end()) continue;
    seen.push_back(match.category);
    if (!out.empty()) out += "; ";
    out += match.category + ": " + describe_match_for_audit(match.category, match.text);
  }
  return out;
}

void record_audit(const Clock& clock, const AuditFields& fields) {
  try {
    const auto now = clock.now();
    AuditEntry entry;
    entry.timestamp = iso_utc_timestamp(now);
    entry.week = iso_week_label(now);
    entry.request_id = fields.request_id;
    entry.connector = fields.connector;
    entry.tool = fields.tool;
    entry.tool_name = fields.tool_name;
    entry.summary = fields.summary;
    entry.sender = fields.sender;
    entry.decision = fields.decision;
    entry.auto_accept_rule = fields.auto_accept_rule;
    entry.latency_seconds = epoch_seconds(clock) - fields.created_at;
    entry.pii_detected = fields.pii_detected;
    entry.pii_categories = fields.pii_categories;
    entry.pii_match_details = pii_match_details_for_audit(fields.pii_matches, fields.decision);
    entry.claude_reason = fields.claude_reason;
    entry.decided_at = fields.decided_at ? iso_from_epoch(*fields.decided_at) : std::string{};
    entry.delivery = fields.delivery;
    entry.decided_via = fields.decided_via;
    entry.rule_id = fields.rule_id;
    entry.batch_id = fields.batch_id;
    get_audit_logger()->record(std::move(entry));
  } catch (const std::exception& error) {
    log()->warn("Audit log write failed: {}", error.what());
  }
}

// --- Rule check --------------------------------------------------------------

AutoAcceptCheck evaluate_auto_accept(const std::string& operation_key, const ReviewContext& ctx) {
  try {
    const auto rules = get_policy_v2_store_rules();
    if (rules) {
      if (auto rule = find_matching_rule(*rules, operation_key, ctx)) return {true, rule->id, rule->id};
    }
  } catch (const std::exception& error) {
    log()->warn("Policy evaluation raised for op='{}': {}", operation_key, error.what());
  }
  try {
    // Allow once showed one call: a repeat carrying an effect beyond it (a
    // forward, a formula that fetches, a mention, a shared file) asks.
    if (grace_window_admits(operation_key, ctx) &&
        is_temp_accepted(operation_key, temp_accept_key(operation_key, ctx))) {
      return {true, std::string(SESSION_TEMP_ACCEPT), {}};
    }
  } catch (const std::exception& error) {
    log()->warn("Policy evaluation raised for op='{}': {}", operation_key, error.what());
  }
  return {};
}

// --- Content digest ------------------------------------------------------------

std::string card_content_digest(const GateRequest& request, const std::vector<std::string>& forced_categories) {
  nlohmann::json preview = nlohmann::json::array();
  for (const auto& [label, value] : request.destinations) preview.push_back({label, value});
  for (const auto& [label, value] : request.preview) preview.push_back({label, value});
  nlohmann::json new_info = nullptr;
  if (request.new_info) {
    new_info = nlohmann::json::array();
    for (const auto& [label, value] : *request.new_info) new_info.push_back({label, value});
  }
  const nlohmann::json content = {
      {"details", details_of(request)},
      {"preview", preview},
      {"new_info", new_info},
      {"preview_tables", request.preview_tables.value_or(nullptr)},
      {"preview_blocks", request.preview_blocks.value_or(nullptr)},
      {"preview_bytes", sha256_hex(request.preview_bytes)},
      {"preview_mime_type", request.preview_mime_type},
      {"pdf_bytes", sha256_hex(request.pdf_bytes)},
      {"upload", request.upload_pii_scan_text ? sha256_hex(*request.upload_pii_scan_text) : std::string{}},
      {"forced", forced_categories},
      {"released", request.released_sha256},
  };
  return sha256_hex(content.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
}

// --- The call ----------------------------------------------------------------

namespace {

struct CallState {
  GateCall call;
  bool recorded = false;
};

// One audit entry for the call, carrying the fields every entry shares.
void record(CallState& state, const Clock& clock, std::string decision, bool pii_detected,
            std::string auto_accept_rule = {}, std::string rule_id = {}, const std::optional<LedgerHit>& hit = {}) {
  const auto& call = state.call;
  AuditFields fields;
  fields.created_at = call.created_at;
  fields.request_id = call.request_id;
  fields.connector = call.request->connector;
  fields.tool = call.request->tool;
  fields.tool_name = call.request->tool_name;
  fields.summary = call.audit_summary;
  fields.sender = call.request->sender;
  fields.delivery = call.request->delivery;
  fields.claude_reason = call.claude_reason;
  fields.decision = std::move(decision);
  fields.auto_accept_rule = std::move(auto_accept_rule);
  fields.rule_id = std::move(rule_id);
  fields.pii_detected = pii_detected;
  fields.pii_categories = call.audit_categories;
  fields.pii_matches = call.audit_matches;
  if (hit) {
    if (hit->decided_at > 0.0) fields.decided_at = hit->decided_at;
    fields.decided_via = hit->decided_via;
    fields.batch_id = hit->batch_id;
  }
  record_audit(clock, fields);
  state.recorded = true;
}

nlohmann::ordered_json pending_result(PendingApprovalRegistry& registry, const PendingApproval& approval) {
  const auto pending_count = static_cast<long long>(registry.list_pending(approval.principal_id).size());
  const auto binder = registry.binder_url();
  const auto url = registry.approval_url(approval.id);
  nlohmann::ordered_json result;
  result["status"] = "approval_pending";
  result["approval_id"] = approval.id;
  result["url"] = url ? nlohmann::json(*url) : nlohmann::json(nullptr);
  result["expires_at"] = iso_from_epoch(approval.expires_at);
  result["pending_count"] = pending_count;
  result["binder_url"] = binder ? nlohmann::json(*binder) : nlohmann::json(nullptr);
  if (pending_count > 1 && binder) {
    result["message"] =
        "This step needs a human's approval before it can proceed, and it is one of " +
        std::to_string(pending_count) +
        " approvals now waiting on the same human. Do not wait silently, and do not relay these one at a time: "
        "reply to the user right now with the binder url (" +
        *binder +
        ") so they can review and decide the whole batch at once. Then issue whatever other gated calls are "
        "independently ready rather than deferring them, and call corvane_await_approval once with every "
        "outstanding approval_id (this one included) to wait for their decisions together.";
  } else {
    result["message"] = PENDING_SINGLE_MESSAGE;
  }
  return result;
}

// Waits for the approval's final decision on the gate's clock, looking
// between short slices at the cancel token and at whether the registry
// closed (the daemon stopping). A cancellation wins over a decision that
// arrives with it: a registry that closes releases its prompts, and a card
// released that way reads as a denial nobody gave. True when finalized.
bool wait_for_decision(const PendingApprovalRegistry& registry, const PendingApproval& approval, double hold,
                       const Clock& clock, const CancelToken* cancel) {
  const double deadline = clock.monotonic() + hold;
  while (true) {
    if (wait_cancelled(cancel, &registry)) throw GateCancelledError();
    const double remaining = deadline - clock.monotonic();
    const bool finalized = registry.wait_async(approval, std::min(remaining, CANCEL_POLL_SECONDS));
    if (wait_cancelled(cancel, &registry)) throw GateCancelledError();
    if (finalized) return true;
    if (deadline - clock.monotonic() <= 0.0) return false;
  }
}

struct Resolution {
  bool pending = false;
  std::shared_ptr<PendingApproval> approval;
  std::string decision;
  std::string rule_name;
  std::optional<LedgerHit> hit;
};

Resolution resolve_decision(CallState& state, const std::shared_ptr<PendingApprovalRegistry>& registry,
                            const Clock& clock,
                            const CancelToken* cancel) {
  auto& call = state.call;
  if (!registry) {
    auto future = popup_executor()->submit(bind_call_context([call] { return run_interaction(call, nullptr); }));
    // No pending result exists without a registry: the call waits whatever
    // its pool has to spare.
    const WorkerPool::WaitingScope waiting;
    while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      if (wait_cancelled(cancel, nullptr)) throw GateCancelledError();
    }
    auto [decision, rule] = future.get();
    return {false, nullptr, decision, rule, std::nullopt};
  }
  // A call cancelled before anyone was asked leaves no card behind.
  if (wait_cancelled(cancel, registry.get())) throw GateCancelledError();

  if (auto hit = registry->consume_ledger(call.dedupe_key, call.content_digest)) {
    return {false, nullptr, hit->decision, hit->rule_name, hit};
  }

  CardRequest card;
  card.dedupe_key = call.dedupe_key;
  card.connector = call.request->connector;
  card.tool = call.request->tool;
  card.gate_kind = call.request->gate;
  card.request_id = call.request_id;
  card.summary = call.request->summary;
  card.destinations = call.destinations;
  card.tool_name = call.request->tool_name;
  card.preview = call.request->destinations;
  card.preview.insert(card.preview.end(), call.request->preview.begin(), call.request->preview.end());
  card.operation_key = call.operation_key;
  // Without its context a rule change cannot accept the card.
  if (call.request->rules_may_accept) card.review_ctx = call.review_ctx;
  card.pii_forces_confirmation = !call.forcing.empty();
  card.pii_detected = call.pii_detected;
  card.pii_categories = call.audit_categories;
  card.claude_reason = call.claude_reason;
  card.content_digest = call.content_digest;
  if (!call.request->card_version.is_null()) card.card_version = call.request->card_version.dump();
  std::shared_ptr<PendingApproval> approval;
  bool created = false;
  try {
    std::tie(approval, created) = registry->register_or_coalesce(std::move(card));
  } catch (const RegistryClosedError&) {
    throw GateCancelledError();
  }
  if (created) {
    try {
      popup_executor()->post(bind_call_context([call, approval = approval, registry = registry] {
        drive_interaction(call, approval, *registry);
      }));
    } catch (...) {
      // No thread to show the card on (the system refused one): nobody can
      // decide it. It goes, as a denial for whoever joined it, and this call
      // ends with the failure as its internal error.
      registry->abandon(approval->id);
      throw;
    }
  } else if (approval->content_digest() != call.content_digest) {
    // The live card shows other content than this call fetched; its decision
    // must not release this content, so the call only points at the card.
    return {true, approval, {}, {}, std::nullopt};
  }

  double hold = registry->hold_window();
  if (registry->adaptive_hold() && registry->has_other_live(approval->principal_id, approval->id)) hold = 0.0;
  // A spare thread of the call's pool stands in while it waits; with none
  // left the call points at the card at once instead of holding a thread
  // that calls waiting on nobody need.
  std::optional<WorkerPool::WaitingScope> waiting;
  if (hold > 0.0 && !waiting.emplace().may_wait()) hold = 0.0;
  if (!wait_for_decision(*registry, *approval, hold, clock, cancel)) return {true, approval, {}, {}, std::nullopt};
  auto hit = registry->use_decision(*approval);
  if (!hit) {
    return {false, approval, approval->final_decision().value_or("deny"), approval->final_rule_name(),
            std::nullopt};
  }
  return {false, approval, hit->decision, hit->rule_name, hit};
}

// The version the released call acts on: that of the card whose decision
// released it, else the call's own.
nlohmann::json released_version(const GateRequest& request, const std::string& recorded) {
  if (recorded.empty()) return request.card_version;
  return nlohmann::json::parse(recorded);
}

}  // namespace

nlohmann::ordered_json gated_call(GateRequest owned, const GateRuntime& runtime) {
  return gated_write(std::move(owned), runtime).value;
}

GateOutcome gated_write(GateRequest owned, const GateRuntime& runtime) {
  const auto clock = runtime.clock ? runtime.clock : system_clock();
  CallState state;
  auto& call = state.call;
  const bool is_read = owned.gate != "popup";
  // The one-line texts go to the card's title and list row and into every
  // audit entry: held at the audit's limit from here, so a name a service
  // sent as long as its answer is not copied whole into each of them.
  for (std::string* text : {&owned.tool_name, &owned.summary, &owned.sender}) {
    if (text->size() > AUDIT_FREE_TEXT_LIMIT) *text = cap_characters(*text, AUDIT_FREE_TEXT_LIMIT);
  }
  // 1. Preparation; a failure here fails the call without an entry.
  call.created_at = epoch_seconds(*clock);
  call.request_id = new_request_id();
  const auto& operations = TOOL_TO_OPERATION();
  const auto op = operations.find(owned.tool);
  call.operation_key = op != operations.end() ? op->second : owned.connector + "." + owned.tool;
  call.claude_reason = current_reason();
  call.details = details_of(owned);
  call.layout = tool_layout(owned.tool);
  // What the content makes the service do goes where the destinations go:
  // at the card's top, in the list row and the audit summary.
  for (const OutwardEffect& effect : owned.outward) owned.destinations.emplace_back(effect.label, effect.value);
  for (const auto& [label, value] : owned.destinations) {
    if (!call.destinations.empty()) call.destinations += "; ";
    call.destinations += label + ": " + value;
  }
  call.audit_summary = summary_with_destinations(owned.summary, call.destinations);

  std::vector<std::string> read_categories;
  std::vector<std::string> upload_categories;
  std::vector<PIIAuditMatch> read_matches;
  std::vector<PIIAuditMatch> upload_matches;
  // A read is scanned on the connector's text (what the card shows, a file's
  // extracted text) and on every text of the value the call releases, so a
  // field the connector did not name (a subject, a file name, markup in a
  // body) cannot pass a rule unread.
  std::string read_text;
  if (is_read) {
    read_text = owned.pii_scan_text ? *owned.pii_scan_text : call.details;
    const std::string released = released_text(owned.filtered_data);
    if (!released.empty()) read_text.append("\n").append(released);
  }
  const bool has_upload = !is_read && owned.upload_pii_scan_text && !owned.upload_pii_scan_text->empty();
  if (is_read) {
    read_categories = detect_pii_categories(read_text);
  } else {
    call.write_content_flags = detect_pii_categories(call.details);
    if (has_upload) upload_categories = detect_pii_categories(*owned.upload_pii_scan_text);
  }
  if (is_pii_audit_match_details_enabled()) {
    if (is_read) read_matches = scan_pii_for_audit(read_text);
    if (has_upload) upload_matches = scan_pii_for_audit(*owned.upload_pii_scan_text);
  }
  std::string().swap(read_text);  // scanned: a waiting call does not hold it
  const auto forced = owned.pii_already_reviewed ? std::vector<std::string>{} : read_categories;
  call.audit_categories = !read_categories.empty() ? read_categories : upload_categories;
  call.audit_matches = !read_matches.empty() ? read_matches : upload_matches;
  call.forcing = is_read ? forced : upload_categories;
  call.upload_forced = !upload_categories.empty();
  call.pii_detected = is_read ? !read_categories.empty() : !upload_categories.empty();
  call.seen_count = static_cast<int>(get_audit_logger()->recent_matches(owned.connector, owned.tool,
                                                                       call.audit_summary));
  const auto registry = deferred_registry_for_gate();
  // A digest: a waiting call, its card and the ledger never hold a second
  // copy of the arguments.
  call.dedupe_key = dedupe_key_digest(canonical_key(owned.connector, owned.tool, owned.call_args));
  call.content_digest = card_content_digest(owned, call.forcing);
  // What a waiting call keeps: the card's own fields. The arguments move
  // into the review context (rules may be evaluated again while it waits);
  // the scanned texts and the keyed arguments are done with.
  call.review_ctx = std::make_shared<const ReviewContext>(
      owned.connector, owned.tool, std::move(owned.args).value_or(nlohmann::json::object()),
      std::move(owned.raw_data), owned.my_email, std::move(owned.session_created_ids).value_or(std::set<std::string>{}),
      owned.raw_form, effect_kinds(owned.outward));
  owned.args.reset();
  owned.raw_data = nullptr;
  owned.call_args = nullptr;
  owned.pii_scan_text.reset();
  owned.upload_pii_scan_text.reset();
  owned.details_text.clear();
  owned.session_created_ids.reset();
  call.request = std::make_shared<GateRequest>(std::move(owned));
  const GateRequest& request = *call.request;
  if (registry) sweep_expirations(*registry, *clock);

  // 2. From here every way out records exactly one entry.
  try {
    // 3. Rule check; personal data that forces a confirmation overrides it.
    const auto check = evaluate_auto_accept(call.operation_key, *call.review_ctx);
    if (check.accepted && forced.empty() && upload_categories.empty() && request.rules_may_accept) {
      record(state, *clock, "auto_accepted", !read_categories.empty() || !upload_categories.empty(), check.rule,
             check.rule_id);
      log()->info("Auto-accepted: {}/{} rule='{}'", request.connector, request.tool, check.rule);
      return {request.filtered_data, request.card_version};
    }

    // 4. Always-allow proposals and the grace window's file.
    call.proposals = proposals_for(request.tool, *call.review_ctx);
    if (!is_read) call.file_key = temp_accept_key(call.operation_key, *call.review_ctx);
    // Every later write to a shared file reaches its readers as this one
    // does, so no window could admit one: none is offered or armed.
    const auto& outward = call.review_ctx->outward();
    if (std::any_of(outward.begin(), outward.end(), belongs_to_target)) call.file_key.reset();

    // 5. An unattended session is refused before any recorded decision is used.
    if (is_unattended()) {
      const bool pii = is_read ? !forced.empty() : !upload_categories.empty();
      record(state, *clock, "denied_unattended", pii);
      log()->warn("Unattended session: denying {}/{} without prompting -- no auto-accept rule matched{}",
                  request.connector, request.tool, pii ? " (or the PII gate overrode one that did)" : "");
      throw GateDeniedError(std::string(GATE_DENIED_UNATTENDED));
    }

    // 6. Decision.
    const auto cancel = runtime.cancel ? runtime.cancel : current_cancel_token();
    const auto resolution = resolve_decision(state, registry, *clock, cancel.get());
    const bool pending_pii = is_read ? !read_categories.empty() : !upload_categories.empty();

    // 7. Outcome.
    if (resolution.pending) {
      record(state, *clock, "approval_pending", pending_pii);
      return {pending_result(*registry, *resolution.approval), nullptr};
    }
    const auto& decision = resolution.decision;
    if (decision == "auto_accepted") {
      record(state, *clock, "auto_accepted", is_read && !read_categories.empty(), resolution.rule_name, {},
             resolution.hit);
      if (is_read) {
        log()->info("Pending approval auto-accepted after a rule changed: {}/{} rule='{}'", request.connector,
                    request.tool, resolution.rule_name);
      }
    } else if (decision == "accept_all") {
      record(state, *clock, "accepted_via_accept_all", pending_pii, resolution.rule_name, {}, resolution.hit);
      log()->info("Always allow: created rule '{}' for {}", resolution.rule_name, call.operation_key);
    } else if (decision == "accept") {
      if (!is_read && call.file_key) {
        register_temp_accept(call.operation_key, *call.file_key, TEMP_ACCEPT_TTL_SECONDS);
        record(state, *clock, "accepted_via_temp_session", !upload_categories.empty(),
               std::string(SESSION_TEMP_ACCEPT), {}, resolution.hit);
        log()->info("Allow once (also armed 5 min grace window): op={} file={} ({}, {})", call.operation_key,
                    *call.file_key, request.connector, request.tool);
      } else {
        record(state, *clock, "approved", pending_pii, {}, {}, resolution.hit);
      }
    } else {
      record(state, *clock, "rejected", pending_pii, {}, {}, resolution.hit);
      throw GateDeniedError(std::string(GATE_DENIED_BY_USER));
    }
    std::string recorded;
    if (resolution.hit) {
      recorded = resolution.hit->card_version;
    } else if (resolution.approval) {
      recorded = resolution.approval->card_version;
    }
    return {request.filtered_data, released_version(request, recorded)};
  } catch (const GateCancelledError&) {
    // 8. The card and its interaction carry on; a later repeat collects it.
    if (!state.recorded) record(state, *clock, "cancelled", !call.audit_categories.empty());
    throw;
  } catch (...) {
    // 9. No silent gap in the audit trail.
    if (!state.recorded) {
      log()->error(
          "gated_call for {}/{} (request {}) exited without recording a decision -- recording a fallback "
          "'error' entry so the audit trail has no silent gap",
          request.connector, request.tool, call.request_id);
      record(state, *clock, "error", !call.audit_categories.empty());
    }
    throw;
  }
}

}  // namespace corvane::policy
