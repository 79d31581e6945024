// The records of Gmail's writes: what a draft creation returns, the
// replied-to message's headers as a reply needs them, labels, filters and
// the settings of a filter to create. The JSON forms are what the assistant
// receives, in this field order.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace corvane::connectors {

// The body pair and the extra recipients every draft takes.
struct DraftContent {
  std::string body{};
  std::string body_markdown{};
  std::string cc{};
  std::string bcc{};
};

struct NewDraft {
  std::string draft_id{};  // empty when Gmail returned none
  std::string to{};        // the `to` argument unchanged
  std::string subject{};

  // {"draft_id", "to", "subject"}
  nlohmann::ordered_json to_json() const;
};

struct ReplyDraft {
  std::string draft_id{};
  std::string thread_id{};  // the replied-to message's; empty when unknown
  std::string to{};         // the replied-to From text
  std::string cc{};         // the final Cc joined with ", "
  std::string subject{};    // the reply subject

  // {"draft_id", "thread_id", "to", "cc", "subject"}
  nlohmann::ordered_json to_json() const;
};

// Computed from the replied-to message's headers.
struct ReplyTarget {
  std::string thread_id{};
  std::string original_message_id{};  // its Message-ID
  std::string references{};
  std::string subject{};  // the reply subject ("Re: ..." unless it has one)
  std::string to_addr{};  // its From text as written
  std::vector<std::string> final_cc{};  // address texts as written
  // What the card shows of the replied-to message.
  std::string original_subject{};
  std::vector<std::string> original_to{};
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
};

}  // namespace corvane::connectors
