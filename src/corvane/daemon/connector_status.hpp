// The connector rows of the MCP status tool, built from the settings'
// enabled switches, the connectors that were built and why the others were
// not.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <string_view>
#include <vector>

#include "corvane/connector_host.hpp"
#include "corvane/daemon/connector_building.hpp"
#include "corvane/web/mcp_dispatcher.hpp"

namespace corvane::daemon {

// The connectors a person can sign in to, in the order they are listed.
inline constexpr std::array<std::string_view, 10> ALL_CONNECTORS = {
    "gmail", "drive", "contacts", "calendar", "tasks", "slack", "jira", "confluence", "salesforce", "telegram"};

// One row per ALL_CONNECTORS entry: enabled from connectors.<name>.enabled
// (default true), authenticated when built, blocked_by the recorded failure
// of an enabled connector that was not built.
std::vector<web::ConnectorStatusRow> connector_status_rows(const nlohmann::ordered_json& config,
                                                           const ConnectorMap& built, const FailureMap& failures);

}  // namespace corvane::daemon
