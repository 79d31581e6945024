// The org authorization server's token logic: parked sign-ins, the consent
// step, codes, token pairs, their chains and revocation, and the identity
// provider's return.
#include "corvane/mcp/org_authorization_server.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <mutex>
#include <tuple>

#include "corvane/crypto_util.hpp"
#include "corvane/errors.hpp"
#include "corvane/secrets/live_secrets.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/mcp/oauth_client_registry.hpp"
#include "corvane/mcp/oauth_consent_page.hpp"
#include "corvane/mcp/oauth_endpoints.hpp"
#include "corvane/mcp/oauth_errors.hpp"
#include "corvane/mcp/redirect_uri.hpp"
#include "corvane/org/sealed_refresh_store.hpp"
#include "corvane/web/http/on_workers.hpp"
#include "corvane/threads/worker_pool.hpp"

namespace corvane::web {
namespace {

namespace asio = boost::asio;

// Size of access tokens, refresh tokens, states and authorization codes. It is also the length
// test in chain_tag_of: with another value, refresh tokens already issued would no longer yield a
// chain tag, and their reuse could not be tied to a chain.
constexpr std::size_t TOKEN_BYTES = 32;
constexpr std::size_t NONCE_BYTES = 16;
// The leading bytes every refresh token of one chain shares; the rest of
// each token (24 bytes) is fresh.
constexpr std::size_t CHAIN_TAG_BYTES = 8;
constexpr std::size_t CONSENT_KEY_BYTES = 32;

std::shared_ptr<spdlog::logger> log() { return get_logger("corvane.org_oauth"); }

std::string new_token() { return base64url_encode(random_bytes(TOKEN_BYTES)); }

// The chain tag of a refresh token; none for text that is no token of ours.
// Tokens minted before chains were tagged carry a random one, which their
// rotations then keep.
std::optional<std::string> chain_tag_of(std::string_view token) {
  // Text that does not decode, or decodes to any length but 32 bytes, has no tag. This checks form
  // only: a random 32-byte value passes and simply names a chain that nobody holds.
  auto raw = base64url_decode(token);
  if (!raw || raw->size() != TOKEN_BYTES) return std::nullopt;
  return raw->substr(0, CHAIN_TAG_BYTES);
}

// A digest, so the tag itself never reaches the file.
std::string chain_id_of(std::string_view tag) { return sha256_hex(tag); }

// The verifier is derived from the state in authorize and again in handle_idp_callback. Both must
// ask for the same length, or the exchange would present a verifier that does not fit the
// challenge sent at the start.
constexpr std::size_t VERIFIER_BYTES = 32;

// An attempt as the browser's cookie keeps it.
nlohmann::json attempt_record(std::string_view client_id, const AuthorizationParams& params) {
  // The keys are the contract with attempt_of, which reads them back by the same letters. A
  // changed key makes cookies from sign-ins under way unreadable.
  nlohmann::json record = {{"c", client_id},        {"u", params.redirect_uri},
                           {"x", params.redirect_uri_provided_explicitly}, {"h", params.code_challenge},
                           {"o", params.scopes}};
  // The two optional fields are left out when absent, so that attempt_of can tell "not sent" from
  // "sent empty".
  if (params.state) record["s"] = *params.state;
  if (params.resource) record["r"] = *params.resource;
  return record;
}

// The client and its parameters from a record this process sealed.
std::pair<std::string, AuthorizationParams> attempt_of(const nlohmann::json& record) {
  // A missing key or a wrong type throws a nlohmann::json exception, which handle_idp_callback
  // turns into its own error. Only "s" and "r" may be missing.
  AuthorizationParams params;
  params.redirect_uri = record.at("u").get<std::string>();
  params.redirect_uri_provided_explicitly = record.at("x").get<bool>();
  params.code_challenge = record.at("h").get<std::string>();
  params.scopes = record.at("o").get<std::vector<std::string>>();
  if (record.contains("s")) params.state = record.at("s").get<std::string>();
  if (record.contains("r")) params.resource = record.at("r").get<std::string>();
  return {record.at("c").get<std::string>(), std::move(params)};
}

// A finished sign-in that waits for the person's answer, keyed by the state. It keeps a digest of
// the browser's cookie value instead of the value itself, and decide_consent compares the
// answering browser against it.
struct AwaitingConsent {
  std::string client_id;
  Principal principal;
  AuthorizationParams params;
  std::string browser_digest;
  double created_at = 0;
  // Breaks ties in make_room between entries with an equal created_at, so that the one inserted
  // first still goes first.
  std::uint64_t sequence = 0;
};

// What an authorization code stands for until exchange_authorization_code takes it out. The
// principal is stored here because the token pair is minted from it without another sign-in.
struct IssuedCode {
  std::string client_id;
  Principal principal;
  AuthorizationParams params;
  double expires_at = 0;
};

// Drops entries created more than `ttl` ago, then, while `capacity` are held,
// the oldest: a flood of attempts must never refuse the next person.
template <class Map>
void make_room(Map& map, double now, double ttl, std::size_t capacity) {
  // An entry exactly `ttl` old is still kept; decide_consent draws the line at the same point.
  std::erase_if(map, [&](const auto& entry) { return now - entry.second.created_at > ttl; });
  // Stops one below the capacity so that the caller's insert fits: with a capacity of 3 and 3
  // entries held, one is erased and the insert brings the map back to 3. The empty check ends the
  // loop for a capacity of 0, where min_element would otherwise return end().
  while (!map.empty() && map.size() >= capacity) {
    map.erase(std::min_element(map.begin(), map.end(), [](const auto& a, const auto& b) {
      return std::pair(a.second.created_at, a.second.sequence) < std::pair(b.second.created_at, b.second.sequence);
    }));
  }
}

// Builds the space-separated form of the scope field: {"a", "b"} becomes "a b", and an empty list
// becomes an empty string.
std::string joined(const std::vector<std::string>& scopes) {
  std::string out;
  for (const auto& scope : scopes) out += (out.empty() ? "" : " ") + scope;
  return out;
}

}  // namespace

// The scope is left out when none was granted, so the client never sees an empty one. expires_in
// is the full lifetime, so the answer should be sent right after minting.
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
  // Members are initialised in the order of their declaration, not of this list. `options` has to
  // stay first and `clock` ahead of the registry and the refresh store, since the later
  // initialisers read them.
  explicit Impl(OrgAuthorizationServerOptions o)
      : options(std::move(o)),
        clock(options.clock ? options.clock : system_clock()),
        clients(options.org_directory / CLIENTS_FILE_NAME, clock,
                [workers = options.workers](std::function<void()> task) { workers->post(std::move(task)); }),
        sealed(options.org_directory / REFRESH_STORE_FILE_NAME, clock),
        consent_key(random_bytes(CONSENT_KEY_BYTES)),
        spent(PENDING_AUTHORIZATION_TTL_SECONDS) {}

  // The consent form's anti-forgery value for the browser holding the
  // attempt's cookie value `cookie`.
  std::string consent_csrf(std::string_view cookie) const {
    // Computed from the cookie value under the process key, so nothing has to be stored:
    // handle_idp_callback puts it into the page and decide_consent computes it again. A restart
    // draws a new key, and forms rendered earlier no longer match.
    return base64url_encode(hmac_sha256(consent_key, cookie));
  }

  // Seconds since the clock's epoch, with fractions. It takes no lock, so it can be called with or
  // without the mutex held.
  double now() const { return std::chrono::duration<double>(clock->now().time_since_epoch()).count(); }

  // The pair of one half, from memory and disk; a missing half is no error.
  // Called with the lock held.
  void revoke_pair_locked(const std::optional<std::string>& access, const std::optional<std::string>& refresh) {
    // Copies, because the missing half is read from link entries that are erased further down.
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
    // Each half clears its own token entry and its own link, so both directions stay in step. A
    // refresh token is also discarded from the sealed store; otherwise load_refresh_token would
    // restore it at its next presentation.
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

  // Every pair of every chain whose tag digest is `chain`, in memory and on
  // disk; how many went. Called with the lock held.
  std::size_t revoke_chain_locked(const std::string& chain) {
    // Collected first, since revoke_pair_locked erases from the map this loop walks.
    std::vector<std::string> live;
    for (const auto& [token, record] : refresh_tokens) {
      if (record.chain == chain) live.push_back(token);
    }
    for (const auto& token : live) revoke_pair_locked(std::nullopt, token);
    // The pairs revoked above have already left the sealed store, so discard_chain adds just the
    // records that were never loaded into memory. With two live tokens in memory and one more on
    // disk, the result is 3.
    return live.size() + sealed.discard_chain(chain);
  }

  // `chain_tag` continues a chain; none starts one.
  TokenResponse mint_pair(std::string_view client_id, const Principal& principal, std::vector<std::string> scopes,
                          std::optional<std::string> resource, std::optional<double> chain_start,
                          std::optional<std::string> chain_tag) {
    const double at = now();
    // A rotation passes the start of its chain, so refreshing never extends the chain. If it began
    // at 1000 and is rotated at 5000, the new record still says 1000 and expires at 1000 plus the
    // chain lifetime.
    const double issued_at = chain_start.value_or(at);
    const std::string tag = chain_tag.value_or(random_bytes(CHAIN_TAG_BYTES));
    TokenResponse response;
    response.access_token = new_token();
    // 8 tag bytes and 24 fresh ones give the 32 that chain_tag_of expects, so the tag can be read
    // back from any later token of the chain.
    response.refresh_token = base64url_encode(tag + random_bytes(TOKEN_BYTES - CHAIN_TAG_BYTES));
    response.scopes = scopes;

    AccessToken access;
    access.token = response.access_token;
    access.client_id = std::string(client_id);
    access.scopes = scopes;
    // Rounded down to whole seconds: a token minted at 1000.7 expires at 1000 plus the lifetime.
    // load_access still accepts it at exactly that second.
    access.expires_at = static_cast<long long>(std::floor(at)) + ACCESS_TOKEN_TTL_SECONDS;
    access.resource = std::move(resource);
    access.subject = principal.id;
    access.email = principal.email;
    access.display_name = principal.display_name;
    access.is_admin = principal.is_admin;

    // Aggregate initialisation, so the values must follow the field order of RefreshTokenRecord.
    // Several neighbours are strings, and swapping two of them would still compile.
    RefreshTokenRecord refresh{response.refresh_token, std::string(client_id), scopes,
                               principal.id,           principal.email,        principal.display_name,
                               principal.is_admin,     issued_at,              chain_id_of(tag)};
    {
      // Both tokens and both links go in under one lock, so no other thread sees a token without
      // its partner. Callers must not hold the mutex here, as it is not recursive.
      std::lock_guard lock(mutex);
      access_tokens.insert_or_assign(response.access_token, std::move(access));
      refresh_tokens.insert_or_assign(response.refresh_token, refresh);
      access_to_refresh.insert_or_assign(response.access_token, response.refresh_token);
      refresh_to_access.insert_or_assign(response.refresh_token, response.access_token);
    }
    // The expiry counts from the start of the chain, the same bound load_refresh_token applies in
    // memory. The subject and the chain digest go along as arguments so that records can be
    // discarded by person or by chain.
    sealed.put(response.refresh_token, principal.id, issued_at + REFRESH_CHAIN_LIFETIME_SECONDS,
               SealedRefreshRecord{refresh.client_id, refresh.scopes, refresh.subject, refresh.email,
                                   refresh.display_name, refresh.is_admin, refresh.issued_at},
               refresh.chain);
    return response;
  }

  // Returns a copy, so the caller can use the record after the lock is released. Expired tokens
  // are cleared when they are presented, not by a timer.
  std::optional<AccessToken> load_access(std::string_view token) {
    std::lock_guard lock(mutex);
    const auto found = access_tokens.find(token);
    if (found == access_tokens.end()) return std::nullopt;
    if (found->second.expires_at && static_cast<double>(*found->second.expires_at) < now()) {
      // Dropped alone: its refresh token stays usable within the chain.
      if (const auto link = access_to_refresh.find(token); link != access_to_refresh.end()) {
        // Both links must go with the access token. A link left behind would let a later
        // revocation of the refresh token look up an access token that no longer exists.
        refresh_to_access.erase(link->second);
        access_to_refresh.erase(link);
      }
      access_tokens.erase(found);
      return std::nullopt;
    }
    return found->second;
  }

  OrgAuthorizationServerOptions options;
  // Shared, so that the ID token check running on a worker can hold the clock by itself.
  std::shared_ptr<const Clock> clock;
  OAuthClientRegistry clients;
  SealedRefreshStore sealed;

  const std::string consent_key;  // drawn once per process, like the consents
  // Pending authorizations live sealed in the browsers' cookies; only the
  // states already returned are kept here.
  AttemptSeal seal;
  // Remembers returned states for the lifetime of a pending authorization; after that the age
  // check on the attempt refuses them anyway.
  SpentStates spent;

  // Guards the maps and the sequence counter below. It is not recursive: methods named _locked
  // expect it held, while mint_pair and load_access take it themselves.
  mutable std::mutex mutex;
  // Keyed by the state of the sign-in. The transparent comparator here and below allows lookups by
  // string_view without building a string.
  std::map<std::string, AwaitingConsent, std::less<>> consents;
  std::uint64_t next_sequence = 0;
  std::map<std::string, IssuedCode, std::less<>> codes;
  std::map<std::string, AccessToken, std::less<>> access_tokens;
  std::map<std::string, RefreshTokenRecord, std::less<>> refresh_tokens;
  // The two directions of one pairing, to be changed together. A refresh token may have no entry
  // here, either because its access token expired or because it was restored from disk.
  std::map<std::string, std::string, std::less<>> access_to_refresh;
  std::map<std::string, std::string, std::less<>> refresh_to_access;
  // Last, so it goes first: the tokens issued count as live secrets.
  SecretSourceHandle secrets;
};

OrgAuthorizationServer::OrgAuthorizationServer(OrgAuthorizationServerOptions options) {
  // Checked before Impl is built, since registration and the identity provider calls dereference
  // the worker pool without a further check.
  if (!options.workers) throw InvalidValueError("The org authorization server needs worker threads.");
  impl_ = std::make_unique<Impl>(std::move(options));
  // The source holds a plain pointer to Impl. That works because the handle is a member of Impl
  // and is destroyed before the maps and the mutex the callback uses.
  impl_->secrets = register_secret_source([impl = impl_.get()](SecretList& list) {
    std::lock_guard lock(impl->mutex);
    for (const auto& entry : impl->access_tokens) list.add("an MCP access token", entry.first);
    for (const auto& entry : impl->refresh_tokens) list.add("an MCP refresh token", entry.first);
  });
  log()->info(
      "Org OAuth: restored {} persisted refresh-token record(s); access tokens and browser sessions are not "
      "persisted and will be re-established on demand",
      impl_->sealed.restored_count());
}

// Defaulted here because destroying the owned Impl needs its complete type.
OrgAuthorizationServer::~OrgAuthorizationServer() = default;

std::optional<nlohmann::json> OrgAuthorizationServer::get_client(std::string_view client_id) {
  return impl_->clients.get(client_id);
}

void OrgAuthorizationServer::register_client(const nlohmann::json& info) { impl_->clients.register_client(info); }

// Takes the document by value, because the coroutine may outlive the caller's argument. The server
// must be owned by a shared_ptr; otherwise the weak reference is empty and the work throws.
boost::asio::awaitable<void> OrgAuthorizationServer::register_client_on_workers(nlohmann::json info) {
  const CallContext context{ANONYMOUS_PRINCIPAL, false, ""};
  // Weak: the worker must not end up holding the last reference, whose
  // release would tear the server (and its worker pool) down on that worker.
  auto work = [weak = weak_from_this(), info = std::move(info)] {
    const auto self = weak.lock();
    if (!self) throw RuntimeError("the authorization server has stopped");
    self->register_client(info);
  };
  co_await on_workers(*impl_->options.workers, context, std::move(work));
}

StartedAuthorization OrgAuthorizationServer::authorize(std::string_view client_id, const AuthorizationParams& params,
                                                      const std::optional<std::string>& attempt_cookie, bool secure) {
  // One random value ties the whole sign-in together: it names the attempt in the cookie, returns
  // from the identity provider, yields the nonce and verifier, and later keys the consent.
  const std::string state = new_token();
  // Derived from the state under the process key: nothing to store.
  const std::string nonce = impl_->seal.derive("nonce", state, NONCE_BYTES);
  const std::string verifier = impl_->seal.derive("verifier", state, VERIFIER_BYTES);
  StartedAuthorization started;
  try {
    // The cookie has to outlast both stages, the sign-in and the consent page after it, because
    // decide_consent checks it once more. Hence the sum of the two lifetimes.
    started.set_cookie = impl_->seal.start(attempt_cookie, AttemptKind::authorization, state,
                                           attempt_record(client_id, params), impl_->now(),
                                           static_cast<int>(PENDING_AUTHORIZATION_TTL_SECONDS + CONSENT_TTL_SECONDS),
                                           secure)
                             .set_cookie;
  } catch (const InvalidValueError&) {
    throw OAuthError("invalid_request", "the authorization request is too large");
  }
  // A client in the middle of an authorization is in use.
  impl_->clients.mark_authorizing(client_id);
  // The client's own state never reaches the identity provider.
  started.idp_url = build_authorization_url(impl_->options.idp, impl_->options.idp_callback_url, state,
                                            s256_challenge(verifier), nonce);
  return started;
}

// The arguments are taken by value because they are used after the co_awaits, when a caller's
// references could be gone. The coroutine itself goes on using Impl after each wait, so its caller
// must keep the server alive until it finishes.
asio::awaitable<ConsentRequest> OrgAuthorizationServer::handle_idp_callback(std::string state, std::string code,
                                                                            std::optional<std::string> attempt_cookie) {
  // Spent by its first return, whatever follows.
  const TakenAttempt taken = impl_->seal.take(impl_->spent, attempt_cookie, AttemptKind::authorization, state,
                                              impl_->now(), PENDING_AUTHORIZATION_TTL_SECONDS);
  // A replayed state gets its own check ahead of the cookie message, so that a second return of
  // the same link is not reported as a missing cookie.
  if (taken.outcome == AttemptReturn::replayed) throw RuntimeError("invalid or expired authorization attempt");
  // Before any exchange: a sign-in link opened in another browser must not
  // even redeem the provider's code.
  if (taken.outcome != AttemptReturn::opened) {
    throw RuntimeError("the browser did not present the authorization attempt's cookie");
  }
  std::string client_id;
  AuthorizationParams params;
  try {
    std::tie(client_id, params) = attempt_of(taken.record);
  } catch (const nlohmann::json::exception&) {
    throw RuntimeError("the authorization attempt's cookie holds no attempt");
  }
  // Only an opened attempt gets this far, so the cookie value is there to dereference. The digest
  // ties the consent to this browser.
  const std::string browser_digest = sha256_hex(*attempt_cookie_value(attempt_cookie, state));
  // The workers get copies: a call still running when the server goes must
  // not reach into it.
  Impl* impl = impl_.get();
  // Named locals only inside co_await: GCC 12 destroys temporaries there twice.
  const CallContext context{ANONYMOUS_PRINCIPAL, false, ""};
  // The verifier is derived again from the state and equals the one whose challenge authorize
  // sent. The exchange runs on a worker, so the event loop is not held up by the HTTP call.
  auto exchange = [idp = impl->options.idp, http = impl->options.http, callback = impl->options.idp_callback_url,
                   code, verifier = impl->seal.derive("verifier", state, VERIFIER_BYTES)] {
    return exchange_code_for_tokens(idp, code, callback, verifier, http);
  };
  const nlohmann::json answer = co_await on_workers(*impl->options.workers, context, std::move(exchange));
  const auto id_token = answer.find("id_token");
  if (id_token == answer.end() || !id_token->is_string()) throw RuntimeError("IdP token response carried no id_token");
  // The nonce is likewise derived again, which ties the ID token to this very sign-in. Fetching
  // the keys is another HTTP call and so belongs on a worker too.
  auto verify = [idp = impl->options.idp, http = impl->options.http, clock = impl->clock,
                 token = id_token->get<std::string>(), nonce = impl->seal.derive("nonce", state, NONCE_BYTES)] {
    const double now = std::chrono::duration<double>(clock->now().time_since_epoch()).count();
    return verify_id_token(idp, token, nonce, fetch_jwks(idp, http), now);
  };
  const nlohmann::json claims = co_await on_workers(*impl->options.workers, context, std::move(verify));
  const Principal principal = principal_from_claims(claims, impl->options.idp);
  // No result is read, so only an exception can stop the sign-in here. It comes before the consent
  // is parked, so a refused person leaves no entry behind.
  check_authz_policy(principal, claims, impl->options.policy);

  ConsentRequest request;
  request.state = state;
  request.csrf = impl->consent_csrf(*attempt_cookie_value(attempt_cookie, state));
  request.person = principal;
  // A client that is gone from the registry, or one without a text name, is no error: the request
  // then keeps its default client_name.
  if (const auto client = impl->clients.get(client_id)) {
    const auto name = client->find("client_name");
    if (name != client->end() && name->is_string()) request.client_name = name->get<std::string>();
  }
  request.redirect_host = parse_redirect_uri(params.redirect_uri).label();
  {
    // No code yet: that waits for the person's Allow.
    std::lock_guard lock(impl->mutex);
    // The time and the sequence number are both taken under the lock, so the order of insertion
    // and the order make_room evicts by agree. The lock is taken only after the last co_await and
    // is never held across one.
    const double at = impl->now();
    make_room(impl->consents, at, CONSENT_TTL_SECONDS, MAX_AWAITING_CONSENTS);
    impl->consents.insert_or_assign(
        state, AwaitingConsent{client_id, principal, params, browser_digest, at, impl->next_sequence++});
  }
  co_return request;
}

ConsentAnswer OrgAuthorizationServer::decide_consent(std::string_view state,
                                                   const std::optional<std::string>& attempt_cookie,
                                                   std::string_view csrf, bool allow) {
  AwaitingConsent consent;
  {
    std::lock_guard lock(impl_->mutex);
    const double at = impl_->now();
    // Expired consents are removed before the lookup, so an answer that comes too late fails just
    // like one for an unknown state.
    std::erase_if(impl_->consents,
                  [at](const auto& entry) { return at - entry.second.created_at > CONSENT_TTL_SECONDS; });
    const auto found = impl_->consents.find(state);
    if (found == impl_->consents.end()) throw RuntimeError("no consent waits under that state");
    // Left in place when refused: a forged post must not cancel the person's page.
    const auto value = attempt_cookie_value(attempt_cookie, state);
    const std::string expected = value ? impl_->consent_csrf(*value) : std::string();
    // The lengths are compared first because CRYPTO_memcmp reads expected.size() bytes from both
    // sides. It takes the same time wherever the values differ, so the timing does not show how
    // much of a guess was right.
    if (!attempt_cookie_matches(attempt_cookie, state, found->second.browser_digest) || csrf.size() != expected.size() ||
        CRYPTO_memcmp(csrf.data(), expected.data(), expected.size()) != 0) {
      throw RuntimeError("the consent came from another browser or without the page's anti-forgery value");
    }
    // Taken out under the same lock as the check, so a consent is answered once: a double click on
    // Allow finds nothing the second time and yields no second code.
    consent = std::move(found->second);
    impl_->consents.erase(found);
  }
  const RedirectUri redirect = parse_redirect_uri(consent.params.redirect_uri);
  std::vector<std::pair<std::string, std::string>> params;
  if (allow) {
    const std::string own_code = new_token();
    {
      std::lock_guard lock(impl_->mutex);
      // The code's lifetime starts at the person's Allow, not at the sign-in, so time spent on the
      // consent page does not shorten it.
      impl_->codes.insert_or_assign(own_code, IssuedCode{consent.client_id, consent.principal, consent.params,
                                                         impl_->now() + AUTHORIZATION_CODE_TTL_SECONDS});
    }
    params.emplace_back("code", own_code);
    log()->info("MCP client '{}' allowed to act as '{}'", consent.client_id, consent.principal.id);
  } else {
    // A denial also goes back to the client's redirect URI, as the standard error code, so that
    // the client learns of it and need not wait.
    params.emplace_back("error", "access_denied");
    params.emplace_back("error_description", "the person denied the request");
    log()->info("MCP client '{}' denied by '{}'", consent.client_id, consent.principal.id);
  }
  // The client's own state, kept back from the identity provider, returns here for both answers so
  // that the client can match the redirect to its request.
  if (consent.params.state) params.emplace_back("state", *consent.params.state);
  return ConsentAnswer{redirect.with_params(params), redirect.label()};
}

// Looks without consuming, so a request that fails a later check leaves the code in place. A code
// of another client looks the same as an unknown one. Expiry is not judged here; the caller gets
// expires_at for that.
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
    // Lookup and removal share one lock, so of two simultaneous exchanges of one code just one
    // gets tokens. The lock ends with this block because mint_pair takes it again.
    std::lock_guard lock(impl_->mutex);
    const auto found = impl_->codes.find(code.code);
    if (found == impl_->codes.end()) {
      throw OAuthError("invalid_grant", "authorization code already used or unknown");
    }
    issued = std::move(found->second);
    impl_->codes.erase(found);
  }
  // From now on the client keeps the long lifetime of one in use.
  impl_->clients.mark_obtained_tokens(client_id);
  // No chain start and no tag: this pair begins a new chain, with its lifetime counted from now.
  return impl_->mint_pair(client_id, issued.principal, issued.params.scopes, issued.params.resource, std::nullopt,
                          std::nullopt);
}

std::optional<RefreshTokenRecord> OrgAuthorizationServer::load_refresh_token(std::string_view client_id,
                                                                            std::string_view token) {
  std::lock_guard lock(impl_->mutex);
  auto found = impl_->refresh_tokens.find(token);
  if (found == impl_->refresh_tokens.end()) {
    // Minted before a restart: restored at its first presentation.
    const auto sealed = impl_->sealed.get(token);
    const auto tag = chain_tag_of(token);
    if (!sealed) {
      // A token of ours that is no longer live while its chain goes on was
      // rotated out and is being used again: someone holds a copy. End the
      // chain for every holder.
      if (tag) {
        // The count tells reuse from nonsense: an unknown value of the right length matches no
        // chain, returns 0 and is not logged.
        if (const std::size_t revoked = impl_->revoke_chain_locked(chain_id_of(*tag)); revoked > 0) {
          log()->warn("A rotated-out refresh token was presented again; revoked its chain ({} token(s))", revoked);
        }
      }
      return std::nullopt;
    }
    // The restored record has no access token linked to it, since those are not persisted. It
    // stays in the sealed store as well, so a further restart before the rotation can restore it
    // again.
    found = impl_->refresh_tokens
                .insert_or_assign(std::string(token),
                                  RefreshTokenRecord{std::string(token), sealed->client_id, sealed->scopes,
                                                     sealed->subject, sealed->email, sealed->display_name,
                                                     sealed->is_admin, sealed->issued_at,
                                                     tag ? chain_id_of(*tag) : std::string()})
                .first;
  }
  // A token presented by the wrong client is refused but not revoked, so its rightful client can
  // go on using it.
  if (found->second.client_id != client_id) return std::nullopt;
  // Age counts from the start of the chain, so a chain that is refreshed regularly ends at this
  // point too, and the person has to sign in again.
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
    // The old pair goes before the new one is minted, its access token included. The old refresh
    // token is then in neither memory nor store, which is how load_refresh_token recognises its
    // reuse.
    std::lock_guard lock(impl_->mutex);
    impl_->revoke_pair_locked(std::nullopt, record.token);
  }
  // A client refreshing holds tokens, whatever a file of an earlier version
  // let its registration be judged as.
  impl_->clients.mark_obtained_tokens(client_id);
  // An empty scope list keeps the record's scopes. A narrower list is also stored in the new
  // record, so later refreshes start from the narrowed set. Start and tag are handed on to keep
  // the chain whole.
  return impl_->mint_pair(client_id, principal, scopes.empty() ? record.scopes : scopes, std::nullopt,
                          record.issued_at, chain_tag_of(record.token));
}

std::optional<AccessToken> OrgAuthorizationServer::load_access_token(std::string_view token) {
  return impl_->load_access(token);
}

// Const for the caller only: an expired token is still dropped from the maps on the way.
std::optional<AccessToken> OrgAuthorizationServer::verify_token(std::string_view token) const {
  return impl_->load_access(token);
}

void OrgAuthorizationServer::revoke_token(std::string_view client_id, std::string_view token) {
  std::lock_guard lock(impl_->mutex);
  // A token of another client, like an unknown one, is passed over without an error, so the caller
  // cannot learn from the outcome whether it exists.
  if (const auto access = impl_->access_tokens.find(token); access != impl_->access_tokens.end()) {
    if (access->second.client_id == client_id) impl_->revoke_pair_locked(std::string(token), std::nullopt);
    return;
  }
  auto refresh = impl_->refresh_tokens.find(token);
  if (refresh == impl_->refresh_tokens.end()) {
    // After a restart a token may exist only on disk. It is discarded there directly, without
    // being restored first, as no pair in memory belongs to it.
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
    // The tokens are gathered before any is revoked, because revoking erases from this map. Their
    // access tokens go with them through the links.
    if (record.subject == principal_id) chains.push_back(token);
  }
  for (const auto& token : chains) impl_->revoke_pair_locked(std::nullopt, token);
  // Tokens revoked in memory are already gone from the sealed store, so the second number covers
  // only records not loaded since the restart and nothing is counted twice.
  return chains.size() + impl_->sealed.discard_all_for(principal_id);
}

double OrgAuthorizationServer::now() const { return impl_->now(); }

std::size_t OrgAuthorizationServer::consent_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->consents.size();
}

std::vector<Route> OrgAuthorizationServer::authorization_server_routes(const std::string& issuer_url) {
  // The routes share ownership of the server, so it must already be held by a shared_ptr;
  // otherwise shared_from_this throws std::bad_weak_ptr.
  return oauth_endpoint_routes(shared_from_this(), issuer_url);
}

}  // namespace corvane::web
