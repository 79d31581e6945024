// The Apps Script builder: the client on the bundle's Google registration and
// the person's token file, checked with one call before the connector is
// published, so a missing or revoked sign-in shows on the settings page
// rather than on the first tool call.
#include "corvane/daemon/apps_script_builders.hpp"

#include <memory>

#include "corvane/connectors/google/apps_script/apps_script_client.hpp"
#include "corvane/connectors/google/apps_script/apps_script_connector.hpp"
#include "corvane/connectors/google/common/google_api.hpp"
#include "corvane/daemon/connector_building.hpp"
#include "corvane/daemon/sign_in_runs.hpp"
#include "corvane/logging/logging.hpp"

namespace corvane::daemon {

namespace fs = std::filesystem;
using connectors::AppsScriptClient;
using nlohmann::json;

namespace {

std::shared_ptr<AppsScriptClient> make_client(const json& client_config, const fs::path& token_file) {
  const json section =
      client_config.is_object() && client_config.contains("installed") ? client_config["installed"] : json::object();
  // google_api_root refuses a root that could leak the token.
  return std::make_shared<AppsScriptClient>(
      client_config, token_file, connectors::google_api_root(section, AppsScriptClient::DEFAULT_API_ROOT));
}

std::shared_ptr<Connector> build_apps_script(const ConnectorBuildContext& context) {
  auto client = make_client(context.google_config, token_file_path("apps_script"));
  const std::string address = client->check_connection();
  auto connector = std::make_shared<connectors::AppsScriptConnector>(client);
  // No my_email: identity rules never match Apps Script calls.
  connector->set_attributes({.my_email = "",
                             .download_mode = context.download_mode,
                             .download_config = context.download_config,
                             .download_base_url = context.download_base_url});
  get_logger("corvane.daemon")->info("Apps Script connector ready for {}", address);
  return connector;
}

}  // namespace

void register_apps_script_builders() {
  register_connector_builder("apps_script", build_apps_script);
  register_google_sign_in("apps_script", [](const json& client_config, const fs::path& token_file) {
    return GoogleSignIn{[client_config, token_file] {
      auto client = make_client(client_config, token_file);
      client->authorize_interactive();
      return client->check_connection();
    }};
  });
}

}  // namespace corvane::daemon
