// The browser side of the passkey ceremonies: the script every page that
// runs one embeds in its nonce-carrying script element. It defines
// cvB64uToBuf, cvBufToB64u, cvWebauthnCreate and cvWebauthnGet, which turn
// the server's option objects into the browser's credential calls and the
// browser's answers back into the JSON the ceremonies verify.
#pragma once

#include <string_view>

namespace corvane::web {

// The script text; it holds no "</script" and needs no escaping.
std::string_view cv_webauthn_js();

}  // namespace corvane::web
