// Slack's Web API on a RestFake, for the Slack client's unit tests and the
// whole-daemon tests: a workspace of users and conversations (channels,
// 1:1 DMs, group DMs) with their members, messages and threads, seeded from
// C++ or a JSON fixture, with Slack's cursor paging, its "ok": false
// errors and HTTP 429 rate limits injected per method, and the RestFake's
// request log. The OAuth pieces (authorize page, oauth.v2.access) come from
// SlackOAuthFake on the same port; every other method wants the user token
// that the OAuth fake hands out.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "fakes/rest_fake.hpp"
#include "fakes/slack_oauth_fake.hpp"

namespace corvane::fakes {

class SlackFake {
 public:
  // Adds the routes to `rest`, which must outlive this fake.
  explicit SlackFake(RestFake& rest);
  ~SlackFake();
  SlackFake(const SlackFake&) = delete;
  SlackFake& operator=(const SlackFake&) = delete;

  SlackOAuthFake& oauth() { return *oauth_; }
  // The token every Web API method wants.
  const std::string& token() const { return oauth_->access_token(); }
  RestFake& rest() { return rest_; }

  // A member object as users.list returns it (id, name, real_name,
  // profile.email, is_bot).
  void add_user(const std::string& id, const std::string& name, const std::string& real_name = {},
                const std::string& email = {}, bool is_bot = false);
  // A conversation: `channel` as conversations.list returns it (id, name,
  // is_private, is_im, is_mpim, user, ...); its members; its messages in any
  // order (served newest first); thread replies keyed by the root's ts
  // (the root is the history message with that ts).
  void add_conversation(nlohmann::json channel, std::vector<std::string> members,
                        std::vector<nlohmann::json> messages = {},
                        std::map<std::string, std::vector<nlohmann::json>> replies = {});
  // Seeds from {"users": [member objects], "conversations": [{"channel": {...},
  // "members": [...], "messages": [...], "replies": {ts: [...]}}], "team":
  // {"id", "name"}, "me": user id}.
  void load_fixture(const nlohmann::json& fixture);
  // The signed-in person (auth.test, the OAuth identity).
  void set_me(const std::string& user_id, const std::string& team_id, const std::string& team_name);

  // The next `times` calls of `method` answer {"ok": false, "error": error
  // (, "needed": needed)}.
  void fail_method(const std::string& method, const std::string& error, int times = 1,
                   const std::string& needed = {});
  // The next `times` calls of `method` answer HTTP 429 with this
  // Retry-After (seconds).
  void rate_limit(const std::string& method, int times, int retry_after_seconds = 0);

  // The calls of one Web API method so far (failed ones included).
  std::vector<RestRequest> calls(const std::string& method) const;
  int call_count(const std::string& method) const { return static_cast<int>(calls(method).size()); }
  // Messages posted with chat.postMessage: {channel, text, thread_ts, ts}.
  std::vector<nlohmann::json> posted() const;
  // conversations.mark calls: {channel, ts}.
  std::vector<nlohmann::json> marks() const;

 private:
  struct State;
  RestFake& rest_;
  std::shared_ptr<State> state_;
  std::unique_ptr<SlackOAuthFake> oauth_;
};

}  // namespace corvane::fakes
