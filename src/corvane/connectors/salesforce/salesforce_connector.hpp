// SalesforceConnector: the four read-only Salesforce tools on the shared
// connector frame. Listing reports runs at once and is audited by the
// frame; reading a record, running a report and searching fetch the data,
// render it for the reviewer (field lists, report tables, hit tables) and
// wait for a decision. What the person allows is released whole. No
// privacy-filter group applies to Salesforce, and `my_email` stays empty,
// so identity-based rules never match its calls.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>

#include "corvane/connectors/connector_frame.hpp"
#include "corvane/connectors/salesforce/salesforce_client.hpp"

namespace corvane::connectors {

class SalesforceConnector final : public ConnectorFrame {
 public:
  explicit SalesforceConnector(std::shared_ptr<salesforce::SalesforceClient> client);

  // The settings page names reports in rules through it.
  const std::shared_ptr<salesforce::SalesforceClient>& client() const { return client_; }

 private:
  void declare_tools();

  nlohmann::ordered_json list_reports(const ToolCall& call);
  nlohmann::ordered_json get_record(const ToolCall& call);
  nlohmann::ordered_json run_report(const ToolCall& call);
  nlohmann::ordered_json search(const ToolCall& call);

  template <class Op>
  auto fetch_salesforce(Op op) {
    return fetch<salesforce::SalesforceClientError>(std::move(op));
  }

  std::shared_ptr<salesforce::SalesforceClient> client_;
};

}  // namespace corvane::connectors
