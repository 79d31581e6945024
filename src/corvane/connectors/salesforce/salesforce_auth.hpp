// Salesforce sign-in: the OAuth 2.0 web-server flow with PKCE against the
// organisation's connected app (the bundle's `salesforce` section), run
// through the loopback runner on port 53683 with the redirect host
// "localhost" (the only plain-HTTP callback host Salesforce accepts), and
// the person's token record file. No user name, password or security token
// is ever entered.
//
// Tokens, the consumer secret and token answers never appear in an error
// text or a log line.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/connectors/loopback_sign_in.hpp"
#include "corvane/connectors/salesforce/salesforce_records.hpp"
#include "corvane/net/http_client.hpp"

namespace corvane::connectors::salesforce {

inline constexpr const char* SALESFORCE_REDIRECT_PATH = "/callback";
inline constexpr std::string_view DEFAULT_LOGIN_URL = "https://login.salesforce.com";
inline constexpr std::string_view DEFAULT_SCOPES = "api refresh_token";
inline constexpr std::chrono::milliseconds TOKEN_TIMEOUT{30'000};

// The login endpoint without trailing "/"; DEFAULT_LOGIN_URL when empty.
std::string login_endpoint(std::string_view login_url);

// "<login endpoint>/services/oauth2/authorize?" and the form-encoded query:
// response_type, client_id, redirect_uri, state, scope (api+refresh_token),
// code_challenge, code_challenge_method.
std::string build_authorize_url(const std::string& consumer_key, const std::string& redirect_uri,
                                const std::string& state, const std::string& code_challenge,
                                std::string_view login_url = DEFAULT_LOGIN_URL);

// Redeems the code; the token record {access_token, refresh_token,
// instance_url}, not yet saved. Throws SalesforceClientError.
nlohmann::ordered_json exchange_code(const std::string& consumer_key, const std::string& consumer_secret,
                                     const std::string& code, const std::string& redirect_uri,
                                     const std::string& code_verifier, std::string_view login_url = DEFAULT_LOGIN_URL,
                                     const HttpClientOptions& http = {});

// Atomic and owner-only, through the file's guard (token_file_guard.hpp).
void save_token_file(const std::filesystem::path& token_file, const nlohmann::ordered_json& record);
// The stored record, or the newer one a refused write keeps in memory. A
// missing file is SalesforceClientError "No
// Salesforce token found at '<file>'. ..."; an unparsable one throws the
// JSON reader's error.
nlohmann::json load_token_file(const std::filesystem::path& token_file);

struct InteractiveOptions {
  int port = SALESFORCE_OAUTH_PORT;
  std::chrono::milliseconds timeout{180'000};
  UrlOpener open_browser{};  // empty: the installed opener
  HttpClientOptions http{};
};

// The local browser sign-in; saves and returns the record. Runner failures
// become "Salesforce sign-in failed: <text>"; the exchange's own failure
// passes unchanged; nothing is saved on any failure.
nlohmann::ordered_json authorize_interactive(const std::string& consumer_key, const std::string& consumer_secret,
                                             const std::filesystem::path& token_file,
                                             std::string_view login_url = DEFAULT_LOGIN_URL,
                                             const InteractiveOptions& options = {});

// The refresh grant: the token answer, or none after logging the warning
// "Salesforce token refresh failed: <cause>". An answer refused for nesting
// too deep is thrown (a RuntimeError wrapping it), so the call says why.
std::optional<nlohmann::json> refresh_grant(const std::string& consumer_key, const std::string& consumer_secret,
                                            const std::string& refresh_token, std::string_view login_url,
                                            const HttpClientOptions& http = {});

}  // namespace corvane::connectors::salesforce
