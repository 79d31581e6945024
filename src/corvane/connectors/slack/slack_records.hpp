// The plain records the Slack client returns and the connector hands to the
// gate and the assistant, each with its JSON form (fields in declaration
// order). They carry what Slack said; naming people and conversations is the
// client's business, not theirs.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::connectors::slack {

// Metadata of a file attached to a message; its content is never fetched.
struct SlackFile {
  std::string id;
  std::string name;
  std::string title;
  std::string mimetype;
  std::int64_t size = 0;
  std::string url_private;

  nlohmann::ordered_json to_json() const;
};

struct SlackMessage {
  std::string id;  // the message's ts
  std::string channel_id;
  std::string channel_name;
  std::string user_id;    // the author, or a bot message's bot id
  std::string user_name;  // empty when the directory does not know the author
  std::string text;
  std::string thread_ts;
  std::int64_t reply_count = 0;
  nlohmann::json attachments = nlohmann::json::array();  // as Slack sent them
  std::vector<SlackFile> files;
  std::optional<std::chrono::system_clock::time_point> timestamp;  // from ts

  nlohmann::ordered_json to_json() const;
};

struct SlackChannel {
  std::string id;
  std::string name;
  bool is_private = false;
  std::string topic;
  std::string purpose;
  std::int64_t member_count = 0;

  nlohmann::ordered_json to_json() const;
};

struct SlackDirectMessage {
  std::string id;
  std::string user_id;  // the other party
  std::string user_name;

  nlohmann::ordered_json to_json() const;
};

struct SlackGroupChat {
  std::string id;
  std::string name;
  std::vector<std::string> member_ids;
  std::vector<std::string> member_names;  // same order as member_ids

  nlohmann::ordered_json to_json() const;
};

struct SlackUser {
  std::string id;
  std::string name;  // the handle
  std::string real_name;
  std::string email;
  bool is_bot = false;

  // real_name, else name, else id.
  const std::string& display_name() const;
  nlohmann::ordered_json to_json() const;
};

// A history or thread read: the messages in Slack's order and Slack's own
// has_more flag.
struct MessagePage {
  std::vector<SlackMessage> messages;
  bool has_more = false;
};

// Where a permalink points.
struct PermalinkTarget {
  std::string channel_id;
  std::string channel_name;
  std::string ts;
  std::string thread_ts;

  nlohmann::ordered_json to_json() const;
};

// What a send reports.
struct SentMessage {
  std::string channel_id;
  std::string ts;
  std::string text;

  nlohmann::ordered_json to_json() const;
};

// Slack objects read leniently: a missing or mistyped member reads as empty,
// 0 or false.
SlackFile parse_file(const nlohmann::json& file);
SlackUser parse_user(const nlohmann::json& member);
SlackChannel parse_channel(const nlohmann::json& channel);

// A Slack ts ("1700000000.123456") as a UTC time; none when it is not a
// decimal number.
std::optional<std::chrono::system_clock::time_point> time_of_ts(const std::string& ts);

// Text member of a JSON object; empty when absent or not text.
std::string text_of(const nlohmann::json& object, const char* key);

// Names kept in the directories and repeated on every message they name
// hold at most this many characters: a name a service sent as long as its
// answer would otherwise be copied into each of them.
inline constexpr std::size_t SLACK_NAME_CHARACTERS = 256;

// A user, channel or e-mail name under `key`, cut to SLACK_NAME_CHARACTERS.
std::string name_of(const nlohmann::json& object, const char* key);

}  // namespace corvane::connectors::slack
