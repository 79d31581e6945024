// The Atlassian fake's state, shared by its OAuth and its Jira routes.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fakes/atlassian_fake.hpp"

namespace corvane::fakes {

struct AtlassianFake::State {
  struct Code {
    std::string redirect_uri;
    std::string challenge;
  };

  mutable std::mutex mutex;
  // OAuth
  bool grant = true;
  bool issue_refresh_tokens = true;
  std::optional<nlohmann::json> exchange_answer;
  std::map<std::string, Code> codes;
  std::set<std::string> live_access_tokens;
  std::set<std::string> live_refresh_tokens;
  std::vector<std::string> presented;
  int next_token = 1;
  int next_code = 1;
  int exchanges = 0;
  nlohmann::json sites = nlohmann::json::array();
  std::string email = "person@example.com";
  std::string display_name = "Pat Person";
  // Jira
  nlohmann::json projects = nlohmann::json::array();
  std::vector<nlohmann::json> issues;  // in creation order
  std::map<std::string, nlohmann::json> transitions;
  nlohmann::json fields = nlohmann::json::array();
  int next_issue_id = 10000;
  int next_comment_id = 20000;
  // Confluence: v2 resources, attachments with their "pageId" and the
  // file's "content" (never listed).
  std::vector<nlohmann::json> spaces;
  std::vector<nlohmann::json> pages;  // in creation order
  std::vector<nlohmann::json> attachments;
  int next_page_id = 90000;

  // A new pair; the refresh token only when refresh tokens are issued.
  std::pair<std::string, std::string> issue() {
    const std::string n = std::to_string(next_token++);
    std::string access = "atl-access-" + n;
    live_access_tokens.insert(access);
    std::string refresh;
    if (issue_refresh_tokens) {
      refresh = "atl-refresh-" + n;
      live_refresh_tokens.insert(refresh);
    }
    return {access, refresh};
  }

  nlohmann::json* find_by(std::vector<nlohmann::json>& list, const char* key, const std::string& value) {
    for (auto& item : list) {
      const nlohmann::json given = item.value(key, nlohmann::json());
      if ((given.is_string() ? given.get<std::string>() : given.dump()) == value) return &item;
    }
    return nullptr;
  }

  nlohmann::json* find_issue(const std::string& key) {
    for (auto& issue : issues) {
      if (issue.value("key", "") == key) return &issue;
    }
    return nullptr;
  }
};

// The bearer token of a gateway call is live.
bool atlassian_authorized(const AtlassianFake::State& state, const RestRequest& request);

}  // namespace corvane::fakes
