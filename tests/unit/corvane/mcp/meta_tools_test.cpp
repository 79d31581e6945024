/*
 * These tests check the meta-tool table and the single entry point that runs those tools by name.
 * The first two read META_TOOLS() as plain data: order, hints, required arguments and schema
 * types. The others build a dispatcher with make(), pass a JSON argument object through
 * call_meta_tool, and compare the dumped answer or the exact text of the exception. A session id
 * travels with each call, so that marking "s1" as unattended changes how later calls from "s1" are
 * answered. The time-out test drives the event loop and a manual clock itself, because time has to
 * pass while a call is suspended.
 */
#include "corvane/mcp/meta_tools.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "corvane/approvals/approvals.hpp"
#include "corvane/clock.hpp"
#include "corvane/errors.hpp"
#include "corvane/policy/fake_approval_ui.hpp"
#include "corvane/policy/store.hpp"
#include "corvane/call/safe_errors.hpp"
#include "corvane/web/policy_dispatch_fixture.hpp"

namespace corvane::web::testing {
namespace {

// One expected table entry. The required list is compared as a vector, so the order of the
// argument names counts as well as their presence.
struct ToolRow {
  std::string name;
  std::vector<std::string> required;
  bool read_only;
  bool destructive;
  bool idempotent;
};

// Rows are matched to META_TOOLS() by index, so a tool that is added, dropped or moved in the
// table needs the same change here.
const std::vector<ToolRow> EXPECTED_TOOLS = {
    {"corvane_check_policy", {"connector", "tool", "reason"}, true, false, true},
    {"corvane_list_auto_accept_rules", {"reason"}, true, false, true},
    {"corvane_propose_auto_accept_rule_change", {"target", "operation", "reason"}, false, false, true},
    {"corvane_list_policy", {"reason"}, true, false, true},
    {"corvane_propose_policy_change", {"operation", "reason"}, false, false, true},
    {"corvane_begin_unattended_session", {"reason"}, false, false, true},
    {"corvane_end_unattended_session", {"reason"}, false, false, true},
    {"corvane_await_approval", {"approval_ids"}, true, false, true},
    {"corvane_status", {"reason"}, true, false, true},
};

TEST(MetaTools, NineToolsInOrderWithTheirRequiredArgumentsAndHints) {
  const auto& tools = META_TOOLS();
  // An ASSERT, because the loop runs to tools.size() and indexes EXPECTED_TOOLS with the same i: a
  // longer tool table would read past the end.
  ASSERT_EQ(tools.size(), EXPECTED_TOOLS.size());
  EXPECT_EQ(META_TOOL_NAMES().size(), EXPECTED_TOOLS.size());
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const auto& expected = EXPECTED_TOOLS[i];
    SCOPED_TRACE(expected.name);
    const auto entry = tools[i].to_mcp_tool();
    EXPECT_EQ(entry["name"], expected.name);
    EXPECT_TRUE(is_meta_tool(expected.name));
    EXPECT_GT(entry["description"].get<std::string>().size(), 100u);
    // Comparing dumps of ordered_json fixes the order of the three hints as well as their values,
    // and it fails on an additional hint too.
    EXPECT_EQ(entry["annotations"].dump(), ordered_json({{"readOnlyHint", expected.read_only},
                                                         {"destructiveHint", expected.destructive},
                                                         {"idempotentHint", expected.idempotent}})
                                               .dump());

    const auto& schema = entry["inputSchema"];
    EXPECT_EQ(schema["type"], "object");
    EXPECT_EQ(schema["required"].get<std::vector<std::string>>(), expected.required);
    for (const auto& name : expected.required) EXPECT_TRUE(schema["properties"].contains(name)) << name;
    // Not each tool has to take a reason: corvane_await_approval requires only approval_ids. The
    // type is therefore checked just where the property is declared.
    if (schema["properties"].contains("reason")) {
      EXPECT_EQ(schema["properties"]["reason"]["type"], "string");
    }
  }
  // Membership goes by the full name: a connector's tool is not a meta-tool, and neither is the
  // bare "corvane_" prefix.
  EXPECT_FALSE(is_meta_tool("gmail_get_message"));
  EXPECT_FALSE(is_meta_tool("corvane_"));
}

TEST(MetaTools, SchemasCarryTheirTypesAndChoices) {
  // Returns a copy of the named tool's properties. A name absent from the table gives a null
  // value, on which the const key lookups below throw, so a renamed tool fails the test instead of
  // matching by accident.
  const auto schema_of = [](const std::string& name) {
    for (const auto& tool : META_TOOLS()) {
      if (tool.name == name) return tool.input_schema["properties"];
    }
    return ordered_json();
  };
  const auto check = schema_of("corvane_check_policy");
  EXPECT_EQ(check["args"]["type"], "object");
  const auto rule_change = schema_of("corvane_propose_auto_accept_rule_change");
  EXPECT_EQ(rule_change["target"]["enum"], ordered_json({"rule", "grant"}));
  EXPECT_EQ(rule_change["operation"]["enum"], ordered_json({"add", "update", "remove"}));
  // In JSON Schema a property without "type" takes a value of any type. The value of a policy
  // change differs: below, it must be a list of strings.
  EXPECT_FALSE(rule_change["value"].contains("type"));
  EXPECT_FALSE(rule_change["old_value"].contains("type"));
  // The capability names are not listed in the schema: additionalProperties lets any name through
  // and requires a boolean for it.
  EXPECT_EQ(rule_change["capabilities"]["additionalProperties"]["type"], "boolean");
  for (const char* name : {"operation_key", "rule_name", "connector", "config_key", "resource_id", "name", "tab"}) {
    EXPECT_EQ(rule_change[name]["type"], "string") << name;
  }
  const auto policy_change = schema_of("corvane_propose_policy_change");
  EXPECT_EQ(policy_change["operation"]["enum"], ordered_json({"add", "update", "remove"}));
  EXPECT_EQ(policy_change["value"]["items"]["type"], "string");
  EXPECT_EQ(policy_change["verbs"]["type"], "array");
  const auto await = schema_of("corvane_await_approval");
  EXPECT_EQ(await["approval_ids"]["items"]["type"], "string");
  EXPECT_EQ(await["timeout_seconds"]["type"], "integer");
}

using MetaToolCalls = PolicyDispatchTest;

TEST_F(MetaToolCalls, CheckPolicyReadsItsArguments) {
  auto& dispatcher = make();
  // The direct call with an empty object is the yardstick. The loop then goes through
  // call_meta_tool once without "args" and once with {}, so an omitted "args" has to read as the
  // empty object.
  const auto expected = dispatcher.check_policy("gmail", "gmail_get_message", json::object(), "r").dump();
  for (const json& args : {json{{"connector", "gmail"}, {"tool", "gmail_get_message"}, {"reason", "r"}},
                           json{{"connector", "gmail"}, {"tool", "gmail_get_message"}, {"reason", "r"},
                                {"args", json::object()}}}) {
    SCOPED_TRACE(args.dump());
    EXPECT_EQ(run(call_meta_tool(dispatcher, local_context(), "s", "corvane_check_policy", args)).dump(), expected);
  }

  struct Case {
    json args;
    std::string missing;
  };
  // The error result names what is missing in a sentence.
  for (const auto& c : std::vector<Case>{
           {{{"tool", "gmail_get_message"}, {"reason", "r"}}, "The 'connector' argument is required and was not given."},
           {{{"connector", "gmail"}, {"reason", "r"}}, "The 'tool' argument is required and was not given."}}) {
    SCOPED_TRACE(c.missing);
    // ADD_FAILURE records the failure without throwing, so it is reached only when the call
    // returned. An exception of another type passes the catch and fails the test as well.
    try {
      run(call_meta_tool(dispatcher, local_context(), "s", "corvane_check_policy", c.args));
      ADD_FAILURE() << "no failure";
    } catch (const LookupFailureError& error) {
      EXPECT_EQ(std::string(error.what()), c.missing);
      // The public form must equal what(): this text is passed on to the caller in full, not
      // replaced by a generic one.
      EXPECT_EQ(public_message(error), c.missing);
    }
  }
}

// Every argument of every meta-tool is bounded by what it carries, before
// anything runs: a long connector name is not echoed, a long id not
// answered twice over.
TEST_F(MetaToolCalls, EveryArgumentIsBoundedByWhatItCarries) {
  // Walks the declared properties of each tool, so a new argument without an entry in
  // meta_argument_kind fails here by name.
  for (const auto& tool : META_TOOLS()) {
    for (const auto& [name, property] : tool.input_schema["properties"].items()) {
      EXPECT_TRUE(meta_argument_kind(name).has_value()) << tool.name << " declares '" << name << "' without a kind";
    }
  }
  auto& dispatcher = make();
  const std::string huge(900'000, 'x');
  struct Case {
    std::string tool;
    json args;
    std::string refused;
  };
  // Each text is the start of the expected message. A string counts by its own bytes, hence
  // 900000. An object counts as compact JSON: {"id":" adds 7 bytes before the 17,000,000 and "}
  // adds 2 after, hence 17000009. The last case shows that an argument the tool does not declare
  // is bounded too.
  const std::vector<Case> cases = {
      {"corvane_check_policy", {{"connector", huge}, {"tool", "gmail_get_message"}, {"reason", "r"}},
       "Argument 'connector' of tool 'corvane_check_policy' holds 900000 bytes"},
      {"corvane_check_policy",
       {{"connector", "gmail"}, {"tool", "gmail_get_message"}, {"reason", "r"}, {"args", {{"id", std::string(17'000'000, 'x')}}}},
       "Argument 'args' of tool 'corvane_check_policy' holds 17000009 bytes"},
      {"corvane_await_approval", {{"approval_ids", {huge}}}, "Argument 'approval_ids' of tool 'corvane_await_approval'"},
      {"corvane_status", {{"reason", huge}}, "Argument 'reason' of tool 'corvane_status' holds 900000 bytes"},
      {"corvane_propose_policy_change", {{"operation", "add"}, {"reason", "r"}, {"group", huge}},
       "Argument 'group' of tool 'corvane_propose_policy_change'"},
      {"corvane_list_policy", {{"reason", "r"}, {"undeclared", huge}},
       "Argument 'undeclared' of tool 'corvane_list_policy' holds 900000 bytes, more than a name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refused);
    try {
      run(call_meta_tool(dispatcher, local_context(), "s", c.tool, c.args));
      ADD_FAILURE() << "no failure";
    } catch (const InvalidValueError& error) {
      // rfind with position 0 can match only at the start, so this is a prefix test. The limit of
      // 300 on the next line shows that the oversized value is not copied into the message.
      EXPECT_EQ(std::string(error.what()).rfind(c.refused, 0), 0u) << error.what();
      EXPECT_LT(public_message(error).size(), 300u);
    }
  }
  // Nothing ran: no audit entry was written.
  EXPECT_TRUE(audit_entries().empty());
}

TEST_F(MetaToolCalls, BothListingToolsReturnTheSame) {
  auto& dispatcher = make();
  const json args = {{"reason", "before proposing"}};
  const auto legacy = run(call_meta_tool(dispatcher, local_context(), "s", "corvane_list_auto_accept_rules", args));
  const auto current = run(call_meta_tool(dispatcher, local_context(), "s", "corvane_list_policy", args));
  EXPECT_EQ(legacy.dump(), current.dump());
  EXPECT_TRUE(current.contains("scope_groups"));
  const auto entries = audit_entries();
  // Each listing call leaves one audit entry. The ASSERT guards the index below, which reads the
  // reason recorded for the second call.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].claude_reason, "before proposing");
}

TEST_F(MetaToolCalls, StatusAndUnknownNames) {
  auto& dispatcher = make();
  // No reason is passed, although the table lists it as required for corvane_status: the status is
  // answered all the same.
  const auto status = run(call_meta_tool(dispatcher, local_context(), "s", "corvane_status", json::object()));
  EXPECT_EQ(status["mode"], "local");
  EXPECT_EQ(status["setup_complete"], true);

  try {
    // An unknown tool raises InvalidValueError, while a missing argument raises
    // LookupFailureError; the catch clauses in these tests depend on that split.
    run(call_meta_tool(dispatcher, local_context(), "s", "corvane_nope", json::object()));
    ADD_FAILURE() << "no failure";
  } catch (const InvalidValueError& error) {
    EXPECT_EQ(std::string(error.what()), "Unknown tool: 'corvane_nope'");
  }
}

TEST_F(MetaToolCalls, UnattendedSessionsAndTheirEffectOnProposals) {
  {
    // Without options the dispatcher has unattended sessions switched off. The refusal must also
    // leave no mark behind, which the count after it checks.
    auto& disabled = make();
    try {
      run(call_meta_tool(disabled, local_context(), "s", "corvane_begin_unattended_session", {{"reason", "r"}}));
      ADD_FAILURE() << "no refusal";
    } catch (const RefusalError& error) {
      EXPECT_EQ(std::string(error.what()),
                "Unattended sessions are disabled. An administrator must set unattended_sessions.enabled: true in "
                "the organization config bundle (org_config.json) before this connection can be marked unattended.");
    }
    EXPECT_EQ(disabled.unattended_session_count(), 0u);
  }

  auto& dispatcher = make(unattended_enabled());
  const json reason = {{"reason", "nightly routine"}};
  EXPECT_EQ(run(call_meta_tool(dispatcher, local_context(), "s1", "corvane_begin_unattended_session", reason)).dump(),
            R"({"unattended":true})");
  // The mark belongs to the session id given with the call: "s1" is marked and "s2", on the same
  // dispatcher, is not.
  EXPECT_TRUE(dispatcher.is_session_unattended("s1"));
  EXPECT_FALSE(dispatcher.is_session_unattended("s2"));

  // The marked session's proposal is refused at once, without a dialog.
  policy::PolicyRule rule{"", "always_allow", nullptr, {"gmail.read_message"}, {}};
  // The id is derived from the rule while its id field is still empty. It has to be set before the
  // rule is stored, since the proposal below names the rule by this id.
  rule.id = policy::rule_id_for_rule(rule);
  ASSERT_TRUE(policy::add_policy_v2_rules({rule}));
  auto ui = std::make_shared<corvane::testing::FakeApprovalUI>();
  ui->script_rule(true);
  init_approval_ui(ui);
  try {
    run(call_meta_tool(dispatcher, local_context(), "s1", "corvane_propose_policy_change",
                       {{"operation", "remove"}, {"rule_id", rule.id}, {"reason", "r"}}));
    ADD_FAILURE() << "no refusal";
  } catch (const GateDeniedError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Request denied: this connection is in an unattended session, so a config change can't be confirmed "
              "without a human present.");
  }
  // No recorded rule call and still one stored rule: the refusal came before the approval UI was
  // used and before the store was changed.
  EXPECT_TRUE(ui->rule_calls.empty());
  EXPECT_EQ(policy::get_policy_v2_rules().size(), 1u);
  try {
    // The same marked session now gets the missing-argument error instead of the denial, so
    // required arguments are read before the session's state is judged.
    run(call_meta_tool(dispatcher, local_context(), "s1", "corvane_propose_policy_change", {{"reason", "r"}}));
    ADD_FAILURE() << "no failure";
  } catch (const LookupFailureError& error) {
    EXPECT_EQ(std::string(error.what()), "The 'operation' argument is required and was not given.");
  }

  EXPECT_EQ(run(call_meta_tool(dispatcher, local_context(), "s1", "corvane_end_unattended_session", reason)).dump(),
            R"({"unattended":false})");
  EXPECT_EQ(dispatcher.unattended_session_count(), 0u);
}

TEST_F(MetaToolCalls, AwaitApprovalDefaults) {
  auto& without_registry = make();
  // Waiting on nothing says what is missing rather than answer "{}", which
  // reads as "nothing is pending".
  for (const json& args : {json::object(), json{{"approval_ids", nullptr}}, json{{"approval_ids", json::array()}}}) {
    SCOPED_TRACE(args.dump());
    try {
      run(call_meta_tool(without_registry, local_context(), "s", "corvane_await_approval", args));
      ADD_FAILURE() << "no failure";
    } catch (const LookupFailureError& error) {
      EXPECT_EQ(public_message(error), "The 'approval_ids' argument lists no approval: pass the approval_id of "
                                       "every outstanding pending result.");
    }
  }
  // With no registry given, each id is answered "unknown" instead of failing the call. The null
  // time-out is accepted here as well.
  EXPECT_EQ(run(call_meta_tool(without_registry, local_context(), "s", "corvane_await_approval",
                               {{"approval_ids", {"a1", "a2"}}, {"timeout_seconds", nullptr}}))
                .dump(),
            R"({"a1":"unknown","a2":"unknown"})");
}

// The wait ends at the clamped time-out: absent reads as 30 seconds, a JSON
// null as the shortest wait. The test's clock moves only when told to.
TEST_F(MetaToolCalls, AwaitApprovalTimeOutWhenAbsentOrNull) {
  // Registry and dispatcher share this one clock, so a single advance() moves time for both.
  auto clock = std::make_shared<ManualClock>();
  auto registry = std::make_shared<PendingApprovalRegistry>(ApprovalSettings{}, clock);
  // Nothing in the test resolves this approval, so only the time-out can end the wait.
  const auto pending = registry->register_confirm();
  DispatcherOptions options;
  options.registry = registry;
  options.clock = clock;
  auto& dispatcher = make(options);

  struct Case {
    std::string name;
    json args;
    double seconds;
  };
  const std::vector<Case> cases = {
      {"absent", {{"approval_ids", {pending->id}}}, 30},
      {"null", {{"approval_ids", {pending->id}}, {"timeout_seconds", nullptr}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ordered_json> result;
    // Spawned on the loop without waiting for it, because the clock must be advanced while the
    // call is suspended. The handler fills result, which stays empty until the call ends.
    boost::asio::co_spawn(io_, call_meta_tool(dispatcher, local_context(), "s", "corvane_await_approval", c.args),
                          [&](std::exception_ptr error, ordered_json value) {
                            EXPECT_FALSE(error);
                            result = std::move(value);
                          });
    // An io_context that ran out of work stays stopped, and run_for would return at once. The
    // restart lets the second case run on the loop that the first one used.
    io_.restart();
    io_.run_for(std::chrono::milliseconds(100));
    // Stops 0.1 seconds short of the limit and later steps 0.2 further: 29.9 then 30.1 seconds for
    // the absent value, 0.9 then 1.1 for null. The run_for calls spend real time so that the
    // waiting call can notice the moved clock.
    clock->advance(c.seconds - 0.1);
    io_.run_for(std::chrono::milliseconds(700));
    EXPECT_FALSE(result) << "returned before the time-out";
    clock->advance(0.2);
    io_.run_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(result);
    // Running out of time is an answer and not an error: the id comes back as "pending", and the
    // caller may ask again.
    EXPECT_EQ(result->dump(), ordered_json({{pending->id, "pending"}}).dump());
  }
}

}  // namespace
}  // namespace corvane::web::testing
