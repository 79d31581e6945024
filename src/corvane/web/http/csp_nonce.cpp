// Nonce minting and the policy header. Everything a page needs is inline or a
// data: URI, so the policy admits nothing from the network.
#include "corvane/web/http/csp_nonce.hpp"

#include "corvane/crypto_util.hpp"

namespace corvane::web {

std::string new_nonce() { return base64url_encode(random_bytes(NONCE_BYTES)); }

std::string build_csp(std::string_view nonce, bool form_posts_to_self) {
  std::string csp = "default-src 'none'; script-src 'nonce-";
  csp += nonce;
  csp += "'; style-src-elem 'nonce-";
  csp += nonce;
  // style-src-attr stays open: templates compute per-value inline styles.
  // object-src and frame-src admit data: for the embedded PDF preview.
  csp +=
      "'; style-src-attr 'unsafe-inline'; img-src data:; font-src data:; object-src data:; "
      "frame-src data:; connect-src 'self'; worker-src 'self'; base-uri 'none'; form-action ";
  csp += form_posts_to_self ? "'self'" : "'none'";
  csp += "; frame-ancestors 'none'";
  return csp;
}

}  // namespace corvane::web
