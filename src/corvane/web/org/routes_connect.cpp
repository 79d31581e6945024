// The connection routes: the OAuth start and callback of every OAuth
// service, the /connect page route, and the route table. The page's markup
// lives in connect_page.cpp and the Telegram steps in connect_telegram.cpp.
#include "corvane/web/org/routes_connect.hpp"

#include "corvane/connector_model/connector_registry.hpp"
#include "corvane/connectors/atlassian/atlassian_auth.hpp"
#include "corvane/connectors/google/common/google_auth.hpp"
#include "corvane/connectors/google/common/google_oauth.hpp"
#include "corvane/connectors/salesforce/salesforce_auth.hpp"
#include "corvane/connectors/slack/slack_auth.hpp"
#include "corvane/errors.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/org/attempt_binding.hpp"
#include "corvane/org/org_identity.hpp"
#include "corvane/install/paths.hpp"
#include "corvane/call/safe_errors.hpp"
#include "corvane/web/http/on_workers.hpp"
#include "corvane/web/http/org_sessions.hpp"
#include "corvane/web/http/route_support.hpp"
#include "corvane/web/org/connect_internal.hpp"
#include "corvane/web/org/idp_round_trip.hpp"
#include "corvane/web/settings/settings_controller_hooks.hpp"
#include "corvane/threads/worker_pool.hpp"

namespace corvane::web::org {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// Derived again from the state at the return: nothing to store.
constexpr std::size_t VERIFIER_BYTES = 32;
// Names the starter's id in the sealed record: start writes it and principal_of reads it back, so
// both must use the same key.
constexpr std::string_view PRINCIPAL_FIELD = "principal";

std::shared_ptr<spdlog::logger> log() { return get_logger("corvane.routes_connect"); }

// These services share the bundle's "google" section and differ in the scopes they ask for. Each
// still has a grant of its own, since grant_key returns their names unchanged.
bool is_google(std::string_view service) {
  return service == "gmail" || service == "drive" || service == "calendar" || service == "contacts" ||
         service == "tasks";
}

// A name not listed falls through to the Tasks scopes, so callers test is_google first.
const std::vector<std::string>& google_scopes(std::string_view service) {
  using namespace corvane::connectors;
  if (service == "gmail") return GMAIL_SCOPES;
  if (service == "drive") return DRIVE_SCOPES;
  if (service == "calendar") return CALENDAR_SCOPES;
  if (service == "contacts") return CONTACTS_SCOPES;
  return TASKS_SCOPES;
}

// An absent, empty or non-text login_url comes back from section_text as empty and so takes the
// default.
std::string salesforce_login_url(const json& section) {
  const std::string configured = section_text(section, "login_url");
  return configured.empty() ? std::string(connectors::salesforce::DEFAULT_LOGIN_URL) : configured;
}

// The provider's authorization URL starting the flow for `service`, with
// the challenge of `code_verifier` where the service takes PKCE (Slack does
// not); none when the bundle has no usable section.
std::optional<std::string> build_authorization(const ConnectSetup& setup, std::string_view service,
                                               const std::string& redirect_uri, const std::string& state,
                                               const std::string& code_verifier) {
  const json& bundle = setup.org_config;
  // Asked first, so that the client id or configuration read below is known to be there. Telegram
  // can be set up too and would fall through to the Atlassian code, but start turns it away before
  // this call.
  if (!setup.set_up(service)) return std::nullopt;
  if (is_google(service)) {
    return connectors::authorize_url(connectors::web_client_config(bundle_section(bundle, "google")),
                                     google_scopes(service), redirect_uri, state, code_verifier);
  }
  if (service == "slack") {
    const json& section = bundle_section(bundle, "slack");
    return connectors::slack::build_authorize_url(section_text(section, "client_id"), redirect_uri, state,
                                                  std::nullopt, connectors::slack::slack_api_root(section));
  }
  // These services see only the challenge now and get the verifier itself at the exchange. The
  // Google call above is handed the verifier directly.
  const std::string challenge = s256_challenge(code_verifier);
  if (service == "salesforce") {
    const json& section = bundle_section(bundle, "salesforce");
    return connectors::salesforce::build_authorize_url(section_text(section, "consumer_key"), redirect_uri, state,
                                                       challenge, salesforce_login_url(section));
  }
  // Jira and Confluence both end here, as they share one bundle section and one grant.
  const json& section = bundle_section(bundle, "atlassian");
  return connectors::atlassian::build_authorize_url(section_text(section, "client_id"), redirect_uri, state,
                                                    challenge, {},
                                                    connectors::atlassian::atlassian_endpoints(section).auth_root);
}

// Redeems the code and writes the grant's token file. Runs on a worker
// thread inside the attempt's principal scope; throws on any failure,
// having written nothing.
void exchange_and_save(const ConnectSetup& setup, const PendingAuth& attempt, const std::string& redirect_uri,
                       const std::string& code) {
  const json& bundle = setup.org_config;
  const std::string& service = attempt.service;
  // Jira and Confluence resolve to the same file, so connecting one connects the other. A key
  // without a configured file name throws here, before the one-time code has been sent to the
  // provider.
  const auto token_file = setup.token_file(attempt.principal_id, grant_key(service));
  if (is_google(service)) {
    const json config = connectors::web_client_config(bundle_section(bundle, "google"));
    // The exchange is an argument of the save, so a refused code throws before the token file is
    // touched.
    connectors::save_credentials(token_file, connectors::exchange_code(config, google_scopes(service), redirect_uri,
                                                                       code, attempt.code_verifier));
  } else if (service == "slack") {
    // No verifier is passed, matching build_authorization, which sends Slack no challenge.
    const json& section = bundle_section(bundle, "slack");
    const auto record = connectors::slack::exchange_code(section_text(section, "client_id"),
                                                         section_text(section, "client_secret"), code, redirect_uri,
                                                         connectors::slack::slack_api_root(section));
    connectors::slack::save_token_record(token_file, record);
  } else if (service == "salesforce") {
    const json& section = bundle_section(bundle, "salesforce");
    const auto record = connectors::salesforce::exchange_code(
        section_text(section, "consumer_key"), section_text(section, "consumer_secret"), code, redirect_uri,
        attempt.code_verifier, salesforce_login_url(section));
    connectors::salesforce::save_token_file(token_file, record);
  } else {
    const json& section = bundle_section(bundle, "atlassian");
    const auto endpoints = connectors::atlassian::atlassian_endpoints(section);
    const json answer = connectors::atlassian::exchange_code(section_text(section, "client_id"),
                                                             section_text(section, "client_secret"), code,
                                                             redirect_uri, attempt.code_verifier, endpoints.auth_root);
    // An account on several sites is connected to the first one listed.
    const auto first_site = [](const json& sites) { return sites.at(0); };
    // An answer without an access token throws, and so does first_site on an empty list of sites.
    // A missing refresh token is passed on as an empty string.
    connectors::atlassian::resolve_resource_and_save(token_file, answer.at("access_token").get<std::string>(),
                                                     section_text(answer, "refresh_token"), first_site,
                                                     endpoints.api_root);
  }
}

// Begins an OAuth attempt by splitting it in two: the state travels through the provider in the
// URL, while the starter's id stays in the browser's sealed cookie. The callback needs both to
// come together again before it redeems a code.
HttpResponse start(ConnectApp& app, HttpRequest& request) {
  const auto person = authenticated(request, *app.options.sessions);
  if (!person) return connect_login_redirect();
  const std::string service = request.path_params["service"];
  // Telegram is a known service with an empty grant key, so it gets the same 404 as an unknown
  // name here; it connects through the /connect/telegram routes.
  if (!is_service(service) || grant_key(service).empty()) return plain_no_store(404, UNKNOWN_SERVICE);

  // Jira and Confluence both return to /oauth/callback/atlassian, so the path cannot tell which
  // one was chosen. The callback rebuilds this same string for the exchange, where OAuth expects
  // the redirect URI used at the start; change both together.
  const std::string redirect_uri = app.base_url + "/oauth/callback/" + std::string(grant_key(service));
  // The service rides in the state: a return to a browser that holds no
  // record can still say which connection it refused.
  const std::string state = labelled_state(service);
  std::optional<std::string> authorization;
  try {
    // The purpose, state and length given to derive must equal those in callback. Otherwise the
    // verifier differs there and a provider that checks PKCE refuses the code.
    authorization = build_authorization(*app.setup, service, redirect_uri, state,
                                        app.seal.derive("verifier", state, VERIFIER_BYTES));
  } catch (const Error& e) {
    // A bundle whose addresses the service modules refuse counts as not set up.
    log()->warn("Service authorization could not start for {} ({}): {}", person->id, service, e.what());
  }
  // An unset service and a refused address both end here. The name has passed is_service by now,
  // so the query carries a known service and not arbitrary path text.
  if (!authorization) return connect_no_store(HttpResponse::redirect(302, "/connect?error=" + service));
  // The attempt lives sealed in the starting browser's cookie, naming the
  // signed-in person who began it.
  HttpResponse response = connect_no_store(HttpResponse::redirect(302, *authorization));
  // The lifetime is the one callback hands to take, so the two must change together.
  response.headers.add("Set-Cookie", app.seal.start(app.attempt_cookie(request), AttemptKind::connection, state,
                                                    {{PRINCIPAL_FIELD, person->id}}, app.now(),
                                                    static_cast<int>(PENDING_AUTH_TTL_SECONDS), app.secure_cookies)
                                         .set_cookie);
  return response;
}

// The person a connection's opened record names; empty for a record
// without one.
std::string principal_of(const json& record) {
  // A record that is no object, or whose field is not text, also gives the empty string, which
  // callback refuses as naming nobody.
  const auto found = record.find(PRINCIPAL_FIELD);
  return found != record.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Finishes an attempt by narrowing it step by step: the state must be present, the attempt unspent
// and fresh, the browser the one that started it, and the signed-in person the starter. Only then
// is the code redeemed on a worker thread. Answers after the empty-state check go through the
// local answer helper, which also clears the attempt's cookie.
asio::awaitable<HttpResponse> callback(ConnectAppPtr app, HttpRequest& request) {
  const std::string grant = request.path_params["service"];
  const std::string state = request.query_param("state").value_or("");
  const std::string code = request.query_param("code").value_or("");
  const bool declined = !request.query_param("error").value_or("").empty();
  // Without a state there is no attempt to spend and no cookie to single out, so this reply does
  // not go through the helper below.
  if (state.empty()) co_return plain_no_store(400, INVALID_CONNECT_ATTEMPT);
  const std::optional<std::string> jar = app->attempt_cookie(request);
  // Capturing by reference holds across the co_await below, because the cookie, the state and the
  // app pointer live in the coroutine's frame.
  const auto answer = [&](HttpResponse response) {
    response.headers.add("Set-Cookie", attempt_clear_cookie(jar, AttemptKind::connection, state, app->secure_cookies));
    return connect_no_store(std::move(response));
  };
  // Spent at its first return whatever follows: a state is usable once.
  const TakenAttempt taken =
      app->seal.take(app->spent, jar, AttemptKind::connection, state, app->now(), PENDING_AUTH_TTL_SECONDS);
  const std::string service(state_label(state));
  // The path must agree with the state's label: a state labelled jira belongs to the grant
  // atlassian and is refused on /oauth/callback/slack. A missing attempt is let past this test, so
  // that it gets the fuller refusal page below.
  if (taken.outcome == AttemptReturn::replayed || taken.outcome == AttemptReturn::stale || !is_service(service) ||
      grant_key(service) != grant) {
    co_return answer(HttpResponse::text(400, std::string(INVALID_CONNECT_ATTEMPT)));
  }
  // A provider link carried to another browser, or returning to a browser
  // now signed in as someone else, must never file that browser's account
  // under the starter.
  if (taken.outcome == AttemptReturn::missing) {
    log()->warn("Service authorization ({}) returned to a browser that did not start it -- nothing saved", service);
    co_return answer(HttpResponse::html(400, render_connect_refusal(service, pinned_nonce(request))));
  }
  // The person comes from the sealed record, while the service and the verifier come from the
  // state.
  const PendingAuth pending{principal_of(taken.record), service,
                            app->seal.derive("verifier", state, VERIFIER_BYTES)};
  const auto person = authenticated(request, *app->options.sessions);
  // A session that ended while the person was at the provider is refused in the same way, even in
  // the starting browser. The attempt is spent by then, so they must sign in and start again.
  if (pending.principal_id.empty() || !person || person->id != pending.principal_id) {
    log()->warn("Service authorization for {} ({}) returned to a browser not signed in as them -- nothing saved",
                pending.principal_id, pending.service);
    co_return answer(HttpResponse::html(400, render_connect_refusal(pending.service, pinned_nonce(request))));
  }
  const std::string failed = "/connect?error=" + pending.service;
  // An error from the provider outranks a code: when both arrive, the code is not redeemed. This
  // comes after the checks above, so only the confirmed starter is sent back to the page with the
  // error.
  if (declined || code.empty()) co_return answer(HttpResponse::redirect(302, failed));

  // Filed under the person the attempt recorded, whom the session above
  // confirmed.
  CallContext context;
  // Only the id is filled in, because the record holds nothing else about the person; the other
  // texts stay empty and the flag false.
  context.principal = Principal{pending.principal_id, "", "", false};
  const std::string redirect_uri = app->base_url + "/oauth/callback/" + grant;
  // Holds copies and a shared pointer to the setup, so the worker thread reads nothing from the
  // request or from this coroutine's frame.
  auto work = [setup = app->setup, pending, redirect_uri, code] {
    exchange_and_save(*setup, pending, redirect_uri, code);
  };
  std::exception_ptr failure;
  try {
    co_await on_workers(*app->options.workers, std::move(context), std::move(work));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // A cancellation is not a failed connection. It is passed on to end the coroutine, with no
    // warning logged and no redirect built.
    if (is_cancellation(failure)) std::rethrow_exception(failure);
    // The exchange handles client secrets, codes and tokens, so the exception's text is redacted
    // before it reaches the log.
    log()->warn("Service authorization failed for {} ({}): {}", pending.principal_id, pending.service,
                redact_secrets(exception_text(failure)));
    co_return answer(HttpResponse::redirect(302, failed));
  }
  // Comes after the save, so that what the registry builds next for this person can find the new
  // token file. A failed exchange has returned above and evicts nothing.
  app->options.registry->evict(pending.principal_id);
  co_return answer(HttpResponse::redirect(302, "/connect?connected=" + pending.service));
}

asio::awaitable<HttpResponse> connect_page(ConnectAppPtr app, HttpRequest& request) {
  const auto person = authenticated(request, *app->options.sessions);
  if (!person) co_return connect_login_redirect();
  // Read here and copied into the render job, so the worker works from a snapshot and does not
  // touch the shared Telegram state.
  const TelegramState telegram = app->telegram.get(person->id, app->now());
  const auto connected = request.query_param("connected");
  const auto error = request.query_param("error");
  // Computed from the session cookie's value, which ties the token in the page to the session that
  // asked for it.
  const std::string csrf = csrf_token(request.cookie(session_cookie_name()).value_or(""));
  const std::string nonce = pinned_nonce(request);
  // The page looks at the person's token files: off the loop.
  auto render = [setup = app->setup, person = *person, telegram, connected, error, csrf, nonce] {
    return render_connect_page(*setup, person, telegram, connected, error, csrf, nonce);
  };
  // Named, not a temporary: GCC 12 destroys temporaries of a co_await
  // expression twice.
  CallContext context{*person, false, ""};
  std::string page = co_await on_workers(*app->options.workers, std::move(context), std::move(render));
  co_return connect_no_store(HttpResponse::html(200, std::move(page)));
}

}  // namespace

// Maps a service to the key its token file is listed under: jira gives "atlassian", gmail gives
// "gmail". Empty means the service has no OAuth grant. The result may be a view of the argument
// itself, so it must not outlive the caller's string.
std::string_view grant_key(std::string_view service) {
  if (service == "jira" || service == "confluence") return "atlassian";
  if (service == "telegram" || !is_service(service)) return "";
  return service;
}

std::string_view service_label(std::string_view service) {
  for (const auto& entry : SERVICE_LABELS) {
    if (entry.service == service) return entry.label;
  }
  return "";
}

// A service counts as known only through a non-empty label in SERVICE_LABELS, so a new one needs
// an entry there before the routes accept it.
bool is_service(std::string_view service) { return !service_label(service).empty(); }

// Returns a reference either into org_config or to one shared empty object, so callers can read on
// without testing for a missing or malformed section. The reference lasts no longer than the
// org_config passed in; do not pass a temporary.
const json& bundle_section(const json& org_config, std::string_view name) {
  static const json EMPTY = json::object();
  if (!org_config.is_object()) return EMPTY;
  const auto it = org_config.find(name);
  return it != org_config.end() && it->is_object() ? *it : EMPTY;
}

// A value of another type counts as absent: a client_id written as the number 123 gives the empty
// string, and set_up then reports the service as not set up.
std::string section_text(const json& section, std::string_view key) {
  if (!section.is_object()) return {};
  const auto it = section.find(key);
  return it != section.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Credentials refused with InvalidValueError count the same as none, so the caller gets false
// where it would otherwise fail. Other exceptions pass through.
bool telegram_available() {
  try {
    return telegram_app_credentials().has_value();
  } catch (const InvalidValueError&) {
    return false;
  }
}

// Replaces a Cache-Control value already on the response. Taking and returning it by value lets
// callers wrap a reply in the return statement.
HttpResponse connect_no_store(HttpResponse response) {
  response.headers.set("Cache-Control", "no-store");
  return response;
}

HttpResponse connect_login_redirect() { return connect_no_store(HttpResponse::redirect(302, "/login?next=/connect")); }

HttpResponse plain_no_store(int status, std::string_view text) {
  return connect_no_store(HttpResponse::text(status, std::string(text)));
}

// The setup is copied from the options member, because the parameter has been moved from by then;
// options must therefore stay declared ahead of setup. It is shared and const so that worker jobs
// can hold it without a lock.
ConnectApp::ConnectApp(ConnectOptions o)
    : options(std::move(o)),
      setup(std::make_shared<const ConnectSetup>(ConnectSetup{options.org_config, options.token_files})),
      clock(options.clock ? options.clock : system_clock()),
      spent(PENDING_AUTH_TTL_SECONDS),
      telegram(TELEGRAM_STATE_TTL_SECONDS) {
  // Without this, an issuer URL ending in "/" would give a redirect URI with a double slash before
  // "oauth", which is a different address to a provider that compares it exactly.
  base_url = options.issuer_url;
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  secure_cookies = is_https_origin(base_url);
}

double ConnectApp::now() const { return wall_seconds(*clock); }

// The name depends on secure_cookies, so start and callback both look the cookie up through here
// and agree on it.
std::optional<std::string> ConnectApp::attempt_cookie(const HttpRequest& request) const {
  return request.cookie(attempt_cookie_name(AttemptKind::connection, secure_cookies));
}

// Takes a grant key and not a service name: "atlassian" for jira. The folder comes from the
// person's id and the file name from token_files.
std::filesystem::path ConnectSetup::token_file(const std::string& principal_id, std::string_view key) const {
  const auto found = token_files.find(key);
  if (found == token_files.end()) throw LookupFailureError("No token file for " + std::string(key) + ".");
  return user_dir(Principal{principal_id, "", "", false}) / found->second;
}

// Tests the value the first step of a connection needs, such as the client id that goes into the
// authorization URL. Client secrets are not looked at here; they are read at the exchange.
bool ConnectSetup::set_up(std::string_view service) const {
  const json& bundle = org_config;
  if (is_google(service)) return !connectors::web_client_config(bundle_section(bundle, "google")).empty();
  if (service == "slack") return !section_text(bundle_section(bundle, "slack"), "client_id").empty();
  if (service == "salesforce") return !section_text(bundle_section(bundle, "salesforce"), "consumer_key").empty();
  if (service == "jira" || service == "confluence") {
    return !section_text(bundle_section(bundle, "atlassian"), "client_id").empty();
  }
  if (service == "telegram") return telegram_available();
  return false;
}

bool ConnectSetup::connected(const std::string& principal_id, std::string_view service) const {
  // The grant key of Telegram is empty, so its own name stands in as the key to its file.
  const std::string_view key = service == "telegram" ? std::string_view("telegram") : grant_key(service);
  std::error_code ignored;
  const auto file = token_file(principal_id, key);
  // With the error code overload, a path that cannot be examined counts as not connected and does
  // not throw. The token_file call above still throws for a key that has no file name.
  if (std::filesystem::exists(file, ignored)) return true;
  // Telegram also counts as connected by a file with ".session" appended to the configured name:
  // for "tg", either "tg" or "tg.session" will do.
  return service == "telegram" && std::filesystem::exists(file.string() + ".session", ignored);
}

std::vector<Route> connect_routes(ConnectOptions options) {
  // The handlers dereference these three pointers without testing them, so a missing one is
  // refused while the table is built and not at the first request.
  if (!options.sessions) throw InvalidValueError("The connection routes need the session store.");
  if (!options.registry) throw InvalidValueError("The connection routes need the connector registry.");
  if (!options.workers) throw InvalidValueError("The connection routes need worker threads.");
  // One app object serves the whole table, so start and callback work with the same seal and the
  // same spent states, and the Telegram steps share their state with the page.
  auto app = std::make_shared<ConnectApp>(std::move(options));
  std::vector<Route> routes;
  // Registered differently from the rest because start returns its response directly, while the
  // other handlers are coroutines.
  routes.push_back(app_route("GET", "/oauth/start/{service}", app, start));
  routes.push_back(coroutine_route("GET", "/oauth/callback/{service}", app, callback));
  routes.push_back(coroutine_route("GET", "/connect", app, connect_page));
  routes.push_back(coroutine_route("POST", "/connect/telegram/start", app, telegram_start));
  routes.push_back(coroutine_route("POST", "/connect/telegram/code", app, telegram_code));
  routes.push_back(coroutine_route("POST", "/connect/telegram/2fa", app, telegram_2fa));
  routes.push_back(coroutine_route("POST", "/connect/telegram/cancel", app, telegram_cancel));
  return routes;
}

}  // namespace corvane::web::org
