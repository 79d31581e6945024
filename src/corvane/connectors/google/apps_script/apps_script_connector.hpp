// google/apps_script/: the Apps Script connector, its client and records,
// and the reading of a project's new source for what it can reach once it
// runs.
//
// AppsScriptConnector: the four Apps Script tools on the shared connector
// frame. Listing projects runs at once and is audited; reading a project's
// source or its run list waits for review; replacing the source waits for
// approval and writes nothing otherwise. No tool runs a script. No privacy
// filter applies: what a reviewer allows is released whole, and the
// connector keeps no state besides its client.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>

#include "corvane/connectors/connector_frame.hpp"
#include "corvane/connectors/google/apps_script/apps_script_client.hpp"

namespace corvane::connectors {

class AppsScriptConnector final : public ConnectorFrame {
 public:
  explicit AppsScriptConnector(std::shared_ptr<AppsScriptClient> client);

  const std::shared_ptr<AppsScriptClient>& client() const { return client_; }

 private:
  nlohmann::ordered_json list_projects(const ToolCall& call);
  nlohmann::ordered_json get_content(const ToolCall& call);
  nlohmann::ordered_json get_execution_log(const ToolCall& call);
  nlohmann::ordered_json write_content(const ToolCall& call);

  // The fields every gated Apps Script call shares.
  policy::GateRequest gated_request(const ToolCall& call, std::string tool_name, std::string summary) const;
  // The project's name for a card: its title, else the script id.
  std::string project_name(const std::string& script_id);

  template <class Op>
  auto fetch_script(Op op) {
    return fetch<AppsScriptClientError>(std::move(op));
  }

  std::shared_ptr<AppsScriptClient> client_;
};

}  // namespace corvane::connectors
