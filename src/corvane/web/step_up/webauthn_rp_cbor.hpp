// Strict CBOR for the relying party: decoding of attestation objects, COSE
// keys and authenticator extensions through libcbor, after a structural scan
// that refuses what libcbor would accept but WebAuthn data never holds
// (indefinite lengths, duplicate map keys, declared sizes beyond the input,
// deep nesting), and the conversion of a COSE public key into an OpenSSL key.
// Internal to webauthn_rp.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct cbor_item_t;
struct evp_pkey_st;

namespace corvane::web::cbor_strict {

struct ItemDeleter {
  void operator()(cbor_item_t* item) const;
};
using Item = std::unique_ptr<cbor_item_t, ItemDeleter>;

struct KeyDeleter {
  void operator()(evp_pkey_st* key) const;
};
using PublicKey = std::unique_ptr<evp_pkey_st, KeyDeleter>;

// Decodes the one item at the start of `bytes`; `consumed` receives its
// length so the caller decides what may follow. Throws
// WebAuthnVerificationError naming `what` for malformed or refused input.
Item decode_prefix(std::string_view bytes, std::size_t& consumed, std::string_view what);

// Decodes `bytes`, which must hold exactly one item.
Item decode_exact(std::string_view bytes, std::string_view what);

// Map lookups: the value under a text or integer key, or nullptr.
const cbor_item_t* map_get(const cbor_item_t* map, std::string_view text_key);
const cbor_item_t* map_get(const cbor_item_t* map, std::int64_t int_key);

std::optional<std::string> as_bytes(const cbor_item_t* item);
std::optional<std::string> as_text(const cbor_item_t* item);
std::optional<std::int64_t> as_int(const cbor_item_t* item);
bool is_map(const cbor_item_t* item);
std::size_t map_size(const cbor_item_t* item);

// A COSE_Key converted for signature checks: EC2 P-256 with ES256, OKP
// Ed25519 with EdDSA, RSA (2048 to 8192 bits) with RS256. The key must name
// its algorithm, and the algorithm must fit the key type.
struct CoseKey {
  int algorithm = 0;
  PublicKey key;
};
CoseKey parse_cose_key(const cbor_item_t* item);

}  // namespace corvane::web::cbor_strict
