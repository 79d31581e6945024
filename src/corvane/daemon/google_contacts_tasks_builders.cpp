// Builds the Contacts and Tasks connectors from the bundle's Google
// registration and the person's token files, and runs their sign-ins.
#include "corvane/daemon/google_contacts_tasks_builders.hpp"

#include <memory>

#include "corvane/connectors/google/contacts/contacts_client.hpp"
#include "corvane/connectors/google/contacts/contacts_connector.hpp"
#include "corvane/connectors/google/common/google_api.hpp"
#include "corvane/connectors/google/tasks/tasks_client.hpp"
#include "corvane/connectors/google/tasks/tasks_connector.hpp"
#include "corvane/daemon/connector_building.hpp"
#include "corvane/daemon/settings_wiring.hpp"
#include "corvane/daemon/sign_in_runs.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/policy/resource_names.hpp"

namespace corvane::daemon {

namespace fs = std::filesystem;
using connectors::ContactsClient;
using connectors::ContactsConnector;
using connectors::TasksClient;
using connectors::TasksConnector;
using nlohmann::json;

namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("corvane.daemon"); }

// Answers an empty object when the config is no object or "installed" is missing or no object, so
// callers can look up keys without checking first; {"installed": 5} gives {}.
json google_section(const json& client_config) {
  if (!client_config.is_object()) return json::object();
  const auto found = client_config.find("installed");
  return found != client_config.end() && found->is_object() ? *found : json::object();
}

// A bundle may point every Google API at another root (a test fake);
// google_api_root refuses a root that could leak the token.
template <class Client>
std::shared_ptr<Client> make_client(const json& client_config, const fs::path& token_file) {
  // The client gets the whole config, while the API root is worked out from the "installed"
  // section alone, with the client type's own default passed beside it.
  return std::make_shared<Client>(client_config, token_file,
                                  connectors::google_api_root(google_section(client_config), Client::DEFAULT_API_ROOT));
}

std::shared_ptr<Connector> build_contacts(const ConnectorBuildContext& context) {
  auto client = make_client<ContactsClient>(context.google_config, token_file_path("contacts"));
  // Checked before the connector exists: if this throws, nothing is built and the error reaches
  // whoever called the builder. The text it answers serves both as my_email and in the log line.
  const std::string status = client->check_connection();
  auto connector = std::make_shared<ContactsConnector>(client);
  // Designated initialisers must stay in the order the struct declares its fields, or this stops
  // compiling.
  connector->set_attributes({.my_email = status,
                             .download_mode = context.download_mode,
                             .download_config = context.download_config,
                             .download_base_url = context.download_base_url});
  logger()->info("Contacts connector ready ({})", status);
  return connector;
}

std::shared_ptr<Connector> build_tasks(const ConnectorBuildContext& context) {
  auto client = make_client<TasksClient>(context.google_config, token_file_path("tasks"));
  // Same check before building as in build_contacts, but here the answer goes only to the log.
  const std::string status = client->check_connection();
  // Tasks has no address of its own to show.
  auto connector = std::make_shared<TasksConnector>(client);
  connector->set_attributes({.my_email = "",
                             .download_mode = context.download_mode,
                             .download_config = context.download_config,
                             .download_base_url = context.download_base_url});
  logger()->info("Tasks connector ready ({})", status);
  return connector;
}

// Task-list titles for rule values and the settings page.
class TaskListNames final : public policy::ResourceNameClient {
 public:
  // Shares ownership of the client, so lookups keep working even if the connector that supplied it
  // is dropped first.
  explicit TaskListNames(std::shared_ptr<TasksClient> client) : client_(std::move(client)) {}
  // Asks the client on every call and keeps nothing here; with no task lists the answer is an
  // empty array, not null.
  json list_task_lists() override {
    json out = json::array();
    for (const auto& list : client_->list_task_lists()) out.push_back(json(list.to_json()));
    return out;
  }

 private:
  std::shared_ptr<TasksClient> client_;
};

}  // namespace

std::string contacts_sign_in(const json& client_config, const fs::path& token_file) {
  auto client = make_client<ContactsClient>(client_config, token_file);
  // Sign-in must come first, since the check then runs on the same client. This client is separate
  // from the one a built connector holds and is gone when the function returns.
  client->authorize_interactive();
  return client->check_connection();
}

std::string tasks_sign_in(const json& client_config, const fs::path& token_file) {
  // The caller chooses the token file here, whereas build_tasks looks it up by service name.
  auto client = make_client<TasksClient>(client_config, token_file);
  client->authorize_interactive();
  return client->check_connection();
}

// The names registered here are the ones the builders pass to token_file_path, so a rename has to
// change both.
void register_contacts_tasks_builders() {
  register_connector_builder("contacts", build_contacts);
  register_connector_builder("tasks", build_tasks);
  register_name_client_source("tasks", [](const std::shared_ptr<Connector>& connector)
                                           -> std::shared_ptr<policy::ResourceNameClient> {
    // The source is handed the base type, so the cast finds the Tasks connector again; a null
    // pointer or another kind of connector yields no name client instead of failing.
    const auto tasks = std::dynamic_pointer_cast<TasksConnector>(connector);
    return tasks ? std::make_shared<TaskListNames>(tasks->client()) : nullptr;
  });
}

}  // namespace corvane::daemon
