// Org mode's authorization seams around /mcp: the provider that issues and
// verifies the daemon's own OAuth access tokens, the protected-resource
// metadata that points MCP clients at it, the identity provider's return to
// the daemon after a person signs in for an MCP client, and the consent page
// where that person allows or denies the client before any code exists.
//
// Every step after /authorize completes only in the browser that started it
// (its attempt cookie): a sign-in link handed to someone else reaches
// neither a consent page nor a code.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/mcp/mcp_token.hpp"
#include "corvane/call/principal.hpp"
#include "corvane/web/http/router.hpp"

namespace corvane::web {

inline constexpr std::string_view IDP_CALLBACK_PATH = "/oauth/idp/callback";
inline constexpr std::string_view CONSENT_PATH = "/oauth/consent";

// What the person signed in at the identity provider is asked before an MCP
// client may act as them.
struct ConsentRequest {
  std::string state;  // names the waiting authorization in the page's form
  std::string csrf;   // the anti-forgery value the form carries
  Principal person;
  // The name the client gave itself when it registered; nobody vouches for
  // it. Empty when it gave none.
  std::string client_name;
  // Where the browser is sent back to, as the browser reads the client's
  // redirect URI (RedirectUri::label).
  std::string redirect_host;
};

// The person's answer, ready for the hand-back page.
struct ConsentAnswer {
  std::string location;  // the client's redirect URI with its code or error
  std::string label;     // where that is, read as the consent page named it
};
inline constexpr std::string_view PROTECTED_RESOURCE_WELL_KNOWN = "/.well-known/oauth-protected-resource";

// The daemon's OAuth 2.1 authorization server of org mode. Its verifier side
// checks the bearer tokens of /mcp.
class OrgOAuthProvider : public BearerVerifier {
 public:
  // The authorization server's own endpoints: its metadata document,
  // /authorize, /token, /register and /revoke, for `issuer_url`.
  virtual std::vector<Route> authorization_server_routes(const std::string& issuer_url) = 0;
  // Finishes the sign-in of the attempt named by `state` with the identity
  // provider's `code`, for the browser presenting `attempt_cookie`, and
  // parks it for the person's consent; returns what the consent page shows.
  // No code exists yet. Throws when the attempt is unknown, the browser is
  // not the one that began it, the exchange or the ID token fails, or the
  // sign-in policy refuses the person.
  virtual boost::asio::awaitable<ConsentRequest> handle_idp_callback(std::string state, std::string code,
                                                                     std::optional<std::string> attempt_cookie) = 0;
  // The person's answer on the consent page: the client's redirect URI
  // carrying a fresh authorization code (`allow`) or error=access_denied,
  // with the client's state. Throws, deciding nothing, when no consent waits
  // under `state`, or the browser or its anti-forgery value is not the
  // page's.
  virtual ConsentAnswer decide_consent(std::string_view state, const std::optional<std::string>& attempt_cookie,
                                     std::string_view csrf, bool allow) = 0;
};

// RFC 9728: the well-known prefix put before the resource's path, so
// "https://corvane.example.com/" gives
// "https://corvane.example.com/.well-known/oauth-protected-resource/mcp".
std::string protected_resource_metadata_url(std::string_view issuer_url);

// In order: the provider's authorization-server routes, the protected-resource
// metadata of issuer_url + "/mcp", the identity provider's callback (which
// answers with the consent page) and the consent page's form post.
std::vector<Route> mount_org_oauth(std::shared_ptr<OrgOAuthProvider> provider, std::string issuer_url);

}  // namespace corvane::web
