// Small text pieces the Jira connector's cards and summaries share.
#pragma once

#include <string>

#include "corvane/connectors/atlassian/jira_records.hpp"
#include "corvane/unicode_text.hpp"

namespace corvane::connectors::jira {

// The first `limit` characters (not bytes) of `text`, without a mark.
inline std::string first_characters(const std::string& text, std::size_t limit) {
  std::size_t at = 0;
  for (std::size_t count = 0; at < text.size() && count < limit; ++count) {
    const std::size_t length = utf8_sequence_length(text, at);
    at += length == 0 ? 1 : length;
  }
  return text.substr(0, at);
}

// The project part of an issue key: before its first "-", else the key.
inline std::string project_of(const std::string& issue_key) { return issue_key.substr(0, issue_key.find('-')); }

}  // namespace corvane::connectors::jira
