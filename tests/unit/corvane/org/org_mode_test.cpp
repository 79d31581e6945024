// Tests of the mode and the organisation records: every refusal text is
// compared whole, since it reaches the console and the settings page as is.
#include "corvane/org/org_mode.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "corvane/errors.hpp"

namespace corvane {
namespace {

using nlohmann::json;

// ConfigurationError is itself an InvalidValueError, so checking for the base type could not tell
// the two apart. The tests record which one was thrown and compare it along with the text.
enum class Kind { Configuration, PlainInvalidValue };

// Runs `build` and returns the refusal's text and whether it was a
// ConfigurationError; fails the test when nothing, or something else, is thrown.
std::pair<std::string, Kind> refusal_of(const std::function<void()>& build) {
  // The more specific handler has to come first. In the other order the InvalidValueError handler
  // would take every ConfigurationError too, and each refusal would be reported as
  // PlainInvalidValue. Exceptions of other types pass through to the test framework, which fails
  // the test.
  try {
    build();
  } catch (const ConfigurationError& e) {
    // The text is copied into a std::string here, because the pointer from what() does not outlive
    // the exception.
    return {e.what(), Kind::Configuration};
  } catch (const InvalidValueError& e) {
    return {e.what(), Kind::PlainInvalidValue};
  }
  ADD_FAILURE() << "no InvalidValueError was thrown";
  // Reached only after the failure has been recorded. The empty text matches no expected message,
  // so the caller's comparison fails as well and its trace names the row.
  return {"", Kind::Configuration};
}

TEST(OrgMode, ResolveMode) {
  // Bundles are kept as JSON text, so a row shows exactly what the configuration would contain,
  // including the difference between an absent key and an explicit null.
  struct Case {
    std::string bundle;
    std::string expected;
  };
  // An absent "mode" falls back to local, but an explicit null is among the refused rows: leaving
  // the key out is a choice, while a null value is a mistake worth reporting.
  const std::vector<Case> accepted = {
      {"null", "local"},  // no bundle at all
      {"{}", "local"},
      {R"({"mode": "local"})", "local"},
      {R"({"mode": "org"})", "org"},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.bundle);
    EXPECT_EQ(resolve_mode(json::parse(c.bundle)), c.expected);
  }
  EXPECT_EQ(DEFAULT_MODE, "local");

  // The value follows this prefix in a readable form. Text stands in single quotes, or in double
  // quotes if it contains a single one; a line break appears as the two characters backslash and
  // n; numbers, flags and null appear as in JSON. The first two rows also show that the mode is
  // neither trimmed nor matched regardless of case.
  const std::string prefix = R"(org_config.json's "mode" must be "local" or "org", got )";
  const std::vector<Case> refused = {
      {R"({"mode": "ORG"})", "'ORG'"},
      {R"({"mode": " org"})", "' org'"},
      {R"({"mode": 5})", "5"},
      {R"({"mode": true})", "true"},
      {R"({"mode": null})", "null"},
      {R"({"mode": "it's"})", R"("it's")"},
      {R"({"mode": "a\nb"})", R"('a\nb')"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.bundle);
    // Parsing happens inside the lambda too, but a typing error in a row cannot pass for a
    // refusal: the parser's exception is neither of the two types refusal_of catches.
    const auto [message, kind] = refusal_of([&] { resolve_mode(json::parse(c.bundle)); });
    EXPECT_EQ(message, prefix + c.expected);
    EXPECT_EQ(kind, Kind::Configuration);
  }
}

// Every refusal of every record, by bundle text.
TEST(OrgMode, RefusalTexts) {
  // These wrappers drop the result and give the four factories one signature, so that a single
  // table can drive them all.
  const auto server = [](const json& b) { ServerConfig::from_org_config(b); };
  const auto delivery = [](const json& b) { DownloadDeliveryConfig::from_org_config(b); };
  const auto forwarding = [](const json& b) { AuditForwardingConfig::from_org_config(b); };
  const auto authz = [](const json& b) { AuthzPolicyConfig::from_org_config(b); };
  struct Case {
    std::string name;
    std::function<void(const json&)> build;
    std::string bundle;
    std::string expected;
    // The default suits most rows. PlainInvalidValue is for numbers that cannot be read or do not
    // fit their type. A number that is readable but breaks a rule of the record, such as a
    // negative limit or a zero lifetime, is a ConfigurationError, and so is a wrong type where
    // text, a list or a flag is expected.
    Kind kind = Kind::Configuration;
  };
  // Used wherever no usable issuer exists: the section is absent or not an object, or the value is
  // absent, null or only white space.
  const std::string missing_issuer = R"(org mode requires org_config.json's "server"."issuer_url")";
  // The value is quoted after trimming, so the ftp row's surrounding spaces do not show up. A
  // number is read as text first, which is why 5 appears as '5' in quotes. A bare host name with a
  // port is refused as well, since it is not an absolute http(s) address.
  const std::string bad_issuer =
      R"(org_config.json's "server"."issuer_url" must be an absolute http(s) URL with a hostname, got )";
  // The parsed number follows, not the input: the text " -20 " is reported as -20 without quotes.
  const std::string inline_prefix =
      R"(org_config.json's "download_delivery"."inline_max_bytes" must be >= 0 (0 forces every download through a staged link), got )";
  // The lifetime is a floating-point value and is printed as one, so 0 is reported as 0.0 and -5
  // as -5.0.
  const std::string ttl_prefix = R"(org_config.json's "download_delivery"."link_ttl_seconds" must be > 0, got )";
  // Applies only when forwarding is enabled and its kind is "http"; the AuditForwardingConfig test
  // shows the two cases where a plaintext address is let through.
  const std::string https_only =
      R"(org_config.json's "audit_forwarding"."http"."url" must use https:// -- audit entries are sensitive, and this endpoint is otherwise reached over plaintext HTTP.)";
  const std::string groups_without_claim =
      R"(org_config.json's "authz"."required_groups" is set but "groups_claim" is empty -- Corvane has no ID token claim to read group membership from)";
  // A valid issuer for the rows about other server fields. The issuer is required, so without it
  // those rows would get the missing-issuer text instead of the one they test.
  const std::string issuer = R"("issuer_url": "https://corvane.example.com")";

  // Two port rows look alike but fail at different steps. 99999999999 can be read as a whole
  // number and is then found too large for a port, so it is "out of range". The text with twenty
  // digits does not even fit 64 bits and is "not a whole number". In audit forwarding, an unknown
  // kind or protocol is refused even while disabled, so a typing error shows up before somebody
  // turns the feature on.
  const std::vector<Case> cases = {
      {"no bundle", server, "{}", missing_issuer},
      {"no issuer", server, R"({"server": {"port": 8443}})", missing_issuer},
      {"blank issuer", server, R"({"server": {"issuer_url": "  \t "}})", missing_issuer},
      {"null issuer", server, R"({"server": {"issuer_url": null}})", missing_issuer},
      {"server is a list", server, R"({"server": [{"issuer_url": "https://x.example"}]})", missing_issuer},
      {"bare host name", server, R"({"server": {"issuer_url": "corvane.example.com"}})",
       bad_issuer + "'corvane.example.com'"},
      {"host and port", server, R"({"server": {"issuer_url": "corvane.example.com:8443"}})",
       bad_issuer + "'corvane.example.com:8443'"},
      {"ftp", server, R"({"server": {"issuer_url": " ftp://corvane.example.com "}})",
       bad_issuer + "'ftp://corvane.example.com'"},
      {"no host", server, R"({"server": {"issuer_url": "https://"}})", bad_issuer + "'https://'"},
      {"no host with port", server, R"({"server": {"issuer_url": "http://:8443/"}})",
       bad_issuer + "'http://:8443/'"},
      {"number", server, R"({"server": {"issuer_url": 5}})", bad_issuer + "'5'"},
      {"port text", server, R"({"server": {)" + issuer + R"(, "port": "https"}})",
       R"(org_config.json's "server"."port" must be a whole number, got 'https')", Kind::PlainInvalidValue},
      {"port fraction", server, R"({"server": {)" + issuer + R"(, "port": 8443.5}})",
       R"(org_config.json's "server"."port" must be a whole number, got 8443.5)", Kind::PlainInvalidValue},
      {"port decimal text", server, R"({"server": {)" + issuer + R"(, "port": "8443.0"}})",
       R"(org_config.json's "server"."port" must be a whole number, got '8443.0')", Kind::PlainInvalidValue},
      {"port flag", server, R"({"server": {)" + issuer + R"(, "port": true}})",
       R"(org_config.json's "server"."port" must be a whole number, got true)", Kind::PlainInvalidValue},
      {"port null", server, R"({"server": {)" + issuer + R"(, "port": null}})",
       R"(org_config.json's "server"."port" must be a whole number, got null)", Kind::PlainInvalidValue},
      {"port huge", server, R"({"server": {)" + issuer + R"(, "port": 99999999999}})",
       R"(org_config.json's "server"."port" is out of range, got 99999999999)", Kind::PlainInvalidValue},
      {"port beyond int64", server, R"({"server": {)" + issuer + R"(, "port": "99999999999999999999"}})",
       R"(org_config.json's "server"."port" must be a whole number, got '99999999999999999999')",
       Kind::PlainInvalidValue},
      {"bind host list", server, R"({"server": {)" + issuer + R"(, "bind_host": ["a"]}})",
       R"(org_config.json's "server"."bind_host" must be text, got ["a"])"},
      {"proxies not a list", server, R"({"server": {)" + issuer + R"(, "trusted_proxies": "10.0.0.1"}})",
       R"(org_config.json's "server"."trusted_proxies" must be a list of text, got '10.0.0.1')"},

      {"negative inline limit", delivery, R"({"download_delivery": {"inline_max_bytes": -1}})",
       inline_prefix + "-1"},
      {"negative inline limit as text", delivery, R"({"download_delivery": {"inline_max_bytes": " -20 "}})",
       inline_prefix + "-20"},
      {"inline limit text", delivery, R"({"download_delivery": {"inline_max_bytes": "8MB"}})",
       R"(org_config.json's "download_delivery"."inline_max_bytes" must be a whole number, got '8MB')",
       Kind::PlainInvalidValue},
      {"zero ttl", delivery, R"({"download_delivery": {"link_ttl_seconds": 0}})", ttl_prefix + "0.0"},
      {"zero ttl as text", delivery, R"({"download_delivery": {"link_ttl_seconds": "0"}})", ttl_prefix + "0.0"},
      {"negative ttl", delivery, R"({"download_delivery": {"link_ttl_seconds": -5}})", ttl_prefix + "-5.0"},
      {"negative fractional ttl", delivery, R"({"download_delivery": {"link_ttl_seconds": -0.25}})",
       ttl_prefix + "-0.25"},
      {"ttl text", delivery, R"({"download_delivery": {"link_ttl_seconds": "soon"}})",
       R"(org_config.json's "download_delivery"."link_ttl_seconds" must be a number, got 'soon')",
       Kind::PlainInvalidValue},
      {"ttl nan", delivery, R"({"download_delivery": {"link_ttl_seconds": "nan"}})",
       R"(org_config.json's "download_delivery"."link_ttl_seconds" must be a number, got 'nan')",
       Kind::PlainInvalidValue},
      {"ttl infinite", delivery, R"({"download_delivery": {"link_ttl_seconds": "inf"}})",
       R"(org_config.json's "download_delivery"."link_ttl_seconds" must be a number, got 'inf')",
       Kind::PlainInvalidValue},
      {"staging as text", delivery, R"({"download_delivery": {"allow_disk_staging": "false"}})",
       R"(org_config.json's "download_delivery"."allow_disk_staging" must be true or false, got 'false')"},
      {"staging as zero", delivery, R"({"download_delivery": {"allow_disk_staging": 0}})",
       R"(org_config.json's "download_delivery"."allow_disk_staging" must be true or false, got 0)"},

      {"enabled as text", forwarding, R"({"audit_forwarding": {"enabled": "false"}})",
       R"(org_config.json's "audit_forwarding"."enabled" must be true or false, got 'false')"},
      {"enabled as one", forwarding, R"({"audit_forwarding": {"enabled": 1}})",
       R"(org_config.json's "audit_forwarding"."enabled" must be true or false, got 1)"},
      {"enabled null", forwarding, R"({"audit_forwarding": {"enabled": null}})",
       R"(org_config.json's "audit_forwarding"."enabled" must be true or false, got null)"},
      {"unknown kind while disabled", forwarding, R"({"audit_forwarding": {"enabled": false, "kind": "kafka"}})",
       R"(org_config.json's "audit_forwarding"."kind" must be "syslog" or "http", got 'kafka')"},
      {"kind in capitals", forwarding, R"({"audit_forwarding": {"kind": "HTTP"}})",
       R"(org_config.json's "audit_forwarding"."kind" must be "syslog" or "http", got 'HTTP')"},
      {"unknown protocol while disabled", forwarding,
       R"({"audit_forwarding": {"enabled": false, "syslog": {"protocol": "quic"}}})",
       R"(org_config.json's "audit_forwarding"."syslog"."protocol" must be "udp" or "tcp", got 'quic')"},
      {"plaintext url when enabled", forwarding,
       R"({"audit_forwarding": {"enabled": true, "kind": "http", "http": {"url": "http://logs.example/in"}}})",
       https_only},
      {"syslog port text", forwarding, R"({"audit_forwarding": {"syslog": {"port": "syslog"}}})",
       R"(org_config.json's "audit_forwarding"."syslog"."port" must be a whole number, got 'syslog')",
       Kind::PlainInvalidValue},

      {"groups without claim", authz, R"({"authz": {"required_groups": ["staff"]}})", groups_without_claim},
      {"groups with empty claim", authz, R"({"authz": {"required_groups": ["staff"], "groups_claim": ""}})",
       groups_without_claim},
      {"domain list holds a flag", authz, R"({"authz": {"allowed_domains": ["example.com", true]}})",
       R"(org_config.json's "authz"."allowed_domains" must be a list of text, got ["example.com", true])"},
      {"groups not a list", authz, R"({"authz": {"required_groups": {"staff": 1}, "groups_claim": "groups"}})",
       R"(org_config.json's "authz"."required_groups" must be a list of text, got {"staff": 1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsed outside refusal_of, so that only the factory's own exceptions can count as the
    // refusal.
    const json bundle = json::parse(c.bundle);
    const auto [message, kind] = refusal_of([&] { c.build(bundle); });
    EXPECT_EQ(message, c.expected);
    // Checked apart from the text, because a message can be right while the exception has the
    // wrong type for callers that catch only ConfigurationError.
    EXPECT_EQ(kind, c.kind);
  }
}

TEST(OrgMode, ServerConfigReadsSection) {
  // The issuer is written with spaces and a JSON line break around it, and the port as text. The
  // first is trimmed but keeps its path; the second is converted to a number.
  const auto config = ServerConfig::from_org_config(json::parse(R"({
    "server": {"issuer_url": "  https://corvane.example.com/base \n", "bind_host": "0.0.0.0", "port": "8443",
               "tls": {"cert_file": "/etc/corvane/cert.pem", "key_file": "/etc/corvane/key.pem"},
               "trusted_proxies": ["10.0.0.1", "10.0.0.2"]}})"));
  EXPECT_EQ(config.issuer_url(), "https://corvane.example.com/base");
  EXPECT_EQ(config.bind_host(), "0.0.0.0");
  EXPECT_EQ(config.port(), 8443);
  EXPECT_EQ(config.cert_file(), "/etc/corvane/cert.pem");
  EXPECT_EQ(config.key_file(), "/etc/corvane/key.pem");
  EXPECT_TRUE(config.tls_configured());
  EXPECT_EQ(config.trusted_proxies(), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));

  // The scheme is recognised in capitals and kept as written, and a bracketed IPv6 address counts
  // as a host name. A "tls" entry that is text instead of an object is treated as absent, not
  // refused.
  const auto defaults = ServerConfig::from_org_config(
      json::parse(R"({"server": {"issuer_url": "HTTP://[::1]:9000", "tls": "cert.pem"}})"));
  EXPECT_EQ(defaults.issuer_url(), "HTTP://[::1]:9000");
  EXPECT_EQ(defaults.bind_host(), DEFAULT_BIND_HOST);
  EXPECT_EQ(defaults.port(), DEFAULT_PORT);
  EXPECT_FALSE(defaults.tls_configured());
  EXPECT_TRUE(defaults.trusted_proxies().empty());

  const auto cert_only = ServerConfig::from_org_config(json::parse(
      R"({"server": {"issuer_url": "https://a.example", "tls": {"cert_file": "c.pem"}, "trusted_proxies": []}})"));
  // TLS needs both files; a certificate without its key does not count as configured.
  EXPECT_FALSE(cert_only.tls_configured());
  EXPECT_TRUE(cert_only.trusted_proxies().empty());
}

// Whole numbers come as JSON integers, floats with a whole value, or text
// holding one; anything fractional is refused rather than truncated.
TEST(OrgMode, WholeNumberForms) {
  struct Case {
    std::string port;
    int expected;
  };
  // Each entry is pasted into the bundle as it stands, so it also decides the JSON type: 8443.0 is
  // a float, while the entries with inner quotes are text. Spaces around the digits and a leading
  // plus sign are tolerated in text, and 0 is a valid port here.
  const std::vector<Case> cases = {
      {"8443", 8443}, {"8443.0", 8443}, {R"("8443")", 8443}, {R"(" 8443 ")", 8443},
      {R"("+8443")", 8443}, {"0", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    const auto config = ServerConfig::from_org_config(
        json::parse(R"({"server": {"issuer_url": "https://a.example", "port": )" + c.port + "}}"));
    EXPECT_EQ(config.port(), c.expected);
  }
  // Text must be plain decimal digits with an optional sign, so hexadecimal, exponents and inner
  // spaces are refused. The bare 1e300 has no fraction, but it is far too large to convert to an
  // integer, so the size must be checked before the conversion.
  for (const std::string refused : {R"("")", R"("0x10")", R"("1e3")", R"("12 34")", "1e300", "[]", "{}"}) {
    SCOPED_TRACE(refused);
    const json bundle =
        json::parse(R"({"server": {"issuer_url": "https://a.example", "port": )" + refused + "}}");
    const auto [message, kind] = refusal_of([&] { ServerConfig::from_org_config(bundle); });
    EXPECT_EQ(kind, Kind::PlainInvalidValue);
    // Only the field's name is looked for, because this test is about which forms are refused;
    // RefusalTexts compares the full wording.
    EXPECT_NE(message.find(R"("server"."port")"), std::string::npos) << message;
  }
}

TEST(OrgMode, DownloadDeliveryConfig) {
  const auto defaults = DownloadDeliveryConfig::from_org_config(json::object());
  EXPECT_EQ(defaults.inline_max_bytes(), DEFAULT_INLINE_MAX_BYTES);
  EXPECT_EQ(defaults.link_ttl_seconds(), DEFAULT_LINK_TTL_SECONDS);
  EXPECT_TRUE(defaults.allow_disk_staging());
  // The limit is inclusive: 8,000,000 bytes still go inline and one byte more does not. These
  // literals also pin the default itself, which the comparison with the constant above cannot do.
  EXPECT_TRUE(defaults.fits_inline(0));
  EXPECT_TRUE(defaults.fits_inline(8000000));
  EXPECT_FALSE(defaults.fits_inline(8000001));

  // A section of the wrong type is treated as absent and gives the defaults, unlike a wrong type
  // inside the section, which is refused.
  const auto not_object = DownloadDeliveryConfig::from_org_config(json::parse(R"({"download_delivery": "off"})"));
  EXPECT_EQ(not_object.inline_max_bytes(), DEFAULT_INLINE_MAX_BYTES);

  // A limit of 0 stages everything, even an empty file.
  const auto staged = DownloadDeliveryConfig::from_org_config(json::parse(
      R"({"download_delivery": {"inline_max_bytes": 0, "link_ttl_seconds": "1.5", "allow_disk_staging": false}})"));
  EXPECT_EQ(staged.inline_max_bytes(), 0);
  // This is what makes 0 a special case: a plain "size <= limit" would let an empty file through,
  // because 0 <= 0 holds.
  EXPECT_FALSE(staged.fits_inline(0));
  EXPECT_FALSE(staged.fits_inline(1));
  // The lifetime may be given as text and may have a fraction. Comparing exactly works because 1.5
  // has an exact binary form.
  EXPECT_EQ(staged.link_ttl_seconds(), 1.5);
  EXPECT_FALSE(staged.allow_disk_staging());

  const auto small = DownloadDeliveryConfig::from_org_config(
      json::parse(R"({"download_delivery": {"inline_max_bytes": "10", "link_ttl_seconds": 60}})"));
  // With a limit of 10, given as text, 10 bytes fit and 11 do not, so the inclusive bound holds
  // for configured values as well as for the default.
  EXPECT_TRUE(small.fits_inline(10));
  EXPECT_FALSE(small.fits_inline(11));
  EXPECT_EQ(small.link_ttl_seconds(), 60.0);
}

TEST(OrgMode, AuditForwardingConfig) {
  // Without a section, forwarding is off but the record is still complete, with a valid kind, port
  // and protocol; the destinations stay empty.
  const auto defaults = AuditForwardingConfig::from_org_config(json::object());
  EXPECT_FALSE(defaults.enabled());
  EXPECT_EQ(defaults.kind(), "syslog");
  EXPECT_EQ(defaults.syslog_port(), DEFAULT_SYSLOG_PORT);
  EXPECT_EQ(defaults.syslog_protocol(), "tcp");
  EXPECT_EQ(defaults.syslog_host(), "");
  EXPECT_EQ(defaults.http_url(), "");

  // Disabled, a plaintext URL is only stored; nothing is sent.
  const auto disabled = AuditForwardingConfig::from_org_config(json::parse(
      R"({"audit_forwarding": {"enabled": false, "kind": "http", "http": {"url": "http://logs.example/in"}}})"));
  EXPECT_FALSE(disabled.enabled());
  // The address must come back unchanged, so that a disabled setting is not lost or altered. The
  // same address with "enabled" set to true is refused in RefusalTexts.
  EXPECT_EQ(disabled.http_url(), "http://logs.example/in");

  const auto http = AuditForwardingConfig::from_org_config(json::parse(R"({"audit_forwarding": {
      "enabled": true, "kind": "http",
      "http": {"url": "https://logs.example/in", "bearer_token_env": "CORVANE_AUDIT_TOKEN"}}})"));
  EXPECT_TRUE(http.enabled());
  EXPECT_EQ(http.kind(), "http");
  EXPECT_EQ(http.http_url(), "https://logs.example/in");
  // The record holds the name of the environment variable, not the token, so the secret itself
  // never has to stand in the bundle.
  EXPECT_EQ(http.http_bearer_token_env(), "CORVANE_AUDIT_TOKEN");

  // No kind is given, so the default "syslog" applies. The plaintext address in the "http" part is
  // therefore not used and not refused, even though forwarding is enabled.
  const auto syslog = AuditForwardingConfig::from_org_config(json::parse(R"({"audit_forwarding": {
      "enabled": true, "http": {"url": "http://unused.example"},
      "syslog": {"host": "collector.example", "port": "514", "protocol": "udp"}}})"));
  EXPECT_EQ(syslog.kind(), "syslog");
  EXPECT_EQ(syslog.syslog_host(), "collector.example");
  EXPECT_EQ(syslog.syslog_port(), 514);
  EXPECT_EQ(syslog.syslog_protocol(), "udp");

  // Enabled but incomplete is for the sender to report.
  const auto incomplete =
      AuditForwardingConfig::from_org_config(json::parse(R"({"audit_forwarding": {"enabled": true, "kind": "http",
      "syslog": "collector.example", "http": []}})"));
  // Both subsections have the wrong type and read as empty. The https rule must let an empty
  // address pass, otherwise this bundle would be refused at load time.
  EXPECT_TRUE(incomplete.enabled());
  EXPECT_EQ(incomplete.http_url(), "");
  EXPECT_EQ(incomplete.syslog_host(), "");
}

TEST(OrgMode, AuthzPolicyConfig) {
  // A list in place of the section counts as no policy at all, and a policy that is not enabled
  // admits everyone.
  const auto none = AuthzPolicyConfig::from_org_config(json::parse(R"({"authz": ["a"]})"));
  EXPECT_FALSE(none.enabled());

  // Five entries go in and one comes out. The first is trimmed, loses its leading "@" signs and is
  // lowercased, which check_authz_policy relies on when it compares domains. Entries that are
  // blank, null or a lone "@" are dropped, since an empty domain must not become an allowed one.
  const auto domains = AuthzPolicyConfig::from_org_config(
      json::parse(R"({"authz": {"allowed_domains": ["  @@Example.COM ", "", "  ", null, "@"]}})"));
  EXPECT_EQ(domains.allowed_domains(), std::vector<std::string>{"example.com"});
  EXPECT_TRUE(domains.enabled());

  const auto claim_only = AuthzPolicyConfig::from_org_config(json::parse(R"({"authz": {"groups_claim": "groups"}})"));
  EXPECT_EQ(claim_only.groups_claim(), "groups");
  // A claim name only says where to look for groups. Without required groups or allowed domains
  // there is nothing to enforce, so the policy stays off.
  EXPECT_FALSE(claim_only.enabled());

  // A number in a list is taken as its text, so 42 becomes "42", and the empty entry disappears. A
  // flag is treated more strictly: RefusalTexts has a row in which one makes the whole list
  // invalid.
  const auto groups = AuthzPolicyConfig::from_org_config(
      json::parse(R"({"authz": {"required_groups": ["staff", "", 42], "groups_claim": "roles"}})"));
  EXPECT_EQ(groups.required_groups(), (std::vector<std::string>{"staff", "42"}));
  EXPECT_TRUE(groups.enabled());

  // Only empty entries: nothing is required, so no claim is needed.
  const auto empty_groups = AuthzPolicyConfig::from_org_config(json::parse(R"({"authz": {"required_groups": [""]}})"));
  EXPECT_FALSE(empty_groups.enabled());
}

}  // namespace
}  // namespace corvane
