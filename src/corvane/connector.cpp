/*
 * Turns tool descriptions into ordered JSON mappings and back. Writing is unconditional, while
 * reading checks each known key's presence and type through three small helpers and throws
 * InvalidValueError at the first problem, so a caller gets a complete ToolSpec or none. The
 * helpers take a word for the mapping being read, "tool" or "parameter", which only serves the
 * error text.
 */
#include "corvane/connector.hpp"

#include "corvane/errors.hpp"

namespace corvane {
namespace {

// The result refers into the mapping, so it is valid only while that mapping lives unchanged. A
// key holding null counts as present; judging the type is left to the caller.
const nlohmann::ordered_json& required_key(const nlohmann::ordered_json& mapping,
                                           const char* key, const char* what) {
  auto it = mapping.find(key);
  if (it == mapping.end()) {
    throw InvalidValueError(fmt::format("The {} mapping lacks the key '{}'.", what, key));
  }
  return *it;
}

std::string required_text(const nlohmann::ordered_json& mapping, const char* key, const char* what) {
  const auto& value = required_key(mapping, key, what);
  if (!value.is_string()) {
    throw InvalidValueError(fmt::format("The key '{}' of the {} mapping must be text.", key, what));
  }
  return value.get<std::string>();
}

// Only a missing key yields the fallback. A present value must be a real JSON boolean: null, 1 and
// "true" all throw.
bool optional_bool(const nlohmann::ordered_json& mapping, const char* key, bool fallback,
                   const char* what) {
  auto it = mapping.find(key);
  if (it == mapping.end()) return fallback;
  if (!it->is_boolean()) {
    throw InvalidValueError(fmt::format("The key '{}' of the {} mapping must be true or false.", key, what));
  }
  return it->get<bool>();
}

}  // namespace

nlohmann::ordered_json ToolSpec::to_dict() const {
  nlohmann::ordered_json out;
  out["name"] = name;
  out["description"] = description;
  // Set before the loop so that a tool without parameters is written with an empty list, not null,
  // which from_dict would refuse.
  out["params"] = nlohmann::ordered_json::array();
  for (const auto& param : params) {
    nlohmann::ordered_json p;
    p["name"] = param.name;
    p["annotation"] = param.annotation;
    p["required"] = param.required;
    p["default"] = param.default_value;
    p["description"] = param.description;
    out["params"].push_back(std::move(p));
  }
  out["read_only"] = read_only;
  return out;
}

// Keys not looked up here are ignored, and a missing "params" reads as a tool with no parameters.
ToolSpec ToolSpec::from_dict(const nlohmann::ordered_json& mapping) {
  if (!mapping.is_object()) throw InvalidValueError("A tool description must be a mapping.");
  ToolSpec spec;
  spec.name = required_text(mapping, "name", "tool");
  spec.description = required_text(mapping, "description", "tool");
  spec.read_only = optional_bool(mapping, "read_only", false, "tool");
  if (auto it = mapping.find("params"); it != mapping.end()) {
    if (!it->is_array()) throw InvalidValueError("The key 'params' of the tool mapping must be a list.");
    for (const auto& p : *it) {
      if (!p.is_object()) throw InvalidValueError("Each tool parameter must be a mapping.");
      ToolParam param;
      param.name = required_text(p, "name", "parameter");
      param.annotation = required_text(p, "annotation", "parameter");
      // Makes the key mandatory; the next call then adds only the boolean check, and its fallback
      // of true is never reached.
      required_key(p, "required", "parameter");
      param.required = optional_bool(p, "required", true, "parameter");
      // Any JSON value is accepted as a default; it is not compared with the annotation.
      if (auto d = p.find("default"); d != p.end()) param.default_value = *d;
      if (auto d = p.find("description"); d != p.end()) {
        if (!d->is_string()) {
          throw InvalidValueError("The key 'description' of the parameter mapping must be text.");
        }
        param.description = d->get<std::string>();
      }
      spec.params.push_back(std::move(param));
    }
  }
  return spec;
}

// The values are positional, so they depend on the order of ToolParam's fields.
ToolParam reason_param() {
  return ToolParam{"reason", "str", true, nullptr,
                   "One sentence: why are you calling this tool right now?"};
}

}  // namespace corvane
