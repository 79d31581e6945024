// The Slack writes behind the approval card: opening a group chat and
// sending a message. Nothing is opened or sent until the gate releases the
// call; a pending result goes back unchanged.
#include <algorithm>
#include <set>

#include "corvane/approvals/approval_record.hpp"
#include "corvane/connectors/outward_links.hpp"
#include "corvane/connectors/slack/slack_connector.hpp"
#include "corvane/connectors/summary_text.hpp"
#include "corvane/errors.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/privacy/privacy_filter.hpp"
#include "corvane/text/quoted_text.hpp"
#include "corvane/text/unicode_text.hpp"

namespace corvane::connectors {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Used for the identities in the result of create_group_chat, under the same category as in the
// listing tools.
constexpr std::string_view GROUP = "slack_privacy";
// Limits only the one-line summary of a message; the full text goes to the approval card as
// details_text.
constexpr std::size_t SUMMARY_TEXT_CHARACTERS = 80;

// Splits at commas, trims each piece and drops empty ones; duplicates are kept for the caller to
// remove. "U1, U2," gives "U1" and "U2": the third pass starts at 7, the text's length, finds an
// empty piece and ends the loop.
std::vector<std::string> split_ids(const std::string& participants) {
  std::vector<std::string> ids;
  std::size_t start = 0;
  while (start <= participants.size()) {
    // With no further comma, find returns npos and min turns it into the text's length, so the
    // last piece runs to the end.
    const std::size_t end = std::min(participants.find(',', start), participants.size());
    const std::string piece(trim_unicode_space(std::string_view(participants).substr(start, end - start)));
    if (!piece.empty()) ids.push_back(piece);
    start = end + 1;
  }
  return ids;
}

// The separator goes before every item except the first, so one item comes back unchanged and an
// empty list gives an empty string.
std::string join(const std::vector<std::string>& items, const char* separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i == 0 ? "" : separator) + items[i];
  return out;
}

// What Slack makes of the "<...>" forms in a message: whom it notifies,
// whom it mentions and where its links go, each once, in order. The raw
// text shows only the codes ("<!channel>", "<@U1>", "<https://a|https://b>").
struct MessageReferences {
  // Ready phrases for the approval card, while user_ids below holds bare ids that send_message
  // still has to turn into labels.
  std::vector<std::string> notified;
  std::vector<std::string> user_ids;
  std::vector<std::string> links;
};

// A linear scan that keeps the order of first appearance. It is what makes a person mentioned
// three times show up once.
void add_once(std::vector<std::string>& items, std::string item) {
  if (std::find(items.begin(), items.end(), item) == items.end()) items.push_back(std::move(item));
}

// Expects the code without its leading "!". A code that matches none of the branches adds nothing,
// so an unfamiliar form does not appear as a notification.
void read_special(std::string_view code, std::string_view label, MessageReferences& refs) {
  if (code == "channel") {
    add_once(refs.notified, "everyone in the channel (@channel)");
  } else if (code == "here") {
    add_once(refs.notified, "everyone active in the channel (@here)");
  } else if (code == "everyone") {
    add_once(refs.notified, "everyone in the workspace (@everyone)");
  } else if (code.starts_with("subteam^")) {
    // "subteam^" is eight characters long, so "subteam^S012" without a label is shown as "S012";
    // with the label "@ops" the label is shown instead.
    const std::string group(label.empty() ? code.substr(8) : label);
    add_once(refs.notified, "the user group " + group);
  }
}

MessageReferences message_references(std::string_view text) {
  MessageReferences refs;
  // The text outside Slack's forms, where a bare address is linked and
  // unfurled all the same.
  std::string plain;
  // Start of the text not yet copied to plain. It moves only when a whole form is accepted, so a
  // stray "<" and what follows it stay in plain and are still searched for bare links.
  std::size_t plain_from = 0;
  for (std::size_t open = text.find('<'); open != std::string_view::npos; open = text.find('<', open + 1)) {
    const std::size_t close = text.find('>', open + 1);
    // Without a closing ">" no later form can be complete either; the remaining text is picked up
    // after the loop.
    if (close == std::string_view::npos) break;
    const std::string_view inner = text.substr(open + 1, close - open - 1);
    // Slack's forms hold no "<"; a stray one starts the next candidate.
    if (inner.find('<') != std::string_view::npos) continue;
    // The space stands in for the removed form. Without it the text on either side would join, and
    // "exam<@U1>ple" would be searched as one word.
    plain.append(text.substr(plain_from, open - plain_from)).append(" ");
    plain_from = close + 1;
    const std::size_t bar = inner.find('|');
    // With no bar, find returns npos and substr takes the whole inner text, so the code is
    // complete and the label below is empty.
    const std::string_view code = inner.substr(0, bar);
    const std::string_view label = bar == std::string_view::npos ? std::string_view() : inner.substr(bar + 1);
    if (code.starts_with('!')) {
      read_special(code.substr(1), label, refs);
    } else if (code.starts_with('@') && code.size() > 1) {
      add_once(refs.user_ids, std::string(code.substr(1)));
    } else if (!code.starts_with('#') && code.find(':') != std::string_view::npos) {
      add_once(refs.links, link_line(label, code));
    }
    // Resumes the search after the closing ">", so nothing inside an accepted form is read twice.
    open = close;
  }
  // Adds what follows the last accepted form, or the whole text when there was none. If the text
  // ends with a form, this adds nothing.
  plain.append(text.substr(std::min(plain_from, text.size())));
  // Runs after the loop, so links written as forms come first, and a bare link whose line is
  // already listed is dropped.
  for (auto& link : bare_links(plain)) add_once(refs.links, std::move(link));
  return refs;
}

}  // namespace

std::string SlackConnector::person_label(const std::string& user_id) {
  try {
    // One lookup per label. Callers run this before the gate, so the card shows people and not
    // just codes.
    const slack::SlackUser user = client_->get_user_info(user_id);
    const std::string& name = user.display_name();
    // The e-mail is preferred because it tells two people with the same display name apart.
    // Without one the id does that job, unless the name is already the id.
    if (!user.email.empty()) return name + " <" + user.email + ">";
    return name == user_id ? user_id : name + " (" + user_id + ")";
  } catch (const SlackClientError&) {
    // A SlackClientError becomes part of the label, so one id that cannot be looked up does not
    // stop the whole card. Other exceptions pass to the caller.
    return user_id + " (no such user found)";
  }
}

std::string SlackConnector::conversation_people(const std::string& channel_id) {
  // A D at the start of the id settles it without a request; other ids need the group-DM check. An
  // empty result means an ordinary channel, and send_message then shows no People row.
  const bool direct = !channel_id.empty() && channel_id.front() == 'D';
  if (!direct && !fetch_slack([&] { return client_->resolve_is_group_dm(channel_id); })) return {};
  std::vector<std::string> people;
  for (const auto& id : fetch_slack([&] { return client_->conversation_member_ids(channel_id); })) {
    if (id != my_user_id_) people.push_back(person_label(id));
  }
  // Second source for a direct message whose member list named nobody but the user. Group DMs do
  // not take this path and fall through to the fixed text.
  if (people.empty() && direct) {
    const std::string other = fetch_slack([&] { return client_->dm_other_member(channel_id); });
    if (!other.empty() && other != my_user_id_) people.push_back(person_label(other));
  }
  return people.empty() ? std::string("(Slack does not say who is in it)") : join(people, ", ");
}

ordered_json SlackConnector::create_group_chat(const ToolCall& call) {
  const std::string participants = call.str("participants");
  // The person is in every conversation they open: naming them opens a
  // direct message with the one other person, not a group.
  std::vector<std::string> ids;
  for (auto& id : split_ids(participants)) {
    if (id != my_user_id_ && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
  }
  // Counted after duplicates and the user's own id are gone. If the user is U2, "U1,U2,U1" leaves
  // only U1 and is refused before any lookup or approval.
  if (ids.size() < 2) {
    throw InvalidValueError("slack_create_group_chat requires at least 2 distinct participant user IDs besides "
                            "your own (you are in the chat anyway; with one other person Slack opens a direct "
                            "message), got " + quote_text(participants));
  }
  std::vector<std::string> people;
  // The labels follow the order of ids, so the names on the card line up with the ids in raw_data.
  for (const auto& id : ids) people.push_back(person_label(id));
  const std::string named = join(people, ", ");

  policy::GateRequest request;
  request.tool = call.tool;
  request.gate = "popup";
  request.tool_name = "Create Slack Group Chat";
  request.summary = "New group chat with " + std::to_string(ids.size()) + " people";
  request.sender = join(ids, ",");
  request.raw_data = json{{"participants", ids}};
  request.filtered_data = nullptr;
  // The count is one more than ids because the user joins too: two ids give a count of three,
  // matching the "and you" at the end. The summary counts only the others.
  request.destinations = {{policy::counted_label("Participants", ids.size() + 1), named + ", and you"}};
  request.details_text = "A new group conversation of you and: " + named;
  request.args = json{{"participants", participants}};
  request.call_args = call.call_args;
  const ordered_json decided = gate(std::move(request));
  if (is_pending_result(decided)) return decided;

  // Opens the conversation with the same cleaned list that was put in raw_data, so what is
  // approved and what is opened cannot differ.
  const slack::SlackGroupChat chat = fetch_slack([&] { return client_->open_conversation(ids); });
  ordered_json member_ids = ordered_json::array();
  ordered_json member_names = ordered_json::array();
  // The answer is filtered like an entry of slack_list_group_chats and has the same four fields,
  // so the assistant can use either in the same way.
  for (const auto& id : chat.member_ids) member_ids.push_back(apply_text(GROUP, "user_identity", id));
  for (const auto& name : chat.member_names) member_names.push_back(apply_text(GROUP, "user_identity", name));
  return ordered_json{{"id", chat.id},
                      {"name", shown_channel_name(chat.name, chat.id)},
                      {"member_ids", member_ids},
                      {"member_names", member_names}};
}

ordered_json SlackConnector::send_message(const ToolCall& call) {
  const std::string channel_id = call.str("channel_id");
  const std::string text = call.str("text");
  const std::string thread_ts = call.str("thread_ts");
  const bool mark_unread = call.boolean("mark_unread");
  // A message with nothing in it can only fail: no person is asked.
  if (trim_unicode_space(text).empty()) {
    throw InvalidValueError("slack_send_message: text is empty; a message needs text.");
  }

  const std::string display = channel_display(channel_id, {});
  // Who the message reaches, told apart by address, never cut.
  PreviewFields destinations = {{"Channel", display}};
  // The row is added only for direct and group messages; an ordinary channel is identified by its
  // display name alone.
  if (const std::string people = conversation_people(channel_id); !people.empty()) {
    destinations.emplace_back("People", people);
  }
  PreviewFields preview;
  if (!thread_ts.empty()) {
    const auto root = fetch_slack([&] { return client_->get_message(channel_id, thread_ts); });
    // Shows the text of the message being replied to, which a person can recognise; the timestamp
    // is used when there is no such message or it has no text.
    preview.emplace_back("In thread", root && !root->text.empty() ? root->text : thread_ts);
  }
  if (mark_unread) preview.emplace_back("Mark unread", "after sending");
  // What Slack does with the text beyond posting it: whom it notifies and
  // which links it unfurls.
  const MessageReferences refs = message_references(text);
  std::vector<policy::OutwardEffect> outward;
  if (!refs.notified.empty()) outward.push_back({policy::CallEffect::Broadcast, "Notifies", join(refs.notified, "; ")});
  if (!refs.user_ids.empty()) {
    std::vector<std::string> mentioned;
    // Mentions are held as ids and looked up only here, one lookup for each distinct person.
    for (const auto& id : refs.user_ids) mentioned.push_back(person_label(id));
    outward.push_back({policy::CallEffect::Mention, "Mentions", join(mentioned, ", ")});
  }
  if (!refs.links.empty()) outward.push_back({policy::CallEffect::Link, "Links", join(refs.links, "; ")});
  json raw = {{"channel_id", channel_id}, {"text", text}, {"thread_ts", thread_ts}};
  raw.update(own_dm_fields(channel_id));

  policy::GateRequest request;
  request.tool = call.tool;
  request.gate = "popup";
  request.tool_name = "Send Slack Message";
  // Only the summary is shortened; details_text below carries the message whole, so the approver
  // can read past the first 80 characters.
  request.summary = "To " + display + ": " + shortened(text, SUMMARY_TEXT_CHARACTERS);
  request.sender = channel_id;
  request.raw_data = std::move(raw);
  request.filtered_data = nullptr;
  request.destinations = std::move(destinations);
  request.outward = std::move(outward);
  request.preview = std::move(preview);
  request.details_text = text;
  request.args = json{{"channel_id", channel_id}, {"thread_ts", thread_ts}};
  request.call_args = call.call_args;
  const ordered_json decided = gate(std::move(request));
  if (is_pending_result(decided)) return decided;

  // Sends the same channel, text and thread that went into raw_data; they are const from the start
  // of the method, so they cannot change while approval is pending.
  const slack::SentMessage sent = fetch_slack([&] { return client_->send_message(channel_id, text, thread_ts); });
  // Marking needs both the timestamp and the channel id from Slack's answer. The id from the
  // answer is used, not the one in the call.
  if (mark_unread && !sent.ts.empty() && !sent.channel_id.empty()) {
    // The message is out: reporting the call as failed would invite the
    // assistant to send it a second time.
    try {
      client_->mark_channel_unread_before(sent.channel_id, sent.ts);
    } catch (const std::exception& e) {
      get_logger("corvane.connectors")
          ->warn("Slack message {} was sent to {} but could not be marked unread: {}", sent.ts, sent.channel_id,
                 e.what());
    }
  }
  return sent.to_json();
}

}  // namespace corvane::connectors
