// SlackConnector: the eleven Slack tools on the shared connector frame. Six
// run at once and are audited by the frame (three listings, permalink
// parsing, the two directory refreshes); three content reads wait for
// review (channel history, thread replies, search); two writes wait for a
// person (create a group chat, send a message). Every released text has
// passed the `slack_privacy` group first.
//
// For a read of or a send to a 1:1 DM, the record handed to the gate says
// whose DM it is (`dm_user_id`, the other member, and `my_user_id`, the
// person's own Slack id), which the own-DM rules need; without them those
// rules do not match.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "corvane/connectors/connector_frame.hpp"
#include "corvane/connectors/slack/slack_client.hpp"

namespace corvane::connectors {

// Not final: the daemon adds its start-up cache warm-up to it.
// A conversation's name as released, shown and audited: the name of a
// direct or group message names people (a group DM's "mpdm-ann--bob-1"
// spells its members' handles, a DM's is the other person's user id), so it
// passes the `user_identity` filter like every other identity; other names
// unchanged. A DM is known by its id ("D...") when the id is given.
std::string shown_channel_name(const std::string& name, std::string_view channel_id = {});

class SlackConnector : public ConnectorFrame {
 public:
  // Pages of one slack_refresh_channel_cache call.
  static constexpr int CHANNEL_CACHE_REFRESH_PAGE_BUDGET = 20;

  explicit SlackConnector(std::shared_ptr<slack::SlackClient> client);

  const std::shared_ptr<slack::SlackClient>& client() const { return client_; }
  // The token record's user_id; set by the builder before publishing.
  void set_my_user_id(std::string user_id) { my_user_id_ = std::move(user_id); }
  const std::string& my_user_id() const { return my_user_id_; }

 private:
  void declare_tools();

  // The audited tools (slack_connector_tools.cpp).
  nlohmann::ordered_json list_channels(const ToolCall& call);
  nlohmann::ordered_json list_dms(const ToolCall& call);
  nlohmann::ordered_json list_group_chats(const ToolCall& call);
  nlohmann::ordered_json resolve_permalink(const ToolCall& call);
  nlohmann::ordered_json refresh_user_cache(const ToolCall& call);
  nlohmann::ordered_json refresh_channel_cache(const ToolCall& call);

  // The reads behind the review card (slack_connector_reads.cpp).
  nlohmann::ordered_json get_channel_history(const ToolCall& call);
  nlohmann::ordered_json get_thread_replies(const ToolCall& call);
  nlohmann::ordered_json search_messages(const ToolCall& call);

  // The writes behind the approval card (slack_connector_writes.cpp).
  nlohmann::ordered_json create_group_chat(const ToolCall& call);
  nlohmann::ordered_json send_message(const ToolCall& call);

  // "#name", or the bare id when the name is empty.
  std::string channel_display(const std::string& channel_id, const std::string& known_name);
  // The own-DM fields for a "D" channel; an empty object otherwise.
  nlohmann::json own_dm_fields(const std::string& channel_id);
  // A person as a write card names them: the name with the e-mail address,
  // which tells two people of one name apart; the user id beside the name
  // when Slack gives no address.
  std::string person_label(const std::string& user_id);
  // Who a message to the conversation reaches, for its card: the members of
  // a direct or group message (the person left out); empty for a channel.
  std::string conversation_people(const std::string& channel_id);

  template <class Op>
  auto fetch_slack(Op op) {
    return fetch<SlackClientError>(std::move(op));
  }

  std::shared_ptr<slack::SlackClient> client_;
  std::string my_user_id_;
};

}  // namespace corvane::connectors
