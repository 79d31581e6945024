// The settings routes that are not a controller action by name: the page
// (the settings document in the shared shell, with the passkey script and
// the bridge), the organisation bundle upload, the audit workbook download
// and quitting. Quitting is answered before it happens: the request to shut
// down is made only once the answer has been written, so the page learns
// that its click worked.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <fstream>
#include <iterator>
#include <sstream>

#include "corvane/text/canonical_json.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/files/file_io_thread.hpp"
#include "corvane/text/json_input.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/policy/gate.hpp"
#include "corvane/call/principal.hpp"
#include "corvane/content/html_escape.hpp"
#include "corvane/web/approvals/document_text.hpp"
#include "corvane/web/http/local_sessions.hpp"
#include "corvane/web/http/multipart.hpp"
#include "corvane/web/http/on_workers.hpp"
#include "corvane/web/http/page_shell.hpp"
#include "corvane/web/http/request_layers.hpp"
#include "corvane/web/settings/settings_controller.hpp"
#include "corvane/web/settings/settings_page.hpp"
#include "corvane/web/settings/settings_routes_internal.hpp"
#include "corvane/web/step_up/step_up_checks.hpp"
#include "corvane/web/step_up/step_up_config.hpp"
#include "corvane/web/step_up/webauthn_js.hpp"
#include "corvane/web/step_up/webauthn_store.hpp"

namespace corvane::web::settings_routes_detail {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view PAGE_TITLE = "Corvane \u2014 Settings";
constexpr std::string_view MIGRATION_NOTICE_KEY = "cv_policy_v2_migration_dismissed";
constexpr std::string_view UPLOAD_SUBJECT = "org_config_upload";
constexpr std::string_view XLSX_TYPE = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
constexpr std::string_view PIN_DETAIL =
    "This is the first signed organization config bundle seen by this install. Installing it will trust and "
    "permanently pin its signing key for every future upload.";
// Room for the form's other fields and its boundaries around the largest
// accepted bundle.
constexpr std::size_t FORM_OVERHEAD_BYTES = 64 * 1024;
// How long the page waits for the settings thread's read.
constexpr std::chrono::seconds SETTINGS_PAGE_READ_WAIT{15};
constexpr std::string_view SETTINGS_NOT_READ_HTML =
    "<p role=\"alert\">Corvane could not read its settings in time: a file in its data folder does not answer "
    "(a disk or network share that stopped answering, perhaps). Reload this page once it answers.</p>";

std::shared_ptr<spdlog::logger> log() { return get_logger("corvane.settings_routes"); }

// The step-up banner: the enrolment banner and the switch-off notice, each
// when present; none without a step-up configuration or either text.
std::optional<std::string> page_banner(const SettingsApp& app) {
  if (!app.options.step_up) return std::nullopt;
  return step_up_banner(*app.options.step_up->current());
}

// "true", "1" or "on" in any letter case.
bool affirmative(std::string_view text) {
  std::string lowered(text);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
  return lowered == "true" || lowered == "1" || lowered == "on";
}

// A plain (non-file) field's value, "" when absent.
std::string field_of(const std::vector<MultipartPart>& parts, std::string_view name) {
  const MultipartPart* part = find_form_part(parts, name);
  return part && !part->filename ? part->data : std::string();
}

// The assertion field as a JSON object; none when absent, empty or not one.
std::optional<json> form_assertion(const std::vector<MultipartPart>& parts) {
  const std::string text = field_of(parts, "webauthn_assertion");
  if (text.empty()) return std::nullopt;
  json parsed = parse_input_json(text);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

asio::awaitable<void> answer_then_quit(std::shared_ptr<SettingsController> controller, std::string answer,
                                       EventSink& sink) {
  co_await sink.write(std::move(answer));
  // Posted rather than called: the stream's closing chunk goes out as this
  // coroutine returns, before the loop runs the shutdown request.
  auto executor = co_await asio::this_coro::executor;
  asio::post(executor, [controller] { controller->quit_app(); });
}

std::optional<std::string> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

}  // namespace

asio::awaitable<HttpResponse> settings_page(App app_ref, HttpRequest& request, std::string initial_section) {
  const SettingsApp& app = *app_ref;
  const std::string session = session_of(request);
  if (!authenticated(session, app.sessions())) co_return not_authorized(request);
  const std::string nonce = pinned_nonce(request);

  // The snapshot reads the settings file: on the settings thread.
  struct Read {
    ordered_json snapshot;
    std::optional<std::string> migration_notice;
    std::optional<std::string> not_answered;
  };
  auto read = std::make_shared<Read>();
  auto work = [app_ref, read] {
    read->snapshot = settings_snapshot_with_icons(app_ref->controller());
    read->not_answered = app_ref->controller().settings_not_answered();
    if (!read->not_answered) read->migration_notice = app_ref->controller().policy_v2_migration_notice_html();
  };
  const auto not_read = [&](std::string_view detail) {
    ShellOptions shell;
    shell.title = std::string(PAGE_TITLE);
    shell.active = "settings";
    shell.nonce = nonce;
    std::string html(SETTINGS_NOT_READ_HTML);
    if (!detail.empty()) html += "<p>" + html_escape(detail) + "</p>";
    return no_store(HttpResponse::html(503, wrap(html, shell)));
  };
  {
    // Bounded: the settings live in the data directory, and a page must
    // answer while its disk or network share does not. The read goes on
    // without the page and lands in `read` alone.
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, SETTINGS_PAGE_READ_WAIT);
    const auto first = co_await (on_settings_thread(app, std::move(work)) || timer.async_wait(asio::use_awaitable));
    if (first.index() == 1) {
      log()->warn("The settings page answered that its settings could not be read within {} seconds.",
                  SETTINGS_PAGE_READ_WAIT.count());
      co_return not_read("");
    }
  }
  // Not its defaults drawn as if they were the person's settings.
  if (read->not_answered) co_return not_read(*read->not_answered);
  const ordered_json& snapshot = read->snapshot;
  std::string body = settings_page_document(snapshot, nonce, initial_section);
  body += script_element(nonce, cv_webauthn_js());
  body += settings_bridge(session, REPO_URL, nonce);

  ShellOptions shell;
  shell.title = std::string(PAGE_TITLE);
  shell.active = "settings";
  shell.nonce = nonce;
  shell.notifications_enabled = app.options.notifications_enabled;
  shell.notifications_detail = app.options.notifications_detail;
  if (const auto general = snapshot.find("general"); general != snapshot.end() && general->is_object()) {
    const auto enabled = general->find("notifications_enabled");
    if (enabled != general->end() && enabled->is_boolean()) shell.notifications_enabled = enabled->get<bool>();
    const auto detail = general->find("notifications_detail");
    if (detail != general->end() && detail->is_string()) shell.notifications_detail = detail->get<std::string>();
  }
  shell.banner_html = page_banner(app);
  shell.dismissible_notice_html = read->migration_notice;
  shell.dismissible_notice_key = std::string(MIGRATION_NOTICE_KEY);
  co_return no_store(HttpResponse::html(200, wrap(body, shell)));
}

HttpResponse quit(const SettingsApp& app, const HttpRequest& request) {
  if (!authenticated(session_of(request), app.sessions())) return not_authorized(request);
  const json body = parse_input_json(request.body);
  if (body.is_discarded()) return error_reply(400, "invalid JSON body");
  const auto csrf = body.is_object() ? body.find("csrf") : body.end();
  const std::string csrf_text = csrf != body.end() && csrf->is_string() ? csrf->get<std::string>() : std::string();
  if (auto refused = forgery_refusal(request, csrf_text)) return std::move(*refused);
  if (!app.options.allow_quit) return error_reply(403, "quitting Corvane from the web is disabled");
  if (auto refused = human_session_refusal(app, request, "quit Corvane")) return std::move(*refused);
  const auto confirmed = body.find("confirmed");
  if (confirmed == body.end() || !confirmed->is_boolean() || !confirmed->get<bool>()) {
    return error_reply(400, "confirmation required");
  }
  HttpResponse response = HttpResponse::json(200, dump_json(ordered_json{{"status", "quitting"}}));
  response.stream = [controller = app.options.controller, answer = std::move(response.body)](EventSink& sink) {
    return answer_then_quit(controller, answer, sink);
  };
  response.body.clear();
  return response;
}

asio::awaitable<HttpResponse> upload_org_config(App app, HttpRequest& request) {
  if (!authenticated(session_of(request), app->sessions())) co_return not_authorized(request);
  MultipartLimits limits;
  limits.max_body_bytes = MAX_ORG_CONFIG_BYTES + FORM_OVERHEAD_BYTES;
  std::vector<MultipartPart> parts;
  const std::string content_type = request.headers.get("Content-Type").value_or("");
  // Anything but a form carries no anti-forgery field: refused as such below.
  try {
    if (is_form_data(content_type)) parts = parse_multipart_form(content_type, request.body, limits);
  } catch (const MultipartTooLargeError& error) {
    if (request.body.size() > limits.max_body_bytes) co_return error_reply(400, "file too large");
    co_return json_reply(400, ordered_json{{"error", "invalid form body"}, {"detail", error.what()}});
  } catch (const MultipartError& error) {
    co_return json_reply(400, ordered_json{{"error", "invalid form body"}, {"detail", error.what()}});
  }
  if (auto refused = forgery_refusal(request, field_of(parts, "csrf"))) co_return std::move(*refused);
  if (auto refused = human_session_refusal(*app, request, "install an organization config bundle")) {
    co_return std::move(*refused);
  }

  const MultipartPart* file = find_form_part(parts, "file");
  if (!file || !file->filename) co_return error_reply(400, "missing file");
  if (file->data.size() > MAX_ORG_CONFIG_BYTES) co_return error_reply(400, "file too large");
  const bool pin_confirmed = affirmative(field_of(parts, "confirm_pin"));
  const auto assertion = form_assertion(parts);
  // Owned by the work itself: a cancelled wait lets this frame go while the
  // worker still reads.
  auto bytes = std::make_shared<const std::string>(file->data);

  // Parsing a bundle of up to a megabyte, verifying its signature and
  // writing it are work for a worker: the loop serves everyone else.
  SettingsController& controller = app->controller();
  const CallContext context{controller.principal(), false, ""};
  const auto workers = policy::page_work_executor();
  struct Read {
    SettingsController::OrgBundleUpload upload;
    bool pins = false;
  };
  auto read = [bytes] {
    Read read{SettingsController::read_org_bundle(*bytes), false};
    try {
      read.pins = SettingsController::would_pin_org_signing_key(read.upload);
    } catch (const DataFileStalledError& e) {
      // Refused as any other bundle that cannot be installed: nothing is.
      read.upload.refusal = e.what();
    }
    return read;
  };
  Read parsed = co_await on_workers(*workers, context, std::move(read));
  if (parsed.pins && !pin_confirmed) {
    co_return json_reply(409, ordered_json{{"error", "pin_confirmation_required"}, {"detail", PIN_DETAIL}});
  }
  std::string fingerprint = request_fingerprint(UPLOAD_SUBJECT, json{{"sha256", sha256_hex(*bytes)}});
  std::string subject(UPLOAD_SUBJECT);
  auto refused = co_await step_up_refusal(app, std::move(subject), std::move(fingerprint), assertion);
  if (refused) co_return std::move(*refused);
  auto install = [upload = std::move(parsed.upload)] { return SettingsController::install_org_bundle(upload); };
  std::string refusal = co_await on_workers(*workers, context, std::move(install));
  auto state = std::make_shared<ordered_json>();
  auto note = [app, state, refusal = std::move(refusal)]() mutable {
    app->controller().note_org_install(std::move(refusal));
    *state = settings_snapshot_with_icons(app->controller());
  };
  co_await on_settings_thread(*app, std::move(note));
  co_return json_reply(200, std::move(*state));
}

asio::awaitable<HttpResponse> download_audit_log(App app, HttpRequest& request) {
  if (!authenticated(session_of(request), app->sessions())) co_return not_authorized(request);
  // The page fetches the workbook and draws this answer's snapshot, whose
  // error says why there is none; a browser sent here directly goes back to
  // the page, which says the same. Never a bare JSON error in the window.
  const bool navigation = request.headers.get("Sec-Fetch-Mode").value_or("") == "navigate";
  // On the settings thread: the outcome noted, and the page's state.
  const auto no_workbook = [app, navigation](std::optional<SettingsController::AuditExportOutcome> outcome)
      -> asio::awaitable<HttpResponse> {
    auto state = std::make_shared<ordered_json>();
    auto note = [app, state, outcome = std::move(outcome)] {
      SettingsController& controller = app->controller();
      if (outcome) controller.note_audit_export(*outcome);
      if (controller.error().empty()) controller.note_audit_export({std::nullopt, "No audit log to export yet."});
      *state = settings_snapshot_with_icons(controller);
    };
    co_await on_settings_thread(*app, std::move(note));
    if (navigation) co_return no_store(HttpResponse::redirect(303, std::string(SETTINGS_PAGE_PATH)));
    // Not found only when there is nothing to export: a failure is no
    // missing page, and a client that retries on 503 or 507 may be right.
    co_return json_reply(outcome ? outcome->status : 404, std::move(*state));
  };
  auto source = std::make_shared<std::optional<SettingsController::AuditExportSource>>();
  auto refused = std::make_shared<SettingsController::AuditExportOutcome>();
  auto locate = [app, source, refused] { *source = app->controller().audit_export_source(refused.get()); };
  co_await on_settings_thread(*app, std::move(locate));
  if (!*source) co_return co_await no_workbook(*refused);

  // A week's workbook takes seconds to build and read: on a worker, so the
  // loop goes on serving everyone else meanwhile.
  struct Built {
    SettingsController::AuditExportOutcome outcome;
    std::optional<std::string> bytes;
  };
  auto build = [found = **source] {
    Built built{SettingsController::export_audit_log(found), std::nullopt};
    if (!built.outcome.path) return built;
    const std::filesystem::path workbook = *built.outcome.path;
    try {
      built.bytes = within_data_file_stall_limit("audit workbook", workbook.string(),
                                                 [workbook] { return read_bytes(workbook); });
    } catch (const DataFileStalledError& e) {
      built.outcome = {std::nullopt, e.what(), 503};
    }
    return built;
  };
  CallContext context{(*source)->principal, false, ""};
  const auto workers = policy::page_work_executor();
  Built built = co_await on_workers(*workers, std::move(context), std::move(build));

  const auto& path = built.outcome.path;
  if (!path) co_return co_await no_workbook(built.outcome);
  auto noted = [app, outcome = built.outcome] { app->controller().note_audit_export(outcome); };
  co_await on_settings_thread(*app, std::move(noted));
  if (!built.bytes) {
    log()->warn("Could not read the exported audit workbook {}.", path->string());
    co_return error_reply(500, "Could not read the exported audit workbook.");
  }
  HttpResponse response = HttpResponse::text(200, std::move(*built.bytes), std::string(XLSX_TYPE));
  response.headers.set("Content-Disposition", "attachment; filename=\"" + path->filename().string() + "\"");
  co_return no_store(std::move(response));
}

}  // namespace corvane::web::settings_routes_detail
