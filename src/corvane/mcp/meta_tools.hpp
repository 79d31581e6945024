// The nine tools of the system's own ("corvane_..."), appended after the
// connector tools in every tool list: their names, input schemas,
// annotations and descriptions, and how a call's arguments reach the
// dispatcher's handlers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/connector_model/connector.hpp"
#include "corvane/call/principal.hpp"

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

// What each argument of a meta-tool carries, by name, as for connector
// tools (connector.hpp): every property of every meta-tool's schema has one.
// None for a name no meta-tool declares.
std::optional<TextKind> meta_argument_kind(std::string_view name);

// Throws InvalidValueError "Argument '<name>' of tool '<tool>' holds <n>
// bytes, more than <kind phrase> ever holds (<bound>)." for an argument
// larger than its kind allows: a text by its bytes, a list or an object
// (and each text within) by its JSON text. An undeclared argument is
// bounded as a name.
void check_meta_tool_arguments(const std::string& tool, const nlohmann::json& args);

// Runs one meta-tool call under `context` (the caller's principal); the
// result mapping is what the client receives. Its arguments are checked
// first (check_meta_tool_arguments). Throws LookupFailureError naming a
// missing required argument (missing_argument_text) or, for
// corvane_await_approval, that no approval id was given, WrongTypeError for
// an argument of the wrong kind, and the dispatcher's errors.
boost::asio::awaitable<nlohmann::ordered_json> call_meta_tool(McpDispatcher& dispatcher, CallContext context,
                                                             std::string session_key, std::string tool,
                                                             nlohmann::json args);

}  // namespace corvane::web
