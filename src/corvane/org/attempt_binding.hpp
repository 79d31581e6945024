// Binds one browser round trip (a sign-in, an MCP client's authorization, a
// service connection, a step-up) to the browser that began it. The start
// hands that browser a short-lived cookie holding a random value and keeps
// only the value's SHA-256 with the attempt; the provider's return, and any
// later step of the same attempt, is refused unless the browser presents the
// value again. A link to the provider opened in another browser reaches
// nothing: that browser never held the cookie.
//
// Each attempt has its own cookie, named after its state, so attempts a
// browser runs side by side never overwrite each other. The cookie is
// HttpOnly, SameSite=Lax (a provider's top-level redirect still carries it),
// Secure on an https origin, and sent only to the /oauth paths where the
// returns land. Pure functions over strings; the routes read and set the
// header fields themselves.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane {

inline constexpr std::string_view ATTEMPT_COOKIE_PREFIX = "cv_attempt_";
inline constexpr std::string_view ATTEMPT_COOKIE_PATH = "/oauth";

struct AttemptBinding {
  std::string cookie_name;   // from the attempt's state
  std::string cookie_value;  // for the browser only, never kept
  std::string digest;        // kept with the attempt
};

// A fresh binding for the attempt filed under `state`.
AttemptBinding bind_attempt(std::string_view state);

// The name of the cookie of the attempt filed under `state`.
std::string attempt_cookie_name(std::string_view state);

// Whether `presented` is the value whose digest is `digest`, compared in
// constant time; false for none, an empty value or an empty digest.
bool attempt_cookie_matches(const std::optional<std::string>& presented, std::string_view digest);

// The Set-Cookie value handing the browser the binding for `lifetime_seconds`.
std::string attempt_set_cookie(const AttemptBinding& binding, int lifetime_seconds, bool secure);

// The Set-Cookie value that removes the cookie of the attempt under `state`.
std::string attempt_clear_cookie(std::string_view state, bool secure);

// Whether `origin` (a base URL) is served over https: its cookies are Secure.
bool is_https_origin(std::string_view origin);

}  // namespace corvane
