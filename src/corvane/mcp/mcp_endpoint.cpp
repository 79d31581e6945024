// The /mcp transport. Checks run outermost first: Origin (a web page must not
// reach the daemon through DNS rebinding), the bearer token, the session and
// the protocol version; then each JSON-RPC message of the body is answered in
// order. Tool failures become error results, never HTTP or JSON-RPC errors,
// so the assistant sees a sentence it can act on. A tools/call its client
// cancels (mcp_cancellation.hpp) stops waiting and is answered no more. When
// the daemon stops, every call in flight is answered that it is stopping,
// and the stop waits (briefly) until those answers are written.
#include "corvane/mcp/mcp_endpoint.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <set>
#include <utility>

#include "corvane/call/cancel_token.hpp"
#include "corvane/errors.hpp"
#include "corvane/text/json_input.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/call/safe_errors.hpp"
#include "corvane/mcp/mcp_cancellation.hpp"
#include "corvane/mcp/mcp_dispatcher.hpp"
#include "corvane/mcp/mcp_jsonrpc.hpp"
#include "corvane/mcp/mcp_tools.hpp"
#include "corvane/mcp/meta_tools.hpp"
#include "corvane/web/http/on_workers.hpp"
#include "corvane/web/http/state_stream.hpp"

namespace corvane::web {

const std::string_view SERVER_INSTRUCTIONS =
    "Corvane is a privacy and approval gateway between you and the user's business systems such as Gmail, "
    "Drive and Slack. It provides none of those services itself; it governs access to the connectors that do.\n"
    "\n"
    "An empty tool list, or one holding only the corvane_ meta-tools, means that connectors are not set up or "
    "authenticated, not that Corvane has nothing to do with the request. Call corvane_status before the first "
    "governed action of a conversation, or when the user asks why a connector is missing. The remedy is for the "
    "user to open the Corvane companion app; Corvane issues no sign-in links to you. corvane_status always "
    "exists.\n"
    "\n"
    "Most conversations have nothing to do with Corvane and should not call any corvane_* tool at all.";

std::string negotiate_protocol_version(std::string_view requested) {
  const auto& supported = SUPPORTED_PROTOCOL_VERSIONS;
  if (std::find(supported.begin(), supported.end(), requested) != supported.end()) return std::string(requested);
  return std::string(supported.front());
}

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view SESSIONLESS = "sessionless";

// What a caller that joined an identical call hears when that call was
// cancelled under it: its own client still waits for an answer.
constexpr std::string_view JOINED_CALL_CANCELLED =
    "The identical tool call this one joined was cancelled by its client. Call the tool again.";

std::shared_ptr<spdlog::logger> log() {
  static const auto logger = get_logger("corvane.mcp");
  return logger;
}

HttpResponse rpc_failure(int status, int code, std::string_view message) {
  return HttpResponse::json(status, rpc_error(nullptr, code, message));
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// "scheme://host[:port]" with the default port dropped; none for anything
// that is not a bare http(s) origin (including "null").
std::optional<std::string> normalise_origin(std::string_view text) {
  const auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return std::nullopt;
  const auto& url = *parsed;
  const std::string scheme = lower(url.scheme());
  if ((scheme != "http" && scheme != "https") || !url.has_authority() || url.has_userinfo() || url.has_query() ||
      !url.encoded_path().empty()) {
    return std::nullopt;
  }
  std::string host = lower(url.encoded_host_address());
  if (host.empty()) return std::nullopt;
  if (url.host_type() == boost::urls::host_type::ipv6) host = "[" + host + "]";
  std::string port = url.has_port() ? std::string(url.port()) : std::string();
  if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443")) port.clear();
  return scheme + "://" + host + (port.empty() ? "" : ":" + port);
}

bool is_loopback_origin(const std::string& normalised) {
  const auto host_start = normalised.find("://") + 3;
  std::string host = normalised.substr(host_start);
  if (host.starts_with("[")) {
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

struct Accepts {
  bool event_stream = false;
  bool json = false;
};

Accepts accepts_of(const std::optional<std::string>& header) {
  if (!header) return {true, true};
  Accepts accepts;
  std::string_view rest = *header;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string item = lower(rest.substr(0, std::min(comma, rest.size())));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    item = item.substr(0, item.find(';'));
    item.erase(0, item.find_first_not_of(" \t"));
    item.erase(item.find_last_not_of(" \t") + 1);
    if (item == "text/event-stream") accepts.event_stream = true;
    if (item == "application/json" || item == "application/*") accepts.json = true;
    if (item == "*/*") accepts.event_stream = accepts.json = true;
  }
  return accepts;
}

asio::awaitable<void> write_event(std::string frame, EventSink& sink) { co_await sink.write(std::move(frame)); }

asio::awaitable<void> run_session_stream(std::shared_ptr<McpSessions> sessions, std::string id, EventSink& sink) {
  co_await sessions->stream(std::move(id), sink);
}

// Built in one allocation: a tool list is tens of kilobytes.
std::string message_frame(const std::string& json_text) {
  constexpr std::string_view HEAD = "event: message\ndata: ";
  std::string frame;
  frame.reserve(HEAD.size() + json_text.size() + 2);
  frame.append(HEAD).append(json_text).append("\n\n");
  return frame;
}

class McpEndpoint : public std::enable_shared_from_this<McpEndpoint> {
 public:
  McpEndpoint(McpDispatcher& dispatcher, McpMountOptions options)
      : dispatcher_(dispatcher),
        resource_metadata_url_(std::move(options.resource_metadata_url)),
        token_file_(std::move(options.token_file)),
        sessions_(std::make_shared<McpSessions>(std::move(options.session_options))) {
    if (options.token && options.verifier) {
      throw InvalidValueError("mount_mcp takes either a token or a verifier, not both.");
    }
    if (options.token) {
      verifier_ = std::make_shared<StaticTokenVerifier>(*options.token);
    } else if (options.verifier) {
      verifier_ = std::move(options.verifier);
    } else {
      throw InvalidValueError("build_mcp_asgi_app needs either token or verifier");
    }
    for (const auto& url : options.own_origins) {
      // An issuer URL may carry a path; its origin is what a browser sends.
      const auto authority = url.find("://");
      const auto path = authority == std::string::npos ? authority : url.find('/', authority + 3);
      if (auto normalised = normalise_origin(url.substr(0, path))) own_origins_.insert(*normalised);
    }
  }

  const std::shared_ptr<McpSessions>& sessions() const { return sessions_; }

  // On the loop. Every call in flight, and any that arrives later, is
  // answered that the daemon is stopping; `answered` runs on the loop once
  // no answer is still being written.
  void stop_calls(std::function<void()> answered) {
    stopping_ = true;
    on_answered_ = std::move(answered);
    in_flight_.stop_all();
    if (answering_ == 0) answered_all();
  }

  // However a session ended (DELETE, the cap, idling out), its unattended
  // flag dies with it.
  void session_ended(const std::string& id) { dispatcher_.end_session(id); }

  void tools_changed() {
    tool_cache_.clear();
    sessions_->broadcast(message_frame(R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})"),
                         [](const std::string& reason) {
                           log()->info("tools/list_changed notification failed for one session: {}", reason);
                         });
  }

  // The checks that need no body: the transport runs them before it reads
  // one, so nobody without the token can make the daemon hold a body.
  // `verified`, when given, receives the caller's token.
  std::optional<HttpResponse> head_refusal(const HttpRequest& request,
                                           std::optional<AccessToken>* verified = nullptr) const {
    if (!origin_allowed(request)) return HttpResponse::text(403, "Forbidden: Origin not allowed");
    auto token = verify(request);
    if (!token) {
      const bool presented = request.headers.contains("Authorization");
      if (presented) note_refused_token();
      return unauthorized(presented);
    }
    if (verified != nullptr) *verified = std::move(token);
    return std::nullopt;
  }

  asio::awaitable<HttpResponse> handle(HttpRequest& request) {
    HttpResponse response;
    std::optional<AccessToken> token;
    if (auto refusal = head_refusal(request, &token)) {
      response = std::move(*refusal);
    } else {
      const Principal principal = principal_from_access_token(*token);
      if (request.method == "POST") {
        response = co_await post(request, principal);
      } else if (request.method == "GET") {
        response = open_stream(request, principal);
      } else {
        response = end_session(request, principal);
      }
    }
    // A refused opening request must not hand out the id of a session that
    // does not exist.
    if (response.status < 200 || response.status > 299) response.headers.remove(MCP_SESSION_HEADER);
    co_return response;
  }

 private:
  bool origin_allowed(const HttpRequest& request) const {
    const auto origin = request.headers.get("Origin");
    if (!origin) return true;
    const auto normalised = normalise_origin(*origin);
    return normalised && (is_loopback_origin(*normalised) || own_origins_.contains(*normalised));
  }

  std::optional<AccessToken> verify(const HttpRequest& request) const {
    const auto header = request.headers.get("Authorization");
    if (!header) return std::nullopt;
    const auto token = bearer_token_of(*header);
    if (!token) return std::nullopt;
    return verifier_->verify_token(*token);
  }

  // A client with an old token (one from before the token file was made
  // anew) gets only "Authentication required"; the log says where the
  // current one is, at most once a minute however often it retries.
  void note_refused_token() const {
    if (token_file_.empty()) return;
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    auto last = last_refusal_logged_.load();
    const auto minute = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::minutes(1)).count();
    if (last != 0 && now - last < minute) return;
    if (!last_refusal_logged_.compare_exchange_strong(last, now)) return;
    log()->warn("An MCP client sent a bearer token this daemon does not accept (an old one?). The current token is "
                "in {}: have the client read it again.",
                token_file_);
  }

  HttpResponse unauthorized(bool presented) const {
    std::string challenge = "Bearer";
    std::vector<std::string> parts;
    if (presented) parts.emplace_back(R"(error="invalid_token")");
    if (!resource_metadata_url_.empty()) {
      std::string part = "resource_metadata=\"";
      part += resource_metadata_url_;
      part += '"';
      parts.push_back(std::move(part));
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
      challenge += i == 0 ? " " : ", ";
      challenge += parts[i];
    }
    auto response = HttpResponse::json(
        401, R"({"error":"invalid_token","error_description":"Authentication required"})");
    response.headers.set("WWW-Authenticate", std::move(challenge));
    return response;
  }

  // The session a request names, when it exists and belongs to this
  // principal; a session id is no capability for anyone else.
  const McpSession* session_of(const std::string& id, const Principal& principal) {
    const auto* session = sessions_->find(id);
    return session != nullptr && session->principal_id == principal.id ? session : nullptr;
  }

  // 400 / 404 when the request does not name a live session of the caller,
  // or names an unsupported protocol version; none when it may proceed.
  std::optional<HttpResponse> check_session(const HttpRequest& request, const Principal& principal) {
    const auto id = request.headers.get(MCP_SESSION_HEADER);
    if (!id) return rpc_failure(400, JSONRPC_INVALID_REQUEST, "Bad Request: Missing session ID");
    if (session_of(*id, principal) == nullptr) return rpc_failure(404, JSONRPC_INVALID_REQUEST, "Session not found");
    return check_version(request);
  }

  static std::optional<HttpResponse> check_version(const HttpRequest& request) {
    const auto version = request.headers.get(MCP_VERSION_HEADER);
    if (!version) return std::nullopt;
    const auto& supported = SUPPORTED_PROTOCOL_VERSIONS;
    if (std::find(supported.begin(), supported.end(), *version) != supported.end()) return std::nullopt;
    return rpc_failure(400, JSONRPC_INVALID_REQUEST, "Bad Request: Unsupported protocol version: " + *version);
  }

  // Counts an answer from the reading of its request until it is written
  // (or its stream ends).
  class Answering {
   public:
    explicit Answering(std::shared_ptr<McpEndpoint> endpoint) : endpoint_(std::move(endpoint)) {
      ++endpoint_->answering_;
    }
    ~Answering() {
      if (--endpoint_->answering_ == 0 && endpoint_->stopping_) endpoint_->answered_all();
    }
    Answering(const Answering&) = delete;
    Answering& operator=(const Answering&) = delete;

   private:
    std::shared_ptr<McpEndpoint> endpoint_;
  };

  void answered_all() {
    if (auto answered = std::exchange(on_answered_, nullptr)) answered();
  }

  asio::awaitable<HttpResponse> post(HttpRequest& request, Principal principal) {
    auto answering = std::make_shared<Answering>(shared_from_this());
    const Accepts accepts = accepts_of(request.headers.get("Accept"));
    if (!accepts.event_stream && !accepts.json) {
      co_return rpc_failure(406, JSONRPC_INVALID_REQUEST,
                            "Not Acceptable: Client must accept application/json or text/event-stream");
    }
    json body = parse_input_json(request.body);
    // Parsed: the text goes now, so a call that waits on a person does not
    // hold its arguments in the body as well.
    const std::size_t body_size = request.body.size();
    std::string().swap(request.body);
    if (body.is_discarded()) co_return rpc_failure(400, JSONRPC_PARSE_ERROR, "Parse error");
    const bool batch = body.is_array();
    if (batch && body.empty()) co_return rpc_failure(400, JSONRPC_INVALID_REQUEST, "Invalid Request");
    if (!batch && message_kind(body) == MessageKind::Invalid) {
      co_return HttpResponse::json(400, rpc_error(message_id(body), JSONRPC_INVALID_REQUEST, "Invalid Request"));
    }
    json messages = batch ? std::move(body) : json::array({std::move(body)});
    const bool opens = std::any_of(messages.begin(), messages.end(), is_initialize_request);

    std::string session_id;
    if (const auto named = request.headers.get(MCP_SESSION_HEADER)) {
      if (session_of(*named, principal) != nullptr) {
        session_id = *named;
      } else if (opens && body_size <= OPENING_BODY_LIMIT) {
        // Sessions do not survive a restart; a client reconnecting with its
        // old id gets a fresh session rather than a dead end.
        log()->info("Re-homing an initialize request that named a session this daemon no longer holds");
        request.headers.remove(MCP_SESSION_HEADER);
      } else {
        co_return rpc_failure(404, JSONRPC_INVALID_REQUEST, "Session not found");
      }
    } else if (!opens) {
      co_return rpc_failure(400, JSONRPC_INVALID_REQUEST, "Bad Request: Missing session ID");
    }
    if (!opens) {
      if (auto refusal = check_version(request)) co_return std::move(*refusal);
    }
    for (const auto& message : messages) {
      if (message_kind(message) == MessageKind::Notification) handle_notification(message, session_id);
    }

    const bool answers = std::any_of(messages.begin(), messages.end(), [](const json& message) {
      const auto kind = message_kind(message);
      return kind == MessageKind::Request || kind == MessageKind::Invalid;
    });
    HttpResponse response;
    if (!answers) {
      response.status = 202;
    } else if (accepts.event_stream && !opens) {
      // The headers go out now and the answer follows as an event, so a
      // tool call waiting for a person does not leave the client without a
      // response for minutes.
      response.status = 200;
      response.headers.set("Content-Type", "text/event-stream");
      response.headers.set("Cache-Control", "no-cache");
      // Shared, not copied: the messages are the call's arguments.
      response.stream = [self = shared_from_this(), messages = std::make_shared<json>(std::move(messages)), principal,
                         session_id, batch, answering](EventSink& sink) {
        return self->stream_replies(messages, principal, session_id, batch, sink);
      };
    } else {
      auto replies = co_await answer_all(messages, principal, session_id, nullptr);
      if (replies.empty()) {
        // Every request of the body was cancelled by its client, who waits
        // for no answer.
        response.status = 202;
        if (!session_id.empty()) response.headers.set(MCP_SESSION_HEADER, session_id);
        co_return response;
      }
      std::string reply = reply_text(std::move(replies), batch);
      if (accepts.event_stream) {
        response.status = 200;
        response.headers.set("Content-Type", "text/event-stream");
        response.headers.set("Cache-Control", "no-cache");
        response.stream = [frame = message_frame(reply), answering](EventSink& sink) {
          return write_event(frame, sink);
        };
      } else {
        response = HttpResponse::text(200, std::move(reply), "application/json");
      }
    }
    if (!session_id.empty()) response.headers.set(MCP_SESSION_HEADER, session_id);
    co_return response;
  }

  // The replies in order; a request its client cancelled has none.
  // `stream_calls` collects the calls of a streamed answer, none otherwise.
  // Each request's arguments are moved out of `messages` into its call.
  asio::awaitable<std::vector<std::string>> answer_all(json& messages, const Principal& principal,
                                                       std::string& session_id,
                                                       std::shared_ptr<StreamCalls> stream_calls) {
    std::vector<std::string> replies;
    for (auto& message : messages) {
      switch (message_kind(message)) {
        case MessageKind::Invalid:
          replies.push_back(rpc_error(message_id(message), JSONRPC_INVALID_REQUEST, "Invalid Request"));
          break;
        case MessageKind::Request:
          if (auto reply = co_await answer(message, principal, session_id, stream_calls)) {
            replies.push_back(std::move(*reply));
          }
          break;
        case MessageKind::Notification:
        case MessageKind::Response:
          break;
      }
    }
    co_return replies;
  }

  asio::awaitable<void> stream_replies(std::shared_ptr<json> messages, Principal principal, std::string session_id,
                                       bool batch, EventSink& sink) {
    auto stream_calls = std::make_shared<StreamCalls>();
    sink.on_disconnect([stream_calls] { stream_calls->cancel_all(); });
    auto replies = co_await answer_all(*messages, principal, session_id, stream_calls);
    if (replies.empty()) co_return;
    co_await sink.write(message_frame(reply_text(std::move(replies), batch)));
  }

  // notifications/cancelled naming a request of the same session in flight
  // cancels it; any other notification needs nothing from the server.
  void handle_notification(const json& message, const std::string& session_id) {
    if (session_id.empty() || message["method"] != "notifications/cancelled") return;
    const auto params = message.find("params");
    if (params == message.end() || !params->is_object()) return;
    const auto request_id = params->find("requestId");
    if (request_id == params->end() || !(request_id->is_string() || request_id->is_number_integer())) return;
    in_flight_.cancel(session_id, *request_id);
  }

  // Takes the replies over: a tool list reply is not copied again.
  static std::string reply_text(std::vector<std::string> replies, bool batch) {
    return batch ? join(replies) : std::move(replies.front());
  }

  static std::string join(const std::vector<std::string>& replies) {
    std::string text = "[";
    for (std::size_t i = 0; i < replies.size(); ++i) text += (i == 0 ? "" : ",") + replies[i];
    return text + "]";
  }

  // One request's reply text, or none when its client cancelled it.
  // `session_id` is set when an initialize opens a session, so later
  // messages of the same batch belong to it.
  asio::awaitable<std::optional<std::string>> answer(json& message, Principal principal,
                                                     std::string& session_id,
                                                     std::shared_ptr<StreamCalls> stream_calls) {
    const json id = message["id"];
    const std::string method = message["method"];
    // Moved out, not copied: the arguments of a call go on to the dispatcher.
    json params = json::object();
    if (const auto found = message.find("params"); found != message.end()) params = std::move(*found);
    std::exception_ptr failure;
    try {
      if (method == "initialize") co_return initialize(id, params, principal, session_id);
      if (method == "ping") co_return rpc_result(id, "{}");
      if (method == "tools/list") {
        std::shared_ptr<const ConnectorMap> map;
        {
          // The provider reads the current principal; no suspension here.
          principal_scope scope(principal);
          map = dispatcher_.connectors();
        }
        co_return rpc_result(id, tool_cache_.result_json(principal.id, map));
      }
      if (method == "tools/call") {
        if (!params.is_object() || !params.contains("name") || !params["name"].is_string()) {
          co_return rpc_error(id, JSONRPC_INVALID_PARAMS, "Invalid params: a tool name is required");
        }
        json args = json::object();
        if (const auto found = params.find("arguments"); found != params.end()) args = std::move(*found);
        if (args.is_null()) args = json::object();
        if (!args.is_object()) co_return rpc_error(id, JSONRPC_INVALID_PARAMS, "Invalid params: arguments must be an object");
        if (stopping_) co_return stopping_result(id);
        const std::string key = session_id.empty() ? std::string(SESSIONLESS) : session_id;
        auto call = std::make_shared<InFlightCall>(co_await asio::this_coro::executor);
        const InFlightCalls::Entry tracked(in_flight_, key, id, call);
        if (stream_calls) stream_calls->add(call);
        auto work = call_tool(std::move(principal), key, params["name"].get<std::string>(), std::move(args));
        auto result = co_await run_cancellable(std::move(work), call);
        if (!result) co_return std::nullopt;
        co_return rpc_result(id, dump_compact(*result));
      }
      co_return rpc_error(id, JSONRPC_METHOD_NOT_FOUND, "Method not found");
    } catch (...) {
      failure = std::current_exception();
    }
    if (is_cancellation(failure)) std::rethrow_exception(failure);
    if (is_stopping(failure)) co_return stopping_result(id);
    log()->warn("MCP request {} failed: {}", method, redact_secrets(exception_text(failure)));
    co_return rpc_error(id, JSONRPC_INTERNAL_ERROR, "Internal error");
  }

  static bool is_stopping(const std::exception_ptr& failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const StoppingError&) {
      return true;
    } catch (...) {
      return false;
    }
  }

  static std::string stopping_result(const json& id) {
    return rpc_result(id, dump_compact(error_result(STOPPING_MESSAGE)));
  }

  std::string initialize(const json& id, const json& params, const Principal& principal, std::string& session_id) {
    if (!params.is_object() || !params.contains("protocolVersion") || !params["protocolVersion"].is_string()) {
      return rpc_error(id, JSONRPC_INVALID_PARAMS, "Invalid params: protocolVersion is required");
    }
    const std::string version = negotiate_protocol_version(params["protocolVersion"].get<std::string>());
    if (session_id.empty()) session_id = sessions_->open(principal.id, version).id;
    ordered_json result;
    result["protocolVersion"] = version;
    result["capabilities"] = {{"tools", {{"listChanged", true}}}};
    result["serverInfo"] = {{"name", "corvane"}, {"version", program_version()}};
    result["instructions"] = SERVER_INSTRUCTIONS;
    return rpc_result(id, dump_compact(result));
  }

  asio::awaitable<ordered_json> call_tool(Principal principal, std::string session_key, std::string tool, json args) {
    CallContext context{std::move(principal), false, ""};
    std::exception_ptr failure;
    try {
      if (is_meta_tool(tool)) {
        auto result = co_await call_meta_tool(dispatcher_, context, session_key, tool, std::move(args));
        co_return to_call_tool_result(std::move(result));
      }
      std::shared_ptr<const ConnectorMap> map;
      {
        principal_scope scope(context.principal);
        map = dispatcher_.connectors();
      }
      std::string connector_name;
      std::optional<ToolSpec> spec;
      for (const auto& [name, connector] : *map) {
        for (auto& candidate : connector->tool_specs()) {
          if (candidate.name == tool) {
            spec = std::move(candidate);
            break;
          }
        }
        if (spec) {
          connector_name = name;
          break;
        }
      }
      if (!spec) throw LookupFailureError("Unknown tool: '" + tool + "'");
      // Refused here, before the gate can ask anyone to approve it.
      check_tool_arguments(*spec, args);
      CallOutcome outcome =
          co_await dispatcher_.call_with_notes(context, session_key, connector_name, tool, std::move(args));
      co_return to_call_tool_result(in_wire_order(std::move(outcome.value)), outcome.notes);
    } catch (...) {
      failure = std::current_exception();
    }
    // A cancelled call belongs to the transport, not to the assistant.
    if (is_cancellation(failure)) {
      const auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) std::rethrow_exception(failure);
      // Not this request: the identical call it joined was cancelled, and
      // this one's client still waits for an answer.
      log()->info("Tool call {} ended with the identical call it joined, which was cancelled", tool);
      co_return error_result(JOINED_CALL_CANCELLED);
    }
    log()->info("Tool call {} failed: {}", tool, redact_secrets(exception_text(failure)));
    co_return error_result(public_message(failure));
  }

  HttpResponse open_stream(const HttpRequest& request, const Principal& principal) {
    const Accepts accepts = accepts_of(request.headers.get("Accept"));
    if (!accepts.event_stream) {
      return rpc_failure(406, JSONRPC_INVALID_REQUEST, "Not Acceptable: Client must accept text/event-stream");
    }
    if (auto refusal = check_session(request, principal)) return std::move(*refusal);
    const std::string id = *request.headers.get(MCP_SESSION_HEADER);
    HttpResponse response;
    response.status = 200;
    response.headers.set("Content-Type", "text/event-stream");
    response.headers.set("Cache-Control", "no-cache");
    response.headers.set(MCP_SESSION_HEADER, id);
    response.stream = [sessions = sessions_, id](EventSink& sink) { return run_session_stream(sessions, id, sink); };
    // Carries no answer; its client opens it again.
    response.stream_yields = true;
    return response;
  }

  HttpResponse end_session(const HttpRequest& request, const Principal& principal) {
    if (auto refusal = check_session(request, principal)) return std::move(*refusal);
    const std::string id = *request.headers.get(MCP_SESSION_HEADER);
    sessions_->close(id);
    return HttpResponse::text(200, "");
  }

  McpDispatcher& dispatcher_;
  std::shared_ptr<const BearerVerifier> verifier_;
  std::string resource_metadata_url_;
  std::string token_file_;
  mutable std::atomic<std::chrono::steady_clock::rep> last_refusal_logged_{0};
  std::set<std::string> own_origins_;
  std::shared_ptr<McpSessions> sessions_;
  ToolListCache tool_cache_;
  InFlightCalls in_flight_;
  bool stopping_ = false;
  std::size_t answering_ = 0;
  std::function<void()> on_answered_;
};

}  // namespace

McpMount mount_mcp(McpDispatcher& dispatcher, McpMountOptions options) {
  auto endpoint = std::make_shared<McpEndpoint>(dispatcher, std::move(options));
  std::weak_ptr<McpEndpoint> weak = endpoint;
  endpoint->sessions()->set_end_listener([weak](const std::string& id) {
    if (auto alive = weak.lock()) alive->session_ended(id);
  });
  dispatcher.set_tools_changed_broadcaster([weak] {
    // The sessions live on the loop and are touched nowhere else; a caller
    // on another thread has no business here and changes nothing.
    if (!running_on_loop()) return;
    if (auto alive = weak.lock()) alive->tools_changed();
  });
  HttpHandler handler = [endpoint](HttpRequest& request) { return endpoint->handle(request); };
  Route route{{"GET", "POST", "DELETE"}, std::string(MCP_PATH), std::move(handler)};
  route.precheck = [endpoint](HttpRequest& request) { return endpoint->head_refusal(request); };
  auto stop_calls = [weak](std::function<void()> answered) {
    if (auto alive = weak.lock()) {
      alive->stop_calls(std::move(answered));
    } else {
      answered();
    }
  };
  return McpMount{{std::move(route)}, endpoint->sessions(), std::move(stop_calls)};
}

}  // namespace corvane::web
