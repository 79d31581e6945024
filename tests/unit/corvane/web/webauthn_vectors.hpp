// Passkey test vectors: the responses real Chromium sent (captured once by
// tests/browser/webauthn_ceremonies.test.mjs into tests/fixtures/webauthn/),
// byte builders for CBOR and authenticator data to derive malformed ones, and
// a software P-256 authenticator for what Chromium cannot be made to send
// (a counter that stays at zero).
#pragma once

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "corvane/crypto_util.hpp"
#include "corvane/platform.hpp"
#include "corvane/call/principal.hpp"
#include "corvane/web/step_up/webauthn_ceremonies.hpp"
#include "corvane/web/step_up/webauthn_rp.hpp"

namespace corvane::testing {

using nlohmann::json;

inline json load_webauthn_vector(const std::string& name) {
  const auto path = source_root() / "tests/fixtures/webauthn" / (name + ".json");
  std::ifstream in(path);
  if (!in) throw std::runtime_error("missing fixture " + path.string());
  return json::parse(in);
}

inline std::string b64u_decode(const std::string& text) {
  auto bytes = base64url_decode(text);
  if (!bytes) throw std::runtime_error("fixture value is not base64url: " + text);
  return *bytes;
}

// The expectation a vector's section was made for.
inline web::WebAuthnExpectation expectation_for(const json& vector, const std::string& section) {
  return {b64u_decode(vector.at(section).at("challenge").get<std::string>()), vector.at("origin").get<std::string>(),
          vector.at("rp_id").get<std::string>(), true};
}

inline std::string response_bytes(const json& credential, const std::string& field) {
  return b64u_decode(credential.at("response").at(field).get<std::string>());
}

inline void set_response_bytes(json& credential, const std::string& field, const std::string& bytes) {
  credential["response"][field] = base64url_encode(bytes);
}

// CBOR item heads and the two string kinds, definite lengths only.
inline std::string cbor_head(int major, std::uint64_t value) {
  std::string out;
  const auto type = static_cast<char>(major << 5);
  if (value < 24) return std::string(1, static_cast<char>(type | value));
  int bytes = value <= 0xff ? 1 : value <= 0xffff ? 2 : value <= 0xffffffff ? 4 : 8;
  out.push_back(static_cast<char>(type | (bytes == 1 ? 24 : bytes == 2 ? 25 : bytes == 4 ? 26 : 27)));
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  return out;
}
inline std::string cbor_text(const std::string& s) { return cbor_head(3, s.size()) + s; }
inline std::string cbor_bytes(const std::string& s) { return cbor_head(2, s.size()) + s; }
inline std::string cbor_int(std::int64_t v) {
  return v >= 0 ? cbor_head(0, static_cast<std::uint64_t>(v)) : cbor_head(1, static_cast<std::uint64_t>(-1 - v));
}

inline std::string attestation_object(const std::string& fmt, const std::string& att_stmt, const std::string& auth_data) {
  return cbor_head(5, 3) + cbor_text("fmt") + cbor_text(fmt) + cbor_text("attStmt") + att_stmt +
         cbor_text("authData") + cbor_bytes(auth_data);
}

// The authData bytes of an attestation object as Chromium writes it (the
// member comes last, with a one- or two-byte length).
inline std::string auth_data_of(const std::string& object) {
  const auto key = object.find("hauthData");
  if (key == std::string::npos) throw std::runtime_error("no authData in the attestation object");
  std::size_t pos = key + 9;
  const auto head = static_cast<std::uint8_t>(object[pos++]);
  std::size_t length = static_cast<std::uint8_t>(object[pos++]);
  if (head == 0x59) length = length << 8 | static_cast<std::uint8_t>(object[pos++]);
  return object.substr(pos, length);
}

// Registration authenticator data split into its fields.
struct AttestedData {
  std::string rp_id_hash;
  std::uint8_t flags = 0;
  std::string counter;  // 4 bytes
  std::string aaguid;
  std::string credential_id;
  std::string rest;  // the COSE key and anything after it

  static AttestedData split(const std::string& data) {
    AttestedData out;
    out.rp_id_hash = data.substr(0, 32);
    out.flags = static_cast<std::uint8_t>(data[32]);
    out.counter = data.substr(33, 4);
    out.aaguid = data.substr(37, 16);
    const std::size_t length = std::size_t(std::uint8_t(data[53])) << 8 | std::uint8_t(data[54]);
    out.credential_id = data.substr(55, length);
    out.rest = data.substr(55 + length);
    return out;
  }
  std::string join() const {
    const auto n = credential_id.size();
    return rp_id_hash + static_cast<char>(flags) + counter + aaguid + static_cast<char>(n >> 8) +
           static_cast<char>(n & 0xff) + credential_id + rest;
  }
};

inline std::string sha256_raw(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

// A P-256 authenticator in software: makes "none" registrations and signed
// assertions with whatever flags and counter a test asks for.
class SoftAuthenticator {
 public:
  SoftAuthenticator() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")), id_(random_bytes(16)) {}
  ~SoftAuthenticator() { EVP_PKEY_free(key_); }
  SoftAuthenticator(const SoftAuthenticator&) = delete;
  SoftAuthenticator& operator=(const SoftAuthenticator&) = delete;

  const std::string& credential_id() const { return id_; }

  std::string cose_key() const {
    return cbor_head(5, 5) + cbor_int(1) + cbor_int(2) + cbor_int(3) + cbor_int(-7) + cbor_int(-1) + cbor_int(1) +
           cbor_int(-2) + cbor_bytes(coordinate(OSSL_PKEY_PARAM_EC_PUB_X)) + cbor_int(-3) +
           cbor_bytes(coordinate(OSSL_PKEY_PARAM_EC_PUB_Y));
  }

  json registration(const web::WebAuthnExpectation& e, std::uint8_t flags, std::uint32_t counter) const {
    AttestedData data{sha256_raw(e.rp_id), static_cast<std::uint8_t>(flags | 0x40), counter_bytes(counter),
                      std::string(16, '\0'), id_, cose_key()};
    json c = credential("webauthn.create", e);
    set_response_bytes(c, "attestationObject", attestation_object("none", cbor_head(5, 0), data.join()));
    return c;
  }

  json assertion(const web::WebAuthnExpectation& e, std::uint8_t flags, std::uint32_t counter) const {
    const std::string auth_data = sha256_raw(e.rp_id) + static_cast<char>(flags) + counter_bytes(counter);
    json c = credential("webauthn.get", e);
    set_response_bytes(c, "authenticatorData", auth_data);
    set_response_bytes(c, "signature", sign(auth_data + sha256_raw(response_bytes(c, "clientDataJSON"))));
    return c;
  }

 private:
  static std::string counter_bytes(std::uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
  }

  std::string coordinate(const char* name) const {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key_, name, &bn);
    std::string out(32, '\0');
    BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), 32);
    BN_free(bn);
    return out;
  }

  json credential(const std::string& type, const web::WebAuthnExpectation& e) const {
    const json client_data = {{"type", type}, {"challenge", base64url_encode(e.challenge)}, {"origin", e.origin}};
    json c = {{"id", base64url_encode(id_)}, {"rawId", base64url_encode(id_)}, {"type", "public-key"}};
    set_response_bytes(c, "clientDataJSON", client_data.dump());
    return c;
  }

  std::string sign(const std::string& message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t length = 0;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_);
    EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    std::string out(length, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(out.data()), &length,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    out.resize(length);
    return out;
  }

  EVP_PKEY* key_;
  std::string id_;
};

// One person's passkey at one relying party, as the step-up route tests use
// it: enrolled through the real registration, and answering the options of
// a step-up answer with a fresh counter each time.
class TestPasskey {
 public:
  TestPasskey(std::string origin, std::string rp_id) : origin_(std::move(origin)), rp_id_(std::move(rp_id)) {}

  void enrol(const Principal& principal) {
    const web::WebAuthnExpectation e{random_bytes(32), origin_, rp_id_, true};
    web::finish_registration(principal, authenticator_.registration(e, 0x05, 0), e.challenge, e.rp_id, e.origin);
  }

  // An assertion for the "webauthn_options" of a step-up answer's body.
  json assertion_for(const json& answer) {
    const json& options = answer.at("webauthn_options");
    const web::WebAuthnExpectation e{b64u_decode(options.at("challenge").get<std::string>()), origin_, rp_id_, true};
    return authenticator_.assertion(e, 0x05, ++counter_);
  }

 private:
  std::string origin_;
  std::string rp_id_;
  SoftAuthenticator authenticator_;
  std::uint32_t counter_ = 0;
};

}  // namespace corvane::testing
