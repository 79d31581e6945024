// The one client of the organisation's OpenID Connect identity provider: its
// configuration completed by discovery, authorization requests with PKCE and
// a nonce, the code exchange, ID-token verification against the provider's
// keys, the mapping of verified claims to a Principal, and the install's own
// admission policy on top of the provider's sign-in.
//
// Synchronous and blocking on the network (discovery, the code exchange and
// the key fetch); callers on the event loop run those on worker threads.
// Nothing here keeps state, so every function may run on many threads.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/errors.hpp"
#include "corvane/net/http_client.hpp"
#include "corvane/call/principal.hpp"

namespace corvane {

class AuthzPolicyConfig;

inline constexpr std::string_view DISCOVERY_PATH = "/.well-known/openid-configuration";
inline constexpr std::string_view DEFAULT_SCOPE = "openid email profile";
inline constexpr std::string_view INSECURE_IDP_ENV = "CORVANE_DEV_ALLOW_INSECURE_IDP";
inline constexpr std::chrono::seconds IDP_HTTP_TIMEOUT{10};

// The provider signed the person in, but this install's admission policy
// turns them away. Its text names the person and goes to the log only.
class AuthorizationDenied : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// The identity provider as configured in the bundle's "idp" section and
// completed by discovery. Built once at org start-up.
struct IdpConfig {
  std::string issuer;  // as configured
  std::string client_id;
  std::string client_secret;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string jwks_uri;
  std::string admin_group_claim;
  std::vector<std::string> admin_group_values;
  std::vector<std::string> step_up_acr_values;
  // The discovery document's own issuer, which ID tokens must name exactly.
  // Discovery checked it against `issuer` with trailing slashes tolerated.
  std::string token_issuer;

  // None when the bundle has no "idp" object or it lacks a non-empty issuer
  // or client_id. Otherwise runs discovery: ConfigurationError for a
  // document that fails validation; network failures, error statuses and a
  // body that is not JSON throw RuntimeError.
  static std::optional<IdpConfig> from_org_config(const nlohmann::json& bundle, const HttpClient& http = HttpClient());
};

// Whether CORVANE_DEV_ALLOW_INSECURE_IDP lifts the HTTPS rule: only for
// "1", "true", "yes" or "on", in any case.
bool insecure_idp_allowed();

// The validated discovery document of `issuer`.
nlohmann::json discover_idp(std::string_view issuer, const HttpClient& http = HttpClient());

struct PkcePair {
  std::string verifier;   // 86 characters
  std::string challenge;  // S256, 43 characters
};
PkcePair generate_pkce_pair();
// The S256 challenge of a PKCE verifier: unpadded base64url of its SHA-256.
std::string s256_challenge(std::string_view verifier);

// The provider's authorization URL: the standard parameters in order, then
// `extra_params` adding or replacing parameters.
std::string build_authorization_url(const IdpConfig& config, std::string_view redirect_uri, std::string_view state,
                                    std::string_view code_challenge, std::string_view nonce,
                                    std::string_view scope = DEFAULT_SCOPE,
                                    const std::vector<std::pair<std::string, std::string>>& extra_params = {});

// The token endpoint's JSON answer to the authorization-code grant.
nlohmann::json exchange_code_for_tokens(const IdpConfig& config, std::string_view code,
                                        std::string_view redirect_uri, std::string_view code_verifier,
                                        const HttpClient& http = HttpClient());

// The provider's key set, fetched afresh.
nlohmann::json fetch_jwks(const IdpConfig& config, const HttpClient& http = HttpClient());

// The verified claims of `id_token`; throws on any failure. Fetches the key
// set for this one verification.
nlohmann::json verify_id_token(const IdpConfig& config, std::string_view id_token, std::string_view nonce,
                               const HttpClient& http = HttpClient());

// The same with the key set and the time given.
nlohmann::json verify_id_token(const IdpConfig& config, std::string_view id_token, std::string_view nonce,
                               const nlohmann::json& jwks, double now);

// The principal the claims stand for; throws InvalidValueError without a subject.
Principal principal_from_claims(const nlohmann::json& claims, const IdpConfig& config);

// Nothing, or AuthorizationDenied when the policy turns the person away.
void check_authz_policy(const Principal& principal, const nlohmann::json& claims, const AuthzPolicyConfig& policy);

}  // namespace corvane
