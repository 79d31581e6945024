// The one reading of an MCP client's redirect URI. Registration checks it,
// the consent page names its destination and the final redirect is built
// from it, all through the same parsed value, so no two parsers can
// disagree on where a code goes.
//
// The reading is strict where a browser and a URI library could differ: the
// authority ends at "/", "?", "#" or the end and must be read whole; user
// information, backslashes, percent-encoding or non-ASCII in the host, and
// host names that a browser would read as numbers are refused. Pure
// functions over strings.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::web {

inline constexpr std::size_t MAX_REDIRECT_URI_BYTES = 1024;

struct RedirectUri {
  std::string uri;     // as registered
  std::string scheme;  // lower case
  std::string host;    // lower case; empty for a private-use scheme
  std::string port;    // as written; empty when none
  bool private_use = false;

  // Where the browser goes, as it reads it: "https://host[:port]", or for a
  // native app's private-use scheme that scheme followed by ":".
  std::string label() const;
  // The URI with `params` appended to its query (existing ones stay).
  std::string with_params(const std::vector<std::pair<std::string, std::string>>& params) const;
};

// The reading of `uri`; throws OAuthError invalid_redirect_uri naming why a
// code may not be sent there: not absolute, a fragment, an authority read
// two ways, user information, http to a host other than exactly
// 127.0.0.1, [::1] or localhost, or a scheme that is neither https nor a
// reverse-domain private-use scheme.
RedirectUri parse_redirect_uri(std::string_view uri);

}  // namespace corvane::web
