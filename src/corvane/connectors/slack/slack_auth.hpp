// Slack sign-in: the OAuth v2 user-token flow (no bot anywhere), the token
// record it yields and the owner-only file that keeps it. The person never
// sees or pastes a token; the app registration comes from the organisation
// bundle's `slack` section.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/connectors/loopback_sign_in.hpp"
#include "corvane/call/service_client_error.hpp"

namespace corvane::connectors {

// The one error of the Slack module, sign-in and client alike.
class SlackClientError : public ServiceClientError {
 public:
  using ServiceClientError::ServiceClientError;
};

// A Web API answer that reported failure (`ok` false, or no JSON answer at
// all). A transport failure is an HttpClientError instead.
class SlackApiError : public RuntimeError {
 public:
  SlackApiError(std::string text, nlohmann::json response)
      : RuntimeError(std::move(text)), response_(std::move(response)) {}
  const nlohmann::json& response() const { return response_; }

 private:
  nlohmann::json response_;
};

// "<error> (needed scope: <needed>)", the bare code, or the error's own text.
std::string describe_slack_error(const SlackApiError& error);

namespace slack {

inline constexpr const char* SLACK_REDIRECT_PATH = "/callback";
inline constexpr std::string_view DEFAULT_SLACK_ROOT = "https://slack.com";
extern const std::vector<std::string> DEFAULT_USER_SCOPES;

// The Slack root from the section's `api_root` (a fake's
// "http://127.0.0.1:PORT" in tests), else DEFAULT_SLACK_ROOT. It must be
// https, or http on a loopback host, and name no path, query or user;
// otherwise ConfigurationError. Returned without a trailing "/".
std::string slack_api_root(const nlohmann::json& slack_section);

// One Web API method at `<root>/api/<method>` as a form POST, with the
// bearer token when given. Within a tool call an HTTP 429 is sent again
// under the HTTP client's retry policy (after the delay its Retry-After
// names, at most three times, never past the call's time); the fourth is an
// answer like any other. Returns the answer; throws SlackApiError when it
// is not ok, HttpClientError when nothing came back, ServiceBusyError for a
// pause longer than the call may wait.
nlohmann::json call_web_api(const std::string& root, const std::string& method,
                            const std::vector<std::pair<std::string, std::string>>& fields,
                            const std::string& token = {});

struct SlackTokenRecord {
  std::string access_token;
  std::string user_id;
  std::string team_id;
  std::string team_name;
  std::string email;

  // The file's form: the five members in this order.
  nlohmann::ordered_json to_json() const;
};

// `<root>/oauth/v2/authorize?client_id=..&user_scope=..&redirect_uri=..&state=..`;
// no bot scope, no PKCE challenge. Empty or absent scopes: the defaults.
std::string build_authorize_url(const std::string& client_id, const std::string& redirect_uri, const std::string& state,
                                const std::optional<std::vector<std::string>>& user_scopes = std::nullopt,
                                const std::string& root = std::string(DEFAULT_SLACK_ROOT));

// Redeems the code at oauth.v2.access and looks up the person's e-mail;
// the record is not saved. Throws SlackClientError (or HttpClientError for
// a transport failure).
SlackTokenRecord exchange_code(const std::string& client_id, const std::string& client_secret, const std::string& code,
                               const std::string& redirect_uri,
                               const std::string& root = std::string(DEFAULT_SLACK_ROOT));

// Writes the record owner-only through the atomic writer.
void save_token_record(const std::filesystem::path& token_file, const SlackTokenRecord& record);

struct InteractiveOptions {
  int port = SLACK_OAUTH_PORT;
  std::string root = std::string(DEFAULT_SLACK_ROOT);
  std::chrono::milliseconds timeout{180'000};
  UrlOpener open_browser{};  // empty: the installed opener
};

// The local browser sign-in; saves and returns the record. Runner failures
// become "Slack sign-in failed: <text>"; nothing is saved on any failure.
SlackTokenRecord authorize_interactive(const std::string& client_id, const std::string& client_secret,
                                       const std::filesystem::path& token_file,
                                       const std::optional<std::vector<std::string>>& user_scopes = std::nullopt,
                                       const InteractiveOptions& options = {});

// The saved record as JSON, unvalidated. A missing file is a
// SlackClientError; a file that is not JSON throws the parser's error.
nlohmann::json load_token_file(const std::filesystem::path& token_file);

// The section's `user_scopes` as a list: nullopt when absent or null;
// InvalidValueError when it is not a list of strings.
std::optional<std::vector<std::string>> user_scopes_from(const std::optional<nlohmann::json>& value);

}  // namespace slack
}  // namespace corvane::connectors
