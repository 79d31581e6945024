// Step-up by signing in again at the identity provider: the signed links the
// decide route and the settings routes hand out, each good only for the
// session it was handed to, the starts that check them and send the person
// to the provider with prompt=login and max_age=0, and the callback that,
// only for the same person freshly authenticated, records the decision, or
// records the settings change as verified for the session that asked, and
// shows the person what the re-login verified.
#include <openssl/crypto.h>

#include <algorithm>
#include <cmath>

#include "corvane/text/canonical_json.hpp"
#include "corvane/content/html_escape.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/org/attempt_binding.hpp"
#include "corvane/call/safe_errors.hpp"
#include "corvane/web/approvals/web_approval_ui.hpp"
#include "corvane/web/http/on_workers.hpp"
#include "corvane/web/http/org_sessions.hpp"
#include "corvane/web/http/route_support.hpp"
#include "corvane/web/org/idp_round_trip.hpp"
#include "corvane/web/org/org_approvals_internal.hpp"

namespace corvane::web::org {
namespace {

namespace asio = boost::asio;

constexpr std::size_t NONCE_BYTES = 16;
constexpr std::size_t VERIFIER_BYTES = 32;
constexpr std::string_view SIGNATURE_PARAM = "sig";

std::shared_ptr<spdlog::logger> log() { return get_logger("corvane.org_step_up"); }

HttpResponse plain(int status, std::string_view text) {
  return no_store(HttpResponse::text(status, std::string(text)));
}

HttpResponse see_other(std::string location) { return no_store(HttpResponse::redirect(302, std::move(location))); }

// The state label of a settings change's re-login; approval ids are hex.
constexpr std::string_view CHANGE_STATE_LABEL = "change";
// Where a change's re-login returns when its record cannot be read.
constexpr std::string_view DEFAULT_CHANGE_PAGE = "/settings";

// A page of this origin: a path, never "//host" or a scheme.
bool own_page(std::string_view path) {
  return path.size() < 512 && path.starts_with('/') && !path.starts_with("//") && !path.starts_with("/\\") &&
         path.find_first_of("?#\\") == std::string_view::npos &&
         std::none_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x21; });
}

// A decimal integer, optionally negative, surrounding spaces ignored; none
// for anything else.
std::optional<int> parse_choice(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  if (text.empty() || text.size() > 9) return std::nullopt;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool step_up_result(std::string_view result) {
  return result == "accept" || result == "accept_all" || result == "confirm";
}

// One re-login as its callback reads it back: the approval from the state
// (or a settings change), the rest from the browser's sealed record.
struct StepUpAuthAttempt {
  std::string principal_id;
  std::string session;  // session_binding of the session that asked
  double started_at = 0;
  // A decision:
  std::string approval_id;
  std::string result;
  std::optional<int> choice;
  // A settings change:
  bool change = false;
  std::string subject;
  std::string fingerprint;
  std::string what;
  std::string back;
};

std::optional<std::string> text_field(const nlohmann::json& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<StepUpAuthAttempt> step_up_attempt_of(const nlohmann::json& record, std::string_view label) {
  StepUpAuthAttempt attempt;
  const auto principal = text_field(record, "principal");
  const auto started_at = record.find("t");
  if (!principal || started_at == record.end() || !started_at->is_number()) return std::nullopt;
  attempt.principal_id = *principal;
  attempt.started_at = started_at->get<double>();
  attempt.session = text_field(record, "session").value_or("");
  if (label == CHANGE_STATE_LABEL) {
    const auto subject = text_field(record, "subject");
    const auto fingerprint = text_field(record, "fingerprint");
    const auto back = text_field(record, "back");
    if (!subject || !fingerprint || !back || !own_page(*back)) return std::nullopt;
    attempt.change = true;
    attempt.subject = *subject;
    attempt.fingerprint = *fingerprint;
    attempt.what = text_field(record, "what").value_or("");
    attempt.back = *back;
    return attempt;
  }
  const auto result = text_field(record, "result");
  const auto choice = record.find("choice");
  if (!result || choice == record.end() || !(choice->is_null() || choice->is_number_integer())) return std::nullopt;
  attempt.approval_id = std::string(label);
  attempt.result = *result;
  attempt.choice = choice->is_null() ? std::nullopt : std::optional<int>(choice->get<int>());
  return attempt;
}

// Seals `record` for a fresh state labelled `label` in the starting
// browser's cookie (the rest is derived from the state) and sends the
// browser to the provider for a fresh sign-in.
HttpResponse send_to_provider(OrgApprovalApp& app, const HttpRequest& request, std::string_view label,
                              const nlohmann::json& record) {
  const std::string state = labelled_state(label);
  const std::string set_cookie =
      app.seal.start(app.attempt_cookie(request), AttemptKind::step_up, state, record, app.now(),
                     static_cast<int>(STEP_UP_ATTEMPT_TTL_SECONDS), app.secure_cookies)
          .set_cookie;
  std::vector<std::pair<std::string, std::string>> extra = {{"prompt", "login"}, {"max_age", "0"}};
  const auto& acr_values = app.options.idp.step_up_acr_values;
  if (!acr_values.empty()) {
    std::string joined;
    for (const auto& value : acr_values) joined += (joined.empty() ? "" : " ") + value;
    extra.emplace_back("acr_values", joined);
  }
  HttpResponse response = see_other(build_authorization_url(
      app.options.idp, app.origin + std::string(STEP_UP_CALLBACK_PATH), state,
      s256_challenge(app.seal.derive("verifier", state, VERIFIER_BYTES)), app.seal.derive("nonce", state, NONCE_BYTES),
      DEFAULT_SCOPE, extra));
  response.headers.add("Set-Cookie", set_cookie);
  return response;
}

// What a decision's re-login approves, in the words of its card.
std::string decision_text(const PendingApproval* approval, std::string_view result) {
  std::string verb = result == "accept_all" ? "Allow, and allow the same from now on"
                     : result == "confirm"  ? "Confirm"
                                            : "Allow";
  if (!approval) return verb + " a request that is no longer waiting";
  const std::string& subject = !approval->summary.empty() ? approval->summary : approval->tool_name;
  return verb + ": " + subject;
}

// The return page: what the re-login verified, and the way back. It shows
// the person what their sign-in was used for, so one they did not ask for
// does not pass unseen.
HttpResponse verified_page(std::string_view heading, std::string_view what, std::string_view note,
                           const std::string& next) {
  std::string body =
      "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>Corvane \u2014 Verified</title>\n</head>\n<body>\n<main id=\"cv-step-up-verified\">\n<h1>" +
      html_escape(heading) + "</h1>\n<p class=\"cv-verified-what\">" + html_escape(what) + "</p>\n<p>" +
      html_escape(note) + "</p>\n<p><a id=\"cv-continue\" href=\"" + html_escape(next) +
      "\">Continue</a></p>\n</main>\n</body>\n</html>\n";
  return no_store(HttpResponse::html(200, std::move(body)));
}

}  // namespace

std::string step_up_link_signature(const OrgApprovalApp& app, std::string_view principal_id, std::string_view session,
                                   std::string_view approval_id, std::string_view result, std::optional<int> choice) {
  // A JSON array: no choice of separator can make two decisions read alike.
  return app.shared->sign(nlohmann::json::array(
      {principal_id, session, approval_id, result, choice ? nlohmann::json(*choice) : nlohmann::json(nullptr)}));
}

std::string idp_stepup_url(const OrgApprovalApp& app, std::string_view principal_id, std::string_view session,
                           std::string_view approval_id, std::string_view result, std::optional<int> choice) {
  return "/api/approvals/" + url_component(approval_id) + "/stepup/idp?result=" + url_component(result) +
         "&choice=" + (choice ? std::to_string(*choice) : std::string()) + "&" + std::string(SIGNATURE_PARAM) + "=" +
         step_up_link_signature(app, principal_id, session, approval_id, result, choice);
}

HttpResponse stepup_idp_start(OrgApprovalApp& app, HttpRequest& request) {
  const std::string id = request.path_params["id"];
  const auto principal = authenticated(request, *app.options.sessions);
  if (!principal) return login_redirect("/approvals/" + url_component(id));
  if (app.options.step_up.require_passkey) return plain(403, PASSKEY_ONLY_STEP_UP);

  const std::string result = request.query_param("result").value_or("");
  const std::optional<int> choice = parse_choice(request.query_param("choice").value_or(""));
  const std::string signature = request.query_param(SIGNATURE_PARAM).value_or("");
  const std::string session = session_binding(request);
  // Only a link this process handed this session for this decision starts
  // a re-login: a hand-made one would approve a card nobody was shown, and
  // one handed to another session (a copied one) must not have this
  // person's re-login decide for it.
  if (!step_up_result(result) ||
      !same_text(signature, step_up_link_signature(app, principal->id, session, id, result, choice))) {
    return plain(400, INVALID_STEP_UP_REQUEST);
  }

  // The approval rides in the state, so a return to a browser without the
  // record still leads back to its card; the rest is sealed in the
  // starting browser's cookie, and the nonce and verifier are derived.
  return send_to_provider(app, request, id,
                          {{"principal", principal->id},
                           {"session", session},
                           {"result", result},
                           {"choice", choice ? nlohmann::json(*choice) : nlohmann::json(nullptr)}});
}

HttpResponse change_relogin_start(OrgApprovalApp& app, HttpRequest& request) {
  const std::string back = request.query_param("back").value_or("");
  const auto principal = authenticated(request, *app.options.sessions);
  if (!principal) return login_redirect(own_page(back) ? back : std::string(DEFAULT_CHANGE_PAGE));
  const std::string subject = request.query_param("subject").value_or("");
  // A first passkey has no passkey to prove it: the provider is the only
  // way, whatever the organisation requires of later step-ups.
  if (app.options.step_up.require_passkey && subject != FIRST_PASSKEY_SUBJECT) {
    return plain(403, PASSKEY_ONLY_STEP_UP);
  }
  const std::string fingerprint = request.query_param("fingerprint").value_or("");
  const std::string what = request.query_param("what").value_or("");
  const std::string signature = request.query_param(SIGNATURE_PARAM).value_or("");
  const std::string session = session_binding(request);
  // Only a link a settings route handed this session for this change starts
  // a re-login: a hand-made one would verify a change nobody posted, and one
  // handed to another session would verify that session's change.
  if (subject.empty() || fingerprint.empty() || !own_page(back) ||
      !same_text(signature, app.shared->change_signature(principal->id, session, subject, fingerprint, what, back))) {
    return plain(400, INVALID_STEP_UP_REQUEST);
  }
  return send_to_provider(app, request, CHANGE_STATE_LABEL,
                          {{"principal", principal->id},
                           {"session", session},
                           {"subject", subject},
                           {"fingerprint", fingerprint},
                           {"what", what},
                           {"back", back}});
}

asio::awaitable<HttpResponse> stepup_callback(OrgApp app, HttpRequest& request) {
  const std::string state = request.query_param("state").value_or("");
  const std::string label(state_label(state));
  if (label.empty()) co_return plain(400, STEP_UP_ATTEMPT_INVALID);
  const auto jar = app->attempt_cookie(request);
  // Spent at its first return whatever follows: a state is usable once.
  const TakenAttempt taken =
      app->seal.take(app->spent, jar, AttemptKind::step_up, state, app->now(), STEP_UP_ATTEMPT_TTL_SECONDS);
  if (taken.outcome == AttemptReturn::replayed || taken.outcome == AttemptReturn::stale) {
    co_return plain(400, STEP_UP_ATTEMPT_INVALID);
  }
  // A failure goes back where the person came from: the card, or the page
  // of the change.
  std::string back = label == CHANGE_STATE_LABEL ? std::string(DEFAULT_CHANGE_PAGE)
                                                 : "/approvals/" + url_component(label);
  auto failed = [&] {
    HttpResponse response = see_other(back + "?stepup=error");
    response.headers.add("Set-Cookie", attempt_clear_cookie(jar, AttemptKind::step_up, state, app->secure_cookies));
    return response;
  };
  // The re-login completes only in the browser that started it.
  if (taken.outcome == AttemptReturn::missing) {
    log()->warn("Step-up re-authentication returned to a browser without the attempt's cookie -- rejecting");
    co_return failed();
  }
  const auto opened = step_up_attempt_of(taken.record, label);
  if (!opened) co_return plain(400, STEP_UP_ATTEMPT_INVALID);
  const StepUpAuthAttempt& attempt = *opened;
  if (attempt.change) back = attempt.back;
  const std::string code = request.query_param("code").value_or("");
  if (!request.query_param("error").value_or("").empty() || code.empty()) co_return failed();

  IdpRedemption redemption{app->options.idp, app->options.http, app->clock, app->options.workers, code,
                           app->origin + std::string(STEP_UP_CALLBACK_PATH),
                           app->seal.derive("verifier", state, VERIFIER_BYTES),
                           app->seal.derive("nonce", state, NONCE_BYTES)};
  nlohmann::json claims;
  std::optional<Principal> principal;
  std::exception_ptr failure;
  try {
    claims = co_await redeem_idp_code(std::move(redemption));
    principal = principal_from_claims(claims, app->options.idp);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (is_cancellation(failure)) std::rethrow_exception(failure);
    log()->warn("Step-up re-authentication failed: {}", redact_secrets(exception_text(failure)));
    co_return failed();
  }
  // Another account signing in through someone's link decides nothing.
  if (principal->id != attempt.principal_id) {
    log()->warn("Step-up re-authentication resolved to a different principal ({} != {}) -- rejecting",
                principal->id, attempt.principal_id);
    co_return failed();
  }
  // The provider must have authenticated the person after the step-up
  // began. auth_time counts whole seconds, so the start's second counts.
  const auto auth_time = claims.find("auth_time");
  if (auth_time == claims.end() || !auth_time->is_number() ||
      auth_time->get<double>() < std::floor(attempt.started_at)) {
    log()->warn("Step-up re-authentication carried no auth_time at or after the start of the step-up -- rejecting");
    co_return failed();
  }
  const auto& acr_values = app->options.idp.step_up_acr_values;
  if (!acr_values.empty()) {
    const auto acr = claims.find("acr");
    if (acr == claims.end() || !acr->is_string() ||
        std::find(acr_values.begin(), acr_values.end(), acr->get<std::string>()) == acr_values.end()) {
      log()->warn("Step-up re-authentication did not satisfy the configured acr_values -- rejecting");
      co_return failed();
    }
  }
  HttpResponse done;
  if (attempt.change) {
    // The session that asked posts the change again; that post spends this
    // once.
    app->shared->verified.add(attempt.principal_id, attempt.session, attempt.subject, attempt.fingerprint,
                              app->now());
    done = verified_page("You signed in again to verify this", attempt.what,
                         "Continue to finish it. If you did not ask for this yourself, do not continue, and tell "
                         "your administrator.",
                         attempt.back + "?stepup=ok");
  } else {
    const ApprovalPtr approval = app->registry->get(attempt.approval_id, attempt.principal_id);
    const std::string what = decision_text(approval.get(), attempt.result);
    const bool accepted = app->options.web_ui->resolve(attempt.approval_id, attempt.result, attempt.choice,
                                                       attempt.principal_id);
    done = accepted ? verified_page("You signed in again, and this was recorded", what,
                                    "If you did not ask for this yourself, tell your administrator.",
                                    "/approvals?stepup=ok")
                    : verified_page("You signed in again, but this was decided already", what,
                                    "Nothing was recorded for this sign-in.", "/approvals?stepup=already_decided");
  }
  done.headers.add("Set-Cookie", attempt_clear_cookie(jar, AttemptKind::step_up, state, app->secure_cookies));
  co_return done;
}

}  // namespace corvane::web::org
