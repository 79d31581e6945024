// The Salesforce connector's builder and sign-in. The client's
// configuration merges the token record over the bundle section, the
// record's keys winning, and keeps the token file for refreshed tokens.
#include "corvane/daemon/salesforce_builders.hpp"

#include <nlohmann/json.hpp>

#include "corvane/connectors/salesforce/salesforce_auth.hpp"
#include "corvane/connectors/salesforce/salesforce_client.hpp"
#include "corvane/connectors/salesforce/salesforce_connector.hpp"
#include "corvane/daemon/connector_building.hpp"
#include "corvane/daemon/settings_wiring.hpp"
#include "corvane/daemon/sign_in_runs.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/policy/resource_names.hpp"

namespace corvane::daemon {

using nlohmann::json;

namespace {

// Ties Salesforce into the daemon through three registrations: a connector builder, a source of
// name clients and a browser sign-in. The sign-in hands the request's token file to the
// authorization call. The builder later loads a record from the daemon's own token path, merges it
// into the settings, checks the connection and wraps the client in a connector. The name source
// then takes that same client back out of the finished connector, so both share one.
std::shared_ptr<spdlog::logger> logger() { return get_logger("corvane.daemon"); }

// A missing or non-object section becomes an empty object, so the caller can merge into the result
// without checking it.
json salesforce_section(const json& org) {
  return org.is_object() && org.contains("salesforce") && org["salesforce"].is_object() ? org["salesforce"]
                                                                                       : json::object();
}

std::shared_ptr<Connector> build_salesforce(const ConnectorBuildContext& context) {
  const auto token_file = token_file_path("salesforce");
  json config = salesforce_section(context.org_config);
  const json record = connectors::salesforce::load_token_file(token_file);
  // The merge is shallow: {"a": 1, "b": 2} updated with {"b": 3} gives {"a": 1, "b": 3}, and a
  // nested object is replaced whole. update() throws on a non-object argument, hence the guard.
  if (record.is_object()) config.update(record);
  auto client = std::make_shared<connectors::salesforce::SalesforceClient>(config, token_file);
  // Runs before the connector exists, so an exception here leaves the builder with nothing
  // half-made.
  const std::string org_name = client->check_connection();
  auto connector = std::make_shared<connectors::SalesforceConnector>(client);
  // No my_email: nothing names the person's Salesforce address.
  connector->set_attributes({.my_email = "",
                             .download_mode = context.download_mode,
                             .download_config = context.download_config,
                             .download_base_url = context.download_base_url});
  logger()->info("Salesforce connector ready for org '{}'", org_name);
  return connector;
}

// Names reports in rule descriptions (id to name).
class SalesforceNameClient final : public policy::ResourceNameClient {
 public:
  explicit SalesforceNameClient(std::shared_ptr<connectors::salesforce::SalesforceClient> client)
      : client_(std::move(client)) {}
  json list_reports() override {
    json out = json::array();
    // Nothing is cached here: each call asks the client again, and no reports gives an empty
    // array.
    for (const auto& report : client_->list_reports()) out.push_back(json(report.to_json()));
    return out;
  }

 private:
  std::shared_ptr<connectors::salesforce::SalesforceClient> client_;
};

}  // namespace

void register_salesforce_builders() {
  register_connector_builder("salesforce", build_salesforce);
  register_name_client_source("salesforce", [](const std::shared_ptr<Connector>& connector)
                                                -> std::shared_ptr<policy::ResourceNameClient> {
    // The cast yields null for a null pointer or another connector type, and the source then
    // answers null.
    const auto salesforce = std::dynamic_pointer_cast<connectors::SalesforceConnector>(connector);
    return salesforce ? std::make_shared<SalesforceNameClient>(salesforce->client()) : nullptr;
  });
  register_salesforce_sign_in(salesforce_sign_in);
}

// The builder finds the new record only if the request's token file is the one
// token_file_path("salesforce") names.
json salesforce_sign_in(const web::SalesforceSignIn& request) {
  return json(connectors::salesforce::authorize_interactive(request.consumer_key, request.consumer_secret,
                                                            request.token_file, request.login_url));
}

}  // namespace corvane::daemon
