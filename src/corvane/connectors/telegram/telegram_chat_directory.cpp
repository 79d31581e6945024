// The Telegram client's chat directory: bare chat id -> name, loaded from
// its file once per process, refreshed inline by the operation that finds
// it older than a week (with a five-minute hold-off after a failed
// attempt), and written back owner-only after each complete refresh. The
// file sits in the data directory, which may be on a disk or network share
// that stops answering: its read and write give up at the local file stall
// limit, as any other failure of the cache does.
#include <fstream>
#include <sstream>

#include "corvane/connectors/iso_times.hpp"
#include "corvane/connectors/telegram/telegram_client.hpp"
#include "corvane/files/file_io_thread.hpp"
#include "corvane/files/kept_files.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/files/secure_files.hpp"

namespace corvane::connectors::telegram {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("corvane.telegram"); }

// A chat id key: decimal digits only (with an optional minus sign).
std::optional<std::int64_t> id_of(const std::string& key) {
  if (key.empty() || key.size() > 19) return std::nullopt;
  // A lone minus sign leaves i equal to the size and is refused just below; "-42" starts at i = 1,
  // so the loop checks only "42".
  std::size_t i = key[0] == '-' ? 1 : 0;
  if (i == key.size()) return std::nullopt;
  for (std::size_t j = i; j < key.size(); ++j) {
    if (key[j] < '0' || key[j] > '9') return std::nullopt;
  }
  return std::stoll(key);
}

}  // namespace

void TelegramCorvaneClient::ensure_chat_directory_fresh() {
  if (chat_cache_file_.empty()) return;
  ensure_chat_directory();
}

// Works in two steps: the file is read once, then the age of the directory decides whether this
// caller walks all chats itself. A failed walk is only logged when it is a TelegramClientError, so
// the reads and searches that call this go on with the names in memory.
void TelegramCorvaneClient::ensure_chat_directory() {
  if (chat_cache_file_.empty()) return;
  {
    // Lock order is directory_load_mutex_ first, mutex_ second. mutex_ is let go before
    // load_directory_file, which takes it itself and would deadlock otherwise.
    std::lock_guard loading(directory_load_mutex_);
    bool load = false;
    {
      std::lock_guard lock(mutex_);
      load = !directory_loaded_;
    }
    if (load) load_directory_file();
    std::lock_guard lock(mutex_);
    // Set even when the load failed, since load_directory_file logs its errors and returns. A bad
    // file is therefore not read again, and with directory_fetched_at_ still empty the refresh
    // below falls due.
    directory_loaded_ = true;
  }
  const auto now = clock_->now();
  {
    std::lock_guard lock(mutex_);
    // Names fetched 6 days ago end the call here. At 8 days the call goes on, unless the last
    // attempt was, say, 3 minutes ago. With neither time set, as on a first run without a file,
    // both checks pass and the walk starts.
    if (directory_fetched_at_ && now - *directory_fetched_at_ < CHAT_DIRECTORY_CACHE_TTL) return;
    if (directory_last_attempt_ && now - *directory_last_attempt_ < DIRECTORY_RETRY_COOLDOWN) return;
    // Stamped first: operations arriving during the walk use the names in memory.
    directory_last_attempt_ = now;
  }
  try {
    refresh_chat_directory();
  } catch (const TelegramClientError& e) {
    logger()->warn("Could not refresh Telegram chat directory (non-fatal): {}", e.what());
  }
}

std::int64_t TelegramCorvaneClient::refresh_chat_directory() {
  auto td = instance();
  // The walk fills a local map, so a failure halfway leaves names_ and its fetch time as they
  // were. Only the forms and titles noted by remember_form stay.
  std::map<std::int64_t, std::string> fresh;
  try {
    for (const std::int64_t id : chat_ids(ALL_CHATS_IN_DIRECTORY, *td)) {
      const json chat = td->request({{"@type", "getChat"}, {"chat_id", id}});
      const std::int64_t bare = bare_chat_id(id);
      if (bare == 0) continue;
      const std::string title = chat.value("title", "");
      remember_form(id, title);
      // Two TDLib chats that share a bare id share one entry here, and the later one wins. Their
      // own titles stay apart in titles_, which name_of looks at first.
      fresh[bare] = title.empty() ? std::to_string(bare) : title;
    }
  } catch (const TelegramClientError& e) {
    std::throw_with_nested(TelegramClientError(std::string("refresh_chat_directory failed: ") + e.what()));
  }
  // Counted before the move below, after which the contents of fresh can't be relied on.
  const auto count = static_cast<std::int64_t>(fresh.size());
  {
    std::lock_guard lock(mutex_);
    // The map is replaced, not merged, so a chat that has left the lists drops out of the
    // directory.
    names_ = std::move(fresh);
    directory_loaded_ = true;
    directory_fetched_at_ = clock_->now();
  }
  save_directory_file();
  logger()->info("Telegram chat directory refreshed: {} chat(s) cached", count);
  return count;
}

// Answers from the directory first and asks TDLib only for an id it lacks. instance() sits inside
// the try, so an unauthorized session also ends in an empty name. Failures aren't stored; the next
// call asks again.
std::string TelegramCorvaneClient::get_chat_name(std::int64_t chat_id) {
  ensure_chat_directory();
  if (std::string name = cached_name(chat_id); !name.empty()) return name;
  std::string name;
  try {
    auto td = instance();
    const json chat = td->request({{"@type", "getChat"}, {"chat_id", resolve_peer(chat_id, *td)}});
    name = chat.value("title", "");
  } catch (const TelegramClientError& e) {
    logger()->debug("Could not resolve chat name for {}: {}", chat_id, e.what());
    return {};
  }
  if (!name.empty()) {
    std::lock_guard lock(mutex_);
    // Kept in memory only: the file is written by refresh_chat_directory, whose walk also replaces
    // this entry.
    names_[chat_id] = name;
  }
  return name;
}

void TelegramCorvaneClient::load_directory_file() {
  if (chat_cache_file_.empty()) return;
  // Entries gather here and reach names_ only at the end, so an exception during parsing adds no
  // names.
  std::map<std::int64_t, std::string> loaded;
  std::chrono::system_clock::time_point fetched_at;
  try {
    // The lambda carries its own copy of the path, so the read depends on nothing in this frame if
    // the wait for it is given up.
    const auto text = within_stall_limit(chat_cache_file_.string(), [path = chat_cache_file_] {
      std::error_code missing;
      // A file that doesn't exist yet gives an empty optional, not an exception, so a first run
      // returns quietly without a warning.
      if (!std::filesystem::exists(path, missing)) return std::optional<std::string>();
      std::ifstream in(path, std::ios::binary);
      if (!in) throw std::runtime_error("cannot open " + path.string());
      std::stringstream buffer;
      buffer << in.rdbuf();
      return std::optional<std::string>(buffer.str());
    });
    if (!text) return;
    std::string damage;
    const json data(salvage_json(*text, 2, damage));
    // The next save writes only what is in memory: a damaged file is kept first.
    if (!damage.empty()) {
      set_aside_unreadable(chat_cache_file_, TELEGRAM_CHATS_FILE, damage,
                           "the names read from it are kept, and the next refresh rewrites it");
    }
    if (!data.is_object()) throw std::runtime_error("not a JSON object");
    const auto stamp = data.find("fetched_at");
    const auto parsed = stamp != data.end() && stamp->is_string() ? parse_time_with_offset(stamp->get<std::string>())
                                                                   : std::nullopt;
    // Without a usable time the age of the names is unknown, so none are taken and the fetch time
    // stays unset.
    if (!parsed) throw std::runtime_error("fetched_at is not an ISO 8601 time with offset");
    fetched_at = *parsed;
    if (const auto chats = data.find("chats"); chats != data.end()) {
      if (!chats->is_object()) throw std::runtime_error("chats is not an object");
      for (const auto& item : chats->items()) {
        const auto id = id_of(item.key());
        // A bad entry is skipped by itself: a key such as "12a" or a name that is a number doesn't
        // cost the other names.
        if (!id || !item.value().is_string()) continue;
        loaded.emplace(*id, item.value().get<std::string>());
      }
    }
  } catch (const FileStalledError& stalled) {
    // This handler has to stay ahead of the general one, because the message puts what() where the
    // seconds belong.
    logger()->warn("Could not load Telegram chat directory cache (non-fatal): {} gave nothing for {} seconds",
                   chat_cache_file_.string(), stalled.what());
    return;
  } catch (const std::exception& e) {
    logger()->warn("Could not load Telegram chat directory cache (non-fatal): {}", e.what());
    return;
  }
  const std::size_t count = loaded.size();
  {
    std::lock_guard lock(mutex_);
    // Names already in memory win, since they came from TDLib in this process: if get_chat has
    // stored "New" for 42, an "Old" in the file is ignored.
    for (auto& [id, name] : loaded) names_.try_emplace(id, std::move(name));
    // A walk that finished meanwhile is newer than the file.
    if (!directory_fetched_at_ || *directory_fetched_at_ < fetched_at) directory_fetched_at_ = fetched_at;
  }
  logger()->debug("Loaded {} cached Telegram chat name(s) from disk", count);
}

void TelegramCorvaneClient::save_directory_file() {
  ordered_json document;
  {
    std::lock_guard lock(mutex_);
    // Without a fetch time there is nothing to stamp the file with, and load_directory_file would
    // refuse it.
    if (chat_cache_file_.empty() || !directory_fetched_at_) return;
    ordered_json chats = ordered_json::object();
    for (const auto& [id, name] : names_) chats[std::to_string(id)] = name;
    document = {{"fetched_at", iso_with_offset(*directory_fetched_at_)}, {"chats", std::move(chats)}};
  }
  try {
    // The document was built under mutex_ but is written after its release, so a slow disk doesn't
    // block operations that need the lock.
    within_stall_limit(chat_cache_file_.string(), [path = chat_cache_file_, document = std::move(document)] {
      atomic_write_json(path, document);
    });
  } catch (const FileStalledError& stalled) {
    logger()->warn("Could not save Telegram chat directory cache (non-fatal): {} gave nothing for {} seconds",
                   chat_cache_file_.string(), stalled.what());
  } catch (const std::exception& e) {
    logger()->warn("Could not save Telegram chat directory cache (non-fatal): {}", e.what());
  }
}

}  // namespace corvane::connectors::telegram
