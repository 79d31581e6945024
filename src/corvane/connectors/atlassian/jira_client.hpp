// JiraClient: the synchronous client of Jira Cloud REST v3 for one person's
// Atlassian site, reached through the API gateway's proxy
// `/ex/jira/<cloud_id>`. It turns Jira's JSON into the records of
// jira_records.hpp, writes ADF bodies, resolves custom fields by display
// name, and refreshes the shared Atlassian token once when a call meets
// HTTP 401.
//
// Shared by every call of its connector on worker threads; the session
// and the field cache guard themselves, and no lock is held across a call.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane/connectors/atlassian/atlassian_session.hpp"
#include "corvane/connectors/atlassian/jira_records.hpp"
#include "corvane/call/service_client_error.hpp"

namespace corvane::connectors::jira {

// One sentence; may quote Jira, so it never reaches the assistant as is.
class JiraClientError : public ServiceClientError {
 public:
  using ServiceClientError::ServiceClientError;
};

class JiraClient {
 public:
  // `config`: the bundle's `atlassian` section with the token record over
  // it (access_token and cloud_id required; auth_root and api_root point
  // elsewhere in tests). `token_file` empty: refreshed tokens stay in
  // memory. No network use here.
  explicit JiraClient(nlohmann::json config, std::filesystem::path token_file = {});

  // "<display name> @ <base URL>".
  std::string check_connection();
  std::vector<JiraProject> list_projects(std::int64_t max_results = 50);
  std::vector<JiraIssue> search_issues(const std::string& jql, std::int64_t max_results = 20);
  JiraIssue get_issue(const std::string& issue_key);
  std::vector<JiraComment> get_issue_comments(const std::string& issue_key);
  JiraIssue create_issue(const std::string& project_key, const std::string& summary,
                         const std::string& issue_type = "Task", const std::string& description = {},
                         const std::string& priority = {}, const std::string& assignee_account_id = {},
                         const std::optional<std::vector<std::string>>& labels = std::nullopt);
  JiraComment add_comment(const std::string& issue_key, const std::string& body);
  // `fields`: field id to value in the API's form.
  JiraIssue update_issue(const std::string& issue_key, const nlohmann::json& fields);
  // The issue's current values of these fields, by id (a field the issue
  // lacks is absent).
  nlohmann::json get_issue_field_values(const std::string& issue_key, const std::vector<std::string>& field_ids);
  // The field id and the value shaped for that field.
  std::pair<std::string, nlohmann::json> resolve_custom_field(const std::string& field_name,
                                                              const nlohmann::json& value);
  std::vector<JiraTransition> get_transitions(const std::string& issue_key);
  // expected_status, when given, is where the transition must still lead:
  // a workflow changed since the card fails rather than lands elsewhere.
  JiraIssue transition_issue(const std::string& issue_key, const std::string& transition_name,
                             const std::string& expected_status = "");

  // Links' base: the site URL, else the gateway's Jira proxy.
  const std::string& base_url() const { return base_url_; }

 private:
  std::string api(const std::string& path) const { return api_base_ + path; }
  nlohmann::json field_list();

  std::unique_ptr<atlassian::AtlassianSession> session_;
  std::string api_base_;  // ".../ex/jira/<cloud_id>/rest/api/3"
  std::string base_url_;
  std::mutex fields_mutex_;  // guards fields_ only
  std::optional<nlohmann::json> fields_;
};

}  // namespace corvane::connectors::jira
