// Gmail's reading tools: the audited listings and the message and thread
// reads behind the review card. Every text that reaches the card, the audit
// entry's content or the assistant has passed the privacy filter first.
#include "corvane/connectors/google/gmail/gmail_connector.hpp"

#include <algorithm>
#include <set>

#include "corvane/approvals/approval_record.hpp"
#include "corvane/content/html_convert.hpp"
#include "corvane/privacy/privacy_filter.hpp"

namespace corvane::connectors {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Every filter call and visibility lookup below uses this one group and differs only in its
// category: "metadata", "body", "thread_history" or "attachments".
constexpr std::string_view GROUP = "privacy";

std::string metadata(std::string_view text) { return apply_text(GROUP, "metadata", text); }

std::string or_text(const std::string& value, std::string_view fallback) {
  return value.empty() ? std::string(fallback) : value;
}

// The separator goes between items only, and empty items are kept: "a", "" and "b" joined with ",
// " give "a, , b". An empty list gives an empty string.
std::string joined_with(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out.append(separator);
    out.append(items[i]);
  }
  return out;
}

std::string results_text(std::size_t count) { return std::to_string(count) + " result(s)"; }

// The plain body, else the HTML body as text; empty when neither exists.
std::string plain_body(const GmailMessage& message) {
  // Only a text body of zero length falls through to the HTML; one holding just whitespace still
  // wins.
  if (!message.body_text.empty()) return message.body_text;
  if (!message.body_html.empty()) return html_to_text(message.body_html);
  return {};
}

// The list goes through the filter as a whole rather than entry by entry. The message and thread
// reads both use it, so their attachment entries keep the same shape.
ordered_json attachment_records(const GmailMessage& message) {
  ordered_json list = ordered_json::array();
  for (const auto& attachment : message.attachments) list.push_back(attachment.to_json());
  return apply_list(GROUP, "attachments", list);
}

}  // namespace

GmailConnector::GmailConnector(std::shared_ptr<GmailClient> client)
    : ConnectorFrame("gmail", "Gmail", std::string("Gmail fetch failed: ")), client_(std::move(client)) {
  // Runs in the constructor body, when the base and client_ are already initialised.
  declare_tools();
}

// Answers directly, without the review gate. The start time is taken before the fetch, and the
// audit follows the fetch because its result text needs the row count.
ordered_json GmailConnector::list_messages(const ToolCall& call) {
  const auto started = start_time();
  const std::string query = call.str("query");
  const auto summaries = fetch_gmail([&] { return client_->list_messages(query, call.value("max_results")); });
  auto_audit(call.tool, "List Gmail Messages", "List messages: " + quote_text(query),
             results_text(summaries.size()), started);
  ordered_json out = ordered_json::array();
  for (const auto& summary : summaries) {
    ordered_json row = summary.to_json();
    // These assignments replace what to_json wrote under the same keys. Any other key leaves as
    // to_json wrote it, so a new text field in the summary needs its own filtered assignment here.
    row["subject"] = metadata(summary.subject);
    row["sender"] = metadata(summary.sender);
    row["date"] = metadata(summary.date);
    out.push_back(std::move(row));
  }
  return out;
}

ordered_json GmailConnector::list_threads(const ToolCall& call) {
  const auto started = start_time();
  const std::string query = call.str("query");
  const auto summaries = fetch_gmail([&] { return client_->list_threads(query, call.value("max_results")); });
  auto_audit(call.tool, "List Gmail Threads", "List threads: " + quote_text(query),
             results_text(summaries.size()), started);
  ordered_json out = ordered_json::array();
  for (const auto& summary : summaries) {
    ordered_json row = summary.to_json();
    // The snippet is an extract of message text, so it falls under "body" and not "metadata".
    row["snippet"] = apply_text(GROUP, "body", summary.snippet);
    out.push_back(std::move(row));
  }
  return out;
}

// Fetches the whole message but returns only its id and a filtered list with three fields per
// attachment. Like the two listings, it writes an audit entry and does not pass through the gate.
ordered_json GmailConnector::list_message_attachments(const ToolCall& call) {
  const auto started = start_time();
  const std::string message_id = call.str("message_id");
  const GmailMessage message = fetch_gmail([&] { return client_->get_message(message_id); });
  ordered_json list = ordered_json::array();
  for (const auto& attachment : message.attachments) {
    list.push_back({{"name", attachment.name}, {"mime_type", attachment.mime_type}, {"size", attachment.size}});
  }
  list = apply_list(GROUP, "attachments", list);
  // The audit names the message as the person knows it, before filtering.
  auto_audit(call.tool, "List Gmail Attachments", "List attachments: " + or_text(message.subject, "(no subject)"),
             message.sender, started);
  return ordered_json{{"message_id", message_id}, {"attachments", std::move(list)}};
}

// Filters each part once, up front, then builds both the returned data and the card from those
// same strings, so the two cannot drift apart. The result is whatever gate() returns for the
// request.
ordered_json GmailConnector::get_message(const ToolCall& call) {
  const std::string message_id = call.str("message_id");
  const GmailMessage message = fetch_gmail([&] { return client_->get_message(message_id); });

  const std::string sender = metadata(message.sender);
  const std::string recipients = metadata(joined_with(message.recipients, ", "));
  const std::string date = metadata(message.date);
  const std::string subject = metadata(message.subject);
  const std::string body = apply_text(GROUP, "body", plain_body(message));
  ordered_json attachments = attachment_records(message);

  policy::GateRequest request;
  request.tool = call.tool;
  request.gate = "review";
  request.tool_name = "Read Email";
  request.summary = "Read email: " + or_text(message.subject, "(no subject)");
  request.sender = message.sender;
  // Built from the message as fetched, while filtered_data takes the filtered strings; keep the
  // two sources apart when adding fields.
  request.raw_data = json(message.to_json());
  request.raw_form = policy::RawDataForm::Records;
  request.filtered_data = ordered_json{{"id", message.id},
                               {"thread_id", message.thread_id},
                               {"subject", subject},
                               {"sender", sender},
                               {"recipients", recipients},
                               {"date", date},
                               {"body_text", body},
                               {"attachments", std::move(attachments)},
                               {"labels", message.labels}};
  // The placeholders are for display only: with an empty date the card shows "(unknown)" while
  // filtered_data keeps the empty string. They are tested after filtering, so they also appear
  // when the filter leaves nothing.
  request.preview = {{"From", or_text(sender, "(unknown)")},
                     {"Date", or_text(date, "(unknown)")},
                     {"Subject", or_text(subject, "(no subject)")}};
  request.new_info = PreviewFields{{"To", or_text(recipients, "(unknown)")}, {"Labels", joined_with(message.labels, ", ")}};
  request.details_text = or_text(body, "(no body)");
  // Takes the filtered body without the "(no body)" placeholder, so an empty body gives empty scan
  // text.
  request.pii_scan_text = body;
  // The categories named here must match those used to filter the body and attachments above, or
  // the card would report the wrong policy.
  request.visibility = PreviewFields{{"Message body", category_policy(GROUP, "body")},
                                     {"Attachments", category_policy(GROUP, "attachments")}};
  request.content_kind = "email";
  request.args = json{{"message_id", message_id}};
  request.call_args = call.call_args;
  return gate(std::move(request));
}

// Works in two passes: the first gathers people and dates across the thread, the second filters
// each message and builds the returned list, the details text, the card blocks and the scan text
// side by side.
ordered_json GmailConnector::get_thread(const ToolCall& call) {
  const std::string thread_id = call.str("thread_id");
  const GmailThread thread = fetch_gmail([&] { return client_->get_thread(thread_id); });

  // The set drops exact repeats only: sender B writing to A and B gives "A, B", but one person
  // spelled two ways stays as two entries.
  std::set<std::string> people;
  std::vector<std::string> dates;
  for (const auto& message : thread.messages) {
    if (!message.sender.empty()) people.insert(message.sender);
    for (const auto& recipient : message.recipients) {
      if (!recipient.empty()) people.insert(recipient);
    }
    if (!message.date.empty()) dates.push_back(message.date);
  }
  // std::set orders by byte value, which is character-code order for UTF-8.
  const std::string participants = metadata(joined_with({people.begin(), people.end()}, ", "));
  // The emptiness test must come first, since front() on an empty vector is undefined. A thread
  // with no messages, or whose first message has no subject, goes by its id.
  const std::string thread_subject =
      thread.messages.empty() || thread.messages.front().subject.empty() ? thread.id : thread.messages.front().subject;
  const std::string subject = metadata(thread_subject);
  std::string date_span;
  // First and last follow the order of thread.messages; the dates are neither parsed nor sorted.
  // "3 May", "" and "5 May" give "3 May – 5 May", as empty dates were skipped above. With no dates
  // the span stays empty.
  if (dates.size() >= 2) {
    date_span = dates.front() + " \u2013 " + dates.back();
  } else if (dates.size() == 1) {
    date_span = dates.front();
  }
  date_span = metadata(date_span);

  ordered_json messages = ordered_json::array();
  json blocks = json::array();
  std::vector<std::string> details;
  std::vector<std::string> bodies;
  int number = 0;
  for (const auto& message : thread.messages) {
    // Counting up before use makes the first message number 1, in both the details text and the
    // blocks.
    ++number;
    const std::string sender = metadata(message.sender);
    const std::string date = metadata(message.date);
    // The same kind of text as in get_message, but under "thread_history", so a thread can follow
    // a different policy from a single message.
    const std::string body = apply_text(GROUP, "thread_history", plain_body(message));
    messages.push_back({{"id", message.id},
                        {"subject", metadata(message.subject)},
                        {"sender", sender},
                        {"date", date},
                        {"body_text", body},
                        {"attachments", attachment_records(message)}});
    // Each entry becomes one line or body once joined with newlines below; the blocks carry the
    // same content in structured form, so change both together.
    details.push_back("--- Message " + std::to_string(number) + " ---");
    details.push_back("From: " + sender);
    details.push_back("Date: " + date);
    details.push_back(body);
    blocks.push_back({{"type", "heading"}, {"label", "Message " + std::to_string(number)}});
    blocks.push_back({{"type", "field"}, {"label", "From"}, {"value", sender}});
    blocks.push_back({{"type", "field"}, {"label", "Date"}, {"value", date}});
    blocks.push_back({{"type", "text"}, {"text", body}});
    // Kept apart from details so that the scan text holds bodies only, without headings, senders
    // or dates.
    bodies.push_back(body);
  }

  policy::GateRequest request;
  request.tool = call.tool;
  request.gate = "review";
  request.tool_name = "Read Email Thread";
  request.summary = "Read thread: " + thread_subject;
  // Holds the thread's subject or id, not a person; the people are listed under "Participants".
  request.sender = thread_subject;
  request.raw_data = json(thread.to_json());
  request.raw_form = policy::RawDataForm::Records;
  // Moves messages out, so the list must not be read after this line.
  request.filtered_data = ordered_json{{"id", thread.id}, {"subject", subject}, {"messages", std::move(messages)}};
  request.preview = {{"Subject", subject}, {"Participants", or_text(participants, "(unknown)")}, {"Dates", date_span}};
  request.new_info = PreviewFields{{"Messages", std::to_string(thread.messages.size())}};
  request.details_text = joined_with(details, "\n");
  request.pii_scan_text = joined_with(bodies, "\n");
  request.visibility = PreviewFields{{"Thread messages", category_policy(GROUP, "thread_history")},
                                     {"Attachments", category_policy(GROUP, "attachments")}};
  request.preview_blocks = std::move(blocks);
  request.args = json{{"thread_id", thread_id}};
  request.call_args = call.call_args;
  return gate(std::move(request));
}

}  // namespace corvane::connectors
