// The records of Gmail's writes: what a draft creation returns, the
// replied-to message's headers as a reply needs them, labels, filters and
// the settings of a filter to create. The JSON forms are what the assistant
// receives, in this field order.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "corvane/connectors/google/common/gmail_recipients.hpp"

namespace corvane::connectors {

// The body pair every draft takes.
struct DraftContent {
  std::string body{};
  std::string body_markdown{};
};

// A new draft's recipients, read from its arguments.
struct DraftRecipients {
  gmail::MailAddresses to{};
  gmail::MailAddresses cc{};
  gmail::MailAddresses bcc{};
};

struct NewDraft {
  std::string draft_id{};  // empty when Gmail returned none
  std::string to{};        // the To recipients, as the card showed them
  std::string subject{};

  // {"draft_id", "to", "subject"}
  nlohmann::ordered_json to_json() const;
};

struct ReplyDraft {
  std::string draft_id{};
  std::string thread_id{};  // the replied-to message's; empty when unknown
  std::string to{};         // the replied-to From, as the card showed it
  std::string cc{};         // the final Cc, as the card showed it
  std::string subject{};    // the reply subject

  // {"draft_id", "thread_id", "to", "cc", "subject"}
  nlohmann::ordered_json to_json() const;
};

// Computed from the replied-to message's headers and the reply's own Cc;
// the card shows it and the draft is built from it.
struct ReplyTarget {
  std::string thread_id{};
  std::string original_message_id{};  // its Message-ID
  std::string references{};
  std::string subject{};  // the reply subject ("Re: ..." unless it has one)
  gmail::MailAddresses to{};        // its From
  gmail::MailAddresses final_cc{};  // without the person, the sender or repeats
  // What the card shows of the replied-to message.
  std::string original_subject{};
  gmail::MailAddresses original_to{};
};

struct GmailLabel {
  std::string id{};
  std::string name{};
  std::string type{};  // "system" or "user"

  // {"id", "name", "type"}
  nlohmann::ordered_json to_json() const;
};

// As Gmail lists it; criteria and action passed through unchanged.
struct GmailFilter {
  std::string id{};
  nlohmann::ordered_json criteria = nlohmann::ordered_json::object();
  nlohmann::ordered_json action = nlohmann::ordered_json::object();

  // {"id", "criteria", "action"}
  nlohmann::ordered_json to_json() const;
};

// The ten parameters of the filter tools.
struct FilterSettings {
  std::string from_address{};
  std::string to_address{};
  std::string subject{};
  std::string query{};
  bool has_attachment = false;
  std::string add_label_names{};  // comma-separated, created when missing
  bool archive = false;
  bool mark_as_read = false;
  bool star = false;
  std::string forward_to{};
  // Each label of add_label_names (lower-cased) with its id as the card
  // showed it, empty for one the card said is created. When given, a label
  // deleted, replaced or made since stops the filter before anything is
  // made or deleted.
  std::optional<std::map<std::string, std::string>> shown_labels{};
};

}  // namespace corvane::connectors
