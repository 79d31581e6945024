// The call frame every service connector shares: the tool table and its
// dispatch (argument binding, defaults, the `reason` parameter), the fetch
// step that turns a client's error into a plain runtime error, the
// self-audit of tools that need no approval, the gate call, and the
// attributes the daemon's builder sets. A connector adds its tools and
// handlers; it never parses arguments or words audit entries itself.
//
// A call is ordinary blocking code: the dispatcher already runs it on a
// worker thread under the caller's call context, so fetch runs the client
// operation inline and only maps its failure.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "corvane/clock.hpp"
#include "corvane/connector_model/connector.hpp"
#include "corvane/connectors/tool_declaration.hpp"
#include "corvane/errors.hpp"
#include "corvane/org/org_mode.hpp"
#include "corvane/policy/gate.hpp"
#include "corvane/text/quoted_text.hpp"

namespace corvane::connectors {

// What the daemon's builder sets right after construction, before the
// connector is published; nothing else writes them.
struct ConnectorAttributes {
  std::string my_email;
  std::string download_mode = "local";  // "local" or "org"
  std::optional<DownloadDeliveryConfig> download_config;
  std::string download_base_url;  // org issuer URL without trailing "/"
};

// One bound tool call as a handler sees it.
struct ToolCall {
  std::string tool;
  // The defaults of declared parameters not given (or given as null); a
  // given value is read from call_args, so a call holds its arguments once.
  nlohmann::json args = nlohmann::json::object();
  // The arguments exactly as `call` received them, less `reason`: the gate's
  // call_args.
  nlohmann::json call_args = nlohmann::json::object();
  // The tool's declared parameters; value() reads no other name.
  const std::vector<ToolParam>* declared = nullptr;

  // Typed reads of a bound argument. Dispatch has already checked the JSON
  // type against the declaration; an absent optional without default reads
  // as empty, 0 or false.
  std::string str(std::string_view name) const;
  std::int64_t integer(std::string_view name) const;
  bool boolean(std::string_view name) const;
  // The raw value (null when absent), for handlers that convert themselves.
  const nlohmann::json& value(std::string_view name) const;
};

// Returns what the assistant receives, its keys in the records' order.
using ToolHandler = std::function<nlohmann::ordered_json(const ToolCall&)>;

// Parameter shorthands for tool tables. A text parameter takes the kind
// its name is declared with (every tool's argument of one name carries the
// same kind of value); see declared_text_kind in the .cpp.
ToolParam str_param(std::string name, std::string description = {});
ToolParam opt_str_param(std::string name, std::string default_value = {}, std::string description = {});
ToolParam opt_int_param(std::string name, std::int64_t default_value, std::string description = {});
ToolParam opt_bool_param(std::string name, bool default_value, std::string description = {});


class ConnectorFrame : public Connector {
 public:
  // `label` names the service in texts ("Gmail"); `fetch_failure_prefix` is
  // the log line's text before the client's error ("Gmail fetch failed: "),
  // none for a connector that logs nothing there.
  ConnectorFrame(std::string name, std::string label,
                 std::optional<std::string> fetch_failure_prefix);

  // Connector
  std::string name() const override { return name_; }
  // A fresh list in table order, each tool ending with `reason`.
  std::vector<ToolSpec> tool_specs() const override;
  std::string my_email() const override { return attributes_.my_email; }
  // Binds the arguments and runs the handler. Throws InvalidValueError
  // "Unknown <Label> tool: <quoted tool>" for a tool not in the table, and
  // InvalidValueError naming the argument for an undeclared (unless the
  // tool's spec ignores those), missing or mistyped one, or a text longer
  // than its parameter's kind allows (check_text_bound), before the handler
  // runs.
  nlohmann::ordered_json call(const std::string& tool, const nlohmann::json& args) override;
  nlohmann::ordered_json call_owned(const std::string& tool, nlohmann::json args) override;

  const std::string& label() const { return label_; }
  // How a declared write stays on what its card showed; none for a read
  // or a tool not in the table.
  std::optional<WriteGuard> write_guard(std::string_view tool) const;
  const ConnectorAttributes& attributes() const { return attributes_; }
  void set_attributes(ConnectorAttributes attributes) { attributes_ = std::move(attributes); }
  // The delivery settings in force: the builder's, else the defaults.
  DownloadDeliveryConfig delivery_config() const;
  bool org_delivery() const { return attributes_.download_mode == "org"; }

  // Tests: the clock that stamps self-audits, and the gate's runtime.
  void set_clock(std::shared_ptr<const Clock> clock) { clock_ = std::move(clock); }
  void set_gate_runtime(policy::GateRuntime runtime) { gate_runtime_ = std::move(runtime); }

 protected:
  // Appends a tool as read_tool or write_tool declared it; its params
  // without `reason`, which the frame adds.
  void add_tool(DeclaredTool tool, ToolHandler handler);

  // Runs one blocking client operation. A ClientError is logged with the
  // fetch-failure prefix and rethrown as a plain RuntimeError with the
  // client's text (nested), or, when the service ended its answer before
  // the length it announced, as a RefusalError saying so; any other
  // exception passes unchanged.
  template <class ClientError, class Op>
  std::invoke_result_t<Op&> fetch(Op op) {
    try {
      return op();
    } catch (const ClientError& error) {
      fail_fetch(error.what());
    }
  }

  // The handler's start time, for auto_audit.
  std::chrono::system_clock::time_point start_time() const { return clock_->now(); }

  // Records the "auto_accepted" entry (rule "auto") of a tool that needed no
  // approval. A failed write is logged as a warning and dropped.
  void auto_audit(const std::string& tool, const std::string& tool_name, const std::string& summary,
                  const std::string& sender, std::chrono::system_clock::time_point started_at) const;

  // gated_call with `connector` and `my_email` filled in from this
  // connector; returns the released value or the pending result.
  nlohmann::ordered_json gate(policy::GateRequest request) const;
  // A write's gate call, with request.card_version set to what the write
  // acts on as read for the card. Once released, the outcome's version is
  // the one the deciding card showed (a repeated call's own read may be
  // newer): the write goes against it, so a change made while the card
  // waited is refused. A pending value is returned unchanged.
  policy::GateOutcome gate_write(policy::GateRequest request) const;

  const std::shared_ptr<const Clock>& clock() const { return clock_; }

 private:
  struct ToolEntry {
    ToolSpec spec;
    std::optional<WriteGuard> guard;
    ToolHandler handler;
  };

  // Called inside the client error's handler; rethrows it nested.
  [[noreturn]] void fail_fetch(const std::string& text) const;
  ToolCall bind(const ToolEntry& entry, nlohmann::json args) const;

  std::string name_;
  std::string label_;
  std::optional<std::string> fetch_failure_prefix_;
  std::vector<ToolEntry> tools_;
  ConnectorAttributes attributes_;
  std::shared_ptr<const Clock> clock_;
  policy::GateRuntime gate_runtime_;
};

using ::corvane::with_thousands;

}  // namespace corvane::connectors
