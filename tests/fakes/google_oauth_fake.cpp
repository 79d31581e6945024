// The fake Google OAuth endpoints: authorization codes bound to their
// redirect URI and PKCE challenge, one-time use, refresh tokens, and access
// tokens with a lifetime the API fakes check.
#include "fakes/google_oauth_fake.hpp"

#include <openssl/sha.h>

#include <cctype>

#include "corvane/crypto_util.hpp"

namespace corvane::fakes {
namespace {

// Percent-encodes a query value, keeping only letters, digits and - . _ ~. A slash is 0x2F, so its
// high half gives 2 and its low half F: "4/fake" becomes "4%2Ffake". The unsigned cast keeps bytes
// from 0x80 up from becoming negative table indexes.
std::string encode(const std::string& text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += HEX[byte >> 4];
      out += HEX[byte & 0x0F];
    }
  }
  return out;
}

// The PKCE S256 transform. The encoder gets the 32 raw digest bytes, not their hex text, since the
// result must equal the client's code_challenge character for character.
std::string s256(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof(digest)));
}

RestReply oauth_error(int status, const std::string& error, const std::string& description) {
  return RestReply::json({{"error", error}, {"error_description", description}}, status);
}

// A missing parameter reads as an empty one, so an empty() test covers both.
std::string query_value(const RestRequest& request, const std::string& key) {
  const auto it = request.query.find(key);
  return it == request.query.end() ? std::string() : it->second;
}

}  // namespace

// The routes capture this, so the object must stay in place for as long as rest can serve them.
GoogleOAuthFake::GoogleOAuthFake(RestFake& rest, std::string client_id, std::string client_secret)
    : rest_(rest), client_id_(std::move(client_id)), client_secret_(std::move(client_secret)) {
  rest_.route("GET", AUTH_PATH, [this](const RestRequest& request) { return authorize(request); });
  rest_.route("POST", TOKEN_PATH, [this](const RestRequest& request) { return token(request); });
}

std::string GoogleOAuthFake::auth_uri() const { return rest_.base_url() + AUTH_PATH; }
std::string GoogleOAuthFake::token_uri() const { return rest_.base_url() + TOKEN_PATH; }

nlohmann::json GoogleOAuthFake::google_section() const {
  return {{"client_id", client_id_},
          {"client_secret", client_secret_},
          {"auth_uri", auth_uri()},
          {"token_uri", token_uri()},
          {"api_root", rest_.base_url()}};
}

// Affects later visits to the consent page. Codes already handed out can still be exchanged.
void GoogleOAuthFake::set_consent(bool grant) {
  std::lock_guard lock(mutex_);
  grant_ = grant;
}

// Applies to tokens issued from now on, since each token's expiry is fixed when it is issued. A
// lifetime of zero gives tokens that are expired at their first check.
void GoogleOAuthFake::set_token_lifetime(std::chrono::seconds lifetime) {
  std::lock_guard lock(mutex_);
  lifetime_ = lifetime;
}

// A value replaces whatever scope the client asks for, as when a person grants less than
// requested. nullopt grants the requested scope again.
void GoogleOAuthFake::set_granted_scope(std::optional<std::string> scope) {
  std::lock_guard lock(mutex_);
  granted_scope_ = std::move(scope);
}

void GoogleOAuthFake::add_refresh_token(const std::string& refresh_token, const std::string& scope) {
  std::lock_guard lock(mutex_);
  refresh_tokens_[refresh_token] = scope;
}

// Hands out a token without any OAuth exchange, so neither counter moves.
std::string GoogleOAuthFake::issue_access_token() {
  std::lock_guard lock(mutex_);
  const std::string token = "ya29.fake-" + random_hex(16);
  access_tokens_[token] = std::chrono::steady_clock::now() + lifetime_;
  return token;
}

// A token stops being valid at the exact moment of its expiry. The steady clock keeps changes to
// the system time from affecting this.
bool GoogleOAuthFake::is_valid_access_token(const std::string& token) const {
  std::lock_guard lock(mutex_);
  const auto it = access_tokens_.find(token);
  return it != access_tokens_.end() && std::chrono::steady_clock::now() < it->second;
}

// Takes no lock itself because is_valid_access_token does. The 7 is the length of "Bearer " with
// its space.
bool GoogleOAuthFake::authorized(const RestRequest& request) const {
  const std::string header = request.header("authorization");
  return header.starts_with("Bearer ") && is_valid_access_token(header.substr(7));
}

// Counts only exchanges that passed the redirect and verifier checks.
int GoogleOAuthFake::code_exchanges() const {
  std::lock_guard lock(mutex_);
  return code_exchanges_;
}

int GoogleOAuthFake::refreshes() const {
  std::lock_guard lock(mutex_);
  return refreshes_;
}

// What Google's consent page ends in once the person has chosen: a redirect
// back to the loopback address with a code, or with access_denied.
RestReply GoogleOAuthFake::authorize(const RestRequest& request) {
  const std::string redirect_uri = query_value(request, "redirect_uri");
  const std::string state = query_value(request, "state");
  if (query_value(request, "client_id") != client_id_) return RestReply::text(400, "Error 401: invalid_client");
  // The colon at the end of each prefix requires an explicit port and rules out a host that merely
  // begins with "localhost".
  if (!redirect_uri.starts_with("http://127.0.0.1:") && !redirect_uri.starts_with("http://localhost:")) {
    return RestReply::text(400, "Error 400: redirect_uri_mismatch");
  }
  // PKCE with S256 and a state value are required here, so a client that leaves either out fails
  // at this step.
  if (query_value(request, "response_type") != "code" || query_value(request, "code_challenge_method") != "S256" ||
      query_value(request, "code_challenge").empty() || state.empty() || query_value(request, "scope").empty()) {
    return RestReply::text(400, "Error 400: invalid_request");
  }
  // A redirect URI that already has a query is extended with & so its own parameters survive.
  const std::string separator = redirect_uri.find('?') == std::string::npos ? "?" : "&";
  std::lock_guard lock(mutex_);
  if (!grant_) return RestReply::redirect(redirect_uri + separator + "error=access_denied&state=" + encode(state));
  const std::string code = "4/fake-" + random_hex(16);
  const std::string scope = granted_scope_.value_or(query_value(request, "scope"));
  // Keeps what token() later compares: the same redirect URI, and a verifier that hashes to this
  // challenge.
  codes_[code] = PendingCode{redirect_uri, query_value(request, "code_challenge"), scope};
  return RestReply::redirect(redirect_uri + separator + "state=" + encode(state) + "&code=" + encode(code) +
                             "&scope=" + encode(scope));
}

RestReply GoogleOAuthFake::token(const RestRequest& request) {
  const auto form = request.form();
  const auto field = [&](const std::string& key) {
    const auto it = form.find(key);
    return it == form.end() ? std::string() : it->second;
  };
  // The client is checked before the grant, so wrong credentials get a 401 and do not use up a
  // code.
  if (field("client_id") != client_id_ || field("client_secret") != client_secret_) {
    return oauth_error(401, "invalid_client", "The OAuth client was not found.");
  }
  const std::string grant = field("grant_type");
  // A unique_lock, because it has to be released before issue(), which locks the same mutex.
  std::unique_lock lock(mutex_);
  if (grant == "authorization_code") {
    const auto it = codes_.find(field("code"));
    if (it == codes_.end()) return oauth_error(400, "invalid_grant", "Malformed auth code.");
    // Copied because erasing the entry invalidates the iterator. A wrong verifier therefore costs
    // the client its code, and a second try finds none.
    const PendingCode pending = it->second;
    codes_.erase(it);  // one use only, whatever follows
    if (field("redirect_uri") != pending.redirect_uri) return oauth_error(400, "redirect_uri_mismatch", "Bad Request");
    if (field("code_verifier").empty() || s256(field("code_verifier")) != pending.code_challenge) {
      return oauth_error(400, "invalid_grant", "Invalid code verifier.");
    }
    ++code_exchanges_;
    lock.unlock();
    return issue(pending.scope, true);
  }
  if (grant == "refresh_token") {
    const auto it = refresh_tokens_.find(field("refresh_token"));
    if (it == refresh_tokens_.end()) return oauth_error(400, "invalid_grant", "Token has been expired or revoked.");
    // The refresh token stays in the map and can be used again. Its scope is copied because
    // another request may change the map once the lock is released.
    const std::string scope = it->second;
    ++refreshes_;
    lock.unlock();
    // The reply carries no new refresh token, so the client goes on using the one it has.
    return issue(scope, false);
  }
  return oauth_error(400, "unsupported_grant_type", "Invalid grant_type: " + grant);
}

// Call it without holding mutex_. The access token is recorded before the reply is built, so the
// API fakes accept it as soon as the client has it.
RestReply GoogleOAuthFake::issue(const std::string& scope, bool with_refresh_token) {
  std::lock_guard lock(mutex_);
  const std::string access = "ya29.fake-" + random_hex(16);
  access_tokens_[access] = std::chrono::steady_clock::now() + lifetime_;
  nlohmann::json body = {
      {"access_token", access}, {"expires_in", lifetime_.count()}, {"token_type", "Bearer"}};
  // A token stored with an empty scope gets a reply without the member.
  if (!scope.empty()) body["scope"] = scope;
  if (with_refresh_token) {
    const std::string refresh = "1//fake-" + random_hex(16);
    // Stored with the same scope, so later refreshes grant what the code did.
    refresh_tokens_[refresh] = scope;
    body["refresh_token"] = refresh;
  }
  return RestReply::json(body);
}

}  // namespace corvane::fakes
