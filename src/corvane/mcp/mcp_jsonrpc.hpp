// JSON-RPC 2.0 as /mcp speaks it: what kind of message a body element is,
// the id to answer it with, and the reply texts. Replies are built as text
// so a cached result (the tool list) can be spliced in without reparsing.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace corvane::web {

inline constexpr int JSONRPC_PARSE_ERROR = -32700;
inline constexpr int JSONRPC_INVALID_REQUEST = -32600;
inline constexpr int JSONRPC_METHOD_NOT_FOUND = -32601;
inline constexpr int JSONRPC_INVALID_PARAMS = -32602;
inline constexpr int JSONRPC_INTERNAL_ERROR = -32603;

enum class MessageKind { Request, Notification, Response, Invalid };

// A request has "jsonrpc": "2.0", a text method, object or array params when
// any, and a text or integer id; a notification is the same without id; a
// response has an id and exactly one of result and error.
MessageKind message_kind(const nlohmann::json& message);
// The message's id when it is text or an integer, else null.
nlohmann::json message_id(const nlohmann::json& message);
bool is_initialize_request(const nlohmann::json& message);

// Compact ASCII JSON (every other character escaped) that never throws on
// bad UTF-8 (it becomes U+FFFD).
std::string dump_compact(const nlohmann::json& value);
std::string dump_compact(const nlohmann::ordered_json& value);

// {"jsonrpc":"2.0","id":…,"result":<result_json>}
std::string rpc_result(const nlohmann::json& id, const std::string& result_json);
// {"jsonrpc":"2.0","id":…,"error":{"code":…,"message":…}}
std::string rpc_error(const nlohmann::json& id, int code, std::string_view message);

}  // namespace corvane::web
