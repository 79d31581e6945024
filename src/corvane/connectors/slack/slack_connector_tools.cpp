// The Slack tool table (names, parameters, defaults, descriptions, the
// read-only flag, in the order offered) and the six tools that run at once:
// each runs its client operation, records its auto-accepted audit entry and
// returns the privacy-filtered result.
#include <algorithm>
#include <string_view>
#include <utility>

#include "corvane/connectors/slack/slack_connector.hpp"
#include "corvane/connectors/record_list.hpp"
#include "corvane/privacy/privacy_filter.hpp"

namespace corvane::connectors {

using nlohmann::ordered_json;

namespace {

// The privacy group passed with each apply_text and apply_list call in these handlers; the second
// argument of those calls picks the category within it.
constexpr std::string_view GROUP = "slack_privacy";
// Attached by refresh_channel_cache when a walk stops at its page budget. It tells the assistant
// that the same call continues the walk, so the wording must keep matching the tool name declared
// below.
constexpr const char* CHANNEL_CACHE_NOTE =
    "More channels remain to sync -- call slack_refresh_channel_cache again to continue.";

// The one route by which the handlers here filter a person's id or name, so ids, names and
// personal channel names come under the same user_identity category.
std::string identity(const std::string& text) { return apply_text(GROUP, "user_identity", text); }

}  // namespace

namespace {

// A user id ("U024BE7LH", "W012A3CDE"): channel names are lower case, so a
// name of this form is a person, as in a DM's entry in search results.
bool is_user_id(std::string_view name) {
  // The length test comes first, so front() is never called on an empty name. A name shorter than
  // eight characters, such as "U123", is not taken for a user id.
  if (name.size() < 8 || (name.front() != 'U' && name.front() != 'W')) return false;
  // One lower-case letter, hyphen or underscore is enough to fail the test: "U024BE7LH" passes,
  // while "Updates-eu" fails at its second character.
  return std::all_of(name.begin(), name.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

}  // namespace

// Decides whether a conversation's name gives away people. The group chat results, in the listing
// and after creation, and the permalink result take their names from here, so a change to the rule
// reaches them all.
std::string shown_channel_name(const std::string& name, std::string_view channel_id) {
  // Three independent signs mark a name as personal: the "mpdm-" prefix, a name that is itself a
  // user id, or a channel id starting with D. The id test catches a direct message whatever its
  // name looks like; for example, "general" with id "D012" is still filtered.
  const bool personal = name.starts_with("mpdm-") || is_user_id(name) || channel_id.starts_with('D');
  return personal ? identity(name) : name;
}

namespace {

// "List channels (max 100)", then " with <participant>" when one is given.
std::string listing_summary(const char* what, const ToolCall& call) {
  // The limit is read as a JSON value and dumped as text, so the summary shows what the call
  // carried. With max_results 100 and participant "U123", the result for channels is "List
  // channels (max 100) with U123".
  std::string summary = std::string("List ") + what + " (max " + call.value("max_results").dump() + ")";
  const std::string participant = call.str("participant");
  if (!participant.empty()) summary += " with " + participant;
  return summary;
}

// Filters each entry separately and keeps order and length, so position n in member_ids and
// position n in member_names still correspond to the client's own lists. Empty input gives an
// empty JSON array, not null.
ordered_json identities(const std::vector<std::string>& items) {
  ordered_json out = ordered_json::array();
  for (const auto& item : items) out.push_back(identity(item));
  return out;
}

}  // namespace

// The base is built first, with the id, the display name and the prefix for fetch errors. The
// client is then moved into the connector, which shares its ownership with whoever else holds the
// pointer.
SlackConnector::SlackConnector(std::shared_ptr<slack::SlackClient> client)
    : ConnectorFrame("slack", "Slack", std::string("Slack fetch failed: ")), client_(std::move(client)) {
  // The table is filled before the constructor returns. The lambdas stored here capture this, so
  // the connector must stay at the same address for as long as its tools can be called.
  declare_tools();
}

// Each entry ties a name, description and parameter list to a lambda that forwards the ToolCall to
// one method. The handlers read arguments by these same parameter names, so renaming one here
// means changing the matching call.str, call.boolean or call.value. Defaults are declared here and
// not repeated in the handlers.
void SlackConnector::declare_tools() {
  // An empty participant is the declared default and stands for no filter, which is also how
  // listing_summary reads it when it leaves out the " with" part.
  add_tool(read_tool("slack_list_channels",
                     "List Slack channels visible to the user (id, name, privacy, topic, purpose, member count). "
                     "Optionally filter to channels a specific participant belongs to. Auto-approved.",
                     {opt_bool_param("exclude_archived", true), opt_int_param("max_results", 100),
                      opt_str_param("participant", "",
                                    "Filter to channels this participant (user id, handle, or name) belongs to; "
                                    "comma-separated to require all of them as members of the same channel; empty "
                                    "returns all")}),
           [this](const ToolCall& call) { return list_channels(call); });
  add_tool(read_tool("slack_list_dms",
                     "List 1:1 direct-message conversations visible to the user (id, other participant). Optionally "
                     "filter to the DM with a specific participant (user id, handle, or display name). Auto-approved.",
                     {opt_int_param("max_results", 100),
                      opt_str_param("participant", "",
                                    "Filter to the DM with this participant (user id, handle, or name); empty returns "
                                    "all")}),
           [this](const ToolCall& call) { return list_dms(call); });
  add_tool(read_tool("slack_list_group_chats",
                     "List group-DM conversations visible to the user (id, name, participants). Optionally filter to "
                     "group chats containing a specific participant (user id, handle, or display name). "
                     "Auto-approved.",
                     {opt_int_param("max_results", 100),
                      opt_str_param("participant", "",
                                    "Filter to group chats containing this participant (user id, handle, or name); "
                                    "comma-separated to require all of them as members of the same group chat; empty "
                                    "returns all")}),
           [this](const ToolCall& call) { return list_group_chats(call); });
  // The only parameter has no default. The handler passes it to the client as text and does no
  // parsing of its own.
  add_tool(read_tool("slack_resolve_permalink",
                     "Parse a Slack message permalink (from the message's Copy link) into channel id, timestamp and, "
                     "for a threaded reply, the thread root's timestamp, for use with slack_get_channel_history and "
                     "slack_get_thread_replies. Reads no message content. Auto-approved.",
                     {str_param("url",
                                "A Slack message permalink, e.g. "
                                "https://yourteam.slack.com/archives/C0123/p1700000000123456")}),
           [this](const ToolCall& call) { return resolve_permalink(call); });
  add_tool(read_tool("slack_refresh_user_cache",
                     "Force a refresh of Corvane's local cache of workspace member names and e-mails, which names "
                     "message authors without a per-message lookup. It refreshes by itself about once a week; call "
                     "this for a teammate who joined recently. Auto-approved; reads no message content.",
                     {}),
           [this](const ToolCall& call) { return refresh_user_cache(call); });
  // The tool takes no arguments, yet successive calls make progress: the client keeps the resume
  // cursor between calls, so the assistant has nothing to pass back.
  add_tool(read_tool("slack_refresh_channel_cache",
                     "Force a refresh of Corvane's local cache of channel, DM and group-DM names. It refreshes by "
                     "itself about once a week; call this after a new channel is created. On a large workspace one "
                     "call may not finish: check the result's has_more flag and, if true, call this tool again (same "
                     "args) to continue from where it left off. Auto-approved; reads no message content.",
                     {}),
           [this](const ToolCall& call) { return refresh_channel_cache(call); });
  // The description explains has_more in words because the assistant sees only this text when it
  // decides whether the answer is complete.
  add_tool(read_tool("slack_get_channel_history",
                     "Fetch recent messages in a Slack channel. Returns {messages: [...], has_more: bool}, plus a note "
                     "when has_more is true: more messages may exist than were returned, so call again with a larger "
                     "limit or a narrower time range rather than assume you have everything. Requires user approval.",
                     {str_param("channel_id"), opt_int_param("limit", 50)}),
           [this](const ToolCall& call) { return get_channel_history(call); });
  add_tool(read_tool("slack_get_thread_replies",
                     "Fetch all replies in a Slack thread. Returns {messages: [...], has_more: bool}, plus a note when "
                     "has_more is true: more replies may exist than were returned, so call again rather than assume "
                     "you have everything. Requires user approval.",
                     {str_param("channel_id"), str_param("thread_ts")}),
           [this](const ToolCall& call) { return get_thread_replies(call); });
  // Neither query nor participant is a required parameter, since either alone is a usable search.
  // The 90-day window is a declared default, so a caller who wants older messages has to pass days
  // explicitly.
  add_tool(read_tool("slack_search_messages",
                     "Search Slack messages by a query, a participant, or both. For messages from or with someone, "
                     "prefer participant (user id, handle, or display name; comma-separated for a group chat with all "
                     "of them): it reads those conversations directly instead of Slack's search index, and a query "
                     "then narrows their text. Defaults to the last 90 days; days widens the window or, set to 0, "
                     "turns it off. Requires user approval.",
                     {opt_str_param("query", ""), opt_int_param("count", 20),
                      opt_str_param("participant", "",
                                    "Filter to the DM/group-chat conversation(s) with this participant (user id, "
                                    "handle, or name); comma-separated to match a group chat containing all of them"),
                      opt_int_param("days", 90,
                                    "Only include messages from the last N days (default 90, ~3 months); set to 0 to "
                                    "search all history with no cutoff")}),
           [this](const ToolCall& call) { return search_messages(call); });
  // Declared through write_tool, unlike the entries above. The description demands ready user ids
  // because the handler splits the text at commas and hands the pieces on without looking up
  // handles or e-mail addresses.
  add_tool(write_tool("slack_create_group_chat",
                     "Create (or reopen) the group DM with the given participants and return its channel id, ready "
                     "for slack_send_message. Participants must already be Slack user ids (from slack_list_dms, "
                     "slack_list_group_chats or a message's user_id); e-mail addresses and handles are not resolved. "
                     "Requires user approval.",
                     {str_param("participants", "Comma-separated Slack user IDs to include (at least 2, e.g. "
                                                "'U123,U456')")}, WriteGuard::CreatesOnly),
           [this](const ToolCall& call) { return create_group_chat(call); });
  // An empty thread_ts means a message outside any thread; the handler then adds no thread row to
  // the approval card.
  add_tool(write_tool("slack_send_message",
                     "Send a message to a Slack channel or DM. Requires user approval. Set mark_unread=true to leave "
                     "the message unread after sending (useful when sending a DM to yourself as a note; requires the "
                     "im:write scope on the user token for DMs).",
                     {str_param("channel_id"), str_param("text"), opt_str_param("thread_ts", ""),
                      opt_bool_param("mark_unread", false)}, WriteGuard::CreatesOnly),
           [this](const ToolCall& call) { return send_message(call); });
}

// The pattern the immediate tools share: note the start time, run the client call inside
// fetch_slack, write the audit entry, then build the filtered result. If the client call throws,
// the method ends there and neither the audit entry nor a result is produced.
ordered_json SlackConnector::list_channels(const ToolCall& call) {
  const auto started = start_time();
  const auto channels = fetch_slack([&] {
    return client_->list_channels(call.boolean("exclude_archived"), call.value("max_results"), call.str("participant"));
  });
  // The audit entry records a count, not the channels themselves, so its size does not grow with
  // the listing.
  auto_audit(call.tool, "List Slack Channels", listing_summary("channels", call),
             std::to_string(channels.size()) + " channel(s)", started);
  // The channel records go to the list filter as record_list renders them; DMs and group chats
  // below are rebuilt field by field instead, because some of their fields identify people.
  return apply_list(GROUP, "channel_list", record_list(channels));
}

ordered_json SlackConnector::list_dms(const ToolCall& call) {
  const auto started = start_time();
  const auto dms = fetch_slack([&] { return client_->list_dms(call.value("max_results"), call.str("participant")); });
  auto_audit(call.tool, "List Slack DMs", listing_summary("DMs", call), std::to_string(dms.size()) + " DM(s)",
             started);
  // Built by hand so that user_id and user_name pass through the identity filter one by one. The
  // conversation id stays as it is, because later calls such as slack_send_message need it to
  // address the DM.
  ordered_json out = ordered_json::array();
  for (const auto& dm : dms) {
    out.push_back({{"id", dm.id}, {"user_id", identity(dm.user_id)}, {"user_name", identity(dm.user_name)}});
  }
  // A second filter over the whole list, after the one on the identity fields. The two use
  // different categories, so both steps are needed.
  return apply_list(GROUP, "dm_list", out);
}

ordered_json SlackConnector::list_group_chats(const ToolCall& call) {
  const auto started = start_time();
  const auto chats =
      fetch_slack([&] { return client_->list_group_chats(call.value("max_results"), call.str("participant")); });
  auto_audit(call.tool, "List Slack Group Chats", listing_summary("group chats", call),
             std::to_string(chats.size()) + " group chat(s)", started);
  ordered_json out = ordered_json::array();
  for (const auto& chat : chats) {
    // A group chat can reveal its members in three places: the name, the ids and the member names.
    // All three are filtered here; only the chat id is left as the client gave it.
    out.push_back({{"id", chat.id},
                   {"name", shown_channel_name(chat.name, chat.id)},
                   {"member_ids", identities(chat.member_ids)},
                   {"member_names", identities(chat.member_names)}});
  }
  return apply_list(GROUP, "group_chat_list", out);
}

ordered_json SlackConnector::resolve_permalink(const ToolCall& call) {
  const auto started = start_time();
  slack::PermalinkTarget target = fetch_slack([&] { return client_->resolve_permalink(call.str("url")); });
  // The name is replaced inside the target before anything reads it, so the audit summary and the
  // returned JSON both carry the filtered form. Moving this below the audit call would put the
  // unfiltered name in the audit entry.
  target.channel_name = shown_channel_name(target.channel_name, target.channel_id);
  // Without a name the summary falls back to the channel id, so a target with id "C0123" and no
  // name reads "Resolve permalink -> C0123".
  auto_audit(call.tool, "Resolve Slack Permalink",
             "Resolve permalink -> " + (target.channel_name.empty() ? target.channel_id : target.channel_name),
             target.channel_id, started);
  return target.to_json();
}

ordered_json SlackConnector::refresh_user_cache(const ToolCall& call) {
  const auto started = start_time();
  // The count is the number of users in the new snapshot, which replaces the old one as a whole.
  // It is not the number of users added.
  const int count = fetch_slack([&] { return client_->refresh_user_directory(); });
  auto_audit(call.tool, "Refresh Slack User Cache", "Refresh Slack user directory cache",
             std::to_string(count) + " user(s)", started);
  return ordered_json{{"cached_users", count}};
}

ordered_json SlackConnector::refresh_channel_cache(const ToolCall& call) {
  const auto started = start_time();
  // The page budget bounds how long one call can walk. The count covers every conversation now in
  // the cache, including those from earlier calls, so it can grow from call to call while has_more
  // stays true.
  const auto [count, has_more] =
      fetch_slack([&] { return client_->refresh_channel_directory(CHANNEL_CACHE_REFRESH_PAGE_BUDGET); });
  auto_audit(call.tool, "Refresh Slack Channel Cache", "Refresh Slack channel directory cache",
             std::to_string(count) + " conversation(s)", started);
  ordered_json out = {{"cached_channels", count}, {"has_more", has_more}};
  // The note is left out once the walk is complete, so its presence and has_more always agree.
  if (has_more) out["note"] = CHANNEL_CACHE_NOTE;
  return out;
}

}  // namespace corvane::connectors
