// JSON-RPC message classification and reply texts for /mcp.
#include "corvane/mcp/mcp_jsonrpc.hpp"

namespace corvane::web {

using nlohmann::json;
using nlohmann::ordered_json;

MessageKind message_kind(const json& message) {
  if (!message.is_object()) return MessageKind::Invalid;
  const auto version = message.find("jsonrpc");
  if (version == message.end() || *version != "2.0") return MessageKind::Invalid;
  const auto id = message.find("id");
  const auto method = message.find("method");
  if (method != message.end()) {
    if (!method->is_string()) return MessageKind::Invalid;
    const auto params = message.find("params");
    if (params != message.end() && !params->is_object() && !params->is_array()) return MessageKind::Invalid;
    if (id == message.end()) return MessageKind::Notification;
    return id->is_string() || id->is_number_integer() ? MessageKind::Request : MessageKind::Invalid;
  }
  const bool has_result = message.contains("result");
  const bool has_error = message.contains("error");
  if (id != message.end() && has_result != has_error) return MessageKind::Response;
  return MessageKind::Invalid;
}

json message_id(const json& message) {
  if (!message.is_object()) return nullptr;
  const auto id = message.find("id");
  if (id == message.end() || !(id->is_string() || id->is_number_integer())) return nullptr;
  return *id;
}

bool is_initialize_request(const json& message) {
  return message_kind(message) == MessageKind::Request && message["method"] == "initialize";
}

// ASCII only, every other character escaped: a client that reads an event
// stream without a charset as Latin-1 (as HTTP's old default for text has
// it) would otherwise show a mark such as U+27E8 as three letters.
std::string dump_compact(const json& value) { return value.dump(-1, ' ', true, json::error_handler_t::replace); }
std::string dump_compact(const ordered_json& value) {
  return value.dump(-1, ' ', true, ordered_json::error_handler_t::replace);
}

std::string rpc_result(const json& id, const std::string& result_json) {
  // One allocation and one copy of the result, which may be a whole tool list.
  constexpr std::string_view HEAD = R"({"jsonrpc":"2.0","id":)";
  constexpr std::string_view MIDDLE = R"(,"result":)";
  const std::string id_text = dump_compact(id);
  std::string reply;
  reply.reserve(HEAD.size() + id_text.size() + MIDDLE.size() + result_json.size() + 1);
  reply.append(HEAD).append(id_text).append(MIDDLE).append(result_json).append("}");
  return reply;
}

std::string rpc_error(const json& id, int code, std::string_view message) {
  const ordered_json body = {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
  return dump_compact(body);
}

}  // namespace corvane::web
