// Slack's OAuth v2 pieces as routes on a RestFake: the authorize page that
// answers as a consenting (or refusing) person would, by redirecting to the
// loopback redirect URI, the Web API method oauth.v2.access that redeems the
// code it issued, and users.info for the profile e-mail looked up after it.
#pragma once

#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>
#include <string>

#include "fakes/rest_fake.hpp"

namespace corvane::fakes {

class SlackOAuthFake {
 public:
  // Adds its routes to `rest`, which must outlive this object's use.
  SlackOAuthFake(RestFake& rest, std::string client_id = "fake-slack-client",
                 std::string client_secret = "fake-slack-secret");

  // The bundle's "slack" section pointing here: client_id, client_secret,
  // api_root.
  nlohmann::json slack_section() const;
  std::string root() const { return rest_.base_url(); }
  const std::string& client_id() const { return client_id_; }
  const std::string& client_secret() const { return client_secret_; }

  // The authorize page: grant (a code) or refuse (error=access_denied).
  void set_consent(bool grant);
  // Replaces the whole oauth.v2.access answer (for malformed answers).
  void set_exchange_answer(std::optional<nlohmann::json> answer);
  // The issued user and workspace.
  void set_identity(std::string user_id, std::string team_id, std::string team_name);
  // users.info: the e-mail, or an error code answered with ok false.
  void set_profile_email(std::string email);
  void set_users_info_error(std::optional<std::string> error);

  // The user token the next exchange hands out.
  const std::string& access_token() const { return access_token_; }

 private:
  RestReply authorize(const RestRequest& request);
  RestReply access(const RestRequest& request);
  RestReply users_info(const RestRequest& request);

  RestFake& rest_;
  std::string client_id_;
  std::string client_secret_;
  std::string access_token_ = "xoxp-fake-user-token";
  mutable std::mutex mutex_;
  bool grant_ = true;
  std::optional<nlohmann::json> exchange_answer_;
  std::string user_id_ = "U0FAKE1";
  std::string team_id_ = "T0FAKE1";
  std::string team_name_ = "Fake Workspace";
  std::string email_ = "person@example.com";
  std::optional<std::string> users_info_error_;
  // code -> redirect URI it was issued for; each code redeems once.
  std::map<std::string, std::string> codes_;
  int next_code_ = 1;
};

}  // namespace corvane::fakes
