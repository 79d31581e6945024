// Google's OAuth grants as this system speaks them: the installed-app
// loopback sign-in (authorization code with state and PKCE S256) and the
// refresh grant. No client library exists for C++, so these talk to the
// configured endpoints over the shared HTTP client.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "corvane/connectors/browser_opener.hpp"
#include "corvane/connectors/google/common/google_auth_credentials.hpp"
#include "corvane/errors.hpp"

namespace corvane::connectors {

// A sign-in or refresh that failed; one sentence. Clients rethrow the text
// as their own error.
class GoogleSignInError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// Google's token endpoint could not be reached at all.
class GoogleUnreachableError : public GoogleSignInError {
 public:
  using GoogleSignInError::GoogleSignInError;
};

struct InstalledAppSignIn {
  std::string client_id;
  std::string client_secret;
  std::string auth_uri;   // checked by google_endpoint already
  std::string token_uri;  // likewise
  std::vector<std::string> scopes;
  std::chrono::milliseconds timeout{300'000};
};

// Listens on 127.0.0.1 at a port the system picks, has `open_browser` show
// the authorization URL (when it opens nothing, the address goes to this
// thread's sign-in address notice), waits at most `timeout` for the
// redirect, checks its state, exchanges the code with the PKCE verifier,
// hands the new credentials (expiry counted from `now()` at the exchange)
// to `keep` and returns them. The browser's page waits for all of that and
// says whether it worked. Throws GoogleSignInError, or what `keep` throws;
// the port is closed again on every path.
GoogleCredentials run_installed_app_sign_in(const InstalledAppSignIn& config,
                                            const std::function<bool(const std::string&)>& open_browser,
                                            const std::function<GoogleCredentials::TimePoint()>& now,
                                            const std::function<void(const GoogleCredentials&)>& keep = {});

// The refresh grant at the credentials' own token_uri, from the credentials
// alone. Returns them with the new access token and expiry; throws
// GoogleSignInError whose text is the cause.
GoogleCredentials refresh_credentials(const GoogleCredentials& credentials, GoogleCredentials::TimePoint now);

// POSTs the form to a token endpoint (https, or http on a loopback host) and
// answers the parsed JSON object; GoogleSignInError whose text is the cause
// otherwise. Shared by the sign-ins and the refresh grant.
nlohmann::json token_request(const std::string& token_uri,
                             const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace corvane::connectors
