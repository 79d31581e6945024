// The install's mode and the immutable records built from the organisation
// bundle's "server", "download_delivery", "audit_forwarding" and "authz"
// sections. A section that is absent or not an object gives the defaults; a
// value that cannot be right throws ConfigurationError (a value that is no
// number at all, a plain InvalidValueError), so a broken bundle stops the
// daemon instead of falling back to local mode. Reading the file and
// checking its signature happen elsewhere.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

inline constexpr std::string_view DEFAULT_MODE = "local";

// Every top-level key some part of the daemon reads from a bundle. The
// settings page installs an object holding one of them, the same file the
// daemon reads from org/org_config.json; "version" is read by nothing but
// was long required by the page, so a bundle made for it still installs.
inline constexpr std::array<std::string_view, 16> BUNDLE_KEYS = {
    "mode",  "server",    "download_delivery", "audit_forwarding",    "authz",   "signature",
    "signing_public_key", "google",            "slack",               "salesforce", "atlassian",
    "rooms", "unattended_sessions", "step_up",  "idp",                 "version"};

// "local" or "org" from the bundle's "mode" ("local" when absent or when the
// bundle is not an object); any other value throws ConfigurationError.
std::string resolve_mode(const nlohmann::json& bundle);

inline constexpr std::string_view DEFAULT_BIND_HOST = "localhost";
inline constexpr int DEFAULT_PORT = 8765;

// Org mode's listener.
class ServerConfig {
 public:
  ServerConfig() = default;
  ServerConfig(std::string bind_host, int port, std::string issuer_url, std::string cert_file,
               std::string key_file, std::vector<std::string> trusted_proxies);

  // Requires an absolute http(s) "issuer_url" with a host name.
  static ServerConfig from_org_config(const nlohmann::json& bundle);

  const std::string& bind_host() const { return bind_host_; }
  int port() const { return port_; }
  const std::string& issuer_url() const { return issuer_url_; }
  const std::string& cert_file() const { return cert_file_; }
  const std::string& key_file() const { return key_file_; }
  const std::vector<std::string>& trusted_proxies() const { return trusted_proxies_; }

  // Both the certificate and the key file are named.
  bool tls_configured() const { return !cert_file_.empty() && !key_file_.empty(); }

 private:
  std::string bind_host_{DEFAULT_BIND_HOST};
  int port_ = DEFAULT_PORT;
  std::string issuer_url_;
  std::string cert_file_;
  std::string key_file_;
  std::vector<std::string> trusted_proxies_;
};

inline constexpr std::int64_t DEFAULT_INLINE_MAX_BYTES = 8000000;
inline constexpr double DEFAULT_LINK_TTL_SECONDS = 300.0;

// How org-mode downloads reach a person with no shell on the server.
class DownloadDeliveryConfig {
 public:
  DownloadDeliveryConfig() = default;
  DownloadDeliveryConfig(std::int64_t inline_max_bytes, double link_ttl_seconds, bool allow_disk_staging);

  static DownloadDeliveryConfig from_org_config(const nlohmann::json& bundle);

  std::int64_t inline_max_bytes() const { return inline_max_bytes_; }
  double link_ttl_seconds() const { return link_ttl_seconds_; }
  bool allow_disk_staging() const { return allow_disk_staging_; }

  // True when a download of `size` bytes goes back inline; with a limit of 0
  // every download, even an empty one, goes through a staged link.
  bool fits_inline(std::int64_t size) const { return inline_max_bytes_ > 0 && size <= inline_max_bytes_; }

 private:
  std::int64_t inline_max_bytes_ = DEFAULT_INLINE_MAX_BYTES;
  double link_ttl_seconds_ = DEFAULT_LINK_TTL_SECONDS;
  bool allow_disk_staging_ = true;
};

inline constexpr std::string_view DEFAULT_AUDIT_FORWARDING_KIND = "syslog";
inline constexpr int DEFAULT_SYSLOG_PORT = 6514;
inline constexpr std::string_view DEFAULT_SYSLOG_PROTOCOL = "tcp";

// Where a copy of the audit log is forwarded in org mode. A disabled section
// may be incomplete; building the sender reports a missing host or URL.
class AuditForwardingConfig {
 public:
  AuditForwardingConfig() = default;
  AuditForwardingConfig(bool enabled, std::string kind, std::string syslog_host, int syslog_port,
                        std::string syslog_protocol, std::string http_url, std::string http_bearer_token_env);

  static AuditForwardingConfig from_org_config(const nlohmann::json& bundle);

  bool enabled() const { return enabled_; }
  const std::string& kind() const { return kind_; }
  const std::string& syslog_host() const { return syslog_host_; }
  int syslog_port() const { return syslog_port_; }
  const std::string& syslog_protocol() const { return syslog_protocol_; }
  const std::string& http_url() const { return http_url_; }
  // The name of the environment variable holding the bearer token; the token
  // itself is never in the bundle.
  const std::string& http_bearer_token_env() const { return http_bearer_token_env_; }

 private:
  bool enabled_ = false;
  std::string kind_{DEFAULT_AUDIT_FORWARDING_KIND};
  std::string syslog_host_;
  int syslog_port_ = DEFAULT_SYSLOG_PORT;
  std::string syslog_protocol_{DEFAULT_SYSLOG_PROTOCOL};
  std::string http_url_;
  std::string http_bearer_token_env_;
};

// The admission list applied after the identity provider's sign-in.
class AuthzPolicyConfig {
 public:
  AuthzPolicyConfig() = default;
  AuthzPolicyConfig(std::vector<std::string> allowed_domains, std::string groups_claim,
                    std::vector<std::string> required_groups);

  static AuthzPolicyConfig from_org_config(const nlohmann::json& bundle);

  // Lower case, without leading "@".
  const std::vector<std::string>& allowed_domains() const { return allowed_domains_; }
  const std::string& groups_claim() const { return groups_claim_; }
  const std::vector<std::string>& required_groups() const { return required_groups_; }

  // False admits every person the identity provider signs in.
  bool enabled() const { return !allowed_domains_.empty() || !required_groups_.empty(); }

 private:
  std::vector<std::string> allowed_domains_;
  std::string groups_claim_;
  std::vector<std::string> required_groups_;
};

}  // namespace corvane
