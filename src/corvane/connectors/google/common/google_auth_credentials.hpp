// The person's Google credentials and their file form: Google's
// authorized-user JSON ("token", "refresh_token", "token_uri", "client_id",
// "client_secret", "scopes", "expiry" in RFC 3339 UTC, "universe_domain",
// "account", and "granted_scopes" after a wider grant). Both writers (the installed-app sign-in and the org web
// sign-in) and the one reader go through this pair, so a file written by
// either is read back unchanged. Keys this code does not know are kept.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::connectors {

inline constexpr std::string_view GOOGLE_AUTH_URI = "https://accounts.google.com/o/oauth2/auth";
inline constexpr std::string_view GOOGLE_TOKEN_URI = "https://oauth2.googleapis.com/token";

// A token this close to its expiry counts as expired, so no request leaves
// with a token that dies on the way.
inline constexpr std::chrono::seconds TOKEN_EXPIRY_MARGIN{60};

struct GoogleCredentials {
  using TimePoint = std::chrono::system_clock::time_point;

  std::string token;          // access token; may be empty
  std::string refresh_token;  // empty when none was granted
  std::string token_uri = std::string(GOOGLE_TOKEN_URI);
  std::string client_id;
  std::string client_secret;
  std::vector<std::string> scopes;
  // What Google granted when it granted more than `scopes` (the web
  // sign-in); empty otherwise.
  std::vector<std::string> granted_scopes;
  std::optional<TimePoint> expiry;  // absent: never expires
  std::string universe_domain = "googleapis.com";
  std::string account;
  nlohmann::json extra = nlohmann::json::object();  // unknown keys, kept as read

  bool expired(TimePoint now) const;
  // An access token that has not expired.
  bool valid(TimePoint now) const { return !token.empty() && !expired(now); }

  // The file form; "refresh_token", "granted_scopes" and "expiry" only
  // when set.
  nlohmann::json to_json() const;
  std::string to_file_text() const;
  // Throws InvalidValueError with a sentence naming what is wrong.
  static GoogleCredentials from_json(const nlohmann::json& value);
  static GoogleCredentials from_file_text(std::string_view text);
};

// "2024-05-01T12:00:00Z" (whole seconds, UTC).
std::string format_rfc3339_utc(GoogleCredentials::TimePoint when);
// Accepts a fraction of a second and "Z", "+00:00" or any other offset.
// nullopt when the text is not such a time.
std::optional<GoogleCredentials::TimePoint> parse_rfc3339(std::string_view text);

// OAuth's space-separated scope list, and back.
std::string join_scopes(const std::vector<std::string>& scopes);
std::vector<std::string> split_scopes(const std::string& text);

// A token endpoint's answer ("access_token", "expires_in", "refresh_token",
// "scope") laid over `base`: a missing refresh token or scope keeps the
// base's, the expiry is `now` + expires_in. Throws InvalidValueError when
// the answer has no access token.
GoogleCredentials apply_token_response(GoogleCredentials base, const nlohmann::json& response,
                                       GoogleCredentials::TimePoint now);

}  // namespace corvane::connectors
