// Atlassian on a RestFake, for the sign-in, the Jira client and the
// whole-daemon tests: the authorization server (an authorize page that
// consents by redirecting to the loopback callback, /oauth/token for the
// code and the refresh grant, with rotating refresh tokens that refuse
// reuse), the gateway's site listing, and one site's Jira REST v3 under
// /ex/jira/<cloud_id>: myself, projects, JQL search, issues with their
// comments, create, edit, transitions and the field list; and its
// Confluence under /ex/confluence/<cloud_id>/wiki: REST v2 spaces, pages
// (read, create, versioned update) and attachment lists, the CQL search,
// and the v1 attachment download, which redirects to the file. Every gateway
// call wants an access token this fake issued and has not expired; the
// RestFake's log and fail_next give the request log and error injection.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fakes/rest_fake.hpp"

namespace corvane::fakes {

class AtlassianFake {
 public:
  // Adds the routes to `rest`, which must outlive this fake.
  explicit AtlassianFake(RestFake& rest, std::string client_id = "fake-atlassian-client",
                         std::string client_secret = "fake-atlassian-secret");
  ~AtlassianFake();
  AtlassianFake(const AtlassianFake&) = delete;
  AtlassianFake& operator=(const AtlassianFake&) = delete;

  RestFake& rest() { return rest_; }
  // The bundle's "atlassian" section pointing here: client_id,
  // client_secret, auth_root, api_root.
  nlohmann::json atlassian_section() const;
  const std::string& client_id() const { return client_id_; }
  const std::string& client_secret() const { return client_secret_; }
  // "<root>/ex/jira/<cloud_id>/rest/api/3" of the first site.
  std::string jira_base() const;

  // --- OAuth -----------------------------------------------------------
  // The authorize page: grant (a code) or refuse (error=access_denied).
  void set_consent(bool grant);
  // Replaces the whole answer of the code exchange (malformed answers).
  void set_exchange_answer(std::optional<nlohmann::json> answer);
  // Whether grant answers carry a refresh_token (default true).
  void set_issue_refresh_tokens(bool issue);
  // The site listing (default: one site, cloud id "cloud-1").
  void set_sites(nlohmann::json sites);
  // /myself's answer member emailAddress.
  void set_account(std::string email, std::string display_name);
  // A fresh access and refresh token, as a sign-in would leave them.
  std::pair<std::string, std::string> issue_tokens();
  // Every access token issued so far answers 401 from now on.
  void expire_access_tokens();
  // Refresh tokens presented to the refresh grant, in order (reused and
  // refused ones included).
  std::vector<std::string> presented_refresh_tokens() const;
  // Code exchanges so far.
  int exchange_count() const;

  // --- Jira ------------------------------------------------------------
  // {"projects": [...], "issues": [...], "transitions": {key: [...]},
  // "fields": [...], "sites": [...], "email", "display_name"}; issues in
  // Jira's resource form ({"key", "fields": {...}}), comments under
  // fields.comment.comments.
  void load_fixture(const nlohmann::json& fixture);
  void add_project(nlohmann::json project);
  void add_issue(nlohmann::json issue);
  // Someone else's edit: sets one field of a stored issue.
  void set_issue_field(const std::string& key, const std::string& field, nlohmann::json value);
  // Transitions offered for the issue: {"id", "name", "to": {"name"}}.
  void set_transitions(const std::string& key, nlohmann::json transitions);
  void set_fields(nlohmann::json fields);
  // The stored issue resource, or null.
  nlohmann::json issue(const std::string& key) const;

  // --- Confluence ------------------------------------------------------
  // "<root>/ex/confluence/<cloud_id>/wiki" of the first site.
  std::string confluence_base() const;
  // v2 resources: a space {"id", "key", "name", "type", "description"}; a
  // page {"id", "title", "spaceId", "authorId", "createdAt", "version":
  // {"number", "createdAt"}, "body": {"storage": {"value"}}, "_links"}; an
  // attachment {"id", "title", "mediaType", "fileSize", "pageId",
  // "content"}, whose content only the download serves. The fixture's
  // "spaces", "pages" and "attachments" load the same way.
  void add_space(nlohmann::json space);
  void add_page(nlohmann::json page);
  // Replaces an attachment of the same id.
  void add_attachment(nlohmann::json attachment);
  // The stored page resource, or null.
  nlohmann::json page(const std::string& id) const;
  // Someone else saves the page: a new body, its version one up.
  void edit_page(const std::string& id, const std::string& body);

  // The routes' shared state (atlassian_fake_state.hpp).
  struct State;

 private:
  void add_oauth_routes();
  void add_jira_routes();
  void add_confluence_routes();

  RestFake& rest_;
  std::string client_id_;
  std::string client_secret_;
  std::shared_ptr<State> state_;
};

}  // namespace corvane::fakes
