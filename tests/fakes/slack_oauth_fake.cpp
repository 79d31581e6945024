// The Slack OAuth fake. Slack answers Web API failures with HTTP 200 and
// {"ok": false, "error": "<code>"}; the fake does the same.
#include "fakes/slack_oauth_fake.hpp"

namespace corvane::fakes {

using nlohmann::json;

namespace {

RestReply slack_error(const std::string& code) { return RestReply::json({{"ok", false}, {"error", code}}); }

// Appends the fields with "?", or with "&" when the URI already has a query, so a redirect URI
// keeps its own parameters. Values are percent-encoded, keys are written as they are: a `state` of
// "a/b c" becomes state=a%2Fb%20c.
std::string with_query(const std::string& uri, const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out = uri + (uri.find('?') == std::string::npos ? "?" : "&");
  bool first = true;
  for (const auto& [key, value] : fields) {
    if (!first) out += '&';
    first = false;
    out += key + "=";
    // Unsigned, because a negative char would be invalid for isalnum and would index outside the
    // hex table. Byte 0xC3 gives 12 and 3, hence "%C3".
    for (unsigned char c : value) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else {
        static const char* hex = "0123456789ABCDEF";
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
  }
  return out;
}

}  // namespace

SlackOAuthFake::SlackOAuthFake(RestFake& rest, std::string client_id, std::string client_secret)
    : rest_(rest), client_id_(std::move(client_id)), client_secret_(std::move(client_secret)) {
  rest_.route("GET", "/oauth/v2/authorize", [this](const RestRequest& r) { return authorize(r); });
  rest_.route("POST", "/api/oauth.v2.access", [this](const RestRequest& r) { return access(r); });
  // Lets the sign-in's profile lookup work when this fake is used without SlackFake's workspace.
  rest_.route("POST", "/api/users.info", [this](const RestRequest& r) { return users_info(r); });
}

json SlackOAuthFake::slack_section() const {
  return {{"client_id", client_id_}, {"client_secret", client_secret_}, {"api_root", root()}};
}

// Read at each authorize call. Codes handed out earlier can still be exchanged after consent is
// withdrawn.
void SlackOAuthFake::set_consent(bool grant) {
  std::lock_guard lock(mutex_);
  grant_ = grant;
}

// An answer set here replaces the success body until it is cleared with nullopt; the credential,
// code and redirect checks still run before it.
void SlackOAuthFake::set_exchange_answer(std::optional<json> answer) {
  std::lock_guard lock(mutex_);
  exchange_answer_ = std::move(answer);
}

// Also changes which user id users_info accepts, so the exchange and the profile lookup describe
// the same person.
void SlackOAuthFake::set_identity(std::string user_id, std::string team_id, std::string team_name) {
  std::lock_guard lock(mutex_);
  user_id_ = std::move(user_id);
  team_id_ = std::move(team_id);
  team_name_ = std::move(team_name);
}

void SlackOAuthFake::set_profile_email(std::string email) {
  std::lock_guard lock(mutex_);
  email_ = std::move(email);
}

void SlackOAuthFake::set_users_info_error(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  users_info_error_ = std::move(error);
}

// A wrong client id or a missing redirect URI gets a plain 400; after that, both grant and refusal
// go back to the client by redirect with its `state` echoed, so it can match the answer to its
// request.
RestReply SlackOAuthFake::authorize(const RestRequest& request) {
  std::lock_guard lock(mutex_);
  const auto value = [&](const char* key) {
    const auto it = request.query.find(key);
    return it == request.query.end() ? std::string() : it->second;
  };
  if (value("client_id") != client_id_) return RestReply::text(400, "invalid_client_id");
  const std::string redirect_uri = value("redirect_uri");
  if (redirect_uri.empty()) return RestReply::text(400, "bad_redirect_uri");
  if (!grant_) return RestReply::redirect(with_query(redirect_uri, {{"error", "access_denied"}, {"state", value("state")}}));
  const std::string code = "slack-code-" + std::to_string(next_code_++);
  // The redirect URI is stored with the code because the exchange must name the same one.
  codes_[code] = redirect_uri;
  return RestReply::redirect(with_query(redirect_uri, {{"code", code}, {"state", value("state")}}));
}

// Checks the client's credentials, then the code, then the redirect URI, and answers with the
// first error met.
RestReply SlackOAuthFake::access(const RestRequest& request) {
  std::lock_guard lock(mutex_);
  const auto form = request.form();
  const auto value = [&](const char* key) {
    const auto it = form.find(key);
    return it == form.end() ? std::string() : it->second;
  };
  if (value("client_id") != client_id_ || value("client_secret") != client_secret_) {
    return slack_error("invalid_client_id");
  }
  const auto code = codes_.find(value("code"));
  if (code == codes_.end()) return slack_error("invalid_code");
  if (code->second != value("redirect_uri")) return slack_error("bad_redirect_uri");
  // Erased only after all the checks, so a code works once: a second exchange gets invalid_code,
  // while a failed attempt with the wrong redirect URI leaves it usable. A preset answer uses up
  // the code as well.
  codes_.erase(code);
  if (exchange_answer_) return RestReply::json(*exchange_answer_);
  // The token sits under authed_user, not at the top level, and is the one users_info then demands
  // as its bearer.
  return RestReply::json({{"ok", true},
                          {"app_id", "A0FAKE"},
                          {"authed_user",
                           {{"id", user_id_}, {"scope", "channels:read"}, {"access_token", access_token_},
                            {"token_type", "user"}}},
                          {"team", {{"id", team_id_}, {"name", team_name_}}}});
}

// The token is checked first, so a preset error shows up only for a caller with the right token.
// After that, just the signed-in user's id is known.
RestReply SlackOAuthFake::users_info(const RestRequest& request) {
  std::lock_guard lock(mutex_);
  if (request.header("authorization") != "Bearer " + access_token_) return slack_error("not_authed");
  if (users_info_error_) return slack_error(*users_info_error_);
  const auto form = request.form();
  const auto user = form.find("user");
  if (user == form.end() || user->second != user_id_) return slack_error("user_not_found");
  return RestReply::json({{"ok", true}, {"user", {{"id", user_id_}, {"profile", {{"email", email_}}}}}});
}

}  // namespace corvane::fakes
