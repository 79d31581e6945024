// Hosts through Boost.URL; a scheme-less name is read up to its path, as a
// service that fetches it would. Bare links follow what chat services link:
// a scheme, "www.", or a name under a listed top-level domain, so "notes.txt"
// stays text while "evil.example.com/c?d=1" becomes a link that is unfurled.
#include "corvane/connectors/outward_links.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>

#include "corvane/policy/public_suffix.hpp"

namespace corvane::connectors {
namespace {

bool starts_with_scheme(std::string_view lower) {
  for (std::string_view scheme : {"http://", "https://", "ftp://"}) {
    if (lower.starts_with(scheme) && lower.size() > scheme.size()) return true;
  }
  return false;
}

// The authority of a scheme-less address: up to its path, query or
// fragment.
std::string_view bare_authority(std::string_view address) {
  const std::size_t end = address.find_first_of("/?#");
  return address.substr(0, end);
}

std::string host_of_authority(std::string_view authority) {
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    return ascii_lower(authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return ascii_lower(authority.substr(0, authority.find(':')));
}

bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// "name.tld" with every label made of letters, digits and hyphens, and a
// listed top-level domain last.
bool is_linked_name(std::string_view host) {
  if (host.find('.') == std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= host.size()) {
    const std::size_t dot = std::min(host.find('.', start), host.size());
    const std::string_view label = host.substr(start, dot - start);
    if (label.empty() || !std::all_of(label.begin(), label.end(), is_label_char)) return false;
    if (dot == host.size()) return policy::is_listed_top_level_domain(label);
    start = dot + 1;
  }
  return false;
}

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool splits_words(char c) { return is_space(static_cast<unsigned char>(c)) || c == '<' || c == '>' || c == '"' || c == '`'; }

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string address_host(std::string_view address) {
  const std::string lower = ascii_lower(address.substr(0, std::min<std::size_t>(address.size(), 16)));
  if (lower.find("://") != std::string::npos) {
    if (const auto parsed = boost::urls::parse_uri(address)) return ascii_lower(parsed->host_address());
    // Not a whole URL (a space in its path): the authority still names the
    // host the service reaches.
    const std::size_t start = address.find("://") + 3;
    return host_of_authority(bare_authority(address.substr(start)));
  }
  const std::string host = host_of_authority(bare_authority(address));
  return host.find('.') != std::string::npos && is_linked_name(host) ? host : std::string();
}

bool ends_in_host(std::string_view address) {
  const std::size_t scheme = address.find("://");
  const std::string_view rest = scheme == std::string_view::npos ? address : address.substr(scheme + 3);
  return rest.find_first_of("/?#") == std::string_view::npos;
}

std::vector<std::string> bare_links(std::string_view text) {
  std::vector<std::string> links;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && splits_words(text[at])) ++at;
    std::size_t end = at;
    while (end < text.size() && !splits_words(text[end])) ++end;
    std::string_view word = text.substr(at, end - at);
    at = end;
    while (!word.empty() && std::string_view("([{'*_~").find(word.front()) != std::string_view::npos) {
      word.remove_prefix(1);
    }
    while (!word.empty() && std::string_view(".,;:!?)]}'*_~").find(word.back()) != std::string_view::npos) {
      word.remove_suffix(1);
    }
    if (word.empty()) continue;
    const std::string lower = ascii_lower(word);
    bool linked = starts_with_scheme(lower);
    if (!linked && lower.find("://") == std::string::npos) {
      const std::string_view authority = bare_authority(word);
      // A mail address is linked for mail, not fetched.
      if (authority.find('@') == std::string_view::npos) {
        linked = (lower.starts_with("www.") && lower.size() > 4) || is_linked_name(host_of_authority(authority));
      }
    }
    if (linked && std::find(links.begin(), links.end(), word) == links.end()) links.emplace_back(word);
  }
  return links;
}

std::string link_line(std::string_view shown, std::string_view target) {
  if (shown.empty() || shown == target) return std::string(target);
  return "\"" + std::string(shown) + "\" goes to " + std::string(target);
}

}  // namespace corvane::connectors
