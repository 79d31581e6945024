// Turns the settings, the organisation bundle and the token files into the
// current principal's live connectors, recording why each enabled connector
// that could not be built is missing. Service connectors register their
// builders here; a connector without a builder is reported, never faked.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/connector_model/connector.hpp"
#include "corvane/org/org_mode.hpp"

namespace corvane::daemon {

// Build order.
inline constexpr std::array<std::string_view, 11> CONNECTOR_NAMES = {
    "gmail", "drive", "calendar", "contacts", "tasks", "apps_script",
    "slack", "salesforce", "jira", "confluence", "telegram"};

// Connector or grant name to its token file, relative to the principal's
// storage root ("atlassian" is shared by Jira and Confluence).
extern const std::map<std::string, std::string, std::less<>> TOKEN_FILES;
// TOKEN_FILES[name] resolved for the current principal. Throws
// LookupFailureError for an unknown name.
std::filesystem::path token_file_path(std::string_view name);

// Whether this start serves the settings page that the clients' "Use
// Authenticate…" texts point to: local mode with web.settings.enabled on
// (org mode words its own way in, so it counts as served).
bool settings_page_served(const nlohmann::ordered_json& settings, const nlohmann::json& org_config);

// Connector name to "not_authenticated", "no_org_config" or a client-safe
// sentence; only enabled connectors that were not built appear.
using FailureMap = std::map<std::string, std::string>;

struct BuiltConnectors {
  std::vector<std::shared_ptr<Connector>> connectors;  // in build order
  FailureMap failures;
};

// What one connector is built from.
struct ConnectorBuildContext {
  const nlohmann::ordered_json& settings;
  const nlohmann::json& org_config;
  nlohmann::json google_config;  // {"installed": {...}} or empty
  std::string download_mode;     // "local" or "org"
  std::optional<DownloadDeliveryConfig> download_config;
  std::string download_base_url;  // org issuer without trailing "/", else empty
  std::optional<nlohmann::json> atlassian_record;
  nlohmann::json atlassian_config;  // the bundle's section overlaid with the record
};
// Builds one connector around its client (token file from token_file_path),
// checks the connection, sets the connector's fields, logs its ready line
// ("Gmail connector ready for <address>", "Slack connector ready for
// workspace '<name>'", "Jira connector ready: <info>", ...) and returns it.
// Called only once the bundle holds the service's registration (and, for
// Jira and Confluence, an Atlassian record). Every exception it throws but a
// ConfigurationError (a settings value it cannot use) is recorded as that
// connector's failure; the other connectors are still built.
using ConnectorBuilder = std::function<std::shared_ptr<Connector>(const ConnectorBuildContext&)>;

// Process-wide; a later registration for a name replaces the earlier one.
void register_connector_builder(std::string name, ConnectorBuilder builder);
// Tests only: forgets every registration.
void clear_connector_builders();

// For the current principal. Every connector's failure is logged as
// "<Label> connector disabled: <error>" and recorded in the failure map;
// only a settings error (ConfigurationError naming the key) throws.
BuiltConnectors build_connectors(const nlohmann::ordered_json& settings, const nlohmann::json& org_config);

std::string classify_connector_failure(const std::exception_ptr& failure);
nlohmann::json google_client_config(const nlohmann::json& org_config);

// A connector with directory caches worth filling before the first call.
class CacheWarming {
 public:
  virtual ~CacheWarming() = default;
  // Run on a background thread of its own.
  virtual void warm_on_thread() {}
  // Run on the web server's loop (a client bound to the serving loop).
  virtual bool warms_on_loop() const { return false; }
  virtual void warm_on_loop() {}
};
// Starts the warm-up of every connector that implements CacheWarming and
// returns at once; each thread is named "<connector>-cache-warm" (cut to the
// kernel's 15 bytes).
void warm_connector_caches(const std::vector<std::shared_ptr<Connector>>& connectors,
                           boost::asio::any_io_executor loop);

// The organisation bundle (empty without one), verified and pinned. Throws
// ConfigurationError with the refusal texts, and DataFileStalledError when
// the bundle or its pinned key gives nothing for the stall limit.
nlohmann::json load_org_config();

// Org mode: the current principal's settings, made live for that principal;
// the privacy filter and detector come from `install_wide_config` when given.
nlohmann::ordered_json load_principal_settings(const nlohmann::ordered_json* install_wide_config);

}  // namespace corvane::daemon
