// JiraConnector: the eight Jira tools on the shared connector frame. Three
// listings run at once and are audited by the frame (projects, JQL search,
// an issue's transitions); reading one issue with its comments waits for
// review; four writes (create, comment, update, transition) wait for a
// person and change nothing until released. No privacy filter applies to
// Jira results.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>

#include "corvane/connectors/atlassian/jira_client.hpp"
#include "corvane/connectors/connector_frame.hpp"

namespace corvane::connectors {

class JiraConnector : public ConnectorFrame {
 public:
  explicit JiraConnector(std::shared_ptr<jira::JiraClient> client);

  // The policy's name resolver lists projects through it.
  const std::shared_ptr<jira::JiraClient>& client() const { return client_; }

 private:
  void declare_tools();

  // The audited listings and the review read (jira_connector_tools.cpp).
  nlohmann::ordered_json list_projects(const ToolCall& call);
  nlohmann::ordered_json search_issues(const ToolCall& call);
  nlohmann::ordered_json get_transitions(const ToolCall& call);
  nlohmann::ordered_json get_issue(const ToolCall& call);

  // The writes behind the approval card (jira_connector_writes.cpp).
  nlohmann::ordered_json create_issue(const ToolCall& call);
  nlohmann::ordered_json add_comment(const ToolCall& call);
  nlohmann::ordered_json update_issue(const ToolCall& call);
  nlohmann::ordered_json transition_issue(const ToolCall& call);

  template <class Op>
  auto fetch_jira(Op op) {
    return fetch<jira::JiraClientError>(std::move(op));
  }

  std::shared_ptr<jira::JiraClient> client_;
};

}  // namespace corvane::connectors
