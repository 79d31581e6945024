// The fixed chain of request layers around every route, outermost first:
// security headers with the content-security nonce, the Host allowlist, the
// principal scope and, in local mode, the single-use sign-in-code exchange.
// Each layer is a function from the next handler to a wrapped one.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "corvane/web/http/http_message.hpp"

namespace corvane::web {

class BootstrapStore;
class LocalSessionStore;

inline constexpr std::string_view PERMISSIONS_POLICY =
    "accelerometer=(), autoplay=(), camera=(), display-capture=(), encrypted-media=(), fullscreen=(), "
    "geolocation=(), gyroscope=(), magnetometer=(), microphone=(), midi=(), payment=(), picture-in-picture=(), "
    "publickey-credentials-create=(self), publickey-credentials-get=(self), screen-wake-lock=(), usb=(), "
    "xr-spatial-tracking=()";
inline constexpr std::string_view HSTS_VALUE = "max-age=31536000; includeSubDomains";

// The nonce of this request's response: the stored one, else a fresh one
// that is not stored.
std::string nonce_for(const HttpRequest& request);
// Replaces the stored nonce (a route serving a document with a baked-in one).
void set_nonce(HttpRequest& request, std::string nonce);

// Layer 1: a fresh nonce in the request state, then exactly one of each
// security header on the response (HSTS only when `hsts`), Cache-Control
// "no-store" among them. With
// `forms_to_self` the pages may post forms to their own origin, and the
// referrer policy is "same-origin" so those posts name their origin.
HttpHandler with_security_headers(HttpHandler next, bool hsts, bool forms_to_self = false);

// Layer 1b: a request on a connection the transport refused
// (HttpRequest::connection_refusal: another account's) is answered 403 with
// the reason, before any later layer or route reads it.
HttpHandler with_connection_check(HttpHandler next);

// The host named by a Host header, lower case, IPv6 brackets removed; none
// when the header is empty or malformed.
std::optional<std::string> parse_host_header(std::string_view header);
// Layer 2: 400 "Invalid Host header" unless the host is allowed.
HttpHandler with_host_allowlist(HttpHandler next, std::set<std::string> allowed_hosts);

using PrincipalResolver = std::function<Principal(const HttpRequest&)>;
// Layer 3: stores the resolver's principal in the request.
HttpHandler with_principal_scope(HttpHandler next, PrincipalResolver resolver);

// Layer 4 (local mode): exchanges a "bootstrap" code for a session cookie
// and redirects (303) to the path alone, with the page ticket that hands the
// session's origin key to the tab (origin_binding.hpp). Only a browser's own
// top-level navigation may present a code.
HttpHandler with_bootstrap_exchange(HttpHandler next, std::shared_ptr<BootstrapStore> bootstrap,
                                    std::shared_ptr<LocalSessionStore> sessions);

// The checks of the layers above that need only a request's head, in
// their order, for the transport to run before it reads a body: the
// connection check, the Host allowlist, then `routes` (the routes' own head checks). A refusal carries
// the security headers, as it would from the layers.
HttpPrecheck head_checks(HttpPrecheck routes, std::set<std::string> allowed_hosts, bool hsts,
                         bool forms_to_self = false);

// A request target as logs may record it: no query string when it carries a
// sign-in code, a page ticket or an origin key, and a path under "/downloads/" reduced to "/downloads/…", so
// no code or download token reaches a log line.
std::string loggable_target(std::string_view target);

}  // namespace corvane::web
