// JWT signature and claim checks for ID tokens. Written on OpenSSL because
// the stack has no JOSE library; kept to the two algorithms OpenID Connect
// providers sign with by default.
#include "corvane/org/id_token.hpp"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>
#include <optional>

#include "corvane/crypto_util.hpp"
#include "corvane/text/json_input.hpp"

namespace corvane {
namespace {

using json = nlohmann::json;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Width of r and s in a signature and of x and y in a key. P-256 numbers are fixed at 32 bytes
// here, leading zeros included.
constexpr std::size_t ES256_COMPONENT_BYTES = 32;

// Decodes a required key member to its raw bytes. A member that is absent, not a string,
// undecodable or empty after decoding throws, so the key builders never see a zero-length number.
std::string b64url(const json& jwk, const char* member) {
  const auto found = jwk.find(member);
  if (found == jwk.end() || !found->is_string()) {
    throw IdTokenError(std::string("The signing key has no '") + member + "' member.");
  }
  auto bytes = base64url_decode(found->get<std::string>());
  if (!bytes || bytes->empty()) throw IdTokenError(std::string("The signing key's '") + member + "' is not base64url.");
  return std::move(*bytes);
}

// A member of the wrong type reads as empty text, just like an absent one. Callers compare the
// result with the value they need, or treat empty as "not stated".
std::string text_member(const json& object, const char* member) {
  const auto found = object.find(member);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Shared last step of both key builders. The builder stores pushed numbers and strings by
// reference until OSSL_PARAM_BLD_to_param runs, so the caller's buffers must still be alive when
// this is called.
PkeyPtr key_from_params(const char* type, OSSL_PARAM_BLD* builder) {
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(builder), &OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr),
                                                                  &EVP_PKEY_CTX_free);
  EVP_PKEY* key = nullptr;
  // EVP_PKEY_PUBLIC_KEY asks for the public half only, which is all that verifying needs. The raw
  // pointer stays null until fromdata succeeds, and only then is it handed to an owner.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    throw IdTokenError("The signing key could not be loaded.");
  }
  return PkeyPtr(key);
}

using BuilderPtr = std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)>;
using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

// Builds an RSA public key from the JWK's modulus and exponent, both big-endian unsigned bytes,
// which is the layout BN_bin2bn reads.
PkeyPtr rsa_key(const json& jwk) {
  const std::string n = b64url(jwk, "n");
  const std::string e = b64url(jwk, "e");
  BnPtr modulus(BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), static_cast<int>(n.size()), nullptr),
                &BN_free);
  BnPtr exponent(BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()), static_cast<int>(e.size()), nullptr),
                 &BN_free);
  BuilderPtr builder(OSSL_PARAM_BLD_new(), &OSSL_PARAM_BLD_free);
  if (!modulus || !exponent || !builder ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, modulus.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, exponent.get()) != 1) {
    throw IdTokenError("The RSA signing key could not be loaded.");
  }
  // Short RSA keys can be forged; 2048 bits is the floor JOSE asks for.
  if (BN_num_bits(modulus.get()) < 2048) throw IdTokenError("The RSA signing key is shorter than 2048 bits.");
  // The size check counts significant bits, not bytes: a 256-byte modulus whose first byte is 0x7f
  // has 2047 bits and is refused before reaching this call.
  return key_from_params("RSA", builder.get());
}

// Builds a P-256 public key from the JWK's affine coordinates. The curve name is checked first
// because it fixes the coordinate width tested below.
PkeyPtr ec_p256_key(const json& jwk) {
  if (text_member(jwk, "crv") != "P-256") throw IdTokenError("The EC signing key is not on the curve P-256.");
  const std::string x = b64url(jwk, "x");
  const std::string y = b64url(jwk, "y");
  // The point is a plain concatenation, so a short x would shift y into the wrong place. Both
  // widths must be exact before joining.
  if (x.size() != ES256_COMPONENT_BYTES || y.size() != ES256_COMPONENT_BYTES) {
    throw IdTokenError("The EC signing key's coordinates are not 32 bytes.");
  }
  // The leading byte 0x04 marks the uncompressed form, giving 1 + 32 + 32 = 65 bytes.
  std::string point = "\x04" + x + y;  // uncompressed
  char group[] = "prime256v1";
  BuilderPtr builder(OSSL_PARAM_BLD_new(), &OSSL_PARAM_BLD_free);
  // The length 0 makes OpenSSL measure the group name itself. "prime256v1" is OpenSSL's name for
  // the curve JOSE calls P-256.
  if (!builder || OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
    throw IdTokenError("The EC signing key could not be loaded.");
  }
  // fromdata checks that the point lies on the curve.
  return key_from_params("EC", builder.get());
}

// The key of `jwks` named `kid`, of the type `alg` signs with.
PkeyPtr signing_key(const json& jwks, const std::string& kid, const std::string& alg) {
  if (!jwks.is_object() || !jwks.contains("keys") || !jwks["keys"].is_array()) {
    throw IdTokenError("The identity provider's key set has no 'keys' list.");
  }
  // The first usable match wins. An entry that does not fit is skipped, so several keys may share
  // a kid, but a fitting entry with broken members throws from its builder and ends the search.
  for (const auto& jwk : jwks["keys"]) {
    // An absent kid reads as empty on both sides, so a token without one can match only a key
    // whose kid is also absent, empty or not a string.
    if (!jwk.is_object() || text_member(jwk, "kid") != kid) continue;
    const std::string use = text_member(jwk, "use");
    const std::string key_alg = text_member(jwk, "alg");
    // Both members are optional in a JWK: when absent they do not rule the key out, but when
    // stated they must agree. A key marked "enc" is passed over even if its kid matches.
    if ((!use.empty() && use != "sig") || (!key_alg.empty() && key_alg != alg)) continue;
    const std::string kty = text_member(jwk, "kty");
    // The key type must fit the algorithm, so an RS256 token cannot be checked with an EC key, nor
    // an ES256 token with an RSA one.
    if (alg == "RS256" && kty == "RSA") return rsa_key(jwk);
    if (alg == "ES256" && kty == "EC") return ec_p256_key(jwk);
  }
  throw IdTokenError("No signing key of the identity provider matches the ID token's key id '" + kid + "'.");
}

// JOSE signs ES256 as the fixed-width r || s; OpenSSL verifies DER.
std::string es256_der(std::string_view raw) {
  // This check must come before the two fixed reads of 32 bytes, which do not look at the length
  // again.
  if (raw.size() != 2 * ES256_COMPONENT_BYTES) throw IdTokenError("The ES256 signature is not 64 bytes.");
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(ECDSA_SIG_new(), &ECDSA_SIG_free);
  BIGNUM* r = BN_bin2bn(bytes, ES256_COMPONENT_BYTES, nullptr);
  BIGNUM* s = BN_bin2bn(bytes + ES256_COMPONENT_BYTES, ES256_COMPONENT_BYTES, nullptr);
  // On success ECDSA_SIG_set0 takes ownership of r and s, so they are freed by hand only on this
  // failure path. BN_free accepts null, which covers the case where just one allocation failed.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    throw IdTokenError("The ES256 signature could not be read.");
  }
  // A null output pointer makes i2d_ECDSA_SIG allocate the buffer, which is copied and then
  // released with OPENSSL_free. The length varies: DER puts a zero byte before a number whose top
  // bit is set, so a 32-byte r can take 33.
  unsigned char* der = nullptr;
  const int length = i2d_ECDSA_SIG(sig.get(), &der);
  if (length <= 0) throw IdTokenError("The ES256 signature could not be read.");
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return out;
}

// One call serves both algorithms, since each uses SHA-256 and the key decides the rest; for RSA
// the default padding is PKCS#1 v1.5, as RS256 requires. EVP_DigestVerify returns 0 for a mismatch
// and may return a negative value for an error, so only exactly 1 counts as valid.
bool signature_valid(EVP_PKEY* key, std::string_view signing_input, std::string_view signature) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
         EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size()) == 1;
}

// Decodes one token segment into an object. It is used on the header before the signature check
// and on the payload after it.
json segment_json(std::string_view segment, const char* what) {
  const auto bytes = base64url_decode(segment);
  if (!bytes) throw IdTokenError(std::string("The ID token's ") + what + " is not base64url.");
  json value = parse_input_json(*bytes);
  if (!value.is_object()) throw IdTokenError(std::string("The ID token's ") + what + " is not a JSON object.");
  return value;
}

// Absent gives nullopt and leaves the decision to the caller, while a present claim of another
// type, null included, throws. This keeps a malformed 'nbf' from passing as a missing one.
std::optional<double> number_claim(const json& claims, const char* name) {
  const auto found = claims.find(name);
  if (found == claims.end()) return std::nullopt;
  if (!found->is_number()) throw IdTokenError(std::string("The ID token's '") + name + "' claim is not a number.");
  return found->get<double>();
}

// Runs after the signature check and throws at the first claim that fails.
void check_claims(const json& claims, const IdTokenExpectations& expected) {
  const auto aud = claims.find("aud");
  bool audience_ok = false;
  if (aud != claims.end() && aud->is_string()) audience_ok = aud->get<std::string>() == expected.audience;
  if (aud != claims.end() && aud->is_array()) {
    // One matching entry is enough, and entries that are not strings are ignored. An empty list
    // leaves audience_ok false.
    for (const auto& entry : *aud) audience_ok = audience_ok || (entry.is_string() && entry == expected.audience);
  }
  if (!audience_ok) throw IdTokenError("The ID token was not issued for this client.");
  if (text_member(claims, "iss") != expected.issuer) {
    throw IdTokenError("The ID token's issuer is not the identity provider's.");
  }
  const auto exp = number_claim(claims, "exp");
  if (!exp) throw IdTokenError("The ID token has no 'exp' claim.");
  // 'iat' must be present and numeric, but its value is not compared with the clock.
  if (!number_claim(claims, "iat")) throw IdTokenError("The ID token has no 'iat' claim.");
  if (!claims.contains("sub")) throw IdTokenError("The ID token has no 'sub' claim.");
  // The bounds differ at equality: with now at 1000, an 'exp' of 1000 has expired, while an 'nbf'
  // of 1000 is already valid.
  if (*exp <= expected.now) throw IdTokenError("The ID token has expired.");
  if (const auto nbf = number_claim(claims, "nbf"); nbf && *nbf > expected.now) {
    throw IdTokenError("The ID token is not valid yet.");
  }
  const auto nonce = claims.find("nonce");
  // An empty expected nonce is refused even when the token's nonce is empty too, so a caller that
  // lost its nonce cannot match by accident.
  if (nonce == claims.end() || !nonce->is_string() || nonce->get<std::string>() != expected.nonce ||
      expected.nonce.empty()) {
    throw IdTokenError("ID token nonce does not match the one sent in the authorization request");
  }
}

}  // namespace

json verify_id_token_with_keys(std::string_view token, const json& jwks, const IdTokenExpectations& expected) {
  // Exactly two dots are required. For "h.p.s" first is 1 and second is 3, so the payload is one
  // character from position 2. With no dot, first is npos and is passed on as second, which avoids
  // searching from npos + 1.
  const auto first = token.find('.');
  const auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    throw IdTokenError("The ID token is not a signed JWT.");
  }
  const json header = segment_json(token.substr(0, first), "header");
  const std::string alg = text_member(header, "alg");
  // This must precede the key lookup: the header is still unverified here, and its algorithm
  // decides which key type is accepted and how the signature is decoded.
  if (alg != "RS256" && alg != "ES256") {
    throw IdTokenError("The ID token is signed with '" + alg + "'; only RS256 and ES256 are accepted.");
  }
  if (header.contains("crit")) throw IdTokenError("The ID token names critical header extensions.");
  const auto signature = base64url_decode(token.substr(second + 1));
  if (!signature) throw IdTokenError("The ID token's signature is not base64url.");

  const PkeyPtr key = signing_key(jwks, text_member(header, "kid"), alg);
  // The signature covers the encoded header and payload with the dot between them, exactly as
  // received, so the text is sliced and not encoded again.
  const std::string_view signing_input = token.substr(0, second);
  // Kept in a named string because the view passed to signature_valid points into it. For RS256 it
  // stays empty and the raw signature bytes are used.
  const std::string der = alg == "ES256" ? es256_der(*signature) : std::string();
  if (!signature_valid(key.get(), signing_input, alg == "ES256" ? std::string_view(der) : *signature)) {
    throw IdTokenError("The ID token's signature does not verify.");
  }
  // Only now is the payload trusted enough to read.
  json claims = segment_json(token.substr(first + 1, second - first - 1), "payload");
  check_claims(claims, expected);
  return claims;
}

}  // namespace corvane
