// SlackClient's shared state and the helpers its source files share. Not
// for use outside the Slack client.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "corvane/connectors/slack/slack_client.hpp"
#include "corvane/logging/logging.hpp"

namespace corvane::connectors::slack {

using Fields = std::vector<std::pair<std::string, std::string>>;
using TimePoint = std::chrono::system_clock::time_point;

enum class Directory { users, channels };

// The freshness bookkeeping of one directory snapshot.
struct DirectoryState {
  bool loaded = false;
  std::optional<TimePoint> fetched_at;
  std::optional<TimePoint> last_attempt;
  // The background refresh's single-flight flag; only that path takes it.
  std::atomic<bool> refreshing{false};
};

struct SlackClient::Impl {
  std::string token;
  SlackClientOptions options;
  std::shared_ptr<const Clock> clock;

  // Everything below is guarded by `mutex`, never held across a Web API call.
  mutable std::mutex mutex;
  std::map<std::string, SlackUser> users;
  std::map<std::string, std::string> channel_names;
  std::map<std::string, bool> channel_is_mpim;
  DirectoryState user_dir;
  DirectoryState channel_dir;
  std::optional<std::string> channel_resume_cursor;
  std::map<std::string, TimePoint> failed_lookups;
  std::map<std::string, std::pair<std::vector<std::string>, TimePoint>> members;
  std::map<std::string, std::string> dm_members;

  // Background refresh threads still running, for tests to wait on.
  mutable std::condition_variable refresh_done;
  int running_refreshes = 0;

  TimePoint now() const { return clock->now(); }
  // A Web API call with this client's token, root and rate-limit waits.
  nlohmann::json call(const std::string& method, const Fields& fields) const;
};

std::shared_ptr<spdlog::logger> slack_logger();

// "<error> (needed scope: <needed>)", the bare code, or the error's text.
inline std::string describe(const SlackApiError& error) { return describe_slack_error(error); }

// Pieces of a participant: split on commas, trimmed, empty ones dropped.
std::vector<std::string> participant_pieces(const std::string& participant);
// Lower case (Unicode), for the case-blind matches of names and text.
std::string lower_case(const std::string& text);
std::string trim(const std::string& text);

// Runs `fn` over the items on at most FANOUT_CONCURRENCY threads made for
// this call; results keep the input order; the first failure in input
// order is rethrown once every started call has ended.
template <class T, class R>
std::vector<R> map_concurrent(const std::vector<T>& items, const std::function<R(const T&)>& fn);

// The list `key` of a Slack answer, read as strictly as any service's: a
// list of records, each holding its `id_key` as text; anything else is
// UnreadableAnswerError naming Slack, never an empty or blank result.
const nlohmann::json& slack_records(const nlohmann::json& answer, const char* key, const char* id_key);
// The list `key` of a Slack answer that holds ids as texts.
std::vector<std::string> slack_ids(const nlohmann::json& answer, const char* key);

// Follows response_metadata.next_cursor; empty when there is none.
std::string next_cursor(const nlohmann::json& answer);

// The freshness check of one directory (slack_directory.cpp): loads its
// file once, then refreshes a missing or week-old snapshot inline (`block`,
// or nothing to serve) or on one background thread. No-op without a file.
void check_freshness(SlackClient& client, Directory which, bool block);

// The author's display name from the directory alone (live lookup when no
// user file is configured); empty when unknown.
std::string directory_user_name(SlackClient& client, const std::string& user_id);

// One Slack message object as a record of this channel.
SlackMessage parse_message(SlackClient& client, const nlohmann::json& message, const std::string& channel_id,
                           const std::string& channel_name);

// Member ids of a conversation (slack_client_listings.cpp): cached for ten
// minutes; empty, and not cached, when Slack refuses.
std::vector<std::string> member_ids_of(SlackClient& client, const std::string& conversation_id);

}  // namespace corvane::connectors::slack

#include "corvane/connectors/slack/slack_concurrent_map.inl"
