// TelegramCorvaneClient: the Telegram client of one signed-in person over
// TDLib, on the session directory the sign-in left behind. It lists chats,
// reads a chat's recent messages, searches all chats, sends text, and names
// chats through a chat directory kept in memory and on disk for a week.
//
// Every operation is a blocking call for a worker thread. The first one
// connects (two that arrive together share one attempt); an unauthorised
// session fails it and leaves the client unconnected. The client holds the
// session directory while connected: a newer client or a sign-in on the
// same directory closes this one's instance, after which it reconnects only
// once the directory is free again. Destroying the client closes it.
//
// Chat ids are bare positive ids; the client maps them onto TDLib's signed
// ids, and refuses an id that stands for more than one chat (a user and a
// channel may share a number) rather than guess: in a read, a send and a
// search's results. The chat list and the directory walk cover the main
// list and the archive.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corvane/clock.hpp"
#include "corvane/connectors/telegram/td_instance.hpp"
#include "corvane/connectors/telegram/telegram_auth.hpp"
#include "corvane/connectors/telegram/telegram_records.hpp"

namespace corvane::connectors::telegram {

inline constexpr std::chrono::hours CHAT_DIRECTORY_CACHE_TTL{24 * 7};
inline constexpr std::chrono::minutes DIRECTORY_RETRY_COOLDOWN{5};
inline constexpr std::int64_t MAX_CHATS_PER_LISTING = 200;
inline constexpr std::int64_t MAX_MESSAGES_PER_READ = 200;
inline constexpr std::int64_t MAX_SEARCH_RESULTS = 100;
// The directory walk asks for every chat.
inline constexpr std::int64_t ALL_CHATS_IN_DIRECTORY = 1'000'000;

class TelegramCorvaneClient : public std::enable_shared_from_this<TelegramCorvaneClient> {
 public:
  static std::shared_ptr<TelegramCorvaneClient> create(AppCredentials app, std::filesystem::path session_file,
                                                       std::filesystem::path chat_cache_file = {},
                                                       std::shared_ptr<const Clock> clock = system_clock());
  ~TelegramCorvaneClient();

  void connect();
  // "First Last (@username)"; logs "Telegram: connected as …".
  std::string check_connection();
  // At most `limit` chats (1…200), in TDLib's chat-list order.
  std::vector<TelegramChat> list_chats(std::int64_t limit = 50);
  // The chat's most recent `limit` messages (1…200), newest first.
  std::vector<TelegramMessage> get_messages(std::int64_t chat_id, std::int64_t limit = 50);
  // At most `limit` messages (1…100) from all chats.
  std::vector<TelegramMessage> search_messages(const std::string& query, std::int64_t limit = 30);
  // The chat's name, or empty; never fails.
  std::string get_chat_name(std::int64_t chat_id);
  // The chat as TDLib has it now (never the directory's remembered name):
  // its name, kind and username. Throws TelegramNoSuchChatError for an id
  // that names no chat or several, TelegramClientError otherwise.
  TelegramChat get_chat(std::int64_t chat_id);
  // The directory's freshness check, when a chat cache file is set; never
  // fails on TelegramClientError.
  void ensure_chat_directory_fresh();
  // Walks every chat into a new directory; answers how many it holds.
  std::int64_t refresh_chat_directory();
  // {chat_id, chat_name, msg_id, text}; msg_id is TDLib's final id.
  nlohmann::ordered_json send_message(std::int64_t chat_id, const std::string& text);
  // Closes the instance (it is opened again by the next operation).
  void close();

  bool connected() const;
  const std::filesystem::path& session_file() const { return session_file_; }

 private:
  TelegramCorvaneClient(AppCredentials app, std::filesystem::path session_file, std::filesystem::path chat_cache_file,
                        std::shared_ptr<const Clock> clock);

  std::shared_ptr<TdInstance> instance();
  std::shared_ptr<TdInstance> open_instance();
  void on_taken_over();

  // TDLib chat ids of the main list, then the archive, loading them as needed.
  std::vector<std::int64_t> chat_ids(std::int64_t limit, TdInstance& td);
  TelegramChat to_chat(const nlohmann::json& chat, TdInstance& td);
  TelegramMessage to_message(const nlohmann::json& message, std::int64_t chat_id, const std::string& chat_name,
                             TdInstance& td);
  nlohmann::json user(std::int64_t user_id, TdInstance& td);
  // Every TDLib chat a bare id stands for, asking TDLib once per id.
  std::set<std::int64_t> forms_of(std::int64_t chat_id, TdInstance& td);
  // The one TDLib chat a bare id stands for; throws TelegramClientError.
  std::int64_t resolve_peer(std::int64_t chat_id, TdInstance& td);
  void remember_form(std::int64_t td_chat_id, const std::string& title = {});
  std::string cached_name(std::int64_t chat_id);
  // The name of a TDLib chat: its own title when seen, else the bare id's
  // directory entry, else the id as text. A user and a channel may share a
  // bare id, so the TDLib chat's title comes first.
  std::string name_of(std::int64_t td_chat_id);

  // The chat directory (telegram_chat_directory.cpp).
  void ensure_chat_directory();
  void load_directory_file();
  void save_directory_file();

  const AppCredentials app_;
  const std::filesystem::path session_file_;
  const std::filesystem::path chat_cache_file_;
  const std::shared_ptr<const Clock> clock_;

  mutable std::mutex mutex_;
  std::shared_ptr<TdInstance> instance_;
  std::optional<std::shared_future<std::shared_ptr<TdInstance>>> connecting_;
  bool taken_over_ = false;
  std::int64_t me_ = 0;
  std::map<std::int64_t, std::string> names_;                // bare id -> name
  std::map<std::int64_t, std::set<std::int64_t>> forms_;    // bare id -> TDLib ids seen
  std::set<std::int64_t> probed_;                            // bare ids whose every form was asked for
  std::map<std::int64_t, std::string> titles_;              // TDLib id -> title seen
  std::map<std::int64_t, nlohmann::json> users_;
  bool directory_loaded_ = false;
  // Held while the directory file is read, so no caller sees the directory
  // as loaded before its names and fetched-at are in.
  std::mutex directory_load_mutex_;
  std::optional<std::chrono::system_clock::time_point> directory_fetched_at_;
  std::optional<std::chrono::system_clock::time_point> directory_last_attempt_;
};

}  // namespace corvane::connectors::telegram
