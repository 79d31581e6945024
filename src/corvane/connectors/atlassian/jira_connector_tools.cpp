// The Jira tool table (names, parameters, defaults, descriptions, the
// read-only flag, in the order offered), the three listings that run at once
// and the issue read behind the review card.
#include <utility>

#include "corvane/connectors/atlassian/jira_connector.hpp"
#include "corvane/connectors/atlassian/jira_connector_text.hpp"
#include "corvane/connectors/record_list.hpp"
#include "corvane/connectors/summary_text.hpp"

namespace corvane::connectors {

using nlohmann::json;
using nlohmann::ordered_json;
using jira::cut_text;

namespace {

// One limit serves two places in get_issue: the shortened Summary row of the preview, and the test
// for whether the full summary must be repeated in the card body. If the two used different
// limits, a summary could be cut in the preview without its full text appearing below.
constexpr std::size_t CARD_SUMMARY_CHARACTERS = 80;

}  // namespace

// The handlers registered here capture this and read client_ when a tool is called, so the
// connector must stay at the same address for as long as its tools can run.
JiraConnector::JiraConnector(std::shared_ptr<jira::JiraClient> client)
    : ConnectorFrame("jira", "Jira", std::string("Jira fetch failed: ")), client_(std::move(client)) {
  declare_tools();
}

// Ties each tool name to the method that serves it. The parameter names declared here must match
// the strings the handlers pass to call.str and call.integer, and the defaults belong here because
// the handlers carry none of their own.
void JiraConnector::declare_tools() {
  const char* key_help = "e.g. PROJ-123";
  add_tool(read_tool("jira_list_projects",
                     "List Jira projects accessible to the user (key, name, type, lead). Auto-approved.",
                     {opt_int_param("max_results", 50)}),
           [this](const ToolCall& call) { return list_projects(call); });
  add_tool(read_tool("jira_search_issues",
                     "Search Jira issues using JQL. Returns summary info for matching issues. Auto-approved.",
                     {str_param("jql", "e.g. 'project = MYPROJ AND status = Open'"), opt_int_param("max_results", 20)}),
           [this](const ToolCall& call) { return search_issues(call); });
  add_tool(read_tool("jira_get_transitions",
                     "List the status transitions available for a Jira issue right now (name and target status), "
                     "given its current workflow state. Use before jira_transition_issue to see what transition "
                     "names are valid. Auto-approved.",
                     {str_param("issue_key", key_help)}),
           [this](const ToolCall& call) { return get_transitions(call); });
  add_tool(read_tool("jira_get_issue",
                     "Fetch full details of a Jira issue by key (e.g. PROJ-123), including description and "
                     "comments. Requires user approval.",
                     {str_param("issue_key", key_help)}),
           [this](const ToolCall& call) { return get_issue(call); });
  // Creating and commenting only add something, so they are marked CreatesOnly and their handlers
  // use the plain gate. Update and transition replace existing state: they are marked
  // ReadBeforeWrite, and their handlers pass a card_version to gate_write and read the issue again
  // before writing.
  add_tool(write_tool("jira_create_issue", "Create a new Jira issue. Requires user approval.",
                     {str_param("project_key", "e.g. MYPROJ"), str_param("summary"),
                      opt_str_param("issue_type", "Task", "e.g. Task, Bug, Story"), opt_str_param("description", ""),
                      opt_str_param("priority", "", "e.g. High, Medium, Low")}, WriteGuard::CreatesOnly),
           [this](const ToolCall& call) { return create_issue(call); });
  add_tool(write_tool("jira_add_comment", "Add a comment to an existing Jira issue. Requires user approval.",
                     {str_param("issue_key", key_help), str_param("body", "Comment text (plain text)")}, WriteGuard::CreatesOnly),
           [this](const ToolCall& call) { return add_comment(call); });
  // An empty default means "leave this field alone": update_issue skips empty strings, so passing
  // "" does not clear a field, and a call that names no field at all is refused. custom_fields is
  // a string holding JSON, which the handler parses itself.
  add_tool(write_tool("jira_update_issue",
                     "Update fields on an existing Jira issue (summary, description, priority, and/or custom "
                     "fields). Requires user approval.",
                     {str_param("issue_key", key_help), opt_str_param("summary", ""), opt_str_param("description", ""),
                      opt_str_param("priority", ""),
                      opt_str_param("custom_fields", "",
                                    "JSON object mapping Jira Cloud custom field display names (as seen in the Jira "
                                    "UI, not their customfield_NNNNN id) to new values, e.g. {\"Story Points\": 5, "
                                    "\"Sprint\": \"Sprint 12\"}")}, WriteGuard::ReadBeforeWrite),
           [this](const ToolCall& call) { return update_issue(call); });
  // Listing the transitions first helps the caller choose a name but is not a precondition: the
  // handler fetches the list itself and matches the name without regard to ASCII case.
  add_tool(write_tool("jira_transition_issue",
                     "Move a Jira issue to a new status by transition name (e.g. \"Done\", \"In Progress\") \u2014 "
                     "call jira_get_transitions first to see what's valid from the issue's current status. Requires "
                     "user approval.",
                     {str_param("issue_key", key_help), str_param("transition_name", "e.g. Done, In Progress")}, WriteGuard::ReadBeforeWrite),
           [this](const ToolCall& call) { return transition_issue(call); });
}

// The start time is taken before the fetch so that the audit entry can cover the request. If the
// fetch throws, the auto_audit call below is not reached. The other two listings follow the same
// order.
ordered_json JiraConnector::list_projects(const ToolCall& call) {
  const auto started = start_time();
  const auto projects = fetch_jira([&] { return client_->list_projects(call.integer("max_results")); });
  auto_audit(call.tool, "List Jira Projects", "List projects (max " + std::to_string(call.integer("max_results")) + ")",
             std::to_string(projects.size()) + " project(s)", started);
  return record_list(projects);
}

ordered_json JiraConnector::search_issues(const ToolCall& call) {
  const auto started = start_time();
  const std::string jql = call.str("jql");
  const auto issues = fetch_jira([&] { return client_->search_issues(jql, call.integer("max_results")); });
  // Only the audit text is shortened to 80 characters; Jira receives the whole query. The count is
  // of the issues returned, which max_results may hold below the number that match.
  auto_audit(call.tool, "Search Jira Issues", "Search: " + first_characters(jql, 80),
             std::to_string(issues.size()) + " issue(s)", started);
  return record_list(issues);
}

ordered_json JiraConnector::get_transitions(const ToolCall& call) {
  const auto started = start_time();
  const std::string key = call.str("issue_key");
  const auto transitions = fetch_jira([&] { return client_->get_transitions(key); });
  auto_audit(call.tool, "List Jira Transitions", "List transitions: " + key,
             std::to_string(transitions.size()) + " transition(s)", started);
  return record_list(transitions);
}

// Fetches the issue and its comments before asking for review, so a wrong key fails without a
// card. What was fetched leaves this method only through the gate, whose result is returned
// unchanged, pending or not.
ordered_json JiraConnector::get_issue(const ToolCall& call) {
  const std::string key = call.str("issue_key");
  const jira::JiraIssue issue = fetch_jira([&] { return client_->get_issue(key); });
  const auto comments = fetch_jira([&] { return client_->get_issue_comments(key); });

  ordered_json released = issue.to_json();
  released["comments"] = record_list(comments);

  // Comparing the cut text with the original shows whether the preview loses anything; only then
  // do the details and the blocks repeat the summary in full.
  const bool long_summary = cut_text(issue.summary, CARD_SUMMARY_CHARACTERS) != issue.summary;
  // The "(none)" placeholder is for the card alone; the released record and the scan text keep the
  // description as Jira gave it.
  const std::string description = issue.description.empty() ? std::string("(none)") : issue.description;
  std::string details = long_summary ? "Summary: " + issue.summary + "\n" : std::string();
  details += "Reporter: " + issue.reporter + "\n\nDescription:\n" + description;
  // Joins the free text into one string: description "A" with comments "B" and "C" gives "A", a
  // blank line, then "B" and "C" on lines of their own.
  std::string scan = issue.description + "\n\n";
  for (std::size_t i = 0; i < comments.size(); ++i) scan += (i == 0 ? "" : "\n") + comments[i].body;

  json blocks = json::array();
  if (long_summary) blocks.push_back({{"type", "field"}, {"label", "Summary"}, {"value", issue.summary}});
  blocks.push_back({{"type", "field"}, {"label", "Reporter"}, {"value", issue.reporter}});
  blocks.push_back({{"type", "heading"}, {"label", "Description"}});
  blocks.push_back({{"type", "text"}, {"text", description}});
  if (!comments.empty()) {
    json rows = json::array();
    // Three plain strings make a JSON array rather than an object, and their order must match the
    // headers below.
    for (const auto& comment : comments) rows.push_back({comment.author, comment.created, comment.body});
    blocks.push_back({{"type", "table"},
                      {"caption", "Comments (" + std::to_string(comments.size()) + ")"},
                      {"headers", {"Author", "Date", "Comment"}},
                      {"rows", std::move(rows)}});
  }

  policy::GateRequest request;
  request.tool = call.tool;
  request.gate = "review";
  request.tool_name = "Read Jira Issue";
  request.summary = issue.key + ": " + first_characters(issue.summary, 60);
  // Falls back from reporter to assignee to the requested key, so an issue with neither person
  // still names a source.
  request.sender = !issue.reporter.empty() ? issue.reporter : !issue.assignee.empty() ? issue.assignee : key;
  // The conversion to json sorts the keys by name; filtered_data keeps the record's own order,
  // with the comments last.
  request.raw_data = json(released);
  request.filtered_data = released;
  // The project comes from the requested key, so "PROJ-123" shows "PROJ".
  request.preview = {{"Project", jira::project_of(key)},
                     {"Key", issue.key},
                     {"Summary", cut_text(issue.summary, CARD_SUMMARY_CHARACTERS)},
                     {"Status", issue.status},
                     {"Assignee", issue.assignee.empty() ? std::string("(unassigned)") : issue.assignee}};
  // Names the kinds of content that approval would release, not the content itself.
  request.new_info = PreviewFields{{"Description", "Full description text"},
                                   {"Comments", "Author, created date, and body per comment"}};
  request.details_text = std::move(details);
  request.pii_scan_text = std::move(scan);
  request.preview_blocks = std::move(blocks);
  request.args = json{{"issue_key", key}};
  request.call_args = call.call_args;
  return gate(std::move(request));
}

}  // namespace corvane::connectors
