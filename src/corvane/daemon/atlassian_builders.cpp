// The Jira and Confluence connectors' builders: each client on the bundle's `atlassian`
// section with the shared token record over it (connector building merges
// them), the shared token file for refreshed tokens, and `my_email` from the
// record's `account_email`. Also the Atlassian sign-in both the command
// line and the settings page run, each with its own site picker.
#include "corvane/daemon/atlassian_builders.hpp"

#include <nlohmann/json.hpp>

#include "corvane/connectors/atlassian/atlassian_auth.hpp"
#include "corvane/connectors/atlassian/confluence_client.hpp"
#include "corvane/connectors/atlassian/confluence_connector.hpp"
#include "corvane/connectors/atlassian/jira_client.hpp"
#include "corvane/connectors/atlassian/jira_connector.hpp"
#include "corvane/daemon/connector_building.hpp"
#include "corvane/daemon/service_builders.hpp"
#include "corvane/daemon/settings_wiring.hpp"
#include "corvane/daemon/sign_in_runs.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/text/json_input.hpp"
#include "corvane/call/service_client_error.hpp"
#include "corvane/policy/resource_names.hpp"

namespace corvane::daemon {

using nlohmann::json;

namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("corvane.daemon"); }

// A missing record, one that is not an object, an absent key and a value that is not a string all
// give the empty string, so callers can use the result without a check of their own.
std::string record_text(const std::optional<json>& record, const char* key) {
  if (!record || !record->is_object()) return {};
  const auto found = record->find(key);
  // The type is tested before get, which would throw on a number or null: {"account_email": 5}
  // gives "" here, not an exception that would stop the builder.
  return found != record->end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The connection check, except that a sign-in Atlassian refused keeps the
// connector: its tools stay listed and each call says the sign-in must be
// renewed (as the notice the refusal raised does), where a missing
// connector would leave the assistant only "Unknown tool".
std::string checked_connection(std::string_view label, const std::function<std::string()>& check) {
  try {
    return check();
  } catch (const std::exception& e) {
    // The pointer form of dynamic_cast gives null on a mismatch instead of throwing, so one test
    // serves both the caught exception and any_wrapped.
    const auto refused = [](const std::exception& wrapped) {
      return dynamic_cast<const SignInRefusedError*>(&wrapped) != nullptr;
    };
    // Every other failure leaves with its own type through the bare throw, and the calling builder
    // then ends before it makes a connector.
    if (!refused(e) && !any_wrapped(e, refused)) throw;
    logger()->warn("{} connector kept with its tools, which answer that the sign-in must be renewed: {}", label,
                   e.what());
    // Stands in for the check's result, so the builder's last log line reads "Jira connector
    // ready: sign-in refused" after the warning.
    return "sign-in refused";
  }
}

std::shared_ptr<Connector> build_jira(const ConnectorBuildContext& context) {
  auto client = std::make_shared<connectors::jira::JiraClient>(context.atlassian_config, token_file_path("atlassian"));
  // The lambda holds the local client by reference, which is enough because checked_connection
  // runs it before returning.
  const std::string info = checked_connection("Jira", [&client] { return client->check_connection(); });
  auto connector = std::make_shared<connectors::JiraConnector>(client);
  // Empty when there is no record or it names no address; the connector is built all the same.
  connector->set_attributes({.my_email = record_text(context.atlassian_record, "account_email"),
                             .download_mode = context.download_mode,
                             .download_config = context.download_config,
                             .download_base_url = context.download_base_url});
  logger()->info("Jira connector ready: {}", info);
  return connector;
}

// Names projects in rule descriptions ("PROJ (Project name)").
class JiraNameClient final : public policy::ResourceNameClient {
 public:
  // Shared ownership keeps the client alive as long as this object, even if the connector it came
  // from is gone.
  explicit JiraNameClient(std::shared_ptr<connectors::jira::JiraClient> client) : client_(std::move(client)) {}
  json list_projects() override {
    // Starts as an array so that no projects gives [] rather than null.
    json out = json::array();
    // The nested braces build one object per project: key PROJ with name "Project name" adds
    // {"key": "PROJ", "name": "Project name"}.
    for (const auto& project : client_->list_projects()) out.push_back({{"key", project.key}, {"name", project.name}});
    return out;
  }

 private:
  std::shared_ptr<connectors::jira::JiraClient> client_;
};

std::shared_ptr<Connector> build_confluence(const ConnectorBuildContext& context) {
  auto client = std::make_shared<connectors::confluence::ConfluenceClient>(context.atlassian_config,
                                                                          token_file_path("atlassian"));
  // Set before the client makes its connection check or is shared with the connector.
  client->set_home_directory(served_home_directory());
  // Used for the log line alone: after a refused sign-in it holds "sign-in refused", not an
  // address.
  const std::string base_url = checked_connection("Confluence", [&client] { return client->check_connection(); });
  auto connector = std::make_shared<connectors::ConfluenceConnector>(client);
  connector->set_attributes({.my_email = record_text(context.atlassian_record, "account_email"),
                             .download_mode = context.download_mode,
                             .download_config = context.download_config,
                             .download_base_url = context.download_base_url});
  logger()->info("Confluence connector ready: {}", base_url);
  return connector;
}

// Names spaces in rule descriptions ("KEY (Space name)").
class ConfluenceNameClient final : public policy::ResourceNameClient {
 public:
  explicit ConfluenceNameClient(std::shared_ptr<connectors::confluence::ConfluenceClient> client)
      : client_(std::move(client)) {}
  json list_spaces() override {
    json out = json::array();
    // Same shape as the Jira list, one object with key and name per space, in the order the client
    // returns them.
    for (const auto& space : client_->list_spaces()) out.push_back({{"key", space.key}, {"name", space.name}});
    return out;
  }

 private:
  std::shared_ptr<connectors::confluence::ConfluenceClient> client_;
};

json bundle_section(const json& org, const char* key) {
  // The order of the tests matters: operator[] on a const object has undefined behaviour for an
  // absent key, so contains must come first. A section that is not an object counts as absent and
  // gives {}.
  return org.is_object() && org.contains(key) && org[key].is_object() ? org[key] : json::object();
}

}  // namespace

void register_atlassian_builders() {
  register_connector_builder("jira", build_jira);
  register_name_client_source("jira", [](const std::shared_ptr<Connector>& connector)
                                          -> std::shared_ptr<policy::ResourceNameClient> {
    // A connector of another type casts to null and gets no name client. The lambda spells out its
    // return type because make_shared yields the derived class.
    const auto jira = std::dynamic_pointer_cast<connectors::JiraConnector>(connector);
    return jira ? std::make_shared<JiraNameClient>(jira->client()) : nullptr;
  });
  register_connector_builder("confluence", build_confluence);
  register_name_client_source("confluence", [](const std::shared_ptr<Connector>& connector)
                                                -> std::shared_ptr<policy::ResourceNameClient> {
    const auto confluence = std::dynamic_pointer_cast<connectors::ConfluenceConnector>(connector);
    return confluence ? std::make_shared<ConfluenceNameClient>(confluence->client()) : nullptr;
  });
  register_atlassian_sign_in(atlassian_sign_in);
}

json atlassian_sign_in(const web::AtlassianSignIn& request) {
  connectors::atlassian::InteractiveOptions options;
  // The configuration is loaded on each sign-in, not once at registration. Without an `atlassian`
  // section the endpoints are worked out from an empty object.
  options.endpoints = connectors::atlassian::atlassian_endpoints(bundle_section(load_org_config(), "atlassian"));
  const auto record = connectors::atlassian::authorize_interactive(
      request.client_id, request.client_secret, request.token_file, {}, request.pick_site, options);
  // Parentheses, not braces: json{...} may wrap the record in a one-element array.
  return json(record.to_json());
}

}  // namespace corvane::daemon
