// The endpoint layer of the org authorization server, the part an OAuth
// server framework would supply: the RFC 8414 metadata document,
// /authorize, /token (RFC 6749 with PKCE, RFC 7636, and resource
// indicators, RFC 8707), /register (RFC 7591) and /revoke (RFC 7009).
// It parses and checks each request (client authentication, the exact
// redirect URI, the S256 challenge and verifier, code expiry, the scope
// subset, the resource) and answers errors as RFC 6749's JSON; the
// authorization server decides everything else.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/web/http/router.hpp"

namespace corvane::web {

class OrgAuthorizationServer;

inline constexpr std::string_view AUTHORIZATION_SERVER_WELL_KNOWN = "/.well-known/oauth-authorization-server";
inline constexpr std::string_view IDENTITY_ASSERTION_GRANT = "urn:ietf:params:oauth:grant-type:jwt-bearer";

// The routes, for the server whose public origin is `issuer_url` (its MCP
// resource is issuer_url + "/mcp").
std::vector<Route> oauth_endpoint_routes(std::shared_ptr<OrgAuthorizationServer> server, std::string issuer_url);

}  // namespace corvane::web
