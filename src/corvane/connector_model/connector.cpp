/*
 * Converts tool descriptions to and from ordered JSON mappings, and limits how long a text
 * argument of a tool may be. Reading a mapping stops with InvalidValueError at the first missing
 * or mistyped key, so no partly filled ToolSpec gets out. The length check is separate from that:
 * it picks a TextKind for the parameter, and the kind decides both the limit in bytes and the
 * wording of the refusal.
 */
#include "corvane/connector_model/connector.hpp"

#include "corvane/errors.hpp"
#include "corvane/text/quoted_text.hpp"

namespace corvane {
namespace {

// Returns a reference into the mapping, not a copy, so the mapping must outlive its use. Null
// under the key passes here and is caught by the caller's type check.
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

// Absence and a wrong type are treated differently: no key gives the fallback, while any value
// that is not a JSON boolean, null included, throws.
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

// Limits count bytes, not characters, and are inclusive. The switch has no default branch, so
// compilers that check enum coverage can point out a kind added without a limit; the return after
// it serves only values outside the listed kinds.
std::size_t max_text_bytes(TextKind kind) {
  switch (kind) {
    case TextKind::Id:
    case TextKind::Name:
      return 1024;
    case TextKind::Word:
      return 256;
    case TextKind::Line:
    case TextKind::Path:
      return 4096;
    case TextKind::Url:
      return 8192;
    case TextKind::Query:
      return 16 * 1024;
    case TextKind::List:
      return 64 * 1024;
    case TextKind::Body:
      // Far past any request body the daemon reads: content is bounded by
      // the request, and this only by what a connector could ever hold.
      return 16 * 1024 * 1024;
  }
  return 1024;
}

// Each phrase is the subject of "more than ... ever holds" in check_text_bound's message, so a new
// one needs its article and must read well there.
std::string_view text_kind_phrase(TextKind kind) {
  switch (kind) {
    case TextKind::Id:
      return "an id";
    case TextKind::Word:
      return "a setting of this kind";
    case TextKind::Name:
      return "a name";
    case TextKind::Line:
      return "a line of text";
    case TextKind::Path:
      return "a path";
    case TextKind::Url:
      return "a link";
    case TextKind::Query:
      return "a query";
    case TextKind::List:
      return "a list of this kind";
    case TextKind::Body:
      return "a text";
  }
  return "a text";
}

// A parameter's text_kind is not written, and from_dict does not read one. The mapping therefore
// carries no length limit for its parameters.
nlohmann::ordered_json ToolSpec::to_dict() const {
  nlohmann::ordered_json out;
  out["name"] = name;
  out["description"] = description;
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

// The order of the checks decides which error is reported when several keys are wrong: the tool's
// own keys come first, then its parameters in list order.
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
      // Here "required" must be stated, unlike "read_only", which may be left out. This call
      // enforces that; the one below checks the type, and its fallback is never used.
      required_key(p, "required", "parameter");
      param.required = optional_bool(p, "required", true, "parameter");
      // A missing default leaves the field as ToolParam initialises it; a present one is copied
      // whatever its JSON type.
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

// The name "reason" matters beyond the label: check_text_bound gives a parameter of that name the
// Line limit when it has no text_kind of its own.
ToolParam reason_param() {
  return ToolParam{"reason", "str", true, nullptr, "One sentence: why are you calling this tool right now?"};
}

// Measures strings only; every other JSON type returns unchecked. An explicit text_kind wins, then
// the name "reason" selects Line, and the rest count as Name. So a reason of 4096 bytes passes and
// one of 4097 throws, while an untyped parameter stops at 1024.
void check_text_bound(const std::string& tool, const ToolParam& param, const nlohmann::json& value) {
  if (!value.is_string()) return;
  // The stated reason is one sentence of every tool.
  const TextKind kind = param.text_kind ? *param.text_kind : param.name == "reason" ? TextKind::Line : TextKind::Name;
  // The reference avoids copying what may be megabytes of text, and relies on the string check
  // above, since get_ref throws on another type. The size is in bytes: 600 characters of two bytes
  // each count as 1200 and exceed the Name limit.
  const std::size_t size = value.get_ref<const std::string&>().size();
  if (size <= max_text_bytes(kind)) return;
  throw InvalidValueError(fmt::format("Argument {} of tool {} holds {} bytes, more than {} ever holds ({}).",
                                      quote_text(param.name), quote_text(tool), size, text_kind_phrase(kind),
                                      max_text_bytes(kind)));
}

}  // namespace corvane
