// The approval routes: who may see and decide what, in the order the checks
// must run (session, body, anti-forgery, origin, person, passkey), and the
// pages around the stored card documents. Route logic is plain functions
// from request to response; the decide routes await their step-up, which
// reads the passkey files, off the event loop.
//
// Every answer is recorded with resolve() or answer_batch(), which only set
// events: a handler here never waits on a prompt thread.
#include "corvane/web/approvals/approval_routes.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <variant>

#include "corvane/approvals/approvals.hpp"
#include "corvane/text/canonical_json.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/errors.hpp"
#include "corvane/content/html_escape.hpp"
#include "corvane/text/json_input.hpp"
#include "corvane/call/principal.hpp"
#include "corvane/text/shown_text.hpp"
#include "corvane/logging/standing_notices.hpp"
#include "corvane/web/approvals/approval_card.hpp"
#include "corvane/web/approvals/approval_list_page.hpp"
#include "corvane/web/approvals/document_text.hpp"
#include "corvane/web/http/local_sessions.hpp"
#include "corvane/web/http/page_shell.hpp"
#include "corvane/web/http/request_layers.hpp"
#include "corvane/web/http/route_support.hpp"
#include "corvane/web/step_up/passkey_file_calls.hpp"
#include "corvane/web/step_up/step_up.hpp"
#include "corvane/web/step_up/step_up_checks.hpp"
#include "corvane/web/step_up/step_up_config.hpp"
#include "corvane/web/step_up/step_up_decide.hpp"
#include "corvane/web/approvals/web_approval_ui.hpp"
#include "corvane/web/step_up/webauthn_js.hpp"
#include "corvane/web/step_up/webauthn_store.hpp"

namespace corvane::web {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using nlohmann::ordered_json;

// Keeps a batch's passkey challenge under a key of its own, apart from the bare approval ids that
// decide() passes as the subject of a single decision.
constexpr std::string_view BATCH_SUBJECT_PREFIX = "batch:";
constexpr std::size_t BATCH_ID_BYTES = 16;  // 32 hexadecimal characters

// What every route of one application shares.
struct ApprovalApp {
  LocalRouteContext context;
  std::shared_ptr<PendingApprovalRegistry> registry;
  // Held here because a guarded decision takes two requests: the first stores a challenge, the
  // second brings the assertion that answers it, and both must reach the same store.
  StepUpChallengeStore challenges;

  // Dereferences without a test, relying on approval_routes() having refused a context without a
  // session store.
  LocalSessionStore& sessions() const { return *context.sessions; }
  // One view of the live settings per request; null without step-up.
  std::shared_ptr<const StepUpConfig> step_up() const {
    // Settings may change between two calls, so a handler calls this once and uses that one
    // pointer for the rest of its checks.
    return context.step_up ? context.step_up->current() : nullptr;
  }
  std::string origin() const {
    // Without an issuer callback the origin is the empty string. All trailing slashes are cut, so
    // a setting ending in two slashes gives the same origin as one ending in none.
    std::string url = context.step_up_issuer_url ? context.step_up_issuer_url() : std::string();
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
  }
};
using App = std::shared_ptr<ApprovalApp>;

}  // namespace

std::string landing_html(std::string_view text, bool reload) {
  std::string out = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  // The browser asks for the same address again after the delay, 2 seconds as set now. For a card
  // still being prepared, each reload runs card_page() afresh until the document is there.
  if (reload) out += "<meta http-equiv=\"refresh\" content=\"" + std::to_string(CARD_RELOAD_SECONDS) + "\">\n";
  out += "<title>Corvane</title>\n</head>\n<body style=\"font:15px sans-serif;padding:40px;max-width:640px\">\n<p>";
  // The text is escaped here, so callers pass plain text and any markup in it shows as characters.
  out += html_escape(text);
  out += "</p>\n<p><a href=\"/approvals\">Back to approvals</a></p>\n</body>\n</html>\n";
  return out;
}

namespace {

// The path has to match the single decide route registered in approval_routes(); both card_page()
// and withheld_html() hand it to the bridge.
std::string decide_url_of(std::string_view id) { return "/api/approvals/" + std::string(id) + "/decide"; }

// A pending read on a separated install, seen from a session nobody vouched
// for: its content stays with the companion's sessions.
bool content_withheld(const ApprovalApp& app, const std::string& session, const PendingApproval& approval) {
  // All three conditions must hold, so an install that does not require human sessions withholds
  // nothing, and neither does a gate of another kind. card_page() and preview() both ask here,
  // which keeps the page and the details feed in agreement.
  return app.context.require_human_session && approval.gate_kind == "review" &&
         !is_human_session(session, app.sessions());
}

std::string withheld_html(const PendingApproval& approval, const std::string& session, const std::string& nonce) {
  std::string out = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>";
  out += html_escape(APPROVALS_TITLE);
  out += "</title>\n</head>\n<body>\n";
  // The same bridge as on a full card, placed ahead of the button script that posts to it. Deny
  // works from this page because checked_decision() asks for a human session only when approving
  // or confirming a sensitive rule.
  out += bridge_shim(decide_url_of(approval.id), session, nonce);
  out += "\n<main style=\"font:15px sans-serif;padding:40px;max-width:640px\">\n<h1 style=\"font-size:18px\">";
  // An approval without a summary is headed by its tool name, so the heading still says what is
  // being asked. shown_text() runs before the escaping, which must come last for the result to be
  // valid HTML.
  out += html_escape(shown_text(approval.summary.empty() ? approval.tool : approval.summary));
  out += "</h1>\n<p>" + html_escape(approval.connector) + " \u00b7 <code>" + html_escape(approval.tool) +
         "</code></p>\n<p>";
  out += html_escape(WITHHELD_CONTENT_MESSAGE);
  out += "</p>\n<p><button type=\"button\" id=\"cv-deny\">Deny</button></p>\n"
         "<p><a href=\"/approvals\">Back to approvals</a></p>\n</main>\n";
  // The button is disabled on the first click so that a double click posts one decision. The
  // message has the shape the bridge expects, with the answer under "result".
  out += script_element(nonce,
                        "document.getElementById(\"cv-deny\").addEventListener(\"click\", function (event) {"
                        "event.currentTarget.disabled = true;"
                        "window.webkit.messageHandlers.cv.postMessage({action: \"resolve\", result: \"deny\"});"
                        "});");
  out += "\n</body>\n</html>\n";
  return out;
}

// ---- pages ----

HttpResponse list_page(const ApprovalApp& app, HttpRequest& request) {
  const std::string session = session_of(request);
  if (!authenticated(session, app.sessions())) return not_authorized(request);
  // One nonce goes to the list, the passkey script and the shell alike; an element carrying a
  // different one would be blocked by the page's content policy.
  const std::string nonce = pinned_nonce(request);

  json rows = json::array();
  // Rows keep the order list_pending() gives, and build_list_html() expects newest first, so a
  // change of order there shows up directly on the page.
  for (const auto& approval : app.registry->list_pending()) rows.push_back(row_from_approval(*approval));
  ListPageOptions list;
  list.csrf = session;
  list.nonce = nonce;
  // When the application supplies no way to tell, the page assumes that a connector is
  // authenticated.
  list.any_authed = app.context.any_connector_authenticated ? app.context.any_connector_authenticated() : true;
  // Failures the daemon rides out (an audit log that takes no entries, a
  // rule confirmed here but not saved) stand above the list until they end.
  std::string body;
  const Principal viewer = current_principal();
  // The notices depend on who is looking: the second argument says whether the viewer is the local
  // principal.
  for (const auto& notice : standing_notices(viewer.id, viewer.id == LOCAL_PRINCIPAL_ID)) {
    body += "<div class=\"cv-shell-banner\" role=\"status\" data-standing-notice>";
    append_html_escaped(body, notice);
    body += "</div>\n";
  }
  body += build_list_html(rows, list);
  // The list page has no card bridge, so it must load the passkey helpers itself for a batch
  // approval that is answered with a challenge.
  body += script_element(nonce, cv_webauthn_js());

  ShellOptions shell;
  shell.title = std::string(APPROVALS_TITLE);
  shell.active = "approvals";
  shell.nonce = nonce;
  shell.notifications_enabled = app.context.notifications_enabled;
  shell.notifications_detail = app.context.notifications_detail;
  shell.nav_items = local_nav_items(app.context.settings_page);
  shell.dismissible_notice_key = std::string(STEP_UP_OFF_NOTICE_KEY);
  // Without a step-up configuration both the banner and the dismissible notice stay empty. Both
  // are taken from one configuration object, so they cannot contradict each other within a page.
  if (auto config = app.step_up()) {
    shell.banner_html = step_up_banner(*config);
    shell.dismissible_notice_html = config->off_notice(app.context.settings_page);
  }
  return no_store(HttpResponse::html(200, wrap(body, shell)));
}

HttpResponse card_page(const ApprovalApp& app, HttpRequest& request) {
  const std::string session = session_of(request);
  if (!authenticated(session, app.sessions())) return not_authorized(request);
  const std::string id = request.path_params["id"];
  const ApprovalPtr approval = app.registry->get(id);
  // An approval can still be found in the registry after it was answered; its set event tells that
  // case from a pending one, and both it and an unknown id get the same page.
  if (!approval || approval->event().is_set()) {
    return no_store(HttpResponse::html(200, landing_html(NO_LONGER_PENDING_TEXT, false)));
  }
  // Has to come before the document is read: past this point the response contains the full card.
  if (content_withheld(app, session, *approval)) {
    return no_store(HttpResponse::html(200, withheld_html(*approval, session, pinned_nonce(request))));
  }
  // An approval can be listed before its document is rendered. An empty document means not ready
  // yet, and the page sent instead reloads itself.
  const std::string document = approval->html();
  if (document.empty()) return no_store(HttpResponse::html(200, landing_html(PREPARING_TEXT, true)));

  // The document's own style and script carry the nonce it was rendered
  // with; without one, a fresh nonce blocks them rather than loosening the
  // policy.
  const std::string nonce = extract_csp_nonce(document).value_or(nonce_for(request));
  // The response's policy must name the nonce the stored document already carries, and the shim is
  // built with the same one, so the card's own scripts and the bridge both run.
  set_nonce(request, nonce);
  return no_store(HttpResponse::html(200, inject_shim(document, bridge_shim(decide_url_of(id), session, nonce))));
}

// ---- decisions ----

// The request's body when the session, anti-forgery value and origin pass;
// otherwise the refusal to send.
std::variant<json, HttpResponse> checked_body(const ApprovalApp& app, const HttpRequest& request) {
  // The session is checked before the body is parsed, so a request without one learns nothing
  // about its body. Then come JSON syntax (400), the presence of a text "csrf" (401), and the
  // comparison with the origin check in forgery_refusal().
  const std::string session = session_of(request);
  if (!authenticated(session, app.sessions())) return not_authorized(request);
  json body = parse_input_json(request.body);
  if (body.is_discarded()) return error_reply(400, "invalid JSON body");
  const auto csrf = body.is_object() ? body.find("csrf") : body.end();
  // Valid JSON of the wrong shape counts as lacking the anti-forgery value: an empty array gets
  // 401, not 400. Callers may therefore rely on the returned body being an object.
  if (!body.is_object() || csrf == body.end() || !csrf->is_string()) return error_reply(401, "unauthorized");
  if (auto refused = forgery_refusal(request, csrf->get_ref<const std::string&>())) return std::move(*refused);
  return body;
}

// The integer part of a JSON number as decimal text (a choice dialog posts
// its index as a number).
std::string integer_text(const json& number) {
  // Integers are printed from their own type because a double cannot hold each one above 2^53;
  // 9007199254740993 would come out changed. Only fractions take the last line, where 2.9 gives
  // "2".
  if (number.is_number_unsigned()) return std::to_string(number.get<std::uint64_t>());
  if (number.is_number_integer()) return std::to_string(number.get<std::int64_t>());
  // "+ 0.0" turns -0 (from -0.5) into 0.
  return fmt::format("{:.0f}", std::trunc(number.get<double>()) + 0.0);
}

}  // namespace

std::optional<std::string> result_of(const json& body) {
  const auto it = body.find("result");
  if (it == body.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  // Index 1 and the text "1" thus yield the same result, so later comparisons deal with text only.
  if (it->is_number()) return integer_text(*it);
  return std::nullopt;  // booleans, null, lists and mappings
}

// A number truncated to an integer; anything else, or a number no index can
// be, is no choice.
std::optional<int> choice_of(const json& body) {
  const auto it = body.find("choice");
  if (it == body.end() || !it->is_number()) return std::nullopt;
  // Truncation is toward zero: 2.9 gives 2 and -0.5 gives 0. The range test must precede the cast,
  // since converting a double outside int's range is undefined behaviour; 3000000000 is therefore
  // no choice. Text is not accepted here, unlike in result_of().
  const double value = std::trunc(it->get<double>());
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(value);
}

// The pointer leads into `body` and lasts only as long as it does; callers that keep the assertion
// copy it.
const json* assertion_of(const json& body) {
  const auto it = body.find("webauthn_assertion");
  return it != body.end() && it->is_object() ? &*it : nullptr;
}

namespace {

// A decision whose checks passed: what it resolves, and the step-up to ask
// first when it is guarded (null when not).
struct CheckedDecision {
  // Taken from the request path, not from the body.
  std::string id;
  std::string result;
  std::optional<int> choice;
  std::shared_ptr<const StepUpConfig> step_up;
  // Filled only together with step_up; for an unguarded decision it stays empty and is not read.
  std::string fingerprint;
  // Absent on the first post of a guarded decision, which is what leads to a challenge; present
  // when the bridge posts again with the passkey's answer.
  std::optional<json> assertion;
};

// Runs every check that needs no waiting and records nothing. The outcome is returned by value and
// holds copies of what it needs from the body, so decide() can suspend without keeping the parsed
// request.
std::variant<CheckedDecision, HttpResponse> checked_decision(ApprovalApp& app, HttpRequest& request) {
  auto checked = checked_body(app, request);
  if (auto* refusal = std::get_if<HttpResponse>(&checked)) return std::move(*refusal);
  const json& body = std::get<json>(checked);
  const std::string session = session_of(request);
  const std::string id = request.path_params["id"];

  const std::optional<int> choice = choice_of(body);
  const std::optional<std::string> result = result_of(body);
  if (!result) return error_reply(400, "missing result");

  // May be null for an unknown id. That is not refused here: the tests below skip a null approval,
  // and the attempt to resolve it decides the reply.
  const ApprovalPtr approval = app.registry->get(id);
  // An answer the approval does not know would otherwise be read as a
  // refusal the person never chose.
  if (approval && !accepts_result(approval->kind(), *result)) {
    return error_reply(400, "unknown result -- this " + std::string(approval_kind_name(approval->kind())) +
                                " takes " + accepted_results_text(approval->kind()));
  }
  // Both forms of approval need the same checks. A denial sets neither flag, so it passes the
  // human-session test and asks for no passkey.
  const bool approving = *result == "accept" || *result == "accept_all";
  const bool sensitive_confirmation = approval && approval->sensitive && *result == "confirm";

  if (app.context.require_human_session && (approving || sensitive_confirmation) &&
      !is_human_session(session, app.sessions())) {
    return human_session_required_reply(sensitive_confirmation ? "create an auto-accept rule" : "approve a decision");
  }

  // A sensitive confirmation creates a rule that will release writes, so it
  // is never guarded less than one write.
  auto config = app.step_up();
  // With step-up enabled, a sensitive "confirm" is guarded whatever the scope says, while "accept"
  // is guarded only if the gate kind, the detected personal data and the scope call for it. A
  // plain "confirm" on an approval that is not sensitive is not guarded.
  const bool guarded =
      config && config->enabled &&
      (sensitive_confirmation ||
       (approving && approval && is_step_up_required(approval->gate_kind, approval->pii_detected, config->scope)));
  CheckedDecision decision{id, *result, choice, nullptr, {}, std::nullopt};
  if (guarded) {
    decision.step_up = std::move(config);
    // Computed here from the id, the person, the result and the choice, so the passkey check
    // concerns this exact answer. The second post must repeat the same values, as the bridge does
    // by resending its body.
    decision.fingerprint = decision_fingerprint(id, LOCAL_PRINCIPAL_ID, *result, choice);
    if (const json* assertion = assertion_of(body)) decision.assertion = *assertion;
  }
  return decision;
}

// A guarded decision passes through here twice. The first post has no assertion and ends in a
// refusal carrying the challenge; the bridge then posts the same body with the assertion, and all
// checks run again before anything is recorded. `app` is taken by value so that it outlives each
// suspension.
asio::awaitable<HttpResponse> decide(App app, HttpRequest& request) {
  auto checked = checked_decision(*app, request);
  if (auto* refusal = std::get_if<HttpResponse>(&checked)) co_return std::move(*refusal);
  CheckedDecision decision = std::move(std::get<CheckedDecision>(checked));
  if (decision.step_up) {
    // Named locals only: GCC 12 destroys temporaries inside a co_await twice.
    std::string origin = app->origin();
    // Points at the store inside the application but shares ownership of the whole application, so
    // the store stays alive for as long as the passkey work holds this pointer.
    std::shared_ptr<StepUpChallengeStore> challenges(app, &app->challenges);
    Principal principal = LOCAL_PRINCIPAL;
    std::optional<std::string> relogin_url;
    std::string nothing_was = "decided";
    auto refusal = co_await bounded_step_up_answer(decision.step_up, std::move(origin), std::move(principal),
                                                   decision.id, decision.fingerprint, std::move(decision.assertion),
                                                   std::move(challenges), std::move(relogin_url),
                                                   std::move(nothing_was));
    // A challenge to answer counts as a refusal too. Returning here, ahead of resolve(), is what
    // leaves the approval undecided.
    if (refusal) co_return std::move(*refusal);
  }
  // The approval may have been answered elsewhere while the passkey check was awaited, so only the
  // return value here tells whether this decision counted. The bridge turns the 409 into its
  // "already decided" toast and goes back to the list.
  if (!app->context.web_ui->resolve(decision.id, decision.result, decision.choice)) {
    co_return json_reply(409, ordered_json{{"status", "already_decided"}});
  }
  co_return json_reply(200, ordered_json{{"status", "ok"}});
}

// A batch whose checks passed: its items and id, and the step-up to ask
// first when it is guarded (null when not).
struct CheckedBatch {
  // Approval id and "accept" or "deny", in the order submitted.
  std::vector<std::pair<std::string, std::string>> items;
  // The client's own id or a random one. It has to stay the same across the challenge and the
  // answer to it; batch_decide() replaces it when no passkey check was passed.
  std::string batch_id;
  std::shared_ptr<const StepUpConfig> step_up;
  std::optional<json> assertion;
};

// Checks the batch as a whole and records nothing: a single malformed item refuses all of them, so
// a batch is not half applied because of a bad entry.
std::variant<CheckedBatch, HttpResponse> checked_batch(ApprovalApp& app, HttpRequest& request) {
  auto checked = checked_body(app, request);
  if (auto* refusal = std::get_if<HttpResponse>(&checked)) return std::move(*refusal);
  const json& body = std::get<json>(checked);
  const std::string session = session_of(request);

  const auto items_it = body.find("items");
  if (items_it == body.end() || !items_it->is_array() || items_it->empty()) {
    return error_reply(400, "missing items");
  }
  // Bounds the work before any item is read. With a limit of 50, a batch of 51 is refused even if
  // it repeats ids.
  if (items_it->size() > static_cast<std::size_t>(app.registry->max_pending())) {
    return error_reply(400, "too many items");
  }
  std::vector<std::pair<std::string, std::string>> items;
  bool any_accept = false;
  for (const auto& item : *items_it) {
    // The lookups run before the shape test, so an item that is not an object takes the end
    // iterator instead, and the test below refuses it.
    const auto item_id = item.is_object() ? item.find("id") : item.end();
    const auto item_result = item.is_object() ? item.find("result") : item.end();
    if (!item.is_object() || item_id == item.end() || !item_id->is_string() || item_result == item.end() ||
        !item_result->is_string()) {
      return error_reply(400, "invalid item");
    }
    const auto& result = item_result->get_ref<const std::string&>();
    // Only these two answers can be given in bulk. "accept_all", "confirm" and dialog choices have
    // to go through the single decide route.
    if (result != "accept" && result != "deny") return error_reply(400, "invalid item");
    any_accept = any_accept || result == "accept";
    // Repeated ids are kept as sent, so the fingerprint and answer_batch() see exactly the
    // submitted list.
    items.emplace_back(item_id->get<std::string>(), result);
  }

  const auto given_id = body.find("batch_id");
  // The client sends back the id it received with the challenge, since the challenge is filed
  // under it. A missing, empty or non-text id is replaced, not refused.
  std::string batch_id = given_id != body.end() && given_id->is_string() && !given_id->get_ref<const std::string&>().empty()
                             ? given_id->get<std::string>()
                             : random_hex(BATCH_ID_BYTES);

  // One "accept" among the items is enough to require a human session; a batch of denials passes
  // without one.
  if (app.context.require_human_session && any_accept && !is_human_session(session, app.sessions())) {
    return human_session_required_reply("approve a decision");
  }

  auto config = app.step_up();
  bool guarded = false;
  if (config && config->enabled) {
    // One approval that needs the check guards the whole batch, so the search stops at the first.
    // For a denial of A and an accept of B, A is skipped and B alone decides. Ids no longer in the
    // registry and approvals that cannot be batched do not count.
    for (const auto& [item_id, result] : items) {
      if (result != "accept") continue;
      const ApprovalPtr approval = app.registry->get(item_id);
      if (approval && approval->is_batchable() &&
          is_step_up_required(approval->gate_kind, approval->pii_detected, config->scope)) {
        guarded = true;
        break;
      }
    }
  }
  CheckedBatch batch{std::move(items), std::move(batch_id), nullptr, std::nullopt};
  if (guarded) {
    // Refused before any challenge is issued, since one passkey check could not stand for several
    // decisions in this mode. A batch in which nothing is guarded does not get here and goes
    // through.
    if (config->batch == StepUpBatchMode::per_item) {
      return json_reply(400, ordered_json{{"error", "batch_step_up_per_item"}, {"message", BATCH_PER_ITEM_MESSAGE}});
    }
    batch.step_up = std::move(config);
    if (const json* assertion = assertion_of(body)) batch.assertion = *assertion;
  }
  return batch;
}

// Follows the same two-post course as decide(), with one passkey check covering all items. Nothing
// reaches the registry until that check has returned no refusal.
asio::awaitable<HttpResponse> batch_decide(App app, HttpRequest& request) {
  auto checked = checked_batch(*app, request);
  if (auto* refusal = std::get_if<HttpResponse>(&checked)) co_return std::move(*refusal);
  CheckedBatch batch = std::move(std::get<CheckedBatch>(checked));
  bool verified = false;
  if (batch.step_up) {
    // Over every submitted item, denials included, and never taken from the
    // client: an assertion for one set can neither widen, narrow nor flip it.
    const std::string fingerprint = batch_decision_fingerprint(LOCAL_PRINCIPAL_ID, batch.items);
    // For the batch id "ab12" the key is "batch:ab12". The challenge and its answer must use the
    // same key, which is why the client's id is kept until the check is over.
    const std::string subject_key = std::string(BATCH_SUBJECT_PREFIX) + batch.batch_id;
    // The work runs away from the event loop, so it owns what it uses: the values are copies and
    // the application is shared, and nothing refers back to this coroutine's locals.
    auto work = [app, config = batch.step_up, assertion = batch.assertion, fingerprint, subject_key,
                 batch_id = batch.batch_id]() -> std::optional<HttpResponse> {
      // An assertion is verified, with an empty return meaning it passed. Without one a new
      // challenge is issued, which also carries the batch id for the client to send back.
      if (assertion) {
        return step_up_assertion_refusal(*config, app->origin(), subject_key, fingerprint, *assertion,
                                         app->challenges);
      }
      return step_up_challenge(*config, LOCAL_PRINCIPAL, subject_key, fingerprint, app->challenges, std::nullopt,
                               batch_id);
    };
    Principal principal = LOCAL_PRINCIPAL;
    HttpResponse stalled = passkey_files_stalled_reply("decided");
    std::shared_ptr<WorkerPool> pool;
    auto refusal = co_await with_passkey_files(std::move(principal), std::move(stalled), std::move(work),
                                               std::move(pool));
    if (refusal) co_return std::move(*refusal);
    // Reached only when nothing was refused, so a submitted assertion has been accepted by now.
    // Setting this earlier would let an unchecked client id into the record.
    verified = batch.assertion.has_value();
  }
  // A client's batch id names only a verified ceremony, never an audit trail.
  if (!verified) batch.batch_id = random_hex(BATCH_ID_BYTES);

  ordered_json results = ordered_json::array();
  // Each item has its own outcome, and the reply is 200 whatever they are, so a client must read
  // the results to learn which items were recorded.
  for (const auto& outcome : app->registry->answer_batch(batch.items, std::nullopt, "binder", batch.batch_id)) {
    results.push_back(ordered_json{{"id", outcome.id}, {"outcome", outcome.outcome}});
  }
  co_return json_reply(200, ordered_json{{"batch_id", batch.batch_id}, {"results", std::move(results)}});
}

}  // namespace

ordered_json preview_fields(const PendingApproval& approval) {
  ordered_json fields = ordered_json::object();
  // Labels serve as object keys: if shown_text() makes two labels equal, the later value replaces
  // the earlier one. The first appearance of each label sets its position.
  for (const auto& [label, value] : approval.preview()) fields[shown_text(label)] = shown_text(value);
  return fields;
}

namespace {

HttpResponse preview(const ApprovalApp& app, HttpRequest& request) {
  const std::string session = session_of(request);
  if (!authenticated(session, app.sessions())) return not_authorized(request);
  const std::string id = request.path_params["id"];
  const ApprovalPtr approval = app.registry->get(id);
  // Unlike card_page(), this does not look at the approval's event, so one that is answered but
  // still in the registry keeps its preview.
  if (!approval) return error_reply(404, "not found");
  // The reply keeps the shape of a full preview, with the summary as its only field, and "message"
  // explains why the rest is absent.
  if (content_withheld(app, session, *approval)) {
    return no_store(json_reply(200, ordered_json{{"id", id},
                                                 {"preview", ordered_json{{"summary", shown_text(approval->summary)}}},
                                                 {"message", WITHHELD_CONTENT_MESSAGE}}));
  }
  return no_store(json_reply(200, ordered_json{{"id", id}, {"preview", preview_fields(*approval)}}));
}

// ---- the id stream ----

asio::awaitable<void> stream_ids(std::function<std::vector<std::string>()> pending_ids, EventSink& sink) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto poll = std::chrono::duration_cast<asio::steady_timer::duration>(
      std::chrono::duration<double>(APPROVAL_ID_STREAM_POLL_SECONDS));
  // Empty until the first write, which differs from an empty list: a new client is therefore told
  // at once that nothing is pending, with an array of no ids.
  std::optional<std::vector<std::string>> sent;
  for (;;) {
    // Tested on each round, since an unchanged list writes nothing and a departed client would
    // otherwise go unnoticed.
    if (sink.disconnected()) co_return;
    auto ids = pending_ids();
    // The order counts as well as the ids, so the same approvals in another order are sent again.
    if (ids != sent) {
      // Built outside the co_await: GCC 12 destroys temporaries of a
      // co_await expression (the dump's default style) twice.
      std::string frame = "data: " + dump_json(json(ids)) + "\n\n";
      if (!co_await sink.write(std::move(frame))) co_return;
      sent = std::move(ids);
    }
    timer.expires_after(poll);
    // as_tuple delivers a cancelled wait as a value instead of an exception; the cancellation
    // state is then read explicitly to end the loop quietly.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
  }
}

HttpResponse id_stream(const ApprovalApp& app, const HttpRequest& request) {
  // Checked once, when the stream opens; the stream itself renews nothing.
  if (!authenticated(session_of(request), app.sessions())) return not_authorized(request);
  // The stream goes on after this function returns, so the lambda holds the registry itself and
  // not a reference to `app`.
  return approval_id_stream([registry = app.registry] {
    std::vector<std::string> ids;
    for (const auto& approval : registry->list_pending()) ids.push_back(approval->id);
    return ids;
  });
}

HttpResponse service_worker() {
  HttpResponse response = HttpResponse::text(200, std::string(service_worker_js()), "application/javascript");
  response.headers.set("Service-Worker-Allowed", "/");
  // The browser may store the script but must ask again before using it, so a changed worker is
  // picked up.
  response.headers.set("Cache-Control", "no-cache");
  return response;
}

// The bridges' answer to a refusal that says why (the passkey files not
// answering, say): its sentence above the buttons, as text, and the card
// left in place and undecided, so the person learns why and can try again.
// `reasonOf` gives a reply's "message", or "" when it has none.
constexpr std::string_view DECIDE_NOTICE_JS = R"JS(function notice(text) {
    var box = document.getElementById("cv-decide-notice");
    if (!box) {
      box = document.createElement("p");
      box.id = "cv-decide-notice";
      box.className = "cv-decide-notice";
      box.setAttribute("role", "alert");
      var row = document.querySelector(".cv-btn-row");
      if (row && row.parentNode) row.parentNode.insertBefore(box, row);
      else document.body.appendChild(box);
    }
    box.textContent = text;
  }
  async function reasonOf(response) {
    var reply = await response.json().catch(function () { return null; });
    return reply && typeof reply.message === "string" ? reply.message : "";
  })JS";

// The body of the bridge's second script; the quoted values are already
// script literals.
constexpr std::string_view BRIDGE_JS = R"JS((function () {
  "use strict";
  var DECIDE_URL = @URL@;
  var CSRF = @CSRF@;
  var FAILED = @FAILED@;
  function fail(text) { document.body.textContent = text; }
  @NOTICE@
  function leave(message) {
    try { window.sessionStorage.setItem("cv_toast", JSON.stringify({msg: message})); } catch (e) {}
    window.location.replace("/approvals");
  }
  function cvDecide(body) {
    return fetch(DECIDE_URL, {method: "POST", credentials: "same-origin",
      headers: {"Content-Type": "application/json"}, body: JSON.stringify(body)});
  }
  async function decide(message) {
    var body = Object.assign({}, message, {csrf: CSRF});
    var denial = body.result === "deny" || body.result === "cancel";
    try {
      var response = await cvDecide(body);
      if (response.status === 428) {
        var reply = await response.json().catch(function () { return {}; });
        if (!reply || !reply.webauthn_options || !window.PublicKeyCredential) { fail(FAILED); return; }
        try {
          body.webauthn_assertion = await cvWebauthnGet(JSON.stringify(reply.webauthn_options));
        } catch (err) {
          fail(FAILED + " (" + (err && err.message ? err.message : String(err)) + ")");
          return;
        }
        response = await cvDecide(body);
      }
      if (response.ok) { leave(denial ? @DENIED@ : @DECIDED@); return; }
      if (response.status === 409) { leave(@ALREADY@); return; }
      var reason = await reasonOf(response);
      if (reason) { notice(reason); return; }
      fail(FAILED);
    } catch (e) {
      fail(FAILED);
    }
  }
  window.webkit = window.webkit || {};
  window.webkit.messageHandlers = window.webkit.messageHandlers || {};
  window.webkit.messageHandlers.cv = {postMessage: function (message) { decide(message); }};
})();)JS";

void replace_all(std::string& text, std::string_view token, const std::string& value) {
  // The search resumes behind the inserted value, so a value that contains its own token is
  // neither expanded again nor able to loop forever.
  for (auto pos = text.find(token); pos != std::string::npos; pos = text.find(token, pos + value.size())) {
    text.replace(pos, token.size(), value);
  }
}

}  // namespace

HttpResponse approval_id_stream(std::function<std::vector<std::string>()> pending_ids) {
  HttpResponse response;
  response.status = 200;
  response.headers.set("Content-Type", "text/event-stream");
  response.headers.set("Cache-Control", "no-store");
  // The callback is passed to the coroutine by value, so each stream has its own copy while it is
  // suspended.
  response.stream = [pending_ids = std::move(pending_ids)](EventSink& sink) { return stream_ids(pending_ids, sink); };
  return response;
}

std::string inject_shim(std::string_view document, std::string_view shim) {
  constexpr std::string_view HEAD_END = "</head>";
  constexpr std::string_view BODY = "<body>";
  const auto head_end = document.find(HEAD_END);
  // The search starts past the closing head tag: if that 7-character tag begins at 40, it starts
  // at 47. With no such tag it starts at 0.
  const auto body = document.find(BODY, head_end == std::string_view::npos ? 0 : head_end + HEAD_END.size());
  std::string out(document);
  if (body == std::string_view::npos) return out.append(shim);
  // Placing the shim first in the body means the bridge's handler is defined before any script
  // later in the body can post to it.
  out.insert(body + BODY.size(), shim);
  return out;
}

std::string bridge_shim(std::string_view decide_url, std::string_view csrf, std::string_view nonce) {
  return bridge_shim_with(BRIDGE_JS, decide_url, csrf, nonce);
}

std::string bridge_shim_with(std::string_view script, std::string_view decide_url, std::string_view csrf,
                             std::string_view nonce) {
  std::string code(script);
  // Each value goes in as a quoted script literal, so the script must not put quotes around its
  // tokens. A token the script does not contain is simply skipped.
  replace_all(code, "@URL@", script_literal(std::string(decide_url)));
  replace_all(code, "@CSRF@", script_literal(std::string(csrf)));
  // The one token replaced by code instead of a literal: it defines notice() and reasonOf(), which
  // the script calls after a refusal.
  replace_all(code, "@NOTICE@", std::string(DECIDE_NOTICE_JS));
  replace_all(code, "@FAILED@", script_literal(std::string(FAILED_MESSAGE)));
  replace_all(code, "@DENIED@", script_literal(std::string(DENIED_MESSAGE)));
  replace_all(code, "@DECIDED@", script_literal(std::string(DECIDED_MESSAGE)));
  replace_all(code, "@ALREADY@", script_literal(std::string(ALREADY_DECIDED_MESSAGE)));
  // The helpers come first because the bridge calls cvWebauthnGet() from them when a decision is
  // answered with 428.
  return script_element(nonce, cv_webauthn_js()) + script_element(nonce, code);
}

std::vector<Route> approval_routes(const LocalRouteContext& context) {
  // Both tests belong here, at start-up: the handlers use the web UI and the session store without
  // testing them again.
  if (!context.web_ui) throw InvalidValueError("The approval routes need a web approval UI.");
  if (!context.sessions) throw InvalidValueError("The approval routes need a session store.");
  auto app = std::make_shared<ApprovalApp>();
  app->context = context;
  // The registry comes from the web UI itself, so the pages list the same approvals that resolve()
  // answers.
  app->registry = context.web_ui->deferred_registry();

  std::vector<Route> routes;
  Route root;
  root.methods = {"GET"};
  root.pattern = "/";
  // Uses no application state and checks no session; the list page it leads to does that.
  root.handler = [](HttpRequest&) { return ready_response(HttpResponse::redirect(307, "/approvals")); };
  routes.push_back(std::move(root));
  routes.push_back(app_route("GET", "/approvals", app, list_page));
  routes.push_back(app_route("GET", "/approvals/{id}", app, card_page));
  // Before the single decide, so "batch" is never read as an approval id.
  routes.push_back(coroutine_route("POST", "/api/approvals/batch/decide", app, batch_decide));
  routes.push_back(coroutine_route("POST", "/api/approvals/{id}/decide", app, decide));
  routes.push_back(app_route("GET", "/api/approvals/{id}/preview", app, preview));
  routes.push_back(app_route("GET", "/api/approvals/stream", app, id_stream));
  Route worker;
  worker.methods = {"GET"};
  worker.pattern = "/sw.js";
  // Served without a session check: the answer is a fixed script with no approval data in it.
  worker.handler = [](HttpRequest&) { return ready_response(service_worker()); };
  routes.push_back(std::move(worker));
  return routes;
}

}  // namespace corvane::web
