// One site's Jira REST v3 on the Atlassian fake, in Jira's own shapes:
// errors as {"errorMessages": [...], "errors": {...}}, issues as {"id",
// "key", "fields"}, bodies in ADF, the JQL search at /search/jql. The JQL
// understood is "project = KEY" (anything else matches every issue).
#include <algorithm>
#include <atomic>

#include "fakes/atlassian_fake.hpp"
#include "fakes/atlassian_fake_state.hpp"

namespace corvane::fakes {

using nlohmann::json;

namespace {

// Creation time of issues and comments made through the routes. It lies an hour before the hour
// next_stamp() writes, so a stored change never carries the same time as a creation.
constexpr const char* STAMP = "2026-01-05T09:00:00.000+0000";

// A later time for each change, as Jira stamps `updated`: a client can
// tell an issue changed in any field.
std::string next_stamp() {
  // One counter serves the whole process, not one State. It is atomic because two fakes lock
  // different mutexes and may get here at once.
  static std::atomic<int> changes{0};
  const int n = ++changes;
  // The leading zeros keep every stamp the same width: change 5 gives
  // 2026-01-05T10:05:00.000+0000.
  return "2026-01-05T10:" + std::string(n % 60 < 10 ? "0" : "") + std::to_string(n % 60) + ":" +
         std::string(n / 60 % 60 < 10 ? "0" : "") + std::to_string(n / 60 % 60) + ".000+0000";
}

// The message goes in the errorMessages list and errors stays an empty object. A failure tied to
// one field, such as the unknown project in POST /issue, is the other way round and is built
// there.
RestReply jira_error(int status, const std::string& message) {
  return RestReply::json({{"errorMessages", json::array({message})}, {"errors", json::object()}}, status);
}

// An absent parameter and one sent empty look the same to callers, which test for the empty
// string.
std::string query_value(const RestRequest& request, const char* key) {
  const auto it = request.query.find(key);
  return it == request.query.end() ? std::string() : it->second;
}

// The project key that "project = KEY" (or "project=KEY") names, if any.
std::string jql_project(const std::string& jql) {
  // An empty result means no project was named, and the search then filters nothing. The match is
  // case-sensitive.
  const auto at = jql.find("project");
  if (at == std::string::npos) return {};
  std::size_t i = jql.find('=', at);
  if (i == std::string::npos) return {};
  // Steps over the sign, then over blanks and an opening quote: project = "CORV" ORDER BY key
  // gives CORV, since the closing quote ends the key. With nothing after the sign, i equals the
  // size and substr returns an empty string instead of throwing.
  ++i;
  while (i < jql.size() && (jql[i] == ' ' || jql[i] == '"')) ++i;
  std::size_t end = i;
  while (end < jql.size() && (std::isalnum(static_cast<unsigned char>(jql[end])) || jql[end] == '_')) ++end;
  return jql.substr(i, end - i);
}

// CORV-12 gives CORV. A key without a dash comes back whole, because substr takes npos as the rest
// of the text.
std::string project_of(const std::string& key) { return key.substr(0, key.find('-')); }

}  // namespace

// Sites, projects and fields replace what was there, and transitions do so per issue key. Issues,
// spaces, pages and attachments are appended, so loading a second fixture adds to the first. A
// missing entry leaves the current value alone.
void AtlassianFake::load_fixture(const json& fixture) {
  std::lock_guard lock(state_->mutex);
  if (fixture.contains("sites")) state_->sites = fixture["sites"];
  state_->email = fixture.value("email", state_->email);
  state_->display_name = fixture.value("display_name", state_->display_name);
  if (fixture.contains("projects")) state_->projects = fixture["projects"];
  for (const auto& issue : fixture.value("issues", json::array())) state_->issues.push_back(issue);
  // Held by name: items() of a temporary outlives the value it walks.
  const json transitions = fixture.value("transitions", json::object());
  for (const auto& [key, list] : transitions.items()) state_->transitions[key] = list;
  if (fixture.contains("fields")) state_->fields = fixture["fields"];
  for (const auto& space : fixture.value("spaces", json::array())) state_->spaces.push_back(space);
  for (const auto& page : fixture.value("pages", json::array())) state_->pages.push_back(page);
  for (const auto& attachment : fixture.value("attachments", json::array())) state_->attachments.push_back(attachment);
}

// POST /issue accepts a project only if its "key" is in this list, so a project must be seeded
// before issues are created in it.
void AtlassianFake::add_project(json project) {
  std::lock_guard lock(state_->mutex);
  state_->projects.push_back(std::move(project));
}

// Stored as given. The issue must be an object with "key" as text, by which find_issue looks it
// up, and "fields", which the routes index. For a project that gets new issues, the part after the
// dash must be a number.
void AtlassianFake::add_issue(json issue) {
  std::lock_guard lock(state_->mutex);
  state_->issues.push_back(std::move(issue));
}

// An unknown key changes nothing and reports nothing.
void AtlassianFake::set_issue_field(const std::string& key, const std::string& field, json value) {
  std::lock_guard lock(state_->mutex);
  if (json* issue = state_->find_issue(key)) {
    (*issue)["fields"][field] = std::move(value);
    (*issue)["fields"]["updated"] = next_stamp();
  }
}

// Replaces the issue's whole list. The key need not belong to an issue yet, but the routes answer
// 404 until it does.
void AtlassianFake::set_transitions(const std::string& key, json transitions) {
  std::lock_guard lock(state_->mutex);
  state_->transitions[key] = std::move(transitions);
}

void AtlassianFake::set_fields(json fields) {
  std::lock_guard lock(state_->mutex);
  state_->fields = std::move(fields);
}

// Returns a copy made under the lock, so later requests do not alter it; JSON null when there is
// no such issue.
json AtlassianFake::issue(const std::string& key) const {
  std::lock_guard lock(state_->mutex);
  const json* found = state_->find_issue(key);
  return found ? *found : json();
}

void AtlassianFake::add_jira_routes() {
  using Handler = std::function<RestReply(State&, const RestRequest&)>;
  // Wraps a handler with what every Jira call shares: the gateway prefix, the lock, the token
  // check and the site check. The registered route captures the state pointer and not this.
  const auto route = [this](const std::string& method, const std::string& path, Handler handler) {
    rest_.route(method, "/ex/jira/{cloud}/rest/api/3" + path, [state = state_, handler](const RestRequest& request) {
      // Held until the handler returns, so handlers use State directly. Calling a locking
      // AtlassianFake method from one would deadlock, as std::mutex is not recursive.
      std::lock_guard lock(state->mutex);
      // The token is checked before the site, and the refusal has a code and message instead of
      // Jira's error shape.
      if (!atlassian_authorized(*state, request)) return RestReply::json({{"code", 401}, {"message", "Unauthorized"}}, 401);
      const std::string cloud = request.params.at("cloud");
      // With no sites loaded nothing matches, and every authorized call gets the 404.
      const bool known = std::any_of(state->sites.begin(), state->sites.end(),
                                     [&](const json& site) { return site.value("id", "") == cloud; });
      if (!known) return jira_error(404, "Site not found");
      return handler(*state, request);
    });
  };

  route("GET", "/myself", [](State& state, const RestRequest&) {
    return RestReply::json({{"accountId", "acc-me"}, {"emailAddress", state.email}, {"displayName", state.display_name}});
  });

  route("GET", "/project", [](State& state, const RestRequest&) { return RestReply::json(state.projects); });

  route("GET", "/search/jql", [](State& state, const RestRequest& request) {
    const std::string jql = query_value(request, "jql");
    if (jql.empty()) return jira_error(400, "The JQL query is empty.");
    int limit = 50;
    try {
      // stoi throws both for text that is not a number and for one too large for int, and both
      // become the 400 below. Without maxResults the limit is 50.
      if (!query_value(request, "maxResults").empty()) limit = std::stoi(query_value(request, "maxResults"));
    } catch (const std::exception&) {
      return jira_error(400, "maxResults is not a number.");
    }
    const std::string project = jql_project(jql);
    json issues = json::array();
    for (const auto& issue : state.issues) {
      // Tested before adding, so a limit of 0 gives an empty list.
      if (static_cast<int>(issues.size()) >= limit) break;
      // The whole prefix is compared, so project COR does not pick up CORV-1.
      if (!project.empty() && project_of(issue.value("key", "")) != project) continue;
      issues.push_back(issue);
    }
    return RestReply::json({{"issues", issues}, {"isLast", true}});
  });

  route("GET", "/issue/{key}", [](State& state, const RestRequest& request) {
    const json* issue = state.find_issue(request.params.at("key"));
    if (!issue) return jira_error(404, "Issue does not exist or you do not have permission to see it.");
    // Exactly fields=comment narrows the reply; any other value gets the full issue.
    if (query_value(request, "fields") == "comment") {
      json fields = json::object();
      if ((*issue)["fields"].contains("comment")) fields["comment"] = (*issue)["fields"]["comment"];
      return RestReply::json({{"id", issue->value("id", "")}, {"key", issue->value("key", "")}, {"fields", fields}});
    }
    return RestReply::json(*issue);
  });

  route("POST", "/issue", [](State& state, const RestRequest& request) {
    const json body = request.json();
    if (!body.is_object() || !body.contains("fields") || !body["fields"].is_object()) {
      return jira_error(400, "fields are required");
    }
    const json& fields = body["fields"];
    // A missing path gives an empty string, so a project named by something other than its key is
    // refused as unknown.
    const std::string project = fields.value("/project/key"_json_pointer, std::string());
    const bool known = std::any_of(state.projects.begin(), state.projects.end(),
                                   [&](const json& p) { return p.value("key", "") == project; });
    if (!known) return RestReply::json({{"errorMessages", json::array()}, {"errors", {{"project", "valid project is required"}}}}, 400);
    // Numbers continue from the highest in use, not from the count: with CORV-3 and CORV-9 stored,
    // the next key is CORV-10.
    int number = 0;
    for (const auto& issue : state.issues) {
      const std::string key = issue.value("key", "");
      if (project_of(key) == project) number = std::max(number, std::stoi(key.substr(project.size() + 1)));
    }
    const std::string key = project + "-" + std::to_string(number + 1);
    const std::string id = std::to_string(state.next_issue_id++);
    // The client's fields are copied first and the service's own set over them, so a status,
    // reporter, created, updated or comment sent in the request is lost.
    json stored = fields;
    stored["status"] = {{"name", "To Do"}};
    stored["reporter"] = {{"displayName", state.display_name}};
    stored["created"] = STAMP;
    stored["updated"] = STAMP;
    stored["comment"] = {{"comments", json::array()}};
    state.issues.push_back({{"id", id}, {"key", key}, {"fields", stored}});
    // The reply names the new issue without its fields; a client reads those with GET
    // /issue/{key}.
    return RestReply::json({{"id", id}, {"key", key}, {"self", "https://fake/rest/api/3/issue/" + id}}, 201);
  });

  route("PUT", "/issue/{key}", [](State& state, const RestRequest& request) {
    json* issue = state.find_issue(request.params.at("key"));
    if (!issue) return jira_error(404, "Issue does not exist or you do not have permission to see it.");
    const json body = request.json();
    if (!body.is_object() || !body.contains("fields") || !body["fields"].is_object()) {
      return jira_error(400, "fields are required");
    }
    // Each named field is replaced whole, not merged, and the others stay. The stamp comes after
    // the loop, so it wins over an "updated" sent by the client.
    for (const auto& [name, value] : body["fields"].items()) (*issue)["fields"][name] = value;
    (*issue)["fields"]["updated"] = next_stamp();
    return RestReply::empty(204);
  });

  route("POST", "/issue/{key}/comment", [](State& state, const RestRequest& request) {
    json* issue = state.find_issue(request.params.at("key"));
    if (!issue) return jira_error(404, "Issue does not exist or you do not have permission to see it.");
    const json body = request.json();
    if (!body.is_object() || !body.contains("body")) return jira_error(400, "Comment body can not be empty!");
    const json comment = {{"id", std::to_string(state.next_comment_id++)},
                          {"author", {{"displayName", state.display_name}}},
                          {"body", body["body"]},
                          {"created", STAMP},
                          {"updated", STAMP}};
    (*issue)["fields"]["comment"]["comments"].push_back(comment);
    return RestReply::json(comment, 201);
  });

  route("GET", "/issue/{key}/transitions", [](State& state, const RestRequest& request) {
    const std::string key = request.params.at("key");
    if (!state.find_issue(key)) return jira_error(404, "Issue does not exist or you do not have permission to see it.");
    const auto found = state.transitions.find(key);
    // An issue without seeded transitions gets an empty list, not an error.
    return RestReply::json({{"transitions", found == state.transitions.end() ? json::array() : found->second}});
  });

  route("POST", "/issue/{key}/transitions", [](State& state, const RestRequest& request) {
    const std::string key = request.params.at("key");
    json* issue = state.find_issue(key);
    if (!issue) return jira_error(404, "Issue does not exist or you do not have permission to see it.");
    const std::string id = request.json().value("/transition/id"_json_pointer, std::string());
    const auto found = state.transitions.find(key);
    // Only a transition listed for this issue can move it; with no list, or no match, control
    // reaches the 400 at the end.
    if (found != state.transitions.end()) {
      for (const auto& transition : found->second) {
        // Jira sends ids as text; a fixture may give a number.
        const json given = transition.is_object() ? transition.value("id", json()) : json();
        // A fixture id of 31 dumps as the text 31 and so matches a request for "31". The new
        // status holds just the name under the transition's "to".
        if ((given.is_string() ? given.get<std::string>() : given.dump()) != id) continue;
        (*issue)["fields"]["status"] = {{"name", transition.value("/to/name"_json_pointer, std::string())}};
        (*issue)["fields"]["updated"] = next_stamp();
        return RestReply::empty(204);
      }
    }
    return jira_error(400, "Transition id '" + id + "' is not valid for this issue.");
  });

  route("GET", "/field", [](State& state, const RestRequest&) { return RestReply::json(state.fields); });
}

}  // namespace corvane::fakes
