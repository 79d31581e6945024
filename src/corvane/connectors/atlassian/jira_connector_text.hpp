// Small text pieces the Jira connector's cards and summaries share.
#pragma once

#include <string>

#include "corvane/connectors/atlassian/jira_records.hpp"

namespace corvane::connectors::jira {

// The project part of an issue key: before its first "-", else the key.
inline std::string project_of(const std::string& issue_key) { return issue_key.substr(0, issue_key.find('-')); }

}  // namespace corvane::connectors::jira
