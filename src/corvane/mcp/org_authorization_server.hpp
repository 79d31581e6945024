// The org authorization server's logic: clients authorize through the
// organisation's identity provider, receive single-use codes bound to the
// person the provider signed in, and exchange and rotate access and refresh
// tokens whose subject is that person's principal id. It is also the bearer
// verifier of /mcp. The endpoint layer (oauth_endpoints) parses requests,
// authenticates clients and checks PKCE, redirect URIs and scopes before
// calling in here.
//
// Only refresh tokens outlive a restart, sealed to themselves
// (SealedRefreshStore); pending sign-ins, codes and access tokens live in
// memory. Every access token is minted with one refresh token and the pair
// is revoked together, except that an expired access token is dropped alone:
// clients may present it and refresh only after the 401, and doing so must
// not end their 30-day chain.
//
// Operations run on the server's loop and never wait, except
// handle_idp_callback, which runs the code exchange and the ID-token check on
// worker threads. One lock guards the token maps; the sealed store's lock is
// always taken inside it.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/clock.hpp"
#include "corvane/http_client.hpp"
#include "corvane/mcp/org_oauth.hpp"
#include "corvane/org/org_identity.hpp"
#include "corvane/org/org_mode.hpp"

namespace corvane {
class WorkerPool;
}

namespace corvane::web {

inline constexpr double AUTHORIZATION_CODE_TTL_SECONDS = 300;
inline constexpr long long ACCESS_TOKEN_TTL_SECONDS = 3600;
inline constexpr double PENDING_AUTHORIZATION_TTL_SECONDS = 300;
inline constexpr std::size_t MAX_PENDING_AUTHORIZATIONS = 1000;
inline constexpr double REFRESH_CHAIN_LIFETIME_SECONDS = 2'592'000;  // 30 days

// What the client asked for at /authorize, checked by the endpoint layer.
struct AuthorizationParams {
  std::optional<std::string> state;
  std::vector<std::string> scopes;
  std::string code_challenge;
  std::string redirect_uri;
  bool redirect_uri_provided_explicitly = true;
  std::optional<std::string> resource;
};

struct AuthorizationCode {
  std::string code;
  std::vector<std::string> scopes;
  double expires_at = 0;
  std::string client_id;
  std::string code_challenge;
  std::string redirect_uri;
  bool redirect_uri_provided_explicitly = true;
  std::optional<std::string> resource;
  std::string subject;  // the principal id
};

struct RefreshTokenRecord {
  std::string token;
  std::string client_id;
  std::vector<std::string> scopes;
  std::string subject;
  std::string email;
  std::string display_name;
  bool is_admin = false;
  double issued_at = 0;  // the chain's first mint, carried through rotations
};

struct TokenResponse {
  std::string access_token;
  std::string refresh_token;
  std::vector<std::string> scopes;
  // {access_token, token_type "Bearer", expires_in, scope (when any), refresh_token}
  nlohmann::ordered_json to_json() const;
};

struct OrgAuthorizationServerOptions {
  IdpConfig idp;
  // The issuer URL without trailing "/" followed by IDP_CALLBACK_PATH.
  std::string idp_callback_url;
  AuthzPolicyConfig policy;
  // Where oauth_clients.json and oauth_refresh.json live.
  std::filesystem::path org_directory;
  std::shared_ptr<WorkerPool> workers;  // required: the identity provider's calls
  std::shared_ptr<const Clock> clock;   // wall time; the system's when null
  HttpClient http;                      // to the identity provider
};

// Build it with std::make_shared: its routes hold it.
class OrgAuthorizationServer final : public OrgOAuthProvider,
                                     public std::enable_shared_from_this<OrgAuthorizationServer> {
 public:
  // Loads the client file and opens the sealed store; throws
  // InvalidValueError without workers.
  explicit OrgAuthorizationServer(OrgAuthorizationServerOptions options);
  ~OrgAuthorizationServer() override;

  std::optional<nlohmann::json> get_client(std::string_view client_id);
  // Throws OAuthError invalid_client_metadata past the caps.
  void register_client(const nlohmann::json& info);
  // The identity provider's sign-in URL for this attempt; throws OAuthError
  // temporarily_unavailable with MAX_PENDING_AUTHORIZATIONS in progress.
  std::string authorize(std::string_view client_id, const AuthorizationParams& params);
  std::optional<AuthorizationCode> load_authorization_code(std::string_view client_id, std::string_view code);
  // Throws OAuthError invalid_grant for a code already used.
  TokenResponse exchange_authorization_code(std::string_view client_id, const AuthorizationCode& code);
  std::optional<RefreshTokenRecord> load_refresh_token(std::string_view client_id, std::string_view token);
  // Revokes the presented pair and mints a new one in the same chain, with
  // `scopes`, or the old ones when empty.
  TokenResponse exchange_refresh_token(std::string_view client_id, const RefreshTokenRecord& record,
                                       const std::vector<std::string>& scopes);
  // The record of a live access token; an expired one is dropped (alone).
  std::optional<AccessToken> load_access_token(std::string_view token);
  // Revokes the pair `token` (access or refresh) belongs to, when it was
  // issued to `client_id`. Unknown tokens are no error.
  void revoke_token(std::string_view client_id, std::string_view token);
  // Every chain of the principal, in memory and on disk; returns how many.
  std::size_t revoke_all_for_principal(std::string_view principal_id);
  std::size_t pending_count() const;
  // Unix seconds on the server's clock.
  double now() const;

  // OrgOAuthProvider
  std::vector<Route> authorization_server_routes(const std::string& issuer_url) override;
  boost::asio::awaitable<std::string> handle_idp_callback(std::string state, std::string code) override;
  // BearerVerifier
  std::optional<AccessToken> verify_token(std::string_view token) const override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::web
