// How tools and results look to an MCP client: a ToolSpec as a tool-list
// entry (schema and honest annotations), a connector call's arguments checked
// against its spec, a call's value as a tool result, and the serialised tool
// list cached per connector set.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/connector_model/connector.hpp"
#include "corvane/connector_model/connector_host.hpp"

namespace corvane::web {

// {"type": "object", "properties": {...}, "required": [...]} with one property
// per parameter in order; "required" is left out when nothing is.
nlohmann::ordered_json tool_input_schema(const ToolSpec& spec);

// name, description, inputSchema and annotations. A tool is marked read-only
// only when its gate runs it without a write (auto or review); a write is
// marked destructive when it deletes, sends or overwrites. A tool the gate
// table does not know counts as a destructive write.
nlohmann::ordered_json to_mcp_tool(const ToolSpec& spec);

// Throws InvalidValueError, naming the argument, for an argument the tool
// does not have (unless its spec ignores those), a required one missing, or
// one of the wrong JSON type, or a text longer than its declared kind
// allows. "reason" is always allowed: the dispatcher takes it out.
void check_tool_arguments(const ToolSpec& spec, const nlohmann::json& args);

// A connector call's value as the client receives it: a pending result with
// its keys in PENDING_RESULT_KEYS order (any others after them), anything
// else unchanged, in the order the connector gave it.
nlohmann::ordered_json in_wire_order(nlohmann::ordered_json value);

// none: no content; text: one text item; anything else: one text item with
// its JSON form, plus the value itself as structured content when it is a
// mapping. Each of `notes` follows as a text item of its own.
nlohmann::ordered_json to_call_tool_result(nlohmann::ordered_json value, const std::vector<std::string>& notes = {});
// One text item holding the message, with the error flag set.
nlohmann::ordered_json error_result(std::string_view message);

// The serialised tool list per principal, rebuilt only when that
// principal's connector map is a different object (the host replaces the
// whole map on every change) or after clear(). Used on the loop only.
class ToolListCache {
 public:
  // The JSON array of every connector tool in map order, then the meta-tools.
  const std::string& tools_json(const std::string& principal_id, const std::shared_ptr<const ConnectorMap>& map);
  // The same list as a whole tools/list result, {"tools":[...]}, so a reply
  // needs no further copy of it.
  const std::string& result_json(const std::string& principal_id, const std::shared_ptr<const ConnectorMap>& map);
  void clear() { entries_.clear(); }

 private:
  struct Entry {
    std::weak_ptr<const ConnectorMap> map;
    bool built = false;
    std::string tools;
    std::string result;
  };
  const Entry& current(const std::string& principal_id, const std::shared_ptr<const ConnectorMap>& map);

  std::map<std::string, Entry> entries_;
};

}  // namespace corvane::web
