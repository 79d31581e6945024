/*
 * Drives the MCP HTTP endpoint inside one process: each hand-built request goes straight to the
 * mounted route's handler, a coroutine on an io_context that the test itself pumps. The fixture
 * wires a fake connector through a host and a dispatcher into a mount, and its helpers build on
 * each other, from making a request to running it and draining a streamed answer back into JSON. A
 * streamed tool call reaches the connector only while its stream is drained, so a test must read
 * the reply before it checks what the connector saw. Separate tests cover tool schemas, the token
 * file, token verification and bearer header parsing without going through HTTP.
 */
#include "corvane/mcp/mcp_endpoint.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvane/approvals/approval_record.hpp"
#include "corvane/audit/audit_log.hpp"
#include "corvane/connector_model/connector_host.hpp"
#include "corvane/errors.hpp"
#include "corvane/install/privilege_separation.hpp"
#include "corvane/text/shown_text.hpp"
#include "corvane/mcp/mcp_dispatcher.hpp"
#include "corvane/mcp/mcp_tools.hpp"
#include "corvane/mcp/meta_tools.hpp"
#include "corvane/web/http/state_stream.hpp"
#include "corvane/threads/worker_pool.hpp"
#include "corvane/web/loop_helpers.hpp"
#include "corvane/layout_fixture.hpp"
#include "test_support.hpp"

namespace corvane::web {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using nlohmann::ordered_json;
using std::chrono::milliseconds;

// Sixty-four lower-case hexadecimal digits, the shape the token-file tests demand of a generated
// token. Near misses are built from the same letter by changing the length or the tail.
const std::string TOKEN(64, 'a');
// A client that accepts both types is answered with an event stream. A test that wants a plain
// JSON body has to replace this header.
const std::string ACCEPT_BOTH = "application/json, text/event-stream";

// The id is JSON rather than a number because the endpoint must echo it unchanged, and one test
// uses the string "a".
json rpc(const json& id, const std::string& method, json params = json::object()) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

// The default version is one the server supports, so it is echoed back; the negotiation test
// passes others.
json initialize_message(const std::string& version = "2025-06-18") {
  return rpc(1, "initialize", {{"protocolVersion", version}, {"capabilities", json::object()},
                               {"clientInfo", {{"name", "test"}, {"version", "1"}}}});
}

// A connector whose answers and failures the test chooses; it records every
// call and the principal it ran for.
class FakeConnector final : public Connector {
 public:
  std::string name() const override { return "gmail"; }
  // Several tests lean on these specs: their order is the order tools/list must keep, the required
  // arguments let a call be refused for leaving one out, and the optional integer lets a string be
  // refused. The dash and curly quotes in the last description give the ASCII test something to
  // find escaped.
  std::vector<ToolSpec> tool_specs() const override {
    ToolParam query{"query", "str", true, nullptr, "What to look for."};
    ToolParam limit{"max_results", "int", false, 10, ""};
    ToolParam to{"to", "str", true, nullptr, ""};
    return {ToolSpec{"gmail_search", "Search.", {query, limit, reason_param()}, true},
            ToolSpec{"gmail_send", "Send.", {to, reason_param()}, false},
            ToolSpec{"gmail_create_label", "Create a label \u2014 one \u201cname\u201d.", {reason_param()}, false}};
  }
  // The call is recorded before the responder runs, so one that throws still counts as having
  // reached the connector. The responder runs with the mutex held and must not call calls(), which
  // locks the same non-recursive mutex.
  nlohmann::ordered_json call(const std::string& tool, const json& args) override {
    std::lock_guard lock(mutex_);
    calls_.push_back({tool, args, current_principal().id});
    if (respond_) return respond_(tool);
    return {{"tool", tool}};
  }

  // Takes no lock, so set the responder only while no call is running. Passing nullptr leaves an
  // empty function, which brings back the default answer naming the tool.
  void respond_with(std::function<json(const std::string&)> respond) { respond_ = std::move(respond); }
  struct Seen {
    std::string tool;
    json args;
    std::string principal;
  };
  // Returns a copy made under the lock, so a caller's list does not change when later calls
  // arrive. Calls pile up over a whole test; compare counts before and after to judge a single
  // one.
  std::vector<Seen> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::function<json(const std::string&)> respond_;
  mutable std::mutex mutex_;
  std::vector<Seen> calls_;
};

// Org mode's verifier stand-in: a fixed table of tokens.
class TableVerifier final : public BearerVerifier {
 public:
  // Both tokens share one client id and differ only in subject, so a test that tells alice from
  // bob proves that the subject decides the principal.
  std::optional<AccessToken> verify_token(std::string_view token) const override {
    AccessToken record;
    record.token = std::string(token);
    record.client_id = "client-1";
    if (token == "alice-token") record.subject = "alice";
    else if (token == "bob-token") record.subject = "bob";
    else return std::nullopt;
    record.email = *record.subject + "@example.com";
    return record;
  }
};

// Collects what a streaming response writes.
class RecordingSink final : public EventSink {
 public:
  // Copies the chunk, since a string_view does not keep its bytes alive after the call. The result
  // tells the stream whether the client is still there.
  asio::awaitable<bool> write(std::string_view chunk) override {
    chunks.emplace_back(chunk);
    co_return !gone;
  }
  bool disconnected() const override { return gone; }

  std::vector<std::string> chunks;
  bool gone = false;
};

// The JSON of each "data:" line of server-sent event chunks.
std::vector<json> data_of(const std::vector<std::string>& chunks) {
  // Takes the first data line of each chunk and skips chunks that have none. For "event:
  // message\ndata: {}\n\n" the marker is at 15, the JSON starts at 21 and the newline is at 23, so
  // the length is 23 - 15 - 6 = 2.
  std::vector<json> out;
  for (const auto& chunk : chunks) {
    const auto at = chunk.find("data: ");
    if (at == std::string::npos) continue;
    out.push_back(json::parse(chunk.substr(at + 6, chunk.find('\n', at) - at - 6)));
  }
  return out;
}

// A stream whose client vanished: the first write fails.
class BrokenSink final : public EventSink {
 public:
  // The flag is set before the failure is returned, so disconnected() and failure_reason() already
  // agree with it when the stream asks. It also shows a test whether a write was attempted at all.
  asio::awaitable<bool> write(std::string_view) override {
    broken = true;
    co_return false;
  }
  bool disconnected() const override { return broken; }
  std::string failure_reason() const override { return broken ? "Broken pipe" : ""; }
  bool broken = false;
};

// Makes `io` the web server's loop while it lives.
class LoopHandle {
 public:
  // The loop is process-wide state, not a member, so two handles must not overlap. Clearing it on
  // destruction keeps a later test from reaching an io_context that no longer exists.
  explicit LoopHandle(asio::io_context& io) { set_loop(io.get_executor()); }
  ~LoopHandle() { set_loop(std::nullopt); }
  // A copy's destructor would clear the loop while the first handle is still meant to hold it.
  LoopHandle(const LoopHandle&) = delete;
  LoopHandle& operator=(const LoopHandle&) = delete;
};

// The test thread is also the loop thread: nothing on io_ advances except while a helper pumps it.
// That is why a test can look at the state between two steps of a running stream.
class McpEndpointTest : public ::testing::Test {
 protected:
  // The audit logger is pointed at the temporary directory before the dispatcher exists, so that
  // nothing the dispatcher audits goes elsewhere.
  McpEndpointTest() {
    init_audit_logger(audit_dir_.path());
    host_.set_connectors({gmail_});
    DispatcherOptions options;
    // Needed by the tests that mark a session as unattended and then check that the mark goes away
    // with the session.
    options.unattended_sessions_enabled = true;
    // The dispatcher gets a callback instead of a list, so a later set_connectors shows up in the
    // next tools/list without building a new dispatcher.
    dispatcher_ = std::make_unique<McpDispatcher>(*pool_, [this] { return host_.connectors(); },
                                                  std::move(options));
    McpMountOptions mount;
    mount.token = TOKEN;
    // The one origin beyond loopback that the origin cases expect to be let in.
    mount.own_origins = {"https://corvane.example.com"};
    mount_ = mount_mcp(*dispatcher_, std::move(mount));
  }

  // Order matters. The pool goes first, while the dispatcher and mount that its jobs work for
  // still exist, and the mount goes before the dispatcher its routes answer through. This body
  // runs before the members are destroyed, so the audit loggers are reset while their directory is
  // still there.
  ~McpEndpointTest() override {
    pool_.reset();
    mount_ = {};
    dispatcher_.reset();
    reset_audit_loggers();
  }

  // Pumps io_ on the calling thread until the predicate holds. Streams spawned earlier also make
  // progress during any later call, because they share this one context.
  void run_until(const std::function<bool()>& done) { testing::run_until(io_, done); }


  // An empty token leaves the Authorization header out altogether instead of sending an empty
  // bearer value, and a session of nullopt does the same for Mcp-Session-Id. Tests change the
  // returned request before serving it.
  HttpRequest request(const std::string& method, const std::string& body = "",
                      std::optional<std::string> session = std::nullopt, const std::string& token = TOKEN) {
    HttpRequest r;
    r.method = method;
    r.target = r.path = std::string(MCP_PATH);
    r.body = body;
    if (!token.empty()) r.headers.add("Authorization", "Bearer " + token);
    r.headers.add("Accept", method == "GET" ? "text/event-stream" : ACCEPT_BOTH);
    if (session) r.headers.add("Mcp-Session-Id", *session);
    return r;
  }

  // Pumps the loop until the handler has either answered or thrown, so the request and the
  // captured locals outlive the coroutine. A streaming answer comes back with its stream not yet
  // run.
  HttpResponse serve(HttpRequest& r) {
    std::optional<HttpResponse> result;
    std::exception_ptr failure;
    auto on_done = [&](std::exception_ptr error, HttpResponse response) {
      // On failure Asio still passes a response, but only a default-constructed one, so it is kept
      // only when there is no error.
      failure = error;
      if (!error) result = std::move(response);
    };
    asio::co_spawn(io_, mount_.routes.at(0).handler(r), std::move(on_done));
    run_until([&] { return result.has_value() || failure; });
    // Rethrown here so that an exception in the handler fails the test at the request that caused
    // it.
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }

  HttpResponse post(const json& body, std::optional<std::string> session = std::nullopt) {
    auto r = request("POST", body.dump(), std::move(session));
    return serve(r);
  }

  // The JSON-RPC reply of a response: a JSON body, or the one event of a stream.
  json reply_of(const HttpResponse& response) {
    if (!response.stream) return json::parse(response.body);
    RecordingSink sink;
    bool done = false;
    // An exception from the stream only marks it as done; it then shows up as a wrong number of
    // events in the check below.
    auto on_done = [&](std::exception_ptr) { done = true; };
    asio::co_spawn(io_, response.stream(sink), std::move(on_done));
    run_until([&] { return done; });
    const auto data = data_of(sink.chunks);
    // A batch also comes back as one event, holding an array, so exactly one is expected in either
    // case. ASSERT macros cannot be used in a function that returns a value, hence the null
    // fallback on the next line.
    EXPECT_EQ(data.size(), 1u);
    return data.empty() ? json() : data.front();
  }

  // The id comes from the response headers, so the initialize reply in the stream is left unread.
  // The session is usable all the same.
  std::string open_session() {
    const auto response = post(initialize_message());
    EXPECT_EQ(response.status, 200);
    const auto id = response.headers.get("Mcp-Session-Id");
    EXPECT_TRUE(id.has_value());
    return id.value_or("");
  }

  // Drains the reply, so the call is over when this returns. A JSON-RPC error has no "result" and
  // makes at() throw; a tool's own failure therefore has to arrive as a result marked isError.
  json call_tool(const std::string& session, const std::string& tool, json args) {
    const auto response = post(rpc(7, "tools/call", {{"name", tool}, {"arguments", std::move(args)}}), session);
    EXPECT_EQ(response.status, 200);
    return reply_of(response).at("result");
  }

  // Declared first and so destroyed last, after the guard and everything else in the fixture.
  asio::io_context io_;
  // An io_context that runs out of work stops, and then runs nothing until it is restarted. The
  // guard holds work open across the many separate pumps of one test.
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  testing::TempDir audit_dir_;
  std::unique_ptr<WorkerPool> pool_ = std::make_unique<WorkerPool>("t-mcp", 2);
  std::shared_ptr<FakeConnector> gmail_ = std::make_shared<FakeConnector>();
  ConnectorHost host_;
  std::unique_ptr<McpDispatcher> dispatcher_;
  // A test that needs other options assigns a new mount here, and serve picks it up with its next
  // request.
  McpMount mount_;
};

// Each row starts from a request that would succeed and spoils one thing, or two where the order
// of checks matters. The row without a token but with a foreign origin expects 403, not 401, so
// the origin must be judged before the credential.
TEST_F(McpEndpointTest, TransportAnswersWithTheStatusOfEachRule) {
  const std::string session = open_session();
  const std::string list = rpc(2, "tools/list").dump();
  struct Case {
    std::string name;
    std::string method;
    std::string body;
    std::optional<std::string> session;
    std::string token;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    // Left empty where the body is not checked: successes and the bare 401, 403 and 406 refusals.
    std::optional<int> rpc_code;
  };
  const std::vector<Case> cases = {
      {"no token", "POST", list, session, "", {}, 401, {}},
      {"wrong token", "POST", list, session, std::string(64, 'b'), {}, 401, {}},
      {"foreign origin before the token", "POST", list, session, "", {{"Origin", "https://evil.example"}}, 403, {}},
      {"foreign origin", "POST", list, session, TOKEN, {{"Origin", "http://evil.example:8765"}}, 403, {}},
      {"opaque origin", "POST", list, session, TOKEN, {{"Origin", "null"}}, 403, {}},
      {"loopback origin", "POST", list, session, TOKEN, {{"Origin", "http://127.0.0.1:8765"}}, 200, {}},
      {"IPv6 loopback origin", "POST", list, session, TOKEN, {{"Origin", "http://[::1]:8765"}}, 200, {}},
      {"localhost origin", "POST", list, session, TOKEN, {{"Origin", "HTTP://LOCALHOST"}}, 200, {}},
      {"loopback look-alike", "POST", list, session, TOKEN, {{"Origin", "http://127.0.0.1.evil.example"}}, 403, {}},
      {"userinfo origin", "POST", list, session, TOKEN, {{"Origin", "http://localhost@evil.example"}}, 403, {}},
      {"own origin", "POST", list, session, TOKEN, {{"Origin", "https://Corvane.example.com:443"}}, 200, {}},
      {"malformed JSON", "POST", "{\"jsonrpc\":", session, TOKEN, {}, 400, -32700},
      {"nested past any real message", "POST", std::string(100000, '[') + std::string(100000, ']'), session, TOKEN, {}, 400,
       -32700},
      {"empty batch", "POST", "[]", session, TOKEN, {}, 400, -32600},
      {"not a JSON-RPC message", "POST", R"({"id":1})", session, TOKEN, {}, 400, -32600},
      {"no session", "POST", list, std::nullopt, TOKEN, {}, 400, -32600},
      {"unknown session", "POST", list, std::string(32, 'f'), TOKEN, {}, 404, -32600},
      {"notification", "POST", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", session, TOKEN, {}, 202, {}},
      {"response", "POST", R"({"jsonrpc":"2.0","id":4,"result":{}})", session, TOKEN, {}, 202, {}},
      {"unsupported version", "POST", list, session, TOKEN, {{"MCP-Protocol-Version", "2024-11-05"}}, 400, -32600},
      {"supported version", "POST", list, session, TOKEN, {{"MCP-Protocol-Version", "2025-03-26"}}, 200, {}},
      {"accepts neither", "POST", list, session, TOKEN, {{"Accept", "text/html"}}, 406, {}},
      {"stream without session", "GET", "", std::nullopt, TOKEN, {}, 400, -32600},
      {"stream of unknown session", "GET", "", std::string(32, 'f'), TOKEN, {}, 404, -32600},
      {"delete without session", "DELETE", "", std::nullopt, TOKEN, {}, 400, -32600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = request(c.method, c.body, c.session, c.token);
    // set replaces the Accept header that request() already added; add would leave both in place
    // and the 406 case would still find an acceptable type.
    for (const auto& [name, value] : c.headers) r.headers.set(name, value);
    // What needs no body is refused on the head alone, before the server
    // reads one; everything else waits for the body.
    HttpRequest head = r;
    head.body.clear();
    const auto early = mount_.routes.at(0).precheck(head);
    if (c.status == 401 || c.status == 403) {
      // A precheck that lets the request through becomes 0 here, which equals neither status, so
      // the check fails instead of reading an empty optional.
      EXPECT_EQ(early ? early->status : 0, c.status);
    } else {
      // Even an unknown session has to wait for the body, because an initialize that names a dead
      // session is re-homed rather than refused, and only the body shows which it is.
      EXPECT_FALSE(early.has_value());
    }
    const auto response = serve(r);
    EXPECT_EQ(response.status, c.status);
    if (response.status < 200 || response.status > 299) {
      // An error answer names no session, not even the valid one that the request carried.
      EXPECT_FALSE(response.headers.contains("Mcp-Session-Id"));
    }
    if (c.rpc_code) {
      // Transport errors come as a plain JSON body even though the client accepts a stream, so
      // they are parsed directly.
      EXPECT_EQ(json::parse(response.body)["error"]["code"], *c.rpc_code);
    }
  }
}

// With no token the challenge is the bare scheme; with a refused one it adds invalid_token. The
// body {} is no JSON-RPC message, yet the answer is 401, since credentials are judged before the
// body.
TEST_F(McpEndpointTest, UnauthorizedAnswersNameTheBearerScheme) {
  auto missing = request("POST", "{}", std::nullopt, "");
  EXPECT_EQ(serve(missing).headers.get("WWW-Authenticate"), "Bearer");
  auto wrong = request("POST", "{}", std::nullopt, "x");
  EXPECT_EQ(serve(wrong).headers.get("WWW-Authenticate"), R"(Bearer error="invalid_token")");
  // The browser's session cookie is no credential here.
  auto cookie = request("POST", "{}", std::nullopt, "");
  // The cookie carries the correct token, so the refusal can only be due to where it was sent.
  cookie.headers.add("Cookie", "cv_session=" + TOKEN);
  EXPECT_EQ(serve(cookie).status, 401);

  McpMountOptions org;
  org.verifier = std::make_shared<TableVerifier>();
  org.resource_metadata_url = "https://corvane.example.com/.well-known/oauth-protected-resource/mcp";
  auto org_mount = mount_mcp(*dispatcher_, std::move(org));
  mount_ = std::move(org_mount);
  auto refused = request("POST", "{}", std::nullopt, "");
  EXPECT_EQ(serve(refused).headers.get("WWW-Authenticate"),
            R"(Bearer resource_metadata="https://corvane.example.com/.well-known/oauth-protected-resource/mcp")");
}

// A client holding an old token learns only "Authentication required": the
// log says where the current one is, once however often it retries, and
// says nothing of a request that presented no token at all.
TEST_F(McpEndpointTest, ARefusedTokenLogsWhereTheCurrentOneIsKept) {
  McpMountOptions local;
  // Naming the file is what allows the log line to say where the current token is kept.
  local.token = TOKEN;
  local.token_file = "/srv/corvane/mcp_token";
  mount_ = mount_mcp(*dispatcher_, std::move(local));
  const std::string line = "An MCP client sent a bearer token this daemon does not accept (an old one?). The current "
                           "token is in /srv/corvane/mcp_token: have the client read it again.";
  corvane::testing::LogCapture logs;
  auto missing = request("POST", "{}", std::nullopt, "");
  EXPECT_EQ(serve(missing).status, 401);
  EXPECT_FALSE(logs.contains("An MCP client sent"));
  for (int i = 0; i < 3; ++i) {
    auto old = request("POST", "{}", std::nullopt, "an-old-token");
    EXPECT_EQ(serve(old).status, 401);
  }
  const auto lines = logs.lines();
  // Three refusals of the same token must leave exactly one line, so the count is compared with 1
  // instead of just looking for the text.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(line) != std::string::npos; }),
            1);
}

// A supported version is echoed; any other is answered with 2025-11-25, whether it is older, as
// 2024-11-05, or unknown, as 2099-01-01. The client then decides whether it can go on.
TEST_F(McpEndpointTest, InitializeNegotiatesTheVersionAndIssuesASession) {
  struct Case {
    std::string requested;
    std::string answered;
  };
  const std::vector<Case> cases = {
      {"2025-11-25", "2025-11-25"}, {"2025-06-18", "2025-06-18"}, {"2025-03-26", "2025-03-26"},
      {"2024-11-05", "2025-11-25"}, {"2099-01-01", "2025-11-25"}};
  std::set<std::string> ids;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    const auto response = post(initialize_message(c.requested));
    // A hard assertion, because the steps below read an id and a result that a refused initialize
    // would not have.
    ASSERT_EQ(response.status, 200);
    EXPECT_EQ(response.headers.get("Content-Type"), "text/event-stream");
    const auto id = response.headers.get("Mcp-Session-Id");
    ASSERT_TRUE(id);
    EXPECT_EQ(id->size(), 32u);
    ids.insert(*id);
    const json result = reply_of(response).at("result");
    EXPECT_EQ(result["protocolVersion"], c.answered);
    EXPECT_EQ(result["capabilities"]["tools"]["listChanged"], true);
    EXPECT_EQ(result["serverInfo"]["name"], "corvane");
    EXPECT_EQ(result["serverInfo"]["version"], program_version());
    EXPECT_TRUE(result["instructions"].get<std::string>().ends_with(
        "\n\nMost conversations have nothing to do with Corvane and should not call any corvane_* tool at all."));
  }
  // A set drops duplicates, so five entries for five requests prove that every id was different.
  // The session count then shows that all five are still open.
  EXPECT_EQ(ids.size(), cases.size());
  EXPECT_EQ(mount_.sessions->size(), cases.size());

  // Without a version the initialize fails as a JSON-RPC error and opens nothing.
  const auto bad = post(rpc(1, "initialize", json::object()));
  EXPECT_EQ(reply_of(bad)["error"]["code"], -32602);
  EXPECT_FALSE(bad.headers.contains("Mcp-Session-Id"));
  EXPECT_EQ(mount_.sessions->size(), cases.size());
}

TEST_F(McpEndpointTest, RepliesAsJsonWhenTheClientAcceptsOnlyJson) {
  const std::string session = open_session();
  auto r = request("POST", rpc("a", "ping").dump(), session);
  // Without text/event-stream in Accept the endpoint has to answer in the body, and the session id
  // still goes into the headers.
  r.headers.set("Accept", "application/json");
  const auto response = serve(r);
  EXPECT_EQ(response.status, 200);
  EXPECT_FALSE(response.stream);
  EXPECT_EQ(response.headers.get("Mcp-Session-Id"), session);
  EXPECT_EQ(json::parse(response.body), json({{"jsonrpc", "2.0"}, {"id", "a"}, {"result", json::object()}}));
}

TEST_F(McpEndpointTest, AnInitializeNamingADeadSessionIsRehomedAndNothingElseIs) {
  testing::LogCapture log;
  // Has the length of a real id but was never issued, so it looks just like one left over from an
  // earlier run of the daemon.
  const std::string stale(32, 'e');
  const auto rehomed = post(initialize_message(), stale);
  EXPECT_EQ(rehomed.status, 200);
  const auto fresh = rehomed.headers.get("Mcp-Session-Id");
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, stale);
  EXPECT_TRUE(log.contains("Re-homing an initialize request that named a session this daemon no longer holds"));
  // Re-homing made a new session and did not revive the old id, so an ordinary request under it
  // still gets 404, which tells the client to initialize again.
  EXPECT_EQ(post(rpc(2, "tools/list"), stale).status, 404);

  // A batch holding an initialize is re-homed, and its other requests run in
  // the new session.
  const auto batch = post(json::array({initialize_message(), rpc(2, "tools/list")}), stale);
  ASSERT_EQ(batch.status, 200);
  const json replies = reply_of(batch);
  ASSERT_TRUE(replies.is_array());
  ASSERT_EQ(replies.size(), 2u);
  // The three gmail tools plus the meta-tools: the list request really ran, and its reply sits
  // second, as it did in the batch.
  EXPECT_EQ(replies[1]["result"]["tools"].size(), 3u + META_TOOLS().size());

  // Past the opening-body limit the body is not looked at.
  auto big = initialize_message();
  // The padding alone is as long as the limit, so the whole body is over it. The initialize inside
  // then goes unnoticed and the stale id is treated as any unknown session.
  big["params"]["padding"] = std::string(OPENING_BODY_LIMIT, 'x');
  EXPECT_EQ(post(big, stale).status, 404);
}

// The owner is fixed when the session is opened. Bob's token is valid, but alice's session answers
// him with 404, exactly as an unknown id would, so he cannot tell that it exists.
TEST_F(McpEndpointTest, ASessionAnswersOnlyToThePrincipalThatOpenedIt) {
  McpMountOptions org;
  org.verifier = std::make_shared<TableVerifier>();
  mount_ = mount_mcp(*dispatcher_, std::move(org));

  auto open = request("POST", initialize_message().dump(), std::nullopt, "alice-token");
  const auto opened = serve(open);
  const auto session = opened.headers.get("Mcp-Session-Id");
  ASSERT_TRUE(session);

  auto as_bob = request("POST", rpc(2, "tools/list").dump(), session, "bob-token");
  EXPECT_EQ(serve(as_bob).status, 404);

  auto as_alice = request("POST", rpc(3, "tools/call", {{"name", "gmail_search"},
                                                        {"arguments", {{"query", "x"}, {"reason", "r"}}}}).dump(),
                          session, "alice-token");
  const auto called = serve(as_alice);
  EXPECT_FALSE(reply_of(called)["result"].contains("isError"));
  ASSERT_EQ(gmail_->calls().size(), 1u);
  // The principal is read inside the connector's call, so this shows that it follows the request
  // all the way from its token through the dispatcher.
  EXPECT_EQ(gmail_->calls()[0].principal, "alice");
}

// Follows one session from its open stream to its end. The stream's coroutine stays alive in the
// background while further requests are served on the same loop.
TEST_F(McpEndpointTest, DeleteEndsTheSessionItsStreamAndItsUnattendedFlag) {
  const std::string session = open_session();
  dispatcher_->begin_unattended_session(session, "batch job");
  ASSERT_TRUE(dispatcher_->is_session_unattended(session));

  auto get = request("GET", "", session);
  const auto opened = serve(get);
  ASSERT_EQ(opened.status, 200);
  ASSERT_TRUE(opened.stream);
  // Its client opens it again: at the connection cap it gives way.
  EXPECT_TRUE(opened.stream_yields);
  RecordingSink sink;
  bool ended = false;
  auto on_done = [&](std::exception_ptr) { ended = true; };
  asio::co_spawn(io_, opened.stream(sink), std::move(on_done));
  // The stream is registered only once its coroutine has started. A notification sent before that
  // would find no stream and be lost.
  run_until([&] { return mount_.sessions->stream_count() == 1; });

  const LoopHandle loop(io_);
  // Posted instead of called directly, so that it runs on the loop, the only place from which list
  // changes are sent.
  asio::post(io_, [this] { dispatcher_->notify_tools_changed(); });
  run_until([&] { return !sink.chunks.empty(); });
  const auto frames = data_of(sink.chunks);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], json({{"jsonrpc", "2.0"}, {"method", "notifications/tools/list_changed"}}));

  auto del = request("DELETE", "", session);
  EXPECT_EQ(serve(del).status, 200);
  // DELETE has to finish the open stream as well. Waiting for that here also keeps sink and ended
  // alive for as long as the coroutine uses them.
  run_until([&] { return ended; });
  EXPECT_FALSE(dispatcher_->is_session_unattended(session));
  EXPECT_EQ(post(rpc(2, "tools/list"), session).status, 404);
  auto again = request("DELETE", "", session);
  EXPECT_EQ(serve(again).status, 404);
}

// With room for two sessions per principal, opening the third ends the first, which is both the
// oldest and the longest unused. The request made on the second before that gives it the more
// recent use.
TEST_F(McpEndpointTest, ASessionEndedByTheCapAnswers404AndLosesItsUnattendedFlag) {
  McpMountOptions mount;
  mount.token = TOKEN;
  mount.session_options.max_per_principal = 2;
  mount_ = mount_mcp(*dispatcher_, std::move(mount));
  const std::string first = open_session();
  dispatcher_->begin_unattended_session(first, "batch job");
  const std::string second = open_session();
  EXPECT_EQ(post(rpc(2, "tools/list"), second).status, 200);
  const std::string third = open_session();

  EXPECT_FALSE(dispatcher_->is_session_unattended(first));
  EXPECT_EQ(post(rpc(2, "tools/list"), first).status, 404);
  EXPECT_EQ(post(rpc(2, "tools/list"), second).status, 200);
  EXPECT_EQ(post(rpc(2, "tools/list"), third).status, 200);
  // The client opens a fresh session with its old id, as after a restart.
  auto reopen = request("POST", initialize_message().dump(), first);
  const auto reopened = serve(reopen);
  EXPECT_EQ(reopened.status, 200);
  // If the header were absent, value_or would return the old id and the inequality would fail, so
  // one line checks both that an id came and that it is new.
  EXPECT_NE(reopened.headers.get("Mcp-Session-Id").value_or(first), first);
}

// Two sessions each hold a stream, one of which fails on its first write. Both sinks must outlive
// their coroutines, so the test closes the sessions and waits for both ends before it returns.
TEST_F(McpEndpointTest, ToolListChangesGoOutOnlyFromTheLoopAndOneFailedSendSparesTheOthers) {
  const LoopHandle loop(io_);
  testing::LogCapture log;
  RecordingSink healthy;
  BrokenSink broken;
  std::vector<EventSink*> sinks = {&healthy, &broken};
  int ended = 0;
  std::vector<std::string> ids;
  for (EventSink* sink : sinks) {
    ids.push_back(open_session());
    auto get = request("GET", "", ids.back());
    const auto opened = serve(get);
    ASSERT_TRUE(opened.stream);
    asio::co_spawn(io_, opened.stream(*sink), [&ended](std::exception_ptr) { ++ended; });
  }
  run_until([&] { return mount_.sessions->stream_count() == 2; });

  // Off the loop: nothing is sent, nothing is queued for later.
  std::thread([this] { dispatcher_->notify_tools_changed(); }).join();
  // Gives the loop time to run anything that might have been queued from the other thread; an
  // immediate check would pass even if a send were still waiting.
  io_.run_for(milliseconds(20));
  EXPECT_TRUE(healthy.chunks.empty());
  EXPECT_FALSE(broken.broken);

  asio::post(io_, [this] { dispatcher_->notify_tools_changed(); });
  // Waits for both outcomes, the healthy stream's event and the broken stream's end, because their
  // order is not fixed.
  run_until([&] { return !healthy.chunks.empty() && ended == 1; });
  EXPECT_EQ(data_of(healthy.chunks),
            std::vector<json>({{{"jsonrpc", "2.0"}, {"method", "notifications/tools/list_changed"}}}));
  std::vector<std::string> reports;
  for (const auto& line : log.lines()) {
    if (line.find("tools/list_changed") != std::string::npos) reports.push_back(line);
  }
  ASSERT_EQ(reports.size(), 1u);
  // The reason at the end of the line is the text of the sink's failure_reason(). One failed
  // session gives one report, at INFO level.
  EXPECT_NE(reports[0].find("INFO     [corvane.mcp] tools/list_changed notification failed for one session: Broken pipe"),
            std::string::npos)
      << reports[0];
  EXPECT_EQ(mount_.sessions->stream_count(), 1u);
  // The failed stream is already gone, but both ids are closed; closing the healthy one is what
  // lets the last stream end.
  for (const auto& id : ids) mount_.sessions->close(id);
  run_until([&] { return ended == 2; });
}

TEST_F(McpEndpointTest, ToolListHoldsConnectorToolsThenMetaToolsAndFollowsConnectorChanges) {
  const std::string session = open_session();
  // Lists afresh on every call in the same session, so the second use shows that a change of
  // connectors needs no new initialize.
  auto names_of = [&] {
    const json tools = reply_of(post(rpc(2, "tools/list"), session))["result"]["tools"];
    std::vector<std::string> names;
    for (const auto& tool : tools) names.push_back(tool["name"]);
    return names;
  };
  std::vector<std::string> expected = {"gmail_search", "gmail_send", "gmail_create_label"};
  for (const auto& meta : META_TOOLS()) expected.push_back(meta.name);
  EXPECT_EQ(names_of(), expected);

  host_.set_connectors({});
  // Drops the three gmail names and leaves just the meta-tools, which must remain when no
  // connector is present. The fixed count below has to change whenever a meta-tool is added or
  // removed.
  expected.erase(expected.begin(), expected.begin() + 3);
  EXPECT_EQ(names_of(), expected);
  EXPECT_EQ(expected.size(), 9u);
}

// The spec passed in differs only in its name, yet the hints differ, so they come from the gate's
// rule for that name. A tool the gate does not know gets the cautious pair: not read-only, and
// destructive.
TEST_F(McpEndpointTest, ToolAnnotationsFollowTheGate) {
  struct Case {
    std::string tool;
    bool read_only;
    bool destructive;
  };
  const std::vector<Case> cases = {
      {"gmail_list_labels", true, false},   // auto
      {"gmail_get_message", true, false},   // review
      {"slack_send_message", false, true},  // popup, sends
      {"calendar_delete_event", false, true},
      {"drive_write_file_content", false, true},  // overwrites
      {"gmail_create_label", false, false},       // popup, creates
      {"not_in_the_gate_table", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    const auto annotations = to_mcp_tool(ToolSpec{c.tool, "", {}, true})["annotations"];
    EXPECT_EQ(annotations["readOnlyHint"], c.read_only);
    EXPECT_EQ(annotations["destructiveHint"], c.destructive);
  }
}

TEST(McpTools, InputSchemaFollowsTheParameters) {
  const ToolSpec spec{"t",
                      "",
                      {ToolParam{"a", "int", true, nullptr, "An integer."}, ToolParam{"b", "float", false, nullptr, ""},
                       ToolParam{"c", "bool", false, false, ""}, ToolParam{"d", "int", false, 0, ""},
                       ToolParam{"e", "list", false, nullptr, ""}},
                      true};
  // A null default means there is none and is left out, while false and 0 are real defaults and
  // stay. An empty description is left out too, and the type "list" appears as a string.
  // ordered_json compares the order of keys as well.
  const ordered_json expected = ordered_json::parse(R"({"type":"object","properties":{
      "a":{"type":"integer","description":"An integer."},"b":{"type":"number"},
      "c":{"type":"boolean","default":false},"d":{"type":"integer","default":0},"e":{"type":"string"}},
      "required":["a"]})");
  EXPECT_EQ(tool_input_schema(spec), expected);
  // With no required parameter the key is absent altogether, not an empty array.
  EXPECT_FALSE(tool_input_schema(ToolSpec{"t", "", {ToolParam{"x", "str", false, nullptr, ""}}, true})
                   .contains("required"));
}

TEST_F(McpEndpointTest, CallResultsHaveTheShapeOfTheirValue) {
  const std::string session = open_session();
  struct Case {
    std::string name;
    json value;
    json expected;
  };
  const std::vector<Case> cases = {
      {"mapping", {{"b", "é"}, {"a", 1}},
       {{"content", {{{"type", "text"}, {"text", "{\"a\": 1, \"b\": \"\\u00e9\"}"}}}},
        {"structuredContent", {{"a", 1}, {"b", "é"}}}}},
      {"list", {1, "x"}, {{"content", {{{"type", "text"}, {"text", "[1, \"x\"]"}}}}}},
      {"text", "plain", {{"content", {{{"type", "text"}, {"text", "plain"}}}}}},
      {"none", nullptr, {{"content", json::array()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Holds a reference to the loop variable, which works because call_tool returns only after the
    // call has finished.
    gmail_->respond_with([&c](const std::string&) { return c.value; });
    // A fresh query each time: the dispatcher reuses an identical recent call.
    EXPECT_EQ(call_tool(session, "gmail_search", {{"query", c.name}, {"reason", "r"}}), c.expected);
  }
}

TEST_F(McpEndpointTest, APendingResultKeepsItsKeyOrderOnTheWire) {
  const std::string session = open_session();
  // Built as the gate builds it: an unordered mapping, which sorts its keys.
  const json pending = {{"status", "approval_pending"},
                        {"approval_id", std::string(32, 'a')},
                        {"url", "http://localhost:8765/approvals/" + std::string(32, 'a')},
                        {"expires_at", "2026-01-05T10:15:00+00:00"},
                        {"pending_count", 1},
                        {"binder_url", nullptr},
                        {"message", "This step needs a human's approval before it can proceed."}};
  gmail_->respond_with([&pending](const std::string&) { return pending; });
  // The stream is drained by hand, since reply_of parses into a type that sorts keys and would
  // hide the order under test.
  const auto response = post(
      rpc(7, "tools/call", {{"name", "gmail_search"}, {"arguments", {{"query", "q"}, {"reason", "r"}}}}), session);
  ASSERT_TRUE(response.stream);
  RecordingSink sink;
  bool done = false;
  asio::co_spawn(io_, response.stream(sink), [&](std::exception_ptr) { done = true; });
  run_until([&] { return done; });
  ASSERT_EQ(sink.chunks.size(), 1u);
  // Read back with an order-keeping parser: what counts is the order of the bytes sent.
  const std::string& frame = sink.chunks[0];
  const auto data = frame.find("data: ") + 6;
  const ordered_json reply = ordered_json::parse(frame.substr(data, frame.find('\n', data) - data));
  const ordered_json& result = reply.at("result");
  // The connector's value arrives with sorted keys, approval_id first, so matching this list
  // proves that the keys were put back in their agreed order before sending.
  const std::vector<std::string> expected(PENDING_RESULT_KEYS.begin(), PENDING_RESULT_KEYS.end());
  auto keys_of = [](const ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
  };
  EXPECT_EQ(keys_of(result.at("structuredContent")), expected);
  // The text item holds the same object as a string, for clients that ignore structuredContent,
  // and must keep the same order.
  EXPECT_EQ(keys_of(ordered_json::parse(result.at("content").at(0).at("text").get<std::string>())), expected);
  // Converting to json sorts the keys again, so this compares the values alone.
  EXPECT_EQ(json(result.at("structuredContent")), pending);
}

TEST_F(McpEndpointTest, ACallStreamsItsHeadersBeforeTheToolRuns) {
  const std::string session = open_session();
  const auto response =
      post(rpc(7, "tools/call", {{"name", "gmail_search"}, {"arguments", {{"query", "q"}, {"reason", "r"}}}}), session);
  // A call that waits for a person must not leave the client without headers.
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.headers.get("Content-Type"), "text/event-stream");
  EXPECT_EQ(response.headers.get("Mcp-Session-Id"), session);
  ASSERT_TRUE(response.stream);
  EXPECT_FALSE(response.stream_yields) << "an answer is never closed for a newcomer";
  // post returns once the headers are ready. The call starts only when reply_of below pumps the
  // stream, which is why the count goes from 0 to 1 across that line.
  EXPECT_TRUE(gmail_->calls().empty());
  EXPECT_EQ(reply_of(response).at("result").at("structuredContent"), json({{"tool", "gmail_search"}}));
  EXPECT_EQ(gmail_->calls().size(), 1u);
}

// Failures come back as ordinary results with isError, so the model can read them. A denial keeps
// its own text, while an error from the service is replaced by a general one and its detail is
// left to the log. Bad arguments are caught before the connector is called.
TEST_F(McpEndpointTest, ToolFailuresBecomeErrorResults) {
  const std::string session = open_session();
  struct Case {
    std::string name;
    std::string tool;
    json args;
    std::function<json(const std::string&)> respond;
    std::string text;
    bool reaches_connector;
  };
  const auto throws_runtime = [](const std::string&) -> json { throw RuntimeError("HTTP 500 from upstream"); };
  const auto denies = [](const std::string&) -> json { throw GateDeniedError("Request denied by user"); };
  const std::vector<Case> cases = {
      {"unknown tool", "nope", json::object(), nullptr, "Unknown tool: 'nope'", false},
      {"service failure", "gmail_search", {{"query", "a"}, {"reason", "r"}}, throws_runtime,
       "Tool call failed. See the Corvane log for details.", true},
      {"denial", "gmail_send", {{"to", "b@example.com"}, {"reason", "r"}}, denies, "Request denied by user", true},
      {"missing argument", "gmail_send", {{"reason", "r"}}, nullptr, "Tool 'gmail_send' needs the argument 'to'.",
       false},
      {"wrong type", "gmail_search", {{"query", "q"}, {"max_results", "5"}, {"reason", "r"}}, nullptr,
       "Argument 'max_results' of tool 'gmail_search' must be an integer.", false},
      {"unknown argument", "gmail_search", {{"query", "q"}, {"cc", "x"}, {"reason", "r"}}, nullptr,
       "Tool 'gmail_search' has no argument 'cc'.", false},
      {"missing meta-tool argument", "corvane_check_policy", json::object(), nullptr,
       "The 'connector' argument is required and was not given.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gmail_->respond_with(c.respond);
    // The connector's list grows across all cases, so only the difference belongs to this one.
    const auto before = gmail_->calls().size();
    const json result = call_tool(session, c.tool, c.args);
    EXPECT_EQ(result, json({{"content", {{{"type", "text"}, {"text", c.text}}}}, {"isError", true}}));
    EXPECT_EQ(gmail_->calls().size() - before, c.reaches_connector ? 1u : 0u);
  }
}

// Every reply is ASCII, so the marks of a refused name (and every other
// character past ASCII) reach a client that reads an event stream or a JSON
// body as Latin-1 unchanged.
TEST_F(McpEndpointTest, RepliesAreAsciiSoAClientReadsEveryMarkAsWritten) {
  const std::string session = open_session();
  gmail_->respond_with([](const std::string&) -> json {
    // U+200B has no visible form, so the refusal spells it out between angle brackets that are
    // themselves past ASCII. That makes the error text a good probe for escaping.
    refuse_hidden_characters_in_name("V\u200bIP", "label_name");
    return {};
  });
  const auto ascii = [](const std::string& text) {
    // Where char is signed, a byte past 0x7F is negative and would pass the comparison; the cast
    // prevents that.
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  };
  // The bytes a response sends: its body, or every chunk of its stream.
  const auto raw_of = [this](const HttpResponse& response) {
    std::string raw = response.body;
    if (!response.stream) return raw;
    RecordingSink sink;
    bool done = false;
    asio::co_spawn(io_, response.stream(sink), [&](std::exception_ptr) { done = true; });
    run_until([&] { return done; });
    for (const auto& chunk : sink.chunks) raw += chunk;
    return raw;
  };
  const std::string expected = "label_name: contains \u27e8U+200B\u27e9, a control, line-break";
  for (const char* accept : {"text/event-stream", "application/json"}) {
    SCOPED_TRACE(accept);
    auto r = request("POST", rpc(7, "tools/call", {{"name", "gmail_search"},
                                                   {"arguments", {{"query", "q"}, {"reason", "r"}}}}).dump(),
                     session);
    r.headers.set("Accept", accept);
    const auto response = serve(r);
    std::string raw = raw_of(response);
    // Cuts off what precedes the JSON. The newlines that end the event can stay, because the
    // parser accepts trailing whitespace.
    if (response.stream) raw = raw.substr(raw.find("data: ") + 6);
    EXPECT_TRUE(ascii(raw)) << raw;
    const json reply = json::parse(raw);
    // rfind with position 0 matches only at the start, so this is a prefix test. It runs on the
    // parsed text, where the escapes have become the original characters again.
    EXPECT_EQ(reply["result"]["content"][0]["text"].get<std::string>().rfind(expected, 0), 0u) << reply;
  }
  // The tool list too: descriptions hold dashes and quotes past ASCII.
  const std::string listed = raw_of(post(rpc(2, "tools/list"), session));
  // The doubled backslash looks for the six characters of the escape itself in the raw bytes, not
  // for the dash.
  EXPECT_NE(listed.find("\\u2014"), std::string::npos) << listed;
  EXPECT_TRUE(ascii(listed));
}

TEST_F(McpEndpointTest, AToolThatIgnoresUndeclaredArgumentsIsNotRefusedForThem) {
  // A listing that takes whatever a client sends, beside gmail's strict tools.
  class Lenient final : public Connector {
   public:
    std::string name() const override { return "lister"; }
    std::vector<ToolSpec> tool_specs() const override {
      ToolSpec spec{"lister_list", "List.", {ToolParam{"max_results", "int", false, 20, ""}, reason_param()}, true};
      // Lifts only the refusal of unknown names; arguments the spec declares are still checked for
      // their type.
      spec.ignores_undeclared_args = true;
      return {spec};
    }
    nlohmann::ordered_json call(const std::string&, const json& args) override {
      seen.push_back(args);
      return {{"items", json::array()}};
    }
    std::vector<json> seen;
  };
  auto lenient = std::make_shared<Lenient>();
  host_.set_connectors({gmail_, lenient});
  const std::string session = open_session();

  const json listed = call_tool(session, "lister_list", {{"show_hidden", true}, {"reason", "r"}});
  EXPECT_FALSE(listed.contains("isError")) << listed;
  ASSERT_EQ(lenient->seen.size(), 1u);
  // The undeclared argument gets through, the reason is taken out before the connector is called,
  // and the declared default of 20 is not filled in.
  EXPECT_EQ(lenient->seen[0], json({{"show_hidden", true}}));

  const json mistyped = call_tool(session, "lister_list", {{"max_results", "5"}, {"reason", "r"}});
  EXPECT_EQ(mistyped.at("content").at(0).at("text"),
            "Argument 'max_results' of tool 'lister_list' must be an integer.");
  const json strict = call_tool(session, "gmail_search", {{"query", "q"}, {"show_hidden", true}, {"reason", "r"}});
  EXPECT_EQ(strict.at("content").at(0).at("text"), "Tool 'gmail_search' has no argument 'show_hidden'.");
  // Still one call: the mistyped request was stopped before it reached this connector.
  EXPECT_EQ(lenient->seen.size(), 1u);
}

// Five messages give four replies, because a notification gets none. In order they are the ping's
// empty result, -32601 for an unsupported method, -32602 for a tools/call without a name, and
// -32600 for the wrong jsonrpc version, which still echoes its id. One bad message does not spoil
// the rest.
TEST_F(McpEndpointTest, BatchesAndProtocolErrorsAreAnsweredPerMessage) {
  const std::string session = open_session();
  const json batch = json::array({rpc(1, "ping"), {{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}},
                                  rpc(2, "resources/list"), rpc(3, "tools/call", {{"arguments", json::object()}}),
                                  {{"jsonrpc", "1.0"}, {"id", 4}, {"method", "ping"}}});
  const json replies = reply_of(post(batch, session));
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_EQ(replies[0]["result"], json::object());
  EXPECT_EQ(replies[1]["error"]["code"], -32601);
  EXPECT_EQ(replies[2]["error"]["code"], -32602);
  EXPECT_EQ(replies[3]["error"]["code"], -32600);
  EXPECT_EQ(replies[3]["id"], 4);
}

TEST_F(McpEndpointTest, MountNeedsExactlyOneCredentialSource) {
  // Written out by hand instead of with EXPECT_THROW because the message is checked too.
  try {
    mount_mcp(*dispatcher_, {});
    FAIL() << "mounted without a credential source";
  } catch (const InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "build_mcp_asgi_app needs either token or verifier");
  }
  McpMountOptions both;
  both.token = TOKEN;
  both.verifier = std::make_shared<TableVerifier>();
  EXPECT_THROW(mount_mcp(*dispatcher_, std::move(both)), InvalidValueError);
}

TEST(McpToken, IsCreatedOnceAndReused) {
  testing::TempDir dir;
  const std::string token = load_or_create_mcp_token(dir.path());
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(testing::read_file(dir / "mcp_token"), token);
  EXPECT_EQ(testing::mode_of(dir / "mcp_token"), static_cast<unsigned>(handoff_file_mode()));
  // The second call has to read the file written by the first; a fresh draw would lock out clients
  // that already hold the token.
  EXPECT_EQ(load_or_create_mcp_token(dir.path()), token);
}

TEST(McpToken, ExistingFilesAreTrimmedOrReplacedAndNeverRefused) {
  const std::string kept(64, 'c');
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> expected;  // none: a new token
  };
  const std::vector<Case> cases = {
      {"with a line end", kept + "\n", kept},
      {"whitespace only", " \n\t", std::nullopt},
      {"empty", "", std::nullopt},
      // Not the shape Corvane draws: a token someone could guess is kept
      // aside and replaced, never accepted.
      {"too short", "abc123\n", std::nullopt},
      {"a", "a", std::nullopt},
      {"not hexadecimal", std::string(64, 'z'), std::nullopt},
      {"upper-case hexadecimal", std::string(64, 'C'), std::nullopt},
      {"a pass phrase", "  pass phrase  ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    testing::write_file(dir / "mcp_token", c.text);
    // Starts from a mode other than the one wanted where the two differ, so the check below covers
    // kept files as well as replaced ones.
    ASSERT_EQ(::chmod((dir / "mcp_token").c_str(), 0644), 0);
    const std::string token = load_or_create_mcp_token(dir.path());
    EXPECT_EQ(testing::mode_of(dir / "mcp_token"), static_cast<unsigned>(handoff_file_mode()));
    if (c.expected) {
      EXPECT_EQ(token, *c.expected);
      // The token is trimmed only in memory: the file keeps its 65 bytes, line end included, while
      // the caller gets 64.
      EXPECT_EQ(testing::read_file(dir / "mcp_token"), c.text) << "a token in use is never rewritten";
      EXPECT_TRUE(StaticTokenVerifier(token).verify_token(*c.expected).has_value());
    } else {
      EXPECT_EQ(token.size(), 64u);
      EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
      EXPECT_EQ(testing::read_file(dir / "mcp_token"), token);
      // The old text must stop working as a credential, even though a copy of it is kept.
      EXPECT_FALSE(StaticTokenVerifier(token).verify_token(c.text).has_value());
      // What was there stays readable beside it, unless it held nothing.
      std::vector<std::string> kept_aside;
      for (const auto& item : std::filesystem::directory_iterator(dir.path())) {
        if (item.path().filename().string().starts_with("mcp_token.unreadable-")) {
          kept_aside.push_back(testing::read_file(item.path()));
        }
      }
      // Blank text leaves nothing worth keeping, so no copy is expected; "abc123\n" must give
      // exactly one, with its line end intact.
      const bool blank = c.text.find_first_not_of(" \n\t") == std::string::npos;
      EXPECT_EQ(kept_aside, blank ? std::vector<std::string>{} : std::vector<std::string>{c.text});
    }
  }
}

// On a separated install any account of the service group can put a file,
// or a link to one of the daemon's own, where the token belongs while none
// is there: the daemon replaces it, never reading it or changing its mode.
class SeparatedMcpToken : public testing::InstalledLayout {};

TEST_F(SeparatedMcpToken, AFileThatIsNotTheServiceAccountsOwnIsReplaced) {
  // Without root the chown below would fail, and files created here would not belong to the
  // service account named in the layout.
  if (::geteuid() != 0) GTEST_SKIP() << "handing a file to another account needs root";
  testing::write_file(system_.path() / "privilege-separation.json",
                      R"({"version": 1, "platform": "linux", "service_account": "root", "service_group": "root",
                          "owner_user": "alice"})");
  // Done after the layout file is written, so that the new settings are read instead of earlier
  // cached ones.
  reset_cache();
  const std::filesystem::path secret = system_.path() / "chain_key";
  // The content has the shape of a valid token, as does the other case's. If the file is replaced,
  // it is because of whose it is or that it is a link, not because of its text.
  testing::write_file(secret, std::string(64, 'a'));
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  const std::vector<std::pair<std::string, std::function<void(const std::filesystem::path&)>>> cases = {
      {"a link to one of the daemon's files", [&](const auto& file) { std::filesystem::create_symlink(secret, file); }},
      {"another account's file", [](const auto& file) {
         testing::write_file(file, std::string(64, 'b'));
         ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
       }},
  };
  for (const auto& [name, plant] : cases) {
    SCOPED_TRACE(name);
    testing::TempDir dir;
    plant(dir / "mcp_token");
    const std::string token = load_or_create_mcp_token(dir.path());
    EXPECT_NE(token, std::string(64, 'a'));
    EXPECT_NE(token, std::string(64, 'b'));
    EXPECT_EQ(testing::read_file(dir / "mcp_token"), token);
    // Looks at the directory entry itself without following it, so a link that now leads to a good
    // token would still fail.
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "mcp_token"));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "mcp_token").c_str(), &st), 0);
    // The layout names root as the service account, so the new file must belong to uid 0.
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(testing::mode_of(secret), 0600u) << "the link's target was re-moded";
    EXPECT_EQ(testing::read_file(secret), std::string(64, 'a'));
  }
}

TEST(McpToken, VerifierAcceptsOnlyTheExactToken) {
  const StaticTokenVerifier verifier(TOKEN);
  // Near misses on both sides: nothing, one digit short, the right length with other digits, 64
  // bytes ending in a two-byte character, and the right token with one digit too many. A prefix
  // match in either direction would let one of them in.
  for (const std::string& presented : {std::string(), std::string(63, 'a'), std::string(64, 'b'),
                                      std::string(62, 'a') + "\xc3\xa1", TOKEN + "a"}) {
    SCOPED_TRACE(presented);
    EXPECT_FALSE(verifier.verify_token(presented));
  }
  const auto record = verifier.verify_token(TOKEN);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->client_id, "local");
  EXPECT_TRUE(record->scopes.empty());
  // The single local token stands for the one built-in principal, not for a principal named after
  // its client id.
  EXPECT_EQ(principal_from_access_token(*record), LOCAL_PRINCIPAL);
}

// The subject is the principal's id when there is one; otherwise the client id takes its place,
// with an empty email and name and no admin rights.
TEST(McpToken, OrgTokensMapToTheirOwnPrincipal) {
  AccessToken with_subject;
  with_subject.client_id = "client-1";
  with_subject.subject = "bob";
  with_subject.email = "bob@example.com";
  with_subject.display_name = "Bob";
  with_subject.is_admin = true;
  EXPECT_EQ(principal_from_access_token(with_subject), (Principal{"bob", "bob@example.com", "Bob", true}));
  AccessToken without_subject;
  without_subject.client_id = "client-2";
  EXPECT_EQ(principal_from_access_token(without_subject), (Principal{"client-2", "", "", false}));
}

// The scheme ignores case and spaces around the token are dropped, but at least one space must
// separate the two: "Bearerabc" is refused, and so is the scheme alone.
TEST(McpToken, BearerHeaderForms) {
  EXPECT_EQ(bearer_token_of("Bearer abc"), "abc");
  EXPECT_EQ(bearer_token_of("bearer  abc "), "abc");
  EXPECT_FALSE(bearer_token_of("Basic abc"));
  EXPECT_FALSE(bearer_token_of("Bearer"));
  EXPECT_FALSE(bearer_token_of("Bearerabc"));
}

}  // namespace
}  // namespace corvane::web
