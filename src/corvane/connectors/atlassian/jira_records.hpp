// Jira's plain records, their mapping form (what the connector returns and
// the gate reads), their parsing from Jira's REST v3 resources, and the
// Atlassian Document Format (ADF) both ways: plain text to a one-paragraph
// document, and any document back to plain text.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace corvane::connectors::jira {

struct JiraProject {
  std::string key;
  std::string name;
  std::string project_type;
  std::string description;
  std::string lead;  // display name

  nlohmann::ordered_json to_json() const;
  // "[KEY] name", for log lines.
  std::string one_line() const;
};

struct JiraIssue {
  std::string key;
  std::string summary;
  std::string status;
  std::string issue_type;
  std::string priority;
  std::string assignee;  // display names, never addresses or account ids
  std::string reporter;
  std::string description;  // plain text; filled only by get_issue
  std::vector<std::string> labels;
  std::string created;
  std::string updated;
  std::string url;  // "<base>/browse/<key>"; empty without a key

  nlohmann::ordered_json to_json() const;
  // "KEY (Status): summary", the summary cut to 60 characters, for log lines.
  std::string one_line() const;
};

struct JiraComment {
  std::string id;
  std::string author;  // display name
  std::string body;    // plain text
  std::string created;
  std::string updated;

  nlohmann::ordered_json to_json() const;
};

struct JiraTransition {
  std::string id;
  std::string name;
  std::string to_status;

  nlohmann::ordered_json to_json() const;
};

// An issue resource ({"key", "fields": {...}}); the description only when
// asked for. Missing or null members give empty values.
JiraIssue parse_issue(const nlohmann::json& resource, const std::string& base_url, bool with_description);
JiraComment parse_comment(const nlohmann::json& resource);
JiraProject parse_project(const nlohmann::json& resource);
JiraTransition parse_transition(const nlohmann::json& resource);

// A document as text that keeps what it holds: paragraphs and list items on
// lines of their own, a link's address after its text, mentions as their
// names, link cards, media, dates and statuses named in brackets, and any
// node of an unknown kind named as "[<type>]" rather than dropped. A value
// that is no mapping gives its string form.
std::string extract_adf_text(const nlohmann::json& node);
// One paragraph holding one text node with the whole text.
nlohmann::json text_to_adf(const std::string& text);

// The first `limit` characters (not bytes) of `text`, then "…" when cut.
std::string cut_text(const std::string& text, std::size_t limit);

}  // namespace corvane::connectors::jira
