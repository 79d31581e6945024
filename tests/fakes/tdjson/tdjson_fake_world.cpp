// The scripted world's contents.
#include "tdjson_fake_world.hpp"

namespace corvane::fakes::tdjson {

using nlohmann::json;

namespace {

// Builds a scripted Telegram as JSON objects shaped like TDLib's, each tagged with "@type". Small
// helpers make one user, chat, sender or message, and make_world files the results in a World,
// where a chat, its peer and its messages are tied together by matching ids alone. Bob's longer
// history, with many kinds of content, is filled by a function of its own. No state outlives a
// call: make_world returns a fresh World by value. Message dates count up from the constant below.
constexpr std::int64_t BASE_DATE = 1'700'000'000;  // 2023-11-14T22:13:20Z

// Without a username the "usernames" key is left out altogether, as for Grace (1004), so readers
// must cope with its absence. An empty last name is still written, as "".
json user(std::int64_t id, std::string first, std::string last, std::string username, bool bot = false) {
  json usernames = nullptr;
  if (!username.empty()) {
    usernames = {{"@type", "usernames"},
                 {"active_usernames", json::array({username})},
                 {"disabled_usernames", json::array()},
                 {"editable_username", username}};
  }
  json out = {{"@type", "user"},
              {"id", id},
              {"first_name", std::move(first)},
              {"last_name", std::move(last)},
              {"type", {{"@type", bot ? "userTypeBot" : "userTypeRegular"}}}};
  if (!usernames.is_null()) out["usernames"] = usernames;
  return out;
}

json chat(std::int64_t id, json type, std::string title, int unread = 0) {
  return {{"@type", "chat"}, {"id", id}, {"type", std::move(type)}, {"title", std::move(title)}, {"unread_count", unread}};
}

json private_type(std::int64_t user_id) { return {{"@type", "chatTypePrivate"}, {"user_id", user_id}}; }

json text(const std::string& value) { return {{"@type", "formattedText"}, {"text", value}}; }
json text_content(const std::string& value) { return {{"@type", "messageText"}, {"text", text(value)}}; }

json from_user(std::int64_t id) { return {{"@type", "messageSenderUser"}, {"user_id", id}}; }

// The date follows from the id, one minute apiece: id 1 gives 1'700'000'060 and id 13 gives
// 1'700'000'780. Later ids in a chat are therefore later in time, while the first messages of all
// chats share one date. Channel posts must overwrite is_channel_post afterwards.
json message(std::int64_t id, std::int64_t chat_id, json sender, json content, bool outgoing = false) {
  return {{"@type", "message"},
          {"id", id},
          {"chat_id", chat_id},
          {"sender_id", std::move(sender)},
          {"is_outgoing", outgoing},
          {"is_channel_post", false},
          {"date", BASE_DATE + id * 60},
          {"content", std::move(content)}};
}

// Documents, videos and audio files differ only in three names: the content's type, the key that
// holds the file object, and that object's type. An empty file name drops its key, but an empty
// caption stays as a formattedText with empty text.
json document_like(const char* content_type, const char* field, const char* object_type, std::string file_name,
                   std::string mime, const std::string& caption) {
  json object = {{"@type", object_type}, {"mime_type", std::move(mime)}};
  if (!file_name.empty()) object["file_name"] = std::move(file_name);
  return {{"@type", content_type}, {field, object}, {"caption", text(caption)}};
}

void add_bob_history(World& world) {
  constexpr std::int64_t BOB = 1002;
  auto& history = world.messages[BOB];
  // Ids come from the current size, so they run 1, 2, 3 without gaps in the order of the calls
  // below. Inserting a message in the middle shifts the id and date of each one after it.
  const auto add = [&](json content, bool mine = false) {
    const auto id = static_cast<std::int64_t>(history.size()) + 1;
    history.push_back(message(id, BOB, from_user(mine ? 1001 : BOB), std::move(content), mine));
  };
  add(text_content("Hello Ada"));
  add(text_content("Hi Bob, did the invoice arrive?"), true);
  add({{"@type", "messagePhoto"}, {"photo", {{"@type", "photo"}}}, {"caption", text("Look at this")}});
  add({{"@type", "messageVoiceNote"},
       {"voice_note", {{"@type", "voiceNote"}, {"mime_type", "audio/ogg"}}},
       {"caption", text("")}});
  add(document_like("messageDocument", "document", "document", "report.pdf", "application/pdf", "The report"));
  add(document_like("messageVideo", "video", "video", "clip.mp4", "video/mp4", ""));
  add({{"@type", "messageLocation"}, {"location", {{"@type", "location"}}}});
  add({{"@type", "messagePoll"}, {"poll", {{"@type", "poll"}}}});
  add({{"@type", "messageContact"}, {"contact", {{"@type", "contact"}}}});
  add({{"@type", "messageSticker"}, {"sticker", {{"@type", "sticker"}}}});
  add(document_like("messageAudio", "audio", "audio", "song.mp3", "audio/mpeg", ""));
  add({{"@type", "messageDice"}, {"emoji", "dice"}});
  add(text_content("See you tomorrow"), true);
}

}  // namespace

World make_world(int fillers) {
  World world;
  world.accounts = {
      {"+15550001", 1001, "", 0, ""},
      {"+15550002", 1001, "swordfish", 0, ""},
      {"+15550003", 1004, "", 0, ""},
      {"+15550009", 1001, "", 429, "Too Many Requests: retry after 42"},
  };
  // The elements of a braced list are const, so each is copied into u, which can then be moved
  // from.
  for (auto u : {user(1001, "Ada", "Lovelace", "ada"), user(1002, "Bob", "Builder", "bob"),
                 user(1003, "Helper", "", "helper_bot", true), user(1004, "Grace", "", ""),
                 user(1005, "", "", ""), user(3002, "Carol", "Jones", ""), user(1006, "Dave", "Archer", "")}) {
    // Read before the move on the next line, which empties u.
    const auto id = u["id"].get<std::int64_t>();
    world.users[id] = std::move(u);
  }
  world.supergroups[3001] = {{"@type", "supergroup"}, {"id", 3001}, {"is_channel", false},
                             {"usernames", {{"@type", "usernames"}, {"active_usernames", json::array({"devs"})}}}};
  world.supergroups[3003] = {{"@type", "supergroup"}, {"id", 3003}, {"is_channel", true}};
  world.supergroups[3002] = {{"@type", "supergroup"}, {"id", 3002}, {"is_channel", true}};

  // Gives -1000000003001, following the id rule for supergroups and channels.
  const std::int64_t devs = -(CHANNEL_BASE + 3001);
  const std::int64_t news = -(CHANNEL_BASE + 3003);
  const std::int64_t alerts = -(CHANNEL_BASE + 3002);  // shares 3002 with Carol
  world.chats = {
      chat(1001, private_type(1001), "Ada Lovelace"),
      chat(1002, private_type(1002), "Bob Builder", 2),
      chat(1003, private_type(1003), "Helper"),
      chat(-2001, {{"@type", "chatTypeBasicGroup"}, {"basic_group_id", 2001}}, "Family", 1),
      chat(devs, {{"@type", "chatTypeSupergroup"}, {"supergroup_id", 3001}, {"is_channel", false}}, "Devs", 5),
      chat(news, {{"@type", "chatTypeSupergroup"}, {"supergroup_id", 3002}, {"is_channel", true}}, "News"),
      chat(3002, private_type(3002), "Carol Jones"),
      chat(alerts, {{"@type", "chatTypeSupergroup"}, {"supergroup_id", 3002}, {"is_channel", true}}, "Alerts"),
  };
  // Dave's chat is in this list only, so a walk over world.chats doesn't meet him, though his user
  // and messages are stored like the others'.
  world.archived = {chat(1006, private_type(1006), "Dave Archer")};
  add_bob_history(world);
  world.messages[devs] = {message(1, devs, from_user(1002), text_content("Deploy at noon")),
                          message(2, devs, from_user(1005), text_content("The invoice is paid"))};
  // A channel post is sent by the chat itself, not by a user. The word "invoice" also occurs in
  // Bob's and the Devs chat, there in lower case, so rewording any of them changes what a text
  // search finds.
  json post = message(1, news, {{"@type", "messageSenderChat"}, {"chat_id", news}}, text_content("Invoice news today"));
  post["is_channel_post"] = true;
  world.messages[news] = {post};
  world.messages[3002] = {message(1, 3002, from_user(3002), text_content("hi from carol"))};
  json alert = message(1, alerts, {{"@type", "messageSenderChat"}, {"chat_id", alerts}}, text_content("Server alert"));
  alert["is_channel_post"] = true;
  world.messages[alerts] = {alert};
  world.messages[1006] = {message(1, 1006, from_user(1006), text_content("Archived plans from last year"))};
  world.messages[-2001] = {message(1, -2001, from_user(1004), text_content("Dinner on Sunday"))};

  // Ids start at 5000, above the scripted user ids, so fillers overwrite nobody. With fillers = 2
  // the chats 5000 "Contact 0" and 5001 "Contact 1" are appended, each with one message; zero or
  // less adds none.
  for (int i = 0; i < fillers; ++i) {
    const std::int64_t id = 5000 + i;
    world.users[id] = user(id, "Contact", std::to_string(i), "");
    world.chats.push_back(chat(id, private_type(id), "Contact " + std::to_string(i)));
    world.messages[id] = {message(1, id, from_user(id), text_content("Hello from contact " + std::to_string(i)))};
  }
  return world;
}

}  // namespace corvane::fakes::tdjson
