// Mapping forms of the Salesforce records.
#include "corvane/connectors/salesforce/salesforce_records.hpp"

namespace corvane::connectors::salesforce {

// Builds the ordered JSON forms of a report and a record, with keys in the order written.
nlohmann::ordered_json SalesforceReport::to_json() const {
  return {{"id", id}, {"name", name}, {"report_type", report_type}, {"folder_name", folder_name},
          {"description", description}};
}

// The nested fields are converted too, and keep null and empty values.
nlohmann::ordered_json SalesforceRecord::to_json() const {
  return {{"object_type", object_type}, {"id", id}, {"fields", nlohmann::ordered_json(fields)}};
}

}  // namespace corvane::connectors::salesforce
