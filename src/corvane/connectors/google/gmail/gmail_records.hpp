// The plain records the Gmail client turns the API's message and thread
// payloads into, so nothing past the client sees the API's shapes. Field
// order is fixed: the auto-accept rules read `sender`, `recipients`,
// `labels`, `date` and `attachments` of a message, and the JSON forms keep
// this order for the approval card's raw data.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace corvane::connectors {

// One attachment part as the API lists it; never carries content.
struct Attachment {
  std::string name;           // the file name as the sender gave it (untrusted)
  std::string mime_type;
  std::int64_t size = 0;      // bytes, as the API reports it
  std::string attachment_id;  // empty when the part has none

  // {"name", "mime_type", "size", "attachment_id"}
  nlohmann::ordered_json to_json() const;
  bool operator==(const Attachment&) const = default;
};

struct GmailMessage {
  std::string id;
  std::string thread_id;
  std::string subject;
  std::string sender;                   // the raw From header
  std::vector<std::string> recipients{};  // the To header split at commas
  std::string date{};                   // the raw Date header
  std::string body_text{};              // text/plain parts, concatenated
  std::string body_html{};              // text/html parts, concatenated
  std::vector<Attachment> attachments{};
  std::vector<std::string> labels{};    // label ids as the API gives them

  // "<subject> - from <sender>", with "(no subject)" / "(unknown sender)".
  std::string short_summary() const;
  // Every field, in declaration order; attachments as their own objects.
  nlohmann::ordered_json to_json() const;
  bool operator==(const GmailMessage&) const = default;
};

struct GmailThread {
  std::string id;
  std::string subject;  // the first message's subject
  std::vector<GmailMessage> messages{};  // in thread order

  // "<subject> (<n> messages)", with "(no subject)" for an empty subject.
  std::string short_summary() const;
  // {"id", "subject", "messages": [...]}
  nlohmann::ordered_json to_json() const;
  bool operator==(const GmailThread&) const = default;
};

// One row of list_messages: no body content.
struct MessageSummary {
  std::string id;
  std::string thread_id;
  std::string subject;
  std::string sender;
  std::string date;

  // {"id", "thread_id", "subject", "sender", "date"}
  nlohmann::ordered_json to_json() const;
  bool operator==(const MessageSummary&) const = default;
};

// One row of list_threads.
struct ThreadSummary {
  std::string id;
  std::string snippet;

  // {"id", "snippet"}
  nlohmann::ordered_json to_json() const;
  bool operator==(const ThreadSummary&) const = default;
};

}  // namespace corvane::connectors
