// The Atlassian fake's authorization server and site listing. Refresh
// tokens rotate: each one redeems once, and a second presentation is
// refused with invalid_grant as Atlassian does.
#include "fakes/atlassian_fake.hpp"

#include <openssl/sha.h>

#include <cctype>

#include "corvane/crypto_util.hpp"
#include "fakes/atlassian_fake_state.hpp"

namespace corvane::fakes {

using nlohmann::json;

namespace {

// Each refusal of the token route takes this shape, with the short code in error and the readable
// text in error_description.
RestReply oauth_error(int status, const std::string& code, const std::string& description) {
  return RestReply::json({{"error", code}, {"error_description", description}}, status);
}

// Uses find, so an absent parameter and an empty one both read as an empty string; the authorize
// route depends on that when it tests redirect_uri.
std::string query_value(const RestRequest& request, const char* key) {
  const auto it = request.query.find(key);
  return it == request.query.end() ? std::string() : it->second;
}

// Escapes each byte outside the URL unreserved set, so a state value holding & or = cannot split
// the redirect's query. For example & is 0x26: the high nibble 2 and the low nibble 6 give %26.
std::string encode(const std::string& value) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a signed char of 0x80 or above would be a negative index after the
  // shift and undefined input to isalnum.
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// PKCE's S256 transform: the base64url form of the verifier's SHA-256 digest. The token route
// compares it with the challenge stored at the authorize step.
std::string s256(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  // The length is passed explicitly because the digest is raw bytes and may contain a zero.
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace

// Takes no lock, so the caller must hold state.mutex. "Bearer " is seven characters, hence
// substr(7), and the match is case-sensitive.
bool atlassian_authorized(const AtlassianFake::State& state, const RestRequest& request) {
  const std::string header = request.header("authorization");
  return header.starts_with("Bearer ") && state.live_access_tokens.count(header.substr(7)) != 0;
}

AtlassianFake::AtlassianFake(RestFake& rest, std::string client_id, std::string client_secret)
    : rest_(rest),
      client_id_(std::move(client_id)),
      client_secret_(std::move(client_secret)),
      state_(std::make_shared<State>()) {
  state_->sites = json::array({{{"id", "cloud-1"},
                                {"url", "https://example.atlassian.net"},
                                {"name", "example"},
                                {"scopes", json::array({"read:jira-work"})}}});
  // The route handlers copy state_, so it has to be filled in before they are registered.
  add_oauth_routes();
  add_jira_routes();
  add_confluence_routes();
}

AtlassianFake::~AtlassianFake() = default;

// Both roots are the same base URL, because the sign-in and the gateway routes live on one
// RestFake.
json AtlassianFake::atlassian_section() const {
  return {{"client_id", client_id_},
          {"client_secret", client_secret_},
          {"auth_root", rest_.base_url()},
          {"api_root", rest_.base_url()}};
}

// With no sites listed it falls back to the constructor's default id, so a URL can still be built.
std::string AtlassianFake::jira_base() const {
  std::lock_guard lock(state_->mutex);
  const std::string cloud = state_->sites.empty() ? "cloud-1" : state_->sites[0].value("id", "cloud-1");
  return rest_.base_url() + "/ex/jira/" + cloud + "/rest/api/3";
}

void AtlassianFake::set_consent(bool grant) {
  std::lock_guard lock(state_->mutex);
  state_->grant = grant;
}

// An empty optional brings back the normal answer.
void AtlassianFake::set_exchange_answer(std::optional<json> answer) {
  std::lock_guard lock(state_->mutex);
  state_->exchange_answer = std::move(answer);
}

void AtlassianFake::set_issue_refresh_tokens(bool issue) {
  std::lock_guard lock(state_->mutex);
  state_->issue_refresh_tokens = issue;
}

void AtlassianFake::set_sites(json sites) {
  std::lock_guard lock(state_->mutex);
  state_->sites = std::move(sites);
}

void AtlassianFake::set_account(std::string email, std::string display_name) {
  std::lock_guard lock(state_->mutex);
  state_->email = std::move(email);
  state_->display_name = std::move(display_name);
}

std::pair<std::string, std::string> AtlassianFake::issue_tokens() {
  std::lock_guard lock(state_->mutex);
  return state_->issue();
}

// Leaves the refresh tokens alive, so a client can recover through the refresh grant.
void AtlassianFake::expire_access_tokens() {
  std::lock_guard lock(state_->mutex);
  state_->live_access_tokens.clear();
}

std::vector<std::string> AtlassianFake::presented_refresh_tokens() const {
  std::lock_guard lock(state_->mutex);
  return state_->presented;
}

int AtlassianFake::exchange_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->exchanges;
}

void AtlassianFake::add_oauth_routes() {
  // Reads client_id_ through this, so the fake must be alive while the route is served.
  rest_.route("GET", "/authorize", [this, state = state_](const RestRequest& request) {
    std::lock_guard lock(state->mutex);
    if (query_value(request, "client_id") != client_id_) return RestReply::text(400, "unknown client");
    const std::string redirect_uri = query_value(request, "redirect_uri");
    if (redirect_uri.empty()) return RestReply::text(400, "no redirect_uri");
    // A redirect_uri that already has a query is extended with &, so "/cb?a=1" becomes
    // "/cb?a=1&code=...".
    const std::string back = redirect_uri + (redirect_uri.find('?') == std::string::npos ? "?" : "&");
    const std::string state_value = encode(query_value(request, "state"));
    if (!state->grant) return RestReply::redirect(back + "error=access_denied&state=" + state_value);
    if (query_value(request, "code_challenge_method") != "S256") return RestReply::text(400, "S256 only");
    const std::string code = "atl-code-" + std::to_string(state->next_code++);
    // The exchange must present the same redirect_uri and a verifier that hashes to this
    // challenge.
    state->codes[code] = {redirect_uri, query_value(request, "code_challenge")};
    return RestReply::redirect(back + "code=" + code + "&state=" + state_value);
  });

  rest_.route("POST", "/oauth/token", [this, state = state_](const RestRequest& request) {
    const json body = request.json();
    if (!body.is_object()) return oauth_error(400, "invalid_request", "JSON body expected");
    // A missing or non-string member reads as empty, so a numeric client_id fails the comparison
    // below instead of throwing.
    const auto text = [&](const char* key) { return body.contains(key) && body[key].is_string() ? body[key].get<std::string>() : std::string(); };
    std::lock_guard lock(state->mutex);
    if (text("client_id") != client_id_ || text("client_secret") != client_secret_) {
      return oauth_error(401, "access_denied", "Unauthorized");
    }
    const std::string grant = text("grant_type");
    if (grant == "authorization_code") {
      // Counted before the code is looked up, so refused exchanges count too.
      ++state->exchanges;
      const auto code = state->codes.find(text("code"));
      if (code == state->codes.end()) return oauth_error(403, "invalid_grant", "Invalid authorization code");
      // Copied first because erase invalidates the iterator. Erasing before the checks makes the
      // code single-use even when the redirect_uri or verifier is wrong.
      const State::Code issued = code->second;
      state->codes.erase(code);
      if (issued.redirect_uri != text("redirect_uri") || issued.challenge != s256(text("code_verifier"))) {
        return oauth_error(403, "invalid_grant", "Invalid authorization code");
      }
      // Reached only by a valid exchange; the scripted answer replaces the grant and no tokens are
      // issued.
      if (state->exchange_answer) return RestReply::json(*state->exchange_answer);
    } else if (grant == "refresh_token") {
      const std::string presented = text("refresh_token");
      state->presented.push_back(presented);
      // erase tests and consumes in one step: it returns 1 for a live token and 0 when the same
      // token comes back.
      if (state->live_refresh_tokens.erase(presented) == 0) {
        return oauth_error(403, "invalid_grant", "Unknown or invalid refresh token.");
      }
    } else {
      return oauth_error(400, "unsupported_grant_type", "Unsupported grant type");
    }
    const auto [access, refresh] = state->issue();
    json answer = {{"access_token", access}, {"expires_in", 3600}, {"token_type", "Bearer"},
                   {"scope", "read:jira-work offline_access"}};
    // Without a refresh token the member is left out, not sent empty.
    if (!refresh.empty()) answer["refresh_token"] = refresh;
    return RestReply::json(answer);
  });

  rest_.route("GET", "/oauth/token/accessible-resources", [state = state_](const RestRequest& request) {
    std::lock_guard lock(state->mutex);
    if (!atlassian_authorized(*state, request)) return RestReply::json({{"code", 401}, {"message", "Unauthorized"}}, 401);
    return RestReply::json(state->sites);
  });
}

}  // namespace corvane::fakes
