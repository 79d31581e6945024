// Org mode's authorization seams around /mcp: the provider that issues and
// verifies the daemon's own OAuth access tokens, the protected-resource
// metadata that points MCP clients at it, and the identity provider's return
// to the daemon after a person signs in for an MCP client.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/mcp/mcp_token.hpp"
#include "corvane/web/http/router.hpp"

namespace corvane::web {

inline constexpr std::string_view IDP_CALLBACK_PATH = "/oauth/idp/callback";
inline constexpr std::string_view PROTECTED_RESOURCE_WELL_KNOWN = "/.well-known/oauth-protected-resource";

// The daemon's OAuth 2.1 authorization server of org mode. Its verifier side
// checks the bearer tokens of /mcp.
class OrgOAuthProvider : public BearerVerifier {
 public:
  // The authorization server's own endpoints: its metadata document,
  // /authorize, /token, /register and /revoke, for `issuer_url`.
  virtual std::vector<Route> authorization_server_routes(const std::string& issuer_url) = 0;
  // Finishes the sign-in attempt named by `state` with the identity
  // provider's `code`; returns the MCP client's redirect URI carrying the
  // daemon's own authorization code. Throws when the attempt is unknown, the
  // exchange or the ID token fails, or the sign-in policy refuses the person.
  virtual boost::asio::awaitable<std::string> handle_idp_callback(std::string state, std::string code) = 0;
};

// RFC 9728: the well-known prefix put before the resource's path, so
// "https://corvane.example.com/" gives
// "https://corvane.example.com/.well-known/oauth-protected-resource/mcp".
std::string protected_resource_metadata_url(std::string_view issuer_url);

// In order: the provider's authorization-server routes, the protected-resource
// metadata of issuer_url + "/mcp", and the identity provider's callback.
std::vector<Route> mount_org_oauth(std::shared_ptr<OrgOAuthProvider> provider, std::string issuer_url);

}  // namespace corvane::web
