// Reading the organisation bundle's sections into records. Every value is
// checked where it is read, so a broken bundle fails with a sentence naming
// the key instead of surfacing later as a listener or forwarder that behaves
// differently from what the organisation configured.
#include "corvane/org/org_mode.hpp"

#include <openssl/err.h>
#include <openssl/http.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>

#include "corvane/text/canonical_json.hpp"
#include "corvane/errors.hpp"
#include "corvane/text/quoted_text.hpp"

namespace corvane {
namespace {

using nlohmann::json;

// These six ASCII characters are all that trimmed() strips; a non-breaking space or other Unicode
// blank stays in the value and counts as content.
constexpr std::string_view WHITESPACE = " \t\n\r\f\v";

// "org_config.json's "a"."b"", the form every message names a key in.
std::string key_name(std::initializer_list<std::string_view> keys) {
  // For {"server", "tls", "cert_file"} this yields org_config.json's "server"."tls"."cert_file";
  // the `first` flag keeps a dot from appearing before the first key.
  std::string out = "org_config.json's ";
  bool first = true;
  for (auto key : keys) {
    if (!first) out += '.';
    first = false;
    out += '"';
    out += key;
    out += '"';
  }
  return out;
}

// A value as a message shows it: text quoted, anything else as JSON.
std::string describe(const json& value) {
  if (value.is_string()) return quote_text(value.get_ref<const std::string&>());
  return dump_json(value);
}

// Returns a view into the caller's text, so the result must be used or copied while that text is
// alive. Text made only of whitespace gives an empty view, which callers treat like a missing
// value.
std::string_view trimmed(std::string_view text) {
  const auto begin = text.find_first_not_of(WHITESPACE);
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(WHITESPACE);
  return text.substr(begin, end - begin + 1);
}

// section() returns a reference, so its "nothing there" answer needs an object that outlives the
// call. The function-local static provides one, initialised once even when several threads arrive
// together.
const json& empty_object() {
  static const json EMPTY = json::object();
  return EMPTY;
}

// The named member when it is an object; anything else reads as empty.
const json& section(const json& parent, const std::string& key) {
  // The result is always an object, so sections can be chained: with no "server" at all, the
  // lookup of "tls" inside it still works, and each member() call on it then finds nothing and the
  // defaults apply. The reference points into `parent`, or at the shared empty object.
  if (!parent.is_object()) return empty_object();
  const auto it = parent.find(key);
  if (it == parent.end() || !it->is_object()) return empty_object();
  return *it;
}

// The member, or null when absent.
const json* member(const json& object, const std::string& key) {
  // The pointer refers into `object` and is valid only while that JSON stays alive and unmodified.
  // A key that is present with the value null gives a pointer to a JSON null, not nullptr, and the
  // readers below treat the two differently.
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A JSON integer, a float with a whole value, or text holding a whole number.
// A fractional value is refused rather than truncated: a port of 443.9
// silently becoming 443 is not what anyone wrote.
std::int64_t whole_number(const json* value, std::int64_t fallback, const std::string& key) {
  // Only an absent key takes the fallback. An explicit null matches none of the branches below and
  // is refused at the end.
  if (value == nullptr) return fallback;
  // Declared to return an integer so that each branch can write `return refuse()`, although it
  // always throws. It dereferences `value`, which is safe only after the null check above.
  const auto refuse = [&]() -> std::int64_t {
    throw InvalidValueError(key + " must be a whole number, got " + describe(*value));
  };
  if (value->is_number_integer()) {
    // is_number_integer() is also true for values stored as unsigned. Without this test
    // 9223372036854775808, one above the signed maximum, would turn negative in the conversion
    // below.
    if (value->is_number_unsigned() &&
        value->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return refuse();
    }
    return value->get<std::int64_t>();
  }
  if (value->is_number_float()) {
    // A float such as 443.0 passes and becomes 443, while 443.9 is refused. The range is tested
    // before the cast because converting an out-of-range double to an integer is undefined
    // behaviour; the lower bound, -2^63, does fit and is allowed.
    const double number = value->get<double>();
    // 2^63 itself does not fit, hence the strict bound.
    if (!std::isfinite(number) || std::trunc(number) != number || number < -9.2233720368547758e18 ||
        number >= 9.2233720368547758e18) {
      return refuse();
    }
    return static_cast<std::int64_t>(number);
  }
  if (value->is_string()) {
    std::string_view text = trimmed(value->get_ref<const std::string&>());
    // std::from_chars accepts a leading minus but not a leading plus, so the plus is dropped
    // first.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::int64_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // Requiring the parse to end at the last character refuses trailing text: " 443 " gives 443,
    // but "443abc" and the text "443.0" stop early and are refused. A number too large for 64 bits
    // comes back as an error code and is refused as well.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return refuse();
    return number;
  }
  return refuse();
}

// Reads the value through whole_number() and then narrows it. The check comes before the cast, so
// 2147483648 is reported as out of range instead of wrapping to a negative int.
int int_number(const json* value, int fallback, const std::string& key) {
  const std::int64_t number = whole_number(value, fallback, key);
  if (number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max()) {
    throw InvalidValueError(key + " is out of range, got " + describe(*value));
  }
  return static_cast<int>(number);
}

// A JSON number or text holding a finite decimal number.
double real_number(const json* value, double fallback, const std::string& key) {
  if (value == nullptr) return fallback;
  // NaN stands for "no usable number" throughout: a boolean, null, list or object leaves it
  // untouched, and the finiteness check at the end turns it into the error.
  double number = std::numeric_limits<double>::quiet_NaN();
  if (value->is_number()) {
    number = value->get<double>();
  } else if (value->is_string()) {
    std::string_view text = trimmed(value->get_ref<const std::string&>());
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // The general format takes both plain and exponent notation, so "2.5e2" reads as 250. It also
    // accepts "inf" and "nan", which the final check refuses.
    const auto [end, error] =
        std::from_chars(text.data(), text.data() + text.size(), number, std::chars_format::general);
    // A partial parse has already stored a value: "300s" leaves 300 in `number`. Resetting it to
    // NaN makes the final check refuse the text.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
      number = std::numeric_limits<double>::quiet_NaN();
    }
  }
  // "nan" compares false against every bound and would slip past the checks.
  if (!std::isfinite(number)) {
    throw InvalidValueError(key + " must be a number, got " + describe(*value));
  }
  return number;
}

// JSON booleans only: the text "false" reading as on is how a disabled
// setting gets switched on by accident.
bool flag(const json* value, bool fallback, const std::string& key) {
  if (value == nullptr) return fallback;
  // An explicit null is refused here too; only leaving the key out gives the fallback.
  if (!value->is_boolean()) {
    throw ConfigurationError(key + " must be true or false, got " + describe(*value));
  }
  return value->get<bool>();
}

// Text, or a number written as text; null counts as absent.
std::string text_of(const json& value, const std::string& key) {
  // Numbers are let through because an identifier made of digits is easily written without quotes.
  // Booleans, lists and objects reach the throw.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  if (value.is_number()) return dump_json(value);
  throw ConfigurationError(key + " must be text, got " + describe(value));
}

std::string text(const json* value, std::string_view fallback, const std::string& key) {
  // Null has to be caught here, because text_of() would turn it into an empty string and the
  // fallback would be lost: "bind_host": null gives the default host. An empty string in the
  // bundle is kept as it is and does not take the fallback.
  if (value == nullptr || value->is_null()) return std::string(fallback);
  return text_of(*value, key);
}

// One of the allowed words; absent gives the default.
std::string choice(const json* value, std::string_view fallback,
                   std::initializer_list<std::string_view> allowed, const std::string& message) {
  // Unlike text(), an explicit null is not treated as absent; it falls through to the throw, as
  // does any value that is not a string. The comparison is exact, so "Org" does not match "org".
  if (value == nullptr) return std::string(fallback);
  if (value->is_string()) {
    for (auto word : allowed) {
      if (value->get_ref<const std::string&>() == word) return std::string(word);
    }
  }
  throw ConfigurationError(message + describe(*value));
}

// Absent and null both give an empty list, but a single bare string is refused rather than wrapped
// in a list.
std::vector<std::string> text_list(const json* value, const std::string& key) {
  std::vector<std::string> out;
  if (value == nullptr || value->is_null()) return out;
  if (!value->is_array()) {
    throw ConfigurationError(key + " must be a list of text, got " + describe(*value));
  }
  for (const auto& element : *value) {
    // Checked before text_of() so that the message shows the whole list instead of the one bad
    // element. A null element passes and becomes an empty string, which callers that cannot use
    // one have to filter out.
    if (!element.is_string() && !element.is_number() && !element.is_null()) {
      throw ConfigurationError(key + " must be a list of text, got " + describe(*value));
    }
    out.push_back(text_of(element, key));
  }
  return out;
}

// Scheme "http" or "https" and a non-empty host, as a URL parser sees them.
bool is_absolute_http_url(const std::string& url) {
  // All seven pointers start as null so that the single cleanup loop at the end is correct whether
  // or not parsing succeeded; OPENSSL_free ignores null.
  char* scheme = nullptr;
  char* user = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  char* path = nullptr;
  char* query = nullptr;
  char* fragment = nullptr;
  int port_number = 0;
  const bool parsed =
      OSSL_parse_url(url.c_str(), &scheme, &user, &host, &port, &port_number, &path, &query, &fragment) == 1;
  bool ok = false;
  if (parsed) {
    std::string lower(scheme != nullptr ? scheme : "");
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ok = (lower == "http" || lower == "https") && host != nullptr && host[0] != '\0';
  } else {
    // A failed parse leaves entries in OpenSSL's per-thread error queue. Left there, they could be
    // mistaken for the cause of a later, unrelated OpenSSL failure on this thread.
    ERR_clear_error();
  }
  for (char* part : {scheme, user, host, port, path, query, fragment}) OPENSSL_free(part);
  return ok;
}

}  // namespace

std::string resolve_mode(const json& bundle) {
  // This check also keeps the lookup below on an object, which member() expects.
  if (!bundle.is_object()) return std::string(DEFAULT_MODE);
  return choice(member(bundle, "mode"), DEFAULT_MODE, {"local", "org"},
                key_name({"mode"}) + " must be \"local\" or \"org\", got ");
}

// Stores the values as given; the checks on the issuer URL and the port are made in
// from_org_config(), so code that builds a record directly must supply sound values itself.
ServerConfig::ServerConfig(std::string bind_host, int port, std::string issuer_url, std::string cert_file,
                           std::string key_file, std::vector<std::string> trusted_proxies)
    : bind_host_(std::move(bind_host)),
      port_(port),
      issuer_url_(std::move(issuer_url)),
      cert_file_(std::move(cert_file)),
      key_file_(std::move(key_file)),
      trusted_proxies_(std::move(trusted_proxies)) {}

ServerConfig ServerConfig::from_org_config(const json& bundle) {
  const json& server = section(bundle, "server");
  const json& tls = section(server, "tls");

  const std::string issuer_key = key_name({"server", "issuer_url"});
  // trimmed() returns a view into the temporary that text() produced; copying it into a
  // std::string within the same expression is what keeps it from dangling.
  const std::string issuer_url(trimmed(text(member(server, "issuer_url"), "", issuer_key)));
  // A missing key, null, an empty string and plain whitespace all arrive here as empty and get
  // this message; anything else has to pass the URL check next.
  if (issuer_url.empty()) throw ConfigurationError("org mode requires " + issuer_key);
  if (!is_absolute_http_url(issuer_url)) {
    throw ConfigurationError(issuer_key + " must be an absolute http(s) URL with a hostname, got " +
                             quote_text(issuer_url));
  }

  // C++ leaves the evaluation order of these arguments open, so when several values are wrong,
  // which one is reported first is not fixed.
  return ServerConfig(text(member(server, "bind_host"), DEFAULT_BIND_HOST, key_name({"server", "bind_host"})),
                      int_number(member(server, "port"), DEFAULT_PORT, key_name({"server", "port"})),
                      issuer_url,
                      text(member(tls, "cert_file"), "", key_name({"server", "tls", "cert_file"})),
                      text(member(tls, "key_file"), "", key_name({"server", "tls", "key_file"})),
                      text_list(member(server, "trusted_proxies"), key_name({"server", "trusted_proxies"})));
}

DownloadDeliveryConfig::DownloadDeliveryConfig(std::int64_t inline_max_bytes, double link_ttl_seconds,
                                               bool allow_disk_staging)
    : inline_max_bytes_(inline_max_bytes),
      link_ttl_seconds_(link_ttl_seconds),
      allow_disk_staging_(allow_disk_staging) {}

DownloadDeliveryConfig DownloadDeliveryConfig::from_org_config(const json& bundle) {
  const json& delivery = section(bundle, "download_delivery");

  const std::string inline_key = key_name({"download_delivery", "inline_max_bytes"});
  const std::int64_t inline_max_bytes =
      whole_number(member(delivery, "inline_max_bytes"), DEFAULT_INLINE_MAX_BYTES, inline_key);
  // Zero is a valid setting rather than an error: fits_inline() tests for it explicitly and then
  // answers false for every size.
  if (inline_max_bytes < 0) {
    throw ConfigurationError(inline_key +
                             " must be >= 0 (0 forces every download through a staged link), got " +
                             std::to_string(inline_max_bytes));
  }

  const std::string ttl_key = key_name({"download_delivery", "link_ttl_seconds"});
  const double link_ttl_seconds =
      real_number(member(delivery, "link_ttl_seconds"), DEFAULT_LINK_TTL_SECONDS, ttl_key);
  // Only positive lifetimes pass, fractions such as 0.5 included. NaN cannot reach this comparison
  // because real_number() has already refused it.
  if (link_ttl_seconds <= 0) {
    // Always with a decimal point (0.0, -5.0), however the bundle wrote it.
    throw ConfigurationError(ttl_key + " must be > 0, got " + dump_json(json(link_ttl_seconds)));
  }

  return DownloadDeliveryConfig(inline_max_bytes, link_ttl_seconds,
                                flag(member(delivery, "allow_disk_staging"), true,
                                     key_name({"download_delivery", "allow_disk_staging"})));
}

AuditForwardingConfig::AuditForwardingConfig(bool enabled, std::string kind, std::string syslog_host,
                                             int syslog_port, std::string syslog_protocol,
                                             std::string http_url, std::string http_bearer_token_env)
    : enabled_(enabled),
      kind_(std::move(kind)),
      syslog_host_(std::move(syslog_host)),
      syslog_port_(syslog_port),
      syslog_protocol_(std::move(syslog_protocol)),
      http_url_(std::move(http_url)),
      http_bearer_token_env_(std::move(http_bearer_token_env)) {}

// The two nested sections are read whatever `kind` says, so a wrongly typed syslog port stops
// start-up even when entries go over HTTP, and even when forwarding is off.
AuditForwardingConfig AuditForwardingConfig::from_org_config(const json& bundle) {
  const json& forwarding = section(bundle, "audit_forwarding");
  const json& syslog = section(forwarding, "syslog");
  const json& http = section(forwarding, "http");

  const bool enabled = flag(member(forwarding, "enabled"), false, key_name({"audit_forwarding", "enabled"}));
  // Both words are checked even when forwarding is off, so a typo cannot wait
  // for the day someone switches it on.
  std::string kind = choice(member(forwarding, "kind"), DEFAULT_AUDIT_FORWARDING_KIND, {"syslog", "http"},
                            key_name({"audit_forwarding", "kind"}) + " must be \"syslog\" or \"http\", got ");
  std::string protocol =
      choice(member(syslog, "protocol"), DEFAULT_SYSLOG_PROTOCOL, {"udp", "tcp"},
             key_name({"audit_forwarding", "syslog", "protocol"}) + " must be \"udp\" or \"tcp\", got ");

  const std::string url_key = key_name({"audit_forwarding", "http", "url"});
  std::string http_url = text(member(http, "url"), "", url_key);
  if (enabled && kind == "http" && !http_url.empty() && http_url.rfind("https://", 0) != 0) {
    throw ConfigurationError(url_key +
                             " must use https:// -- audit entries are sensitive, and this endpoint is "
                             "otherwise reached over plaintext HTTP.");
  }

  std::string syslog_host =
      text(member(syslog, "host"), "", key_name({"audit_forwarding", "syslog", "host"}));
  std::string token_env =
      text(member(http, "bearer_token_env"), "", key_name({"audit_forwarding", "http", "bearer_token_env"}));
  const int syslog_port = int_number(member(syslog, "port"), DEFAULT_SYSLOG_PORT,
                                     key_name({"audit_forwarding", "syslog", "port"}));

  return AuditForwardingConfig(enabled, std::move(kind), std::move(syslog_host), syslog_port,
                               std::move(protocol), std::move(http_url), std::move(token_env));
}

// Takes the lists as they are; the lower-casing and "@" stripping that allowed_domains() promises
// happen only in from_org_config().
AuthzPolicyConfig::AuthzPolicyConfig(std::vector<std::string> allowed_domains, std::string groups_claim,
                                     std::vector<std::string> required_groups)
    : allowed_domains_(std::move(allowed_domains)),
      groups_claim_(std::move(groups_claim)),
      required_groups_(std::move(required_groups)) {}

AuthzPolicyConfig AuthzPolicyConfig::from_org_config(const json& bundle) {
  const json& authz = section(bundle, "authz");

  std::vector<std::string> domains;
  for (const auto& entry :
       text_list(member(authz, "allowed_domains"), key_name({"authz", "allowed_domains"}))) {
    // Trimming comes first, because a leading space would hide the "@" from the stripping below: "
    // @Example.COM " becomes "example.com".
    std::string domain(trimmed(entry));
    for (auto& c : domain) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // For an entry made only of "@" signs, find_first_not_of() returns npos and erase() clears the
    // whole string, so the entry is dropped below like a blank one.
    domain.erase(0, domain.find_first_not_of('@'));
    if (!domain.empty()) domains.push_back(std::move(domain));
  }

  std::vector<std::string> groups;
  for (auto& group : text_list(member(authz, "required_groups"), key_name({"authz", "required_groups"}))) {
    // Empty entries, which include JSON nulls, are dropped. Group names are otherwise kept exactly
    // as written, with no trimming or lower-casing, unlike the domains.
    if (!group.empty()) groups.push_back(std::move(group));
  }

  std::string claim = text(member(authz, "groups_claim"), "", key_name({"authz", "groups_claim"}));
  // Tested after the empty entries are gone, so a list holding only blanks does not demand a claim
  // name. A claim name without any required groups is accepted.
  if (!groups.empty() && claim.empty()) {
    throw ConfigurationError(key_name({"authz", "required_groups"}) +
                             " is set but \"groups_claim\" is empty -- Corvane has no ID token claim to "
                             "read group membership from");
  }
  return AuthzPolicyConfig(std::move(domains), std::move(claim), std::move(groups));
}

}  // namespace corvane
