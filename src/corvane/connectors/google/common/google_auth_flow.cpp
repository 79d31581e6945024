// The installed-app sign-in and the refresh grant. The loopback listener
// (shared with the other services' sign-ins) answers the browser's redirect
// once, and nothing else it receives can end or steer the run. The
// random state ties the redirect to this run (a page elsewhere cannot feed
// us its own code), and PKCE ties the code to this process. The browser's
// page waits for the exchange and the saved token, and tells which it was.
#include "corvane/connectors/google/common/google_auth_flow.hpp"

#include <openssl/sha.h>

#include <optional>

#include "corvane/connectors/google/common/google_api.hpp"
#include "corvane/connectors/google/common/google_auth.hpp"
#include "corvane/connectors/loopback_listener.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/net/held_addresses.hpp"
#include "corvane/net/http_client.hpp"
#include "corvane/text/json_input.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/net/sign_in_address.hpp"
#include "corvane/net/url_text.hpp"

namespace corvane::connectors {
namespace {

using nlohmann::json;

constexpr std::chrono::milliseconds TOKEN_REQUEST_TIMEOUT{30'000};
// An address, not a name: the listener holds exactly what the redirect names.
constexpr std::string_view REDIRECT_HOST = "127.0.0.1";
// A provider's error word is echoed into our sentence; keep it short and plain.
constexpr std::size_t MAX_PROVIDER_ERROR_CHARS = 200;

std::string pkce_challenge(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof(digest)));
}

std::string printable(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
  }
  if (text.size() > MAX_PROVIDER_ERROR_CHARS) text.resize(MAX_PROVIDER_ERROR_CHARS);
  return text;
}

std::string seconds_text(std::chrono::milliseconds timeout) {
  if (timeout.count() % 1000 == 0) return std::to_string(timeout.count() / 1000);
  return fmt::format("{:g}", static_cast<double>(timeout.count()) / 1000.0);
}

// What the browser's redirect said.
struct Outcome {
  std::optional<std::string> code;
  std::string error;  // a complete sentence when set
};

// The Google meaning of the browser's redirect; the first answer counts.
class CallbackListener {
 public:
  explicit CallbackListener(std::string state) : state_(std::move(state)) {
    try {
      // The redirect names 127.0.0.1, the one address held.
      listener_.emplace(std::string(REDIRECT_HOST), 0, "/",
                        [this](const CallbackQuery& query) { return record(query); }, "google-oauth");
    } catch (const ListenError& e) {
      throw GoogleSignInError("Could not open a loopback port for Google sign-in: " + e.reason() + ".");
    }
  }

  int port() const { return listener_->port(); }

  // The outcome, or nullopt when the wait ran out. Stops the listener, so
  // the outcome is read only after its thread has ended.
  std::optional<Outcome> wait(std::chrono::milliseconds timeout) {
    const bool done = listener_->wait_done(timeout);
    listener_->stop();
    if (!done) return std::nullopt;
    return outcome_;
  }

  // Answers the browser that brought the code: connected, or the failure.
  void finish(const std::optional<std::string>& failure) { listener_->finish(failure); }

 private:
  std::optional<std::string> record(const CallbackQuery& query) {
    Outcome outcome;
    const auto find = [&](const char* key) -> const std::string* {
      const auto it = query.find(key);
      return it == query.end() ? nullptr : &it->second;
    };
    const std::string* description = find("error_description");
    const std::string* error = description ? description : find("error");
    const std::string* state = find("state");
    const std::string* code = find("code");
    if (error) {
      outcome.error = "Google sign-in was not completed: " + printable(*error) + ".";
    } else if (!state || *state != state_) {
      outcome.error = "Google sign-in was refused: the browser's answer does not belong to this sign-in "
                      "(state mismatch). Please try again.";
    } else if (!code) {
      outcome.error = "Google sign-in failed: the browser's answer carried no authorization code.";
    } else {
      outcome.code = *code;
    }
    std::optional<std::string> failure;
    if (!outcome.error.empty()) failure = outcome.error;
    if (!outcome_) outcome_ = std::move(outcome);
    return failure;
  }

  std::string state_;
  std::optional<Outcome> outcome_;  // written on the listener thread only
  std::optional<LoopbackListener> listener_;
};

}  // namespace

json token_request(const std::string& token_uri, const std::vector<std::pair<std::string, std::string>>& fields) {
  if (!is_token_safe_url(token_uri)) {
    throw GoogleSignInError("the token endpoint '" + token_uri + "' is neither https nor on this machine");
  }
  HttpRequest request;
  request.method = "POST";
  request.url = token_uri;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  request.body = form_encode(fields);
  request.timeout = TOKEN_REQUEST_TIMEOUT;
  HttpResponse response;
  try {
    response = HttpClient().send(request);
  } catch (const HttpUnreachableError& e) {
    // Nested, so a refresh that got no answer still reads as unreachable.
    std::throw_with_nested(GoogleUnreachableError(e.what()));
  } catch (const HttpClientError& e) {
    std::throw_with_nested(GoogleSignInError(e.what()));
  }
  if (response.status < 200 || response.status > 299) throw GoogleSignInError(google_error_from(response).what());
  json parsed;
  try {
    parsed = read_input_json(response.body);
  } catch (const InvalidValueError& e) {
    std::throw_with_nested(
        GoogleSignInError(std::string("the token endpoint's answer could not be read: ") + e.what()));
  }
  if (!parsed.is_object()) throw GoogleSignInError("the token endpoint's answer is not a JSON object");
  return parsed;
}

namespace {

// A reason quoted inside a sentence of its own ends where that sentence does.
std::string without_final_stop(std::string text) {
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

// The code exchange and the credentials it yields; every failure is a
// GoogleSignInError.
GoogleCredentials exchange_code(const InstalledAppSignIn& config, const std::string& code,
                                const std::string& redirect_uri, const std::string& verifier,
                                GoogleCredentials::TimePoint now) {
  json response;
  try {
    response = token_request(config.token_uri, {{"grant_type", "authorization_code"},
                                                {"code", code},
                                                {"redirect_uri", redirect_uri},
                                                {"client_id", config.client_id},
                                                {"client_secret", config.client_secret},
                                                {"code_verifier", verifier}});
  } catch (const GoogleUnreachableError& e) {
    std::throw_with_nested(GoogleSignInError("Google sign-in failed: Google could not be reached (" +
                                             without_final_stop(e.what()) + ")."));
  } catch (const GoogleSignInError& e) {
    std::throw_with_nested(GoogleSignInError(
        "Google sign-in failed: the code exchange was refused: " + without_final_stop(e.what()) + "."));
  }
  GoogleCredentials base;
  base.token_uri = config.token_uri;
  base.client_id = config.client_id;
  base.client_secret = config.client_secret;
  base.scopes = config.scopes;
  try {
    return apply_token_response(std::move(base), response, now);
  } catch (const InvalidValueError& e) {
    std::throw_with_nested(GoogleSignInError(std::string("Google sign-in failed: ") + e.what()));
  }
}

}  // namespace

GoogleCredentials run_installed_app_sign_in(const InstalledAppSignIn& config,
                                            const std::function<bool(const std::string&)>& open_browser,
                                            const std::function<GoogleCredentials::TimePoint()>& now,
                                            const std::function<void(const GoogleCredentials&)>& keep) {
  const std::string state = base64url_encode(random_bytes(24));
  const std::string verifier = base64url_encode(random_bytes(64));
  CallbackListener listener(state);
  const std::string redirect_uri =
      "http://" + std::string(REDIRECT_HOST) + ":" + std::to_string(listener.port()) + "/";
  const std::string url =
      config.auth_uri + (config.auth_uri.find('?') == std::string::npos ? "?" : "&") +
      form_encode({{"client_id", config.client_id},
                   {"redirect_uri", redirect_uri},
                   {"response_type", "code"},
                   {"scope", join_scopes(config.scopes)},
                   {"state", state},
                   {"code_challenge", pkce_challenge(verifier)},
                   {"code_challenge_method", "S256"},
                   {"access_type", "offline"},
                   {"prompt", "consent"}});
  // The URL carries the state; only the redirect address is logged.
  get_logger("corvane.google_auth")->info("Opening browser for Google authorization (redirect_uri={})", redirect_uri);
  if (!open_browser || !open_browser(url)) {
    // The address goes to the person instead, and the wait is as long.
    if (!tell_sign_in_address({url, listener.port(), config.timeout, std::string(REDIRECT_HOST)})) {
      throw GoogleSignInError("Could not open a browser for Google sign-in.");
    }
  }
  const std::optional<Outcome> outcome = listener.wait(config.timeout);
  if (!outcome) {
    throw GoogleSignInError("Google sign-in timed out: no answer from the browser within " +
                            seconds_text(config.timeout) + " seconds.");
  }
  if (!outcome->error.empty()) {
    listener.finish(outcome->error);
    throw GoogleSignInError(outcome->error);
  }
  try {
    GoogleCredentials credentials = exchange_code(config, *outcome->code, redirect_uri, verifier, now());
    if (keep) keep(credentials);
    listener.finish(std::nullopt);
    return credentials;
  } catch (const std::exception& e) {
    listener.finish(std::string(e.what()));
    throw;
  }
}

GoogleCredentials refresh_credentials(const GoogleCredentials& credentials, GoogleCredentials::TimePoint now) {
  const json response = token_request(credentials.token_uri, {{"grant_type", "refresh_token"},
                                                              {"refresh_token", credentials.refresh_token},
                                                              {"client_id", credentials.client_id},
                                                              {"client_secret", credentials.client_secret}});
  try {
    return apply_token_response(credentials, response, now);
  } catch (const InvalidValueError& e) {
    std::throw_with_nested(GoogleSignInError(e.what()));
  }
}

}  // namespace corvane::connectors
