// The org sign-in routes: the login attempt store, the provider round trip
// and the session cookie. Route logic is plain functions, except the
// callback, which awaits the provider on worker threads.
#include "corvane/web/org/routes_org_identity.hpp"

#include "corvane/crypto_util.hpp"
#include "corvane/errors.hpp"
#include "corvane/logging.hpp"
#include "corvane/org/attempt_binding.hpp"
#include "corvane/safe_errors.hpp"
#include "corvane/web/http/on_workers.hpp"
#include "corvane/web/http/org_sessions.hpp"
#include "corvane/web/http/route_support.hpp"
#include "corvane/web/org/attempt_store.hpp"
#include "corvane/web/org/idp_round_trip.hpp"
#include "corvane/worker_pool.hpp"

namespace corvane::web::org {
namespace {

namespace asio = boost::asio;

constexpr std::size_t STATE_BYTES = 32;
constexpr std::size_t NONCE_BYTES = 16;

std::shared_ptr<spdlog::logger> log() { return get_logger("corvane.org_identity"); }

struct LoginAttempt {
  std::string nonce;
  std::string code_verifier;
  std::string next_path;
  std::string browser_digest;  // of the attempt cookie the starting browser holds
};

struct IdentityApp {
  explicit IdentityApp(OrgIdentityOptions o)
      : options(std::move(o)),
        clock(options.clock ? options.clock : system_clock()),
        attempts(LOGIN_ATTEMPT_TTL_SECONDS, MAX_LOGIN_ATTEMPTS) {
    std::string base = options.base_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    redirect_uri = base + std::string(LOGIN_CALLBACK_PATH);
    secure_cookies = is_https_origin(base);
  }

  double now() const { return wall_seconds(*clock); }

  OrgIdentityOptions options;
  std::shared_ptr<const Clock> clock;
  std::string redirect_uri;
  bool secure_cookies = false;
  AttemptStore<LoginAttempt> attempts;
};
using App = std::shared_ptr<IdentityApp>;

HttpResponse plain(int status, std::string_view text) {
  auto response = HttpResponse::text(status, std::string(text));
  response.headers.set("Cache-Control", "no-store");
  return response;
}

HttpResponse see_other(int status, std::string location) {
  auto response = HttpResponse::redirect(status, std::move(location));
  response.headers.set("Cache-Control", "no-store");
  return response;
}

HttpResponse login(IdentityApp& app, const HttpRequest& request) {
  const std::string next = safe_next_path(request.query_param("next").value_or(""), app.options.landing_path);
  const std::string state = base64url_encode(random_bytes(STATE_BYTES));
  const std::string nonce = base64url_encode(random_bytes(NONCE_BYTES));
  const PkcePair pkce = generate_pkce_pair();
  const AttemptBinding binding = bind_attempt(state);
  app.attempts.put(state, LoginAttempt{nonce, pkce.verifier, next, binding.digest}, app.now());
  HttpResponse response =
      see_other(302, build_authorization_url(app.options.idp, app.redirect_uri, state, pkce.challenge, nonce));
  response.headers.add("Set-Cookie", attempt_set_cookie(binding, static_cast<int>(LOGIN_ATTEMPT_TTL_SECONDS),
                                                        app.secure_cookies));
  return response;
}

asio::awaitable<HttpResponse> login_callback(App app, HttpRequest& request) {
  if (const auto error = request.query_param("error"); error && !error->empty()) {
    log()->info("Org sign-in declined by IdP: {}", redact_secrets(*error));
    co_return plain(400, SIGN_IN_NOT_COMPLETED);
  }
  const std::string state = request.query_param("state").value_or("");
  const std::string code = request.query_param("code").value_or("");
  // Consumed at its first lookup, whatever follows: one provider redirect
  // can never open two sessions.
  auto attempt = state.empty() ? std::nullopt : app->attempts.pop(state, app->now());
  if (!attempt || code.empty()) co_return plain(400, SIGN_IN_INVALID_ATTEMPT);
  // Only the browser that began the sign-in may finish it: a callback URL
  // opened elsewhere would sign that browser in as whoever stopped there.
  if (!attempt_cookie_matches(request.cookie(attempt_cookie_name(state)), attempt->first.browser_digest)) {
    log()->warn("Org sign-in failed: the browser did not present the sign-in's attempt cookie");
    HttpResponse refused = plain(400, SIGN_IN_FAILED);
    refused.headers.add("Set-Cookie", attempt_clear_cookie(state, app->secure_cookies));
    co_return refused;
  }

  IdpRedemption redemption{app->options.idp, app->options.http, app->clock, app->options.workers, code,
                           app->redirect_uri, attempt->first.code_verifier, attempt->first.nonce};
  std::optional<Principal> principal;
  std::exception_ptr failure;
  try {
    const nlohmann::json claims = co_await redeem_idp_code(std::move(redemption));
    Principal signed_in = principal_from_claims(claims, app->options.idp);
    check_authz_policy(signed_in, claims, app->options.policy);
    principal = std::move(signed_in);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (is_cancellation(failure)) std::rethrow_exception(failure);
    log()->warn("Org sign-in failed: {}", redact_secrets(exception_text(failure)));
    co_return plain(400, SIGN_IN_FAILED);
  }
  const std::string session = app->options.sessions->create(*principal);
  HttpResponse response = see_other(302, location_path(attempt->first.next_path));
  set_session_cookie(response, session);
  response.headers.add("Set-Cookie", attempt_clear_cookie(state, app->secure_cookies));
  co_return response;
}

HttpResponse logout(IdentityApp& app, const HttpRequest& request) {
  // The query decoder reads a form body the same way ("+" is a space).
  HttpRequest form;
  form.target = "/?" + request.body;
  parse_request_target(form);
  if (!check_csrf(request, form.query_param("csrf"))) return plain(401, "Unauthorized.");
  if (const auto cookie = request.cookie(SESSION_COOKIE); cookie && !cookie->empty()) {
    app.options.sessions->destroy(*cookie);
  }
  // The browser session only: the MCP client's tokens stay as they are.
  HttpResponse response = see_other(302, "/login");
  clear_session_cookie(response);
  return response;
}

bool url_may_hold(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  // RFC 3986's unreserved and reserved characters, and "%" of an escape
  // already made.
  return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string safe_next_path(std::string_view requested, std::string_view landing) {
  if (requested.empty() || requested.front() != '/') return std::string(landing);
  std::string slashed(requested.substr(0, 2));
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  if (slashed == "//") return std::string(landing);
  return std::string(requested);
}

std::string location_path(std::string_view path) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char raw : path) {
    const auto c = static_cast<unsigned char>(raw);
    if (url_may_hold(c)) {
      out.push_back(raw);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0x0F];
    }
  }
  return out;
}

std::vector<Route> org_identity_routes(OrgIdentityOptions options) {
  if (!options.sessions) throw InvalidValueError("The org sign-in routes need the session store.");
  if (!options.workers) throw InvalidValueError("The org sign-in routes need worker threads.");
  auto app = std::make_shared<IdentityApp>(std::move(options));
  std::vector<Route> routes;
  routes.push_back(app_route("GET", "/login", app, login));
  Route callback;
  callback.methods = {"GET"};
  callback.pattern = std::string(LOGIN_CALLBACK_PATH);
  callback.handler = [app](HttpRequest& request) { return login_callback(app, request); };
  routes.push_back(std::move(callback));
  routes.push_back(app_route("POST", "/logout", app, logout));
  return routes;
}

}  // namespace corvane::web::org
