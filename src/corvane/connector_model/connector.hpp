// connector_model/: The connector model: what a connector and its tools are,
// the live map of connectors, and the per-principal connector sets of org
// mode.
//
// The connector model: how one outside service enters the system. A
// connector names itself, lists its tools and runs one tool call when asked;
// the MCP endpoint learns the tool list from here, so a new connector needs
// no change to the endpoint or the dispatcher.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// What a text parameter carries. The kind fixes the longest text a call may
// pass for it, so nothing the assistant sends is bounded only by the size
// of the request: ids, settings words and names are short, lists of them
// longer, bodies as long as a request.
enum class TextKind { Id, Word, Name, Line, Path, Url, Query, List, Body };

// The most bytes a text of this kind may hold.
std::size_t max_text_bytes(TextKind kind);
// What a text of this kind is, for messages: "an id", "a name", ...
std::string_view text_kind_phrase(TextKind kind);

// One parameter of a tool.
struct ToolParam {
  std::string name;
  // The type word: "str", "int" or "bool"; the MCP input schema derives from it.
  std::string annotation;
  bool required = true;
  // The value used when the argument is omitted; null means none.
  nlohmann::json default_value = nullptr;
  std::string description;
  // For a "str" parameter, what it carries; the frame that declares the
  // tool sets it. Not part of the mapping form below.
  std::optional<TextKind> text_kind = std::nullopt;

  bool operator==(const ToolParam&) const = default;
};

// The full description of one tool.
struct ToolSpec {
  std::string name;
  std::string description;
  std::vector<ToolParam> params;
  bool read_only = false;
  // A call with arguments the tool does not declare runs with them ignored
  // instead of being refused, at the endpoint and in the connector alike.
  // A few listing tools take whatever a client sends. Not part of the
  // mapping form below.
  bool ignores_undeclared_args = false;

  bool operator==(const ToolSpec&) const = default;

  // The mapping form: "name", "description", "params", "read_only" in this
  // order; each parameter "name", "annotation", "required", "default",
  // "description".
  nlohmann::ordered_json to_dict() const;
  // Reads the mapping form back. Throws InvalidValueError when a required key
  // is missing or has the wrong type.
  static ToolSpec from_dict(const nlohmann::ordered_json& mapping);
};

// Every connector tool declares this as its last parameter: the assistant's
// stated reason, removed from the arguments before the connector sees them.
ToolParam reason_param();

// Throws InvalidValueError "Argument '<name>' of tool '<tool>' holds <n>
// bytes, more than <kind phrase> ever holds (<bound>)." for a text longer
// than its parameter's kind allows; "reason" is bounded as a line, any other
// parameter without a kind as a name. Other values pass.
void check_text_bound(const std::string& tool, const ToolParam& param, const nlohmann::json& value);

// The abstract base of every connector. A call is ordinary blocking C++: the
// dispatcher runs it on a worker thread, under the caller's call context.
class Connector {
 public:
  virtual ~Connector() = default;

  // Short unique service name ("gmail", "drive", ...); keys connector maps,
  // operation keys and audit entries.
  virtual std::string name() const = 0;

  // The tools this connector offers.
  virtual std::vector<ToolSpec> tool_specs() const = 0;

  // The signed-in account's own address, for rules that speak of "me";
  // empty for a service without one or before it is known.
  virtual std::string my_email() const { return {}; }

  // Runs one tool and returns what the assistant receives: released data, a
  // write confirmation, or a pending result passed through unchanged, with
  // the keys in the order the records define. Denials and failures are
  // thrown, never returned.
  virtual nlohmann::ordered_json call(const std::string& tool, const nlohmann::json& args) = 0;

  // The same call, taking the arguments over: the dispatcher's way in, so a
  // call that waits on a person holds its arguments once.
  virtual nlohmann::ordered_json call_owned(const std::string& tool, nlohmann::json args) { return call(tool, args); }
};

}  // namespace corvane
