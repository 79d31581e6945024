// The Jira writes behind the approval card: create, comment, update and
// transition. Each checks and fetches what the card shows first, so a wrong
// key or bad arguments fail before any approval; nothing is written until
// the gate releases the call, and a pending result goes back unchanged.
#include "corvane/approvals/approval_record.hpp"
#include "corvane/connectors/argument_json.hpp"
#include "corvane/connectors/card_guard.hpp"
#include "corvane/connectors/atlassian/jira_connector.hpp"
#include "corvane/connectors/atlassian/jira_connector_text.hpp"
#include "corvane/connectors/summary_text.hpp"
#include "corvane/errors.hpp"
#include "corvane/text/quoted_text.hpp"
#include "corvane/call/service_client_error.hpp"

#include <algorithm>
#include <map>
#include <optional>

namespace corvane::connectors {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr const char* CUSTOM_FIELDS_FORMAT =
    "update_issue: custom_fields must be a JSON object, e.g. {\"Story Points\": 5}";

// Jira matches transition names without regard to ASCII case.
std::string lower(std::string text) {
  for (char& c : text) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return text;
}

std::string issue_line(const jira::JiraIssue& issue) { return issue.key + " \u2014 " + issue.summary; }

// Jira offers no version to write against, but stamps every change: an
// issue changed in any field since the card (one it did not show too) is
// left as it is.
void refuse_changed_issue(const std::string& target, const json& card, const json& updated_now,
                          std::string_view not_done) {
  const std::string now = updated_now.is_string() ? updated_now.get<std::string>() : std::string();
  if (now == card.value("updated", "")) return;
  throw changed_after_card(target, not_done, "it was changed", "issue");
}

std::string join(const std::vector<std::string>& items, const char* separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i == 0 ? "" : separator) + items[i];
  return out;
}

// How a field's value reads on the card: text as it is, an option or a
// user by its name, a list item by item, nothing as "(none)".
std::string printed(const json& value) {
  if (value.is_null()) return "(none)";
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object()) {
    for (const char* key : {"value", "name", "displayName"}) {
      if (value.contains(key) && value[key].is_string()) return value[key].get<std::string>();
    }
  }
  if (value.is_array()) {
    if (value.empty()) return "(none)";
    std::string out;
    for (const auto& item : value) out += (out.empty() ? "" : ", ") + printed(item);
    return out;
  }
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A custom field's row: what it holds now, what is sent in its place, and
// for a list what the replacement drops, so nothing leaves unseen.
std::string field_change(const json& current, const json& sent) {
  std::string row = printed(current) + " \u2192 " + printed(sent);
  if (!current.is_array()) return row;
  std::vector<std::string> removed;
  for (const auto& item : current) {
    const bool kept = sent.is_array() && std::any_of(sent.begin(), sent.end(), [&](const json& other) {
                        return printed(other) == printed(item);
                      });
    if (!kept) removed.push_back(printed(item));
  }
  if (!removed.empty()) row += " (removes " + join(removed, ", ") + ")";
  return row;
}

// The custom_fields argument read with the nesting bound of all outside
// JSON, in the order given, which the card keeps: none for an empty text,
// discarded for text that is not JSON.
std::optional<ordered_json> read_custom_fields(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return parse_argument_ordered_json("update_issue: custom_fields", text);
}

// Anything given must be a JSON object.
ordered_json custom_fields_of(std::optional<ordered_json> given) {
  if (!given) return ordered_json::object();
  if (!given->is_object()) throw InvalidValueError(CUSTOM_FIELDS_FORMAT);
  return std::move(*given);
}

}  // namespace

ordered_json JiraConnector::create_issue(const ToolCall& call) {
  const std::string project_key = call.str("project_key");
  const std::string summary = call.str("summary");
  const std::string issue_type = call.str("issue_type");
  const std::string description = call.str("description");
  const std::string priority = call.str("priority");
  const json payload = {{"project_key", project_key},
                        {"summary", summary},
                        {"issue_type", issue_type},
                        {"description", description},
                        {"priority", priority}};

  PreviewFields fields = {{"Project", project_key}, {"Type", issue_type}, {"Summary", summary}};
  if (!priority.empty()) fields.emplace_back("Priority", priority);
  policy::GateRequest request;
  request.tool = call.tool;
  request.gate = "popup";
  request.tool_name = "Create Jira Issue";
  request.summary = "Create " + issue_type + " in " + project_key + ": " + first_characters(summary, 60);
  request.sender = "project=" + project_key;
  request.raw_data = payload;
  request.filtered_data = nullptr;
  request.preview = std::move(fields);
  if (!description.empty()) {
    request.preview_blocks =
        json::array({{{"type", "heading"}, {"label", "Description"}}, {{"type", "text"}, {"text", description}}});
  }
  request.details_text = description;
  request.args = payload;
  request.call_args = call.call_args;
  const ordered_json decided = gate(std::move(request));
  if (is_pending_result(decided)) return decided;
  const jira::JiraIssue created = fetch_jira(
      [&] { return client_->create_issue(project_key, summary, issue_type, description, priority); });
  return created.to_json();
}

ordered_json JiraConnector::add_comment(const ToolCall& call) {
  const std::string key = call.str("issue_key");
  const std::string body = call.str("body");
  const jira::JiraIssue issue = fetch_jira([&] { return client_->get_issue(key); });

  policy::GateRequest request;
  request.tool = call.tool;
  request.gate = "popup";
  request.tool_name = "Add Jira Comment";
  request.summary = "Comment on " + key + ": " + first_characters(body, 80);
  request.sender = "issue=" + key;
  request.raw_data = json{{"issue_key", key}, {"body", body}};
  request.filtered_data = nullptr;
  request.preview = {{"Issue", issue_line(issue)}};
  request.details_text = body;
  request.args = json{{"issue_key", key}, {"body", body}};
  request.call_args = call.call_args;
  const ordered_json decided = gate(std::move(request));
  if (is_pending_result(decided)) return decided;
  return fetch_jira([&] { return client_->add_comment(key, body); }).to_json();
}

ordered_json JiraConnector::update_issue(const ToolCall& call) {
  const std::string key = call.str("issue_key");
  const std::string summary = call.str("summary");
  const std::string description = call.str("description");
  const std::string priority = call.str("priority");
  // JSON nested past the bound is refused before the fetch; the shape is
  // checked after it.
  std::optional<ordered_json> given = read_custom_fields(call.str("custom_fields"));
  const jira::JiraIssue issue = fetch_jira([&] { return client_->get_issue(key); });

  json fields = json::object();
  PreviewFields card = {{"Issue", issue_line(issue)}};
  std::vector<std::string> labels;
  const auto changed = [&](std::string label, std::string value) {
    labels.push_back(label);
    card.emplace_back(std::move(label), std::move(value));
  };
  if (!summary.empty()) {
    fields["summary"] = summary;
    changed("Summary", issue.summary + " \u2192 " + summary);
  }
  if (!description.empty()) {
    fields["description"] = jira::text_to_adf(description);
    changed("Description", "(updated \u2014 see below)");
  }
  if (!priority.empty()) {
    fields["priority"] = {{"name", priority}};
    changed("Priority", (issue.priority.empty() ? std::string("(none)") : issue.priority) + " \u2192 " + priority);
  }
  const ordered_json custom_fields = custom_fields_of(std::move(given));
  std::map<std::string, std::string> named;  // field id -> the name that chose it
  std::vector<std::pair<std::string, std::string>> chosen;  // name, field id, in the order given
  for (const auto& [name, value] : custom_fields.items()) {
    const auto [id, shaped] = fetch_jira([&, &name = name, &value = value] {
      return client_->resolve_custom_field(name, json(value));
    });
    // Names match fields without regard to case, so two names may pick one
    // field: the card would show both values while only one is sent.
    if (fields.contains(id)) {
      const auto earlier = named.find(id);
      throw InvalidValueError("update_issue: " + quote_text(name) + " names the same Jira field as " +
                              quote_text(earlier != named.end() ? earlier->second : id) + "; give each field once.");
    }
    named.emplace(id, name);
    fields[id] = shaped;
    chosen.emplace_back(name, id);
  }
  if (fields.empty()) throw InvalidValueError("update_issue: at least one field must be provided");
  // The stored values of every field the write replaces, as the card is
  // built from them; Jira offers no version to write against, so they are
  // read again just before the write.
  std::vector<std::string> ids;
  for (const auto& [id, value] : fields.items()) ids.push_back(id);
  const json basis = fetch_jira([&] { return client_->get_issue_field_values(key, ids); });
  if (!chosen.empty()) {
    // The row prints the value as sent, not as given: "urgent" for a list
    // field goes out as ["urgent"] and replaces the whole list.
    for (const auto& [name, id] : chosen) changed(name, field_change(basis.value(id, json()), fields[id]));
  }
  const std::string changed_labels = join(labels, ", ");

  policy::GateRequest request;
  request.tool = call.tool;
  request.gate = "popup";
  request.tool_name = "Update Jira Issue";
  request.summary = "Update " + key + ": " + changed_labels;
  request.sender = "issue=" + key;
  request.raw_data = json{{"issue_key", key}, {"fields", fields}};
  request.filtered_data = nullptr;
  request.preview = std::move(card);
  request.details_text =
      !description.empty()
          ? description + "\n\nReplaces the current description:\n" +
                (issue.description.empty() ? std::string("(none)") : issue.description)
          : changed_labels + " will be updated; description is unchanged.";
  request.args = json{{"issue_key", key}};
  request.call_args = call.call_args;
  // The replaced values and the issue's last change, as the card read them.
  request.card_version = {{"fields", basis}, {"updated", issue.updated}, {"summary", issue.summary}};
  const policy::GateOutcome decided = gate_write(std::move(request));
  if (is_pending_result(decided.value)) return decided.value;
  const json& released = decided.card_version;
  const json shown = released.value("fields", json::object());
  std::vector<std::string> read_again = ids;
  read_again.emplace_back("updated");
  const json now = fetch_jira([&] { return client_->get_issue_field_values(key, read_again); });
  std::vector<std::string> edited;
  for (const auto& id : ids) {
    if (now.value(id, json()) == shown.value(id, json())) continue;
    const auto given = named.find(id);
    if (given != named.end()) edited.push_back(given->second);
    else edited.push_back(id == "summary" ? "Summary" : id == "priority" ? "Priority" : id == "description" ? "Description" : id);
  }
  const std::string target = shown_target("Jira issue", released.value("summary", ""), key);
  if (!edited.empty()) throw changed_after_card(target, "updated", join(edited, ", ") + " changed", "issue");
  refuse_changed_issue(target, released, now.value("updated", json()), "updated");
  return fetch_jira([&] { return client_->update_issue(key, fields); }).to_json();
}

ordered_json JiraConnector::transition_issue(const ToolCall& call) {
  const std::string key = call.str("issue_key");
  const std::string transition_name = call.str("transition_name");
  const jira::JiraIssue issue = fetch_jira([&] { return client_->get_issue(key); });
  // A transition is named for the step, not for where it leads ("Done" may
  // land in "Rejected"): the card shows the status the issue will have.
  const auto transitions = fetch_jira([&] { return client_->get_transitions(key); });
  const auto chosen = std::find_if(transitions.begin(), transitions.end(), [&](const jira::JiraTransition& t) {
    return lower(t.name) == lower(transition_name);
  });
  if (chosen == transitions.end()) {
    // Only what the workflow offers can happen: anything else can only fail.
    std::string names;
    for (const auto& t : transitions) names += (names.empty() ? "" : ", ") + t.name;
    throw InvalidValueError("jira_transition_issue: " + quote_text(transition_name) +
                            " is not a transition from the current status of " + key + " (" + issue.status +
                            "). Available: " + (names.empty() ? std::string("(none available)") : names) + ".");
  }
  const std::string destination = chosen->to_status;
  const std::string status_row =
      issue.status + " \u2192 " +
      (destination.empty() || lower(destination) == lower(transition_name)
           ? (destination.empty() ? transition_name : destination)
           : destination + " (transition " + quote_text(transition_name) + ")");

  policy::GateRequest request;
  request.tool = call.tool;
  request.gate = "popup";
  request.tool_name = "Transition Jira Issue";
  request.summary = "Transition " + key + ": " + status_row;
  request.sender = "issue=" + key;
  request.raw_data = json{{"issue_key", key}, {"transition_name", transition_name}};
  if (!destination.empty()) request.raw_data["to_status"] = destination;
  request.filtered_data = nullptr;
  request.preview = {{"Issue", issue_line(issue)}, {"Status", status_row}};
  request.details_text = "The status change above is the only change; no other fields are affected.";
  request.args = json{{"issue_key", key}, {"transition_name", transition_name}};
  request.call_args = call.call_args;
  request.card_version = {{"status", issue.status}, {"updated", issue.updated}, {"summary", issue.summary}};
  const policy::GateOutcome decided = gate_write(std::move(request));
  if (is_pending_result(decided.value)) return decided.value;
  // Jira offers no version to transition against: the issue is read again,
  // and one whose status moved on, or that changed at all, since the card
  // that released this is left where it is. The workflow can change too:
  // the client refuses a transition that no longer leads where the card
  // said.
  const json& card = decided.card_version;
  const std::string target = shown_target("Jira issue", card.value("summary", ""), key);
  const std::string status = card.value("status", "");
  const jira::JiraIssue now = fetch_jira([&] { return client_->get_issue(key); });
  if (now.status != status) {
    throw changed_after_card(target, "transitioned", "its status changed (" + status + " then, " + now.status + " now)",
                             "issue");
  }
  refuse_changed_issue(target, card, json(now.updated), "transitioned");
  return fetch_jira([&] { return client_->transition_issue(key, transition_name, destination); }).to_json();
}

}  // namespace corvane::connectors
