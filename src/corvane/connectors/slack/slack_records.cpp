// The Slack records' JSON forms and the lenient readers of Slack's objects.
#include "corvane/connectors/slack/slack_records.hpp"

#include <cmath>
#include <cstdlib>

#include "corvane/audit/audit_entry.hpp"
#include "corvane/text/unicode_text.hpp"

namespace corvane::connectors::slack {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Turns Slack's JSON objects into plain records and those records back into ordered JSON. The
// `parse_*` functions read their members through small lenient readers that check the container
// and the member's type first, so a missing or mistyped member gives a default and does not throw.
// Channel and user names pass through `name_of`, which caps them; ids, topics and file fields keep
// their full length. A float where an integer is expected is truncated, so 12.7 reads as 12.
std::int64_t integer_of(const json& object, const char* key) {
  if (!object.is_object()) return 0;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return 0;
  return it->is_number_float() ? static_cast<std::int64_t>(it->get<double>()) : it->get<std::int64_t>();
}

bool flag_of(const json& object, const char* key) {
  if (!object.is_object()) return false;
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Returns a reference, either into `object` or to one shared empty object, so nested reads can be
// chained without null checks. The reference lives only as long as the object passed in: do not
// hand it a temporary and keep the result.
const json& object_of(const json& object, const char* key) {
  static const json empty = json::object();
  if (!object.is_object()) return empty;
  const auto it = object.find(key);
  return it != object.end() && it->is_object() ? *it : empty;
}

}  // namespace

std::string text_of(const json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

ordered_json SlackFile::to_json() const {
  // nlohmann reads a brace list as an object only while each element is a pair starting with a
  // string; otherwise it becomes an array. `ordered_json` keeps the pairs in the order written
  // here.
  return ordered_json{{"id", id},           {"name", name}, {"title", title},
                      {"mimetype", mimetype}, {"size", size}, {"url_private", url_private}};
}

ordered_json SlackMessage::to_json() const {
  ordered_json out = ordered_json::object();
  out["id"] = id;
  out["channel_id"] = channel_id;
  out["channel_name"] = channel_name;
  out["user_id"] = user_id;
  out["user_name"] = user_name;
  out["text"] = text;
  out["thread_ts"] = thread_ts;
  out["reply_count"] = reply_count;
  out["attachments"] = attachments;
  ordered_json file_list = ordered_json::array();
  for (const auto& file : files) file_list.push_back(file.to_json());
  out["files"] = std::move(file_list);
  // A message without a time still carries the key, with null as its value, so the set of keys is
  // the same for each message.
  out["timestamp"] = timestamp ? ordered_json(iso_utc_timestamp(*timestamp)) : ordered_json();
  return out;
}

ordered_json SlackChannel::to_json() const {
  return ordered_json{{"id", id},       {"name", name},       {"is_private", is_private},
                      {"topic", topic}, {"purpose", purpose}, {"member_count", member_count}};
}

ordered_json SlackDirectMessage::to_json() const {
  return ordered_json{{"id", id}, {"user_id", user_id}, {"user_name", user_name}};
}

ordered_json SlackGroupChat::to_json() const {
  return ordered_json{{"id", id}, {"name", name}, {"member_ids", member_ids}, {"member_names", member_names}};
}

// The result refers to a member of this user, so it must not outlive the user. It can still be
// empty when `id` is empty too.
const std::string& SlackUser::display_name() const {
  if (!real_name.empty()) return real_name;
  if (!name.empty()) return name;
  return id;
}

ordered_json SlackUser::to_json() const {
  return ordered_json{{"id", id}, {"name", name}, {"real_name", real_name}, {"email", email}, {"is_bot", is_bot}};
}

ordered_json PermalinkTarget::to_json() const {
  return ordered_json{{"channel_id", channel_id}, {"channel_name", channel_name}, {"ts", ts}, {"thread_ts", thread_ts}};
}

ordered_json SentMessage::to_json() const { return ordered_json{{"channel_id", channel_id}, {"ts", ts}, {"text", text}}; }

SlackFile parse_file(const json& file) {
  return SlackFile{.id = text_of(file, "id"),
                   .name = text_of(file, "name"),
                   .title = text_of(file, "title"),
                   .mimetype = text_of(file, "mimetype"),
                   .size = integer_of(file, "size"),
                   .url_private = text_of(file, "url_private")};
}

std::string name_of(const json& object, const char* key) {
  return cap_characters(text_of(object, key), SLACK_NAME_CHARACTERS);
}

SlackUser parse_user(const json& member) {
  const json& profile = object_of(member, "profile");
  // The top-level real name wins, and the profile's copy is read only when the first is absent,
  // mistyped or empty. The e-mail comes from the profile alone.
  std::string real_name = name_of(member, "real_name");
  if (real_name.empty()) real_name = name_of(profile, "real_name");
  return SlackUser{.id = text_of(member, "id"),
                   .name = name_of(member, "name"),
                   .real_name = std::move(real_name),
                   .email = name_of(profile, "email"),
                   .is_bot = flag_of(member, "is_bot")};
}

SlackChannel parse_channel(const json& channel) {
  // Topic and purpose are nested objects whose text sits under "value": {"topic": {"value":
  // "News"}} gives "News", and a plain string there gives an empty topic.
  return SlackChannel{.id = text_of(channel, "id"),
                      .name = name_of(channel, "name"),
                      .is_private = flag_of(channel, "is_private"),
                      .topic = text_of(object_of(channel, "topic"), "value"),
                      .purpose = text_of(object_of(channel, "purpose"), "value"),
                      .member_count = integer_of(channel, "num_members")};
}

std::optional<std::chrono::system_clock::time_point> time_of_ts(const std::string& ts) {
  if (ts.empty()) return std::nullopt;
  char* end = nullptr;
  const double seconds = std::strtod(ts.c_str(), &end);
  // `strtod` stops at the first character it cannot use, so "12abc" is refused because the end is
  // not reached. It also accepts "inf" and "nan", which the finite check turns away before the
  // rounding.
  if (end != ts.c_str() + ts.size() || !std::isfinite(seconds)) return std::nullopt;
  // Rounded, not truncated: doubles near 1.7e9 lie about 0.24 microseconds apart, so
  // "1700000000.123456" may be held slightly low, and truncation could lose the last digit.
  // Rounding gives 1700000000123456.
  const auto micros = std::chrono::microseconds(static_cast<std::int64_t>(std::llround(seconds * 1e6)));
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(micros));
}

}  // namespace corvane::connectors::slack
