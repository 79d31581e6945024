// The Slack content reads behind the review card: channel history, thread
// replies and search. Each fetches first, filters every text once (message
// or reply text by its category, authors by `user_identity`), and builds
// the card, the personal-data scan text and the released value from that
// one filtered form.
#include "corvane/connectors/slack/slack_connector.hpp"

#include "corvane/errors.hpp"
#include "corvane/privacy/privacy_filter.hpp"

namespace corvane::connectors {

using nlohmann::json;
using nlohmann::ordered_json;
using slack::MessagePage;
using slack::SlackMessage;

namespace {

// Runs the three content reads from Slack fetch to gate answer. One GateRequest carries two forms
// of the same messages: unfiltered records in `raw_data` for the rules, and the filtered form in
// the released value, table, details and scan text. History and thread reads share `release_page`
// and `fill_page_review`; search fills its request itself because its rows also name the channel.
// All Slack calls come before `gate`, so a failed fetch ends the tool before a review is
// requested.
constexpr std::string_view GROUP = "slack_privacy";
constexpr const char* PAGE_NOTE =
    "More messages exist beyond what's returned here -- call again with a larger limit, or narrow the time range, "
    "before treating this as the complete history.";

// Returns just the ending to append: "repl" with "y" and "ies" gives "1 reply" and "4 replies".
// Zero takes the plural.
std::string plural(std::size_t count, const char* one, const char* many) { return count == 1 ? one : many; }

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i == 0 ? "" : "\n") + lines[i];
  return out;
}

// One message as it is released, in the released member order.
struct Released {
  // The ordered type keeps the members in the order they are written in `release`. Sender and text
  // are held separately, so they stay usable after `value` is moved away.
  ordered_json value;
  std::string sender;  // the card's sender column
  std::string text;
};

// The one place where message text and authors are filtered; callers build everything they show
// from its result. Timestamps, channel id and reply count pass through as they are.
// `text_category` differs by tool: threads use "thread_content", history and search
// "message_content".
Released release(const SlackMessage& message, std::string_view text_category) {
  const std::string text = apply_text(GROUP, text_category, message.text);
  const std::string user_id = apply_text(GROUP, "user_identity", message.user_id);
  const std::string user_name = apply_text(GROUP, "user_identity", message.user_name);
  Released out;
  out.value = {{"ts", message.id},         {"channel_id", message.channel_id},
               {"channel_name", shown_channel_name(message.channel_name, message.channel_id)},
               {"user_id", user_id},       {"user_name", user_name},           {"text", text},
               {"thread_ts", message.thread_ts}, {"reply_count", message.reply_count}};
  // Chooses among the filtered values, so a name that the filter empties falls back to the
  // filtered id, then to "unknown".
  out.sender = !user_name.empty() ? user_name : !user_id.empty() ? user_id : "unknown";
  out.text = text;
  return out;
}

// The fetched records as the rules read them, each carrying the own-DM
// fields when the read is of a DM.
json raw_records(const std::vector<SlackMessage>& messages, const json& own_dm) {
  // Starts as an array so that no messages gives [] rather than null.
  json out = json::array();
  for (const auto& message : messages) {
    // Parentheses matter here: with braces, the JSON library may wrap the object in a one-element
    // array.
    json record(message.to_json());
    if (!own_dm.empty()) record.update(own_dm);
    out.push_back(std::move(record));
  }
  return out;
}

// A page of messages released for a review card: what the assistant gets,
// the card's table and details lines (after `details`' own first lines) and
// the text scanned for personal data.
struct ReleasedPage {
  // Rows and texts follow the order of the page, one entry per message; details may begin with
  // extra lines from the caller.
  ordered_json filtered;
  json rows = json::array();
  std::vector<std::string> details;
  std::vector<std::string> texts;
};

ReleasedPage release_page(const MessagePage& page, std::string_view text_category,
                          std::vector<std::string> details = {}) {
  ReleasedPage out;
  out.details = std::move(details);
  ordered_json messages = ordered_json::array();
  for (const auto& message : page.messages) {
    Released released = release(message, text_category);
    out.details.push_back("[" + message.id + "] " + released.sender + ": " + released.text);
    // The order of the cells must match the "Sender", "Date", "Message" headers set in
    // `fill_page_review`; the date cell holds Slack's raw timestamp.
    out.rows.push_back({released.sender, message.id, released.text});
    out.texts.push_back(released.text);
    messages.push_back(std::move(released.value));
  }
  out.filtered = {{"messages", std::move(messages)}, {"has_more", page.has_more}};
  // Tells the assistant that the page is partial; the key is absent when the page is complete.
  if (page.has_more) out.filtered["note"] = PAGE_NOTE;
  return out;
}

// The parts of a message page's review request both history and thread
// reads share.
void fill_page_review(policy::GateRequest& request, ReleasedPage released, const MessagePage& page,
                      const json& own_dm) {
  request.gate = "review";
  // The one unfiltered part of the request. The rules need the original text and ids, so these
  // records are built from `page`, not from `released`.
  request.raw_data = raw_records(page.messages, own_dm);
  request.raw_form = policy::RawDataForm::Records;
  request.filtered_data = std::move(released.filtered);
  request.details_text = join_lines(released.details);
  // An empty page gets no table and leaves `table_only` untouched, so what remains is the details
  // text, which for a thread still names the thread.
  if (!page.messages.empty()) {
    request.preview_tables =
        json::array({{{"headers", {"Sender", "Date", "Message"}}, {"rows", std::move(released.rows)}}});
    request.table_only = true;
  }
  // Message bodies alone are scanned; sender names, timestamps and the thread heading are left
  // out.
  request.pii_scan_text = join_lines(released.texts);
}

// Reports the policy in force for the text and for the names. The category must be the one passed
// to `release`, or the card would describe a different filter from the one applied.
PreviewFields visibility(const char* text_label, std::string_view text_category) {
  return {{text_label, category_policy(GROUP, text_category)},
          {"Usernames", category_policy(GROUP, "user_identity")}};
}

}  // namespace

// A known name saves the lookup. "general" becomes "#general"; if the lookup finds no name either,
// the id is shown without "#".
std::string SlackConnector::channel_display(const std::string& channel_id, const std::string& known_name) {
  std::string name = known_name;
  if (name.empty()) name = fetch_slack([&] { return client_->resolve_channel_name(channel_id); });
  return name.empty() ? channel_id : "#" + shown_channel_name(name, channel_id);
}

json SlackConnector::own_dm_fields(const std::string& channel_id) {
  // The empty test must come first, since `front()` on an empty string is undefined. Other
  // conversations return here without a Slack call.
  if (channel_id.empty() || channel_id.front() != 'D') return json::object();
  const std::string other = fetch_slack([&] { return client_->dm_other_member(channel_id); });
  return {{"dm_user_id", other}, {"my_user_id", my_user_id_}};
}

// Fetches the page, then the facts the card and the rules need about the channel, then asks the
// gate. What `gate` returns is the tool's answer.
ordered_json SlackConnector::get_channel_history(const ToolCall& call) {
  const std::string channel_id = call.str("channel_id");
  const MessagePage page = fetch_slack([&] { return client_->get_channel_history(channel_id, call.value("limit")); });
  // The messages already carry the resolved channel name. An empty page has none, so
  // `channel_display` looks it up.
  const std::string display =
      channel_display(channel_id, page.messages.empty() ? std::string() : page.messages.front().channel_name);
  const bool is_group_dm = fetch_slack([&] { return client_->resolve_is_group_dm(channel_id); });
  const json own_dm = own_dm_fields(channel_id);

  const std::size_t count = page.messages.size();
  policy::GateRequest request;
  request.tool = call.tool;
  // Must get the same `page` twice: once filtered by `release_page`, once as the source of the raw
  // records.
  fill_page_review(request, release_page(page, "message_content"), page, own_dm);
  request.tool_name = "Read Slack Channel";
  request.summary = std::to_string(count) + " message" + plural(count, "", "s") + " from " + display;
  request.sender = channel_id;
  request.preview = {{"Channel", display}};
  PreviewFields new_info = {{"Messages", std::to_string(count)}};
  // The reviewer's counterpart of PAGE_NOTE, so the person and the assistant both learn that the
  // page is partial.
  if (page.has_more) new_info.emplace_back("Note", "More messages exist -- Claude will see this too");
  request.new_info = std::move(new_info);
  request.visibility = visibility("Message text", "message_content");
  // A group DM is marked by this flag in the arguments, whereas a 1:1 DM is marked by the own-DM
  // fields in each raw record.
  request.args = json{{"channel_id", channel_id}, {"is_group_dm", is_group_dm}};
  request.call_args = call.call_args;
  return gate(std::move(request));
}

// Follows the same steps as the history read, with the filter category for threads and the root
// message kept in the page.
ordered_json SlackConnector::get_thread_replies(const ToolCall& call) {
  const std::string channel_id = call.str("channel_id");
  const std::string thread_ts = call.str("thread_ts");
  const MessagePage page = fetch_slack([&] { return client_->get_thread_replies(channel_id, thread_ts); });
  const std::string display =
      channel_display(channel_id, page.messages.empty() ? std::string() : page.messages.front().channel_name);
  const bool is_group_dm = fetch_slack([&] { return client_->resolve_is_group_dm(channel_id); });
  const json own_dm = own_dm_fields(channel_id);

  // The summary counts the root too; "Replies" does not.
  const std::size_t count = page.messages.size();
  policy::GateRequest request;
  request.tool = call.tool;
  // The thread's timestamp and a blank line head the details text, ahead of the messages.
  fill_page_review(request, release_page(page, "thread_content", {"Thread: " + thread_ts, ""}), page, own_dm);
  request.tool_name = "Read Slack Thread";
  request.summary = std::to_string(count) + " repl" + plural(count, "y", "ies") + " in " + display;
  request.sender = channel_id;
  request.preview = {{"Channel", display}};
  // A root with three replies gives "4 replies" in the summary and 3 here. The test for zero is
  // needed because `count` is unsigned and 0 - 1 would wrap to a huge number.
  PreviewFields new_info = {{"Replies", std::to_string(count == 0 ? 0 : count - 1)}};
  if (page.has_more) new_info.emplace_back("Note", "More replies exist -- Claude will see this too");
  request.new_info = std::move(new_info);
  request.visibility = visibility("Reply text", "thread_content");
  request.args = json{{"channel_id", channel_id}, {"thread_ts", thread_ts}, {"is_group_dm", is_group_dm}};
  request.call_args = call.call_args;
  return gate(std::move(request));
}

ordered_json SlackConnector::search_messages(const ToolCall& call) {
  const std::string query = call.str("query");
  const std::string participant = call.str("participant");
  // Checked before any Slack call, and reported as an invalid value under the tool's own name.
  if (query.empty() && participant.empty()) {
    throw InvalidValueError("slack_search_messages requires a query, a participant, or both");
  }
  // The window the client searches, which may differ from the argument
  // (-3 searches all time): the card and the rules see that one.
  const std::int64_t days = slack::clamp_count(call.value("days"), slack::SEARCH_DAYS_DEFAULT, 0, slack::SEARCH_DAYS_CAP);
  const auto found = fetch_slack(
      [&] { return client_->search_messages(query, call.value("count"), participant, call.value("days")); });

  ordered_json messages = ordered_json::array();
  json rows = json::array();
  std::vector<std::string> details;
  std::vector<std::string> texts;
  for (const auto& message : found) {
    Released released = release(message, "message_content");
    // Read back from the released value, so the card shows the filtered channel name and not the
    // fetched one.
    const std::string channel = released.value["channel_name"];
    details.push_back("[" + channel + "] " + released.sender + ": " + released.text);
    rows.push_back({channel, released.sender, message.id, released.text});
    texts.push_back(released.text);
    messages.push_back(std::move(released.value));
  }

  // Names the search for the summary: `"budget" with Ann` for both, `messages with Ann` for a
  // participant, `"budget"` for a query.
  std::string target;
  if (!query.empty() && !participant.empty()) {
    target = "\"" + query + "\" with " + participant;
  } else if (!participant.empty()) {
    target = "messages with " + participant;
  } else {
    target = "\"" + query + "\"";
  }
  PreviewFields preview;
  if (!query.empty()) preview.emplace_back("Query", query);
  if (!participant.empty()) preview.emplace_back("Participant", participant);
  // 0 reads "all time", 1 "last 1 day" and 7 "last 7 days".
  preview.emplace_back("Since", days == 0 ? std::string("all time")
                                          : "last " + std::to_string(days) + (days == 1 ? " day" : " days"));

  const std::size_t count = found.size();
  policy::GateRequest request;
  request.tool = call.tool;
  request.gate = "review";
  request.tool_name = "Search Slack";
  request.summary = std::to_string(count) + " result" + plural(count, "", "s") + " for " + target;
  request.sender = !query.empty() ? query : participant;
  // The hits can come from many conversations, so no single DM's fields apply and an empty object
  // is passed.
  request.raw_data = raw_records(found, json::object());
  request.raw_form = policy::RawDataForm::Records;
  // A bare array, unlike the object with "messages" and "has_more" that the page reads release.
  request.filtered_data = std::move(messages);
  request.preview = std::move(preview);
  request.new_info = PreviewFields{{"Results", std::to_string(count)}};
  request.details_text = join_lines(details);
  // Four columns in the order the rows were filled above; the table is attached even when nothing
  // was found.
  request.preview_tables = json::array({{{"headers", {"Channel", "Sender", "Date", "Message"}}, {"rows", std::move(rows)}}});
  request.pii_scan_text = join_lines(texts);
  request.visibility = visibility("Message text", "message_content");
  // `days` is the clamped window, while `call_args` below carries the arguments recorded with the
  // call.
  request.args = json{{"query", query}, {"participant", participant}, {"days", days}};
  request.call_args = call.call_args;
  return gate(std::move(request));
}

}  // namespace corvane::connectors
