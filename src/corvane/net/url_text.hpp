// URL text every service client shares: a value percent-encoded for a path
// segment or a query, form bodies and authorization-page queries, and the
// check that an address may carry a token or a client secret. Nothing here
// knows a service.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

// `text` with every byte but the unreserved ones (letters, digits, "-._~")
// percent-encoded, "/" included, so it stays one path segment (or one query
// key or value) whatever a caller put in it.
std::string percent_encode(std::string_view text);

// application/x-www-form-urlencoded body of the pairs.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);
// The same as a URL query, blanks written as "+" as authorization pages expect.
std::string form_query(const std::vector<std::pair<std::string, std::string>>& fields);

// An absolute URL's parts, scheme and host in lower case.
struct UrlParts {
  std::string scheme, host, port, user, password, path, query, fragment;
};
// Nullopt for text that is not an absolute URL with a host, or that holds
// blanks or line breaks.
std::optional<UrlParts> parse_url(std::string_view text);

// "localhost", 127.0.0.0/8 or [::1].
bool is_loopback_host(std::string host);

// https, or http to a loopback host: the only ways a secret may travel.
bool is_secure_scheme(const UrlParts& url);

// Whether the address may carry a token: https, or http to a loopback host,
// with no user in it.
bool is_token_safe_url(std::string_view url);

}  // namespace corvane
