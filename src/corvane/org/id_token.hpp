// Verification of an OpenID Connect ID token (a signed JWT) against the
// identity provider's published key set, on OpenSSL 3: a JWK becomes an RSA
// or EC P-256 public key, and only RS256 and ES256 signatures are accepted,
// so neither "none" nor a symmetric algorithm keyed with a public key can
// pass. The standard claims are checked with no leeway.
//
// Pure functions over their inputs; fetching the key set is the caller's
// (org_identity). Every refusal throws IdTokenError with a sentence for the
// log.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "corvane/errors.hpp"

namespace corvane {

class IdTokenError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// What the claims must match.
struct IdTokenExpectations {
  std::string issuer;     // `iss`, character for character
  std::string audience;   // `aud` is it, or a list holding it
  std::string nonce;      // `nonce`, as sent in the authorization request
  double now = 0;         // Unix seconds
};

// The verified claims of `token`, whose header's `kid` names a key of
// `jwks` (a JSON Web Key Set). Throws IdTokenError on any failure.
nlohmann::json verify_id_token_with_keys(std::string_view token, const nlohmann::json& jwks,
                                         const IdTokenExpectations& expected);

}  // namespace corvane
