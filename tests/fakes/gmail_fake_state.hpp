// GmailFake's state, shared by its source files: the mailbox, and what the
// write routes keep (labels, filters, drafts). Every route holds `mutex`.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fakes/gmail_fake.hpp"

namespace corvane::fakes {

struct GmailFake::State {
  mutable std::mutex mutex;
  TokenCheck check;
  std::string email = "person@example.com";
  std::vector<nlohmann::json> messages;  // in the order added
  std::map<std::string, std::string> snippets;
  std::map<std::pair<std::string, std::string>, std::string> stored;

  std::vector<nlohmann::json> labels;   // label resources, system ones first
  std::vector<nlohmann::json> filters;  // filter resources
  std::vector<nlohmann::json> drafts;   // parsed drafts (parse_draft_message)
  int next_id = 1;

  // Searches the usual operators loosely: every term must match.
  bool matches(const nlohmann::json& message, const std::string& query) const;
  const nlohmann::json* find_message(const std::string& id) const;
  nlohmann::json* find_message(const std::string& id);
  std::string snippet_of(const nlohmann::json& message) const;
  // The resource in the format asked for; metadata keeps only the named
  // headers (all of them when none is named) and no body.
  nlohmann::json render(const nlohmann::json& message, const std::string& format,
                        const std::vector<std::string>& names) const;
  // Thread ids in order of their newest message, newest first.
  std::vector<std::string> thread_ids() const;
};

}  // namespace corvane::fakes
