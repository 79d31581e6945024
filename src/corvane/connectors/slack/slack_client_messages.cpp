// Slack reads and writes: channel history, thread replies and single
// messages, search (Slack's index, or the conversations with a
// participant read directly), permalinks, sending, opening conversations
// and the read cursor.
#include <ctime>

#include "corvane/connectors/service_answer.hpp"
#include "corvane/connectors/slack/slack_client_internal.hpp"

namespace corvane::connectors::slack {

using nlohmann::json;

namespace {

// Turns typed requests into Slack Web API calls made through `impl_->call`, and the JSON answers
// into messages, pages and conversations. Reads of a known channel resolve its name once and hand
// it to the parser with every record. A search takes one of two paths: a single query to Slack's
// index, or a concurrent `get_channel_history` for each conversation with the participant, merged
// here. A SlackApiError caught here is rethrown nested in a SlackClientError that names the
// operation, except in `get_message`, which answers nullopt. `open_conversation` also stores names
// in `impl_->channel_names`, guarded by `impl_->mutex`.
constexpr int HISTORY_LIMIT_DEFAULT = 50;
constexpr int HISTORY_LIMIT_CAP = 1000;
constexpr int SEARCH_COUNT_DEFAULT = 20;
constexpr int SEARCH_COUNT_CAP = 100;
constexpr int PARTICIPANT_CONVERSATION_LIMIT = 1000;
constexpr std::string_view PERMALINK_PREFIX = "/archives/";

// A missing key, a null or a value of another type reads as false, so `"has_more": "true"` (a
// string) counts as not set and nothing throws.
bool answer_flag(const json& answer, const char* key) {
  const auto it = answer.find(key);
  return it != answer.end() && it->is_boolean() && it->get<bool>();
}

// Plain ASCII ranges, independent of the locale; unlike std::isalnum they also take a negative
// char without undefined behaviour.
bool is_upper_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "['U1', 'U2']", as the operation's error names its ids.
std::string id_list_text(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i == 0 ? "'" : ", '") + ids[i] + "'";
  return out + "]";
}

// Puts the separator before every item but the first, so {"U1", "U2"} with "," gives "U1,U2" and
// an empty list gives "".
std::string join(const std::vector<std::string>& items, const char* separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i == 0 ? "" : separator) + items[i];
  return out;
}

// The calendar day in UTC, whatever the machine's time zone. gmtime_r fills the local struct, so
// concurrent calls share no static buffer.
std::string utc_date(TimePoint time) {
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm parts{};
  ::gmtime_r(&t, &parts);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
  return text;
}

// Keeps the messages in the order Slack sent them. The caller resolves the channel name
// beforehand, so a page costs one lookup rather than one per message.
MessagePage parse_page(SlackClient& client, const json& answer, const std::string& channel_id,
                       const std::string& channel_name) {
  MessagePage page;
  for (const auto& message : slack_records(answer, "messages", "ts")) {
    page.messages.push_back(parse_message(client, message, channel_id, channel_name));
  }
  // Slack's own flag: it may stop early (at 15 messages for some apps).
  page.has_more = answer_flag(answer, "has_more");
  return page;
}

}  // namespace

// Reads one page and follows no cursor; `has_more` tells the caller that messages remain. An empty
// `oldest` or `latest` leaves that end of the range open.
MessagePage SlackClient::get_channel_history(const std::string& channel_id, const json& limit,
                                             const std::string& oldest, const std::string& latest) {
  if (channel_id.empty()) throw SlackClientError("get_channel_history requires a channel_id");
  // `limit` arrives as raw JSON from the tool call and is brought into 1 to 1000 here, so 5000
  // asks Slack for 1000.
  const int count = clamp_count(limit, HISTORY_LIMIT_DEFAULT, 1, HISTORY_LIMIT_CAP);
  // Stands outside the try block, so an error from the name lookup is not reported as a failed
  // history call.
  const std::string name = resolve_channel_name(channel_id);
  Fields fields = {{"channel", channel_id}, {"limit", std::to_string(count)}};
  if (!oldest.empty()) fields.emplace_back("oldest", oldest);
  if (!latest.empty()) fields.emplace_back("latest", latest);
  json answer;
  try {
    answer = impl_->call("conversations.history", fields);
  } catch (const SlackApiError& e) {
    // Nesting keeps the original SlackApiError reachable through std::rethrow_if_nested, while the
    // outer text says which operation and channel failed.
    std::throw_with_nested(SlackClientError("get_channel_history(" + channel_id + ") failed: " + describe(e)));
  }
  MessagePage page = parse_page(*this, answer, channel_id, name);
  slack_logger()->info("get_channel_history {} returned {} message(s), has_more={}", channel_id, page.messages.size(),
                       page.has_more ? "True" : "False");
  return page;
}

// `thread_ts` is the timestamp of the thread's root, and Slack returns that root along with the
// replies, so the page size is not the reply count. No limit is sent: Slack chooses the page size
// and `has_more` reports the rest.
MessagePage SlackClient::get_thread_replies(const std::string& channel_id, const std::string& thread_ts) {
  if (channel_id.empty() || thread_ts.empty()) {
    throw SlackClientError("get_thread_replies requires a channel_id and thread_ts");
  }
  const std::string name = resolve_channel_name(channel_id);
  json answer;
  try {
    answer = impl_->call("conversations.replies", {{"channel", channel_id}, {"ts", thread_ts}});
  } catch (const SlackApiError& e) {
    std::throw_with_nested(
        SlackClientError("get_thread_replies(" + channel_id + ", " + thread_ts + ") failed: " + describe(e)));
  }
  MessagePage page = parse_page(*this, answer, channel_id, name);
  slack_logger()->info("get_thread_replies {}/{} returned {} message(s), has_more={}", channel_id, thread_ts,
                       page.messages.size(), page.has_more ? "True" : "False");
  return page;
}

// A best-effort lookup: an empty id, a Slack error and a message that isn't found all give
// nullopt, so callers cannot tell them apart. The Slack error leaves a debug line.
std::optional<SlackMessage> SlackClient::get_message(const std::string& channel_id, const std::string& ts) {
  if (channel_id.empty() || ts.empty()) return std::nullopt;
  const std::string name = resolve_channel_name(channel_id);
  json answer;
  try {
    // Both bounds are the wanted timestamp, which narrows the range to one instant. `inclusive` is
    // needed because Slack otherwise leaves out messages exactly on a bound, and the range would
    // be empty.
    answer = impl_->call("conversations.history",
                         {{"channel", channel_id}, {"latest", ts}, {"oldest", ts}, {"inclusive", "true"}, {"limit", "1"}});
  } catch (const SlackApiError& e) {
    slack_logger()->debug("Could not fetch message {}/{} (non-fatal): {}", channel_id, ts, describe(e));
    return std::nullopt;
  }
  const json& messages = slack_records(answer, "messages", "ts");
  if (messages.empty()) return std::nullopt;
  return parse_message(*this, messages.front(), channel_id, name);
}

// With a participant, the result is newest first and cut to `count`; without one, it keeps the
// order of Slack's index. Giving neither query nor participant is an error, not a search of
// everything.
std::vector<SlackMessage> SlackClient::search_messages(const std::string& query, const json& count,
                                                       const std::string& participant, const json& days) {
  if (query.empty() && participant.empty()) {
    throw SlackClientError("search_messages requires a query, a participant, or both");
  }
  const int wanted = clamp_count(count, SEARCH_COUNT_DEFAULT, 1, SEARCH_COUNT_CAP);
  // 0 days means no time limit. `since` is still computed then, but both paths check `window_days
  // > 0` before using it.
  const int window_days = clamp_count(days, SEARCH_DAYS_DEFAULT, 0, SEARCH_DAYS_CAP);
  const auto since = impl_->now() - std::chrono::hours(24) * window_days;
  try {
    if (!participant.empty()) {
      // Read the conversations with the participant directly: Slack's index
      // lags and misses DMs the token cannot search.
      const std::vector<std::string> pieces = participant_pieces(participant);
      // A participant text that yields no pieces finds nothing; it does not fall through to the
      // index search below.
      if (pieces.empty()) return {};
      std::vector<std::string> conversations;
      // A DM has one other member, so several people together can match group chats alone. The DMs
      // go in first, which also puts them ahead when the list is cut below.
      if (pieces.size() == 1) {
        for (const auto& dm : list_dms(PARTICIPANT_CONVERSATION_LIMIT, pieces.front())) conversations.push_back(dm.id);
      }
      for (const auto& chat : list_group_chats(PARTICIPANT_CONVERSATION_LIMIT, participant)) {
        conversations.push_back(chat.id);
      }
      // Each conversation costs a history call, so the cap bounds the requests of one search. The
      // cut keeps the front of the list: DMs, then group chats in listing order.
      if (conversations.size() > SEARCH_BY_PARTICIPANT_CONVERSATION_CAP) {
        slack_logger()->warn(
            "search_messages participant='{}' matched more than {} conversations; only reading the first {}",
            participant, SEARCH_BY_PARTICIPANT_CONVERSATION_CAP, SEARCH_BY_PARTICIPANT_CONVERSATION_CAP);
        conversations.resize(SEARCH_BY_PARTICIPANT_CONVERSATION_CAP);
      }
      std::string oldest;
      if (window_days > 0) {
        // Slack timestamps are seconds, a dot and six digits of microseconds. 1700000000000042
        // becomes "1700000000.000042"; without the zero padding it would read ".42", which is
        // 420000 microseconds.
        const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since.time_since_epoch()).count();
        oldest = std::to_string(micros / 1'000'000) + "." + fmt::format("{:06d}", micros % 1'000'000);
      }
      // Runs concurrently, once per conversation, and shares `oldest` by reference, so that string
      // must outlive the reads. Each read may fetch the full `wanted`, since all the newest
      // messages could sit in one conversation: 20 wanted from 3 conversations collects up to 60
      // before the final cut.
      const std::function<std::vector<SlackMessage>(const std::string&)> read =
          [this, wanted, &oldest](const std::string& id) {
            return get_channel_history(id, wanted, oldest).messages;
          };
      std::vector<SlackMessage> messages;
      for (auto& batch : map_concurrent(conversations, read)) {
        for (auto& message : batch) messages.push_back(std::move(message));
      }
      // A case-insensitive substring test on the fetched text, not Slack's search syntax. It runs
      // before the cut, so messages that don't match take no places in the result.
      if (!query.empty()) {
        const std::string needle = lower_case(query);
        std::erase_if(messages, [&](const SlackMessage& m) {
          return lower_case(m.text).find(needle) == std::string::npos;
        });
      }
      // Newest first, with messages lacking a timestamp at the end. Two such messages compare as
      // equal, which keeps the ordering valid for the sort, and stability leaves equal ones in
      // conversation order.
      std::stable_sort(messages.begin(), messages.end(), [](const SlackMessage& a, const SlackMessage& b) {
        if (!a.timestamp || !b.timestamp) return a.timestamp.has_value() && !b.timestamp.has_value();
        return *a.timestamp > *b.timestamp;
      });
      slack_logger()->info("search_messages participant='{}' query='{}' matched {} conversation(s), {} message(s)",
                           participant, query, conversations.size(), messages.size());
      // Comes after the sort, so the oldest drop out, and after the log line, which therefore
      // counts every match.
      if (static_cast<int>(messages.size()) > wanted) messages.resize(wanted);
      return messages;
    }

    std::string text = query;
    // Slack's `after:` takes a date, so this window is cut at whole days, while the participant
    // path cuts at the microsecond.
    if (window_days > 0) text = trim(query + " after:" + utc_date(since));
    const json answer = impl_->call("search.messages", {{"query", text}, {"count", std::to_string(wanted)}});
    std::vector<SlackMessage> messages;
    {
      // search.messages nests its hits one level deeper than history does: an object under
      // "messages" whose "matches" is the list.
      const json& found = ServiceAnswer("Slack").object(answer, "messages");
      for (const auto& match : slack_records(found, "matches", "ts")) {
        // Hits come from different channels, so id and name are read from each match. The name
        // lookup below runs just for matches that carry no name.
        const json channel = match.is_object() ? match.value("channel", json::object()) : json::object();
        const std::string channel_id = text_of(channel, "id");
        std::string channel_name = text_of(channel, "name");
        if (channel_name.empty()) channel_name = resolve_channel_name(channel_id);
        messages.push_back(parse_message(*this, match, channel_id, channel_name));
      }
    }
    slack_logger()->info("search_messages query='{}' returned {} match(es)", query, messages.size());
    return messages;
  } catch (const SlackApiError& e) {
    std::throw_with_nested(SlackClientError("search_messages failed: " + describe(e)));
  }
}

// Parses the text of the link and does not check that the message exists.
// "/archives/C012/p1700000000123456" gives channel "C012" and ts "1700000000.123456".
PermalinkTarget SlackClient::resolve_permalink(const std::string& url) {
  const std::string link = trim(url);
  if (link.empty()) throw SlackClientError("resolve_permalink requires a url");
  const auto refuse = [&url] { return SlackClientError("Not a recognizable Slack message permalink: '" + url + "'"); };
  // The host is not examined: workspaces have hosts of their own.
  std::size_t path_start = 0;
  // Skipping the three characters of "://" makes the next slash the start of the path. Without a
  // scheme the text must itself begin with "/archives/", so a bare host name in front is refused.
  if (const auto scheme = link.find("://"); scheme != std::string::npos) {
    path_start = link.find('/', scheme + 3);
    if (path_start == std::string::npos) throw refuse();
  }
  const std::size_t path_end = std::min(link.find_first_of("?#", path_start), link.size());
  const std::string path = link.substr(path_start, path_end - path_start);
  if (!path.starts_with(PERMALINK_PREFIX)) throw refuse();
  const std::size_t slash = path.find('/', PERMALINK_PREFIX.size());
  // The second test catches an empty channel id, as in "/archives//p1700000000123456".
  if (slash == std::string::npos || slash == PERMALINK_PREFIX.size()) throw refuse();
  const std::string channel_id = path.substr(PERMALINK_PREFIX.size(), slash - PERMALINK_PREFIX.size());
  const std::string tail = path.substr(slash + 1);
  // A 'p' and at least seven digits leave one or more for the seconds once six are taken as the
  // fraction, and keep `digits.size() - 6` from wrapping below zero. A trailing slash or any other
  // character is refused.
  if (!std::all_of(channel_id.begin(), channel_id.end(), is_upper_alnum) || tail.size() < 8 || tail[0] != 'p' ||
      !std::all_of(tail.begin() + 1, tail.end(), is_digit)) {
    throw refuse();
  }
  const std::string digits = tail.substr(1);
  PermalinkTarget target;
  target.channel_id = channel_id;
  target.ts = digits.substr(0, digits.size() - 6) + "." + digits.substr(digits.size() - 6);
  // If the path ended at '#', there is no query: a '?' inside the fragment doesn't count.
  if (path_end < link.size() && link[path_end] == '?') {
    const std::size_t query_end = std::min(link.find('#', path_end), link.size());
    const std::string query = link.substr(path_end + 1, query_end - path_end - 1);
    std::size_t start = 0;
    // The first non-empty `thread_ts` wins and is taken as written. After the last item `start` is
    // one past the size, which ends the loop; an empty query makes one harmless pass.
    while (start <= query.size() && target.thread_ts.empty()) {
      const std::size_t end = std::min(query.find('&', start), query.size());
      const std::string item = query.substr(start, end - start);
      if (item.starts_with("thread_ts=")) target.thread_ts = item.substr(10);
      start = end + 1;
    }
  }
  // Left until the link has been accepted, so a malformed one costs no name lookup.
  target.channel_name = resolve_channel_name(channel_id);
  return target;
}

// An empty `thread_ts` posts to the conversation itself; otherwise the message becomes a reply in
// that thread.
SentMessage SlackClient::send_message(const std::string& channel_id, const std::string& text,
                                      const std::string& thread_ts) {
  if (channel_id.empty()) throw SlackClientError("send_message requires a channel_id");
  if (text.empty()) throw SlackClientError("send_message requires non-empty text");
  Fields fields = {{"channel", channel_id}, {"text", text}};
  if (!thread_ts.empty()) fields.emplace_back("thread_ts", thread_ts);
  json answer;
  try {
    answer = impl_->call("chat.postMessage", fields);
  } catch (const SlackApiError& e) {
    std::throw_with_nested(SlackClientError("send_message(" + channel_id + ") failed: " + describe(e)));
  }
  // `text` is what the caller passed, not Slack's echo. The channel comes from the answer because
  // it can differ from the argument: posting to a user id returns the id of the DM.
  SentMessage sent{.channel_id = text_of(answer, "channel"), .ts = text_of(answer, "ts"), .text = text};
  if (sent.channel_id.empty()) sent.channel_id = channel_id;
  slack_logger()->info("send_message: channel={} ts={}", sent.channel_id, sent.ts);
  return sent;
}

// Slack reuses an existing conversation with the same people, so a repeated call need not create a
// new one. `member_ids` is the caller's list as given, duplicates included.
SlackGroupChat SlackClient::open_conversation(const std::vector<std::string>& user_ids) {
  if (user_ids.empty()) throw SlackClientError("open_conversation requires at least one user_id");
  json answer;
  try {
    answer = impl_->call("conversations.open", {{"users", join(user_ids, ",")}});
  } catch (const SlackApiError& e) {
    std::throw_with_nested(
        SlackClientError("open_conversation(" + id_list_text(user_ids) + ") failed: " + describe(e)));
  }
  const json channel = answer.value("channel", json::object());
  SlackGroupChat chat{.id = text_of(channel, "id"), .name = text_of(channel, "name"), .member_ids = user_ids,
                      .member_names = {}};
  // Stores the name so later lookups can find it. The lock ends with this block and is not held
  // during the name lookups below.
  if (!chat.name.empty()) {
    std::lock_guard lock(impl_->mutex);
    impl_->channel_names[chat.id] = chat.name;
  }
  slack_logger()->info("open_conversation users={} -> channel={}", join(user_ids, ","), chat.id);
  if (chat.name.empty()) chat.name = resolve_channel_name(chat.id);
  // One name per id in the same order, so `member_names[i]` belongs to `member_ids[i]`.
  for (const auto& id : user_ids) chat.member_names.push_back(resolve_user_name(id));
  return chat;
}

void SlackClient::mark_channel_unread_before(const std::string& channel_id, const std::string& ts) {
  if (channel_id.empty() || ts.empty()) throw SlackClientError("mark_channel_unread_before requires channel_id and ts");
  // Slack treats everything up to and including the cursor as read, so the cursor has to lie
  // before `ts` for that message to show as unread.
  const std::string cursor = read_cursor_before(ts);
  try {
    impl_->call("conversations.mark", {{"channel", channel_id}, {"ts", cursor}});
  } catch (const SlackApiError& e) {
    std::throw_with_nested(SlackClientError("mark_channel_unread_before(" + channel_id + ") failed: " + describe(e)));
  }
  slack_logger()->info("mark_channel_unread_before: channel={} before={}", channel_id, cursor);
}

}  // namespace corvane::connectors::slack
