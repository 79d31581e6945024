// The Telegram tool table and its five handlers.
#include "corvane/connectors/telegram/telegram_connector.hpp"

#include <algorithm>

#include "corvane/approvals/approval_record.hpp"
#include "corvane/connectors/outward_links.hpp"
#include "corvane/connectors/summary_text.hpp"
#include "corvane/text/unicode_text.hpp"

namespace corvane::connectors {

using nlohmann::json;
using nlohmann::ordered_json;
using telegram::TelegramMessage;

namespace {

// No default is set here, while the opt_int_param entries in the tool table carry one, such as 50
// for limit.
ToolParam required_int(std::string name) {
  ToolParam param;
  param.name = std::move(name);
  param.annotation = "int";
  return param;
}

// Zero takes the plural too: "0 messages", "1 message", "2 messages".
std::string plural(std::size_t count) { return count == 1 ? "" : "s"; }

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  // The separator depends on the index, not on what is already in out, so an empty first line
  // still gets its line break and the output keeps one line per entry.
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i == 0 ? "" : "\n") + lines[i];
  return out;
}

// Full copies of the messages for the gate's raw_data, with every field of to_json, including the
// ids and media fields that the handlers leave out of the released rows.
json records(const std::vector<TelegramMessage>& messages) {
  json out = json::array();
  for (const auto& message : messages) out.push_back(json(message.to_json()));
  return out;
}

// Plain ASCII ranges, so the answer does not change with the locale as std::isalnum's can.
bool is_username_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The @usernames Telegram turns into mentions (five to 32 letters, digits
// or underscores, not inside a word or a mail address), each once.
std::vector<std::string> telegram_mentions(std::string_view text) {
  std::vector<std::string> names;
  // The search resumes one character after this '@', not after the name, so a rejected '@' cannot
  // hide the next one: in "@@alice" the first has length 0 and is skipped, and the second yields
  // "@alice".
  for (std::size_t at = text.find('@'); at != std::string_view::npos; at = text.find('@', at + 1)) {
    // A byte of 0x80 or more belongs to a non-ASCII UTF-8 character, which counts as part of a
    // word here, so "é@alice" gives no mention. Without the cast, such a byte would be negative
    // where char is signed and the test would miss it. The at > 0 check keeps the look back inside
    // the text.
    if (at > 0 && (is_username_char(text[at - 1]) || static_cast<unsigned char>(text[at - 1]) >= 0x80)) continue;
    std::size_t end = at + 1;
    while (end < text.size() && is_username_char(text[end])) ++end;
    // The '@' is not counted: for "@alice" at 0, end is 6 and length is 5, just enough, while
    // "@bob" has 3 and is dropped.
    const std::size_t length = end - at - 1;
    if (length < 5 || length > 32) continue;
    std::string name(text.substr(at, end - at));
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  return names;
}

// The separator is added once out holds something, so this suits lists of non-empty items; leading
// empty items would leave no separator, unlike in join_lines.
std::string joined_with(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : std::string(separator)) + item;
  return out;
}

}  // namespace

// client_ is set before the body runs, and the handlers registered there reach it through this.
// The client is shared, so it lives at least as long as the connector holds it.
TelegramConnector::TelegramConnector(std::shared_ptr<telegram::TelegramCorvaneClient> client)
    : ConnectorFrame("telegram", "Telegram", std::nullopt), client_(std::move(client)) {
  declare_tools();
}

// The handlers capture this, so they are valid only while this very object exists. Reviewed and
// auto-approved reads are both declared with read_tool; the difference lies in the handler, which
// ends in either gate or auto_audit. A change there must be matched in the description the
// assistant reads.
void TelegramConnector::declare_tools() {
  add_tool(read_tool("telegram_list_chats", "List Telegram chats (id, name, type, unread count). Auto-approved.",
                     {opt_int_param("limit", 50)}),
           [this](const ToolCall& call) { return list_chats(call); });
  add_tool(read_tool("telegram_get_messages",
                     "Fetch recent messages from a Telegram chat by chat id. Requires user approval.",
                     {required_int("chat_id"), opt_int_param("limit", 50)}),
           [this](const ToolCall& call) { return get_messages(call); });
  add_tool(read_tool("telegram_search_messages",
                     "Search messages across Telegram chats by keyword. Requires user approval.",
                     {str_param("query"), opt_int_param("limit", 30)}),
           [this](const ToolCall& call) { return search_messages(call); });
  add_tool(read_tool("telegram_refresh_chat_cache",
                     "Force a refresh of Corvane's local cache of Telegram chat, group and channel names, which names "
                     "the chat of each message in search results and history without a per-message lookup. It "
                     "refreshes by itself about once a week; call this after a new chat starts. Auto-approved; reads "
                     "no message content.",
                     {}),
           [this](const ToolCall& call) { return refresh_chat_cache(call); });
  add_tool(write_tool("telegram_send_message",
                     "Send a message to a Telegram chat or user by chat id. Requires user approval.",
                     {required_int("chat_id"), str_param("text")}, WriteGuard::CreatesOnly),
           [this](const ToolCall& call) { return send_message(call); });
}

ordered_json TelegramConnector::list_chats(const ToolCall& call) {
  // Taken before the fetch so that the audit entry's start covers the time spent in the client. If
  // the fetch throws, auto_audit below is not reached.
  const auto started = start_time();
  const auto chats = fetch_telegram([&] { return client_->list_chats(call.integer("limit")); });
  ordered_json out = ordered_json::array();
  for (const auto& chat : chats) {
    out.push_back({{"id", chat.id},
                   {"name", chat.name},
                   {"type", chat.chat_type},
                   {"unread_count", chat.unread_count},
                   {"is_self", chat.is_self}});
  }
  auto_audit(call.tool, "List Telegram Chats", "List chats (max " + call.value("limit").dump() + ")",
             std::to_string(chats.size()) + " chat(s)", started);
  return out;
}

ordered_json TelegramConnector::refresh_chat_cache(const ToolCall& call) {
  const auto started = start_time();
  // Only the number of chats comes back, for both the audit entry and the result; the names stay
  // with the client.
  const std::int64_t count = fetch_telegram([&] { return client_->refresh_chat_directory(); });
  auto_audit(call.tool, "Refresh Telegram Chat Cache", "Refresh Telegram chat directory cache",
             std::to_string(count) + " chat(s)", started);
  return ordered_json{{"cached_chats", count}};
}

ordered_json TelegramConnector::get_messages(const ToolCall& call) {
  const std::int64_t chat_id = call.integer("chat_id");
  const auto messages = fetch_telegram([&] { return client_->get_messages(chat_id, call.integer("limit")); });
  // The chat's name is taken from the first message, with no lookup of its own. An empty result or
  // a nameless message falls back to the id, giving for chat 42 "0 messages from 42".
  const std::string chat_name = !messages.empty() && !messages.front().chat_name.empty()
                                    ? messages.front().chat_name
                                    : std::to_string(chat_id);
  // One pass builds four views of the same messages: released is the data handed over through the
  // gate, while rows, details and texts feed the preview table, the details text and the personal
  // data scan.
  ordered_json released = ordered_json::array();
  json rows = json::array();
  std::vector<std::string> details;
  std::vector<std::string> texts;
  for (const auto& message : messages) {
    released.push_back(
        {{"id", message.id}, {"sender_name", message.sender_name}, {"text", message.text}, {"date", message.date}});
    details.push_back("[" + message.date + "] " + message.sender_name + ": " + message.text);
    // Three strings in braces become a JSON array, one table row, whose order must match the
    // Sender, Date, Message headers below.
    rows.push_back({message.sender_name, message.date, message.text});
    texts.push_back(message.text);
  }

  policy::GateRequest request;
  request.tool = call.tool;
  request.gate = "review";
  request.tool_name = "Read Telegram Chat";
  request.summary = std::to_string(messages.size()) + " message" + plural(messages.size()) + " from " + chat_name;
  request.sender = chat_name;
  request.raw_data = records(messages);
  request.raw_form = policy::RawDataForm::Records;
  request.filtered_data = std::move(released);
  request.preview = {{"Chat", chat_name}};
  request.new_info = PreviewFields{{"Messages", std::to_string(messages.size())},
                                   {"Message text", "Full sender name, text, and date per message"}};
  request.details_text = join_lines(details);
  if (!messages.empty()) {
    request.preview_tables = json::array({{{"headers", {"Sender", "Date", "Message"}}, {"rows", std::move(rows)}}});
    request.table_only = true;
  }
  // Only the message bodies are scanned; the sender names and dates in details_text are left out.
  request.pii_scan_text = join_lines(texts);
  request.args = json{{"chat_id", chat_id}};
  request.call_args = call.call_args;
  // The messages are already fetched, so whatever the gate answers is the result and no step
  // follows it, unlike in send_message.
  return gate(std::move(request));
}

ordered_json TelegramConnector::search_messages(const ToolCall& call) {
  const std::string query = call.str("query");
  const auto messages = fetch_telegram([&] { return client_->search_messages(query, call.integer("limit")); });
  ordered_json released = ordered_json::array();
  json rows = json::array();
  std::vector<std::string> details;
  std::vector<std::string> texts;
  for (const auto& message : messages) {
    // Hits can come from different chats, so each released row names its chat, which get_messages
    // does not do.
    released.push_back({{"id", message.id},
                        {"chat_name", message.chat_name},
                        {"sender_name", message.sender_name},
                        {"text", message.text},
                        {"date", message.date}});
    details.push_back("[" + message.chat_name + "] " + message.sender_name + ": " + message.text);
    rows.push_back({message.sender_name, message.date, message.text});
    texts.push_back(message.text);
  }

  policy::GateRequest request;
  request.tool = call.tool;
  request.gate = "review";
  request.tool_name = "Search Telegram";
  request.summary = std::to_string(messages.size()) + " result" + plural(messages.size()) + " for \"" + query + "\"";
  // A search has no single chat to name, so the query stands in this field, where get_messages
  // puts the chat name.
  request.sender = query;
  request.raw_data = records(messages);
  request.raw_form = policy::RawDataForm::Records;
  request.filtered_data = std::move(released);
  request.preview = {{"Query", query}};
  request.new_info = PreviewFields{{"Results", std::to_string(messages.size())},
                                   {"Message text", "Full sender name, text, and date per message"}};
  request.details_text = join_lines(details);
  if (!messages.empty()) {
    request.preview_tables = json::array({{{"headers", {"Sender", "Date", "Message"}}, {"rows", std::move(rows)}}});
    request.table_only = true;
  }
  request.pii_scan_text = join_lines(texts);
  request.args = json{{"query", query}};
  request.call_args = call.call_args;
  return gate(std::move(request));
}

ordered_json TelegramConnector::send_message(const ToolCall& call) {
  const std::int64_t chat_id = call.integer("chat_id");
  // The emptiness test below works on a trimmed copy; this text is previewed in full and sent with
  // its leading and trailing blanks intact.
  const std::string text = call.str("text");
  // Connecting first: a session that cannot send fails here, before a person
  // is asked to approve a message that could never go out.
  // A message with nothing in it can only fail: no person is asked.
  if (trim_unicode_space(text).empty()) {
    throw InvalidValueError("telegram_send_message: text is empty; a message needs text.");
  }
  fetch_telegram([&] { client_->connect(); });
  // The chat as it is now, told apart from others of the same name by its
  // kind, username and id; an id that names no chat can only fail.
  const telegram::TelegramChat chat = fetch_telegram([&] {
    try {
      return client_->get_chat(chat_id);
    } catch (const telegram::TelegramNoSuchChatError& error) {
      // Translated inside the lambda, before fetch_telegram handles client errors, so the error
      // names the tool and points to telegram_list_chats.
      throw InvalidValueError(std::string("telegram_send_message: ") + error.what() +
                              " telegram_list_chats lists the chats and their ids.");
    }
  });
  const std::string display = chat.name.empty() ? std::to_string(chat_id) : chat.name;
  // Together with display and reach this gives, for a group "Team" without a username and with id
  // 42, "Team (group, id 42)" followed by the group warning.
  std::string identity = chat.chat_type.empty() ? std::string("chat") : chat.chat_type;
  if (!chat.username.empty()) identity += ", @" + chat.username;
  identity += ", id " + std::to_string(chat_id);
  std::string reach;
  if (chat.chat_type == "group") reach = " \u2014 a group: every member sees the message";
  if (chat.chat_type == "channel") reach = " \u2014 a channel: everyone who follows it sees the message";
  // Tested last so that it replaces any wording chosen from the chat type; a chat matching none of
  // the three cases keeps reach empty.
  if (chat.is_self) reach = " \u2014 your own Saved Messages";

  policy::GateRequest request;
  request.tool = call.tool;
  request.gate = "popup";
  request.tool_name = "Send Telegram Message";
  // The summary is shortened, but details_text below carries the whole message, so the person
  // deciding can read all of it.
  request.summary = "To " + display + ": " + shortened(text, SUMMARY_TEXT_CHARACTERS);
  request.sender = std::to_string(chat_id);
  request.raw_data = json{{"chat_id", chat_id}, {"text", text}};
  // Nothing is released through the gate for a send; the caller's result comes from the client
  // after approval.
  request.filtered_data = nullptr;
  request.destinations = {{"Chat", display + " (" + identity + ")" + reach}};
  // Telegram links what it finds in plain text: it previews a link (its
  // servers fetch it) and notifies the people a mention names.
  if (const auto mentioned = telegram_mentions(text); !mentioned.empty()) {
    request.outward.push_back({policy::CallEffect::Mention, "Mentions", joined_with(mentioned, ", ")});
  }
  if (const auto links = bare_links(text); !links.empty()) {
    request.outward.push_back({policy::CallEffect::Link, "Links", joined_with(links, "; ") + " (Telegram previews a link)"});
  }
  request.details_text = text;
  request.args = json{{"chat_id", chat_id}};
  request.call_args = call.call_args;
  // The request is moved away here, so the steps after it use the local chat_id and text, the same
  // values that went into raw_data: what was approved is what is sent.
  const ordered_json decided = gate(std::move(request));
  // A pending answer goes back with nothing sent. The send below must stay after both this check
  // and the gate.
  if (is_pending_result(decided)) return decided;
  return fetch_telegram([&] { return client_->send_message(chat_id, text); });
}

}  // namespace corvane::connectors
