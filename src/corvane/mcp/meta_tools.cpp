// The nine meta-tools: their fixed list entries (names, schemas, hints and
// the descriptions an assistant reads cold) and the dispatch of a call's
// arguments to the dispatcher's handlers. Results are computed there; this
// file only reads arguments and decides which thread a handler runs on.
#include "corvane/mcp/meta_tools.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <map>
#include <utility>

#include "corvane/errors.hpp"
#include "corvane/mcp/mcp_dispatcher.hpp"
#include "corvane/text/quoted_text.hpp"
#include "corvane/web/http/on_workers.hpp"

namespace corvane::web {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Used only when a call leaves `timeout_seconds` out; an explicit null does not select it.
constexpr int DEFAULT_AWAIT_TIMEOUT_SECONDS = 30;

// --- Schemas ------------------------------------------------------------------------

ordered_json typed(const char* type, const char* description) {
  ordered_json property;
  property["type"] = type;
  property["description"] = description;
  return property;
}

// The enum tells the client which values to send. Nothing in this file compares a call's value
// with it: the proposal tools hand their arguments to the dispatcher as they came.
ordered_json one_of(std::initializer_list<const char*> values, const char* description) {
  ordered_json property = typed("string", description);
  property["enum"] = ordered_json::array();
  for (const char* value : values) property["enum"].push_back(value);
  return property;
}

// The schema sets no minimum length. Where an empty list makes no sense the reader has to refuse
// it, as approval_ids does.
ordered_json text_list(const char* description) {
  ordered_json property = typed("array", description);
  property["items"] = {{"type", "string"}};
  return property;
}

// Leaving "type" out is what admits any JSON value, which an older rule's `value` needs because
// its shape depends on the rule.
ordered_json any_value(const char* description) { return {{"description", description}}; }

ordered_json reason_property() {
  return typed("string",
               "One sentence: why you are calling this tool now. Self-reported and recorded in the audit log.");
}

// "required" is written even when it is empty, unlike in tool_input_schema. The names are not
// matched against `properties`, so a misspelt one would be published as a requirement that no
// property describes.
ordered_json object_schema(ordered_json properties, std::initializer_list<const char*> required) {
  ordered_json schema;
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = ordered_json::array();
  for (const char* name : required) schema["required"].push_back(name);
  return schema;
}

// For tools that take nothing but a reason. The schema calls it required, yet the handlers read it
// through text_argument without that demand, so a call lacking it still runs, with an empty
// reason.
ordered_json reason_only_schema() {
  ordered_json properties;
  properties["reason"] = reason_property();
  return object_schema(std::move(properties), {"reason"});
}

constexpr const char* OPERATION_ADD_UPDATE_REMOVE = "What to do: \"add\", \"update\" or \"remove\".";

// The values of a MetaTool are given by position, here and in the functions below, so the three
// closing booleans must follow its own member order; swapping two would compile and publish wrong
// hints.
MetaTool check_policy_tool() {
  ordered_json properties;
  properties["connector"] = typed("string", "The connector of the planned call, e.g. \"gmail\".");
  properties["tool"] = typed("string", "The exact tool name of the planned call.");
  properties["reason"] = reason_property();
  // Not in the required list: call_arguments turns a missing `args` into an empty object, so
  // leaving it out asks about the call without arguments.
  properties["args"] = typed("object", "The exact arguments you plan to pass; omit for none.");
  return {"corvane_check_policy",
          "Ask, before a gated call, whether that exact call (same connector, tool and arguments) would be accepted "
          "by an auto-accept rule or needs a person to approve it. Returns `gate`, `verdict`, `matched_rule`, "
          "`matched_rule_id`, `reason` and `pii_gate_may_apply`. Verdicts: \"auto_accept\" means the real call will "
          "pass unchanged; \"requires_review\" means no rule can match, so a person must decide; \"unknown\" means "
          "the answer depends on content that cannot be seen in advance. `matched_rule_id` is set only for "
          "\"auto_accept\"; it is the `id` that corvane_list_policy lists and that corvane_propose_policy_change "
          "accepts as `rule_id`. For read tools `pii_gate_may_apply` is always true, because the personal-data scan "
          "of the real content can still force an approval card. This makes no outside call, shows no card and has "
          "no side effect, so call it freely; it is most useful before and during a scheduled or unattended Cowork "
          "run.",
          object_schema(std::move(properties), {"connector", "tool", "reason"}),
          true, false, true};
}

// The older name has a handler of its own, list_rules, next to list_policy. The description
// promises identical results, so a change to one handler's output has to be matched in the other.
MetaTool list_auto_accept_rules_tool() {
  return {"corvane_list_auto_accept_rules",
          "Deprecated: use corvane_list_policy, which returns exactly the same result; this name is kept for one "
          "minor release. Older configurations split auto-accept into rules (an operation key with a rule name and "
          "value) and grants (one resource with the capabilities allowed on it); both now live in one list of "
          "rules, returned here as `rules` together with the scope catalogue `scope_groups`. List before proposing "
          "a change. Read-only: no card is shown. Give a `reason`: it is recorded, because this discloses the whole "
          "rule set.",
          reason_only_schema(), true, false, true};
}

// One flat schema serves both targets. Which fields belong to "rule" and which to "grant" is told
// only in the texts, so no more than the three fields common to both can be marked as required.
MetaTool propose_rule_change_tool() {
  ordered_json properties;
  properties["target"] = one_of({"rule", "grant"}, "What to change: a named \"rule\" or a resource \"grant\".");
  properties["operation"] = one_of({"add", "update", "remove"}, OPERATION_ADD_UPDATE_REMOVE);
  properties["reason"] = reason_property();
  properties["operation_key"] = typed("string", "For a rule: the operation key, e.g. \"gmail.read_message\".");
  properties["rule_name"] = typed("string", "For a rule: the rule name.");
  properties["value"] = any_value("For a rule: the rule's value.");
  properties["old_value"] = any_value("For a rule update: the value being replaced.");
  properties["connector"] = typed("string", "For a grant: the connector, e.g. \"drive\".");
  properties["config_key"] = typed("string", "For a grant: the kind of resource granted.");
  properties["resource_id"] = typed("string", "For a grant: the resource's id.");
  properties["name"] = typed("string", "For a grant: the resource's display name (optional).");
  properties["tab"] = typed("string", "For a grant: the tab within the resource (optional).");
  ordered_json capabilities = typed("object", "For a grant: each capability mapped to true (allow) or false.");
  // Capability names are free, but each must map to a boolean: {"read": true, "write": false} fits
  // this schema, {"read": "yes"} does not.
  capabilities["additionalProperties"] = {{"type", "boolean"}};
  properties["capabilities"] = std::move(capabilities);
  return {"corvane_propose_auto_accept_rule_change",
          "Deprecated: use corvane_propose_policy_change. Proposes adding, updating or removing an auto-accept "
          "entry in the older shapes: with `target` \"rule\", give `operation_key`, `rule_name`, `value` and, for "
          "an update, `old_value`; with `target` \"grant\", give `connector`, `config_key`, `resource_id`, "
          "optionally `name` and `tab`, and `capabilities` as a map of capability to true or false. A person "
          "always confirms the change in a dialog, even for an entry that already exists; if they decline, or this "
          "connection is in an unattended session, the call fails. Call corvane_list_policy first: unknown rule "
          "names are rejected before any dialog. Returns `confirmed`, `changed` and `description`.",
          object_schema(std::move(properties), {"target", "operation", "reason"}),
          false, false, true};
}

// The two ids a policy proposal needs come from this result: a rule's `id` is passed as `rule_id`,
// a scope group's `id` as `group`. Renaming either field means changing the proposal tool's texts
// too.
MetaTool list_policy_tool() {
  return {"corvane_list_policy",
          "Lists every auto-accept rule (what lets a call pass without a person) and the scope catalogue that "
          "proposals are checked against. Each rule has `id`, `sentence` (a plain description), `connector`, "
          "`scope_type`, `value`, `operations` (for information only), `verbs` as pairs of verb and family (the "
          "families are \"read\", \"write\", \"send\" and \"destructive\"), `conditions` and `covered_tools`. "
          "`scope_groups` gives each group's `id`, the `verbs` it can govern and whether it `needs_value`. Call "
          "this before proposing a change. Read-only: no card is shown. Give a `reason`: it is recorded, because "
          "this discloses the whole rule set.",
          reason_only_schema(), true, false, true};
}

// Only `operation` and `reason` can be required, because the rest depends on the operation: "add"
// needs no `rule_id`, and "remove" needs nothing but that.
MetaTool propose_policy_change_tool() {
  ordered_json properties;
  properties["operation"] = one_of({"add", "update", "remove"}, OPERATION_ADD_UPDATE_REMOVE);
  properties["reason"] = reason_property();
  properties["rule_id"] = typed("string", "For update and remove: the `id` from corvane_list_policy.");
  properties["group"] = typed("string", "For add and update: a scope group `id` from `scope_groups`.");
  // A list of texts here, while the older proposal tool takes any JSON under the same name. Size
  // limits go by argument name alone, so both share the List bound in meta_argument_kind.
  properties["value"] = text_list("For add and update: the scope's values; omit for a group without a value.");
  properties["verbs"] = text_list("For add and update: the verbs the rule allows; at least one.");
  return {"corvane_propose_policy_change",
          "Proposes one auto-accept rule change; a rule is a scope plus the verbs it allows. \"add\" and \"update\" "
          "take `group` (from corvane_list_policy's `scope_groups`), `value` (omit it for a scope without a value) "
          "and a non-empty `verbs`; \"update\" also takes the `rule_id` it replaces (that rule is removed, then the "
          "new one added); \"remove\" takes only `rule_id`. A person always confirms the change in a dialog; if "
          "they decline, or this connection is in an unattended session, the call fails. A verb the group cannot "
          "govern is rejected before any dialog. Returns `confirmed`, `changed` (false when nothing on disk "
          "differed), `description` and `rule_ids`.",
          object_schema(std::move(properties), {"operation", "reason"}),
          false, false, true};
}

// Not marked read-only although it touches no rule: it changes how later gated calls of the same
// session are treated. call_meta_tool passes the session key along so that the mark lands on the
// right session.
MetaTool begin_unattended_session_tool() {
  return {"corvane_begin_unattended_session",
          "Declares this connection an unattended or scheduled Cowork run (for example a Routine firing on a "
          "schedule) for the rest of the connection: from then on every gated call that no auto-accept rule "
          "covers is denied at once instead of waiting for a person who is not there. It changes nothing about "
          "what is accepted. Fails when an administrator has not enabled unattended sessions. Never use it in an "
          "interactive conversation. Give a `reason`: it is recorded. Returns {\"unattended\": true}.",
          reason_only_schema(), false, false, true};
}

MetaTool end_unattended_session_tool() {
  return {"corvane_end_unattended_session",
          "Clears the unattended mark set by corvane_begin_unattended_session, so gated calls on this connection "
          "wait for a person again. The mark also clears by itself when the connection closes. Returns "
          "{\"unattended\": false}.",
          reason_only_schema(), false, false, true};
}

// The one meta-tool whose schema has no `reason`. If a client sends one anyway, its size is
// checked, but call_meta_tool passes only the ids and the time-out to the dispatcher.
MetaTool await_approval_tool() {
  ordered_json properties;
  properties["approval_ids"] = text_list("The `approval_id` of every outstanding pending result.");
  // Declared an integer for the client's sake; the value is handed on as raw JSON, so judging its
  // type and range is left to await_approval.
  properties["timeout_seconds"] =
      typed("integer", "How long to wait at most; keep it below your client's tool time-out. Capped by the server.");
  return {"corvane_await_approval",
          "Waits for pending approvals and reports their status only, never their content. Pass every "
          "outstanding `approval_id` in one call: that is the expected use, so the person can decide the whole "
          "batch in one pass through the pending result's `binder_url`. Before the first call the person must "
          "have been told: relay the pending result's message and link. Keep `timeout_seconds` below your "
          "client's own tool time-out; the server caps it. Returns a mapping from each id to its status as soon "
          "as any status changes, or at the time-out: \"pending\": schedule a follow-up if your environment can, "
          "else call again; \"approved\": repeat the gated call with the same arguments to receive the data (this "
          "tool never returns it); \"denied\": repeating will not help; \"expired\": repeating the call starts a "
          "new approval; \"unknown\": not an approval this connection can see.",
          object_schema(std::move(properties), {"approval_ids"}),
          true, false, true};
}

MetaTool status_tool() {
  return {"corvane_status",
          "Tells whether this Corvane install is set up. Call it before the first governed action of a "
          "conversation, or when a connector seems missing: an empty or partial tool list means unauthenticated "
          "connectors, not that there is nothing to do. Returns `mode` (\"local\" or \"org\"), `setup_complete`, "
          "`connectors` (rows whose `blocked_by` is null once authenticated or when a person disabled the "
          "connector, else \"no_org_config\", \"no_app_credentials\" (Telegram), \"not_authenticated\" or a short "
          "reason), `next_step`, a `message` "
          "to relay to the person unchanged, and `sign_in_url`, always null because no tool issues a sign-in "
          "credential. When not set up, `next_step` is \"open_corvane_companion\" in local mode and "
          "\"contact_your_administrator\" in organization mode. No outside call and no side effect besides its "
          "audit entry.",
          reason_only_schema(), true, false, true};
}

// --- Arguments ----------------------------------------------------------------------

// A text argument: absent or null reads as empty, or as missing when required.
std::string text_argument(const json& args, const char* name, bool required = false) {
  const auto it = args.find(name);
  if (it == args.end() || it->is_null()) {
    // Only an absent or null argument counts as missing. An empty text is returned as it is, even
    // when the argument is required: {"connector": ""} gives "".
    if (required) throw LookupFailureError(missing_argument_text(name));
    return {};
  }
  // Nothing is converted: 5 is refused, not read as "5".
  if (!it->is_string()) throw WrongTypeError(std::string("The '") + name + "' argument must be text.");
  return it->get<std::string>();
}

json call_arguments(const json& args) {
  const auto it = args.find("args");
  // The emptiness test comes before the type test, so an empty list is taken as no arguments too.
  // An empty text is not "empty" to the JSON library and falls through to the error: [] gives {},
  // while "" and [1] throw.
  if (it == args.end() || it->is_null() || it->empty()) return json::object();
  if (!it->is_object()) throw WrongTypeError("The 'args' argument must be an object.");
  return *it;
}

// Waiting on no approval answers nothing the assistant could act on (an
// empty mapping reads as "nothing pending"): the call says what it lacks.
std::vector<std::string> approval_ids(const json& args) {
  std::vector<std::string> ids;
  const auto it = args.find("approval_ids");
  if (it != args.end() && !it->is_null()) {
    if (!it->is_array()) throw WrongTypeError("The 'approval_ids' argument must be a list of approval ids.");
    for (const auto& id : *it) {
      // An id that is not text is kept in its JSON form, so 42 is looked up as "42" and null as
      // "null". The replace handler keeps malformed UTF-8 inside such a value from throwing here.
      ids.push_back(id.is_string() ? id.get<std::string>() : id.dump(-1, ' ', false, json::error_handler_t::replace));
    }
  }
  // An absent argument, a null and an empty list all end up here, so the three fail with the same
  // message.
  if (ids.empty()) {
    throw LookupFailureError("The 'approval_ids' argument lists no approval: pass the approval_id of every "
                             "outstanding pending result.");
  }
  return ids;
}

// The handlers that read settings and write the audit log, bound to their
// arguments, to run on a worker; empty for the other tools. Built outside
// the coroutine: GCC 12 mishandles lambda temporaries inside co_await.
std::function<ordered_json()> blocking_handler(McpDispatcher& dispatcher, const std::string& tool, const json& args) {
  // Arguments are read while the job is being built, not when it runs, so a missing or mistyped
  // one throws in the caller before a worker is taken.
  if (tool == "corvane_check_policy") {
    auto connector = text_argument(args, "connector", true);
    auto name = text_argument(args, "tool", true);
    auto call_args = call_arguments(args);
    auto reason = text_argument(args, "reason");
    // The texts and the JSON are captured by value, so the job does not depend on the caller's
    // `args`. The dispatcher is captured by reference and must outlive the job.
    return [&dispatcher, connector, name, call_args, reason] {
      return dispatcher.check_policy(connector, name, call_args, reason);
    };
  }
  if (tool == "corvane_list_auto_accept_rules") {
    return [&dispatcher, reason = text_argument(args, "reason")] { return dispatcher.list_rules(reason); };
  }
  if (tool == "corvane_list_policy") {
    return [&dispatcher, reason = text_argument(args, "reason")] { return dispatcher.list_policy(reason); };
  }
  if (tool == "corvane_status") {
    return [&dispatcher, reason = text_argument(args, "reason")] { return dispatcher.status(reason); };
  }
  // An empty function tests as false, which is how call_meta_tool learns that the tool is handled
  // elsewhere. A new tool that must run on a worker needs a branch above this line.
  return {};
}

}  // namespace

// The kind depends on the argument's name alone, whichever tool it belongs to, so two tools using
// one name share one limit. An argument added to a schema above needs an entry here, or
// check_meta_tool_arguments holds it to the Name limit.
std::optional<TextKind> meta_argument_kind(std::string_view name) {
  // Built once, on the first call. The keys are views of string literals, which live as long as
  // the program, so the map owns no text.
  static const std::map<std::string_view, TextKind, std::less<>> kinds = {
      {"reason", TextKind::Line},       {"connector", TextKind::Word},     {"tool", TextKind::Name},
      {"args", TextKind::Body},         {"target", TextKind::Word},        {"operation", TextKind::Word},
      {"operation_key", TextKind::Name}, {"rule_name", TextKind::Name},    {"value", TextKind::List},
      {"old_value", TextKind::List},    {"config_key", TextKind::Word},    {"resource_id", TextKind::Id},
      {"name", TextKind::Name},         {"tab", TextKind::Name},           {"capabilities", TextKind::List},
      {"rule_id", TextKind::Id},        {"group", TextKind::Name},         {"verbs", TextKind::List},
      {"approval_ids", TextKind::List}, {"timeout_seconds", TextKind::Word},
  };
  const auto found = kinds.find(name);
  if (found == kinds.end()) return std::nullopt;
  return found->second;
}

void check_meta_tool_arguments(const std::string& tool, const json& args) {
  // Anything but an object has no named arguments to measure. call_meta_tool refuses such a value
  // itself before it gets here.
  if (!args.is_object()) return;
  for (const auto& [name, value] : args.items()) {
    // A name that no tool declares is not refused, only held to the Name limit, so a stray
    // argument cannot carry a text of any length.
    const TextKind kind = meta_argument_kind(name).value_or(TextKind::Name);
    // A text by its bytes; anything else by its JSON text, which bounds
    // every text within it as well.
    const std::size_t size = value.is_string() ? value.get_ref<const std::string&>().size()
                                               : value.dump(-1, ' ', false, json::error_handler_t::replace).size();
    // The limit itself is still allowed. The number 30 counts as 2 bytes and {"a":"b"} as 9, since
    // quotes, braces and the colon are part of the JSON text.
    if (size <= max_text_bytes(kind)) continue;
    // The message gives the argument's name and size but not its value, so an oversized text is
    // not echoed back.
    throw InvalidValueError(fmt::format("Argument {} of tool {} holds {} bytes, more than {} ever holds ({}).",
                                        quote_text(name), quote_text(tool), size, text_kind_phrase(kind),
                                        max_text_bytes(kind)));
  }
}

// Yields the same four keys as to_mcp_tool does for a connector's tool, so ToolListCache can
// append both sorts to one array.
ordered_json MetaTool::to_mcp_tool() const {
  ordered_json tool;
  tool["name"] = name;
  tool["description"] = description;
  tool["inputSchema"] = input_schema;
  tool["annotations"] = {
      {"readOnlyHint", read_only_hint}, {"destructiveHint", destructive_hint}, {"idempotentHint", idempotent_hint}};
  return tool;
}

// Built once and then shared, in the order the client sees. A tool added here also needs a branch
// in blocking_handler or call_meta_tool; without one it would be listed and recognised by
// is_meta_tool, yet calling it would end in "Unknown tool".
const std::vector<MetaTool>& META_TOOLS() {
  static const std::vector<MetaTool> tools = {
      check_policy_tool(),
      list_auto_accept_rules_tool(),
      propose_rule_change_tool(),
      list_policy_tool(),
      propose_policy_change_tool(),
      begin_unattended_session_tool(),
      end_unattended_session_tool(),
      await_approval_tool(),
      status_tool(),
  };
  return tools;
}

const std::set<std::string, std::less<>>& META_TOOL_NAMES() {
  // Derived from META_TOOLS, so the names cannot drift from the published list. The lambda runs on
  // the first call only.
  static const std::set<std::string, std::less<>> names = [] {
    std::set<std::string, std::less<>> out;
    for (const auto& tool : META_TOOLS()) out.insert(tool.name);
    return out;
  }();
  return names;
}

// The set's transparent comparison lets the view be looked up without building a string first.
bool is_meta_tool(std::string_view name) { return META_TOOL_NAMES().contains(name); }

// Everything but the dispatcher is taken by value, because the coroutine's frame must own it
// across suspensions; the dispatcher must outlive the call. Shape and size checks come first, so
// an oversized argument is refused before any handler sees it.
boost::asio::awaitable<ordered_json> call_meta_tool(McpDispatcher& dispatcher, CallContext context,
                                                   std::string session_key, std::string tool, json args) {
  // A call without arguments may arrive as null; turning it into an object lets the lookups below
  // treat every argument as absent.
  if (args.is_null()) args = json::object();
  if (!args.is_object()) throw WrongTypeError("Tool arguments must be an object.");
  check_meta_tool_arguments(tool, args);
  // `context` is moved only inside a branch that returns, so when no job comes back it is still
  // whole for the branches below.
  if (auto job = blocking_handler(dispatcher, tool, args)) {
    co_return co_await on_workers(dispatcher.workers(), std::move(context), std::move(job));
  }
  // Both proposal tools hand over the whole argument object, unread. Their field checks belong to
  // the dispatcher, and so does waiting for a person, which is why they are awaited here and not
  // run as a worker's job.
  if (tool == "corvane_propose_auto_accept_rule_change") {
    co_return co_await dispatcher.propose_rule_change(std::move(context), std::move(session_key), std::move(args));
  }
  if (tool == "corvane_propose_policy_change") {
    co_return co_await dispatcher.propose_policy_change(std::move(context), std::move(session_key), std::move(args));
  }
  // The session set lives on the loop, so these run here; the scope gives
  // their audit line (written on a worker) the caller's principal. The
  // scope closes before the next suspension: thread-locals never span one.
  if (tool == "corvane_begin_unattended_session" || tool == "corvane_end_unattended_session") {
    // Read before the handler is called, so a reason that is not text throws while the session's
    // mark is still unchanged.
    const auto reason = text_argument(args, "reason");
    // Declared outside the inner block so that the result survives the closing of the scope.
    json result;
    {
      call_context_scope scope(context);
      result = tool == "corvane_begin_unattended_session" ? dispatcher.begin_unattended_session(session_key, reason)
                                                          : dispatcher.end_unattended_session(session_key, reason);
    }
    // The result comes from a plain json, which keeps its keys sorted, so the ordered copy has
    // them in alphabetical order.
    co_return ordered_json(result);
  }
  if (tool == "corvane_await_approval") {
    // A JSON null is passed on as given: it clamps to the shortest wait.
    const auto found = args.find("timeout_seconds");
    // Without the key the wait is 30 seconds. A key that is present is copied unchanged, whatever
    // its JSON type.
    json timeout = found == args.end() ? json(DEFAULT_AWAIT_TIMEOUT_SECONDS) : *found;
    // Read before the context is moved and the wait begins, so a call that lists no approval fails
    // at once instead of after the time-out.
    auto ids = approval_ids(args);
    co_return ordered_json(co_await dispatcher.await_approval(std::move(context), std::move(ids), std::move(timeout)));
  }
  // Reached by any name that no branch claimed. The size check has already run by then, so an
  // unknown tool with an oversized argument is reported for the argument.
  throw InvalidValueError("Unknown tool: '" + tool + "'");
}

}  // namespace corvane::web
