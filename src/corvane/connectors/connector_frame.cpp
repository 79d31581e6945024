// The shared connector frame: dispatch and argument binding, the fetch-failure
// log line, the self-audit of auto tools and the gate call.
#include "corvane/connectors/connector_frame.hpp"

#include <algorithm>

#include "corvane/audit/audit_entry.hpp"
#include "corvane/audit/audit_log.hpp"
#include "corvane/logging.hpp"
#include "corvane/principal.hpp"

namespace corvane::connectors {

using nlohmann::json;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static const auto instance = get_logger("corvane.connectors");
  return instance;
}

const json& null_json() {
  static const json value;
  return value;
}

bool has_type(const json& value, const std::string& annotation) {
  if (annotation == "int") return value.is_number_integer();
  if (annotation == "float") return value.is_number();
  if (annotation == "bool") return value.is_boolean();
  if (annotation == "str") return value.is_string();
  return true;
}

std::string_view type_phrase(const std::string& annotation) {
  if (annotation == "int") return "an integer";
  if (annotation == "float") return "a number";
  if (annotation == "bool") return "true or false";
  return "a string";
}

// What a text argument carries, judged by its name the same way for every
// tool: an id (or a key, a message timestamp), a name, a local path or a
// search query. Each is refused past what such a value ever holds, before
// any request, card or log line is made of it; other texts (bodies,
// content, descriptions) are bounded by the request's size alone.
struct TextBound {
  std::size_t max_bytes;
  std::string_view carries;
};

std::optional<TextBound> text_bound(std::string_view name) {
  // The word alone or as the last part of a snake_case name.
  const auto named = [name](std::string_view word) {
    return name == word ||
           (name.size() > word.size() && name.ends_with(word) && name[name.size() - word.size() - 1] == '_');
  };
  if (named("id") || named("key") || named("ts")) return TextBound{1024, "an id"};
  if (named("name")) return TextBound{1024, "a name"};
  if (named("path") || named("dir")) return TextBound{4096, "a path"};
  if (named("query") || name == "search_term" || name == "jql" || name == "cql") {
    return TextBound{16 * 1024, "a query"};
  }
  return std::nullopt;
}

ToolParam make_param(std::string name, std::string annotation, bool required, json default_value,
                     std::string description) {
  ToolParam param;
  param.name = std::move(name);
  param.annotation = std::move(annotation);
  param.required = required;
  param.default_value = std::move(default_value);
  param.description = std::move(description);
  return param;
}

}  // namespace

// ToolCall

const json& ToolCall::value(std::string_view name) const {
  const std::string key(name);
  if (const auto found = args.find(key); found != args.end()) return *found;
  if (declared != nullptr && std::none_of(declared->begin(), declared->end(),
                                          [&key](const ToolParam& param) { return param.name == key; })) {
    return null_json();
  }
  const auto given = call_args.find(key);
  return given == call_args.end() ? null_json() : *given;
}

std::string ToolCall::str(std::string_view name) const {
  const json& found = value(name);
  return found.is_string() ? found.get<std::string>() : std::string();
}

std::int64_t ToolCall::integer(std::string_view name) const {
  const json& found = value(name);
  return found.is_number() ? found.get<std::int64_t>() : 0;
}

bool ToolCall::boolean(std::string_view name) const {
  const json& found = value(name);
  return found.is_boolean() && found.get<bool>();
}

ToolSpec tool_spec(std::string name, std::string description, std::vector<ToolParam> params, bool read_only) {
  ToolSpec tool;
  tool.name = std::move(name);
  tool.description = std::move(description);
  tool.params = std::move(params);
  tool.read_only = read_only;
  return tool;
}

ToolParam str_param(std::string name, std::string description) {
  return make_param(std::move(name), "str", true, nullptr, std::move(description));
}

ToolParam opt_str_param(std::string name, std::string default_value, std::string description) {
  return make_param(std::move(name), "str", false, std::move(default_value), std::move(description));
}

ToolParam opt_int_param(std::string name, std::int64_t default_value, std::string description) {
  return make_param(std::move(name), "int", false, default_value, std::move(description));
}

ToolParam opt_bool_param(std::string name, bool default_value, std::string description) {
  return make_param(std::move(name), "bool", false, default_value, std::move(description));
}

// ConnectorFrame

ConnectorFrame::ConnectorFrame(std::string name, std::string label,
                               std::optional<std::string> fetch_failure_prefix)
    : name_(std::move(name)),
      label_(std::move(label)),
      fetch_failure_prefix_(std::move(fetch_failure_prefix)),
      clock_(system_clock()) {}

void ConnectorFrame::add_tool(ToolSpec spec, ToolHandler handler) {
  // `reason` belongs to the dispatcher; a table that declares it itself
  // would hand it to the handler.
  spec.params.erase(std::remove_if(spec.params.begin(), spec.params.end(),
                                   [](const ToolParam& param) { return param.name == "reason"; }),
                    spec.params.end());
  tools_.push_back({std::move(spec), std::move(handler)});
}

std::vector<ToolSpec> ConnectorFrame::tool_specs() const {
  std::vector<ToolSpec> specs;
  specs.reserve(tools_.size());
  for (const auto& entry : tools_) {
    ToolSpec spec = entry.spec;
    spec.params.push_back(reason_param());
    specs.push_back(std::move(spec));
  }
  return specs;
}

DownloadDeliveryConfig ConnectorFrame::delivery_config() const {
  return attributes_.download_config.value_or(DownloadDeliveryConfig{});
}

ToolCall ConnectorFrame::bind(const ToolEntry& entry, json args) const {
  if (!args.is_null() && !args.is_object()) {
    throw InvalidValueError("The arguments of tool " + quote_text(entry.spec.name) + " must be an object.");
  }
  ToolCall call;
  call.tool = entry.spec.name;
  call.declared = &entry.spec.params;
  if (args.is_object()) {
    for (const auto& [key, value] : args.items()) {
      if (key == "reason") continue;
      const bool declared = std::any_of(entry.spec.params.begin(), entry.spec.params.end(),
                                        [&key = key](const ToolParam& param) { return param.name == key; });
      // Kept in call_args all the same: the gate keys identical calls on
      // the arguments as received.
      if (!declared && !entry.spec.ignores_undeclared_args) {
        throw InvalidValueError("Tool " + quote_text(entry.spec.name) + " has no argument " + quote_text(key) + ".");
      }
    }
    args.erase("reason");
    call.call_args = std::move(args);
  }
  for (const auto& param : entry.spec.params) {
    const auto found = call.call_args.find(param.name);
    if (found == call.call_args.end() || (found->is_null() && !param.required)) {
      if (param.required) {
        throw InvalidValueError("Tool " + quote_text(entry.spec.name) + " needs the argument " +
                                quote_text(param.name) + ".");
      }
      if (!param.default_value.is_null()) call.args[param.name] = param.default_value;
      continue;
    }
    if (!has_type(*found, param.annotation)) {
      throw InvalidValueError("Argument " + quote_text(param.name) + " of tool " + quote_text(entry.spec.name) +
                              " must be " + std::string(type_phrase(param.annotation)) + ".");
    }
    if (const auto bound = found->is_string() ? text_bound(param.name) : std::nullopt;
        bound && found->get_ref<const std::string&>().size() > bound->max_bytes) {
      throw InvalidValueError("Argument " + quote_text(param.name) + " of tool " + quote_text(entry.spec.name) +
                              " holds " + std::to_string(found->get_ref<const std::string&>().size()) +
                              " bytes, more than " + std::string(bound->carries) + " ever holds (" +
                              std::to_string(bound->max_bytes) + ").");
    }
  }
  return call;
}

nlohmann::ordered_json ConnectorFrame::call(const std::string& tool, const json& args) {
  return call_owned(tool, args);
}

nlohmann::ordered_json ConnectorFrame::call_owned(const std::string& tool, json args) {
  for (const auto& entry : tools_) {
    if (entry.spec.name != tool) continue;
    return entry.handler(bind(entry, std::move(args)));
  }
  throw InvalidValueError("Unknown " + label_ + " tool: " + quote_text(tool));
}

void ConnectorFrame::log_fetch_failure(const std::string& text) const {
  if (fetch_failure_prefix_) logger()->error("{}{}", *fetch_failure_prefix_, text);
}

void ConnectorFrame::auto_audit(const std::string& tool, const std::string& tool_name, const std::string& summary,
                                const std::string& sender,
                                std::chrono::system_clock::time_point started_at) const {
  try {
    const auto now = clock_->now();
    AuditEntry entry;
    entry.timestamp = iso_utc_timestamp(now);
    entry.week = current_week(*clock_);
    entry.connector = name_;
    entry.tool = tool;
    entry.tool_name = tool_name;
    entry.summary = summary;
    entry.sender = sender;
    entry.decision = "auto_accepted";
    entry.auto_accept_rule = "auto";
    entry.latency_seconds = std::chrono::duration<double>(now - started_at).count();
    entry.claude_reason = current_reason();
    get_audit_logger()->record(std::move(entry));
  } catch (const std::exception& error) {
    // The data was fetched and may be returned; a broken log must not
    // turn a harmless listing into a failure.
    logger()->warn("Audit log write failed: {}", error.what());
  }
}

nlohmann::ordered_json ConnectorFrame::gate(policy::GateRequest request) const {
  request.connector = name_;
  if (request.my_email.empty()) request.my_email = attributes_.my_email;
  return policy::gated_call(std::move(request), gate_runtime_);
}

std::string with_thousands(std::int64_t value) {
  const bool negative = value < 0;
  std::string digits = std::to_string(negative ? -static_cast<unsigned long long>(value)
                                               : static_cast<unsigned long long>(value));
  std::string out;
  const std::size_t lead = digits.size() % 3;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && i >= lead && (i - lead) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return negative ? "-" + out : out;
}

}  // namespace corvane::connectors
