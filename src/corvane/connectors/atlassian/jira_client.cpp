// Jira Cloud REST v3 operations. Each checks its arguments before any
// network call, runs its calls through the session (one refresh-and-retry on
// 401), and words any other failure as "<operation>(<key>) failed: <cause>".
// A write is read back with get_issue, whose own failure text then stands
// although the change was made.
#include "corvane/connectors/atlassian/jira_client.hpp"

#include <algorithm>
#include <cctype>

#include "corvane/connectors/atlassian/atlassian_auth.hpp"
#include "corvane/net/url_text.hpp"
#include "corvane/connectors/service_answer.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/text/quoted_text.hpp"

namespace corvane::connectors::jira {

using nlohmann::json;

namespace {

auto logger() { return get_logger("corvane.jira_client"); }

// A search answer is limited to these fields, so anything more that parse_issue should read from a
// search has to be added here.
constexpr const char* SEARCH_FIELDS = "summary,status,issuetype,priority,assignee,reporter,labels,created,updated";

// Null, booleans, objects and a non-object parent all give an empty string, so callers need only
// test for empty.
std::string text_member(const json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  if (it == object.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  return it->is_number() ? it->dump() : std::string();
}

// Every issue key and the cloud id pass through here before they are joined into a request path.
std::string segment(const std::string& text) { return percent_encode(text); }

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes above 127 can be in a plain char. It works byte by byte, so in the default "C" locale only
// ASCII letters are folded.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Raises zero and negative counts to 1 and caps the rest: with a high of 100, -5 gives 1 and 250
// gives 100.
std::int64_t clamp(std::int64_t value, std::int64_t high) { return std::clamp<std::int64_t>(value, 1, high); }

// Runs one operation; a failure other than the client's own becomes
// "<what> failed: <cause>".
template <class Op>
auto guarded(const std::string& what, Op op) {
  // A JiraClientError already has its final wording and passes through, so a prefix is never put
  // on twice. For other exceptions the original is nested in the new one, where a caller can still
  // reach it.
  try {
    return op();
  } catch (const JiraClientError&) {
    throw;
  } catch (const std::exception& e) {
    std::throw_with_nested(JiraClientError(what + " failed: " + e.what()));
  }
}

// Puts a plain value in the form the field's schema asks for. For type "option", "High" becomes
// {"value": "High"}; for an array of options, ["a", "b"] becomes [{"value": "a"}, {"value": "b"}].
json shaped_value(const json& schema, const json& value) {
  const std::string type = text_member(schema, "type");
  const auto option = [](const json& item) { return json{{"value", item}}; };
  if (type == "option") return option(value);
  if (type == "array") {
    // A single value for an array field becomes a list of one, so "a" and ["a"] end up the same.
    const json items = value.is_array() ? value : json::array({value});
    if (text_member(schema, "items") != "option") return items;
    json out = json::array();
    for (const auto& item : items) out.push_back(option(item));
    return out;
  }
  // Other types, and fields without a schema, take the value as the caller gave it.
  return value;
}

}  // namespace

// Makes no request of its own. Missing credentials are reported before the endpoints are worked
// out, so an unauthenticated user gets the message that says what to do.
JiraClient::JiraClient(json config, std::filesystem::path token_file) {
  const std::string access_token = text_member(config, "access_token");
  const std::string cloud_id = text_member(config, "cloud_id");
  if (access_token.empty() || cloud_id.empty()) {
    throw JiraClientError("Jira is not authenticated. Use Authenticate\u2026 in Corvane Settings.");
  }
  atlassian::AtlassianEndpoints endpoints;
  try {
    endpoints = atlassian::atlassian_endpoints(config);
  } catch (const std::exception& e) {
    std::throw_with_nested(JiraClientError(std::string("Failed to initialise Jira client: ") + e.what()));
  }
  // Requests go through this gateway address, which names the site by its cloud id; the site's own
  // address is not used for them.
  const std::string gateway = endpoints.api_root + "/ex/jira/" + segment(cloud_id);
  api_base_ = gateway + "/rest/api/3";
  // base_url_ serves parsed issues, log lines and the connection text, not requests. It must be
  // read before config is moved into the session below.
  base_url_ = text_member(config, "site_url");
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  // Tested after the slashes are stripped, so a site_url made up only of slashes falls back to the
  // gateway too.
  if (base_url_.empty()) base_url_ = gateway;
  // The session takes over config and the token file path. Nothing may read config after this
  // statement.
  session_ = std::make_unique<atlassian::AtlassianSession>(
      std::move(config), std::move(token_file),
      atlassian::SessionOptions{"Jira", endpoints.auth_root, atlassian::is_unauthorized});
}

// Returns "<display name> @ <base URL>". A failed request is thrown, never returned as text.
std::string JiraClient::check_connection() {
  return guarded("Jira connection check", [&] {
    const json me = session_->request("GET", api("/myself"));
    std::string name = text_member(me, "displayName");
    if (name.empty()) name = "unknown user";
    logger()->info("Connected to Jira at {} as {}", base_url_, quote_text(name));
    return name + " @ " + base_url_;
  });
}

std::vector<JiraProject> JiraClient::list_projects(std::int64_t max_results) {
  // Used twice: passed along with the request, and again as the bound of the loop below.
  const auto limit = static_cast<std::size_t>(clamp(max_results, 500));
  return guarded("list_projects", [&] {
    // The endpoint answers every project at once: only those asked for are read.
    const json answer = session_->request("GET", api("/project"), {{"expand", "description,lead"}}, nullptr, limit);
    std::vector<JiraProject> projects;
    const ServiceAnswer reader("Jira");
    for (const auto& resource : reader.list(answer)) {
      // Holds the cap whatever the answer contains: with max_results 2, the loop ends on reaching
      // a third project.
      if (projects.size() >= limit) break;
      // The result is dropped; the call is there to check "key" before the resource is parsed.
      reader.text(resource, "key");
      projects.push_back(parse_project(resource));
    }
    logger()->info("list_projects returned {} project(s)", projects.size());
    return projects;
  });
}

std::vector<JiraIssue> JiraClient::search_issues(const std::string& jql, std::int64_t max_results) {
  if (jql.empty()) throw JiraClientError("search_issues requires a non-empty JQL query");
  // One request is made and no further page is fetched, so 100 issues is the most a caller can ask
  // for.
  const std::int64_t limit = clamp(max_results, 100);
  return guarded("search_issues", [&] {
    const json answer = session_->request(
        "GET", api("/search/jql"), {{"jql", jql}, {"maxResults", std::to_string(limit)}, {"fields", SEARCH_FIELDS}});
    std::vector<JiraIssue> issues;
    const ServiceAnswer reader("Jira");
    // An answer without "issues" is refused, so a malformed answer is not mistaken for a search
    // with no matches.
    for (const auto& resource : reader.list(answer, "issues", WhenAbsent::Refuse)) {
      reader.text(resource, "key");
      issues.push_back(parse_issue(resource, base_url_, false));
    }
    logger()->info("search_issues jql={} returned {} issue(s)", quote_text(jql), issues.size());
    return issues;
  });
}

// Besides plain reads, this is the last step of create_issue, update_issue and transition_issue,
// so a stricter check here can make those fail after their change has gone through.
JiraIssue JiraClient::get_issue(const std::string& issue_key) {
  if (issue_key.empty()) throw JiraClientError("get_issue requires an issue key");
  return guarded("get_issue(" + quote_text(issue_key) + ")", [&] {
    const json resource = session_->request("GET", api("/issue/" + segment(issue_key)));
    ServiceAnswer("Jira").text(resource, "key");
    const JiraIssue issue = parse_issue(resource, base_url_, true);
    logger()->info("get_issue {}: {}", issue_key, issue.one_line());
    return issue;
  });
}

// Returns an object keyed by field id with Jira's raw values. An id the answer lacks is left out,
// while a field present with null keeps its null, so callers can tell the two apart.
json JiraClient::get_issue_field_values(const std::string& issue_key, const std::vector<std::string>& field_ids) {
  if (issue_key.empty()) throw JiraClientError("get_issue_field_values requires an issue key");
  std::string wanted;
  for (const auto& id : field_ids) wanted += (wanted.empty() ? "" : ",") + id;
  return guarded("get_issue_field_values(" + quote_text(issue_key) + ")", [&] {
    const json answer = session_->request("GET", api("/issue/" + segment(issue_key)), {{"fields", wanted}});
    json values = json::object();
    const json& fields = ServiceAnswer("Jira").object(answer, "fields");
    for (const auto& id : field_ids) {
      // `fields` is const, and operator[] on a const json object is undefined for a missing key,
      // so the contains test must stay.
      if (fields.contains(id)) values[id] = fields[id];
    }
    return values;
  });
}

// Reads the comments as a field of the issue itself, in one request with no further paging, so the
// result holds what that field carries.
std::vector<JiraComment> JiraClient::get_issue_comments(const std::string& issue_key) {
  if (issue_key.empty()) throw JiraClientError("get_issue_comments requires an issue key");
  return guarded("get_issue_comments(" + quote_text(issue_key) + ")", [&] {
    const json answer = session_->request("GET", api("/issue/" + segment(issue_key)), {{"fields", "comment"}});
    std::vector<JiraComment> comments;
    const ServiceAnswer reader("Jira");
    const json& comment = reader.object(reader.object(answer, "fields"), "comment");
    for (const auto& resource : reader.list(comment, "comments", WhenAbsent::Refuse)) {
      comments.push_back(parse_comment(resource));
    }
    logger()->info("get_issue_comments {} returned {} comment(s)", issue_key, comments.size());
    return comments;
  });
}

// Empty optional arguments are left out of the request rather than sent blank. The issue type is
// sent even when empty, as only the project key and summary are checked here.
JiraIssue JiraClient::create_issue(const std::string& project_key, const std::string& summary,
                                   const std::string& issue_type, const std::string& description,
                                   const std::string& priority, const std::string& assignee_account_id,
                                   const std::optional<std::vector<std::string>>& labels) {
  if (project_key.empty() || summary.empty()) throw JiraClientError("create_issue requires project_key and summary");
  json fields = {{"project", {{"key", project_key}}}, {"summary", summary}, {"issuetype", {{"name", issue_type}}}};
  // REST v3 takes a description as a structured document, not a plain string; add_comment converts
  // its body for the same reason.
  if (!description.empty()) fields["description"] = text_to_adf(description);
  if (!priority.empty()) fields["priority"] = {{"name", priority}};
  if (!assignee_account_id.empty()) fields["assignee"] = {{"accountId", assignee_account_id}};
  // No labels and an empty list are treated alike: neither sends the field.
  if (labels && !labels->empty()) fields["labels"] = *labels;
  const std::string key = guarded("create_issue", [&] {
    const json created = session_->request("POST", api("/issue"), {}, {{"fields", fields}});
    std::string new_key = text_member(created, "key");
    // Thrown inside guarded, so the caller reads "create_issue failed: the answer names no issue
    // key". The POST has already succeeded by then, so calling again may create a second issue.
    if (new_key.empty()) throw RuntimeError("the answer names no issue key");
    logger()->info("create_issue created {}", new_key);
    return new_key;
  });
  // The issue exists by now. An error from this read does not mean that nothing was created.
  return get_issue(key);
}

// The result is parsed from the POST's own answer; unlike the issue writes, there is no read-back.
JiraComment JiraClient::add_comment(const std::string& issue_key, const std::string& body) {
  if (issue_key.empty() || body.empty()) throw JiraClientError("add_comment requires issue_key and body");
  return guarded("add_comment(" + quote_text(issue_key) + ")", [&] {
    const JiraComment comment = parse_comment(
        session_->request("POST", api("/issue/" + segment(issue_key) + "/comment"), {}, {{"body", text_to_adf(body)}}));
    logger()->info("add_comment: added comment {} to {}", comment.id, issue_key);
    return comment;
  });
}

// `fields` maps field ids to values already in Jira's form, such as the pair resolve_custom_field
// returns, and is sent unchanged. An empty object is refused before any request.
JiraIssue JiraClient::update_issue(const std::string& issue_key, const json& fields) {
  if (issue_key.empty() || !fields.is_object() || fields.empty()) {
    throw JiraClientError("update_issue requires issue_key and fields");
  }
  guarded("update_issue(" + quote_text(issue_key) + ")", [&] {
    session_->request("PUT", api("/issue/" + segment(issue_key)), {}, {{"fields", fields}});
    std::vector<std::string> ids;
    for (const auto& [id, value] : fields.items()) ids.push_back(id);
    logger()->info("update_issue {}: updated fields {}", issue_key, json(ids).dump());
    return 0;
  });
  return get_issue(issue_key);
}

// Once stored, the list is answered from memory, so a field added or renamed in Jira is not seen
// while the stored copy stands. Callers get their own copy and need no lock to use it.
json JiraClient::field_list() {
  {
    std::lock_guard lock(fields_mutex_);
    if (fields_) return *fields_;
  }
  // Fetched outside the lock; two first uses may both fetch, the last wins,
  // and a failed fetch stores nothing.
  json list;
  try {
    list = session_->request("GET", api("/field"));
  } catch (const std::exception& e) {
    std::throw_with_nested(JiraClientError(std::string("failed to list Jira fields: ") + e.what()));
  }
  // Checked before it is stored, so an answer of the wrong kind is not kept for later calls.
  ServiceAnswer("Jira").list(list);
  std::lock_guard lock(fields_mutex_);
  fields_ = list;
  return list;
}

// Turns a field's display name into its id and shapes the value to match, ready for update_issue.
// Names are compared without regard to ASCII case, and no match or more than one is an error.
std::pair<std::string, json> JiraClient::resolve_custom_field(const std::string& field_name, const json& value) {
  // `matches` holds pointers into this list, so the local copy must outlive them and stay
  // unmodified.
  const json list = field_list();
  std::vector<const json*> matches;
  for (const auto& descriptor : list) {
    if (lower(text_member(descriptor, "name")) == lower(field_name)) matches.push_back(&descriptor);
  }
  if (matches.empty()) throw JiraClientError("no Jira field named " + quote_text(field_name));
  // All matches are collected instead of stopping at the first, so that the message can name each
  // id and no value goes to a field picked by chance.
  if (matches.size() > 1) {
    std::string ids;
    for (const json* match : matches) ids += (ids.empty() ? "" : ", ") + text_member(*match, "id");
    throw JiraClientError("multiple Jira fields are named " + quote_text(field_name) + " (" + ids +
                          "); rename one in Jira or ask your Jira admin to disambiguate them");
  }
  const json& descriptor = *matches.front();
  // An empty schema makes shaped_value return the value unchanged. The contains test is needed
  // because operator[] on a const object must not be given a missing key.
  const json schema = descriptor.contains("schema") ? descriptor["schema"] : json::object();
  return {text_member(descriptor, "id"), shaped_value(schema, value)};
}

// An empty list is a valid result; transition_issue words it as "(none available)".
std::vector<JiraTransition> JiraClient::get_transitions(const std::string& issue_key) {
  if (issue_key.empty()) throw JiraClientError("get_transitions requires an issue key");
  return guarded("get_transitions(" + quote_text(issue_key) + ")", [&] {
    const json answer = session_->request("GET", api("/issue/" + segment(issue_key) + "/transitions"));
    std::vector<JiraTransition> transitions;
    const ServiceAnswer reader("Jira");
    for (const auto& resource : reader.list(answer, "transitions", WhenAbsent::Refuse)) {
      transitions.push_back(parse_transition(resource));
    }
    logger()->info("get_transitions {} returned {} transition(s)", issue_key, transitions.size());
    return transitions;
  });
}

// Looks the name up among the transitions open now, checks where it leads, and only then posts. An
// empty expected_status means that no destination was approved, and skips the destination check.
JiraIssue JiraClient::transition_issue(const std::string& issue_key, const std::string& transition_name,
                                       const std::string& expected_status) {
  if (issue_key.empty() || transition_name.empty()) {
    throw JiraClientError("transition_issue requires issue_key and transition_name");
  }
  const auto transitions = get_transitions(issue_key);
  // The first match in Jira's order is taken, ignoring ASCII case, so "done" finds "Done".
  const auto chosen = std::find_if(transitions.begin(), transitions.end(), [&](const JiraTransition& t) {
    return lower(t.name) == lower(transition_name);
  });
  // Where the approved transition no longer leads where its card said, the
  // assistant is told so: it is not a fault to hide.
  if (chosen == transitions.end()) {
    std::string names;
    for (const auto& t : transitions) names += (names.empty() ? "" : ", ") + t.name;
    const std::string text = "Jira issue " + quote_text(issue_key) + " was not moved: " + quote_text(transition_name) +
                             " is not a transition from the issue's current status. Available: " +
                             (names.empty() ? std::string("(none available)") : names) + ".";
    // With an approved destination the failure is a WriteNotCompletedError, otherwise a plain
    // JiraClientError. Both are thrown outside guarded, so their text gets no "failed:" prefix.
    if (!expected_status.empty()) throw WriteNotCompletedError(text + " Nothing was changed.");
    throw JiraClientError(text);
  }
  // Unlike the name, the status must match exactly, case included. If "Finish" was approved as
  // leading to "Closed" and now leads to "Resolved", the call stops here, before the POST.
  if (!expected_status.empty() && chosen->to_status != expected_status) {
    throw WriteNotCompletedError("Jira issue " + quote_text(issue_key) + " was not moved: " +
                                 quote_text(transition_name) + " now leads to " + quote_text(chosen->to_status) +
                                 ", not to " + quote_text(expected_status) +
                                 " as approved. Nothing was changed; read the issue's transitions again.");
  }
  // The move is sent by the id found above, not by name, so Jira applies the very transition whose
  // destination was checked.
  guarded("transition_issue(" + quote_text(issue_key) + ")", [&] {
    session_->request("POST", api("/issue/" + segment(issue_key) + "/transitions"), {},
                      {{"transition", {{"id", chosen->id}}}});
    logger()->info("transition_issue {}: {} -> {}", issue_key, transition_name, chosen->to_status);
    return 0;
  });
  // Read again after the move, so the returned status is what Jira now reports rather than the one
  // the transition promised.
  return get_issue(issue_key);
}

}  // namespace corvane::connectors::jira
