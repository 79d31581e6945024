// The server-redirect Google flow: the authorization URL, the code exchange
// with its per-exchange decision about a wider grant, and the token write.
#include "corvane/connectors/google/common/google_oauth.hpp"

#include <algorithm>
#include <set>

#include "corvane/connectors/google/common/google_api.hpp"
#include "corvane/connectors/google/common/google_auth_flow.hpp"
#include "corvane/connectors/token_file_guard.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/net/url_text.hpp"
#include "corvane/org/org_identity.hpp"

namespace corvane::connectors {
namespace {

using nlohmann::json;

// Builds the consent URL for a browser sign-in and later turns the code that comes back into
// credentials. web_client_config wraps a google section under "web", and authorize_url and
// exchange_code read it back through web_section. Between those two calls the caller keeps the
// redirect URI and the code verifier, because only the verifier's challenge travels in the URL.
// exchange_code compares the granted scopes with the requested ones before it builds credentials,
// and writing them is a separate call to save_credentials.
constexpr const char* FAILED = "Google OAuth exchange failed: ";
const char* const REQUIRED_KEYS[] = {"client_id", "client_secret", "auth_uri", "token_uri"};

std::shared_ptr<spdlog::logger> log() { return get_logger("corvane.google_oauth"); }

// Returns a reference, either into web_config or to the shared empty object, so web_config must
// outlive the result.
const json& web_section(const json& web_config) {
  static const json EMPTY = json::object();
  if (!web_config.is_object()) return EMPTY;
  const auto it = web_config.find("web");
  return it != web_config.end() && it->is_object() ? *it : EMPTY;
}

// A missing key and a value that is not text both read as empty, so callers need one test for
// either.
std::string text_of(const json& section, const char* key) {
  const auto it = section.find(key);
  return it != section.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// ['a', 'b']: the bracketed list of quoted names the texts use.
std::string quoted_list(const std::set<std::string>& names) {
  std::string out = "[";
  // For the first name out holds just the bracket, size 1, so the comma starts with the second;
  // the set puts the names in sorted order.
  for (const auto& name : names) out += (out.size() > 1 ? ", '" : "'") + name + "'";
  return out + "]";
}

}  // namespace

json web_client_config(const json& google_section) {
  if (!google_section.is_object()) return json::object();
  for (const char* key : REQUIRED_KEYS) {
    if (text_of(google_section, key).empty()) return json::object();
  }
  // The inner braces start with a string, so nlohmann builds an object with one key, not an array.
  return json{{"web", google_section}};
}

std::string authorize_url(const json& web_config, const std::vector<std::string>& scopes,
                          const std::string& redirect_uri, const std::string& state,
                          const std::string& code_verifier) {
  const json& section = web_section(web_config);
  // An absent or malformed "web" section arrives as the empty object and stops here, before a URL
  // with a blank client_id is built.
  if (section.empty()) throw InvalidValueError("The Google web client configuration is empty.");
  const std::string auth_uri = google_endpoint(section, "auth_uri", GOOGLE_AUTH_URI);
  // An auth_uri that already has a query is continued with "&": "auth?x=1" becomes "auth?x=1&" and
  // then the form.
  return auth_uri + (auth_uri.find('?') == std::string::npos ? "?" : "&") +
         form_encode({{"response_type", "code"},
                      {"client_id", text_of(section, "client_id")},
                      {"redirect_uri", redirect_uri},
                      {"scope", join_scopes(scopes)},
                      {"state", state},
                      {"code_challenge", s256_challenge(code_verifier)},
                      {"code_challenge_method", "S256"},
                      {"access_type", "offline"},
                      {"prompt", "consent"}});
}

GoogleCredentials exchange_code(const json& web_config, const std::vector<std::string>& scopes,
                                const std::string& redirect_uri, const std::string& code,
                                const std::string& code_verifier, GoogleCredentials::TimePoint now) {
  const json& section = web_section(web_config);
  GoogleCredentials base;
  json response;
  try {
    // Read inside the try so that a refused token_uri gets the same error type and prefix as a
    // failed request.
    base.token_uri = google_endpoint(section, "token_uri", GOOGLE_TOKEN_URI);
    base.client_id = text_of(section, "client_id");
    base.client_secret = text_of(section, "client_secret");
    response = token_request(base.token_uri, {{"grant_type", "authorization_code"},
                                              {"code", code},
                                              {"redirect_uri", redirect_uri},
                                              {"client_id", base.client_id},
                                              {"client_secret", base.client_secret},
                                              {"code_verifier", code_verifier}});
  } catch (const Error& e) {
    std::throw_with_nested(GoogleOAuthError(std::string(FAILED) + e.what()));
  }

  // Without a "scope" in the answer Google granted what was asked.
  std::vector<std::string> granted = scopes;
  if (const auto it = response.find("scope"); it != response.end() && it->is_string()) {
    // A scope text that yields no names counts as absent; taken as an empty grant, it would make
    // each requested scope look missing.
    if (auto listed = split_scopes(it->get<std::string>()); !listed.empty()) granted = std::move(listed);
  }
  // set_difference needs sorted ranges, and sets also drop duplicates. Requested {a, b} with
  // granted {a, c} gives missing {b} and extra {c}; missing is tested first, so that exchange is
  // refused.
  const std::set<std::string> granted_set(granted.begin(), granted.end());
  const std::set<std::string> requested(scopes.begin(), scopes.end());
  std::set<std::string> missing;
  std::set_difference(requested.begin(), requested.end(), granted_set.begin(), granted_set.end(),
                      std::inserter(missing, missing.end()));
  if (!missing.empty()) {
    throw GoogleOAuthError(std::string(FAILED) + "the granted scopes are missing " + quoted_list(missing));
  }
  std::set<std::string> extra;
  std::set_difference(granted_set.begin(), granted_set.end(), requested.begin(), requested.end(),
                      std::inserter(extra, extra.end()));
  if (!extra.empty()) {
    log()->info("Google granted a wider scope than requested (extra: {}) -- accepting", quoted_list(extra));
  }

  GoogleCredentials credentials;
  try {
    // base already carries the token_uri, client_id and client_secret, which the credentials need
    // for a later refresh.
    credentials = apply_token_response(std::move(base), response, now);
  } catch (const InvalidValueError& e) {
    std::throw_with_nested(GoogleOAuthError(std::string(FAILED) + e.what()));
  }
  // The clients ask for what they were built with; the grant is recorded
  // beside it only when it says more.
  credentials.scopes = scopes;
  credentials.granted_scopes.clear();
  // Stores the whole grant in the order it was listed, not just the extra names; an empty
  // granted_scopes therefore means nothing beyond the request was granted.
  if (!extra.empty()) credentials.granted_scopes = granted;
  return credentials;
}

void save_credentials(const std::filesystem::path& token_file, const GoogleCredentials& credentials) {
  // Through the file's guard, as every other sign-in and refresh of it.
  save_token_text(token_file, credentials.to_file_text());
}

}  // namespace corvane::connectors
