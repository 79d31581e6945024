// Salesforce's plain records and their mapping form (what the connector
// returns and the gate reads), and the error every Salesforce client and
// sign-in failure carries.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "corvane/call/service_client_error.hpp"

namespace corvane::connectors::salesforce {

// One sentence; may quote Salesforce, so it never reaches the assistant as
// is.
class SalesforceClientError : public ServiceClientError {
 public:
  using ServiceClientError::ServiceClientError;
};

// A field the service leaves null stays null.
struct SalesforceReport {
  nlohmann::json id;
  nlohmann::json name;
  nlohmann::json report_type;  // the report's developer name
  nlohmann::json folder_name;
  nlohmann::json description;

  nlohmann::ordered_json to_json() const;
};

struct SalesforceRecord {
  std::string object_type;  // the object's API name
  std::string id;
  nlohmann::json fields = nlohmann::json::object();  // API name to the service's value

  nlohmann::ordered_json to_json() const;
};

}  // namespace corvane::connectors::salesforce
