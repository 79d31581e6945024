// The org authorization server's token logic: parked sign-ins, codes, token
// pairs and their revocation, and the identity provider's return.
#include "corvane/mcp/org_authorization_server.hpp"

#include <boost/url/url.hpp>

#include <cmath>
#include <map>
#include <mutex>

#include "corvane/crypto_util.hpp"
#include "corvane/errors.hpp"
#include "corvane/logging.hpp"
#include "corvane/mcp/oauth_client_registry.hpp"
#include "corvane/mcp/oauth_endpoints.hpp"
#include "corvane/mcp/oauth_errors.hpp"
#include "corvane/org/sealed_refresh_store.hpp"
#include "corvane/web/http/on_workers.hpp"
#include "corvane/worker_pool.hpp"

namespace corvane::web {
namespace {

namespace asio = boost::asio;

constexpr std::size_t TOKEN_BYTES = 32;
constexpr std::size_t NONCE_BYTES = 16;

std::shared_ptr<spdlog::logger> log() { return get_logger("corvane.org_oauth"); }

std::string new_token() { return base64url_encode(random_bytes(TOKEN_BYTES)); }

struct PendingAuthorization {
  std::string client_id;
  AuthorizationParams params;
  std::string idp_nonce;
  std::string idp_code_verifier;
  double created_at = 0;
};

struct IssuedCode {
  std::string client_id;
  Principal principal;
  AuthorizationParams params;
  double expires_at = 0;
};

std::string joined(const std::vector<std::string>& scopes) {
  std::string out;
  for (const auto& scope : scopes) out += (out.empty() ? "" : " ") + scope;
  return out;
}

}  // namespace

nlohmann::ordered_json TokenResponse::to_json() const {
  nlohmann::ordered_json body;
  body["access_token"] = access_token;
  body["token_type"] = "Bearer";
  body["expires_in"] = ACCESS_TOKEN_TTL_SECONDS;
  if (!scopes.empty()) body["scope"] = joined(scopes);
  body["refresh_token"] = refresh_token;
  return body;
}

struct OrgAuthorizationServer::Impl {
  explicit Impl(OrgAuthorizationServerOptions o)
      : options(std::move(o)),
        clock(options.clock ? options.clock : system_clock()),
        clients(options.org_directory / CLIENTS_FILE_NAME, clock,
                [workers = options.workers](std::function<void()> task) { workers->post(std::move(task)); }),
        sealed(options.org_directory / REFRESH_STORE_FILE_NAME, clock) {}

  double now() const { return std::chrono::duration<double>(clock->now().time_since_epoch()).count(); }

  // The pair of one half, from memory and disk; a missing half is no error.
  // Called with the lock held.
  void revoke_pair_locked(const std::optional<std::string>& access, const std::optional<std::string>& refresh) {
    std::optional<std::string> access_token = access;
    std::optional<std::string> refresh_token = refresh;
    if (access_token && !refresh_token) {
      if (const auto link = access_to_refresh.find(*access_token); link != access_to_refresh.end()) {
        refresh_token = link->second;
      }
    }
    if (refresh_token && !access_token) {
      if (const auto link = refresh_to_access.find(*refresh_token); link != refresh_to_access.end()) {
        access_token = link->second;
      }
    }
    if (access_token) {
      access_tokens.erase(*access_token);
      access_to_refresh.erase(*access_token);
    }
    if (refresh_token) {
      refresh_tokens.erase(*refresh_token);
      refresh_to_access.erase(*refresh_token);
      sealed.discard(*refresh_token);
    }
  }

  TokenResponse mint_pair(std::string_view client_id, const Principal& principal, std::vector<std::string> scopes,
                          std::optional<std::string> resource, std::optional<double> chain_start) {
    const double at = now();
    const double issued_at = chain_start.value_or(at);
    TokenResponse response;
    response.access_token = new_token();
    response.refresh_token = new_token();
    response.scopes = scopes;

    AccessToken access;
    access.token = response.access_token;
    access.client_id = std::string(client_id);
    access.scopes = scopes;
    access.expires_at = static_cast<long long>(std::floor(at)) + ACCESS_TOKEN_TTL_SECONDS;
    access.resource = std::move(resource);
    access.subject = principal.id;
    access.email = principal.email;
    access.display_name = principal.display_name;
    access.is_admin = principal.is_admin;

    RefreshTokenRecord refresh{response.refresh_token, std::string(client_id), scopes, principal.id,
                               principal.email,        principal.display_name, principal.is_admin, issued_at};
    {
      std::lock_guard lock(mutex);
      access_tokens.insert_or_assign(response.access_token, std::move(access));
      refresh_tokens.insert_or_assign(response.refresh_token, refresh);
      access_to_refresh.insert_or_assign(response.access_token, response.refresh_token);
      refresh_to_access.insert_or_assign(response.refresh_token, response.access_token);
    }
    sealed.put(response.refresh_token, principal.id, issued_at + REFRESH_CHAIN_LIFETIME_SECONDS,
               SealedRefreshRecord{refresh.client_id, refresh.scopes, refresh.subject, refresh.email,
                                   refresh.display_name, refresh.is_admin, refresh.issued_at});
    return response;
  }

  std::optional<AccessToken> load_access(std::string_view token) {
    std::lock_guard lock(mutex);
    const auto found = access_tokens.find(token);
    if (found == access_tokens.end()) return std::nullopt;
    if (found->second.expires_at && static_cast<double>(*found->second.expires_at) < now()) {
      // Dropped alone: its refresh token stays usable within the chain.
      if (const auto link = access_to_refresh.find(token); link != access_to_refresh.end()) {
        refresh_to_access.erase(link->second);
        access_to_refresh.erase(link);
      }
      access_tokens.erase(found);
      return std::nullopt;
    }
    return found->second;
  }

  OrgAuthorizationServerOptions options;
  std::shared_ptr<const Clock> clock;
  OAuthClientRegistry clients;
  SealedRefreshStore sealed;

  mutable std::mutex mutex;
  std::map<std::string, PendingAuthorization, std::less<>> pending;
  std::map<std::string, IssuedCode, std::less<>> codes;
  std::map<std::string, AccessToken, std::less<>> access_tokens;
  std::map<std::string, RefreshTokenRecord, std::less<>> refresh_tokens;
  std::map<std::string, std::string, std::less<>> access_to_refresh;
  std::map<std::string, std::string, std::less<>> refresh_to_access;
};

OrgAuthorizationServer::OrgAuthorizationServer(OrgAuthorizationServerOptions options) {
  if (!options.workers) throw InvalidValueError("The org authorization server needs worker threads.");
  impl_ = std::make_unique<Impl>(std::move(options));
  log()->info(
      "Org OAuth: restored {} persisted refresh-token record(s); access tokens and browser sessions are not "
      "persisted and will be re-established on demand",
      impl_->sealed.restored_count());
}

OrgAuthorizationServer::~OrgAuthorizationServer() = default;

std::optional<nlohmann::json> OrgAuthorizationServer::get_client(std::string_view client_id) {
  return impl_->clients.get(client_id);
}

void OrgAuthorizationServer::register_client(const nlohmann::json& info) { impl_->clients.register_client(info); }

std::string OrgAuthorizationServer::authorize(std::string_view client_id, const AuthorizationParams& params) {
  const double at = impl_->now();
  const std::string state = new_token();
  const std::string nonce = base64url_encode(random_bytes(NONCE_BYTES));
  const PkcePair pkce = generate_pkce_pair();
  {
    std::lock_guard lock(impl_->mutex);
    std::erase_if(impl_->pending,
                  [at](const auto& entry) { return at - entry.second.created_at > PENDING_AUTHORIZATION_TTL_SECONDS; });
    if (impl_->pending.size() >= MAX_PENDING_AUTHORIZATIONS) {
      throw OAuthError("temporarily_unavailable", "too many sign-ins in progress; please try again shortly");
    }
    impl_->pending.insert_or_assign(state,
                                    PendingAuthorization{std::string(client_id), params, nonce, pkce.verifier, at});
  }
  // The client's own state never reaches the identity provider.
  return build_authorization_url(impl_->options.idp, impl_->options.idp_callback_url, state, pkce.challenge, nonce);
}

asio::awaitable<std::string> OrgAuthorizationServer::handle_idp_callback(std::string state, std::string code) {
  PendingAuthorization pending;
  {
    std::lock_guard lock(impl_->mutex);
    const auto found = impl_->pending.find(state);
    if (found == impl_->pending.end()) throw RuntimeError("invalid or expired authorization attempt");
    pending = std::move(found->second);
    impl_->pending.erase(found);  // consumed by its first callback, whatever follows
  }
  // The workers get copies: a call still running when the server goes must
  // not reach into it.
  Impl* impl = impl_.get();
  // Named locals only inside co_await: GCC 12 destroys temporaries there twice.
  const CallContext context{ANONYMOUS_PRINCIPAL, false, ""};
  auto exchange = [idp = impl->options.idp, http = impl->options.http, callback = impl->options.idp_callback_url,
                   code, verifier = pending.idp_code_verifier] {
    return exchange_code_for_tokens(idp, code, callback, verifier, http);
  };
  const nlohmann::json answer = co_await on_workers(*impl->options.workers, context, std::move(exchange));
  const auto id_token = answer.find("id_token");
  if (id_token == answer.end() || !id_token->is_string()) throw RuntimeError("IdP token response carried no id_token");
  auto verify = [idp = impl->options.idp, http = impl->options.http, clock = impl->clock,
                 token = id_token->get<std::string>(), nonce = pending.idp_nonce] {
    const double now = std::chrono::duration<double>(clock->now().time_since_epoch()).count();
    return verify_id_token(idp, token, nonce, fetch_jwks(idp, http), now);
  };
  const nlohmann::json claims = co_await on_workers(*impl->options.workers, context, std::move(verify));
  const Principal principal = principal_from_claims(claims, impl->options.idp);
  check_authz_policy(principal, claims, impl->options.policy);

  const std::string own_code = new_token();
  {
    std::lock_guard lock(impl->mutex);
    impl->codes.insert_or_assign(
        own_code, IssuedCode{pending.client_id, principal, pending.params, impl->now() + AUTHORIZATION_CODE_TTL_SECONDS});
  }
  boost::urls::url redirect(pending.params.redirect_uri);
  redirect.params().append({"code", own_code});
  if (pending.params.state) redirect.params().append({"state", *pending.params.state});
  co_return std::string(redirect.buffer());
}

std::optional<AuthorizationCode> OrgAuthorizationServer::load_authorization_code(std::string_view client_id,
                                                                                 std::string_view code) {
  std::lock_guard lock(impl_->mutex);
  const auto found = impl_->codes.find(code);
  if (found == impl_->codes.end() || found->second.client_id != client_id) return std::nullopt;
  const IssuedCode& issued = found->second;
  return AuthorizationCode{std::string(code),
                           issued.params.scopes,
                           issued.expires_at,
                           issued.client_id,
                           issued.params.code_challenge,
                           issued.params.redirect_uri,
                           issued.params.redirect_uri_provided_explicitly,
                           issued.params.resource,
                           issued.principal.id};
}

TokenResponse OrgAuthorizationServer::exchange_authorization_code(std::string_view client_id,
                                                                  const AuthorizationCode& code) {
  IssuedCode issued;
  {
    std::lock_guard lock(impl_->mutex);
    const auto found = impl_->codes.find(code.code);
    if (found == impl_->codes.end()) {
      throw OAuthError("invalid_grant", "authorization code already used or unknown");
    }
    issued = std::move(found->second);
    impl_->codes.erase(found);
  }
  return impl_->mint_pair(client_id, issued.principal, issued.params.scopes, issued.params.resource, std::nullopt);
}

std::optional<RefreshTokenRecord> OrgAuthorizationServer::load_refresh_token(std::string_view client_id,
                                                                            std::string_view token) {
  std::lock_guard lock(impl_->mutex);
  auto found = impl_->refresh_tokens.find(token);
  if (found == impl_->refresh_tokens.end()) {
    // Minted before a restart: restored at its first presentation.
    const auto sealed = impl_->sealed.get(token);
    if (!sealed) return std::nullopt;
    found = impl_->refresh_tokens
                .insert_or_assign(std::string(token),
                                  RefreshTokenRecord{std::string(token), sealed->client_id, sealed->scopes,
                                                     sealed->subject, sealed->email, sealed->display_name,
                                                     sealed->is_admin, sealed->issued_at})
                .first;
  }
  if (found->second.client_id != client_id) return std::nullopt;
  if (impl_->now() - found->second.issued_at > REFRESH_CHAIN_LIFETIME_SECONDS) {
    impl_->revoke_pair_locked(std::nullopt, std::string(token));
    return std::nullopt;
  }
  return found->second;
}

TokenResponse OrgAuthorizationServer::exchange_refresh_token(std::string_view client_id,
                                                             const RefreshTokenRecord& record,
                                                             const std::vector<std::string>& scopes) {
  // As the chain began: a rotation does not ask the identity provider again.
  const Principal principal{record.subject, record.email, record.display_name, record.is_admin};
  {
    std::lock_guard lock(impl_->mutex);
    impl_->revoke_pair_locked(std::nullopt, record.token);
  }
  return impl_->mint_pair(client_id, principal, scopes.empty() ? record.scopes : scopes, std::nullopt,
                          record.issued_at);
}

std::optional<AccessToken> OrgAuthorizationServer::load_access_token(std::string_view token) {
  return impl_->load_access(token);
}

std::optional<AccessToken> OrgAuthorizationServer::verify_token(std::string_view token) const {
  return impl_->load_access(token);
}

void OrgAuthorizationServer::revoke_token(std::string_view client_id, std::string_view token) {
  std::lock_guard lock(impl_->mutex);
  if (const auto access = impl_->access_tokens.find(token); access != impl_->access_tokens.end()) {
    if (access->second.client_id == client_id) impl_->revoke_pair_locked(std::string(token), std::nullopt);
    return;
  }
  auto refresh = impl_->refresh_tokens.find(token);
  if (refresh == impl_->refresh_tokens.end()) {
    const auto sealed = impl_->sealed.get(token);
    if (sealed && sealed->client_id == client_id) impl_->sealed.discard(token);
    return;
  }
  if (refresh->second.client_id == client_id) impl_->revoke_pair_locked(std::nullopt, std::string(token));
}

std::size_t OrgAuthorizationServer::revoke_all_for_principal(std::string_view principal_id) {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::string> chains;
  for (const auto& [token, record] : impl_->refresh_tokens) {
    if (record.subject == principal_id) chains.push_back(token);
  }
  for (const auto& token : chains) impl_->revoke_pair_locked(std::nullopt, token);
  return chains.size() + impl_->sealed.discard_all_for(principal_id);
}

double OrgAuthorizationServer::now() const { return impl_->now(); }

std::size_t OrgAuthorizationServer::pending_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pending.size();
}

std::vector<Route> OrgAuthorizationServer::authorization_server_routes(const std::string& issuer_url) {
  return oauth_endpoint_routes(shared_from_this(), issuer_url);
}

}  // namespace corvane::web
