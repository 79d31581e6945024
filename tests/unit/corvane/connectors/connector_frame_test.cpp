// The shared connector frame: dispatch and argument binding, the fetch step's
// error mapping, the self-audit of auto tools, and the gate call's outcomes
// passing through a connector untouched.
#include "corvane/connectors/connector_frame.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "corvane/policy/gate_fixture.hpp"
#include "corvane/call/safe_errors.hpp"
#include "corvane/call/service_client_error.hpp"
#include "test_support.hpp"

namespace corvane::connectors {
namespace {

using nlohmann::json;
using testing::LogCapture;

// What a handler reads of the named arguments: each one's bound value
// (its default when not given), absent when it reads as null.
json bound(const ToolCall& call, const std::vector<std::string>& names) {
  // Starts as an object rather than null, so a handler that ran with nothing bound still leaves {}
  // behind, and a null seen_args means that no handler ran.
  json view = json::object();
  for (const auto& name : names) {
    if (!call.value(name).is_null()) view[name] = call.value(name);
  }
  return view;
}

// A type of its own lets the handlers name it as the error that fetch maps, and lets a test check
// that it does not leave the connector as itself.
class FakeClientError : public ServiceClientError {
 public:
  using ServiceClientError::ServiceClientError;
};

// A connector with one tool of each kind the frame serves: a plain echo, an
// auto listing, and a gated write.
class TestConnector final : public ConnectorFrame {
 public:
  // The prefix opens the line logged when a fetch fails, and std::nullopt turns that line off.
  // "Test" is the name used in texts such as "Unknown Test tool", while "test" is the one written
  // to audit entries.
  explicit TestConnector(std::optional<std::string> log_prefix = std::string("Test fetch failed: "))
      : ConnectorFrame("test", "Test", std::move(log_prefix)) {
    // Registered first, so this is specs[0] in the spec test: its four parameters plus the
    // appended reason give the five counted there.
    add_tool(read_tool("test_echo", "Echo the bound arguments.",
                       {str_param("text"), opt_int_param("count", 3), opt_bool_param("loud", false),
                        opt_str_param("suffix", "!")}), [this](const ToolCall& call) {
      // "reason" is asked for although this tool does not declare it, so a leak into the handler
      // would show up in seen_args.
      seen_args = bound(call, {"text", "count", "loud", "suffix", "reason"});
      // Kept beside the bound view because the two differ: for {"text": "x"} this holds that one
      // key, while the bound view also has count 3, loud false and suffix "!".
      seen_call_args = call.call_args;
      return json{{"text", call.str("text")}, {"count", call.integer("count")}, {"loud", call.boolean("loud")},
                  {"suffix", call.str("suffix")}};
    });
    add_tool(read_tool("test_list", "List things.", {opt_str_param("query")}),
             [this](const ToolCall& call) {
               // Taken before the fetch so that the audited latency covers the service call.
               const auto started = start_time();
               // Maps FakeClientError; an exception of an unrelated type leaves as it was thrown.
               // Either way a throw skips the audit below, so a failed listing leaves no entry.
               auto rows = fetch<FakeClientError>([&] { return list(); });
               // The row count lands in the entry's sender field, as "2 result(s)" for the default
               // list.
               auto_audit(call.tool, "List Things", "List: " + quote_text(call.str("query")),
                          std::to_string(rows.size()) + " result(s)", started);
               return rows;
             });
    // Asks the gate first and writes afterwards. A denial is thrown out of gate(), so the code
    // below it does not run; a pending answer is returned and has to be checked for.
    add_tool(write_tool("test_write", "Write a thing.", {str_param("value")}, WriteGuard::CreatesOnly), [this](const ToolCall& call) {
      policy::GateRequest request;
      request.tool = "gmail_create_draft";  // a popup tool the gate knows
      request.tool_name = "Write Thing";
      request.summary = "Write " + call.str("value");
      request.gate = "popup";
      request.raw_data = call.call_args;
      request.details_text = "Write " + call.str("value");
      request.args = call.call_args;
      // The gate keys the call on these arguments, which is how a repeat with equal arguments
      // finds the approval given to the first try.
      request.call_args = call.call_args;
      json decided = gate(std::move(request));
      // A card still unanswered comes back as a normal value, not an exception. Without this
      // return the write would go ahead with no approval.
      if (is_pending_result(decided)) return decided;
      return fetch<FakeClientError>([&] {
        // Counted past the gate, so the number tells how many writes really went through.
        ++writes;
        return json{{"written", call.str("value")}};
      });
    });
  }

  // Tests replace this to shape the service's answer: no rows, a clock that moves during the call,
  // or a thrown error.
  std::function<json()> list = [] { return json::array({"a", "b"}); };
  json seen_args;
  json seen_call_args;
  // Atomic because the pending test runs a call on a second thread and reads the count on its own.
  std::atomic<int> writes{0};
};

// --- Dispatch ---------------------------------------------------------------

TEST(ConnectorFrame, ToolSpecsEndWithReasonAndAreFreshEachTime) {
  TestConnector connector;
  auto specs = connector.tool_specs();
  ASSERT_EQ(specs.size(), 3u);
  for (const auto& spec : specs) {
    SCOPED_TRACE(spec.name);
    // back() on an empty vector is undefined behaviour, so the test has to stop here first.
    ASSERT_FALSE(spec.params.empty());
    EXPECT_EQ(spec.params.back(), reason_param());
  }
  EXPECT_EQ(specs[0].params.size(), 5u);
  // Emptying the returned specs must leave the connector's own table alone: the next call still
  // reports five parameters.
  specs[0].params.clear();
  EXPECT_EQ(connector.tool_specs()[0].params.size(), 5u);
}

TEST(ConnectorFrame, BindsArgumentsOrRejectsThemBeforeTheHandler) {
  struct Case {
    std::string name;
    std::string tool;
    json args;
    std::string error;  // empty: the call succeeds
    json result;
  };
  // A null counts as "not given" for an optional argument, which takes its default, but is a type
  // error for a required one. An empty string is a given value, so suffix "" is not replaced by
  // "!". A tool name holding an apostrophe is quoted with double quotes.
  const std::vector<Case> cases = {
      {"unknown tool", "test_send", json{{"text", "x"}}, "Unknown Test tool: 'test_send'", nullptr},
      {"unknown tool is quoted", "it's", json::object(), "Unknown Test tool: \"it's\"", nullptr},
      {"undeclared argument", "test_echo", json{{"text", "x"}, {"colour", "red"}},
       "Tool 'test_echo' has no argument 'colour'.", nullptr},
      {"missing required", "test_echo", json{{"count", 1}}, "Tool 'test_echo' needs the argument 'text'.", nullptr},
      {"null required", "test_echo", json{{"text", nullptr}}, "Argument 'text' of tool 'test_echo' must be a string.",
       nullptr},
      {"wrong type", "test_echo", json{{"text", "x"}, {"count", "many"}},
       "Argument 'count' of tool 'test_echo' must be an integer.", nullptr},
      {"not an object", "test_echo", json::array({"x"}), "The arguments of tool 'test_echo' must be an object.",
       nullptr},
      {"defaults applied", "test_echo", json{{"text", "x"}}, "",
       json{{"text", "x"}, {"count", 3}, {"loud", false}, {"suffix", "!"}}},
      {"null optional takes its default", "test_echo", json{{"text", "x"}, {"count", nullptr}}, "",
       json{{"text", "x"}, {"count", 3}, {"loud", false}, {"suffix", "!"}}},
      {"given values win", "test_echo", json{{"text", "x"}, {"count", 7}, {"loud", true}, {"suffix", ""}}, "",
       json{{"text", "x"}, {"count", 7}, {"loud", true}, {"suffix", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connector for each case, so that seen_args cannot hold what an earlier case left.
    TestConnector connector;
    if (c.error.empty()) {
      EXPECT_EQ(connector.call(c.tool, c.args), c.result);
      continue;
    }
    try {
      connector.call(c.tool, c.args);
      ADD_FAILURE() << "no error";
    } catch (const InvalidValueError& error) {
      EXPECT_EQ(std::string(error.what()), c.error);
      // Argument errors are the assistant's to read.
      EXPECT_EQ(public_message(error), c.error);
    }
    // bound() returns an object even when nothing is bound, so null here proves that the refusal
    // came before the handler.
    EXPECT_TRUE(connector.seen_args.is_null()) << "the handler ran";
  }
}

// Every text is refused past what its kind ever holds, whatever the tool;
// a name declared with no kind is bounded as a name, never by its ending.
TEST(ConnectorFrame, TextArgumentsAreBoundedByWhatTheyCarry) {
  struct Case {
    std::string param;
    std::size_t limit;
    std::string carries;
  };
  // The limits are the largest accepted sizes in bytes. "valid" and "some_id" both end like an id,
  // yet get the text for a name: an undeclared kind must not be guessed from the last letters.
  const std::vector<Case> cases = {
      {"message_id", 1024, "an id"},       {"issue_key", 1024, "an id"},     {"thread_ts", 1024, "an id"},
      {"label_name", 1024, "a name"},      {"name", 1024, "a name"},         {"object_type", 256, "a setting of this kind"},
      {"local_path", 4096, "a path"},      {"destination_dir", 4096, "a path"},
      {"query", 16384, "a query"},         {"jql", 16384, "a query"},        {"search_term", 16384, "a query"},
      {"url", 8192, "a link"},             {"attachments", 65536, "a list of this kind"},
      {"body", 16 * 1024 * 1024, "a text"},     {"valid", 1024, "a name"},        {"some_id", 1024, "a name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.param);
    // The parameter's name is the one thing that varies, so a differing limit can come from
    // nothing else.
    class OneTool final : public ConnectorFrame {
     public:
      explicit OneTool(const std::string& param) : ConnectorFrame("test", "Test", std::nullopt) {
        add_tool(read_tool("test_read", "Read.", {str_param(param)}),
                 [](const ToolCall&) { return json{{"ran", true}}; });
      }
    } connector(c.param);
    const json ran = {{"ran", true}};
    // Tests both sides of the border: object_type takes 256 bytes and is refused at 257.
    EXPECT_EQ(connector.call("test_read", json{{c.param, std::string(c.limit, 'x')}}), ran);
    try {
      connector.call("test_read", json{{c.param, std::string(c.limit + 1, 'x')}});
      ADD_FAILURE() << "accepted";
    } catch (const InvalidValueError& error) {
      EXPECT_EQ(std::string(error.what()), "Argument '" + c.param + "' of tool 'test_read' holds " +
                                               std::to_string(c.limit + 1) + " bytes, more than " + c.carries +
                                               " ever holds (" + std::to_string(c.limit) + ").");
    }
  }
}

TEST(ConnectorFrame, ReasonNeverReachesTheHandler) {
  TestConnector connector;
  connector.call("test_echo", json{{"text", "x"}, {"reason", "because"}});
  // The echo handler asks for "reason" by name, so its absence means that the frame held it back.
  EXPECT_FALSE(connector.seen_args.contains("reason"));
  // Defaults are not mixed in here: the client's text is left, without count, loud or suffix.
  EXPECT_EQ(connector.seen_call_args, json({{"text", "x"}}));
  EXPECT_EQ(connector.seen_args, json({{"text", "x"}, {"count", 3}, {"loud", false}, {"suffix", "!"}}));
}

TEST(ConnectorFrame, ATableThatDeclaresReasonStillDoesNotPassIt) {
  class Declares final : public ConnectorFrame {
   public:
    Declares() : ConnectorFrame("declares", "Declares", std::nullopt) {
      // Declares reason itself, ahead of id, to show that the frame's handling does not depend on
      // the tool table leaving it out.
      add_tool(read_tool("declares_it", "", {str_param("reason"), str_param("id")}), [this](const ToolCall& call) {
        seen = bound(call, {"reason", "id"});
        return json(nullptr);
      });
    }
    json seen;
  } connector;
  connector.call("declares_it", json{{"id", "1"}, {"reason", "r"}});
  EXPECT_EQ(connector.seen, json({{"id", "1"}}));
  const auto specs = connector.tool_specs();
  // Two and not three: the declared reason is dropped and the frame's own is appended, which moves
  // id to the front.
  ASSERT_EQ(specs[0].params.size(), 2u);
  EXPECT_EQ(specs[0].params[0].name, "id");
}

TEST(ConnectorFrame, AToolThatIgnoresUndeclaredArgumentsStillChecksItsOwn) {
  class Lenient final : public ConnectorFrame {
   public:
    Lenient() : ConnectorFrame("lenient", "Lenient", std::nullopt) {
      DeclaredTool tool = read_tool("lenient_list", "", {str_param("list_id"), opt_int_param("max_results", 20)});
      // The flag drops unknown names and nothing more; required arguments and types are still
      // checked, as the two error cases show.
      tool.spec.ignores_undeclared_args = true;
      add_tool(tool, [this](const ToolCall& call) {
        // Asks for the undeclared names too, so that one passed on by mistake would appear in
        // seen_args.
        seen_args = bound(call, {"list_id", "max_results", "show_hidden", "page", "reason"});
        seen_call_args = call.call_args;
        return json(nullptr);
      });
    }
    json seen_args;
    json seen_call_args;
  };
  struct Case {
    std::string name;
    json args;
    std::string error;  // empty: the call runs
    json handler_args;
  };
  const std::vector<Case> cases = {
      {"undeclared ones dropped", json{{"list_id", "L"}, {"show_hidden", true}, {"page", 2}, {"reason", "r"}}, "",
       json{{"list_id", "L"}, {"max_results", 20}}},
      {"declared ones bound", json{{"list_id", "L"}, {"max_results", 5}}, "", json{{"list_id", "L"}, {"max_results", 5}}},
      {"declared one mistyped", json{{"list_id", "L"}, {"max_results", "5"}, {"x", 1}},
       "Argument 'max_results' of tool 'lenient_list' must be an integer.", nullptr},
      {"required one missing", json{{"x", 1}}, "Tool 'lenient_list' needs the argument 'list_id'.", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lenient connector;
    if (!c.error.empty()) {
      try {
        connector.call("lenient_list", c.args);
        ADD_FAILURE() << "no error";
      } catch (const InvalidValueError& error) {
        EXPECT_EQ(std::string(error.what()), c.error);
      }
      continue;
    }
    connector.call("lenient_list", c.args);
    EXPECT_EQ(connector.seen_args, c.handler_args);
    // The gate still keys the call on what the client sent.
    json sent = c.args;
    // Reason is the one key taken out. In the first case show_hidden and page stay in call_args
    // although the handler cannot read them, so calls that differ in a dropped argument still
    // differ for the gate.
    sent.erase("reason");
    EXPECT_EQ(connector.seen_call_args, sent);
  }
  // Every other tool keeps refusing what it does not declare.
  EXPECT_THROW(TestConnector().call("test_echo", json{{"text", "x"}, {"page", 2}}), InvalidValueError);
}

TEST(ConnectorFrame, WithThousands) {
  // Covers both sides of the first comma, 999 and 1000, and a minus sign, which must not count as
  // a digit when grouping.
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {12345, "12,345"}, {8000000, "8,000,000"}, {-1234567, "-1,234,567"}};
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(with_thousands(value), text);
  }
}

// --- Fetch, audit and gate ----------------------------------------------------

class ConnectorFrameGate : public policy::gate_testing::GateTest {
 protected:
  // Puts the connector on the fixture's clock and gate, so times are fixed and its audit entries
  // can be read back through entries().
  ConnectorFrameGate() {
    connector_.set_clock(clock_);
    connector_.set_gate_runtime(runtime());
  }
  TestConnector connector_;
};

TEST_F(ConnectorFrameGate, AutoToolIsAuditedAsAutoAccepted) {
  // Must outlive the call: the audit entry takes its claude_reason from the scope in force at that
  // moment.
  reason_scope reason("Looking for the invoice");
  EXPECT_EQ(connector_.call("test_list", json{{"query", "inv"}}), json::array({"a", "b"}));
  const auto all = entries();
  ASSERT_EQ(all.size(), 1u);
  const AuditEntry& entry = all[0];
  EXPECT_EQ(entry.connector, "test");
  EXPECT_EQ(entry.tool, "test_list");
  EXPECT_EQ(entry.tool_name, "List Things");
  EXPECT_EQ(entry.summary, "List: 'inv'");
  EXPECT_EQ(entry.sender, "2 result(s)");
  EXPECT_EQ(entry.decision, "auto_accepted");
  EXPECT_EQ(entry.auto_accept_rule, "auto");
  EXPECT_EQ(entry.claude_reason, "Looking for the invoice");
  // 11 February 2026 is a Wednesday in ISO week 7, which runs from 9 to 15 February.
  EXPECT_EQ(entry.week, "2026-W07");
  EXPECT_EQ(entry.timestamp, "2026-02-11T00:00:00.000000+00:00");
  // The listing handler does not call the gate, so there is no request, matched rule or delivery
  // to record.
  EXPECT_EQ(entry.request_id, "");
  EXPECT_EQ(entry.rule_id, "");
  EXPECT_EQ(entry.delivery, "");
  EXPECT_FALSE(entry.pii_detected);
}

TEST_F(ConnectorFrameGate, AuditLatencyRunsFromTheHandlersStart) {
  connector_.list = [this] {
    // The clock moves inside the fetch, between start_time() and auto_audit(), so the entry must
    // show exactly 1.5 seconds.
    clock_->advance(1.5);
    return json::array();
  };
  connector_.call("test_list", json::object());
  const auto all = entries();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_DOUBLE_EQ(all[0].latency_seconds, 1.5);
  EXPECT_EQ(all[0].sender, "0 result(s)");
}

TEST_F(ConnectorFrameGate, ClientErrorIsLoggedAndHiddenFromTheAssistantWithoutAudit) {
  LogCapture log;
  connector_.list = []() -> json { throw FakeClientError("list(x) failed: 403 secret-ish service words"); };
  try {
    connector_.call("test_list", json::object());
    FAIL() << "no error";
  } catch (const RuntimeError& error) {
    EXPECT_EQ(std::string(error.what()), "list(x) failed: 403 secret-ish service words");
    // This handler would also catch a class derived from RuntimeError, so the cast is needed to
    // tell a new error from the client's own.
    EXPECT_EQ(dynamic_cast<const FakeClientError*>(&error), nullptr) << "the client's type leaked out";
    // what() keeps the service's words for the log and the caller, while the assistant gets the
    // generic text.
    EXPECT_EQ(public_message(error), GENERIC_PUBLIC_MESSAGE);
    // Chained to the client's error.
    EXPECT_THROW(std::rethrow_if_nested(error), FakeClientError);
  }
  EXPECT_TRUE(log.contains("Test fetch failed: list(x) failed: 403 secret-ish service words"));
  EXPECT_TRUE(entries().empty());
}

TEST_F(ConnectorFrameGate, OtherExceptionsPassThroughUnchangedAndUnlogged) {
  LogCapture log;
  // Not the type the listing handler names in its fetch, so it is neither wrapped nor logged.
  connector_.list = []() -> json { throw WrongTypeError("not a list"); };
  EXPECT_THROW(connector_.call("test_list", json::object()), WrongTypeError);
  EXPECT_FALSE(log.contains("Test fetch failed"));
  EXPECT_TRUE(entries().empty());
}

TEST_F(ConnectorFrameGate, ConnectorWithoutFetchLogLineLogsNothing) {
  LogCapture log;
  // Not joined to the fixture's gate, which is fine because the throw comes before the audit step.
  TestConnector quiet(std::nullopt);
  quiet.list = []() -> json { throw FakeClientError("quiet failure text"); };
  EXPECT_THROW(quiet.call("test_list", json::object()), RuntimeError);
  EXPECT_FALSE(log.contains("quiet failure text"));
}

TEST_F(ConnectorFrameGate, FailedAuditWriteStillReturnsTheData) {
  LogCapture log;
  // A directory where this week's file should be: the append fails.
  std::filesystem::create_directories(dir_.path() / "audit" / "2026-W07.jsonl");
  EXPECT_EQ(connector_.call("test_list", json::object()), json::array({"a", "b"}));
  // The rows are already fetched when the audit append fails, so the failure is logged and the
  // caller still gets them.
  EXPECT_TRUE(log.contains("Audit log write failed: "));
}

TEST_F(ConnectorFrameGate, DenialKeepsItsTextForTheAssistant) {
  install(false);
  // Scripted before the call, which runs on this same thread and needs the answer as soon as its
  // card is up.
  ui_->script_card({"deny", std::nullopt});
  try {
    connector_.call("test_write", json{{"value", "v"}});
    FAIL() << "no denial";
  } catch (const GateDeniedError& error) {
    // Unlike a client error, a denial carries text meant for the assistant, so the frame must not
    // wrap it.
    EXPECT_EQ(public_message(error), "Request denied by user");
  }
  EXPECT_EQ(connector_.writes, 0);
  ASSERT_EQ(ui_->write_cards.size(), 1u);
  // The handler leaves the connector out of its request; the name is filled in by the frame.
  EXPECT_EQ(ui_->write_cards[0].connector, "test");
}

TEST_F(ConnectorFrameGate, PendingWriteDoesNothingAndTheAllowedRepeatWritesOnce) {
  install(true);
  // Runs on a second thread because the call blocks on its card while this one moves the clock.
  auto first = std::async(std::launch::async, [this] { return connector_.call("test_write", json{{"value", "v"}}); });
  // The clock may move only after the card is up, or the time could pass before the call starts to
  // wait.
  ASSERT_TRUE(ui_->wait_for_cards(1));
  advance_until_ready(first, 31);
  const json pending = first.get();
  ASSERT_TRUE(is_pending_result(pending));
  EXPECT_EQ(connector_.writes, 0);

  const std::string id = pending["approval_id"];
  ASSERT_TRUE(registry_->answer(id, "accept"));
  // The repeat must not start before the answer is finalized, or it could miss the approval.
  registry_->get(id)->finalize_event().wait();
  // Same tool and same arguments as the pending call, so the given approval serves it and the
  // write runs for the first time.
  EXPECT_EQ(connector_.call("test_write", json{{"value", "v"}}), json({{"written", "v"}}));
  EXPECT_EQ(connector_.writes, 1);
}

TEST_F(ConnectorFrameGate, GateEntryNamesTheConnector) {
  install(false);
  ui_->script_card({"accept", std::nullopt});
  EXPECT_EQ(connector_.call("test_write", json{{"value", "v"}}), json({{"written", "v"}}));
  const auto all = entries();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].connector, "test");
  // "approved" marks a write let through by a card, as against "auto_accepted" for the listing
  // tool.
  EXPECT_EQ(all[0].decision, "approved");
}

}  // namespace
}  // namespace corvane::connectors
