// The org decide routes: who may decide what, in the order the checks run
// (session, body, anti-forgery value, origin, step-up), and the answers.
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

HttpResponse org_decide(OrgApprovalApp& app, HttpRequest& request) {
  auto passed = checked(app, request);
  if (auto* refusal = std::get_if<HttpResponse>(&passed)) return std::move(*refusal);
  const auto& [principal, body] = std::get<Checked>(passed);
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
  if (guarded) {
    const std::string fingerprint = decision_fingerprint(id, principal.id, *result, choice);
    // A passkey challenge when the person has one; the signed re-login link
    // unless a passkey is required.
    if (auto refusal =
            step_up_answer(config, app.origin, principal, id, fingerprint, assertion_of(body), app.challenges,
                           idp_stepup_url(app, principal.id, session_binding(request), id, *result, choice))) {
      return std::move(*refusal);
    }
  }

  if (!app.options.web_ui->resolve(id, *result, choice, principal.id)) {
    return json_reply(409, ordered_json{{"status", "already_decided"}});
  }
  return json_reply(200, ordered_json{{"status", "ok"}});
}

HttpResponse org_batch_decide(OrgApprovalApp& app, HttpRequest& request) {
  auto passed = checked(app, request);
  if (auto* refusal = std::get_if<HttpResponse>(&passed)) return std::move(*refusal);
  const auto& [principal, body] = std::get<Checked>(passed);

  const auto items_it = body.find("items");
  if (items_it == body.end() || !items_it->is_array() || items_it->empty()) return error_reply(400, "missing items");
  if (items_it->size() > static_cast<std::size_t>(app.registry->max_pending())) {
    return error_reply(400, "too many items");
  }
  std::vector<std::pair<std::string, std::string>> items;
  for (const auto& item : *items_it) {
    const auto item_id = item.is_object() ? item.find("id") : item.end();
    const auto item_result = item.is_object() ? item.find("result") : item.end();
    if (item_id == item.end() || !item_id->is_string() || item_result == item.end() || !item_result->is_string()) {
      return error_reply(400, "invalid item");
    }
    const auto& result = item_result->get_ref<const std::string&>();
    if (result != "accept" && result != "deny") return error_reply(400, "invalid item");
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
      return json_reply(400,
                        ordered_json{{"error", "batch_step_up_per_item"}, {"message", ORG_BATCH_PER_ITEM_MESSAGE}});
    }
    // Over every submitted item, denials included, and never taken from the
    // client: an assertion for one set can neither widen, narrow nor flip it.
    const std::string fingerprint = batch_decision_fingerprint(principal.id, items);
    const std::string subject_key = std::string(BATCH_SUBJECT_PREFIX) + batch_id;
    if (const json* assertion = assertion_of(body)) {
      if (auto refusal = step_up_assertion_refusal(config, app.origin, subject_key, fingerprint, *assertion,
                                                   app.challenges, principal)) {
        return std::move(*refusal);
      }
      verified = true;
    } else if (auto challenge = step_up_challenge(config, principal, subject_key, fingerprint, app.challenges,
                                                  std::nullopt, batch_id)) {
      return std::move(*challenge);
    } else {
      // No passkey to ask for, and a batch has no re-login: what a single
      // decision would ask for (a re-login) is asked one card at a time.
      return json_reply(400, ordered_json{{"error", "batch_step_up_relogin"}, {"message", ORG_BATCH_RELOGIN_MESSAGE}});
    }
  }
  // A client's batch id names only a verified ceremony, never an audit trail.
  if (!verified) batch_id = random_hex(BATCH_ID_BYTES);

  ordered_json results = ordered_json::array();
  for (const auto& outcome : app.registry->answer_batch(items, principal.id, "binder", batch_id)) {
    results.push_back(ordered_json{{"id", outcome.id}, {"outcome", outcome.outcome}});
  }
  return json_reply(200, ordered_json{{"batch_id", batch_id}, {"results", std::move(results)}});
}

}  // namespace corvane::web::org
