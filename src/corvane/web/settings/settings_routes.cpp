// The settings route table and its generic action endpoint. The endpoint
// reaches a controller method only through the table of allowed actions
// below, each with its declared parameters; the checks run in a fixed order
// (session, action, body, anti-forgery, origin, person, passkey, arguments)
// so a refusal never depends on which argument happened to be wrong.
//
// An action that refuses inside the controller (a bad value, a missing app
// registration) still answers 200: the refusal is the snapshot's `error`.
#include "corvane/web/settings/settings_routes.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <functional>
#include <map>
#include <variant>

#include "corvane/text/canonical_json.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/errors.hpp"
#include "corvane/text/json_input.hpp"
#include "corvane/call/principal.hpp"
#include "corvane/threads/serial_executor.hpp"
#include "corvane/web/http/approval_icons.hpp"
#include "corvane/web/http/local_sessions.hpp"
#include "corvane/web/http/on_workers.hpp"
#include "corvane/web/settings/settings_controller.hpp"
#include "corvane/web/settings/settings_routes_internal.hpp"
#include "corvane/web/step_up/step_up_checks.hpp"
#include "corvane/web/step_up/step_up_config.hpp"
#include "corvane/web/step_up/step_up_decide.hpp"
#include "corvane/web/step_up/webauthn_store.hpp"

namespace corvane::web {

namespace asio = boost::asio;
using nlohmann::json;
using nlohmann::ordered_json;

namespace settings_routes_detail {

// Null stands for three cases alike: no holder in the options, no current config, or a config that
// is not enabled. The caller gets a shared pointer, so the config it checked stays alive for as
// long as it is in use.
std::shared_ptr<const StepUpConfig> SettingsApp::step_up_on() const {
  if (!options.step_up) return nullptr;
  auto config = options.step_up->current();
  return config && config->enabled ? config : nullptr;
}

std::string SettingsApp::origin() const {
  std::string url = options.step_up_origin ? options.step_up_origin() : std::string();
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

HttpResponse snapshot_reply(SettingsController& controller) {
  return json_reply(200, settings_snapshot_with_icons(controller));
}

// Without an executor the work has finished, on the calling thread, before the first suspension.
// With one, the coroutine waits for it off the loop. `app` is a reference, so the awaiting
// coroutine must keep the app alive until this completes; run_action does so through its by-value
// App.
asio::awaitable<void> on_settings_thread(const SettingsApp& app, std::function<void()> work) {
  if (!app.options.executor) {
    work();
    co_return;
  }
  const CallContext context{app.controller().principal(), false, ""};
  co_await on_workers(*app.options.executor, context, std::move(work));
}

// An empty result means the request may go on: either the install does not require a human
// session, or the request's session is one. `what` goes into the refusal to tell the person which
// act was turned down.
std::optional<HttpResponse> human_session_refusal(const SettingsApp& app, const HttpRequest& request,
                                                  std::string_view what) {
  if (!app.options.require_human_session || is_human_session(session_of(request), app.sessions())) {
    return std::nullopt;
  }
  return human_session_required_reply(what);
}

// The subject is hashed with the body, so two actions posted with equal arguments, such as
// enable_connector and disable_connector for one connector, get different fingerprints. The
// canonical dump makes the hash depend on the values and not on how the posted JSON was laid out.
std::string request_fingerprint(std::string_view subject, const json& body) {
  return sha256_hex(std::string(subject) + "|" + dump_canonical(body));
}

// An empty result lets the action go on; with step-up off it comes back at once. The parameters
// are taken by value because a coroutine keeps them in its frame across suspensions, where
// references to the caller's temporaries could dangle.
asio::awaitable<std::optional<HttpResponse>> step_up_refusal(App app, std::string subject, std::string fingerprint,
                                                             std::optional<json> assertion) {
  auto config = app->step_up_on();
  if (!config) co_return std::nullopt;
  // Named locals only: GCC 12 destroys temporaries inside a co_await twice.
  std::string origin = app->origin();
  // An aliasing pointer: it points at the store inside the app but shares ownership of the whole
  // app, so the store cannot be destroyed while the step-up answer still uses it.
  std::shared_ptr<StepUpChallengeStore> challenges(app, &app->challenges);
  Principal principal = LOCAL_PRINCIPAL;
  std::optional<std::string> relogin_url;
  std::string nothing_was = "changed";
  co_return co_await bounded_step_up_answer(std::move(config), std::move(origin), std::move(principal),
                                            std::move(subject), std::move(fingerprint), std::move(assertion),
                                            std::move(challenges), std::move(relogin_url), std::move(nothing_was));
}

}  // namespace settings_routes_detail

namespace {

using namespace settings_routes_detail;
// Not sensitive, yet on a separated install only a person may change it: a
// debug log level records what the privacy filter would otherwise keep out.
constexpr std::string_view HUMAN_SESSION_ONLY_ACTION = "set_log_level";

// POST routes besides the generic one, checked against the classification
// tables when the table is compiled as well as when it is built.
constexpr std::array<std::string_view, 2> BESPOKE_POST_PATHS = {SETTINGS_QUIT_PATH, SETTINGS_UPLOAD_PATH};

template <std::size_t N>
constexpr bool listed(const std::array<std::string_view, N>& table, std::string_view value) {
  return std::find(table.begin(), table.end(), value) != table.end();
}

// Turns a path missing from both tables into a build failure through the static_assert below. It
// sees just the paths in BESPOKE_POST_PATHS; a POST route added to settings_routes but not listed
// there is caught by check_settings_route_classification when the routes are built.
constexpr bool every_bespoke_post_classified() {
  for (std::string_view path : BESPOKE_POST_PATHS) {
    if (!listed(BESPOKE_SENSITIVE_ROUTE_PATHS, path) && !listed(BESPOKE_EXEMPT_ROUTE_PATHS, path)) return false;
  }
  return true;
}
static_assert(every_bespoke_post_classified(), "every settings POST route must be classified");

using Args = std::map<std::string, json, std::less<>>;

struct ActionParam {
  std::string_view name;
  SettingsArgType type = SettingsArgType::text;
  bool required = true;
};

// What the endpoint needs to call one controller method: the parameters to bind from the body, and
// a callable that unpacks them. `run` may assume that bind_arguments succeeded, so required names
// are present and text values are strings.
struct ActionEntry {
  std::vector<ActionParam> params;
  std::function<ordered_json(SettingsController&, const Args&)> run;
};

// An absent name reads as "". A value that is present must already be a string, or get throws;
// bind_arguments ensures that for parameters declared as text.
std::string text_arg(const Args& args, std::string_view name) {
  auto it = args.find(name);
  return it == args.end() ? std::string() : it->second.get<std::string>();
}

// One entry per allowed action; nothing else on the controller is reachable.
const std::map<std::string_view, ActionEntry>& action_table() {
  using C = SettingsController;
  constexpr auto text = SettingsArgType::text;
  constexpr auto any = SettingsArgType::any;
  auto none = [](ordered_json (C::*method)()) {
    return ActionEntry{{}, [method](C& c, const Args&) { return (c.*method)(); }};
  };
  auto one = [](std::string_view name, ordered_json (C::*method)(const std::string&)) {
    // The inner braces make a single ActionParam from the name alone, leaving its defaults: text,
    // and required.
    return ActionEntry{{{name}}, [method, name](C& c, const Args& a) { return (c.*method)(text_arg(a, name)); }};
  };
  // Built on the first call and kept until the program ends, so the entry pointers that
  // checked_action hands out stay valid across the coroutine's suspensions.
  static const std::map<std::string_view, ActionEntry> table = {
      {"toggle_pii_detection", none(&C::toggle_pii_detection)},
      {"toggle_pii_category", one("category_key", &C::toggle_pii_category)},
      {"enable_step_up", none(&C::enable_step_up)},
      {"add_policy_rule",
       {{{"group", text}, {"value", text}, {"verbs", any}},
        [](C& c, const Args& a) { return c.add_policy_rule(text_arg(a, "group"), text_arg(a, "value"), a.at("verbs")); }}},
      {"remove_policy_rule", one("rule_id", &C::remove_policy_rule)},
      {"set_default_policy",
       {{{"group", text}, {"policy", text}},
        [](C& c, const Args& a) { return c.set_default_policy(text_arg(a, "group"), text_arg(a, "policy")); }}},
      {"set_category_policy",
       {{{"group", text}, {"category", text}, {"policy", text}},
        [](C& c, const Args& a) {
          return c.set_category_policy(text_arg(a, "group"), text_arg(a, "category"), text_arg(a, "policy"));
        }}},
      {"toggle_calendar_free_busy", none(&C::toggle_calendar_free_busy)},
      {"enable_connector", one("connector", &C::enable_connector)},
      {"disable_connector", one("connector", &C::disable_connector)},
      {"refresh_connectors", none(&C::refresh_connectors)},
      {"authenticate_connector", one("connector", &C::authenticate_connector)},
      {"telegram_start_auth", one("phone", &C::telegram_start_auth)},
      {"telegram_submit_code", one("code", &C::telegram_submit_code)},
      {"telegram_submit_2fa", one("password", &C::telegram_submit_2fa)},
      {"telegram_cancel_auth", none(&C::telegram_cancel_auth)},
      {"set_notifications_detail", one("level", &C::set_notifications_detail)},
      {"set_log_level",
       {{{"level", text, false}},
        [](C& c, const Args& a) {
          // An absent level and a null one differ: absent reaches the controller as nullopt, while
          // a posted null was converted to "" and arrives as a present string.
          auto it = a.find("level");
          return c.set_log_level(it == a.end() ? std::nullopt : std::optional<std::string>(it->second.get<std::string>()));
        }}},
      {"toggle_update_check", none(&C::toggle_update_check)},
      {"toggle_update_check_beta", none(&C::toggle_update_check_beta)},
      {"check_for_updates_now", none(&C::check_for_updates_now)},
      {"skip_update", none(&C::skip_update)},
      {"remind_later_update", none(&C::remind_later_update)},
  };
  return table;
}

// The declared parameters bound from the posted arguments, or the 400.
std::variant<Args, HttpResponse> bind_arguments(const ActionEntry& entry, const json& posted) {
  // Walks the declared parameters, not the posted keys, so undeclared keys such as
  // "webauthn_assertion" are dropped and never reach the controller. The first missing or badly
  // typed argument ends the binding with a 400.
  Args bound;
  for (const auto& param : entry.params) {
    auto it = posted.find(param.name);
    if (it == posted.end()) {
      if (!param.required) continue;
      return error_reply(400, "missing required argument: " + std::string(param.name));
    }
    try {
      bound.emplace(std::string(param.name), convert_settings_argument(param.type, *it));
    } catch (const InvalidValueError& error) {
      return error_reply(400, error.what());
    }
  }
  return bound;
}

// An action whose checks on the loop passed: what it runs with, and the
// step-up a sensitive one asks first.
struct CheckedAction {
  // Points into the static action table, which outlives the request; not owned.
  const ActionEntry* entry = nullptr;
  json body;  // the arguments, bound once the passkey was asked
  bool sensitive = false;
  std::string fingerprint;
  std::optional<json> assertion;
};

// The checks before the passkey's, on the loop; or the refusal.
std::variant<CheckedAction, HttpResponse> checked_action(SettingsApp& app, HttpRequest& request) {
  // The session comes first, so a caller without one gets the same answer whether or not the
  // action exists.
  if (!authenticated(session_of(request), app.sessions())) return not_authorized(request);
  const std::string action = request.path_params["action"];
  const auto& table = action_table();
  const auto entry = table.find(action);
  if (entry == table.end()) return error_reply(404, "unknown action");

  json body = parse_input_json(request.body);
  if (body.is_discarded()) return error_reply(400, "invalid JSON body");
  // An array, number or other non-object has no "csrf" member to check, so it is answered as
  // unauthorized and not as malformed JSON.
  if (!body.is_object()) return error_reply(401, "unauthorized");
  const auto csrf = body.find("csrf");
  // A missing token and one that is not a string are both passed on as empty text, leaving
  // forgery_refusal to judge them along with the request.
  const std::string csrf_text = csrf != body.end() && csrf->is_string() ? csrf->get<std::string>() : std::string();
  if (auto refused = forgery_refusal(request, csrf_text)) return std::move(*refused);
  // Removed before the fingerprint is taken: the token belongs to the request, not to the
  // arguments, and a changed token would otherwise change the hash of the same action.
  body.erase("csrf");

  const bool sensitive = is_sensitive_settings_action(action);
  if (sensitive || action == HUMAN_SESSION_ONLY_ACTION) {
    if (auto refused = human_session_refusal(app, request, "change this setting")) return std::move(*refused);
  }
  CheckedAction checked{&entry->second, json::object(), sensitive, {}, std::nullopt};
  if (sensitive) {
    // The assertion is left out of the hash, since it answers a challenge for that hash. A post of
    // {"rule_id": "r1"} and its repeat with "webauthn_assertion" added must give the same
    // fingerprint, or the passkey's answer would not match.
    json fingerprint_body = body;
    fingerprint_body.erase("webauthn_assertion");
    checked.fingerprint = request_fingerprint(action, fingerprint_body);
    const auto assertion = body.find("webauthn_assertion");
    // An assertion that is not an object counts as absent, so step-up handles the post as one that
    // brought none. It is copied here because the body is moved away below.
    if (assertion != body.end() && assertion->is_object()) checked.assertion = *assertion;
  }
  checked.body = std::move(body);
  return checked;
}

// The action itself reads and saves the settings file: on the settings
// thread, so pages and tools answer while a large file is saved.
asio::awaitable<HttpResponse> run_action(App app, HttpRequest& request) {
  // Runs in stages: the checks on the loop, step-up for a sensitive action, argument binding, then
  // the controller on the settings thread. Each stage can end the request with its own reply.
  // `request` is a reference and is read again after the checks, so the caller must keep it alive
  // meanwhile.
  auto checked = checked_action(*app, request);
  if (auto* refused = std::get_if<HttpResponse>(&checked)) co_return std::move(*refused);
  CheckedAction action = std::move(std::get<CheckedAction>(checked));
  if (action.sensitive) {
    std::string subject = request.path_params["action"];
    auto refused = co_await step_up_refusal(app, std::move(subject), std::move(action.fingerprint),
                                            std::move(action.assertion));
    if (refused) co_return std::move(*refused);
  }
  const ActionEntry* entry = action.entry;
  // Binding waits until step-up has passed, so a sensitive action with a missing argument, such as
  // remove_policy_rule without "rule_id", is asked for the passkey before it gets its 400.
  auto bound = bind_arguments(*entry, action.body);
  if (auto* refused = std::get_if<HttpResponse>(&bound)) co_return std::move(*refused);
  Args args = std::move(std::get<Args>(bound));
  // Shared by the coroutine and the work, because the closure is moved away to the settings thread
  // and its result must still be reachable here once the await returns.
  auto state = std::make_shared<ordered_json>();
  auto work = [app, entry, args = std::move(args), state] {
    SettingsController& controller = app->controller();
    // Cleared before the action so that the `error` in the reply is not one left by an earlier
    // action.
    controller.clear_error();
    *state = entry->run(controller, args);
    // A method that returns null has no snapshot of its own to give, so the current one is read,
    // still on the settings thread, and the page gets a full state either way.
    if (state->is_null()) *state = controller.snapshot();
    *state = augment_connectors_with_icons(std::move(*state));
  };
  co_await on_settings_thread(*app, std::move(work));
  co_return json_reply(200, std::move(*state));
}

}  // namespace

bool is_allowed_settings_action(std::string_view action) { return action_table().contains(action); }

bool is_sensitive_settings_action(std::string_view action) { return listed(SENSITIVE_ACTIONS, action); }

// Reads one posted value as its declared type, and throws where it does not fit, which
// bind_arguments turns into a 400. Integers are the strictest case: booleans, null, arrays and
// objects match none of the accepted forms and fall through to the throw.
json convert_settings_argument(SettingsArgType type, const json& value) {
  switch (type) {
    case SettingsArgType::text:
      if (value.is_null()) return "";
      if (!value.is_string()) throw InvalidValueError("expected a string");
      return value;
    case SettingsArgType::integer: {
      if (value.is_number_integer()) return value;
      if (value.is_number_float()) {
        const double number = value.get<double>();
        // Casting a double outside the int64 range is undefined behaviour. The bound 9.2e18 lies
        // just below 2^63, about 9.223e18, so what passes fits; NaN and the infinities are refused
        // by isfinite.
        if (!std::isfinite(number) || std::fabs(number) >= 9.2e18) throw InvalidValueError("expected an integer");
        // Fractions are cut toward zero: 2.9 gives 2 and -2.9 gives -2.
        return static_cast<std::int64_t>(std::trunc(number));
      }
      if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        // At most 18 digits, so the largest text, 999999999999999999, is below the int64 limit and
        // stoll cannot overflow. Signs, spaces and decimal points are refused: "42" gives 42,
        // while "-42" and "4.2" throw.
        const bool digits = !text.empty() && text.size() <= 18 &&
                            std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (digits) return std::stoll(text);
      }
      throw InvalidValueError("expected an integer");
    }
    case SettingsArgType::boolean:
      return is_truthy(value);
    case SettingsArgType::any:
      return value;
  }
  return value;
}

void check_settings_route_classification(const std::vector<Route>& routes) {
  for (const auto& r : routes) {
    // A route with no methods listed is counted as accepting POST, so leaving the list empty does
    // not get it past the check.
    const bool posts = r.methods.empty() || std::find(r.methods.begin(), r.methods.end(), "POST") != r.methods.end();
    // The generic endpoint is skipped because it is classified per action, by
    // is_sensitive_settings_action, and not by path.
    if (!posts || r.pattern == SETTINGS_ACTION_PATH) continue;
    if (!listed(BESPOKE_SENSITIVE_ROUTE_PATHS, r.pattern) && !listed(BESPOKE_EXEMPT_ROUTE_PATHS, r.pattern)) {
      throw RuntimeError("The settings route " + r.pattern +
                         " is neither a sensitive nor an exempt route; classify it before mounting it.");
    }
  }
}

std::vector<Route> settings_routes(const SettingsRouteOptions& options) {
  if (!options.controller) throw InvalidValueError("The settings routes need a settings controller.");
  if (!options.sessions) throw InvalidValueError("The settings routes need a session store.");
  // One app is shared by every handler below, so they see the same controller, sessions and
  // challenge store. Each call to settings_routes makes a new app, with challenges of its own.
  auto app = std::make_shared<SettingsApp>(options);

  std::vector<Route> routes;
  routes.push_back(coroutine_route("GET", SETTINGS_PAGE_PATH, app,
                                   [](App a, HttpRequest& request) { return settings_page(a, request, ""); }));
  routes.push_back(coroutine_route("GET", SETTINGS_CONNECTORS_PATH, app, [](App a, HttpRequest& request) {
    return settings_page(a, request, "connectors");
  }));
  // Placed before the generic route, because the path /api/settings/quit_app also fits the pattern
  // /api/settings/{action}, and routes are matched in order.
  routes.push_back(app_route("POST", SETTINGS_QUIT_PATH, app, quit));
  routes.push_back(coroutine_route("POST", SETTINGS_UPLOAD_PATH, app, upload_org_config));
  Route download;
  download.methods = {"GET"};
  download.pattern = std::string(SETTINGS_DOWNLOAD_PATH);
  download.handler = [app](HttpRequest& request) { return download_audit_log(app, request); };
  routes.push_back(std::move(download));
  routes.push_back(coroutine_route("POST", SETTINGS_ACTION_PATH, app, run_action));
  // Runs on the finished table, so it also covers a POST route that was pushed above without being
  // added to BESPOKE_POST_PATHS.
  check_settings_route_classification(routes);
  return routes;
}

// The returned group copies its controller pointer into the options on each call and does not move
// it out, so it can be called again and still serve the same controller.
LocalRouteGroup local_settings_routes(std::shared_ptr<SettingsController> controller) {
  return [controller = std::move(controller)](const LocalRouteContext& context) {
    SettingsRouteOptions options;
    options.controller = controller;
    options.executor = context.settings_executor;
    options.sessions = context.sessions;
    options.allow_quit = context.allow_quit;
    options.notifications_enabled = context.notifications_enabled;
    options.notifications_detail = context.notifications_detail;
    options.step_up = context.step_up;
    options.step_up_origin = context.step_up_issuer_url;
    options.require_human_session = context.require_human_session;
    return settings_routes(options);
  };
}

// Takes the snapshot by value and returns it changed. One without a "connectors" array comes back
// as it was, and rows that are not objects are passed over, so a partial snapshot is no error.
ordered_json augment_connectors_with_icons(ordered_json snapshot) {
  auto rows = snapshot.find("connectors");
  if (rows == snapshot.end() || !rows->is_array()) return snapshot;
  for (auto& row : *rows) {
    if (!row.is_object()) continue;
    const auto icon = row.find("icon");
    // The name is copied out before the new key is added: ordered_json keeps members in a vector,
    // so the insertion may move them and leave `icon` dangling. A row whose icon is missing or not
    // a string still gets the "icon_data_uri" key.
    const std::string name = icon != row.end() && icon->is_string() ? icon->get<std::string>() : std::string();
    row["icon_data_uri"] = icon_data_uri(connector_icon_path(name));
  }
  return snapshot;
}

ordered_json settings_snapshot_with_icons(SettingsController& controller) {
  return augment_connectors_with_icons(controller.snapshot());
}

}  // namespace corvane::web
