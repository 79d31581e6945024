// The content-security nonce: minting a fresh one per response and
// formatting the content-security-policy header that names it. Inline style
// and script elements run only with the nonce, so markup slipped into a page
// through a missed escape can neither run script nor add a style sheet.
//
// Carrying the nonce from the security-headers layer to the route that
// renders the page (reading it, or replacing it for a document rendered
// earlier) belongs to the server's request state, under CSP_NONCE_STATE_KEY.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::web {

inline constexpr std::size_t NONCE_BYTES = 18;
inline constexpr std::size_t NONCE_LENGTH = 24;  // base64url of 18 bytes, no padding
inline constexpr std::string_view CSP_NONCE_STATE_KEY = "csp_nonce";

// A fresh nonce: 18 secure random bytes as unpadded base64url (24 characters
// of A-Z, a-z, 0-9, "-" and "_"). Throws RuntimeError when the generator fails.
std::string new_nonce();

// The content-security-policy header value admitting only elements that
// carry `nonce`, embedded resources and the page's own origin. Form
// submission is refused unless `form_posts_to_self`, which admits it to the
// page's own origin (org pages post ordinary HTML forms).
std::string build_csp(std::string_view nonce, bool form_posts_to_self = false);

}  // namespace corvane::web
