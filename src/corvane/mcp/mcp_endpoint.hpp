// The /mcp endpoint: the Streamable HTTP transport of the Model Context
// Protocol (JSON-RPC 2.0 over POST, answered as server-sent events or JSON;
// a GET stream for notifications; DELETE to end a session), behind an Origin
// check and a bearer-token check, turning tool lists and tool calls into
// dispatcher work under the caller's principal.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/mcp/mcp_sessions.hpp"
#include "corvane/mcp/mcp_token.hpp"
#include "corvane/web/http/router.hpp"

namespace corvane::web {

class McpDispatcher;

inline constexpr std::string_view MCP_PATH = "/mcp";
inline constexpr std::string_view MCP_SESSION_HEADER = "Mcp-Session-Id";
inline constexpr std::string_view MCP_VERSION_HEADER = "MCP-Protocol-Version";
// The most of a body looked at to re-home an initialize naming a dead session.
inline constexpr std::size_t OPENING_BODY_LIMIT = 262'144;
// Newest first.
inline constexpr std::array<std::string_view, 3> SUPPORTED_PROTOCOL_VERSIONS{"2025-11-25", "2025-06-18",
                                                                             "2025-03-26"};

// Sent to every client in the initialize answer.
extern const std::string_view SERVER_INSTRUCTIONS;

// The client's version when supported, else the newest.
std::string negotiate_protocol_version(std::string_view requested);

struct McpMountOptions {
  // Exactly one of the two: the local token, or org mode's verifier.
  std::optional<std::string> token;
  std::shared_ptr<const BearerVerifier> verifier;
  // Org mode: named in the 401 answer's WWW-Authenticate.
  std::string resource_metadata_url;
  // Local mode: where the token is kept; a refused token logs it (at most
  // once a minute), since a client holding an old one is told only
  // "Authentication required".
  std::string token_file;
  // The daemon's own URLs ("https://corvane.example.com/"), whose origins
  // are accepted; loopback origins always are.
  std::vector<std::string> own_origins;
  // The session table's limits and clock.
  McpSessionOptions session_options;
};

struct McpMount {
  std::vector<Route> routes;
  std::shared_ptr<McpSessions> sessions;
  // Call on the loop when the daemon stops: every tools/call in flight is
  // answered that it is stopping; the callback runs on the loop once those
  // answers are written.
  std::function<void(std::function<void()>)> stop_calls;
};

// The route for /mcp (GET, POST, DELETE) and its session table; registers
// the tool-list-changed broadcaster with the dispatcher, which must outlive
// the routes. Throws InvalidValueError unless exactly one of token and
// verifier is given.
McpMount mount_mcp(McpDispatcher& dispatcher, McpMountOptions options);

}  // namespace corvane::web
