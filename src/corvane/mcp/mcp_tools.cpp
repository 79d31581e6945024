// Tool-list entries, argument checks and tool results for /mcp. Annotations
// come from the gate table rather than the connector's own flag, because a
// client may skip its confirmation for a tool it is told is read-only.
#include "corvane/mcp/mcp_tools.hpp"

#include <algorithm>

#include "corvane/approvals/approval_record.hpp"
#include "corvane/text/canonical_json.hpp"
#include "corvane/errors.hpp"
#include "corvane/policy/registry.hpp"
#include "corvane/mcp/meta_tools.hpp"

namespace corvane::web {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Every annotation outside the three listed, "str" included, is published as "string". has_type is
// looser than this schema: it lets a value of any JSON type through for an annotation it does not
// know.
std::string json_type_of(const std::string& annotation) {
  if (annotation == "int") return "integer";
  if (annotation == "float") return "number";
  if (annotation == "bool") return "boolean";
  return "string";
}

// A whole number satisfies "float", since is_number covers integers too: 3 passes for "float", but
// 3.0 is refused for "int".
bool has_type(const json& value, const std::string& annotation) {
  if (annotation == "int") return value.is_number_integer();
  if (annotation == "float") return value.is_number();
  if (annotation == "bool") return value.is_boolean();
  if (annotation == "str") return value.is_string();
  return true;  // other shapes are the connector's to check
}

// Ends the sentence check_tool_arguments builds, such as "must be an integer". The "text" fallback
// is reached for "str" only, because has_type refuses nothing for other annotations.
std::string_view type_phrase(const std::string& annotation) {
  if (annotation == "int") return "an integer";
  if (annotation == "float") return "a number";
  if (annotation == "bool") return "true or false";
  return "text";
}

// The defaults are the cautious answer, the one hints_for gives for a tool it cannot find.
// hints_for fills the members by position, so reordering them would silently swap the hints.
struct Hints {
  bool read_only = false;
  bool destructive = true;
  bool idempotent = false;
};

Hints hints_for(std::string_view tool) {
  using policy::Gate;
  using policy::Verb;
  const auto* entry = policy::find_tool(tool);
  if (entry == nullptr) return {};
  if (entry->gate == Gate::Auto || entry->gate == Gate::Review) return {true, false, true};
  const auto verb = entry->verb;
  // An entry without a verb counts as not destructive. A gated Delete yields {false, true, false};
  // a gated tool with any verb but these three yields {false, false, false}.
  const bool destructive = verb && (*verb == Verb::Delete || *verb == Verb::Send || *verb == Verb::Update);
  return {false, destructive, false};
}

}  // namespace

ordered_json tool_input_schema(const ToolSpec& spec) {
  ordered_json properties = ordered_json::object();
  ordered_json required = ordered_json::array();
  for (const auto& param : spec.params) {
    ordered_json property = {{"type", json_type_of(param.annotation)}};
    if (!param.description.empty()) property["description"] = param.description;
    // A default is shown only for an optional parameter that has one; a null default means there
    // is nothing to tell the client.
    if (!param.required && !param.default_value.is_null()) property["default"] = ordered_json(param.default_value);
    properties[param.name] = std::move(property);
    if (param.required) required.push_back(param.name);
  }
  ordered_json schema = {{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

ordered_json to_mcp_tool(const ToolSpec& spec) {
  const Hints hints = hints_for(spec.name);
  ordered_json tool;
  tool["name"] = spec.name;
  tool["description"] = spec.description;
  tool["inputSchema"] = tool_input_schema(spec);
  tool["annotations"] = {{"readOnlyHint", hints.read_only},
                         {"destructiveHint", hints.destructive},
                         {"idempotentHint", hints.idempotent}};
  return tool;
}

// Works in two passes and throws at the first problem: argument names against the spec, then
// declared parameters against the values. An unknown name is therefore reported before a missing
// or mistyped argument.
void check_tool_arguments(const ToolSpec& spec, const json& args) {
  for (const auto& [name, value] : args.items()) {
    // The flag waives the name check only; parameters the spec does declare are still checked in
    // the second pass.
    if (name == "reason" || spec.ignores_undeclared_args) continue;
    const bool known = std::any_of(spec.params.begin(), spec.params.end(),
                                   [&name = name](const ToolParam& param) { return param.name == name; });
    if (!known) throw InvalidValueError("Tool '" + spec.name + "' has no argument '" + name + "'.");
  }
  for (const auto& param : spec.params) {
    const auto found = args.find(param.name);
    // Null stands for "left out" on an optional parameter only. For a required "int", null goes on
    // to has_type and fails as a wrong type, not as missing.
    if (found == args.end() || (found->is_null() && !param.required)) {
      if (param.required) {
        throw InvalidValueError("Tool '" + spec.name + "' needs the argument '" + param.name + "'.");
      }
      continue;
    }
    if (!has_type(*found, param.annotation)) {
      throw InvalidValueError("Argument '" + param.name + "' of tool '" + spec.name + "' must be " +
                              std::string(type_phrase(param.annotation)) + ".");
    }
    // Refused here already, before the call is keyed or queued; a
    // parameter without a kind is the connector frame's to bound.
    if (param.text_kind || param.name == "reason") check_text_bound(spec.name, param, *found);
  }
}

ordered_json in_wire_order(ordered_json value) {
  if (!is_pending_result(value)) return value;
  ordered_json ordered = ordered_json::object();
  // Known keys go first and absent ones are skipped. With PENDING_RESULT_KEYS reading a, b, c, a
  // value {"x", "c", "a"} comes out as a, c, x.
  for (const auto key : PENDING_RESULT_KEYS) {
    const auto found = value.find(std::string(key));
    if (found != value.end()) ordered[std::string(key)] = ordered_json(*found);
  }
  for (const auto& [key, item] : value.items()) {
    if (!ordered.contains(key)) ordered[key] = ordered_json(item);
  }
  return ordered;
}

ordered_json to_call_tool_result(ordered_json value, const std::vector<std::string>& notes) {
  ordered_json result;
  result["content"] = ordered_json::array();
  if (!value.is_null()) {
    // A string is moved out, as it is not needed again; any other value is only serialised, so an
    // object is still whole when it becomes structuredContent below.
    std::string text = value.is_string() ? std::move(value.get_ref<std::string&>()) : dump_json(value);
    result["content"].push_back({{"type", "text"}, {"text", std::move(text)}});
  }
  for (const auto& note : notes) result["content"].push_back({{"type", "text"}, {"text", note}});
  // Arrays and numbers go out as text only: [1,2] gives one text item, while {"a":1} gives the
  // text item and structuredContent.
  if (value.is_object()) result["structuredContent"] = std::move(value);
  return result;
}

ordered_json error_result(std::string_view message) {
  ordered_json result;
  // The outermost braces are the array's and the next pair makes one object. With one level fewer,
  // the two key-value pairs would become the array's elements.
  result["content"] = ordered_json::array({{{"type", "text"}, {"text", std::string(message)}}});
  result["isError"] = true;
  return result;
}

// Returns this principal's entry, rebuilding it first when needed. The reference points into the
// cache and its strings are overwritten by the next rebuild, so it must not be kept past that or
// past clear().
const ToolListCache::Entry& ToolListCache::current(const std::string& principal_id,
                                                   const std::shared_ptr<const ConnectorMap>& map) {
  auto& entry = entries_[principal_id];
  // A null map never matches: an entry built without connectors is rebuilt.
  if (entry.built && map && entry.map.lock() == map) return entry;

  // Assembled apart from the entry: if a connector throws here, the entry keeps its former map and
  // text, still does not match, and the next call tries again.
  ordered_json tools = ordered_json::array();
  if (map) {
    for (const auto& [name, connector] : *map) {
      for (const auto& spec : connector->tool_specs()) tools.push_back(to_mcp_tool(spec));
    }
  }
  for (const auto& meta : META_TOOLS()) tools.push_back(meta.to_mcp_tool());
  // Held weakly, so the cache does not keep a replaced connector set alive. An expired map locks
  // to null and cannot be taken for a new one at the same address.
  entry.map = map;
  // ASCII, as every reply is (dump_compact).
  entry.tools = tools.dump(-1, ' ', true, ordered_json::error_handler_t::replace);
  entry.result.clear();
  // The wrapper adds ten bytes, nine before the array and one after it, so the appends below need
  // no second allocation.
  entry.result.reserve(entry.tools.size() + 10);
  entry.result.append(R"({"tools":)").append(entry.tools).append("}");
  entry.built = true;
  return entry;
}

const std::string& ToolListCache::tools_json(const std::string& principal_id,
                                             const std::shared_ptr<const ConnectorMap>& map) {
  return current(principal_id, map).tools;
}

// Shares its entry with tools_json, so asking for both forms builds the list once.
const std::string& ToolListCache::result_json(const std::string& principal_id,
                                              const std::shared_ptr<const ConnectorMap>& map) {
  return current(principal_id, map).result;
}

}  // namespace corvane::web
