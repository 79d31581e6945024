// JSON forms and one-line summaries of the Gmail records.
#include "corvane/connectors/google/gmail/gmail_records.hpp"

#include <nlohmann/json.hpp>

namespace corvane::connectors {

using nlohmann::ordered_json;

// Turns the Gmail records into JSON objects and short display lines. ordered_json keeps keys in
// insertion order, so the sequence of assignments is the order a reader sees and must not be
// rearranged. Nesting follows the records: a thread calls to_json on its messages, and a message
// on its attachments. Empty fields are written too, so each record type has a fixed set of keys.
ordered_json Attachment::to_json() const {
  ordered_json out = ordered_json::object();
  out["name"] = name;
  out["mime_type"] = mime_type;
  out["size"] = size;
  out["attachment_id"] = attachment_id;
  return out;
}

std::string GmailMessage::short_summary() const {
  // The parentheses matter: ?: binds more loosely than +, so without them the rest would join only
  // the last branch.
  return (subject.empty() ? std::string("(no subject)") : subject) + " - from " +
         (sender.empty() ? std::string("(unknown sender)") : sender);
}

ordered_json GmailMessage::to_json() const {
  ordered_json out = ordered_json::object();
  out["id"] = id;
  out["thread_id"] = thread_id;
  out["subject"] = subject;
  out["sender"] = sender;
  out["recipients"] = recipients;
  out["date"] = date;
  out["body_text"] = body_text;
  out["body_html"] = body_html;
  ordered_json listed = ordered_json::array();
  for (const auto& attachment : attachments) listed.push_back(attachment.to_json());
  out["attachments"] = std::move(listed);
  out["labels"] = labels;
  return out;
}

std::string GmailThread::short_summary() const {
  return (subject.empty() ? std::string("(no subject)") : subject) + " (" +
         std::to_string(messages.size()) + " messages)";
}

ordered_json GmailThread::to_json() const {
  ordered_json out = ordered_json::object();
  out["id"] = id;
  out["subject"] = subject;
  ordered_json listed = ordered_json::array();
  // Each message is written in full, bodies included.
  for (const auto& message : messages) listed.push_back(message.to_json());
  out["messages"] = std::move(listed);
  return out;
}

ordered_json MessageSummary::to_json() const {
  ordered_json out = ordered_json::object();
  out["id"] = id;
  out["thread_id"] = thread_id;
  out["subject"] = subject;
  out["sender"] = sender;
  out["date"] = date;
  return out;
}

ordered_json ThreadSummary::to_json() const {
  ordered_json out = ordered_json::object();
  out["id"] = id;
  out["snippet"] = snippet;
  return out;
}

}  // namespace corvane::connectors
