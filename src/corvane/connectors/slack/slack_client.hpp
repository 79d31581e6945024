// SlackClient: the blocking Slack Web API client of one signed-in person
// (one user token). It lists channels, DMs and group chats, reads history,
// threads and single messages, searches, parses permalinks, sends, opens
// conversations and marks a channel unread, and names people and
// conversations from two whole-workspace directories kept on disk for a
// week (slack_directory.cpp).
//
// Threads: every method blocks and may run on several threads at once (tool
// calls, the start-up warm-up, background directory refreshes, the small
// per-call pools). One mutex guards all shared state and is never held
// across a Web API call. A background refresh keeps the client alive, so a
// client is always owned by a shared_ptr (see create).
//
// Errors: a Web API refusal becomes SlackClientError naming the operation;
// a transport failure (HttpClientError) passes unchanged. Name lookups,
// get_message and member lookups never fail on a refusal.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane/clock.hpp"
#include "corvane/connectors/slack/slack_auth.hpp"
#include "corvane/connectors/slack/slack_records.hpp"

namespace corvane::connectors::slack {

inline constexpr std::chrono::hours USER_DIRECTORY_CACHE_TTL{24 * 7};
inline constexpr std::chrono::hours CHANNEL_DIRECTORY_CACHE_TTL{24 * 7};
inline constexpr std::chrono::minutes DIRECTORY_RETRY_COOLDOWN{5};
inline constexpr std::chrono::hours NEGATIVE_LOOKUP_TTL{1};
inline constexpr std::chrono::minutes MEMBERSHIP_CACHE_TTL{10};
inline constexpr int FANOUT_CONCURRENCY = 5;
inline constexpr int SEARCH_BY_PARTICIPANT_CONVERSATION_CAP = 10;

struct SlackClientOptions {
  std::string api_root = std::string(DEFAULT_SLACK_ROOT);  // checked by slack_api_root
  // Empty: that directory lives in memory only and never refreshes itself.
  std::filesystem::path user_cache_file;
  std::filesystem::path channel_cache_file;
  std::shared_ptr<const Clock> clock;  // none: the system clock
};

class SlackClient : public std::enable_shared_from_this<SlackClient> {
 public:
  // Throws SlackClientError "No Slack user token available. Use
  // Authenticate… in the Corvane Settings to sign in." for an empty token.
  // No network use.
  static std::shared_ptr<SlackClient> create(std::string user_token, SlackClientOptions options = {});
  ~SlackClient();
  SlackClient(const SlackClient&) = delete;
  SlackClient& operator=(const SlackClient&) = delete;

  // auth.test: the workspace name ("unknown workspace" when not given).
  std::string check_connection();

  // --- Directories (slack_directory.cpp) ---
  // Blocking freshness check of each directory that has a file; no network
  // use when both are fresh; never throws a Web API refusal.
  void ensure_directories_fresh();
  // Walks users.list and replaces the user directory. Returns its size.
  int refresh_user_directory();
  // Walks conversations.list (all four kinds) into the channel directory,
  // at most `max_pages` pages when given, resuming an unfinished walk.
  // Returns (conversations cached, has_more).
  std::pair<int, bool> refresh_channel_directory(std::optional<int> max_pages = std::nullopt);
  // Tests: waits until no background refresh runs; false on time-out.
  bool wait_for_background_refreshes(std::chrono::milliseconds timeout) const;

  // --- Listings (slack_client_listings.cpp); counts clamp to 1..1000 ---
  std::vector<SlackChannel> list_channels(bool exclude_archived = true, const nlohmann::json& max_results = 100,
                                          const std::string& participant = {});
  std::vector<SlackDirectMessage> list_dms(const nlohmann::json& max_results = 100,
                                           const std::string& participant = {});
  std::vector<SlackGroupChat> list_group_chats(const nlohmann::json& max_results = 100,
                                               const std::string& participant = {});

  // --- Reads and writes (slack_client_messages.cpp) ---
  MessagePage get_channel_history(const std::string& channel_id, const nlohmann::json& limit = 50,
                                  const std::string& oldest = {}, const std::string& latest = {});
  MessagePage get_thread_replies(const std::string& channel_id, const std::string& thread_ts);
  std::optional<SlackMessage> get_message(const std::string& channel_id, const std::string& ts);
  std::vector<SlackMessage> search_messages(const std::string& query, const nlohmann::json& count = 20,
                                            const std::string& participant = {}, const nlohmann::json& days = 90);
  PermalinkTarget resolve_permalink(const std::string& url);
  SentMessage send_message(const std::string& channel_id, const std::string& text, const std::string& thread_ts = {});
  SlackGroupChat open_conversation(const std::vector<std::string>& user_ids);
  // Every message at or after `ts` shows as unread afterwards.
  void mark_channel_unread_before(const std::string& channel_id, const std::string& ts);

  // --- Names (slack_client.cpp) ---
  SlackUser get_user_info(const std::string& user_id);
  // Display name by live lookup; empty on any refusal.
  std::string resolve_user_name(const std::string& user_id);
  std::string resolve_channel_name(const std::string& channel_id);
  bool resolve_is_group_dm(const std::string& channel_id);
  // The conversation's member ids (conversations.members, cached for a
  // while); empty when Slack does not say.
  std::vector<std::string> conversation_member_ids(const std::string& channel_id);
  // The other member of a 1:1 DM ("D…"), from conversations.info and then
  // cached; empty when the id is no DM or Slack does not say.
  std::string dm_other_member(const std::string& channel_id);

  // The shared state, for the client's own source files only.
  struct Impl;
  Impl& state() const { return *impl_; }

 private:
  SlackClient(std::string user_token, SlackClientOptions options);

  std::unique_ptr<Impl> impl_;
};

// The read cursor just before `ts`: one microsecond earlier, in integer
// microseconds with exactly six decimals. Throws InvalidValueError when
// `ts` is not a decimal number.
std::string read_cursor_before(const std::string& ts);

// The clamp of the listing counts: an integer, an integer text, or a
// number cut toward zero, held within [low, high]; anything else is
// `fallback`.
int clamp_count(const nlohmann::json& value, int fallback, int low, int high);

// A search's window in days: the default, and the longest; 0 is no cutoff.
inline constexpr int SEARCH_DAYS_DEFAULT = 90;
inline constexpr int SEARCH_DAYS_CAP = 3650;

}  // namespace corvane::connectors::slack
