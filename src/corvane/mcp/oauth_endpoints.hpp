// The endpoint layer of the org authorization server, the part an OAuth
// server framework would supply: the RFC 8414 metadata document,
// /authorize, /token (RFC 6749 with PKCE, RFC 7636, and resource
// indicators, RFC 8707), /register (RFC 7591) and /revoke (RFC 7009).
// It parses and checks each request (client authentication, the exact
// redirect URI, the S256 challenge and verifier, code expiry, the scope
// subset, the resource) and answers errors as RFC 6749's JSON; the
// authorization server decides everything else. A registration keeps only
// the metadata this server reads, each field bounded, so one stored client
// stays small; registrations from one address are rate-limited (429 with
// Retry-After) and stored on a worker thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/web/http/router.hpp"

namespace corvane::web {

class OrgAuthorizationServer;

inline constexpr std::string_view AUTHORIZATION_SERVER_WELL_KNOWN = "/.well-known/oauth-authorization-server";
inline constexpr std::string_view IDENTITY_ASSERTION_GRANT = "urn:ietf:params:oauth:grant-type:jwt-bearer";

// What one client may store: its redirect URIs together, and its scope.
inline constexpr std::size_t MAX_REDIRECT_URIS_TOTAL_BYTES = 2048;
inline constexpr std::size_t MAX_SCOPE_BYTES = 512;
// Open registration per client address (an IPv6 /64): a burst of ten, then
// twenty a minute; a client re-registering now and then never meets it.
inline constexpr double REGISTRATION_BURST = 10;
inline constexpr double REGISTRATIONS_PER_MINUTE = 20;
inline constexpr std::size_t MAX_REGISTERING_ADDRESSES = 4096;

// The routes, for the server whose public origin is `issuer_url` (its MCP
// resource is issuer_url + "/mcp").
std::vector<Route> oauth_endpoint_routes(std::shared_ptr<OrgAuthorizationServer> server, std::string issuer_url);

}  // namespace corvane::web
