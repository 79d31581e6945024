// The nine tools of the system's own ("corvane_..."), appended after the
// connector tools in every tool list: their names, input schemas,
// annotations and descriptions, and how a call's arguments reach the
// dispatcher's handlers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/principal.hpp"

namespace corvane::web {

class McpDispatcher;

struct MetaTool {
  std::string name;
  std::string description;
  nlohmann::ordered_json input_schema;  // {"type": "object", "properties", "required"}
  bool read_only_hint = false;
  bool destructive_hint = false;
  bool idempotent_hint = true;

  // The MCP tool-list entry: name, description, inputSchema, annotations.
  nlohmann::ordered_json to_mcp_tool() const;
};

// In list order.
const std::vector<MetaTool>& META_TOOLS();
const std::set<std::string, std::less<>>& META_TOOL_NAMES();
bool is_meta_tool(std::string_view name);

// Runs one meta-tool call under `context` (the caller's principal); the
// result mapping is what the client receives. Throws LookupFailureError
// whose text is the missing required argument's name in single quotes,
// WrongTypeError for an argument of the wrong kind, and the dispatcher's
// errors.
boost::asio::awaitable<nlohmann::ordered_json> call_meta_tool(McpDispatcher& dispatcher, CallContext context,
                                                             std::string session_key, std::string tool,
                                                             nlohmann::json args);

}  // namespace corvane::web
