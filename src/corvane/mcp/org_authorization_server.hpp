// The org authorization server's logic: clients authorize through the
// organisation's identity provider, the person the provider signed in
// allows or denies the client on the consent page, and only then is a
// single-use code bound to that person minted; clients exchange and rotate
// access and refresh tokens whose subject is that person's principal id. It
// is also the bearer verifier of /mcp. The endpoint layer (oauth_endpoints)
// parses requests, authenticates clients and checks PKCE, redirect URIs and
// scopes before calling in here.
//
// An authorization completes only in the browser that started it: /authorize
// seals the attempt into that browser's attempt cookie (the server keeps no
// table of them, so no flood from other browsers can void it), and the
// provider's return and the consent post are refused without it.
//
// Only refresh tokens outlive a restart, sealed to themselves
// (SealedRefreshStore); consents, codes and access tokens live in memory,
// pending sign-ins in the browsers under a key of the process. Every access token is minted with one refresh token and
// the pair is revoked together, except that an expired access token is
// dropped alone: clients may present it and refresh only after the 401, and
// doing so must not end their 30-day chain. Every refresh token of one chain
// begins with the same chain tag, so a rotated-out token presented again is
// recognised (the token was copied) and ends its whole chain, for both
// holders, on disk too.
//
// Operations run on the server's loop and never wait, except
// handle_idp_callback, which runs the code exchange and the ID-token check on
// worker threads, and registration, which waits for its client to be on
// disk on a worker thread. One lock guards the token maps; the sealed store's lock is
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
#include "corvane/net/http_client.hpp"
#include "corvane/mcp/org_oauth.hpp"
#include "corvane/org/attempt_binding.hpp"
#include "corvane/org/org_identity.hpp"
#include "corvane/org/org_mode.hpp"

namespace corvane {
class WorkerPool;
}

namespace corvane::web {

inline constexpr double AUTHORIZATION_CODE_TTL_SECONDS = 300;
inline constexpr long long ACCESS_TOKEN_TTL_SECONDS = 3600;
inline constexpr double PENDING_AUTHORIZATION_TTL_SECONDS = 300;
// How long a signed-in person has to answer the consent page.
inline constexpr double CONSENT_TTL_SECONDS = 300;
inline constexpr std::size_t MAX_AWAITING_CONSENTS = 1000;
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
  std::string chain;     // names the chain every rotation of it stays in
};

// An authorization started: where the browser signs in, and the attempt
// cookie it must present at the provider's return and the consent post.
struct StartedAuthorization {
  std::string idp_url;
  std::string set_cookie;  // a Set-Cookie value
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
  // Throws OAuthError invalid_client_metadata past the caps, and the file
  // layer's error when the client could not be stored. Waits for the disk.
  void register_client(const nlohmann::json& info);
  // register_client on a worker thread, for the event loop.
  boost::asio::awaitable<void> register_client_on_workers(nlohmann::json info);
  // Seals the attempt into the browser's attempt cookie (`attempt_cookie`
  // is the one it holds; `secure` for an https issuer) and returns the
  // identity provider's sign-in URL with the new cookie. Throws OAuthError
  // invalid_request when the request is too large to keep there.
  StartedAuthorization authorize(std::string_view client_id, const AuthorizationParams& params,
                                 const std::optional<std::string>& attempt_cookie, bool secure);
  std::optional<AuthorizationCode> load_authorization_code(std::string_view client_id, std::string_view code);
  // Throws OAuthError invalid_grant for a code already used.
  TokenResponse exchange_authorization_code(std::string_view client_id, const AuthorizationCode& code);
  // The live record; none for an unknown, foreign or lapsed token. A token
  // of a chain that has moved on (rotated out) revokes that whole chain.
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
  std::size_t consent_count() const;
  // Unix seconds on the server's clock.
  double now() const;

  // OrgOAuthProvider
  std::vector<Route> authorization_server_routes(const std::string& issuer_url) override;
  boost::asio::awaitable<ConsentRequest> handle_idp_callback(std::string state, std::string code,
                                                             std::optional<std::string> attempt_cookie) override;
  ConsentAnswer decide_consent(std::string_view state, const std::optional<std::string>& attempt_cookie,
                             std::string_view csrf, bool allow) override;
  // BearerVerifier
  std::optional<AccessToken> verify_token(std::string_view token) const override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::web
