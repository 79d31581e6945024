// Google's OAuth endpoints as routes on a RestFake: an authorize endpoint
// that answers the way a consenting (or refusing) browser session would, by
// redirecting to the loopback redirect URI, and a token endpoint for the
// authorization-code grant (PKCE S256 checked) and the refresh grant. Tests
// and the whole-daemon test sign in and refresh against it. Redirect URIs on
// the loopback host or on localhost (the org daemon's public callback in
// tests) are accepted.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "fakes/rest_fake.hpp"

namespace corvane::fakes {

class GoogleOAuthFake {
 public:
  static constexpr const char* AUTH_PATH = "/o/oauth2/auth";
  static constexpr const char* TOKEN_PATH = "/token";

  // Adds its routes to `rest`, which must outlive this object's use.
  GoogleOAuthFake(RestFake& rest, std::string client_id = "fake-client-id.apps.googleusercontent.com",
                  std::string client_secret = "fake-client-secret");

  std::string auth_uri() const;
  std::string token_uri() const;
  const std::string& client_id() const { return client_id_; }
  const std::string& client_secret() const { return client_secret_; }

  // The organisation bundle's "google" section pointing everything here:
  // client_id, client_secret, auth_uri, token_uri and api_root.
  nlohmann::json google_section() const;

  // Whether the authorize endpoint grants (code) or refuses (access_denied).
  void set_consent(bool grant);
  // The scope the codes issued from now on grant, in place of the one asked
  // for (none: what was asked).
  void set_granted_scope(std::optional<std::string> scope);
  // Lifetime of every access token issued from now on (default 3600 s).
  void set_token_lifetime(std::chrono::seconds lifetime);

  // Registers a refresh token as if issued earlier (to seed token files).
  void add_refresh_token(const std::string& refresh_token, const std::string& scope = "");
  // A fresh access token, valid as if just issued (for seeded files).
  std::string issue_access_token();

  // Whether the API fakes should accept this bearer token (known, unexpired).
  bool is_valid_access_token(const std::string& token) const;
  // "Bearer <token>" in the request, checked as above.
  bool authorized(const RestRequest& request) const;

  int code_exchanges() const;
  int refreshes() const;

 private:
  struct PendingCode {
    std::string redirect_uri;
    std::string code_challenge;
    std::string scope;
  };

  RestReply authorize(const RestRequest& request);
  RestReply token(const RestRequest& request);
  RestReply issue(const std::string& scope, bool with_refresh_token);

  RestFake& rest_;
  std::string client_id_;
  std::string client_secret_;
  mutable std::mutex mutex_;
  bool grant_ = true;
  std::optional<std::string> granted_scope_;
  std::chrono::seconds lifetime_{3600};
  std::map<std::string, PendingCode> codes_;
  std::map<std::string, std::string> refresh_tokens_;  // token -> scope
  std::map<std::string, std::chrono::steady_clock::time_point> access_tokens_;
  int code_exchanges_ = 0;
  int refreshes_ = 0;
};

}  // namespace corvane::fakes
