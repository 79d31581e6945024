// The org settings routes: the session, anti-forgery, origin and action
// checks in that order, then the person's own settings work on a worker
// thread in their scope, and the audit entry of every change.
#include "corvane/web/org/routes_org_settings.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <optional>

#include "corvane/audit/audit_entry.hpp"
#include "corvane/audit/audit_log.hpp"
#include "corvane/text/canonical_json.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/errors.hpp"
#include "corvane/text/json_input.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/policy/auto_accept.hpp"
#include "corvane/policy/catalogue.hpp"
#include "corvane/web/http/on_workers.hpp"
#include "corvane/web/http/org_sessions.hpp"
#include "corvane/web/http/route_support.hpp"
#include "corvane/web/org/org_install_policy.hpp"
#include "corvane/web/org/org_settings_internal.hpp"
#include "corvane/web/org/org_settings_scope.hpp"
#include "corvane/web/org/org_step_up.hpp"
#include "corvane/web/settings/settings_routes.hpp"
#include "corvane/threads/worker_pool.hpp"

namespace corvane::web::org {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

using Form = std::map<std::string, std::string>;

std::shared_ptr<spdlog::logger> log() { return get_logger("corvane.org_settings"); }

// The route set's state. Work handed to the workers captures what it uses,
// never this: it holds the pool, and a pool cannot end on its own thread.
struct SettingsApp {
  explicit SettingsApp(OrgSettingsOptions o)
      : options(std::move(o)), clock(options.clock ? options.clock : system_clock()) {}

  OrgSettingsOptions options;
  std::shared_ptr<const Clock> clock;
};
using App = std::shared_ptr<SettingsApp>;

// The person's next page: back here once they are signed in.
HttpResponse sign_in_first(std::string_view page) {
  return no_store(HttpResponse::redirect(302, page == ORG_PRIVACY_PATH ? "/login?next=%2Fsettings%2Fprivacy"
                                                                        : "/login?next=%2Fsettings"));
}

HttpResponse see_other(std::string_view page) { return no_store(HttpResponse::redirect(303, std::string(page))); }

// A form body's fields, the first of a repeated name winning, as the query
// decoder reads them ("+" is a space).
Form read_form(const HttpRequest& request) {
  HttpRequest decoded;
  decoded.target = "/?" + request.body;
  parse_request_target(decoded);
  Form form;
  for (auto& [name, value] : decoded.query) form.emplace(std::move(name), std::move(value));
  return form;
}

std::optional<std::string> field(const Form& form, std::string_view name) {
  const auto it = form.find(std::string(name));
  return it == form.end() ? std::nullopt : std::optional<std::string>(it->second);
}

// The anti-forgery value (401), then the origin (403); none when both pass.
std::optional<HttpResponse> forged(const HttpRequest& request, const Form& form) {
  if (!check_csrf(request, field(form, "csrf"))) return error_reply(401, "unauthorized");
  if (!check_origin(request)) return error_reply(403, "cross-origin request rejected");
  return std::nullopt;
}

// The org posts and the settings actions each runs; every action is one the
// settings surface classifies, so SENSITIVE_ACTIONS alone says which of
// them ask for step-up.
struct FormRoute {
  std::string_view path;
  std::array<std::string_view, 2> actions;  // an empty second: one action
  std::string_view page;                    // where the person returns
};
constexpr std::array<FormRoute, 4> FORM_ROUTES = {{
    {"/api/settings/rules/add", {"add_policy_rule", ""}, ORG_SETTINGS_PATH},
    {"/api/settings/rules/remove", {"remove_policy_rule", ""}, ORG_SETTINGS_PATH},
    {"/api/settings/privacy/policy", {"set_default_policy", "set_category_policy"}, ORG_PRIVACY_PATH},
    {"/api/settings/privacy/pii", {"toggle_pii_detection", "toggle_pii_category"}, ORG_PRIVACY_PATH},
}};

constexpr bool every_form_action_classified() {
  for (const auto& route : FORM_ROUTES) {
    for (const std::string_view action : route.actions) {
      if (!action.empty() && !is_classified_settings_action(action)) return false;
    }
  }
  return true;
}
static_assert(every_form_action_classified(), "every org settings post must run a classified settings action");

const FormRoute& form_route(std::string_view path) {
  for (const auto& route : FORM_ROUTES) {
    if (route.path == path) return route;
  }
  throw InvalidValueError("No org settings post is " + std::string(path) + ".");
}

// What a post of `action` asks before it runs: none to go on, else the
// step-up answer. The change is the form less its anti-forgery value and
// assertion, so an assertion or re-login for one change cannot make another.
asio::awaitable<std::optional<HttpResponse>> step_up_refusal(App app, const HttpRequest& request,
                                                             Principal principal, std::string action, Form form,
                                                             std::string page) {
  if (!app->options.step_up || !is_sensitive_settings_action(action)) co_return std::nullopt;
  json change = json::object();
  for (const auto& [name, value] : form) {
    if (name != "csrf" && name != "webauthn_assertion") change[name] = value;
  }
  std::string subject = "settings:" + std::string(action);
  std::string fingerprint = sha256_hex(subject + "|" + dump_canonical(change));
  std::optional<json> assertion;
  if (auto text = field(form, "webauthn_assertion")) {
    json parsed = parse_input_json(*text);
    if (parsed.is_object()) assertion = std::move(parsed);
  }
  // What a re-login's return page says it verified: the change as posted.
  std::string what = "Change the settings (" + std::string(action) + "):";
  for (const auto& [name, value] : form) {
    if (name != "csrf" && name != "webauthn_assertion") what += " " + name + "=" + value;
  }
  // Named locals only: GCC 12 destroys temporaries inside a co_await twice.
  std::string session = session_binding(request);
  co_return co_await OrgStepUp::ask(app->options.step_up, std::move(principal), std::move(session),
                                    std::move(subject), std::move(fingerprint), std::move(what),
                                    std::move(assertion), std::move(page));
}

// In the acting person's own log; a failure to record never fails the change.
void record_settings_change(const Clock& clock, const Principal& principal, std::string summary) {
  try {
    AuditEntry entry;
    entry.timestamp = iso_utc_timestamp(clock.now());
    entry.week = current_week(clock);
    entry.request_id = random_hex(6);
    entry.summary = std::move(summary);
    entry.sender = principal.email.empty() ? principal.id : principal.email;
    entry.decision = std::string(SETTINGS_CHANGE_DECISION);
    get_audit_logger()->record(std::move(entry));
  } catch (const std::exception& e) {
    log()->warn("Audit log write failed for a settings change: {}", e.what());
  }
}

// The value field split at commas, pieces trimmed, empty ones dropped; null
// when nothing is left.
json value_field(const std::string& text) {
  json pieces = json::array();
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    std::string_view piece = std::string_view(text).substr(start, comma - start);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front()))) piece.remove_prefix(1);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) piece.remove_suffix(1);
    if (!piece.empty()) pieces.push_back(std::string(piece));
    start = comma + 1;
  }
  return pieces.empty() ? json(nullptr) : pieces;
}

asio::awaitable<HttpResponse> settings_page(App app, HttpRequest& request) {
  const auto principal = authenticated(request, *app->options.sessions);
  if (!principal) co_return sign_in_first(ORG_SETTINGS_PATH);
  const std::string nonce = pinned_nonce(request);
  const std::string csrf = csrf_token(request.cookie(session_cookie_name()).value_or(""));
  // Fresh from the person's file: another tab, or the assistant's proposal,
  // may have changed the rules since the daemon compiled them.
  auto read_rules = [load = app->options.load_principal_settings] {
    load();
    return policy::get_policy_v2_rules();
  };
  const CallContext context{*principal, false, ""};
  auto rules = co_await on_workers(*app->options.workers, context, std::move(read_rules));
  const std::string body = rules_page_body(*principal, std::move(rules), csrf);
  co_return no_store(HttpResponse::html(200, org_settings_document(body, "Settings", *principal, nonce)));
}

HttpResponse privacy_page(SettingsApp& app, HttpRequest& request) {
  const auto principal = authenticated(request, *app.options.sessions);
  if (!principal) return sign_in_first(ORG_PRIVACY_PATH);
  if (!principal->is_admin) return no_store(HttpResponse::text(403, std::string(ADMIN_REQUIRED_TEXT)));
  const std::string nonce = pinned_nonce(request);
  const std::string csrf = csrf_token(request.cookie(session_cookie_name()).value_or(""));
  const InstallWideSettings& live = *app.options.install_wide;
  const std::string body = live.with_current(
      [&](const nlohmann::ordered_json& settings) { return privacy_page_body(settings, !live.path().empty(), csrf); });
  return no_store(HttpResponse::html(200, org_settings_document(body, "Privacy policy", *principal, nonce)));
}

asio::awaitable<HttpResponse> add_rule(App app, HttpRequest& request) {
  const auto principal = authenticated(request, *app->options.sessions);
  if (!principal) co_return sign_in_first(ORG_SETTINGS_PATH);
  const Form form = read_form(request);
  if (auto refusal = forged(request, form)) co_return std::move(*refusal);
  if (!is_action_permitted("add_policy_rule", *principal)) co_return error_reply(403, "forbidden");

  const std::string choice = field(form, "rule_choice").value_or("");
  const std::size_t bar = choice.find('|');
  const std::string group = choice.substr(0, bar);
  const std::string verb = bar == std::string::npos ? std::string() : choice.substr(bar + 1);
  const auto rules = policy::rules_for_catalogue_entry(group, value_field(field(form, "value").value_or("")),
                                                        policy::parse_verbs(json::array({verb})));
  if (rules.empty()) co_return error_reply(400, "unknown scope/verb combination");
  if (auto refusal = policy::rules_refusal(rules)) co_return error_reply(400, *refusal);
  {
    std::string action = "add_policy_rule";
    std::string page(ORG_SETTINGS_PATH);
    auto refusal = co_await step_up_refusal(app, request, *principal, std::move(action), form, std::move(page));
    if (refusal) co_return std::move(*refusal);
  }

  auto add = [load = app->options.load_principal_settings, clock = app->clock, rules, principal = *principal, group,
              verb] {
    load();
    if (!policy::add_policy_v2_rules(rules)) return;
    record_settings_change(*clock, principal,
                           "Added auto-accept rule ('" + group + "', allow '" + verb + "') (principal=" +
                               principal.id + ")");
  };
  const CallContext context{*principal, false, ""};
  co_await on_workers(*app->options.workers, context, std::move(add));
  co_return see_other(ORG_SETTINGS_PATH);
}

asio::awaitable<HttpResponse> remove_rule(App app, HttpRequest& request) {
  const auto principal = authenticated(request, *app->options.sessions);
  if (!principal) co_return sign_in_first(ORG_SETTINGS_PATH);
  const Form form = read_form(request);
  if (auto refusal = forged(request, form)) co_return std::move(*refusal);
  if (!is_action_permitted("remove_policy_rule", *principal)) co_return error_reply(403, "forbidden");
  {
    std::string action = "remove_policy_rule";
    std::string page(ORG_SETTINGS_PATH);
    auto refusal = co_await step_up_refusal(app, request, *principal, std::move(action), form, std::move(page));
    if (refusal) co_return std::move(*refusal);
  }

  auto remove = [load = app->options.load_principal_settings, clock = app->clock,
                 rule_id = field(form, "rule_id").value_or(""), principal = *principal] {
    load();
    if (!policy::remove_policy_v2_rule(rule_id)) return;
    record_settings_change(*clock, principal,
                           "Removed auto-accept rule '" + rule_id + "' (principal=" + principal.id + ")");
  };
  const CallContext context{*principal, false, ""};
  co_await on_workers(*app->options.workers, context, std::move(remove));
  co_return see_other(ORG_SETTINGS_PATH);
}

// Outcome of one install-wide change on the worker.
struct Applied {
  int status = 303;
  std::string error;
};

// Shared by the two privacy routes; `allowed` are the route's own actions,
// so an action cannot be swapped for the other route's.
asio::awaitable<HttpResponse> apply_install_wide(App app, HttpRequest& request,
                                                 std::array<std::string_view, 2> allowed) {
  const auto principal = authenticated(request, *app->options.sessions);
  if (!principal) co_return sign_in_first(ORG_PRIVACY_PATH);
  Form form = read_form(request);
  if (auto refusal = forged(request, form)) co_return std::move(*refusal);
  const std::string action = field(form, "action").value_or("");
  if (action != allowed[0] && action != allowed[1]) co_return error_reply(404, "unknown action");
  // This, not the page's own refusal, keeps a non-administrator's
  // hand-made post from changing the policy.
  if (!is_action_permitted(action, *principal)) co_return error_reply(403, "forbidden");
  {
    std::string page(ORG_PRIVACY_PATH);
    auto refusal = co_await step_up_refusal(app, request, *principal, action, form, std::move(page));
    if (refusal) co_return std::move(*refusal);
  }
  form.erase("csrf");
  form.erase("webauthn_assertion");

  auto change = [live = app->options.install_wide, clock = app->clock, action, payload = std::move(form),
                 principal = *principal]() -> Applied {
    std::string summary;
    try {
      summary = apply_change(*live, action, payload);
    } catch (const PolicyChangeRejected& e) {
      return {400, e.what()};
    } catch (const std::exception& e) {
      log()->error("Could not write the install-wide settings.yaml: {}", e.what());
      return {500, "could not write settings.yaml"};
    }
    record_settings_change(*clock, principal, summary + " (admin=" + principal.id + ")");
    return {};
  };
  const CallContext context{*principal, false, ""};
  const Applied applied = co_await on_workers(*app->options.workers, context, std::move(change));
  if (applied.status != 303) co_return error_reply(applied.status, applied.error);
  co_return see_other(ORG_PRIVACY_PATH);
}

asio::awaitable<HttpResponse> set_privacy_policy(App app, HttpRequest& request) {
  return apply_install_wide(std::move(app), request, form_route("/api/settings/privacy/policy").actions);
}

asio::awaitable<HttpResponse> set_pii_policy(App app, HttpRequest& request) {
  return apply_install_wide(std::move(app), request, form_route("/api/settings/privacy/pii").actions);
}

}  // namespace

std::vector<Route> org_settings_routes(OrgSettingsOptions options) {
  if (!options.sessions) throw InvalidValueError("The org settings routes need the session store.");
  if (!options.install_wide) throw InvalidValueError("The org settings routes need the install-wide settings.");
  if (!options.workers) throw InvalidValueError("The org settings routes need worker threads.");
  if (!options.load_principal_settings) {
    throw InvalidValueError("The org settings routes need the per-principal settings loader.");
  }
  auto app = std::make_shared<SettingsApp>(std::move(options));
  std::vector<Route> routes;
  routes.push_back(coroutine_route("GET", ORG_SETTINGS_PATH, app, settings_page));
  routes.push_back(app_route("GET", ORG_PRIVACY_PATH, app, privacy_page));
  using Handler = asio::awaitable<HttpResponse> (*)(App, HttpRequest&);
  const std::array<Handler, FORM_ROUTES.size()> handlers = {add_rule, remove_rule, set_privacy_policy,
                                                            set_pii_policy};
  for (std::size_t i = 0; i < FORM_ROUTES.size(); ++i) {
    routes.push_back(coroutine_route("POST", FORM_ROUTES[i].path, app, handlers[i]));
  }
  return routes;
}

}  // namespace corvane::web::org
