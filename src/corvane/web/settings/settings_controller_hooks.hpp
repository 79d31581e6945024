// What the settings controller needs from outside the web library: the
// daemon's connector building, bundle loading, logging set-up and shutdown,
// and the services' interactive sign-ins. The daemon fills these in; tests
// fill in fakes. An empty hook means "not available in this build".
//
// Every sign-in hook runs on a short-lived job thread and may block for as
// long as the person takes in the browser; a failure is any exception, whose
// text reaches the settings page.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "corvane/connector_model/connector_host.hpp"
#include "corvane/errors.hpp"

namespace corvane::policy {
class ResourceNameClient;
}

namespace corvane::web {

// One rebuild: the built connectors in build order, and for each enabled
// connector that could not be built, why.
struct ConnectorBuild {
  ConnectorList connectors;
  std::map<std::string, std::string> failures;
};

struct SlackSignIn {
  std::string client_id;
  std::string client_secret;
  std::filesystem::path token_file;
  std::optional<nlohmann::json> user_scopes;  // absent when the section has none
};

struct SalesforceSignIn {
  std::string consumer_key;
  std::string consumer_secret;
  std::filesystem::path token_file;
  std::string login_url;
};

// Answers one of the sites it was given (the bundle's site records).
using AtlassianSitePicker = std::function<nlohmann::json(const nlohmann::json& sites)>;

struct AtlassianSignIn {
  std::string client_id;
  std::string client_secret;
  std::filesystem::path token_file;
  AtlassianSitePicker pick_site;
};

// The application id and hash that identify this program to Telegram.
struct TelegramAppCredentials {
  std::int64_t api_id = 0;
  std::string api_hash;
};

// From CORVANE_TELEGRAM_API_ID and CORVANE_TELEGRAM_API_HASH only; none
// when either is unset or empty, or the id is not a positive integer. No
// credentials are ever built into the program.
std::optional<TelegramAppCredentials> telegram_app_credentials();

// What the code and password steps throw when the sign-in they continue is
// no longer open (left idle, or replaced): the dialog starts again at the
// phone number with this text.
class TelegramSignInClosedError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// sign_in's answer: the account's display name, or that the account needs
// its two-step verification password first.
struct TelegramSignInResult {
  bool needs_password = false;
  std::string display_name;
};

struct SettingsControllerHooks {
  // The daemon's connector build for (settings, organisation bundle).
  std::function<ConnectorBuild(const nlohmann::ordered_json& settings, const nlohmann::json& org_config)>
      build_connectors;
  // The verified organisation bundle, empty without one; throws
  // ConfigurationError for a broken one. Empty hook: no bundle.
  std::function<nlohmann::json()> load_org_config;
  std::function<void(const nlohmann::ordered_json& settings)> setup_logging;
  std::function<void()> request_shutdown;
  // The live client through which a built connector names resources; none
  // when it has no such client.
  std::function<std::shared_ptr<policy::ResourceNameClient>(const std::shared_ptr<Connector>& connector)>
      name_client_for;

  // Google: builds the connector's client from client_config ({"installed":
  // the bundle's google section}) and its token file, runs the browser
  // sign-in, then the connection check, and answers the check's text.
  std::function<std::string(const std::string& connector, const nlohmann::json& client_config,
                            const std::filesystem::path& token_file)>
      google_sign_in;
  std::function<void(const SlackSignIn&)> slack_sign_in;
  std::function<void(const SalesforceSignIn&)> salesforce_sign_in;
  std::function<void(const AtlassianSignIn&)> atlassian_sign_in;

  // The Telegram steps; each opens its own short-lived event loop on the
  // calling thread, so the Telegram library never runs on the web server's.
  // send_code answers the phone code hash.
  std::function<std::string(const std::string& phone, const std::filesystem::path& session_file,
                            const TelegramAppCredentials& app)>
      telegram_send_code;
  std::function<TelegramSignInResult(const std::string& phone, const std::string& code,
                                     const std::string& phone_code_hash, const std::filesystem::path& session_file,
                                     const TelegramAppCredentials& app)>
      telegram_sign_in;
  // Answers the display name.
  std::function<std::string(const std::string& password, const std::filesystem::path& session_file,
                            const TelegramAppCredentials& app)>
      telegram_sign_in_2fa;
};

}  // namespace corvane::web
