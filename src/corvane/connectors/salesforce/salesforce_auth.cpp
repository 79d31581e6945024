// Salesforce's sign-in steps and token file over the shared HTTP client.
#include "corvane/connectors/salesforce/salesforce_auth.hpp"

#include <fstream>

#include "corvane/text/canonical_json.hpp"
#include "corvane/net/url_text.hpp"
#include "corvane/connectors/token_file_guard.hpp"
#include "corvane/errors.hpp"
#include "corvane/text/json_input.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/files/secure_files.hpp"

namespace corvane::connectors::salesforce {

namespace {

using nlohmann::json;

auto logger() { return get_logger("corvane.salesforce_oauth"); }

// A missing key, a value that is not a string and a parent that is not an object all read as
// empty, so callers test for emptiness alone.
std::string text_member(const json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// "HTTP <status>" and the service's short error text; never the body.
std::string token_failure_cause(const HttpResponse& response) {
  std::string cause = "HTTP " + std::to_string(response.status);
  const json parsed = parse_input_json(response.body);
  std::string detail = text_member(parsed, "error_description");
  // The longer description wins and the short code stands in for it: status 400 with only
  // "invalid_grant" in "error" gives "HTTP 400: invalid_grant".
  if (detail.empty()) detail = text_member(parsed, "error");
  return detail.empty() ? cause : cause + ": " + detail;
}

// A POST of the form to the token endpoint; the parsed answer. Throws
// RuntimeError with the cause.
json post_token(std::string_view login_url, const std::vector<std::pair<std::string, std::string>>& form,
                const HttpClientOptions& http) {
  HttpRequest request;
  request.method = "POST";
  // The endpoint comes back without a trailing slash, so the joined path has exactly one.
  request.url = login_endpoint(login_url) + "/services/oauth2/token";
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  request.body = form_encode(form);
  request.timeout = TOKEN_TIMEOUT;
  const HttpResponse response = HttpClient(http).send(request);
  // Tested before the body is read as an answer, so a refusal is reported by its status even when
  // its body is not JSON. A redirect status that reaches this point counts as a failure too.
  if (response.status < 200 || response.status > 299) throw RuntimeError(token_failure_cause(response));
  json answer;
  try {
    answer = read_input_json(response.body);
  } catch (const InvalidValueError& e) {
    // Nested, so the reader's own error stays reachable beneath this one; refresh_grant looks for
    // it there to tell an answer nested too deep from other failures.
    std::throw_with_nested(RuntimeError(std::string("the token answer could not be read: ") + e.what()));
  }
  if (!answer.is_object()) throw RuntimeError("the token answer is not a JSON object");
  return answer;
}

}  // namespace

std::string login_endpoint(std::string_view login_url) {
  std::string endpoint(login_url.empty() ? DEFAULT_LOGIN_URL : login_url);
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  return endpoint;
}

// The challenge and redirect URI tie this page to the later exchange: exchange_code must send the
// same redirect URI and the verifier this challenge was made from, or the provider refuses the
// code. The consumer secret is not part of the address, which the browser sees.
std::string build_authorize_url(const std::string& consumer_key, const std::string& redirect_uri,
                                const std::string& state, const std::string& code_challenge,
                                std::string_view login_url) {
  const std::string query = form_query({{"response_type", "code"},
                                        {"client_id", consumer_key},
                                        {"redirect_uri", redirect_uri},
                                        {"state", state},
                                        {"scope", std::string(DEFAULT_SCOPES)},
                                        {"code_challenge", code_challenge},
                                        {"code_challenge_method", "S256"}});
  return login_endpoint(login_url) + "/services/oauth2/authorize?" + query;
}

nlohmann::ordered_json exchange_code(const std::string& consumer_key, const std::string& consumer_secret,
                                     const std::string& code, const std::string& redirect_uri,
                                     const std::string& code_verifier, std::string_view login_url,
                                     const HttpClientOptions& http) {
  // Declared outside the try so that only a failed request gets the "exchange failed" prefix; the
  // check for a usable token below throws its own message.
  json answer;
  try {
    answer = post_token(login_url,
                        {{"grant_type", "authorization_code"},
                         {"code", code},
                         {"client_id", consumer_key},
                         {"client_secret", consumer_secret},
                         {"redirect_uri", redirect_uri},
                         {"code_verifier", code_verifier}},
                        http);
  } catch (const std::exception& e) {
    std::throw_with_nested(SalesforceClientError(std::string("Salesforce OAuth exchange failed: ") + e.what()));
  }
  // The answer holds secrets; none of it goes into the message.
  const std::string access_token = text_member(answer, "access_token");
  const std::string instance_url = text_member(answer, "instance_url");
  // Both are required, because later calls need the token and the instance to send it to. A
  // missing refresh token is no failure: it is stored as an empty string.
  if (access_token.empty() || instance_url.empty()) {
    throw SalesforceClientError("Salesforce OAuth did not return a usable token");
  }
  logger()->info("Salesforce OAuth complete for instance {}", instance_url);
  // An ordered object keeps the fields in the order they are added here, where plain json would
  // sort them by key.
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["access_token"] = access_token;
  record["refresh_token"] = text_member(answer, "refresh_token");
  record["instance_url"] = instance_url;
  return record;
}

void save_token_file(const std::filesystem::path& token_file, const nlohmann::ordered_json& record) {
  save_token_text(token_file, dump_json(record));
}

json load_token_file(const std::filesystem::path& token_file) {
  std::optional<std::string> text;
  try {
    text = read_token_text(token_file);
  } catch (const InvalidValueError&) {
    // Raised only when the guard cannot read the file; a file that is absent comes back as no text
    // and gets the message below, which tells the person to sign in.
    throw SalesforceClientError("Could not read the Salesforce token file '" + token_file.string() + "'.");
  }
  if (!text) {
    throw SalesforceClientError("No Salesforce token found at '" + token_file.string() +
                                "'. Use Authenticate\u2026 in Corvane Settings to sign in.");
  }
  // Only the syntax is checked here: valid JSON of another shape is returned as it is, so callers
  // must not take the fields for granted.
  return json::parse(*text);
}

nlohmann::ordered_json authorize_interactive(const std::string& consumer_key, const std::string& consumer_secret,
                                             const std::filesystem::path& token_file, std::string_view login_url,
                                             const InteractiveOptions& options) {
  // Carries the ordered record out of the exchange callback, since the runner passes its result on
  // as plain json and would lose the field order.
  std::optional<nlohmann::ordered_json> record;
  BrowserOAuthOptions runner;
  runner.port = options.port;
  runner.path = SALESFORCE_REDIRECT_PATH;
  runner.timeout = options.timeout;
  runner.open_browser = options.open_browser;
  runner.redirect_host = "localhost";
  try {
    run_browser_oauth(
        [&](const std::string& redirect_uri, const std::string& state, const std::string& challenge) {
          return build_authorize_url(consumer_key, redirect_uri, state, challenge, login_url);
        },
        // Saved before the browser's page is answered, so its "connected"
        // means the record is on disk.
        [&](const std::string& code, const std::string& redirect_uri, const std::string& verifier) {
          // If saving throws, the error leaves through the runner and the record set here is
          // dropped with the function, so the caller never gets a record that was not saved.
          record = exchange_code(consumer_key, consumer_secret, code, redirect_uri, verifier, login_url, options.http);
          save_token_file(token_file, *record);
          // Returned to satisfy the CodeExchange type; this function ignores the runner's result
          // and uses the captured record.
          return json(*record);
        },
        runner);
  } catch (const OAuthLoopbackError& e) {
    // Only the runner's own failures are wrapped. Errors from exchange_code already carry a
    // Salesforce prefix and pass by this handler, so no message is prefixed twice.
    std::throw_with_nested(SalesforceClientError(std::string("Salesforce sign-in failed: ") + e.what()));
  }
  // Set whenever this line is reached: the runner returns normally only with the exchange's
  // result, and the exchange fills the record first.
  return *record;
}

// Returns the service's answer as received, not a token record, and writes nothing to the token
// file; merging and saving are left to the caller.
std::optional<json> refresh_grant(const std::string& consumer_key, const std::string& consumer_secret,
                                  const std::string& refresh_token, std::string_view login_url,
                                  const HttpClientOptions& http) {
  try {
    return post_token(login_url,
                      {{"grant_type", "refresh_token"},
                       {"refresh_token", refresh_token},
                       {"client_id", consumer_key},
                       {"client_secret", consumer_secret}},
                      http);
  } catch (const std::exception& e) {
    // Logged for every failure, including the one thrown on below. Connection errors, refusals and
    // unreadable answers otherwise look alike to the caller, so this line is where the cause can
    // be found.
    logger()->warn("Salesforce token refresh failed: {}", e.what());
    // Said as such, rather than hidden behind the refusal of the stale token.
    if (wraps_json_too_deep(e)) throw;
    return std::nullopt;
  }
}

}  // namespace corvane::connectors::salesforce
