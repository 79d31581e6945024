// The shared connector frame: dispatch and argument binding, the fetch-failure
// log line, the self-audit of auto tools and the gate call.
#include "corvane/connectors/connector_frame.hpp"

#include <algorithm>
#include <functional>
#include <map>

#include "corvane/audit/audit_entry.hpp"
#include "corvane/audit/audit_log.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/net/http_client.hpp"
#include "corvane/call/principal.hpp"

namespace corvane::connectors {

using nlohmann::json;

namespace {

// The logger is looked up on the first call and the same pointer is reused after that.
std::shared_ptr<spdlog::logger> logger() {
  static const auto instance = get_logger("corvane.connectors");
  return instance;
}

// Gives value() something to return a reference to when an argument is absent; the static outlives
// the calls, so that reference stays valid.
const json& null_json() {
  static const json value;
  return value;
}

// Compares a JSON value with its declared annotation. "float" takes whole numbers too, so 3 passes
// as a float, while 3.0 fails as an "int". Null fails all four annotations, and an annotation not
// listed here accepts any value.
bool has_type(const json& value, const std::string& annotation) {
  if (annotation == "int") return value.is_number_integer();
  if (annotation == "float") return value.is_number();
  if (annotation == "bool") return value.is_boolean();
  if (annotation == "str") return value.is_string();
  return true;
}

// The last phrase needs no test of its own: has_type refuses values for these four annotations
// alone, so what is left when a message is worded is "str".
std::string_view type_phrase(const std::string& annotation) {
  if (annotation == "int") return "an integer";
  if (annotation == "float") return "a number";
  if (annotation == "bool") return "true or false";
  return "a string";
}

// The kind of every text argument the tools declare, by its exact name: the
// same name carries the same kind of value in every tool. A name not listed
// here is bounded as a name, and the tool-list test refuses it, so a new
// argument gets its kind chosen rather than inherited from a suffix.
std::optional<TextKind> declared_text_kind(std::string_view name) {
  using enum TextKind;
  // std::less<> lets find() take the string_view as it is, without building a std::string for each
  // lookup.
  static const std::map<std::string, TextKind, std::less<>> kinds = {
      // Ids and keys the services hand out.
      {"account_id", Id}, {"building_id", Id}, {"calendar_id", Id}, {"channel_id", Id},
      {"destination_folder_id", Id}, {"destination_list_id", Id}, {"event_id", Id}, {"file_id", Id},
      {"filter_id", Id}, {"folder_id", Id}, {"issue_key", Id}, {"message_id", Id}, {"page_id", Id},
      {"parent_folder_id", Id}, {"parent_id", Id}, {"project_key", Id}, {"record_id", Id}, {"report_id", Id},
      {"resource_name", Id}, {"script_id", Id}, {"source_list_id", Id}, {"space_key", Id},
      {"spreadsheet_id", Id}, {"task_id", Id}, {"task_list_id", Id}, {"thread_id", Id}, {"thread_ts", Id},
      // One word from a small set, a colour, a date or a time.
      {"background_color", Word}, {"bold", Word}, {"color", Word}, {"date", Word}, {"dimension", Word},
      {"due", Word}, {"end_time", Word}, {"highlight_color", Word}, {"horizontal_alignment", Word},
      {"italic", Word}, {"merge_type", Word}, {"mime_type", Word}, {"number_format", Word},
      {"object_type", Word}, {"priority", Word}, {"scope", Word}, {"send_updates", Word}, {"source", Word},
      {"space_type", Word}, {"start_time", Word}, {"text_color", Word}, {"time_max", Word},
      {"time_min", Word}, {"value_render_option", Word}, {"vertical_alignment", Word}, {"visibility", Word},
      {"wrap_strategy", Word}, {"issue_type", Word},
      // Names, titles and single addresses.
      {"attachment_name", Name}, {"display_name", Name}, {"forward_to", Name}, {"from_address", Name},
      {"job_title", Name}, {"label", Name}, {"label_name", Name}, {"name", Name}, {"new_title", Name},
      {"organization", Name}, {"range_a1", Name}, {"title", Name}, {"to_address", Name},
      {"transition_name", Name},
      // One line of text.
      {"decline_message", Line}, {"location", Line}, {"recurrence", Line}, {"subject", Line},
      {"summary", Line},
      {"destination_dir", Path}, {"local_path", Path},
      {"url", Url},
      {"cql", Query}, {"find_text", Query}, {"jql", Query}, {"query", Query}, {"search_term", Query},
      // Several addresses, names or paths.
      {"add_label_names", List}, {"attachments", List}, {"attendees", List}, {"bcc", List}, {"cc", List},
      {"emails", List}, {"object_types", List}, {"participant", List}, {"participants", List},
      {"phones", List}, {"rooms", List}, {"sheet_titles", List}, {"to", List},
      // Content: as long as a request.
      {"body", Body}, {"body_markdown", Body}, {"comment", Body}, {"content", Body}, {"content_base64", Body},
      {"custom_fields", Body}, {"description", Body}, {"files", Body}, {"markdown", Body}, {"notes", Body},
      {"replace_markdown", Body}, {"text", Body}, {"values", Body},
  };
  const auto found = kinds.find(name);
  if (found == kinds.end()) return std::nullopt;
  return found->second;
}

ToolParam make_param(std::string name, std::string annotation, bool required, json default_value,
                     std::string description) {
  ToolParam param;
  // The name and the annotation are read here before the lines below move them away; looking up
  // the kind later would search with a moved-from string.
  if (annotation == "str") param.text_kind = declared_text_kind(name);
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
  // Looks in the filled-in defaults first, then in the arguments as received. bind stores a
  // default only when the argument was absent or null, so a default wins over an explicit null and
  // never hides a value that was given.
  const std::string key(name);
  if (const auto found = args.find(key); found != args.end()) return *found;
  // A name the tool does not declare reads as null even when the caller sent it, which bind lets
  // through for tools that ignore undeclared arguments. When `declared` is null this check is
  // skipped.
  if (declared != nullptr && std::none_of(declared->begin(), declared->end(),
                                          [&key](const ToolParam& param) { return param.name == key; })) {
    return null_json();
  }
  const auto given = call_args.find(key);
  // The reference points into this ToolCall or at the shared null, so it must not be kept after
  // the call is gone.
  return given == call_args.end() ? null_json() : *given;
}

std::string ToolCall::str(std::string_view name) const {
  const json& found = value(name);
  // The type test comes first because get<std::string>() throws on null or another type; such a
  // value reads as empty instead.
  return found.is_string() ? found.get<std::string>() : std::string();
}

std::int64_t ToolCall::integer(std::string_view name) const {
  const json& found = value(name);
  // A floating number is accepted here as well and loses its fraction: 2.7 reads as 2.
  return found.is_number() ? found.get<std::int64_t>() : 0;
}

bool ToolCall::boolean(std::string_view name) const {
  const json& found = value(name);
  return found.is_boolean() && found.get<bool>();
}

ToolParam str_param(std::string name, std::string description) {
  // The null default is a placeholder: bind throws for a missing required argument before it looks
  // at the default.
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

// bind hands each call a pointer to its entry's parameter list. Growing tools_ moves the entries,
// so tools have to be added before calls are running.
void ConnectorFrame::add_tool(DeclaredTool tool, ToolHandler handler) {
  ToolSpec& spec = tool.spec;
  // `reason` belongs to the dispatcher; a table that declares it itself
  // would hand it to the handler.
  spec.params.erase(std::remove_if(spec.params.begin(), spec.params.end(),
                                   [](const ToolParam& param) { return param.name == "reason"; }),
                    spec.params.end());
  // A text parameter built by hand gets its kind as the shorthands give it.
  for (auto& param : spec.params) {
    // A kind already chosen by the declaration is kept; the name is looked up only when there is
    // none.
    if (param.annotation == "str" && !param.text_kind) param.text_kind = declared_text_kind(param.name);
  }
  // Names are not compared with those already in the table; write_guard and call_owned both use
  // the first entry that matches.
  tools_.push_back({std::move(spec), tool.guard, std::move(handler)});
}

std::optional<WriteGuard> ConnectorFrame::write_guard(std::string_view tool) const {
  for (const auto& entry : tools_) {
    if (entry.spec.name == tool) return entry.guard;
  }
  return std::nullopt;
}

std::vector<ToolSpec> ConnectorFrame::tool_specs() const {
  std::vector<ToolSpec> specs;
  specs.reserve(tools_.size());
  for (const auto& entry : tools_) {
    // `reason` is added to a copy, so the stored table stays without it and bind checks the tool's
    // own parameters alone.
    ToolSpec spec = entry.spec;
    spec.params.push_back(reason_param());
    specs.push_back(std::move(spec));
  }
  return specs;
}

DownloadDeliveryConfig ConnectorFrame::delivery_config() const {
  return attributes_.download_config.value_or(DownloadDeliveryConfig{});
}

// Works in two passes. The first goes over the given keys and refuses undeclared ones; the second
// goes over the declared parameters, refuses missing ones, fills in defaults and checks type and
// length. `args` comes by value so that it can be moved into the call instead of copied.
ToolCall ConnectorFrame::bind(const ToolEntry& entry, json args) const {
  // Null counts as no arguments at all, so a tool without required parameters can be called with
  // it; an array or a bare string is refused.
  if (!args.is_null() && !args.is_object()) {
    throw InvalidValueError("The arguments of tool " + quote_text(entry.spec.name) + " must be an object.");
  }
  ToolCall call;
  call.tool = entry.spec.name;
  // This points into the tool table rather than copying the list, so the call is valid only while
  // the entry stays where it is.
  call.declared = &entry.spec.params;
  if (args.is_object()) {
    for (const auto& [key, value] : args.items()) {
      // add_tool took `reason` out of the declared list, so without this skip a strict tool would
      // refuse it as undeclared.
      if (key == "reason") continue;
      const bool declared = std::any_of(entry.spec.params.begin(), entry.spec.params.end(),
                                        [&key = key](const ToolParam& param) { return param.name == key; });
      // Kept in call_args all the same: the gate keys identical calls on
      // the arguments as received.
      if (!declared && !entry.spec.ignores_undeclared_args) {
        throw InvalidValueError("Tool " + quote_text(entry.spec.name) + " has no argument " + quote_text(key) + ".");
      }
    }
    // Erased after the loop, because removing a key while iterating over the object would
    // invalidate the iterator in use.
    args.erase("reason");
    call.call_args = std::move(args);
  }
  for (const auto& param : entry.spec.params) {
    const auto found = call.call_args.find(param.name);
    // An explicit null for an optional parameter counts as not given and takes the default. For a
    // required one it goes on to the type check, where int, float, bool and str all refuse it.
    if (found == call.call_args.end() || (found->is_null() && !param.required)) {
      if (param.required) {
        throw InvalidValueError("Tool " + quote_text(entry.spec.name) + " needs the argument " +
                                quote_text(param.name) + ".");
      }
      // The default goes into args and call_args is left alone: an optional integer with default
      // 10 that was sent as null has 10 in args and null in call_args. A null default is not
      // stored, since value() ends at null anyway.
      if (!param.default_value.is_null()) call.args[param.name] = param.default_value;
      continue;
    }
    if (!has_type(*found, param.annotation)) {
      throw InvalidValueError("Argument " + quote_text(param.name) + " of tool " + quote_text(entry.spec.name) +
                              " must be " + std::string(type_phrase(param.annotation)) + ".");
    }
    // Comes after the type check, so a text parameter's value is known to be a string by the time
    // its length is measured.
    check_text_bound(entry.spec.name, param, *found);
  }
  return call;
}

nlohmann::ordered_json ConnectorFrame::call(const std::string& tool, const json& args) {
  // The caller keeps its arguments, so they are copied here; call_owned then moves that copy
  // through bind.
  return call_owned(tool, args);
}

nlohmann::ordered_json ConnectorFrame::call_owned(const std::string& tool, json args) {
  for (const auto& entry : tools_) {
    if (entry.spec.name != tool) continue;
    // The bound call is a temporary that lives until the handler returns, so a handler must not
    // leave references to it behind.
    return entry.handler(bind(entry, std::move(args)));
  }
  throw InvalidValueError("Unknown " + label_ + " tool: " + quote_text(tool));
}

// Has to run while a caught exception is being handled, as in fetch's catch block:
// std::current_exception() and std::throw_with_nested both take the client's error from there.
// Both branches below throw, which keeps the [[noreturn]] promise.
void ConnectorFrame::fail_fetch(const std::string& text) const {
  if (fetch_failure_prefix_) logger()->error("{}{}", *fetch_failure_prefix_, text);
  // A connection closed early is no fault of the call and may pass on a
  // retry: the assistant hears what happened, not the generic failure.
  if (const auto cut = answer_cut_of(std::current_exception())) {
    // The service's name opens the sentence, so an empty label is replaced by words that still
    // read properly.
    const std::string service = label_.empty() ? std::string("The service") : label_;
    const std::string broke = service + " stopped sending its answer before the end it announced, so ";
    // may_have_acted() decides the advice. If the request may already have changed something,
    // repeating it blindly could make the change twice, so the text asks for a check first;
    // otherwise it suggests a later retry.
    std::throw_with_nested(RefusalError(
        cut->may_have_acted()
            ? broke + "Corvane cannot tell whether the change was made. Check in " + service +
                  " before calling the tool again."
            : broke + "nothing of it was used. Try the call again later."));
  }
  // The outer type is RuntimeError whatever ClientError was, while the original stays reachable
  // through std::rethrow_if_nested.
  std::throw_with_nested(RuntimeError(text));
}

void ConnectorFrame::auto_audit(const std::string& tool, const std::string& tool_name, const std::string& summary,
                                const std::string& sender,
                                std::chrono::system_clock::time_point started_at) const {
  try {
    // One reading serves both the timestamp and the latency, so the two describe the same moment.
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
    // Fractions are kept: a call that began 1500 ms earlier records 1.5. `started_at` should come
    // from start_time(), so that both ends are read from the same clock, including one set by a
    // test.
    entry.latency_seconds = std::chrono::duration<double>(now - started_at).count();
    // bind has removed `reason` from the arguments, so it is taken from current_reason() here.
    entry.claude_reason = current_reason();
    get_audit_logger()->record(std::move(entry));
  } catch (const std::exception& error) {
    // The data was fetched and may be returned; a broken log must not
    // turn a harmless listing into a failure.
    logger()->warn("Audit log write failed: {}", error.what());
  }
}

nlohmann::ordered_json ConnectorFrame::gate(policy::GateRequest request) const {
  // The connector name is overwritten whatever the request holds, but my_email is filled in only
  // when empty, so a handler can set another address for one call.
  request.connector = name_;
  if (request.my_email.empty()) request.my_email = attributes_.my_email;
  return policy::gated_call(std::move(request), gate_runtime_);
}

policy::GateOutcome ConnectorFrame::gate_write(policy::GateRequest request) const {
  // Filled in as in gate; the rest of the request, card_version included, goes on as the handler
  // set it.
  request.connector = name_;
  if (request.my_email.empty()) request.my_email = attributes_.my_email;
  return policy::gated_write(std::move(request), gate_runtime_);
}

}  // namespace corvane::connectors
