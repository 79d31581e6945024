// Telegram records and their mapping from TDLib's JSON objects.
//
// Media words follow the rules written for MTProto's media objects, where
// videos, audio, voice notes and animations are all documents told apart
// by MIME type; TDLib names them separately, so each of those content types
// is read as a document with its own MIME type. A content type this table
// does not know counts as "media", never as plain text, so a rule that
// allows only messages without attachments cannot be passed by a new kind.
#include "corvane/connectors/telegram/telegram_records.hpp"

#include <cctype>
#include <ctime>
#include <map>

#include "corvane/connectors/iso_times.hpp"

namespace corvane::connectors::telegram {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

std::string text_field(const json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::string trim(const std::string& text) {
  const auto begin = text.find_first_not_of(' ');
  if (begin == std::string::npos) return {};
  return text.substr(begin, text.find_last_not_of(' ') - begin + 1);
}

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Content types that are documents in MTProto: the member holding the
// object, and the MIME type to assume when TDLib gives none.
struct DocumentKind {
  const char* member;
  const char* default_mime;
};

const std::map<std::string, DocumentKind, std::less<>>& document_kinds() {
  static const std::map<std::string, DocumentKind, std::less<>> kinds = {
      {"messageDocument", {"document", ""}},       {"messageVideo", {"video", "video/mp4"}},
      {"messageAudio", {"audio", "audio/mpeg"}},   {"messageVoiceNote", {"voice_note", "audio/ogg"}},
      {"messageVideoNote", {"video_note", "video/mp4"}}, {"messageAnimation", {"animation", "video/mp4"}},
  };
  return kinds;
}

}  // namespace

ordered_json TelegramChat::to_json() const {
  return {{"id", id},           {"name", name},
          {"username", username}, {"chat_type", chat_type},
          {"unread_count", unread_count}, {"is_self", is_self}};
}

ordered_json TelegramMessage::to_json() const {
  return {{"id", id},
          {"chat_id", chat_id},
          {"chat_name", chat_name},
          {"sender_id", sender_id},
          {"sender_name", sender_name},
          {"text", text},
          {"date", date},
          {"is_outgoing", is_outgoing},
          {"media_type", media_type},
          {"media_filename", media_filename}};
}

std::int64_t bare_chat_id(std::int64_t td_chat_id) {
  if (td_chat_id > 0) return td_chat_id;
  if (td_chat_id <= -TD_CHANNEL_ID_BASE) return -td_chat_id - TD_CHANNEL_ID_BASE;
  return -td_chat_id;
}

std::array<std::int64_t, 3> td_chat_id_forms(std::int64_t bare_id) {
  return {bare_id, -bare_id, -(TD_CHANNEL_ID_BASE + bare_id)};
}

MediaInfo classify_media(const json& content) {
  const std::string type = text_field(content, "@type");
  if (type.empty() || type == "messageText") return {};
  if (type == "messagePhoto") return {"photo", ""};
  if (const auto kind = document_kinds().find(type); kind != document_kinds().end()) {
    const json object = content.value(kind->second.member, json::object());
    std::string mime = lower(text_field(object, "mime_type"));
    if (mime.empty()) mime = kind->second.default_mime;
    MediaInfo info{"document", text_field(object, "file_name")};
    if (mime.find("video") != std::string::npos) {
      info.type = "video";
    } else if (mime.find("audio") != std::string::npos || mime.find("voice") != std::string::npos) {
      info.type = "audio";
    }
    return info;
  }
  if (type == "messageLocation" || type == "messageVenue") return {"location", ""};
  if (type == "messagePoll") return {"poll", ""};
  if (type == "messageContact") return {"contact", ""};
  if (type == "messageSticker" || type == "messageAnimatedEmoji") return {"sticker", ""};
  return {"media", ""};
}

std::string message_text(const json& content) {
  for (const char* member : {"text", "caption"}) {
    if (content.is_object() && content.contains(member)) {
      const std::string value = text_field(content[member], "text");
      if (!value.empty()) return value;
    }
  }
  return {};
}

std::string username_of(const json& object) {
  if (!object.is_object() || !object.contains("usernames")) return {};
  const json& usernames = object["usernames"];
  if (usernames.is_object() && usernames.contains("active_usernames") && usernames["active_usernames"].is_array() &&
      !usernames["active_usernames"].empty() && usernames["active_usernames"][0].is_string()) {
    return usernames["active_usernames"][0].get<std::string>();
  }
  return text_field(usernames, "editable_username");
}

std::string full_name(const json& user) {
  return trim(text_field(user, "first_name") + " " + text_field(user, "last_name"));
}

std::string display_with_username(const json& user) {
  std::string name = full_name(user);
  const std::string username = username_of(user);
  if (!username.empty()) name += " (@" + username + ")";
  return name;
}

std::string iso_date(std::int64_t unix_seconds) {
  if (unix_seconds == 0) return {};
  return iso_with_offset(std::chrono::system_clock::from_time_t(static_cast<std::time_t>(unix_seconds)));
}

}  // namespace corvane::connectors::telegram
