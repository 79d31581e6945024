// The org sign-in routes: the login attempt store, the provider round trip
// and the session cookie. Route logic is plain functions, except the
// callback, which awaits the provider on worker threads.
#include "corvane/web/org/routes_org_identity.hpp"

#include "corvane/crypto_util.hpp"
#include "corvane/errors.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/org/attempt_binding.hpp"
#include "corvane/call/safe_errors.hpp"
#include "corvane/web/http/on_workers.hpp"
#include "corvane/web/http/org_sessions.hpp"
#include "corvane/web/http/route_support.hpp"
#include "corvane/web/org/idp_round_trip.hpp"
#include "corvane/threads/worker_pool.hpp"

namespace corvane::web::org {
namespace {

namespace asio = boost::asio;

constexpr std::size_t STATE_BYTES = 32;
constexpr std::size_t NONCE_BYTES = 16;

std::shared_ptr<spdlog::logger> log() { return get_logger("corvane.org_identity"); }

constexpr std::size_t VERIFIER_BYTES = 32;
// A longer next path would crowd the browser's attempt cookie.
constexpr std::size_t MAX_NEXT_PATH_BYTES = 512;

struct IdentityApp {
  explicit IdentityApp(OrgIdentityOptions o)
      : options(std::move(o)),
        clock(options.clock ? options.clock : system_clock()),
        spent(LOGIN_ATTEMPT_TTL_SECONDS) {
    std::string base = options.base_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    redirect_uri = base + std::string(LOGIN_CALLBACK_PATH);
    secure_cookies = is_https_origin(base);
  }

  double now() const { return wall_seconds(*clock); }
  std::optional<std::string> attempt_cookie(const HttpRequest& request) const {
    return request.cookie(attempt_cookie_name(AttemptKind::sign_in, secure_cookies));
  }

  OrgIdentityOptions options;
  std::shared_ptr<const Clock> clock;
  std::string redirect_uri;
  bool secure_cookies = false;
  // The attempts live in the browsers' cookies; only the used states here.
  AttemptSeal seal;
  SpentStates spent;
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
  std::string next = safe_next_path(request.query_param("next").value_or(""), app.options.landing_path);
  if (next.size() > MAX_NEXT_PATH_BYTES) next = app.options.landing_path;
  const std::string state = base64url_encode(random_bytes(STATE_BYTES));
  // Derived from the state under the process key: nothing to store.
  const std::string nonce = app.seal.derive("nonce", state, NONCE_BYTES);
  const std::string verifier = app.seal.derive("verifier", state, VERIFIER_BYTES);
  HttpResponse response = see_other(
      302, build_authorization_url(app.options.idp, app.redirect_uri, state, s256_challenge(verifier), nonce));
  response.headers.add("Set-Cookie", app.seal.start(app.attempt_cookie(request), AttemptKind::sign_in, state,
                                                    {{"next", next}}, app.now(),
                                                    static_cast<int>(LOGIN_ATTEMPT_TTL_SECONDS), app.secure_cookies)
                                         .set_cookie);
  return response;
}

asio::awaitable<HttpResponse> login_callback(App app, HttpRequest& request) {
  if (const auto error = request.query_param("error"); error && !error->empty()) {
    log()->info("Org sign-in declined by IdP: {}", redact_secrets(*error));
    co_return plain(400, SIGN_IN_NOT_COMPLETED);
  }
  const std::string state = request.query_param("state").value_or("");
  const std::string code = request.query_param("code").value_or("");
  if (state.empty()) co_return plain(400, SIGN_IN_INVALID_ATTEMPT);
  // Spent at its first return, whatever follows: one provider redirect can
  // never open two sessions, even from a copied cookie.
  const std::optional<std::string> jar = app->attempt_cookie(request);
  const TakenAttempt attempt =
      app->seal.take(app->spent, jar, AttemptKind::sign_in, state, app->now(), LOGIN_ATTEMPT_TTL_SECONDS);
  if (attempt.outcome == AttemptReturn::replayed || code.empty()) co_return plain(400, SIGN_IN_INVALID_ATTEMPT);
  // Only the browser that began the sign-in holds its sealed record: a
  // callback URL opened elsewhere would sign that browser in as whoever
  // stopped there.
  std::optional<std::string> next_path;
  // A record that did not open is null, where find finds nothing.
  if (const auto next = attempt.record.find("next"); next != attempt.record.end() && next->is_string()) {
    next_path = *next;
  }
  if (!next_path) {
    log()->warn("Org sign-in failed: the browser did not present the sign-in's attempt cookie");
    HttpResponse refused = plain(400, SIGN_IN_FAILED);
    refused.headers.add("Set-Cookie", attempt_clear_cookie(jar, AttemptKind::sign_in, state, app->secure_cookies));
    co_return refused;
  }

  IdpRedemption redemption{app->options.idp,      app->options.http,
                           app->clock,            app->options.workers,
                           code,                  app->redirect_uri,
                           app->seal.derive("verifier", state, VERIFIER_BYTES),
                           app->seal.derive("nonce", state, NONCE_BYTES)};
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
  HttpResponse response = see_other(302, location_path(*next_path));
  set_session_cookie(response, session);
  response.headers.add("Set-Cookie", attempt_clear_cookie(jar, AttemptKind::sign_in, state, app->secure_cookies));
  co_return response;
}

HttpResponse logout(IdentityApp& app, const HttpRequest& request) {
  // The query decoder reads a form body the same way ("+" is a space).
  HttpRequest form;
  form.target = "/?" + request.body;
  parse_request_target(form);
  if (!check_csrf(request, form.query_param("csrf"))) return plain(401, "Unauthorized.");
  if (const auto cookie = request.cookie(session_cookie_name()); cookie && !cookie->empty()) {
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
