// The plain records the Telegram client returns and the connector hands to
// the gate, each with its JSON form (fields in declaration order), and the
// mapping of TDLib's objects onto them: chat types, message senders, media
// words and the bare ids the rest of the system uses.
//
// Ids are bare positive ids of a user, basic group or channel, as stored
// rules and the chat directory file hold them. TDLib marks the kind in the
// sign: a private chat's id is the user's, a basic group's is -id, a
// supergroup's or channel's is -(10^12 + id).
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <string>

namespace corvane::connectors::telegram {

struct TelegramChat {
  std::int64_t id = 0;
  std::string name;
  std::string username;
  std::string chat_type;  // "user", "bot", "group" or "channel"
  std::int64_t unread_count = 0;
  bool is_self = false;

  nlohmann::ordered_json to_json() const;
};

struct TelegramMessage {
  std::int64_t id = 0;
  std::int64_t chat_id = 0;
  std::string chat_name;
  std::int64_t sender_id = 0;  // 0 without a sender
  std::string sender_name;
  std::string text;
  std::string date;  // ISO 8601 with offset, empty without a date
  bool is_outgoing = false;
  std::string media_type;  // empty, or photo/video/audio/document/location/poll/contact/sticker/media
  std::string media_filename;

  nlohmann::ordered_json to_json() const;
};

inline constexpr std::int64_t TD_CHANNEL_ID_BASE = 1'000'000'000'000;

// The bare id of a TDLib chat id (0 for none).
std::int64_t bare_chat_id(std::int64_t td_chat_id);
// The three TDLib chat ids a bare id may stand for: user, basic group, channel.
std::array<std::int64_t, 3> td_chat_id_forms(std::int64_t bare_id);

// The media word and file name of a message's content (Part's rules on
// TDLib's content types); both empty for a plain text.
struct MediaInfo {
  std::string type;
  std::string file_name;
};
MediaInfo classify_media(const nlohmann::json& content);

// A message's text: its text, else its caption, else empty.
std::string message_text(const nlohmann::json& content);

// The first active username of a user or supergroup, else empty.
std::string username_of(const nlohmann::json& object);
// First and last name joined by a blank and trimmed.
std::string full_name(const nlohmann::json& user);
// The display name with "(@username)" when the account has one.
std::string display_with_username(const nlohmann::json& user);

// An ISO 8601 UTC text of TDLib's Unix time; empty for 0.
std::string iso_date(std::int64_t unix_seconds);

}  // namespace corvane::connectors::telegram
