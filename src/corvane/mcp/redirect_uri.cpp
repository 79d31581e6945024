// A redirect URI read once, strictly.
#include "corvane/mcp/redirect_uri.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cctype>

#include "corvane/mcp/oauth_errors.hpp"

namespace corvane::web {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// A browser reads a host whose last label is a number as an IPv4 address
// ("127.1", "0x7f.1", "2130706433"), and a URI library as a name.
bool ends_in_a_number(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  const auto dot = host.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (all_digits(last)) return true;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
}

bool is_default_port(std::string_view scheme, std::string_view port) {
  return (scheme == "http" && port == "80") || (scheme == "https" && port == "443");
}

}  // namespace

std::string RedirectUri::label() const {
  if (private_use) return scheme + ":";
  std::string out = scheme + "://" + host;
  if (!port.empty() && !is_default_port(scheme, port)) out += ":" + port;
  return out;
}

std::string RedirectUri::with_params(const std::vector<std::pair<std::string, std::string>>& params) const {
  boost::urls::url url(uri);
  for (const auto& [name, value] : params) url.params().append({name, value});
  return std::string(url.buffer());
}

RedirectUri parse_redirect_uri(std::string_view uri) {
  const auto refuse = [uri](std::string_view why) -> void {
    throw OAuthError("invalid_redirect_uri", "redirect URI '" + std::string(uri) + "' " + std::string(why));
  };
  if (uri.size() > MAX_REDIRECT_URI_BYTES) {
    throw OAuthError("invalid_redirect_uri",
                     "a redirect URI is longer than " + std::to_string(MAX_REDIRECT_URI_BYTES) + " bytes");
  }
  // Browsers drop tabs and line breaks and read "\" as "/": only visible
  // ASCII other than the backslash is read the same way by both.
  if (std::any_of(uri.begin(), uri.end(), [](unsigned char c) { return c <= 0x20 || c >= 0x7F || c == '\\'; })) {
    refuse("holds a space, a control character, a backslash or non-ASCII text");
  }
  // RFC 6749 3.1.2: absolute, and so without a fragment.
  if (uri.find('#') != std::string_view::npos) refuse("carries a fragment");
  const auto parsed = boost::urls::parse_absolute_uri(uri);
  if (!parsed) refuse("is not an absolute URI");

  RedirectUri out;
  out.uri = std::string(uri);
  out.scheme = lower(parsed->scheme());
  // The authority as a browser delimits it: everything up to the first "/",
  // "?" or end. The library must have read exactly that, or the two
  // disagree on the host ("http://127.0.0.1.evil.example/").
  std::string_view rest = uri.substr(parsed->scheme().size() + 1);
  const bool has_slashes = rest.substr(0, 2) == "//";
  if (has_slashes != parsed->has_authority()) refuse("is read two ways");
  if (has_slashes) {
    rest.remove_prefix(2);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
    const std::string_view read = parsed->encoded_authority();
    if (authority != read) refuse("has an authority that is read two ways");
    if (authority.find('@') != std::string_view::npos) refuse("carries user information");
  }

  const bool web = out.scheme == "https" || out.scheme == "http";
  if (!web) {
    // A native app's private-use scheme is reverse-domain, so holds a dot;
    // javascript:, data:, file: and the like do not.
    if (out.scheme.find('.') == std::string::npos) {
      refuse("must use https, http on a loopback host, or a native app's reverse-domain scheme");
    }
    out.private_use = true;
    return out;
  }
  if (!parsed->has_authority() || parsed->encoded_host().empty()) refuse("names no host");
  out.host = lower(parsed->encoded_host());
  out.port = std::string(parsed->port());
  if (parsed->host_type() == boost::urls::host_type::name) {
    if (!std::all_of(out.host.begin(), out.host.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '.'; })) {
      refuse("has a host name of other than letters, digits, dots and hyphens");
    }
    if (ends_in_a_number(out.host)) refuse("has a host name a browser reads as an address");
  } else if (parsed->host_type() != boost::urls::host_type::ipv4 &&
             parsed->host_type() != boost::urls::host_type::ipv6) {
    refuse("has a host that is neither a name nor an IP address");
  }
  // Plain http only to this machine's loopback, where no one else listens.
  if (out.scheme == "http" && out.host != "127.0.0.1" && out.host != "[::1]" && out.host != "localhost") {
    refuse("uses plain http to a host other than 127.0.0.1, [::1] or localhost");
  }
  return out;
}

}  // namespace corvane::web
