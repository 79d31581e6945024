// Percent-encoding, form bodies and the address checks behind every token a
// service client sends. URLs are taken apart by libcurl's own parser, the
// one that will later send to them, so a check and the request agree on
// the host.
#include "corvane/net/url_text.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace corvane {

std::string percent_encode(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += HEX[byte >> 4];
      out += HEX[byte & 0x0F];
    }
  }
  return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [key, value] : fields) {
    if (!out.empty()) out += '&';
    out += percent_encode(key) + "=" + percent_encode(value);
  }
  return out;
}

std::string form_query(const std::vector<std::pair<std::string, std::string>>& fields) {
  const std::string query = form_encode(fields);
  // form_encode escapes "+" itself, so every "%20" is a blank. Copied piece
  // by piece: GCC 12 warns falsely at -O2 on a shrinking replace.
  std::string spaced;
  for (std::size_t from = 0;;) {
    const std::size_t at = query.find("%20", from);
    spaced.append(query, from, at == std::string::npos ? std::string::npos : at - from);
    if (at == std::string::npos) break;
    spaced += '+';
    from = at + 3;
  }
  return spaced;
}

bool is_loopback_host(std::string host) {
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  if (host == "localhost") return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr v6{};
    return ::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
  }
  in_addr v4{};
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

std::optional<UrlParts> parse_url(std::string_view text) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url || text.empty() || text.find_first_of(" \t\r\n") != std::string_view::npos) return std::nullopt;
  if (curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which) {
    char* value = nullptr;
    std::string out;
    if (curl_url_get(url.get(), which, &value, 0) == CURLUE_OK && value != nullptr) out = value;
    curl_free(value);
    return out;
  };
  UrlParts parsed{part(CURLUPART_SCHEME), part(CURLUPART_HOST),     part(CURLUPART_PORT),
                  part(CURLUPART_USER),   part(CURLUPART_PASSWORD), part(CURLUPART_PATH),
                  part(CURLUPART_QUERY),  part(CURLUPART_FRAGMENT)};
  for (std::string* part : {&parsed.scheme, &parsed.host}) {
    std::transform(part->begin(), part->end(), part->begin(), [](unsigned char c) { return std::tolower(c); });
  }
  if (parsed.host.empty()) return std::nullopt;
  return parsed;
}

bool is_secure_scheme(const UrlParts& url) {
  return url.scheme == "https" || (url.scheme == "http" && is_loopback_host(url.host));
}

bool is_token_safe_url(std::string_view url) {
  const auto parsed = parse_url(url);
  return parsed && parsed->user.empty() && is_secure_scheme(*parsed);
}

}  // namespace corvane
