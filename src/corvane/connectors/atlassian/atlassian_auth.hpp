// Atlassian sign-in (OAuth 2.0 3LO with PKCE) and the token record that the
// Jira and Confluence clients share: the authorize URL, the code exchange,
// the site choice and save, the refresh grant, and the record's file. The
// app registration is the organisation bundle's `atlassian` section.
//
// Tokens, the client secret and token answers never appear in an error
// text or a log line.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/connectors/loopback_sign_in.hpp"
#include "corvane/call/service_client_error.hpp"

namespace corvane::connectors::atlassian {

// The one error of the sign-in module; one sentence.
class AtlassianOAuthError : public ServiceClientError {
 public:
  using ServiceClientError::ServiceClientError;
};

// The authorization server refused the grant presented (error
// "invalid_grant"): a refresh token revoked or already spent, a code
// already used. Presenting it again cannot succeed.
class AtlassianGrantRefusedError : public AtlassianOAuthError {
 public:
  using AtlassianOAuthError::AtlassianOAuthError;
};

inline constexpr const char* ATLASSIAN_REDIRECT_PATH = "/callback";
inline constexpr std::string_view DEFAULT_AUTH_ROOT = "https://auth.atlassian.com";
inline constexpr std::string_view DEFAULT_API_ROOT = "https://api.atlassian.com";
// The API gateway's identifier, which 3LO authorize requests name.
inline constexpr std::string_view AUDIENCE = "api.atlassian.com";
inline constexpr std::chrono::milliseconds HTTP_TIMEOUT{30'000};
extern const std::vector<std::string> DEFAULT_SCOPES;

// Atlassian's authorization server and API gateway, without a trailing "/".
struct AtlassianEndpoints {
  std::string auth_root = std::string(DEFAULT_AUTH_ROOT);
  std::string api_root = std::string(DEFAULT_API_ROOT);
};

// From the section's `auth_root` and `api_root` (a fake's
// "http://127.0.0.1:PORT" in tests), else the defaults. Each must be https,
// or http on a loopback host, and name no path, query or user; otherwise
// ConfigurationError, since these addresses receive the secret and tokens.
AtlassianEndpoints atlassian_endpoints(const nlohmann::json& section);

struct AtlassianTokenRecord {
  std::string access_token;
  std::string refresh_token;
  std::string cloud_id;
  std::string site_url;
  std::string account_email;

  // The file's form: the five members in this order.
  nlohmann::ordered_json to_json() const;
};

// Chooses one of two or more site entries and returns it.
using SitePicker = std::function<nlohmann::json(const nlohmann::json& sites)>;

// `<auth_root>/authorize?` and the nine parameters in their fixed order,
// form-encoded (blanks as "+"). Empty scopes: DEFAULT_SCOPES.
std::string build_authorize_url(const std::string& client_id, const std::string& redirect_uri, const std::string& state,
                                const std::string& code_challenge, const std::vector<std::string>& scopes = {},
                                const std::string& auth_root = std::string(DEFAULT_AUTH_ROOT));

// Redeems the code; the token answer, which has a non-empty access_token.
nlohmann::json exchange_code(const std::string& client_id, const std::string& client_secret, const std::string& code,
                             const std::string& redirect_uri, const std::string& code_verifier,
                             const std::string& auth_root = std::string(DEFAULT_AUTH_ROOT));

// Lists the sites, picks one (the picker only for two or more entries),
// looks up the account's e-mail (best effort) and saves the record.
AtlassianTokenRecord resolve_resource_and_save(const std::filesystem::path& token_file,
                                               const std::string& access_token, const std::string& refresh_token,
                                               const SitePicker& pick_resource = {},
                                               const std::string& api_root = std::string(DEFAULT_API_ROOT));

struct InteractiveOptions {
  int port = ATLASSIAN_OAUTH_PORT;
  AtlassianEndpoints endpoints{};
  std::chrono::milliseconds timeout{180'000};
  UrlOpener open_browser{};  // empty: the installed opener
};

// The local browser sign-in; saves and returns the record. Runner failures
// become "Atlassian sign-in failed: <text>"; nothing is saved on any
// failure.
AtlassianTokenRecord authorize_interactive(const std::string& client_id, const std::string& client_secret,
                                           const std::filesystem::path& token_file,
                                           const std::vector<std::string>& scopes = {},
                                           const SitePicker& pick_resource = {},
                                           const InteractiveOptions& options = {});

// The refresh grant; the answer unexamined.
nlohmann::json refresh(const std::string& client_id, const std::string& client_secret,
                       const std::string& refresh_token,
                       const std::string& auth_root = std::string(DEFAULT_AUTH_ROOT));

// The stored mapping, keys unchecked. A missing file is an
// AtlassianOAuthError; an unreadable or unparsable one throws the
// platform's own error.
nlohmann::json load_token_file(const std::filesystem::path& token_file);
// Atomic and owner-only, under the file's guard, so a refresh in flight
// cannot overwrite a record a sign-in has just saved.
void save_token_file(const std::filesystem::path& token_file, const AtlassianTokenRecord& record);

// The record as the token file holds it.
std::string token_file_text(const AtlassianTokenRecord& record);

// The cause of a failed call for an error text: "HTTP <status>" and the
// service's own short error text when its body names one; never the body.
std::string http_failure_cause(int status, const std::string& body);

}  // namespace corvane::connectors::atlassian
