// The Slack client's two directory snapshots: the user directory (id ->
// handle, real name, e-mail, bot flag) and the channel directory (id ->
// name and group-DM flag). Each lives in memory and, when a file is given,
// on disk for a week. A lookup never waits for a refresh once a completed
// snapshot exists: a stale one is served while one background thread
// refreshes it. Walks build private copies and install them in one step.
// The files sit in the data directory, which may be on a disk or network
// share that stops answering: their reads and writes give up at the local
// file stall limit, as any other failure of a cache does.
#include <pthread.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "corvane/connectors/iso_times.hpp"
#include "corvane/connectors/slack/slack_client_internal.hpp"
#include "corvane/files/file_io_thread.hpp"
#include "corvane/files/kept_files.hpp"
#include "corvane/files/secure_files.hpp"

namespace corvane::connectors::slack {

using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// Sent as the limit of every directory request, so a workspace of 450 users takes at least three
// pages.
constexpr int DIRECTORY_PAGE_SIZE = 200;
// All four conversation kinds share one walk and one snapshot, which is why the channel directory
// also keeps a group-DM flag for each id.
constexpr const char* CHANNEL_WALK_TYPES = "public_channel,private_channel,mpim,im";

// Per-directory wording for log lines and for the refresh thread.
struct DirectoryTexts {
  const char* noun;          // "user", "channel"
  const char* thread_name;   // at most 15 bytes survive
};

// The two tables are static, so the returned reference stays valid for a detached thread that
// outlives the call.
const DirectoryTexts& texts(Directory which) {
  static const DirectoryTexts users{"user", "slack-user-dir-refresh"};
  static const DirectoryTexts channels{"channel", "slack-channel-dir-refresh"};
  return which == Directory::users ? users : channels;
}

// Apart from the refreshing flag, which is exchanged atomically, the fields of the returned state
// are read and written under s.mutex; the caller takes the lock.
DirectoryState& state_of(SlackClient::Impl& s, Directory which) {
  return which == Directory::users ? s.user_dir : s.channel_dir;
}

std::chrono::hours ttl_of(Directory which) {
  return which == Directory::users ? USER_DIRECTORY_CACHE_TTL : CHANNEL_DIRECTORY_CACHE_TTL;
}

// Why a cache file's call was given up on, for the warning that says so.
std::string stalled_reason(const fs::path& path, const FileStalledError& stalled) {
  // The exception's text is just the number of seconds, so the sentence is completed here for both
  // the read and the write path.
  return path.string() + " gave nothing for " + stalled.what() + " seconds";
}

// Separates three outcomes: the contents, nullopt when the file does not exist, and an exception
// when it exists but cannot be read. The loaders treat nullopt as a normal first start and log
// only the exception.
std::optional<std::string> read_text(const fs::path& path) {
  try {
    // The lambda takes its own copy of path, so the read does not depend on the caller's reference
    // once the wait for it has been given up.
    return within_stall_limit(path.string(), [path]() -> std::optional<std::string> {
      std::ifstream in(path, std::ios::binary);
      if (!in) {
        std::error_code ec;
        if (!fs::exists(path, ec)) return std::nullopt;
        throw std::runtime_error("cannot read " + path.string());
      }
      std::ostringstream buffer;
      buffer << in.rdbuf();
      return buffer.str();
    });
  } catch (const FileStalledError& stalled) {
    // Rethrown as a runtime_error with the full sentence, so the loaders need just one handler and
    // one warning.
    throw std::runtime_error(stalled_reason(path, stalled));
  }
}

// One stored user, read strictly: the five known members only, id and
// name required.
std::optional<SlackUser> stored_user(const json& entry) {
  // Any surprise rejects the entry: an unknown key, an e-mail that is null or a number, a missing
  // name. The caller skips that user and keeps the others.
  if (!entry.is_object()) return std::nullopt;
  SlackUser user;
  bool has_id = false;
  bool has_name = false;
  for (const auto& [key, value] : entry.items()) {
    if (key == "is_bot") {
      if (!value.is_boolean()) return std::nullopt;
      user.is_bot = value.get<bool>();
      continue;
    }
    if (!value.is_string()) return std::nullopt;
    if (key == "id") {
      user.id = value.get<std::string>();
      has_id = true;
    } else if (key == "name") {
      user.name = value.get<std::string>();
      has_name = true;
    } else if (key == "real_name") {
      user.real_name = value.get<std::string>();
    } else if (key == "email") {
      user.email = value.get<std::string>();
    } else {
      return std::nullopt;
    }
  }
  // Tracks presence, not content: an empty name passes, while an entry without the key does not.
  if (!has_id || !has_name) return std::nullopt;
  return user;
}

// The file's JSON as far as it could be read; a damaged file is kept aside
// first, since the next save writes only what is in memory.
json read_directory_json(const fs::path& path, const std::string& text, const KeptFile& kind) {
  std::string damage;
  json data(salvage_json(text, 2, damage));
  // damage is filled by salvage_json; when it stays empty the text was read in full and no copy is
  // set aside.
  if (!damage.empty()) {
    set_aside_unreadable(path, kind, damage, "the entries read from it are kept, and the next refresh rewrites it");
  }
  return data;
}

// Reads and parses without the lock, then installs the entries under it. Every way out leaves
// loaded set, including a missing or unusable file, so a bad file is tried once and not on each
// lookup.
void load_user_file(SlackClient::Impl& s) {
  const fs::path& path = s.options.user_cache_file;
  std::vector<SlackUser> entries;
  TimePoint fetched_at;
  try {
    const auto text = path.empty() ? std::nullopt : read_text(path);
    if (!text) {
      std::lock_guard lock(s.mutex);
      // With no file, fetched_at stays unset, and check_freshness takes that as "no completed
      // snapshot yet".
      s.user_dir.loaded = true;
      return;
    }
    const json data = read_directory_json(path, *text, SLACK_USERS_FILE);
    if (!data.is_object()) throw std::runtime_error("not a JSON object");
    const auto stamp = data.find("fetched_at");
    // The user file is written only after a complete walk, so a missing time means the file is not
    // one this code saved whole. The throw goes to the shared handler below, which leaves memory
    // untouched.
    if (stamp == data.end() || !stamp->is_string()) throw std::runtime_error("no fetched_at");
    const auto parsed = parse_time_with_offset(stamp->get<std::string>());
    if (!parsed) throw std::runtime_error("fetched_at is not an ISO 8601 time with offset");
    fetched_at = *parsed;
    const auto users = data.find("users");
    // A missing or null users member counts as an empty directory, while any other type rejects
    // the file.
    if (users != data.end() && !users->is_null()) {
      if (!users->is_object()) throw std::runtime_error("users is not an object");
      entries.reserve(users->size());
      for (const auto& [id, entry] : users->items()) {
        if (auto user = stored_user(entry)) entries.push_back(std::move(*user));
      }
    }
  } catch (const std::exception& e) {
    slack_logger()->warn("Could not load Slack user directory cache (non-fatal): {}", e.what());
    std::lock_guard lock(s.mutex);
    s.user_dir.loaded = true;
    return;
  }
  std::lock_guard lock(s.mutex);
  if (s.user_dir.loaded) return;  // another thread got there first
  // What is already in memory is newer than the file.
  for (auto& user : entries) s.users.try_emplace(user.id, std::move(user));
  // The age is taken from the file, not from the moment of loading, so a restart does not make an
  // old snapshot look fresh.
  s.user_dir.fetched_at = fetched_at;
  s.user_dir.loaded = true;
  slack_logger()->debug("Loaded {} cached Slack user(s) from disk", entries.size());
}

// Follows load_user_file with one difference: this file may hold an unfinished walk, so the time
// is optional and a resume cursor may be present.
void load_channel_file(SlackClient::Impl& s) {
  const fs::path& path = s.options.channel_cache_file;
  std::vector<std::tuple<std::string, std::string, bool>> entries;
  std::optional<TimePoint> fetched_at;
  std::string cursor;
  std::size_t stored = 0;
  try {
    const auto text = path.empty() ? std::nullopt : read_text(path);
    if (!text) {
      std::lock_guard lock(s.mutex);
      s.channel_dir.loaded = true;
      return;
    }
    const json data = read_directory_json(path, *text, SLACK_CHANNELS_FILE);
    if (!data.is_object()) throw std::runtime_error("not a JSON object");
    const auto stamp = data.find("fetched_at");
    // A missing, null or empty time means no walk has finished yet and is accepted. A time that is
    // present but is not a readable string rejects the whole file.
    if (stamp != data.end() && !stamp->is_null() && !(stamp->is_string() && stamp->get<std::string>().empty())) {
      const auto parsed = stamp->is_string() ? parse_time_with_offset(stamp->get<std::string>()) : std::nullopt;
      if (!parsed) throw std::runtime_error("fetched_at is not an ISO 8601 time with offset");
      fetched_at = *parsed;
    }
    const auto channels = data.find("channels");
    if (channels != data.end() && !channels->is_null()) {
      if (!channels->is_object()) throw std::runtime_error("channels is not an object");
      stored = channels->size();
      for (const auto& [id, entry] : channels->items()) {
        if (!entry.is_object()) continue;
        // The flag counts only when it is the JSON value true; the text "true" or the number 1
        // reads as false.
        entries.emplace_back(id, text_of(entry, "name"), entry.value("is_mpim", json(false)) == json(true));
      }
    }
    cursor = text_of(data, "partial_cursor");
  } catch (const std::exception& e) {
    slack_logger()->warn("Could not load Slack channel directory cache (non-fatal): {}", e.what());
    std::lock_guard lock(s.mutex);
    s.channel_dir.loaded = true;
    return;
  }
  std::lock_guard lock(s.mutex);
  // Checked again because the file was read without the lock; another thread may have loaded or
  // refreshed the directory meanwhile.
  if (s.channel_dir.loaded) return;
  for (auto& [id, name, is_mpim] : entries) {
    s.channel_names.try_emplace(id, name);
    s.channel_is_mpim.try_emplace(id, is_mpim);
  }
  s.channel_dir.fetched_at = fetched_at;
  // A cursor already in memory comes from a later walk than the file's and is kept. An empty one
  // is ignored, since it would mean there is nothing to resume.
  if (!cursor.empty() && !s.channel_resume_cursor) s.channel_resume_cursor = cursor;
  s.channel_dir.loaded = true;
  slack_logger()->debug("Loaded {} cached Slack channel(s) from disk", stored);
}

void load_file(SlackClient::Impl& s, Directory which) {
  if (which == Directory::users) {
    load_user_file(s);
  } else {
    load_channel_file(s);
  }
}

// Built under the lock, written after it: a slow disk never blocks lookups.
std::optional<ordered_json> user_file_content(const SlackClient::Impl& s) {
  // Without a completed walk there is nothing to save, so the caller must set fetched_at before
  // calling this. The caller also holds s.mutex.
  if (s.options.user_cache_file.empty() || !s.user_dir.fetched_at) return std::nullopt;
  ordered_json users = ordered_json::object();
  for (const auto& [id, user] : s.users) users[id] = user.to_json();
  return ordered_json{{"fetched_at", iso_with_offset(*s.user_dir.fetched_at)}, {"users", std::move(users)}};
}

// Unlike the user file, this one is written without fetched_at too, since an unfinished walk must
// be saved along with its cursor to be resumed by another process.
std::optional<ordered_json> channel_file_content(const SlackClient::Impl& s) {
  if (s.options.channel_cache_file.empty()) return std::nullopt;
  // Joins the two maps by id. An id found in only one of them still gets an entry, with an empty
  // name or a false flag for the missing half.
  std::map<std::string, std::pair<std::string, bool>> merged;
  for (const auto& [id, name] : s.channel_names) merged[id].first = name;
  for (const auto& [id, is_mpim] : s.channel_is_mpim) merged[id].second = is_mpim;
  ordered_json channels = ordered_json::object();
  for (const auto& [id, entry] : merged) channels[id] = {{"name", entry.first}, {"is_mpim", entry.second}};
  ordered_json out = {{"channels", std::move(channels)}};
  if (s.channel_dir.fetched_at) out["fetched_at"] = iso_with_offset(*s.channel_dir.fetched_at);
  if (s.channel_resume_cursor) out["partial_cursor"] = *s.channel_resume_cursor;
  return out;
}

// A failed save costs only the copy on disk: the snapshot in memory is already installed, so the
// failure is logged and not passed on. nullopt means there is nothing to save.
void write_file(const fs::path& path, const std::optional<ordered_json>& content, const char* noun) {
  if (!content) return;
  try {
    // The lambda owns copies of the path and the content, so the write does not rely on the
    // caller's objects after the stall limit gives up on it.
    within_stall_limit(path.string(), [path, content = *content] { atomic_write_json(path, content); });
  } catch (const FileStalledError& stalled) {
    slack_logger()->warn("Could not save Slack {} directory cache (non-fatal): {}", noun,
                         stalled_reason(path, stalled));
  } catch (const std::exception& e) {
    slack_logger()->warn("Could not save Slack {} directory cache (non-fatal): {}", noun, e.what());
  }
}

// Drops the returned counts; callers learn of failure only through the exceptions.
void run_refresh(SlackClient& client, Directory which) {
  if (which == Directory::users) {
    client.refresh_user_directory();
  } else {
    client.refresh_channel_directory();
  }
}

// The last step of a background refresh. The flag is cleared before the count drops, so a thread
// that wakes from wait_for_background_refreshes can start another refresh straight away.
void finish_background(SlackClient::Impl& s, Directory which) {
  state_of(s, which).refreshing = false;
  {
    std::lock_guard lock(s.mutex);
    // Changed under the mutex that the waiter's predicate is checked with, so a wake-up cannot be
    // lost between its check and its sleep.
    --s.running_refreshes;
  }
  s.refresh_done.notify_all();
}

}  // namespace

// Works in three steps: load the file if that has not happened, decide under the lock whether a
// refresh is due, then run it without the lock. The refresh is inline when block is set or no
// completed snapshot exists; otherwise the caller returns at once and keeps using the stale data.
void check_freshness(SlackClient& client, Directory which, bool block) {
  auto& s = client.state();
  DirectoryState& dir = state_of(s, which);
  bool loaded = false;
  {
    std::lock_guard lock(s.mutex);
    loaded = dir.loaded;
  }
  // Called without the lock because the loader takes s.mutex itself and may wait on a slow disk.
  if (!loaded) load_file(s, which);

  bool inline_refresh = false;
  {
    // The decision and the stamp of the attempt happen together, so two
    // callers never both start a refresh from the same stale state.
    std::lock_guard lock(s.mutex);
    const TimePoint now = s.now();
    if (dir.fetched_at && now - *dir.fetched_at < ttl_of(which)) return;
    // The pause counts from the start of the last attempt, successful or not, and applies to
    // blocking callers as well. Without it, each lookup during an outage would start another
    // failing walk.
    if (dir.last_attempt && now - *dir.last_attempt < DIRECTORY_RETRY_COOLDOWN) return;
    if (block || !dir.fetched_at) {
      // exchange returns the previous value, so only the caller that turned it from false to true
      // starts a thread. The others leave without moving last_attempt.
      inline_refresh = true;
    } else if (dir.refreshing.exchange(true)) {
      return;
    } else {
      // Counted before the thread exists, so a wait that begins right after this call already sees
      // the refresh.
      ++s.running_refreshes;
    }
    // Stamped before the request is made, so other callers see the attempt while it is still
    // running.
    dir.last_attempt = now;
  }

  const char* noun = texts(which).noun;
  if (inline_refresh) {
    // Only a SlackClientError is absorbed here. Other failures, such as one in the transport,
    // reach the caller.
    try {
      run_refresh(client, which);
    } catch (const SlackClientError& e) {
      slack_logger()->warn("Could not refresh Slack {} directory (non-fatal): {}", noun, e.what());
    }
    return;
  }
  // The shared pointer keeps the client, and with it the mutex and both directories, alive until
  // the thread is done. noun points to a string literal, so copying the pointer is enough.
  std::thread([self = client.shared_from_this(), which, noun] {
    ::pthread_setname_np(::pthread_self(), std::string(texts(which).thread_name).substr(0, 15).c_str());
    try {
      run_refresh(*self, which);
    } catch (const SlackClientError& e) {
      slack_logger()->warn("Could not refresh Slack {} directory (non-fatal): {}", noun, e.what());
    } catch (const std::exception& e) {
      // A transport failure ends this refresh; an exception leaving the
      // thread would end the process.
      slack_logger()->warn("Slack {} directory refresh stopped: {}", noun, e.what());
    }
    // Reached after success and after either handler. If it were skipped, refreshing would stay
    // set and no later background refresh of this directory could start.
    finish_background(self->state(), which);
  }).detach();
}

void SlackClient::ensure_directories_fresh() {
  try {
    // A directory is warmed up only when it has a cache file. Both calls share one try block, so
    // an exception that escapes the user directory also skips the channels.
    if (!impl_->options.user_cache_file.empty()) check_freshness(*this, Directory::users, true);
    if (!impl_->options.channel_cache_file.empty()) check_freshness(*this, Directory::channels, true);
  } catch (const std::exception& e) {
    slack_logger()->warn("Slack directory warm-up stopped: {}", e.what());
  }
}

bool SlackClient::wait_for_background_refreshes(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // The predicate is checked before waiting, so this returns true at once when nothing is running,
  // and false if refreshes are still running when the time is up.
  return impl_->refresh_done.wait_for(lock, timeout, [this] { return impl_->running_refreshes == 0; });
}

// Collects all pages in a private map and swaps it in at the end. Users that Slack no longer lists
// therefore disappear, and an error on any page leaves the earlier snapshot as it was.
int SlackClient::refresh_user_directory() {
  std::map<std::string, SlackUser> fetched;
  std::string cursor;
  try {
    do {
      Fields fields = {{"limit", std::to_string(DIRECTORY_PAGE_SIZE)}};
      if (!cursor.empty()) fields.emplace_back("cursor", cursor);
      const json answer = impl_->call("users.list", fields);
      const auto members = answer.find("members");
      if (members != answer.end() && members->is_array()) {
        for (const auto& member : *members) {
          SlackUser user = parse_user(member);
          // Members without an id are dropped, since the map is keyed by it. If a user appears on
          // two pages, the later one wins and is counted once.
          if (!user.id.empty()) fetched.insert_or_assign(user.id, std::move(user));
        }
      }
      cursor = next_cursor(answer);
    } while (!cursor.empty());
  } catch (const SlackApiError& e) {
    std::throw_with_nested(SlackClientError("refresh_user_directory failed: " + describe(e)));
  }
  // Taken before the map is moved from below.
  const int count = static_cast<int>(fetched.size());
  std::optional<ordered_json> content;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->users = std::move(fetched);
    impl_->user_dir.loaded = true;
    // Must come before user_file_content, which returns nullopt while no time is set. All three
    // fields change under one lock, so a reader never sees new users with an old time.
    impl_->user_dir.fetched_at = impl_->now();
    content = user_file_content(*impl_);
  }
  write_file(impl_->options.user_cache_file, content, "user");
  slack_logger()->info("Slack user directory refreshed: {} user(s) cached", count);
  return count;
}

// Walks the list page by page on private copies. With max_pages 3 and more pages left, one call
// reads three pages, up to 600 conversations, stores the cursor and returns true as its second
// value; the next call goes on from page four.
std::pair<int, bool> SlackClient::refresh_channel_directory(std::optional<int> max_pages) {
  bool loaded = false;
  std::map<std::string, std::string> names;
  std::map<std::string, bool> mpim;
  std::optional<std::string> cursor;
  {
    std::lock_guard lock(impl_->mutex);
    loaded = impl_->channel_dir.loaded;
  }
  // A walk in a new process builds on the file and resumes its cursor.
  if (!loaded) load_channel_file(*impl_);
  {
    std::lock_guard lock(impl_->mutex);
    // The copies start from the current snapshot, not empty, because a resumed walk sees only the
    // remaining pages and must not lose the earlier ones.
    names = impl_->channel_names;
    mpim = impl_->channel_is_mpim;
    cursor = impl_->channel_resume_cursor;
  }
  int pages = 0;
  try {
    for (;;) {
      Fields fields = {{"types", CHANNEL_WALK_TYPES},
                       {"exclude_archived", "false"},
                       {"limit", std::to_string(DIRECTORY_PAGE_SIZE)}};
      if (cursor) fields.emplace_back("cursor", *cursor);
      const json answer = impl_->call("conversations.list", fields);
      const auto channels = answer.find("channels");
      if (channels != answer.end() && channels->is_array()) {
        for (const auto& channel : *channels) {
          const std::string id = text_of(channel, "id");
          if (id.empty()) continue;
          // Name and flag are set together, so a conversation seen again on this walk replaces its
          // old entry in both maps.
          names[id] = name_of(channel, "name");
          mpim[id] = channel.value("is_mpim", json(false)) == json(true);
        }
      }
      const std::string next = next_cursor(answer);
      // An empty cursor from Slack means the last page; it is stored as nullopt, so that "no
      // cursor" has one form throughout.
      cursor = next.empty() ? std::nullopt : std::optional<std::string>(next);
      ++pages;
      // A finished walk is tested first, so a walk whose last page is also the last one allowed by
      // the budget counts as complete.
      if (!cursor || (max_pages && pages >= *max_pages)) break;
    }
  } catch (const SlackApiError& e) {
    // The pages of this call are dropped; the next call starts where it did.
    std::throw_with_nested(SlackClientError("refresh_channel_directory failed: " + describe(e)));
  }
  int count = 0;
  std::optional<ordered_json> content;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->channel_names = std::move(names);
    impl_->channel_is_mpim = std::move(mpim);
    impl_->channel_dir.loaded = true;
    impl_->channel_resume_cursor = cursor;
    // The time moves only when the walk is complete. A partial walk leaves the old time, or none,
    // so the directory is not taken for fresh while pages are missing.
    if (!cursor) impl_->channel_dir.fetched_at = impl_->now();
    // Counts the whole merged map, not just the pages read by this call.
    count = static_cast<int>(impl_->channel_names.size());
    content = channel_file_content(*impl_);
  }
  // Runs after a partial walk too, which is how the cursor reaches the disk.
  write_file(impl_->options.channel_cache_file, content, "channel");
  if (cursor) {
    slack_logger()->info("Slack channel directory refresh in progress: {} conversation(s) cached so far, more remain",
                         count);
    return {count, true};
  }
  slack_logger()->info("Slack channel directory refreshed: {} conversation(s) cached", count);
  return {count, false};
}

}  // namespace corvane::connectors::slack
