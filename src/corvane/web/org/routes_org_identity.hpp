// Org mode's browser sign-in and sign-out: the daemon as an OpenID Connect
// relying party of the organisation's identity provider. GET /login parks a
// login attempt and sends the browser to the provider; the provider's
// redirect to /oauth/idp/login-callback redeems it once, checks the ID token
// and the install's admission policy, and opens an org session; POST
// /logout ends it.
//
// The browser only ever learns one of three fixed failure texts; the reason
// goes to the log. The redirect URI is fixed when the routes are built,
// never taken from a request's Host. A sign-in never lands off the site:
// the requested next path must be a local path.
//
// Each sign-in lives sealed in the attempt cookie of the browser that began
// it (AttemptSeal); the callback refuses a browser that does not present
// it, before any code exchange, so nobody can hand their half-finished
// sign-in to someone else's browser. The server keeps no table of attempts,
// so a flood of unauthenticated /login requests can neither grow memory nor
// void a person's sign-in in progress. The code exchange and the ID-token
// check run on worker threads; nothing is locked while they run.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/clock.hpp"
#include "corvane/net/http_client.hpp"
#include "corvane/org/org_identity.hpp"
#include "corvane/org/org_mode.hpp"
#include "corvane/web/http/router.hpp"

namespace corvane {
class WorkerPool;
}

namespace corvane::web::org {

class OrgSessionStore;

inline constexpr std::string_view LOGIN_CALLBACK_PATH = "/oauth/idp/login-callback";
inline constexpr std::string_view DEFAULT_NEXT_PATH = "/approvals";
inline constexpr double LOGIN_ATTEMPT_TTL_SECONDS = 300;

inline constexpr std::string_view SIGN_IN_NOT_COMPLETED = "Sign-in was not completed.";
inline constexpr std::string_view SIGN_IN_INVALID_ATTEMPT = "Sign-in failed: invalid or expired login attempt.";
inline constexpr std::string_view SIGN_IN_FAILED = "Sign-in failed. Please try again.";

struct OrgIdentityOptions {
  IdpConfig idp;
  std::shared_ptr<OrgSessionStore> sessions;  // required
  std::string base_url;                       // the daemon's externally reachable origin
  std::string landing_path = std::string(DEFAULT_NEXT_PATH);
  AuthzPolicyConfig policy;                   // default: admits everyone the provider signs in
  std::shared_ptr<WorkerPool> workers;        // required: the provider's calls
  std::shared_ptr<const Clock> clock;         // the system's when null
  HttpClient http;                            // to the identity provider
};

// `requested` when it is a local path: non-empty, starting with "/", and,
// with every backslash read as "/", not starting with "//". Otherwise
// `landing`.
std::string safe_next_path(std::string_view requested, std::string_view landing);

// A path for a Location header: URL delimiters kept, while spaces, control
// characters, non-ASCII bytes and other characters a URL may not hold are
// percent-encoded, so no byte of it can make it name another host.
std::string location_path(std::string_view path);

// GET /login, GET /oauth/idp/login-callback and POST /logout. Throws
// InvalidValueError without a session store or workers.
std::vector<Route> org_identity_routes(OrgIdentityOptions options);

}  // namespace corvane::web::org
