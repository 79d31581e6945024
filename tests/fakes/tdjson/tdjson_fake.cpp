// A fake libtdjson: the four functions of TDLib's client-id JSON interface
// over the scripted world of tdjson_fake_world. Each instance keeps its
// authorization state; a signed-in session is a file in its database
// directory, so it outlives the instance and the process, like TDLib's.
// Only one open instance may use a database directory, as in TDLib.
//
// Tests reach the fake through td_execute: {"@type": "fakeStatus"} answers
// the number of open instances, the log of requests (their types) and the
// last setTdlibParameters;
// {"@type": "fakeReset"} empties the log and restores the world. With CORVANE_TDJSON_FAKE_LOG set,
// every request is also appended to that file as a JSON line, for tests of
// another process. CORVANE_TDJSON_FAKE_FILLERS sets how many plain private
// chats follow the scripted ones (230 by default). CORVANE_TDJSON_FAKE_SILENT
// names request types (comma-separated) that are logged and never answered,
// as TDLib without a network; CORVANE_TDJSON_FAKE_UNCONFIRMED=1 takes every
// message sent and never confirms it.
#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "tdjson_fake_world.hpp"

namespace corvane::fakes::tdjson {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* STATE_FILE = "fake_td_state.json";
constexpr std::size_t SEARCH_PAGE = 5;
constexpr std::size_t HISTORY_PAGE = 5;

struct Instance {
  bool started = false;
  bool closed = false;
  std::string state;
  fs::path directory;
  std::int64_t me = 0;              // signed-in user
  std::optional<Account> pending;   // account between phone number and sign-in
  std::size_t loaded_chats = 0;     // of the main list
  std::size_t loaded_archived = 0;
};

struct Fake {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::string> queue;
  std::string receive_buffer;
  std::string execute_buffer;
  std::map<int, Instance> instances;
  int next_client = 1;
  std::int64_t next_message = 10'000;
  std::vector<std::string> log;
  nlohmann::json parameters;  // the last setTdlibParameters
  World world;

  Fake() {
    const char* fillers = std::getenv("CORVANE_TDJSON_FAKE_FILLERS");
    world = make_world(fillers ? std::atoi(fillers) : 230);
  }
};

Fake& fake() {
  static Fake* instance = new Fake();
  return *instance;
}

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

void push(Fake& f, json message, int client_id) {
  message["@client_id"] = client_id;
  f.queue.push_back(dump(message));
  f.ready.notify_all();
}

json error(int code, const std::string& message) { return {{"@type", "error"}, {"code", code}, {"message", message}}; }
json ok() { return {{"@type", "ok"}}; }

void set_state(Fake& f, Instance& instance, int client_id, const std::string& state) {
  instance.state = state;
  push(f, {{"@type", "updateAuthorizationState"}, {"authorization_state", {{"@type", state}}}}, client_id);
}

void write_session(const Instance& instance) {
  std::ofstream(instance.directory / STATE_FILE) << json{{"user_id", instance.me}}.dump();
}

std::int64_t read_session(const fs::path& directory) {
  std::ifstream in(directory / STATE_FILE);
  if (!in) return 0;
  const json state = json::parse(in, nullptr, false);
  return state.is_object() ? state.value("user_id", std::int64_t{0}) : 0;
}

bool directory_in_use(const Fake& f, const fs::path& directory, int except) {
  for (const auto& [id, other] : f.instances) {
    if (id != except && other.started && !other.closed && other.directory == directory) return true;
  }
  return false;
}

const json* find_chat(const Fake& f, std::int64_t chat_id) {
  for (const auto* list : {&f.world.chats, &f.world.archived}) {
    for (const auto& chat : *list) {
      if (chat["id"] == chat_id) return &chat;
    }
  }
  return nullptr;
}

bool is_archive(const json& query) {
  const json list = query.value("chat_list", json());
  return list.is_object() && list.value("@type", "") == "chatListArchive";
}

std::string content_text(const json& content) {
  if (content.contains("text")) return content["text"].value("text", "");
  if (content.contains("caption")) return content["caption"].value("text", "");
  return {};
}

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

json close_instance(Fake& f, Instance& instance, int client_id) {
  set_state(f, instance, client_id, "authorizationStateClosing");
  instance.closed = true;
  set_state(f, instance, client_id, "authorizationStateClosed");
  return ok();
}

json handle_auth(Fake& f, Instance& instance, int client_id, const std::string& type, const json& query) {
  if (type == "setTdlibParameters") {
    if (instance.state != "authorizationStateWaitTdlibParameters") return error(400, "Unexpected setTdlibParameters");
    f.parameters = query;
    if (query.value("api_id", 0) <= 0 || query.value("api_hash", "").empty()) {
      return error(400, "Valid api_id must be provided. Can be obtained at https://my.telegram.org");
    }
    instance.directory = fs::absolute(query.value("database_directory", "")).lexically_normal();
    if (directory_in_use(f, instance.directory, client_id)) {
      json refusal = error(400, "Can't lock file \"" + (instance.directory / "td.binlog").string() +
                                    "\", because it is already in use; check that there is no other instance of "
                                    "TDLib that uses the same database");
      close_instance(f, instance, client_id);
      return refusal;
    }
    instance.me = read_session(instance.directory);
    set_state(f, instance, client_id, instance.me ? "authorizationStateReady" : "authorizationStateWaitPhoneNumber");
    return ok();
  }
  if (type == "setAuthenticationPhoneNumber") {
    if (instance.state != "authorizationStateWaitPhoneNumber") return error(400, "Unexpected setAuthenticationPhoneNumber");
    const std::string phone = query.value("phone_number", "");
    for (const auto& account : f.world.accounts) {
      if (account.phone != phone) continue;
      if (account.refusal_code) return error(account.refusal_code, account.refusal_message);
      instance.pending = account;
      set_state(f, instance, client_id, "authorizationStateWaitCode");
      return ok();
    }
    return error(400, "PHONE_NUMBER_INVALID");
  }
  if (type == "checkAuthenticationCode") {
    if (instance.state != "authorizationStateWaitCode") return error(400, "Unexpected checkAuthenticationCode");
    if (query.value("code", "") != LOGIN_CODE) return error(400, "PHONE_CODE_INVALID");
    if (!instance.pending->password.empty()) {
      set_state(f, instance, client_id, "authorizationStateWaitPassword");
      return ok();
    }
    instance.me = instance.pending->user_id;
    write_session(instance);
    set_state(f, instance, client_id, "authorizationStateReady");
    return ok();
  }
  if (type == "checkAuthenticationPassword") {
    if (instance.state != "authorizationStateWaitPassword") return error(400, "Unexpected checkAuthenticationPassword");
    if (query.value("password", "") != instance.pending->password) return error(400, "PASSWORD_HASH_INVALID");
    instance.me = instance.pending->user_id;
    write_session(instance);
    set_state(f, instance, client_id, "authorizationStateReady");
    return ok();
  }
  if (type == "logOut") {
    fs::remove(instance.directory / STATE_FILE);
    instance.me = 0;
    set_state(f, instance, client_id, "authorizationStateLoggingOut");
    return close_instance(f, instance, client_id);
  }
  return error(400, "Unknown method " + type);
}

json handle_history(Fake& f, const json& query) {
  const std::int64_t chat_id = query.value("chat_id", std::int64_t{0});
  if (!find_chat(f, chat_id)) return error(400, "Chat not found");
  const auto& history = f.world.messages[chat_id];
  std::int64_t from = query.value("from_message_id", std::int64_t{0});
  const auto limit = static_cast<std::size_t>(std::max(0, query.value("limit", 0)));
  if (limit > 100) return error(400, "Parameter limit must be positive and not greater than 100");
  // Short pages, as TDLib gives: a single message for the first one.
  const std::size_t page = std::min(limit, from == 0 ? std::size_t{1} : HISTORY_PAGE);
  json messages = json::array();
  for (auto it = history.rbegin(); it != history.rend() && messages.size() < page; ++it) {
    if (from != 0 && (*it)["id"].get<std::int64_t>() >= from) continue;  // older than from_message_id
    messages.push_back(*it);
  }
  return {{"@type", "messages"}, {"total_count", messages.size()}, {"messages", messages}};
}

json handle_search(Fake& f, const json& query) {
  const std::string needle = lower(query.value("query", ""));
  std::vector<json> found;
  for (const auto* list : {&f.world.chats, &f.world.archived}) {
    for (const auto& chat : *list) {
      for (const auto& message : f.world.messages[chat["id"].get<std::int64_t>()]) {
        if (lower(content_text(message["content"])).find(needle) != std::string::npos) found.push_back(message);
      }
    }
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const json& a, const json& b) { return a["date"].get<std::int64_t>() > b["date"].get<std::int64_t>(); });
  const std::size_t offset = query.value("offset", "").empty() ? 0 : std::stoul(query.value("offset", "0"));
  const auto limit = static_cast<std::size_t>(std::max(0, query.value("limit", 0)));
  if (limit > 100) return error(400, "Parameter limit must be positive and not greater than 100");
  const std::size_t page = std::min(limit, SEARCH_PAGE);
  json messages = json::array();
  for (std::size_t i = offset; i < found.size() && messages.size() < page; ++i) messages.push_back(found[i]);
  const std::size_t next = offset + messages.size();
  return {{"@type", "foundMessages"},
          {"total_count", found.size()},
          {"messages", messages},
          {"next_offset", next < found.size() ? std::to_string(next) : ""}};
}

json handle_send(Fake& f, Instance& instance, int client_id, const json& query) {
  const std::int64_t chat_id = query.value("chat_id", std::int64_t{0});
  if (!find_chat(f, chat_id)) return error(400, "Chat not found");
  const json content = query.value("input_message_content", json::object());
  const std::string body = content.contains("text") ? content["text"].value("text", "") : "";
  if (body.empty()) return error(400, "Message text must be non-empty");
  auto& history = f.world.messages[chat_id];
  const auto real_id = history.empty() ? std::int64_t{1} : history.back()["id"].get<std::int64_t>() + 1;
  json sent = {{"@type", "message"},
               {"id", real_id},
               {"chat_id", chat_id},
               {"sender_id", {{"@type", "messageSenderUser"}, {"user_id", instance.me}}},
               {"is_outgoing", true},
               {"date", 1'700'100'000},
               {"content", {{"@type", "messageText"}, {"text", {{"@type", "formattedText"}, {"text", body}}}}}};
  history.push_back(sent);
  json pending = sent;
  const std::int64_t temporary = f.next_message++;
  pending["id"] = temporary;
  pending["sending_state"] = {{"@type", "messageSendingStatePending"}};
  const char* unconfirmed = std::getenv("CORVANE_TDJSON_FAKE_UNCONFIRMED");
  if (unconfirmed == nullptr || std::string(unconfirmed) != "1") {
    push(f, {{"@type", "updateMessageSendSucceeded"}, {"message", sent}, {"old_message_id", temporary}}, client_id);
  }
  return pending;
}

json handle_ready(Fake& f, Instance& instance, int client_id, const std::string& type, const json& query) {
  if (type == "getMe") return f.world.users.at(instance.me);
  if (type == "getUser") {
    const auto found = f.world.users.find(query.value("user_id", std::int64_t{0}));
    return found == f.world.users.end() ? error(404, "User not found") : found->second;
  }
  if (type == "getSupergroup") {
    const auto found = f.world.supergroups.find(query.value("supergroup_id", std::int64_t{0}));
    return found == f.world.supergroups.end() ? error(404, "Supergroup not found") : found->second;
  }
  if (type == "loadChats" || type == "getChats") {
    // getChats without a list is the main list, as in TDLib.
    const auto& chats = is_archive(query) ? f.world.archived : f.world.chats;
    std::size_t& loaded = is_archive(query) ? instance.loaded_archived : instance.loaded_chats;
    if (type == "loadChats") {
      if (loaded >= chats.size()) return error(404, "Not Found");
      const auto limit = static_cast<std::size_t>(std::max(1, query.value("limit", 1)));
      const std::size_t end = std::min(chats.size(), loaded + limit);
      for (std::size_t i = loaded; i < end; ++i) push(f, {{"@type", "updateNewChat"}, {"chat", chats[i]}}, client_id);
      loaded = end;
      return ok();
    }
    const auto limit = static_cast<std::size_t>(std::max(0, query.value("limit", 0)));
    json ids = json::array();
    for (std::size_t i = 0; i < loaded && ids.size() < limit; ++i) ids.push_back(chats[i]["id"]);
    return {{"@type", "chats"}, {"total_count", chats.size()}, {"chat_ids", ids}};
  }
  if (type == "getChat") {
    const json* chat = find_chat(f, query.value("chat_id", std::int64_t{0}));
    return chat ? *chat : error(400, "Chat not found");
  }
  if (type == "createPrivateChat") {
    const json* chat = find_chat(f, query.value("user_id", std::int64_t{0}));
    return chat ? *chat : error(400, "User not found");
  }
  if (type == "createBasicGroupChat") {
    const json* chat = find_chat(f, -query.value("basic_group_id", std::int64_t{0}));
    return chat ? *chat : error(400, "Chat not found");
  }
  if (type == "createSupergroupChat") {
    const json* chat = find_chat(f, -(CHANNEL_BASE + query.value("supergroup_id", std::int64_t{0})));
    return chat ? *chat : error(400, "Chat not found");
  }
  if (type == "getChatHistory") return handle_history(f, query);
  if (type == "searchMessages") return handle_search(f, query);
  if (type == "sendMessage") return handle_send(f, instance, client_id, query);
  return error(400, "Unknown method " + type);
}

json handle(Fake& f, Instance& instance, int client_id, const json& query) {
  const std::string type = query.value("@type", "");
  if (instance.closed) return error(500, "Request aborted");
  if (type == "close") return close_instance(f, instance, client_id);
  if (type == "getOption") return {{"@type", "optionValueString"}, {"value", "fake"}};
  if (instance.state == "authorizationStateReady" && type != "logOut") return handle_ready(f, instance, client_id, type, query);
  static const std::set<std::string> needs_ready = {"getMe", "getUser", "getSupergroup", "loadChats", "getChats",
                                                     "getChat", "createPrivateChat", "createBasicGroupChat",
                                                     "createSupergroupChat", "getChatHistory", "searchMessages",
                                                     "sendMessage"};
  if (needs_ready.contains(type)) return error(401, "Unauthorized");
  return handle_auth(f, instance, client_id, type, query);
}

void log_request(Fake& f, int client_id, const std::string& type) {
  f.log.push_back(type);
  if (const char* path = std::getenv("CORVANE_TDJSON_FAKE_LOG")) {
    std::ofstream(path, std::ios::app) << json{{"client_id", client_id}, {"@type", type}}.dump() << "\n";
  }
}

}  // namespace
}  // namespace corvane::fakes::tdjson

using namespace corvane::fakes::tdjson;

extern "C" {

__attribute__((visibility("default"))) int td_create_client_id() {
  Fake& f = fake();
  std::lock_guard lock(f.mutex);
  const int id = f.next_client++;
  f.instances[id];
  return id;
}

__attribute__((visibility("default"))) void td_send(int client_id, const char* request) {
  Fake& f = fake();
  std::lock_guard lock(f.mutex);
  json query = json::parse(request, nullptr, false);
  if (query.is_discarded() || !query.is_object()) return;
  const json extra = query.value("@extra", json());
  auto found = f.instances.find(client_id);
  if (found == f.instances.end()) return;
  Instance& instance = found->second;
  log_request(f, client_id, query.value("@type", ""));
  if (!instance.started) {
    instance.started = true;
    set_state(f, instance, client_id, "authorizationStateWaitTdlibParameters");
  }
  if (const char* silent = std::getenv("CORVANE_TDJSON_FAKE_SILENT")) {
    const std::string types = std::string(",") + silent + ",";
    if (types.find("," + query.value("@type", std::string()) + ",") != std::string::npos) return;
  }
  json answer = handle(f, instance, client_id, query);
  if (!extra.is_null()) answer["@extra"] = extra;
  push(f, std::move(answer), client_id);
}

__attribute__((visibility("default"))) const char* td_receive(double timeout) {
  Fake& f = fake();
  std::unique_lock lock(f.mutex);
  const auto wait = std::chrono::duration<double>(timeout);
  if (!f.ready.wait_for(lock, wait, [&] { return !f.queue.empty(); })) return nullptr;
  f.receive_buffer = std::move(f.queue.front());
  f.queue.pop_front();
  return f.receive_buffer.c_str();
}

__attribute__((visibility("default"))) const char* td_execute(const char* request) {
  Fake& f = fake();
  std::lock_guard lock(f.mutex);
  const json query = json::parse(request, nullptr, false);
  const std::string type = query.is_object() ? query.value("@type", "") : "";
  json answer;
  if (type == "getOption") {
    answer = {{"@type", "optionValueString"}, {"value", "fake"}};
  } else if (type == "setLogVerbosityLevel") {
    answer = ok();
  } else if (type == "fakeStatus") {
    int open = 0;
    for (const auto& [id, instance] : f.instances) open += instance.started && !instance.closed ? 1 : 0;
    answer = {{"@type", "fakeStatus"}, {"open_instances", open}, {"requests", f.log}, {"parameters", f.parameters}};
  } else if (type == "fakeReset") {
    // The log and the world as at start; sessions on disk are kept.
    f.log.clear();
    const char* fillers = std::getenv("CORVANE_TDJSON_FAKE_FILLERS");
    f.world = make_world(fillers ? std::atoi(fillers) : 230);
    answer = ok();
  } else if (type == "fakeRenameChat") {
    // Another client renames a chat: what TDLib answers from now on.
    answer = error(404, "Chat not found");
    for (auto& chat : f.world.chats) {
      if (chat.value("id", std::int64_t{0}) != query.value("chat_id", std::int64_t{0})) continue;
      chat["title"] = query.value("title", "");
      answer = ok();
    }
  } else {
    answer = error(400, "Unknown synchronous method " + type);
  }
  f.execute_buffer = dump(answer);
  return f.execute_buffer.c_str();
}

}  // extern "C"
