// Jira records from REST v3 resources, and ADF both ways. Jira sends null
// for every unset object (an unassigned issue's assignee), so each member is
// read defensively and a missing one gives the empty default.
#include "corvane/connectors/atlassian/jira_records.hpp"

#include "corvane/connectors/service_answer.hpp"

#include "corvane/unicode_text.hpp"

namespace corvane::connectors::jira {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

const json& member(const json& object, const char* key) {
  static const json null_value;
  if (!object.is_object()) return null_value;
  const auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

std::string text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number()) return value.dump();
  return {};
}

std::string text_of(const json& object, const char* key) { return text(member(object, key)); }

// The `field` of a nested object ({"name": ...}, {"displayName": ...}).
std::string nested(const json& object, const char* key, const char* field) {
  return text_of(member(object, key), field);
}

}  // namespace

std::string cut_text(const std::string& value, std::size_t limit) {
  std::size_t at = 0;
  for (std::size_t count = 0; count < limit; ++count) {
    if (at >= value.size()) return value;
    const std::size_t length = utf8_sequence_length(value, at);
    at += length == 0 ? 1 : length;
  }
  return at >= value.size() ? value : value.substr(0, at) + "\u2026";
}

ordered_json JiraProject::to_json() const {
  return {{"key", key}, {"name", name}, {"project_type", project_type}, {"description", description}, {"lead", lead}};
}

std::string JiraProject::one_line() const { return "[" + key + "] " + name; }

ordered_json JiraIssue::to_json() const {
  return {{"key", key},           {"summary", summary},   {"status", status},   {"issue_type", issue_type},
          {"priority", priority}, {"assignee", assignee}, {"reporter", reporter}, {"description", description},
          {"labels", labels},     {"created", created},   {"updated", updated}, {"url", url}};
}

std::string JiraIssue::one_line() const { return key + " (" + status + "): " + cut_text(summary, 60); }

ordered_json JiraComment::to_json() const {
  return {{"id", id}, {"author", author}, {"body", body}, {"created", created}, {"updated", updated}};
}

ordered_json JiraTransition::to_json() const { return {{"id", id}, {"name", name}, {"to_status", to_status}}; }

JiraIssue parse_issue(const json& resource, const std::string& base_url, bool with_description) {
  const json& fields = member(resource, "fields");
  JiraIssue issue;
  issue.key = text_of(resource, "key");
  // The summary and labels a card shows are read strictly: one of the
  // wrong kind is refused rather than shown blank.
  const ServiceAnswer reader("Jira");
  issue.summary = reader.optional_text(fields.is_object() ? fields : json::object(), "summary");
  issue.status = nested(fields, "status", "name");
  issue.issue_type = nested(fields, "issuetype", "name");
  issue.priority = nested(fields, "priority", "name");
  issue.assignee = nested(fields, "assignee", "displayName");
  issue.reporter = nested(fields, "reporter", "displayName");
  if (const json& labels = member(fields, "labels"); !labels.is_null()) {
    if (!labels.is_array()) reader.refuse("\"labels\" is not a list");
    for (const auto& label : labels) {
      if (!label.is_string()) reader.refuse("a label is not text");
      issue.labels.push_back(label.get<std::string>());
    }
  }
  issue.created = text_of(fields, "created");
  issue.updated = text_of(fields, "updated");
  if (with_description) {
    const json& description = member(fields, "description");
    if (description.is_string()) {
      issue.description = description.get<std::string>();
    } else if (description.is_object()) {
      issue.description = extract_adf_text(description);
    }
  }
  if (!issue.key.empty()) issue.url = base_url + "/browse/" + issue.key;
  return issue;
}

JiraComment parse_comment(const json& resource) {
  JiraComment comment;
  comment.id = text_of(resource, "id");
  comment.author = nested(resource, "author", "displayName");
  const json& body = member(resource, "body");
  comment.body = body.is_object() ? extract_adf_text(body) : body.is_string() ? body.get<std::string>()
                                                           : body.is_null()   ? std::string()
                                                                              : body.dump();
  comment.created = text_of(resource, "created");
  comment.updated = text_of(resource, "updated");
  return comment;
}

JiraProject parse_project(const json& resource) {
  JiraProject project;
  project.key = text_of(resource, "key");
  project.name = text_of(resource, "name");
  project.project_type = text_of(resource, "projectTypeKey");
  project.description = text_of(resource, "description");
  project.lead = nested(resource, "lead", "displayName");
  return project;
}

JiraTransition parse_transition(const json& resource) {
  return {text_of(resource, "id"), text_of(resource, "name"), nested(resource, "to", "name")};
}

std::string extract_adf_text(const json& node) {
  if (!node.is_object()) return node.is_string() ? node.get<std::string>() : node.is_null() ? "" : node.dump();
  if (text_of(node, "type") == "text") return text_of(node, "text");
  std::string out;
  const json& content = member(node, "content");
  if (!content.is_array()) return out;
  for (const auto& child : content) {
    const std::string part = extract_adf_text(child);
    if (part.empty()) continue;
    if (!out.empty()) out += ' ';
    out += part;
  }
  return out;
}

json text_to_adf(const std::string& value) {
  return {{"type", "doc"},
          {"version", 1},
          {"content", json::array({{{"type", "paragraph"},
                                    {"content", json::array({{{"type", "text"}, {"text", value}}})}}})}};
}

}  // namespace corvane::connectors::jira
