// The security route set. Adding a passkey is what every later step-up check
// trusts, so it is gated: with a passkey enrolled a fresh assertion with one
// of them comes first, without one the mode's first-enrolment confirmation
// (a person at the companion in local mode). While a passkey is enrolled, a
// dialog answer alone never takes it away: removing one, and issuing a new
// recovery code (which would remove them all), need an assertion, and a
// first passkey enrolled after a recovery is announced on every page until an
// assertion confirms it. Each assertion is bound to its purpose by a
// fingerprint and lives in a store of its own, so one begun for a removal
// cannot open an enrolment.
//
// The checks of a request run on the server's loop; what reads or writes the
// passkey files runs off it and under the stall limit (with_passkey_files,
// which also keeps their read-modify-write steps from interleaving), so a
// data directory that stopped answering answers 503 instead of holding every
// page. The two calls that wait on a person (the confirmation and the
// recovery-code delivery) go to a worker outside that bound.
#include "corvane/web/step_up/security_routes.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>
#include <variant>

#include "corvane/audit/audit_log.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/errors.hpp"
#include "corvane/text/json_input.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/platform.hpp"
#include "corvane/policy/gate.hpp"
#include "corvane/install/paths.hpp"
#include "corvane/install/privilege_separation.hpp"
#include "corvane/text/unicode_text.hpp"
#include "corvane/web/step_up/companion_hooks.hpp"
#include "corvane/web/http/local_sessions.hpp"
#include "corvane/web/http/on_workers.hpp"
#include "corvane/web/http/request_layers.hpp"
#include "corvane/web/step_up/passkey_file_calls.hpp"
#include "corvane/web/step_up/security_page.hpp"
#include "corvane/web/step_up/step_up.hpp"
#include "corvane/web/step_up/step_up_config.hpp"
#include "corvane/web/step_up/step_up_decide.hpp"
#include "corvane/web/step_up/webauthn_ceremonies.hpp"
#include "corvane/web/step_up/webauthn_store.hpp"

namespace corvane::web {
namespace {

using boost::asio::awaitable;
using nlohmann::json;

constexpr std::string_view ENROLL_SUBJECT = "enroll-credential";
constexpr std::string_view RECOVERY_SUBJECT = "recovery-code";
constexpr std::string_view CONFIRM_SUBJECT = "confirm-enrollment";
constexpr std::string_view NO_PASSKEY_FOR_CODE =
    "no passkey is enrolled here, so this page cannot confirm a new recovery code: your first passkey comes with "
    "one, and Corvane's companion can issue one until then";
constexpr std::string_view NO_PASSKEY_TO_CONFIRM = "no passkey is enrolled here to confirm with";
constexpr std::string_view NOT_CONFIGURED = "WebAuthn is not configured on this server";
constexpr std::size_t RECENT_ENTRY_LIMIT = 200;
constexpr std::string_view RECOVERY_CODE_NOT_KEPT =
    "Corvane's passkey files in its data folder did not answer in time, so no recovery code was kept; ask for a new "
    "one once they answer.";

std::shared_ptr<spdlog::logger> log() { return get_logger("corvane.security_routes"); }

HttpResponse reply(int status, const json& body) {
  return HttpResponse::json(status, body.dump(-1, ' ', false, json::error_handler_t::replace));
}

HttpResponse error_reply(int status, std::string_view error) { return reply(status, {{"error", error}}); }

std::string enrollment_fingerprint(std::string_view principal_id) {
  return sha256_hex("enroll-credential|" + std::string(principal_id));
}

// For the actions bound to nothing but their purpose and the principal.
std::string purpose_fingerprint(std::string_view subject, std::string_view principal_id) {
  return sha256_hex(std::string(subject) + "|" + std::string(principal_id));
}

std::string removal_fingerprint(std::string_view principal_id, std::string_view credential_id) {
  return sha256_hex("delete-credential|" + std::string(principal_id) + "|" + std::string(credential_id));
}

struct RouteState {
  explicit RouteState(SecurityRouteOptions o)
      : options(std::move(o)),
        registrations(options.clock),
        removals(options.clock),
        enrolments(options.clock),
        recoveries(options.clock),
        confirmations(options.clock) {}

  SecurityRouteOptions options;
  RegistrationChallengeStore registrations;
  StepUpChallengeStore removals;
  StepUpChallengeStore enrolments;
  StepUpChallengeStore recoveries;
  StepUpChallengeStore confirmations;

  std::string origin() const {
    std::string url = options.issuer_url();
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
  }
  std::shared_ptr<WorkerPool> workers() const { return options.workers ? options.workers : policy::page_work_executor(); }
};
using StatePtr = std::shared_ptr<RouteState>;

// `work` (which reads or writes the passkey files) off the loop and under the
// stall limit; `stalled` when they did not answer. Owns what it touches.
awaitable<std::optional<HttpResponse>> on_passkey_files(StatePtr state, Principal principal, HttpResponse stalled,
                                                        std::function<std::optional<HttpResponse>()> work) {
  auto workers = state->workers();
  co_return co_await with_passkey_files(std::move(principal), std::move(stalled), std::move(work),
                                        std::move(workers));
}

// A route whose logic (a plain function of the request) reads or writes the
// passkey files: run whole off the loop on a copy of the request.
awaitable<HttpResponse> passkey_route(StatePtr state, HttpRequest& request, HttpResponse stalled,
                                      HttpResponse (*route)(RouteState&, const HttpRequest&)) {
  auto work = [state, request, route]() -> std::optional<HttpResponse> { return route(*state, request); };
  Principal principal = request.principal;
  auto answer = co_await on_passkey_files(state, std::move(principal), std::move(stalled), std::move(work));
  co_return std::move(*answer);
}

HttpResponse changed_nothing() { return passkey_files_stalled_reply("changed"); }

// One entry in the principal's own log. A failed write is only logged: the
// action it describes has happened either way.
void audit(const Principal& principal, std::string_view decision, const std::string& summary) {
  try {
    principal_scope scope(principal);
    const auto now = system_clock()->now();
    AuditEntry entry;
    entry.timestamp = iso_utc_timestamp(now);
    entry.week = iso_week_label(now);
    entry.request_id = random_hex(6);  // the first 12 hex digits of a random id
    entry.summary = summary;
    entry.sender = principal_label(principal);
    entry.decision = decision;
    entry.latency_seconds = 0.0;
    entry.pii_detected = false;
    get_audit_logger()->record(std::move(entry));
  } catch (const std::exception& error) {
    log()->warn("Audit log write failed for {}: {}", decision, error.what());
  }
}

void audit_enrollment_refused(const Principal& principal, const std::string& summary) {
  audit(principal, "webauthn_enrollment_refused", summary);
}

// The body as an object; none for anything else.
std::optional<json> parse_object(const std::string& body) {
  auto parsed = parse_input_json(body);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

std::string text_member(const json& body, std::string_view key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const json* object_member(const json& body, std::string_view key) {
  auto it = body.find(key);
  return it != body.end() && it->is_object() ? &*it : nullptr;
}

// The anti-forgery and origin checks, after the principal's.
std::optional<HttpResponse> refusal(const RouteState& state, const HttpRequest& request,
                                    const std::optional<Principal>& principal, const json& body) {
  if (!principal) return error_reply(401, "unauthorized");
  if (!state.options.check_csrf(request, text_member(body, "csrf"))) return error_reply(401, "unauthorized");
  if (!state.options.check_origin(request)) return error_reply(403, "cross-origin request rejected");
  return std::nullopt;
}

// What a POST that passed the common checks and has a relying party goes
// on with.
struct CheckedPost {
  Principal principal;
  json body;
  std::shared_ptr<const StepUpConfig> config;
};

// The common checks, then the relying party's: the answer that refuses the
// request, or what the route goes on with.
std::variant<HttpResponse, CheckedPost> checked_post(const RouteState& state, const HttpRequest& request) {
  const auto principal = state.options.resolve_principal(request);
  json body = parse_object(request.body).value_or(json::object());
  if (auto refused = refusal(state, request, principal, body)) return std::move(*refused);
  auto config = state.options.step_up->current();
  if (config->rp_id.empty()) return error_reply(400, NOT_CONFIGURED);
  return CheckedPost{*principal, std::move(body), std::move(config)};
}

// The first `limit` code points of UTF-8 text.
std::string first_chars(const std::string& text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) != 0x80 && count++ == limit) return text.substr(0, i);
  }
  return text;
}

std::string passkey_label(const json& body) {
  auto it = body.find("label");
  std::string label;
  if (it != body.end() && !it->is_null()) {
    label = it->is_string() ? it->get<std::string>() : it->dump(-1, ' ', false, json::error_handler_t::replace);
  }
  if (label.empty()) label = "Passkey";
  return first_chars(label, MAX_PASSKEY_LABEL_CHARS);
}

struct StepUpGate {
  std::string_view subject_key;
  std::string fingerprint;
  StepUpChallengeStore& challenges;
  std::string_view no_options_error;  // the 400 when no assertion can be begun
  bool audit_failure = false;         // a failed assertion is an enrolment refusal
};

// None when the body's assertion passes; otherwise the answer: 428 with
// fresh options, 400 for a missing or foreign challenge, 401 for a failed
// assertion.
std::optional<HttpResponse> check_step_up(const RouteState& state, const StepUpConfig& config,
                                          const Principal& principal, const json& body, const StepUpGate& gate) {
  const json* assertion = object_member(body, "webauthn_assertion");
  if (!assertion) {
    auto options = begin_step_up(principal, config.rp_id, gate.subject_key, gate.fingerprint, gate.challenges);
    if (!options) return error_reply(400, gate.no_options_error);
    return reply(428, {{"error", "step_up_required"}, {"webauthn_options", json::parse(*options)}});
  }
  try {
    verify_step_up(principal, config.rp_id, state.origin(), gate.subject_key, gate.fingerprint, *assertion,
                   gate.challenges);
  } catch (const StepUpExpired&) {
    return error_reply(400, "step_up_expired");
  } catch (const WebAuthnError& error) {
    if (gate.audit_failure) {
      audit_enrollment_refused(
          principal, "Passkey enrollment refused: the step-up assertion failed (" + std::string(error.what()) + ")");
    }
    return error_reply(401, error.what());
  }
  return std::nullopt;
}

HttpResponse security_page(RouteState& state, const HttpRequest& request) {
  const auto principal = state.options.resolve_principal(request);
  if (!principal) return state.options.unauthenticated_response(request);
  SecurityPageView view;
  view.principal = *principal;
  view.csrf = state.options.page_csrf ? state.options.page_csrf(request)
                                      : request.cookie(state.options.session_cookie_name).value_or("");
  view.sign_out = state.options.offer_sign_out;
  view.nonce = nonce_for(request);
  view.scope = state.options.step_up->scope();
  view.credentials = list_credentials(*principal);
  view.dev_notice = state.options.dev_unseparated_notice;
  view.enrollment_notice = enrollment_after_recovery_notice(*principal);
  view.separated = is_enabled();
  try {
    principal_scope scope(*principal);
    const auto kept = state.options.kept_sign_ins ? state.options.kept_sign_ins(request)
                                                  : std::vector<ApprovingSignIns::Row>{};
    view.recent_mints = recent_sign_in_mints(get_audit_logger()->recent_entries(RECENT_ENTRY_LIMIT), kept);
  } catch (const std::exception& error) {
    log()->warn("Could not read recent sign-in mints for /security: {}", error.what());
    view.recent_mints.clear();
  }
  view.back_link = state.options.back_link;
  view.nav_items = state.options.nav_items;
  auto response = HttpResponse::html(200, render_security_page(view));
  response.headers.set("Cache-Control", "no-store");
  return response;
}

awaitable<HttpResponse> register_options(StatePtr state, HttpRequest& request) {
  auto checked = checked_post(*state, request);
  if (auto* answer = std::get_if<HttpResponse>(&checked)) co_return std::move(*answer);
  const auto& [principal, body, config] = std::get<CheckedPost>(checked);

  // With a passkey enrolled, its assertion first, and the options at once;
  // without one, none here: the first-enrolment confirmation waits on a
  // person, outside the files' bound.
  auto with_passkey = [state, principal, body, config]() -> std::optional<HttpResponse> {
    if (!has_credentials(principal)) return std::nullopt;
    const StepUpGate gate{ENROLL_SUBJECT, enrollment_fingerprint(principal.id), state->enrolments,
                          "step_up_expired", true};
    if (auto answer = check_step_up(*state, *config, principal, body, gate)) return answer;
    auto options = begin_registration(principal, config->rp_id, config->rp_name);
    state->registrations.put(principal.id, options.challenge, true);
    return reply(200, {{"options", json::parse(options.json)}});
  };
  // Named locals only: GCC 12 destroys temporaries inside a co_await twice.
  Principal acting = principal;
  HttpResponse stalled = changed_nothing();
  auto enrolled = co_await on_passkey_files(state, acting, stalled, std::move(with_passkey));
  if (enrolled) co_return std::move(*enrolled);
  {
    if (state->options.first_enrollment_gate) {
      if (auto answer = state->options.first_enrollment_gate(request, principal)) co_return std::move(*answer);
    }
    if (state->options.confirm_first_enrollment) {
      // Named locals only: GCC 12 destroys temporaries inside a co_await twice.
      auto ask = state->options.confirm_first_enrollment;
      CallContext context{principal, false, ""};
      const auto workers = state->workers();
      const ChannelOutcome outcome = co_await on_workers(*workers, std::move(context), std::move(ask));
      if (!outcome.first) {
        audit_enrollment_refused(principal, "First passkey enrollment was not confirmed: " + outcome.second);
        co_return reply(403, {{"error", "first_enrollment_not_confirmed"}, {"detail", outcome.second}});
      }
    }
  }

  auto first = [state, principal, config]() -> std::optional<HttpResponse> {
    auto options = begin_registration(principal, config->rp_id, config->rp_name);
    state->registrations.put(principal.id, options.challenge, true);
    return reply(200, {{"options", json::parse(options.json)}});
  };
  auto answer = co_await on_passkey_files(state, acting, std::move(stalled), std::move(first));
  co_return std::move(*answer);
}

struct FinishedEnrollment {
  WebAuthnCredential credential;
  bool first = false;
};

// Steps 1-5 of finishing an enrolment: the verified passkey, not yet kept.
std::variant<HttpResponse, FinishedEnrollment> finish_enrollment(RouteState& state, const HttpRequest& request,
                                                                 const std::optional<Principal>& principal) {
  if (!principal) return error_reply(401, "unauthorized");
  const auto body = parse_object(request.body);
  if (!body) return error_reply(400, "invalid JSON body");
  if (auto refused = refusal(state, request, principal, *body)) return std::move(*refused);

  const auto pending = state.registrations.pop(principal->id);
  if (!pending) return error_reply(400, "Registration attempt expired -- try again.");
  if (!pending->authorized) {
    log()->warn("Refused to complete an enrollment whose challenge was never authorized.");
    audit_enrollment_refused(*principal, "Passkey enrollment refused: the registration challenge was never authorized");
    return error_reply(403, "enrollment_not_authorized");
  }
  const json* credential = object_member(*body, "credential");
  if (!credential) return error_reply(400, "missing credential");
  const auto label = passkey_label(*body);

  const auto config = state.options.step_up->current();
  const bool first = !has_credentials(*principal);
  try {
    return FinishedEnrollment{
        verify_registration(*credential, pending->challenge, config->rp_id, state.origin(), label), first};
  } catch (const WebAuthnError& error) {
    return error_reply(400, error.what());
  }
}

// The answer when the passkey files refused the enrolment's write: which
// disk, and what to do. The person only learns "not accepted" otherwise.
HttpResponse enrollment_not_kept(const Principal& principal, const std::exception& error) {
  const std::string folder = authority_dir(principal).string();
  std::error_code code;
  if (const auto* fs_error = dynamic_cast<const std::filesystem::filesystem_error*>(&error)) code = fs_error->code();
  log()->warn("A passkey enrollment was not kept: {}", error.what());
  const std::string nothing = "Nothing was kept, neither the passkey nor a recovery code; ";
  if (code == std::errc::no_space_on_device || code == std::errc::file_too_large) {
    return reply(507, {{"error", "passkey_not_kept"},
                       {"detail", "Corvane could not keep the passkey: the disk holding " + folder +
                                      " has no room left (" + code.message() + "). " + nothing +
                                      "free some space on that disk, then add the passkey again."}});
  }
  const std::string reason = code ? code.message() : std::string(error.what());
  return reply(500, {{"error", "passkey_not_kept"},
                     {"detail", "Corvane could not keep the passkey: its files in " + folder +
                                    " could not be written (" + reason + "). " + nothing +
                                    "make that folder writable, then add the passkey again."}});
}

// Step 6: the passkey kept (with `code` as the live recovery code when one
// is given, both or neither) and audited; an answer only when it was not.
std::optional<HttpResponse> keep_enrollment(const Principal& principal, const FinishedEnrollment& enrolled,
                                            const std::optional<std::string>& code) {
  try {
    if (code) {
      add_credential_with_recovery_code(principal, enrolled.credential, *code);
    } else {
      add_credential(principal, enrolled.credential);
    }
  } catch (const std::exception& error) {
    // Given up on at the stall limit: the stalled answer says so instead.
    if (passkey_write_refused()) throw;
    return enrollment_not_kept(principal, error);
  }
  const std::string& label = enrolled.credential.label;
  audit(principal, "webauthn_credential_enrolled",
        std::string(enrolled.first ? "First passkey" : "Passkey") + " enrolled: '" + label + "'");
  if (note_passkey_enrolled(principal, enrolled.first, label)) {
    audit(principal, "webauthn_enrollment_after_recovery",
          "First passkey after a recovery code removed every passkey: '" + label +
              "' -- announced on every page until confirmed with a passkey");
  }
  return std::nullopt;
}

// Makes `code` the principal's live recovery code; false when the passkey
// files did not answer, the code then kept nowhere.
awaitable<bool> store_code(StatePtr state, Principal principal, std::string code) {
  auto work = [principal, code]() -> std::optional<HttpResponse> {
    store_recovery_code(principal, code);
    return std::nullopt;
  };
  HttpResponse stalled = changed_nothing();
  auto answer = co_await on_passkey_files(state, std::move(principal), std::move(stalled), std::move(work));
  co_return !answer;
}

// Has `code` shown by the companion; the answer's fields when it was not.
awaitable<std::optional<json>> deliver_code(StatePtr state, Principal principal, std::string code) {
  auto deliver = [fn = state->options.deliver_recovery_code, code] { return fn(code); };
  CallContext context{std::move(principal), false, ""};
  const auto workers = state->workers();
  const ChannelOutcome outcome = co_await on_workers(*workers, std::move(context), std::move(deliver));
  if (outcome.first) co_return std::nullopt;
  log()->warn("No recovery code was issued: {}", outcome.second);
  co_return json{{"recovery_shown_by_companion", false}, {"recovery_detail", outcome.second}};
}

// Mints a recovery code and has it shown: in the answer without a delivery
// (a source checkout), else by the companion. Stored only once shown. The
// fields to add to the answer.
awaitable<json> issue_recovery_code(StatePtr state, Principal principal) {
  json fields = json::object();
  const auto code = mint_recovery_code();
  if (state->options.deliver_recovery_code) {
    if (auto unshown = co_await deliver_code(state, principal, code)) co_return std::move(*unshown);
    fields["recovery_shown_by_companion"] = true;
  }
  // False when the passkey files did not answer: the code is then kept
  // nowhere and works for nothing.
  if (!co_await store_code(state, principal, code)) {
    fields["recovery_detail"] = std::string(RECOVERY_CODE_NOT_KEPT);
  } else if (!state->options.deliver_recovery_code) {
    fields["recovery_code"] = code;
  }
  co_return fields;
}

// A code is issued whenever none unused is on file, and with every first
// passkey: one issued while nothing was enrolled came from a dialog alone,
// and must not be what removes this passkey. The passkey and that code are
// kept together or not at all; one the companion could not show leaves the
// passkey kept without a code, as the answer then says.
awaitable<HttpResponse> register_verify(StatePtr state, HttpRequest& request) {
  const auto principal = state->options.resolve_principal(request);
  struct Finished {
    FinishedEnrollment enrolled;
    bool issue_code = false;
  };
  auto finished = std::make_shared<std::optional<Finished>>();
  auto finish = [state, request, principal, finished]() -> std::optional<HttpResponse> {
    auto outcome = finish_enrollment(*state, request, principal);
    if (auto* answer = std::get_if<HttpResponse>(&outcome)) return std::move(*answer);
    auto& enrolled = std::get<FinishedEnrollment>(outcome);
    const bool issue_code = enrolled.first || !has_recovery_code(*principal);
    if (!issue_code) {
      if (auto failed = keep_enrollment(*principal, enrolled, std::nullopt)) return failed;
    }
    finished->emplace(Finished{std::move(enrolled), issue_code});
    return std::nullopt;
  };
  Principal acting = principal.value_or(request.principal);
  auto answer = co_await on_passkey_files(state, acting, changed_nothing(), std::move(finish));
  if (answer) co_return std::move(*answer);
  const FinishedEnrollment enrolled = std::move((*finished)->enrolled);
  json response{{"status", "ok"}, {"credential_id", enrolled.credential.credential_id},
                {"label", enrolled.credential.label}};
  if (!(*finished)->issue_code) co_return reply(200, response);

  const auto code = mint_recovery_code();
  std::optional<std::string> kept_code = code;
  if (state->options.deliver_recovery_code) {
    if (auto unshown = co_await deliver_code(state, acting, code)) {
      response.update(*unshown);
      kept_code.reset();
    } else {
      response["recovery_shown_by_companion"] = true;
    }
  } else {
    response["recovery_code"] = code;
  }
  auto keep = [principal = acting, enrolled, kept_code]() { return keep_enrollment(principal, enrolled, kept_code); };
  answer = co_await on_passkey_files(state, acting, changed_nothing(), std::move(keep));
  if (answer) co_return std::move(*answer);
  co_return reply(200, response);
}

// A new recovery code from the page: only with a passkey's assertion, since
// the code removes every passkey.
awaitable<HttpResponse> new_recovery_code(StatePtr state, HttpRequest& request) {
  auto checked = checked_post(*state, request);
  if (auto* answer = std::get_if<HttpResponse>(&checked)) co_return std::move(*answer);
  const auto& [principal, body, config] = std::get<CheckedPost>(checked);
  auto check = [state, principal, body, config]() -> std::optional<HttpResponse> {
    if (!has_credentials(principal)) return error_reply(400, NO_PASSKEY_FOR_CODE);
    const StepUpGate gate{RECOVERY_SUBJECT, purpose_fingerprint(RECOVERY_SUBJECT, principal.id), state->recoveries,
                          "step_up_expired", false};
    return check_step_up(*state, *config, principal, body, gate);
  };
  Principal acting = principal;
  HttpResponse stalled = changed_nothing();
  auto refused = co_await on_passkey_files(state, std::move(acting), std::move(stalled), std::move(check));
  if (refused) co_return std::move(*refused);
  json response = {{"status", "ok"}};
  json fields = co_await issue_recovery_code(state, principal);
  if (!fields.contains("recovery_detail")) {
    audit(principal, "webauthn_recovery_code_issued", "New recovery code issued, confirmed with a passkey");
  }
  response.update(fields);
  co_return reply(200, response);
}

// Ends the announcement of a passkey enrolled after a recovery, with an
// assertion of an enrolled passkey.
HttpResponse confirm_enrollment(RouteState& state, const HttpRequest& request) {
  const auto principal = state.options.resolve_principal(request);
  const json body = parse_object(request.body).value_or(json::object());
  if (auto refused = refusal(state, request, principal, body)) return std::move(*refused);
  if (!enrollment_after_recovery_notice(*principal)) return reply(200, {{"status", "ok"}});
  const auto config = state.options.step_up->current();
  if (config->rp_id.empty()) return error_reply(400, NOT_CONFIGURED);
  const StepUpGate gate{CONFIRM_SUBJECT, purpose_fingerprint(CONFIRM_SUBJECT, principal->id), state.confirmations,
                        NO_PASSKEY_TO_CONFIRM, false};
  if (auto answer = check_step_up(state, *config, *principal, body, gate)) return std::move(*answer);
  confirm_enrollment_after_recovery(*principal);
  audit(*principal, "webauthn_enrollment_confirmed", "Passkey enrolled after a recovery confirmed with a passkey");
  return reply(200, {{"status", "ok"}});
}

HttpResponse delete_credential(RouteState& state, const HttpRequest& request) {
  const auto principal = state.options.resolve_principal(request);
  const json body = parse_object(request.body).value_or(json::object());
  if (auto refused = refusal(state, request, principal, body)) return std::move(*refused);
  auto param = request.path_params.find("credential_id");
  const std::string credential_id = param != request.path_params.end() ? param->second : std::string();

  const auto credentials = list_credentials(*principal);
  const bool enrolled = std::any_of(credentials.begin(), credentials.end(),
                                    [&](const WebAuthnCredential& c) { return c.credential_id == credential_id; });
  // Nothing to remove needs no proof, and writes no entry claiming a removal.
  if (!enrolled) return reply(200, {{"status", "ok"}});

  // Every removal, not only the last one's: a passkey is what a session
  // opened through a dialog cannot take away on its own.
  const auto config = state.options.step_up->current();
  const StepUpGate gate{credential_id, removal_fingerprint(principal->id, credential_id), state.removals,
                        NOT_CONFIGURED, false};
  if (auto answer = check_step_up(state, *config, *principal, body, gate)) return std::move(*answer);
  if (remove_credential(*principal, credential_id)) {
    audit(*principal, "webauthn_credential_removed", "Passkey removed: " + credential_id);
  }
  return reply(200, {{"status", "ok"}});
}

HttpResponse recover(RouteState& state, const HttpRequest& request) {
  const auto principal = state.options.resolve_principal(request);
  const json body = parse_object(request.body).value_or(json::object());
  if (auto refused = refusal(state, request, principal, body)) return std::move(*refused);
  auto code = body.find("code");
  if (code == body.end() || !code->is_string() || trim_unicode_space(code->get_ref<const std::string&>()).empty()) {
    return error_reply(400, "missing recovery code");
  }
  // One answer for every failure: no code on file, used, or wrong.
  if (!consume_recovery_code(*principal, code->get<std::string>())) {
    return error_reply(401, "invalid or already-used recovery code");
  }
  for (const auto& credential : list_credentials(*principal)) remove_credential(*principal, credential.credential_id);
  note_recovery_code_used(*principal);
  audit(*principal, "webauthn_recovery_code_used",
        "Recovery code used -- all enrolled passkeys removed, ready for fresh enrollment");
  return reply(200, {{"status", "ok"}});
}

awaitable<HttpResponse> page_route(StatePtr state, HttpRequest& request) {
  // Who asks is known without the files: a stranger gets the sign-in page.
  if (!state->options.resolve_principal(request)) co_return state->options.unauthenticated_response(request);
  auto stalled = HttpResponse::html(503, "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                                         "<title>Corvane</title>\n</head>\n<body>\n<p role=\"alert\">" +
                                             std::string(PASSKEY_FILES_NOT_READ_TEXT) + "</p>\n</body>\n</html>\n");
  stalled.headers.set("Cache-Control", "no-store");
  co_return co_await passkey_route(state, request, std::move(stalled), security_page);
}

awaitable<HttpResponse> delete_route(StatePtr state, HttpRequest& request) {
  HttpResponse stalled = changed_nothing();
  co_return co_await passkey_route(state, request, std::move(stalled), delete_credential);
}

awaitable<HttpResponse> recover_route(StatePtr state, HttpRequest& request) {
  HttpResponse stalled = changed_nothing();
  co_return co_await passkey_route(state, request, std::move(stalled), recover);
}

awaitable<HttpResponse> confirm_route(StatePtr state, HttpRequest& request) {
  HttpResponse stalled = changed_nothing();
  co_return co_await passkey_route(state, request, std::move(stalled), confirm_enrollment);
}

}  // namespace

std::vector<Route> build_routes(SecurityRouteOptions options) {
  if (!options.resolve_principal || !options.check_csrf || !options.check_origin || !options.unauthenticated_response ||
      !options.step_up || !options.issuer_url || options.session_cookie_name.empty()) {
    throw InvalidValueError(
        "The security routes need a principal resolver, the anti-forgery and origin checks, an unauthenticated "
        "response, a session cookie name, a step-up configuration and an issuer URL.");
  }
  if (!options.clock) options.clock = system_clock();
  auto state = std::make_shared<RouteState>(std::move(options));

  std::vector<Route> routes;
  routes.push_back(
      {{"GET"}, std::string(SECURITY_PAGE_PATH), [state](HttpRequest& request) { return page_route(state, request); }});
  routes.push_back({{"POST"}, std::string(REGISTER_OPTIONS_PATH), [state](HttpRequest& request) {
                      return register_options(state, request);
                    }});
  routes.push_back({{"POST"}, std::string(REGISTER_VERIFY_PATH), [state](HttpRequest& request) {
                      return register_verify(state, request);
                    }});
  routes.push_back({{"POST"}, std::string(DELETE_CREDENTIAL_PATH), [state](HttpRequest& request) {
                      return delete_route(state, request);
                    }});
  routes.push_back(
      {{"POST"}, std::string(RECOVER_PATH), [state](HttpRequest& request) { return recover_route(state, request); }});
  routes.push_back({{"POST"}, std::string(NEW_RECOVERY_CODE_PATH), [state](HttpRequest& request) {
                      return new_recovery_code(state, request);
                    }});
  routes.push_back({{"POST"}, std::string(CONFIRM_ENROLLMENT_PATH), [state](HttpRequest& request) {
                      return confirm_route(state, request);
                    }});
  return routes;
}

LocalRouteGroup local_security_routes(std::function<std::optional<std::string>()> dev_notice) {
  return [dev_notice = std::move(dev_notice)](const LocalRouteContext& context) -> std::vector<Route> {
    if (!context.step_up || context.step_up->rp_id().empty()) return {};
    auto sessions = context.sessions;
    auto cookie_of = [](const HttpRequest& request) { return request.cookie(SESSION_COOKIE).value_or(std::string()); };

    SecurityRouteOptions options;
    options.resolve_principal = [sessions, cookie_of](const HttpRequest& request) -> std::optional<Principal> {
      if (sessions && authenticated(cookie_of(request), *sessions)) return LOCAL_PRINCIPAL;
      return std::nullopt;
    };
    options.check_csrf = [cookie_of](const HttpRequest& request, std::string_view submitted) {
      return check_csrf(cookie_of(request), submitted);
    };
    options.check_origin = [](const HttpRequest& request) {
      const auto origin = request.headers.get("Origin");
      const auto host = request.headers.get("Host").value_or(std::string());
      return check_origin(origin ? std::optional<std::string_view>(*origin) : std::nullopt, request.scheme, host);
    };
    options.unauthenticated_response = [](const HttpRequest&) {
      auto [html, status] = unauthorized_html();
      auto response = HttpResponse::html(status, std::move(html));
      response.headers.set("Cache-Control", "no-store");
      return response;
    };
    options.session_cookie_name = std::string(SESSION_COOKIE);
    options.step_up = context.step_up;
    options.issuer_url = context.step_up_issuer_url;
    if (context.settings_page) {
      options.back_link = {"/settings/connectors", "Back to Connectors"};
    } else {
      options.back_link = {"/approvals", "Back to Approvals"};
    }
    if (dev_notice) options.dev_unseparated_notice = dev_notice();
    options.confirm_first_enrollment = [] { return confirm_first_passkey_enrollment(); };
    if (auto bootstrap = context.bootstrap) {
      options.kept_sign_ins = [bootstrap, sessions, cookie_of](const HttpRequest& request) {
        const std::string session = cookie_of(request);
        const bool confirmed = sessions && is_human_session(session, *sessions);
        return bootstrap->approving_sign_ins().show(session, confirmed);
      };
    }
    // Only a packaged build routes the code through the companion; a source
    // checkout shows it in the page.
    if (is_bundled()) {
      options.deliver_recovery_code = [](std::string_view code) { return present_recovery_code(code); };
    }
    return build_routes(std::move(options));
  };
}

}  // namespace corvane::web
