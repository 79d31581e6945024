// Test signing keys for ID tokens: an RSA 2048 and an EC P-256 key made
// fresh with OpenSSL, their public halves as a JSON Web Key Set, and JWTs
// signed with them (or with HMAC, for the refusal tests). Shared by the
// identity unit tests and the verification benchmark.
#pragma once

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <stdexcept>
#include <string>

#include "corvane/crypto_util.hpp"

namespace corvane::testing {

// Makes one RSA and one EC key per object, so keys differ between instances and a token verifies
// only against the `jwks` of the signer that made it. The fixed key ids "rsa-1" and "ec-1" join
// the two sides: `sign` puts one in the header and `jwks` publishes the public half under it. The
// object owns both raw OpenSSL keys, and copying is deleted because two owners would free them
// twice.
class JwtSigner {
 public:
  JwtSigner() : rsa_(EVP_RSA_gen(2048)), ec_(EVP_EC_gen("P-256")) {
    if (!rsa_ || !ec_) throw std::runtime_error("test key generation failed");
  }
  ~JwtSigner() {
    EVP_PKEY_free(rsa_);
    EVP_PKEY_free(ec_);
  }
  JwtSigner(const JwtSigner&) = delete;
  JwtSigner& operator=(const JwtSigner&) = delete;

  nlohmann::json jwks() const {
    nlohmann::json keys = nlohmann::json::array();
    // The RSA numbers are passed with width 0, meaning their shortest form, as a JWK wants no
    // leading zero bytes. The EC coordinates below need the full 32 bytes of the P-256 field.
    keys.push_back({{"kty", "RSA"}, {"kid", "rsa-1"}, {"use", "sig"}, {"alg", "RS256"},
                    {"n", bn_param(rsa_, OSSL_PKEY_PARAM_RSA_N, 0)}, {"e", bn_param(rsa_, OSSL_PKEY_PARAM_RSA_E, 0)}});
    keys.push_back({{"kty", "EC"}, {"kid", "ec-1"}, {"use", "sig"}, {"crv", "P-256"},
                    {"x", bn_param(ec_, OSSL_PKEY_PARAM_EC_PUB_X, 32)},
                    {"y", bn_param(ec_, OSSL_PKEY_PARAM_EC_PUB_Y, 32)}});
    return {{"keys", keys}};
  }

  // A JWT of `claims` signed with `alg` ("RS256", "ES256", or "HS256" keyed
  // with `hmac_key`) under header kid `kid` (the algorithm's own by default).
  std::string sign(const nlohmann::json& claims, const std::string& alg = "RS256", std::string kid = "",
                   const std::string& hmac_key = "secret") const {
    // HS256 also falls to "rsa-1", so by default such a token names the RSA key although its
    // signature is an HMAC.
    if (kid.empty()) kid = alg == "ES256" ? "ec-1" : "rsa-1";
    const nlohmann::json header = {{"alg", alg}, {"typ", "JWT"}, {"kid", kid}};
    // The signature covers this exact text, so the header and claims are encoded once and the same
    // string is both signed and returned.
    const std::string input = base64url_encode(header.dump()) + "." + base64url_encode(claims.dump());
    std::string signature;
    if (alg == "HS256") {
      signature = hmac_sha256(hmac_key, input);
    } else {
      signature = digest_sign(alg == "ES256" ? ec_ : rsa_, input);
      // OpenSSL gives ECDSA signatures in DER, while a JWT carries the bare 64 bytes of r and s.
      if (alg == "ES256") signature = der_to_raw(signature);
    }
    return input + "." + base64url_encode(signature);
  }

 private:
  static std::string bn_param(EVP_PKEY* key, const char* name, int width) {
    // Starting from null makes OpenSSL allocate the number, which this function then has to free.
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) throw std::runtime_error("key parameter missing");
    // A fixed width pads on the left: a coordinate that happens to fit in 31 bytes still comes out
    // as 32, with a zero in front.
    const int size = width > 0 ? width : BN_num_bytes(bn);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(bytes.data()), size);
    BN_free(bn);
    return base64url_encode(bytes);
  }

  static std::string digest_sign(EVP_PKEY* key, const std::string& input) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // The first `EVP_DigestSign` call has no output buffer and only reports the largest size the
    // signature can have.
    std::size_t length = 0;
    if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(input.data()),
                       input.size()) != 1) {
      throw std::runtime_error("signing failed");
    }
    std::string out(length, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &length,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
      throw std::runtime_error("signing failed");
    }
    // A DER signature varies in length and can be shorter than the reported maximum, so the unused
    // end is cut off.
    out.resize(length);
    return out;
  }

  static std::string der_to_raw(const std::string& der) {
    // `d2i_ECDSA_SIG` moves the pointer it is given, hence a separate variable.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    if (!sig) throw std::runtime_error("bad DER signature");
    std::string raw(64, '\0');
    // Each number is padded to 32 bytes, r in bytes 0 to 31 and s in 32 to 63. The `get0` calls
    // lend pointers that belong to `sig`, so freeing `sig` is enough.
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(raw.data()), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
    ECDSA_SIG_free(sig);
    return raw;
  }

  EVP_PKEY* rsa_;
  EVP_PKEY* ec_;
};

}  // namespace corvane::testing
