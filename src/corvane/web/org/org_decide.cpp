// The org decide routes: who may decide what, in the order the checks run
// (session, body, anti-forgery value, origin, step-up), and the answers. The
// step-up reads the passkey files: off the event loop.
// Every registry read and write carries the person's principal id.
#include <nlohmann/json.hpp>

#include <variant>

#include "corvane/crypto_util.hpp"
#include "corvane/text/json_input.hpp"
#include "corvane/web/approvals/approval_routes.hpp"
#include "corvane/web/approvals/web_approval_ui.hpp"
#include "corvane/web/http/org_sessions.hpp"
#include "corvane/web/http/route_support.hpp"
#include "corvane/web/org/org_approvals_internal.hpp"
#include "corvane/web/step_up/passkey_file_calls.hpp"
#include "corvane/web/step_up/step_up_checks.hpp"
#include "corvane/web/step_up/step_up_decide.hpp"

namespace corvane::web::org {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view BATCH_SUBJECT_PREFIX = "batch:";
constexpr std::string_view ORG_BATCH_RELOGIN_MESSAGE =
    "These approvals need you to sign in again to verify each one -- decide them one at a time instead of as a "
    "batch.";
constexpr std::size_t BATCH_ID_BYTES = 16;  // 32 hexadecimal characters

struct Checked {
  Principal principal;
  json body;
};

// The person and the body when the session, anti-forgery value and origin
// pass; otherwise the refusal to send.
std::variant<Checked, HttpResponse> checked(const OrgApprovalApp& app, const HttpRequest& request) {
  auto principal = authenticated(request, *app.options.sessions);
  if (!principal) return error_reply(401, "unauthorized");
  json body = parse_input_json(request.body);
  if (body.is_discarded()) return error_reply(400, "invalid JSON body");
  const auto csrf = body.is_object() ? body.find("csrf") : body.end();
  if (csrf == body.end() || !csrf->is_string() || !check_csrf(request, csrf->get<std::string>())) {
    return error_reply(401, "unauthorized");
  }
  if (!check_origin(request)) return error_reply(403, "cross-origin request rejected");
  return Checked{std::move(*principal), std::move(body)};
}

}  // namespace

namespace {

// The person, the body and the decision of a passed single decide; the
// step-up to ask first when guarded (an empty fingerprint when not).
struct CheckedDecision {
  Principal principal;
  json body;
  std::string id;
  std::string result;
  std::optional<int> choice;
  std::string fingerprint;
};

std::variant<CheckedDecision, HttpResponse> checked_decision(const OrgApprovalApp& app, HttpRequest& request) {
  auto passed = checked(app, request);
  if (auto* refusal = std::get_if<HttpResponse>(&passed)) return std::move(*refusal);
  auto& [principal, body] = std::get<Checked>(passed);
  const std::string id = request.path_params["id"];

  const std::optional<int> choice = choice_of(body);
  const std::optional<std::string> result = result_of(body);
  if (!result) return error_reply(400, "missing result");

  const ApprovalPtr approval = app.registry->get(id, principal.id);
  const StepUpConfig& config = app.options.step_up;
  const bool approving = *result == "accept" || *result == "accept_all";
  // A sensitive confirmation creates a rule that will release writes, so it
  // is never guarded less than one write.
  const bool sensitive_confirmation = approval && approval->sensitive && *result == "confirm";
  const bool guarded =
      config.enabled && approval &&
      (sensitive_confirmation ||
       (approving && is_step_up_required(approval->gate_kind, approval->pii_detected, config.scope)));
  CheckedDecision decision{std::move(principal), std::move(body), id, *result, choice, {}};
  if (guarded) decision.fingerprint = decision_fingerprint(id, decision.principal.id, *result, choice);
  return decision;
}

}  // namespace

boost::asio::awaitable<HttpResponse> org_decide(OrgApp app, HttpRequest& request) {
  auto passed = checked_decision(*app, request);
  if (auto* refusal = std::get_if<HttpResponse>(&passed)) co_return std::move(*refusal);
  CheckedDecision decision = std::move(std::get<CheckedDecision>(passed));
  if (!decision.fingerprint.empty()) {
    // A passkey challenge when the person has one; the signed re-login link
    // unless a passkey is required. Named locals only: GCC 12 destroys
    // temporaries inside a co_await twice.
    std::shared_ptr<const StepUpConfig> config(app, &app->options.step_up);
    std::string origin = app->origin;
    std::optional<json> assertion;
    if (const json* given = assertion_of(decision.body)) assertion = *given;
    std::shared_ptr<StepUpChallengeStore> challenges(app, &app->challenges);
    std::optional<std::string> relogin_url = idp_stepup_url(*app, decision.principal.id, session_binding(request),
                                                            decision.id, decision.result, decision.choice);
    std::string nothing_was = "decided";
    auto refusal = co_await bounded_step_up_answer(std::move(config), std::move(origin), decision.principal,
                                                   decision.id, decision.fingerprint, std::move(assertion),
                                                   std::move(challenges), std::move(relogin_url),
                                                   std::move(nothing_was));
    if (refusal) co_return std::move(*refusal);
  }

  if (!app->options.web_ui->resolve(decision.id, decision.result, decision.choice, decision.principal.id)) {
    co_return json_reply(409, ordered_json{{"status", "already_decided"}});
  }
  co_return json_reply(200, ordered_json{{"status", "ok"}});
}

boost::asio::awaitable<HttpResponse> org_batch_decide(OrgApp app_ref, HttpRequest& request) {
  OrgApprovalApp& app = *app_ref;
  auto passed = checked(app, request);
  if (auto* refusal = std::get_if<HttpResponse>(&passed)) co_return std::move(*refusal);
  const Principal principal = std::get<Checked>(passed).principal;
  const json body = std::get<Checked>(passed).body;

  const auto items_it = body.find("items");
  if (items_it == body.end() || !items_it->is_array() || items_it->empty()) co_return error_reply(400, "missing items");
  if (items_it->size() > static_cast<std::size_t>(app.registry->max_pending())) {
    co_return error_reply(400, "too many items");
  }
  std::vector<std::pair<std::string, std::string>> items;
  for (const auto& item : *items_it) {
    const auto item_id = item.is_object() ? item.find("id") : item.end();
    const auto item_result = item.is_object() ? item.find("result") : item.end();
    if (item_id == item.end() || !item_id->is_string() || item_result == item.end() || !item_result->is_string()) {
      co_return error_reply(400, "invalid item");
    }
    const auto& result = item_result->get_ref<const std::string&>();
    if (result != "accept" && result != "deny") co_return error_reply(400, "invalid item");
    items.emplace_back(item_id->get<std::string>(), result);
  }
  const auto given_id = body.find("batch_id");
  std::string batch_id = given_id != body.end() && given_id->is_string() && !given_id->get_ref<const std::string&>().empty()
                             ? given_id->get<std::string>()
                             : random_hex(BATCH_ID_BYTES);

  const StepUpConfig& config = app.options.step_up;
  bool guarded = false;
  if (config.enabled) {
    for (const auto& [item_id, result] : items) {
      if (result != "accept") continue;
      const ApprovalPtr approval = app.registry->get(item_id, principal.id);
      if (approval && approval->is_batchable() &&
          is_step_up_required(approval->gate_kind, approval->pii_detected, config.scope)) {
        guarded = true;
        break;
      }
    }
  }
  bool verified = false;
  if (guarded) {
    if (config.batch == StepUpBatchMode::per_item) {
      co_return json_reply(400,
                           ordered_json{{"error", "batch_step_up_per_item"}, {"message", ORG_BATCH_PER_ITEM_MESSAGE}});
    }
    // Over every submitted item, denials included, and never taken from the
    // client: an assertion for one set can neither widen, narrow nor flip it.
    const std::string fingerprint = batch_decision_fingerprint(principal.id, items);
    const std::string subject_key = std::string(BATCH_SUBJECT_PREFIX) + batch_id;
    std::optional<json> assertion;
    if (const json* given = assertion_of(body)) assertion = *given;
    auto work = [app_ref, principal, fingerprint, subject_key, assertion, batch_id]() -> std::optional<HttpResponse> {
      const OrgApprovalApp& app = *app_ref;
      if (assertion) {
        return step_up_assertion_refusal(app.options.step_up, app.origin, subject_key, fingerprint, *assertion,
                                         app.challenges, principal);
      }
      if (auto challenge = step_up_challenge(app.options.step_up, principal, subject_key, fingerprint, app.challenges,
                                             std::nullopt, batch_id)) {
        return challenge;
      }
      // No passkey to ask for, and a batch has no re-login: what a single
      // decision would ask for (a re-login) is asked one card at a time.
      return json_reply(400, ordered_json{{"error", "batch_step_up_relogin"}, {"message", ORG_BATCH_RELOGIN_MESSAGE}});
    };
    Principal acting = principal;
    HttpResponse stalled = passkey_files_stalled_reply("decided");
    std::shared_ptr<WorkerPool> pool;
    auto refusal = co_await with_passkey_files(std::move(acting), std::move(stalled), std::move(work), std::move(pool));
    if (refusal) co_return std::move(*refusal);
    verified = assertion.has_value();
  }
  // A client's batch id names only a verified ceremony, never an audit trail.
  if (!verified) batch_id = random_hex(BATCH_ID_BYTES);

  ordered_json results = ordered_json::array();
  for (const auto& outcome : app.registry->answer_batch(items, principal.id, "binder", batch_id)) {
    results.push_back(ordered_json{{"id", outcome.id}, {"outcome", outcome.outcome}});
  }
  co_return json_reply(200, ordered_json{{"batch_id", batch_id}, {"results", std::move(results)}});
}

}  // namespace corvane::web::org
