// The dispatcher's policy handlers behind the meta-tools: the preflight of a
// planned call, the rule listing, the setup status and the two rule-change
// proposals. The proposals only route: the gate owns validation, the
// person's confirmation and the write; this file decides under which
// session's unattended flag they run and on which threads each step runs.
#include "corvane/mcp/mcp_dispatcher.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane/errors.hpp"
#include "corvane/install/install_commands.hpp"
#include "corvane/platform.hpp"
#include "corvane/policy/auto_accept.hpp"
#include "corvane/policy/catalogue.hpp"
#include "corvane/policy/describe.hpp"
#include "corvane/policy/gate.hpp"
#include "corvane/policy/gate_proposals.hpp"
#include "corvane/policy/registry.hpp"
#include "corvane/logging/standing_notices.hpp"
#include "corvane/mcp/dispatcher_audit.hpp"
#include "corvane/web/http/on_workers.hpp"

namespace corvane::web {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr const char* AUTO_GATE_REASON = "Unconditionally auto-accepted -- never reaches the review gate.";
constexpr const char* PII_GATE_SENTENCE =
    " Read calls also pass through the PII detection gate, which scans actual content and can force a popup "
    "even when a rule matches -- this can't be predicted before the read happens.";

constexpr const char* SETUP_COMPLETE_MESSAGE =
    "Corvane is set up -- at least one connector is authenticated. An empty tool list for a *different* "
    "connector means that one specifically isn't authenticated yet, not that this install needs setting up "
    "from scratch.";
constexpr const char* ORG_NOT_SET_UP_MESSAGE =
    "Corvane is running in organization mode, but no connector is authenticated for this account yet. There is "
    "no local sign-in link here -- organization mode signs in through its own identity provider, so ask the "
    "human to check with their administrator about getting connectors authorized for their account.";
// Whether no service has an app registered yet: every row that is switched
// on and not Telegram (which needs none) waits for the bundle.
bool waits_for_a_bundle(const std::vector<ConnectorStatusRow>& rows) {
  bool any = false;
  for (const auto& row : rows) {
    if (row.name == "telegram" || !row.enabled) continue;
    if (row.blocked_by != "no_org_config") return false;
    any = true;
  }
  return any;
}

// The way to the settings names what this install has: a packaged one the
// companion's desktop entry or icon, a developer build its programs' paths;
// with the settings page off, the command-line sign-in instead. Without a
// bundle, where one goes comes first: no sign-in works before it.
std::string local_not_set_up_message(const DispatcherOptions& options, bool no_bundle) {
  std::string sign_in;
  if (!options.settings_page) {
    sign_in = "sign in to at least one connector (Gmail, Slack, etc.). " +
              settings_page_off_advice(daemon_command(), options.settings_file);
  } else if (is_bundled()) {
    sign_in = "open Corvane's companion app -- the menu-bar icon on macOS, the tray icon on Windows, the Corvane "
              "entry in the applications menu on Linux -- and choose Open Settings, then authenticate at least one "
              "connector (Gmail, Slack, etc.).";
  } else {
    sign_in = "open Corvane's settings from a terminal on this machine, with `" +
              program_command("corvane-companion") + " --action open-settings` (or `" + daemon_command() +
              " --print-sign-in-link`, then the Settings tab of the page it opens), then authenticate at least one "
              "connector (Gmail, Slack, etc.).";
  }
  const std::string way =
      no_bundle ? "set Corvane up first. " + missing_bundle_advice(options.bundle_file, options.settings_page) +
                      " Then " + sign_in
                : sign_in;
  return "Corvane is running, but nothing is authenticated yet -- an empty or partial tool list means \"not set "
         "up\", not \"nothing to do here\". Ask the human to " + way +
         " There is no link for you to hand them: a sign-in link is exactly the credential that governs this "
         "process, so Corvane no longer issues one to it. Corvane-governed tools stay unavailable until they finish.";
}

std::string single_quoted(const std::string& name) { return "'" + name + "'"; }

ordered_json text_or_null(const std::string& text) { return text.empty() ? ordered_json(nullptr) : ordered_json(text); }

// A proposal parameter that must be text: absent or null reads as empty.
std::string text_param(const json& params, const char* name) {
  const auto it = params.find(name);
  if (it == params.end() || it->is_null()) return {};
  if (!it->is_string()) throw WrongTypeError(std::string("The '") + name + "' argument must be text.");
  return it->get<std::string>();
}

// A required proposal parameter; its absence names it the way the endpoint
// reports a missing argument.
std::string required_text_param(const json& params, const char* name) {
  const auto it = params.find(name);
  if (it == params.end() || it->is_null()) throw LookupFailureError(missing_argument_text(name));
  return text_param(params, name);
}

json any_param(const json& params, const char* name) {
  const auto it = params.find(name);
  return it == params.end() ? json(nullptr) : *it;
}

ordered_json policy_rule_row(const policy::PolicyRule& rule) {
  // The alphabetically first connector of the rule's keys.
  std::optional<std::string> connector;
  for (const auto& operation : rule.operations) {
    auto name = policy::connector_of_operation(operation);
    if (!connector || name < *connector) connector = std::move(name);
  }

  ordered_json verbs = ordered_json::array();
  for (const auto verb : policy::rule_verbs(rule)) {
    const auto family = policy::VERB_FAMILY().find(verb);
    ordered_json entry;
    entry["verb"] = std::string(policy::to_string(verb));
    entry["family"] = nullptr;
    if (family != policy::VERB_FAMILY().end()) entry["family"] = std::string(policy::to_string(family->second));
    verbs.push_back(std::move(entry));
  }

  ordered_json conditions = ordered_json::array();
  for (const auto& [name, value] : rule.conditions) {
    conditions.push_back(ordered_json::array({name, ordered_json(value)}));
  }

  auto tools = policy::covered_tools(rule);
  std::sort(tools.begin(), tools.end());

  ordered_json row;
  row["id"] = rule.id;
  row["sentence"] = policy::rule_sentence(rule);
  row["connector"] = connector.value_or("");
  row["scope_type"] = policy::scope_type_of(rule);
  row["value"] = ordered_json(rule.value);
  row["operations"] = ordered_json(std::vector<std::string>(rule.operations.begin(), rule.operations.end()));
  row["verbs"] = std::move(verbs);
  row["conditions"] = std::move(conditions);
  row["covered_tools"] = std::move(tools);
  return row;
}

ordered_json status_row(const ConnectorStatusRow& row) {
  ordered_json out;
  out["name"] = row.name;
  out["enabled"] = row.enabled;
  out["authenticated"] = row.authenticated;
  out["blocked_by"] = row.blocked_by ? ordered_json(*row.blocked_by) : ordered_json(nullptr);
  return out;
}

// Runs a proposal's steps: the check on the workers, the person's answer on
// the popup pool, the write on the workers. The loop awaits the answer, so
// no worker waits for the person however many proposals are open. Reading
// the connectors first makes an org-mode caller's rules live before the
// gate reads them. A cancelled request withdraws the dialog through the
// token and leaves its "cancelled" entry to the workers.
boost::asio::awaitable<policy::PolicyChangeResult> run_proposal(const McpDispatcher& dispatcher, CallContext context,
                                                                std::shared_ptr<policy::ProposalSteps> steps) {
  auto cancel = std::make_shared<policy::CancelToken>();
  const auto popup_pool = policy::popup_executor();
  // Named locals, not temporaries inside co_await: GCC 12 destroys those twice.
  auto prepare = [&dispatcher, steps, cancel] {
    policy::cancel_token_scope cancel_scope(cancel);
    (void)dispatcher.connectors();
    steps->prepare();
  };
  auto ask = [steps, cancel] {
    policy::cancel_token_scope cancel_scope(cancel);
    return steps->ask();
  };
  std::exception_ptr error;
  policy::PolicyChangeResult result;
  try {
    co_await on_workers(dispatcher.workers(), context, std::move(prepare));
    const bool confirmed = co_await on_workers(*popup_pool, context, std::move(ask));
    auto finish = [steps, cancel, confirmed] {
      policy::cancel_token_scope cancel_scope(cancel);
      return steps->finish(confirmed);
    };
    result = co_await on_workers(dispatcher.workers(), context, std::move(finish));
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    if (is_cancellation(error)) {
      const auto state = co_await boost::asio::this_coro::cancellation_state;
      if (state.cancelled() != boost::asio::cancellation_type::none) {
        cancel->cancel();
        dispatcher.workers().post([steps, context] {
          call_context_scope scope(context);
          steps->abandon();
        });
      }
    }
    std::rethrow_exception(error);
  }
  co_return result;
}

}  // namespace

std::string missing_argument_text(std::string_view name) {
  return "The '" + std::string(name) + "' argument is required and was not given.";
}

ordered_json McpDispatcher::check_policy(const std::string& connector, const std::string& tool, const json& args,
                                         const std::string& reason) {
  const auto map = connectors();
  if (!map || !map->contains(connector)) throw InvalidValueError("Unknown connector: " + single_quoted(connector));
  // Whether the tool belongs to that connector is deliberately not checked:
  // the answer depends on the tool's gate and operation key only.
  const auto gate = policy::gate_of(tool);
  if (!gate) throw InvalidValueError("Unknown tool: " + single_quoted(tool));

  ordered_json result;
  result["gate"] = std::string(policy::to_string(*gate));
  std::string verdict;
  std::string matched_rule;
  if (*gate == policy::Gate::Auto) {
    verdict = "auto_accept";
    result["verdict"] = verdict;
    result["matched_rule"] = nullptr;
    result["matched_rule_id"] = nullptr;
    result["reason"] = AUTO_GATE_REASON;
    result["pii_gate_may_apply"] = false;
  } else {
    const auto operation = policy::operation_of(tool).value_or(connector + "." + tool);
    auto preflight = policy::preflight_auto_accept(operation, args, map->at(connector)->my_email(), tool);
    const bool review = *gate == policy::Gate::Review;
    if (review) preflight.reason += PII_GATE_SENTENCE;
    verdict = preflight.verdict;
    matched_rule = preflight.matched_rule;
    result["verdict"] = preflight.verdict;
    result["matched_rule"] = text_or_null(preflight.matched_rule);
    result["matched_rule_id"] = text_or_null(preflight.matched_rule_id);
    result["reason"] = preflight.reason;
    result["pii_gate_may_apply"] = review;
  }

  record_meta_audit("policy_check", "Preflight check: verdict=" + single_quoted(verdict), reason,
                    "Audit log write failed for policy check", connector, tool, matched_rule);
  return result;
}

ordered_json McpDispatcher::list_policy(const std::string& reason) {
  // In org mode the first read builds the caller's connector set, which
  // loads their settings and makes their rules live.
  (void)connectors();

  std::vector<ordered_json> rows;
  for (const auto& rule : policy::get_policy_v2_rules()) rows.push_back(policy_rule_row(rule));
  std::stable_sort(rows.begin(), rows.end(), [](const ordered_json& a, const ordered_json& b) {
    return a["sentence"].get_ref<const std::string&>() < b["sentence"].get_ref<const std::string&>();
  });

  ordered_json groups = ordered_json::array();
  for (const auto& entry : policy::scope_catalogue()) groups.push_back(policy::catalogue_entry_to_dict(entry));

  ordered_json result;
  result["rules"] = std::move(rows);
  result["scope_groups"] = std::move(groups);
  record_meta_audit("policy_listed", "Listed current policy rules", reason, "Audit log write failed for list_policy");
  return result;
}

ordered_json McpDispatcher::status(const std::string& reason) {
  std::vector<ConnectorStatusRow> rows;
  if (connectors_state_provider_) {
    rows = connectors_state_provider_();
  } else if (const auto map = connectors()) {
    for (const auto& [name, connector] : *map) rows.push_back({name, true, true, std::nullopt});
  }
  const bool complete =
      std::any_of(rows.begin(), rows.end(), [](const ConnectorStatusRow& row) { return row.authenticated; });

  ordered_json result;
  result["mode"] = options_.mode;
  result["setup_complete"] = complete;
  result["connectors"] = ordered_json::array();
  for (const auto& row : rows) result["connectors"].push_back(status_row(row));
  if (complete) {
    result["next_step"] = nullptr;
    result["message"] = SETUP_COMPLETE_MESSAGE;
  } else if (options_.mode == "org") {
    result["next_step"] = "contact_your_administrator";
    result["sign_in_url"] = nullptr;
    result["message"] = ORG_NOT_SET_UP_MESSAGE;
  } else {
    result["next_step"] = "open_corvane_companion";
    result["sign_in_url"] = nullptr;
    result["message"] = local_not_set_up_message(options_, waits_for_a_bundle(rows));
  }
  // What the person must hear although every call is served: relayed with
  // the message.
  const Principal& caller = current_principal();
  const auto notices = standing_notices(caller.id, caller.id == LOCAL_PRINCIPAL_ID);
  if (!notices.empty()) {
    std::string message = result["message"].get<std::string>();
    for (const auto& notice : notices) message += " " + notice;
    result["message"] = std::move(message);
    result["warnings"] = notices;
  }

  record_meta_audit("status_checked", "Checked Corvane setup status", reason, "Audit log write failed for status");
  return result;
}

boost::asio::awaitable<ordered_json> McpDispatcher::propose_policy_change(CallContext context, std::string session_key,
                                                                          json params) {
  policy::PolicyChangeRequest request;
  request.operation = required_text_param(params, "operation");
  request.reason = text_param(params, "reason");
  request.rule_id = text_param(params, "rule_id");
  request.group = text_param(params, "group");
  request.value = any_param(params, "value");
  if (auto verbs = any_param(params, "verbs"); !verbs.is_null()) request.verbs = std::move(verbs);

  // The session's own mode decides: a proposal from an unattended session is
  // refused by the gate without a dialog.
  context.unattended = is_session_unattended(session_key);
  auto steps = policy::ProposalSteps::policy_change(std::move(request));
  const auto result = co_await run_proposal(*this, std::move(context), std::move(steps));

  ordered_json out;
  out["confirmed"] = result.confirmed;
  out["changed"] = result.changed;
  out["description"] = result.description;
  out["rule_ids"] = result.rule_ids;
  co_return out;
}

boost::asio::awaitable<ordered_json> McpDispatcher::propose_rule_change(CallContext context, std::string session_key,
                                                                        json params) {
  policy::RuleChangeRequest request;
  request.target = required_text_param(params, "target");
  request.operation = required_text_param(params, "operation");
  request.reason = text_param(params, "reason");
  request.operation_key = text_param(params, "operation_key");
  request.rule_name = text_param(params, "rule_name");
  request.connector = text_param(params, "connector");
  request.config_key = text_param(params, "config_key");
  request.resource_id = text_param(params, "resource_id");
  request.value = any_param(params, "value");
  request.old_value = any_param(params, "old_value");
  request.capabilities = any_param(params, "capabilities");
  // "name" and "tab" are accepted and ignored by the gate.

  context.unattended = is_session_unattended(session_key);
  auto steps = policy::ProposalSteps::rule_change(std::move(request));
  const auto result = co_await run_proposal(*this, std::move(context), std::move(steps));

  ordered_json out;
  out["confirmed"] = result.confirmed;
  out["changed"] = result.changed;
  out["description"] = result.description;
  co_return out;
}

}  // namespace corvane::web
