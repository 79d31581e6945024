// The two documents of an MCP client's consent step: the question put to the
// person after the identity provider signed them in (who is signed in, the
// client's self-declared name, where the browser goes back to, what Allow
// grants, and the Allow and Deny buttons posting the page's anti-forgery
// value), and the short page that hands the browser back to the client.
//
// The hand-back is a page, not a redirect: a form post answered with a
// redirect to another origin is a form submission to that origin, which the
// pages' form-action policy blocks. Every value from outside is escaped.
#pragma once

#include <string>
#include <string_view>

#include "corvane/mcp/org_oauth.hpp"

namespace corvane::web {

// The consent page for `request`, its style carrying `nonce`.
std::string render_consent_page(const ConsentRequest& request, const std::string& nonce);

// The page sending the browser on to `location` (the client's redirect URI
// with its code or error), which names `host` (the URI's label).
std::string render_consent_return_page(const std::string& location, const std::string& host,
                                       const std::string& nonce);

}  // namespace corvane::web
