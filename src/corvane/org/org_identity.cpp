// The identity-provider client: discovery with its refusals, PKCE, the
// authorization URL, the code exchange, the key fetch around ID-token
// verification, claims to principal and the admission policy.
#include "corvane/org/org_identity.hpp"

#include <openssl/evp.h>

#include <boost/url/encode.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "corvane/crypto_util.hpp"
#include "corvane/text/json_input.hpp"
#include "corvane/org/id_token.hpp"
#include "corvane/org/org_mode.hpp"
#include "corvane/install/paths.hpp"

namespace corvane {
namespace {

using json = nlohmann::json;

// 64 random bytes make 86 base64url characters before any padding; PKCE allows a verifier of 43 to
// 128.
constexpr std::size_t PKCE_VERIFIER_BYTES = 64;
// Upper bound on the strings claim_list keeps from one claim, which also bounds the comparisons
// any_in makes.
constexpr std::size_t CLAIM_LIST_LIMIT = 1000;

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 127 can be.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Removes every trailing slash, so "idp//" and "idp" compare equal. Text made only of slashes
// becomes empty.
std::string without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

bool is_https(std::string_view url) { return lower(url.substr(0, 8)) == "https://"; }

// The subject opens the error message so an administrator can tell which setting or discovery
// field is at fault. The bypass is consulted only when the URL is not HTTPS.
void require_https(std::string_view subject, std::string_view url) {
  if (is_https(url) || insecure_idp_allowed()) return;
  throw ConfigurationError(std::string(subject) + " '" + std::string(url) +
                           "' is not HTTPS -- org mode requires every IdP endpoint to be HTTPS (set " +
                           std::string(INSECURE_IDP_ENV) +
                           "=1 to bypass for local development against a plain-HTTP test IdP; never set this for a "
                           "real deployment)");
}

// Only letters, digits and "-", ".", "_", "~" stay as they are. "a b&c" becomes "a+b%26c", and a
// literal plus becomes "%2B", so it cannot be read back as a space.
std::string form_value(std::string_view value) {
  boost::urls::encoding_opts options;
  options.space_as_plus = true;
  return boost::urls::encode(value, boost::urls::unreserved_chars, options);
}

// Joins the fields in the order given: a=1 and b="x y" give "a=1&b=x+y". It serves both the
// authorization URL's query and the token request's body.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += form_value(name) + "=" + form_value(value);
  }
  return out;
}

// A GET or POST to the provider whose answer must be a JSON object.
json provider_json(const HttpClient& http, HttpRequest request, std::string_view what) {
  // The request was taken by value, so setting the timeout here changes only this copy and
  // overrides whatever the caller set.
  request.timeout = IDP_HTTP_TIMEOUT;
  const HttpResponse response = http.send(request);
  // Anything outside 200 to 299 is a failure, including a redirect status that reaches this point.
  // Only a string "error" member of the body is quoted, so the rest of the answer stays out of the
  // message.
  if (response.status < 200 || response.status > 299) {
    std::string detail;
    const json body = parse_input_json(response.body);
    if (body.is_object() && body.contains("error") && body["error"].is_string()) {
      detail = " (" + body["error"].get<std::string>() + ")";
    }
    throw RuntimeError(std::string(what) + " answered HTTP " + std::to_string(response.status) + detail + ".");
  }
  // Rethrown as RuntimeError with the endpoint's name in front, since the parser's message alone
  // would not say which request failed.
  try {
    return read_input_json(response.body);
  } catch (const InvalidValueError& e) {
    throw RuntimeError(std::string(what) + " did not answer with JSON: " + e.what());
  }
}

// Reads an optional setting: absent or null is empty, but another type throws, so a mistyped
// setting is reported and not silently dropped.
std::string optional_text(const json& section, const char* key) {
  const auto found = section.find(key);
  if (found == section.end() || found->is_null()) return {};
  if (!found->is_string()) throw ConfigurationError(std::string("idp.") + key + " must be a string.");
  return found->get<std::string>();
}

// Stricter than claim_list, because this is local configuration: a single string is not taken as a
// list of one, and one item of the wrong type rejects the whole list.
std::vector<std::string> optional_texts(const json& section, const char* key) {
  const auto found = section.find(key);
  if (found == section.end() || found->is_null()) return {};
  if (!found->is_array()) throw ConfigurationError(std::string("idp.") + key + " must be a list of strings.");
  std::vector<std::string> out;
  for (const auto& item : *found) {
    if (!item.is_string()) throw ConfigurationError(std::string("idp.") + key + " must be a list of strings.");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// A claim read as a list of strings: a single string counts as a list of
// one; absent, null or another type is empty.
std::vector<std::string> claim_list(const json& claims, std::string_view name) {
  std::vector<std::string> out;
  const auto found = claims.find(std::string(name));
  if (found == claims.end()) return out;
  if (found->is_string()) return {found->get<std::string>()};
  if (!found->is_array()) return out;
  for (const auto& item : *found) {
    // Counts kept strings, not items looked at, since other types are skipped. A group listed
    // after the first 1000 strings is not seen, so it grants nothing.
    if (out.size() >= CLAIM_LIST_LIMIT) break;
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

// Exact, case-sensitive matching. If either list is empty the answer is false, so an empty list of
// wanted values never grants anything.
bool any_in(const std::vector<std::string>& values, const std::vector<std::string>& wanted) {
  return std::any_of(values.begin(), values.end(), [&](const std::string& value) {
    return std::find(wanted.begin(), wanted.end(), value) != wanted.end();
  });
}

// Absent and wrongly typed both read as empty. It also reads the required idp settings, where
// empty means "not configured".
std::string string_claim(const json& claims, const char* name) {
  const auto found = claims.find(name);
  return found != claims.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// An e-mail the provider itself says it has not verified proves no domain.
bool email_marked_unverified(const json& claims) {
  // Only an explicit false counts. An absent flag, or one of another type such as null or 0,
  // leaves the e-mail usable for the domain check.
  const auto found = claims.find("email_verified");
  if (found == claims.end()) return false;
  if (found->is_boolean()) return !found->get<bool>();
  // Also accepts the flag sent as text, in any case, so "False" marks the e-mail as unverified.
  return found->is_string() && lower(found->get<std::string>()) == "false";
}

// Keeps the fraction of a second, matching the doubles that the time claims are read into.
double unix_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

bool insecure_idp_allowed() {
  // Copied into a std::string first because getenv needs a terminated string, which a string_view
  // does not promise.
  const char* value = std::getenv(std::string(INSECURE_IDP_ENV).c_str());
  if (value == nullptr) return false;
  const std::string v = lower(value);
  // Only these four words switch the bypass on, in any case. Unset, empty, "0" or any other text
  // leaves HTTPS required.
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

// Fetches the discovery document and returns it only after its fields, issuer and endpoint schemes
// have been checked. The configured issuer is checked before the request, so a plain-HTTP issuer
// is refused without any traffic.
json discover_idp(std::string_view issuer, const HttpClient& http) {
  require_https("idp.issuer", issuer);
  HttpRequest request;
  // Stripping the slashes first makes an issuer written with or without a final slash ask for the
  // same URL.
  request.url = without_trailing_slashes(issuer) + std::string(DISCOVERY_PATH);
  json document = provider_json(http, request, "OIDC discovery at '" + request.url + "'");
  // provider_json returns whatever JSON value was sent, so the shape has to be checked before
  // members are looked up.
  if (!document.is_object()) throw ConfigurationError("OIDC discovery document is not a JSON object");
  // After this loop all four fields are known to be non-empty strings. The code below and
  // IdpConfig::from_org_config rely on that when they read them without further checks.
  for (const char* field : {"issuer", "authorization_endpoint", "token_endpoint", "jwks_uri"}) {
    const auto found = document.find(field);
    if (found == document.end() || !found->is_string() || found->get<std::string>().empty()) {
      throw ConfigurationError(std::string("OIDC discovery document is missing a valid '") + field + "'");
    }
  }
  const std::string document_issuer = document["issuer"].get<std::string>();
  // Trailing slashes are ignored here, but everything else must match exactly, letter case
  // included.
  if (without_trailing_slashes(document_issuer) != without_trailing_slashes(issuer)) {
    throw ConfigurationError("OIDC discovery document's issuer '" + document_issuer +
                             "' does not match the configured issuer '" + std::string(issuer) +
                             "' -- refusing to trust it");
  }
  // Endpoints need not share the issuer's host; only their scheme is tested. Each one later
  // receives a request or the user's browser, so one plain-HTTP entry rejects the whole document.
  for (const char* field : {"authorization_endpoint", "token_endpoint", "jwks_uri"}) {
    require_https(std::string("discovery document's '") + field + "'", document[field].get<std::string>());
  }
  return document;
}

// Returns nullopt when no provider is configured, and throws when one is configured but wrong or
// unreachable. Callers must keep the two apart, since the second is a failure and not an absence.
std::optional<IdpConfig> IdpConfig::from_org_config(const json& bundle, const HttpClient& http) {
  if (!bundle.is_object()) return std::nullopt;
  const auto section = bundle.find("idp");
  if (section == bundle.end() || !section->is_object()) return std::nullopt;
  const std::string issuer = string_claim(*section, "issuer");
  const std::string client_id = string_claim(*section, "client_id");
  // A missing, empty or non-string issuer or client_id means "not configured", and no request is
  // made.
  if (issuer.empty() || client_id.empty()) return std::nullopt;

  IdpConfig config;
  config.issuer = issuer;
  config.client_id = client_id;
  // The optional settings are read before discovery, so a setting of the wrong type is reported
  // without contacting the provider.
  config.client_secret = optional_text(*section, "client_secret");
  config.admin_group_claim = optional_text(*section, "admin_group_claim");
  config.admin_group_values = optional_texts(*section, "admin_group_values");
  config.step_up_acr_values = optional_texts(*section, "step_up_acr_values");
  const json document = discover_idp(issuer, http);
  config.authorization_endpoint = document["authorization_endpoint"].get<std::string>();
  config.token_endpoint = document["token_endpoint"].get<std::string>();
  config.jwks_uri = document["jwks_uri"].get<std::string>();
  // Keeps the provider's own spelling, because 'iss' is compared character for character later. If
  // the setting ends in a slash and the document's issuer does not, discovery still accepts it,
  // and tokens must match the document's form.
  config.token_issuer = document["issuer"].get<std::string>();
  return config;
}

// Hashes the verifier's text as sent, not the random bytes it was encoded from, because the
// provider repeats this calculation on the text it receives. The digest is 32 bytes, hence 43
// base64url characters before any padding.
std::string s256_challenge(std::string_view verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(verifier.data(), verifier.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw RuntimeError("SHA-256 digest failed.");
  }
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// The two halves travel apart: the challenge goes into build_authorization_url, and the verifier
// must be kept until exchange_code_for_tokens sends it. A fresh pair is needed for each sign-in.
PkcePair generate_pkce_pair() {
  PkcePair pair;
  pair.verifier = base64url_encode(random_bytes(PKCE_VERIFIER_BYTES));
  pair.challenge = s256_challenge(pair.verifier);
  return pair;
}

std::string build_authorization_url(const IdpConfig& config, std::string_view redirect_uri, std::string_view state,
                                    std::string_view code_challenge, std::string_view nonce, std::string_view scope,
                                    const std::vector<std::pair<std::string, std::string>>& extra_params) {
  std::vector<std::pair<std::string, std::string>> params = {
      {"response_type", "code"},           {"client_id", config.client_id},
      {"redirect_uri", std::string(redirect_uri)}, {"scope", std::string(scope)},
      {"state", std::string(state)},       {"code_challenge", std::string(code_challenge)},
      {"code_challenge_method", "S256"},   {"nonce", std::string(nonce)}};
  // An extra parameter with a name already present replaces that value in place, so no name is
  // sent twice. This applies to every default, so callers must not pass "state" or "nonce" here
  // unless they mean to override them.
  for (const auto& [name, value] : extra_params) {
    const auto same = std::find_if(params.begin(), params.end(), [&](const auto& p) { return p.first == name; });
    if (same != params.end()) {
      same->second = value;
    } else {
      params.emplace_back(name, value);
    }
  }
  // An endpoint may already carry a query: one ending in "?tenant=a" is continued with "&", one
  // without a question mark gets "?".
  const char joint = config.authorization_endpoint.find('?') == std::string::npos ? '?' : '&';
  return config.authorization_endpoint + joint + form_encode(params);
}

// The redirect_uri must be the same as in the authorization request, and the verifier must belong
// to the challenge sent there; otherwise the provider refuses the code.
json exchange_code_for_tokens(const IdpConfig& config, std::string_view code, std::string_view redirect_uri,
                              std::string_view code_verifier, const HttpClient& http) {
  std::vector<std::pair<std::string, std::string>> fields = {{"grant_type", "authorization_code"},
                                                             {"code", std::string(code)},
                                                             {"redirect_uri", std::string(redirect_uri)},
                                                             {"client_id", config.client_id},
                                                             {"code_verifier", std::string(code_verifier)}};
  // An empty secret means a public client, which relies on PKCE alone, so the field is left out
  // and not sent empty.
  if (!config.client_secret.empty()) fields.emplace_back("client_secret", config.client_secret);
  HttpRequest request;
  request.method = "POST";
  request.url = config.token_endpoint;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  request.body = form_encode(fields);
  json answer = provider_json(http, std::move(request), "The identity provider's token endpoint");
  if (!answer.is_object()) throw RuntimeError("The identity provider's token answer is not a JSON object.");
  return answer;
}

// The answer's shape is not checked here; the missing or malformed 'keys' list is reported when
// the verification looks for its signing key.
json fetch_jwks(const IdpConfig& config, const HttpClient& http) {
  HttpRequest request;
  request.url = config.jwks_uri;
  request.headers = {{"Accept", "application/json"}};
  return provider_json(http, std::move(request), "The identity provider's key set");
}

// Convenience overload for live use: it fetches the key set on every call, so a rotated key is
// picked up at once, and takes the time from the system clock.
json verify_id_token(const IdpConfig& config, std::string_view id_token, std::string_view nonce,
                     const HttpClient& http) {
  return verify_id_token(config, id_token, nonce, fetch_jwks(config, http), unix_now());
}

// Does no network access and reads no clock, so a fixed key set and time give a repeatable result.
json verify_id_token(const IdpConfig& config, std::string_view id_token, std::string_view nonce, const json& jwks,
                     double now) {
  IdTokenExpectations expected;
  // Falls back to the configured issuer for an IdpConfig that was filled in without discovery.
  expected.issuer = config.token_issuer.empty() ? config.issuer : config.token_issuer;
  expected.audience = config.client_id;
  expected.nonce = std::string(nonce);
  expected.now = now;
  return verify_id_token_with_keys(id_token, jwks, expected);
}

// Does no verification of its own, so the claims must come from verify_id_token.
Principal principal_from_claims(const json& claims, const IdpConfig& config) {
  const std::string subject = string_claim(claims, "sub");
  // The signature check only requires 'sub' to exist. Here it must also be a non-empty string,
  // because the principal's id is made from it.
  if (subject.empty()) throw InvalidValueError("ID token has no 'sub' claim");
  Principal principal;
  principal.id = safe_principal_id(subject);
  principal.email = string_claim(claims, "email");
  // The first non-empty candidate wins. The subject comes last and is known to be non-empty, so
  // display_name always ends up set.
  for (const std::string& candidate :
       {string_claim(claims, "name"), string_claim(claims, "preferred_username"), principal.email, subject}) {
    if (!candidate.empty()) {
      principal.display_name = candidate;
      break;
    }
  }
  // Admin rights need both a configured claim name and at least one matching value; leaving either
  // setting empty makes nobody an admin.
  principal.is_admin =
      !config.admin_group_claim.empty() && any_in(claim_list(claims, config.admin_group_claim), config.admin_group_values);
  return principal;
}

// Domain and group rules are each applied only when configured, and both must pass when both are
// set. Returning normally means admitted; refusal is the exception.
void check_authz_policy(const Principal& principal, const json& claims, const AuthzPolicyConfig& policy) {
  if (!policy.enabled()) return;
  const std::string who = "principal '" + principal.id + "' (email '" + principal.email + "')";
  if (!policy.allowed_domains().empty()) {
    const auto at = principal.email.rfind('@');
    const std::string domain =
        at == std::string::npos || email_marked_unverified(claims) ? std::string() : lower(principal.email.substr(at + 1));
    const auto& allowed = policy.allowed_domains();
    // The match is on the whole domain, so "mail.example.org" does not pass for "example.org".
    // Only the e-mail's side is lowercased here, so the allowed entries have to be in lower case
    // to match.
    if (domain.empty() || std::find(allowed.begin(), allowed.end(), domain) == allowed.end()) {
      throw AuthorizationDenied(who + " is not in an allowed domain");
    }
  }
  // Membership in any one of the required groups is enough. An absent groups claim reads as an
  // empty list and is therefore refused.
  if (!policy.required_groups().empty() &&
      !any_in(claim_list(claims, policy.groups_claim()), policy.required_groups())) {
    throw AuthorizationDenied(who + " is not in a required group");
  }
}

}  // namespace corvane
