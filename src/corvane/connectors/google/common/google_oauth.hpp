// Google sign-in from a browser anywhere (org mode): the server-redirect
// authorization-code flow, where Google sends the person's browser back to
// the daemon's public callback and the daemon redeems the code there. The
// loopback sign-in of the local clients cannot serve a browser on another
// machine. Offline access, the consent prompt and PKCE S256 are always
// asked for.
//
// The token is written in the authorized-user form the Google clients read
// (google_auth_credentials), so they load it unchanged. A grant wider than
// the request (an OAuth client that also serves the organisation's sign-in
// adds its scopes) is accepted per exchange; a grant missing a requested
// scope is refused and nothing is written.
//
// No state: every call stands alone, so concurrent sign-ins share nothing.
// exchange_code blocks on the network; call it off the event loop.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "corvane/connectors/google/common/google_auth_credentials.hpp"
#include "corvane/errors.hpp"

namespace corvane::connectors {

// Every failure of an exchange; the text begins "Google OAuth exchange
// failed: " and may quote Google's answer, so it belongs in the log only.
class GoogleOAuthError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// {"web": section} when the bundle's google section holds non-empty
// client_id, client_secret, auth_uri and token_uri texts; an empty object
// otherwise (also for a non-object). Never throws.
nlohmann::json web_client_config(const nlohmann::json& google_section);

// The authorization URL at the section's auth_uri for `scopes`, the
// redirect URI and the state, with the S256 challenge of `code_verifier`
// (the caller presents the verifier again at the exchange). Throws
// ConfigurationError for an auth_uri that is neither https nor loopback
// http, InvalidValueError for an empty configuration.
std::string authorize_url(const nlohmann::json& web_config, const std::vector<std::string>& scopes,
                          const std::string& redirect_uri, const std::string& state,
                          const std::string& code_verifier);

// Redeems the code at the section's token_uri with the verifier. The
// credentials' scopes are the requested ones; granted_scopes holds the grant
// when it is wider. Throws GoogleOAuthError only.
GoogleCredentials exchange_code(const nlohmann::json& web_config, const std::vector<std::string>& scopes,
                                const std::string& redirect_uri, const std::string& code,
                                const std::string& code_verifier,
                                GoogleCredentials::TimePoint now = std::chrono::system_clock::now());

// Writes the token file atomically, owner-only; the write's own failure
// propagates.
void save_credentials(const std::filesystem::path& token_file, const GoogleCredentials& credentials);

}  // namespace corvane::connectors
