// Strict CBOR decoding and COSE keys for the relying party (see the header).
#include "corvane/web/step_up/webauthn_rp_cbor.hpp"

#include <cbor.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <vector>

#include "corvane/web/step_up/webauthn_rp.hpp"

namespace corvane::web::cbor_strict {
namespace {

// Attestation objects and COSE keys nest three levels; extensions a little
// more. Anything deeper is not WebAuthn data.
constexpr std::size_t MAX_DEPTH = 16;

// Builds the sentence from a noun phrase and a verb phrase, so "attestation object" with "is
// empty" gives "The attestation object is empty." Callers pass neither the leading article nor the
// final period.
[[noreturn]] void refuse(std::string_view what, std::string_view why) {
  throw WebAuthnVerificationError("The " + std::string(what) + " " + std::string(why) + ".");
}

// What the last streaming callback reported.
struct Event {
  enum Kind { SCALAR, TAG, DEFINITE_COLLECTION, INDEFINITE } kind = SCALAR;
  std::uint64_t items = 0;  // entries a collection announces (map pairs count twice)
};

// The context is the Event whose address scan_item hands to cbor_stream_decode. It is the only
// channel from the callbacks back to the scan.
Event& event_of(void* context) { return *static_cast<Event*>(context); }
// Payloads are dropped: the scan measures structure only, and cbor_load reads the values
// afterwards.
void on_scalar(void* c) { event_of(c).kind = Event::SCALAR; }
void on_u8(void* c, std::uint8_t) { on_scalar(c); }
void on_u16(void* c, std::uint16_t) { on_scalar(c); }
void on_u32(void* c, std::uint32_t) { on_scalar(c); }
void on_u64(void* c, std::uint64_t) { on_scalar(c); }
void on_string(void* c, cbor_data, std::size_t) { on_scalar(c); }
void on_float(void* c, float) { on_scalar(c); }
void on_double(void* c, double) { on_scalar(c); }
void on_bool(void* c, bool) { on_scalar(c); }
// Shared by the starts of indefinite strings, arrays and maps and by the break code, so a stray
// break inside a definite collection is refused too.
void on_indefinite(void* c) { event_of(c).kind = Event::INDEFINITE; }
void on_tag(void* c, std::uint64_t) { event_of(c).kind = Event::TAG; }
void on_array(void* c, std::size_t n) { event_of(c) = {Event::DEFINITE_COLLECTION, n}; }
void on_map(void* c, std::size_t n) {
  // Twice the pairs, saturating: the bound check below refuses it anyway.
  const std::uint64_t pairs = n;
  event_of(c) = {Event::DEFINITE_COLLECTION, pairs > (UINT64_MAX / 2) ? UINT64_MAX : pairs * 2};
}

// Each callback has to be set, because the decoder calls the one that fits the header without
// testing it for null.
cbor_callbacks scan_callbacks() {
  cbor_callbacks cb{};
  cb.uint8 = on_u8;
  cb.uint16 = on_u16;
  cb.uint32 = on_u32;
  cb.uint64 = on_u64;
  cb.negint8 = on_u8;
  cb.negint16 = on_u16;
  cb.negint32 = on_u32;
  cb.negint64 = on_u64;
  cb.byte_string = on_string;
  cb.string = on_string;
  cb.byte_string_start = on_indefinite;
  cb.string_start = on_indefinite;
  cb.indef_array_start = on_indefinite;
  cb.indef_map_start = on_indefinite;
  cb.indef_break = on_indefinite;
  cb.array_start = on_array;
  cb.map_start = on_map;
  cb.tag = on_tag;
  cb.float2 = on_float;
  cb.float4 = on_float;
  cb.float8 = on_double;
  cb.undefined = on_scalar;
  cb.null = on_scalar;
  cb.boolean = on_bool;
  return cb;
}

// Walks the item headers with libcbor's streaming decoder and returns the
// length of the first item. Run before cbor_load, which trusts a declared
// collection size enough to allocate for it.
std::size_t scan_item(std::string_view bytes, std::string_view what) {
  static const cbor_callbacks CALLBACKS = scan_callbacks();
  const auto* data = reinterpret_cast<cbor_data>(bytes.data());
  // The innermost collection is at the back. For A1 01 82 02 03, the map {1: [2, 3]}, the map
  // pushes 2 and its key leaves 1. The array lowers that to 0 and pushes 2, which its two numbers
  // use up. Both counts are then popped and the length is 5.
  std::vector<std::uint64_t> open;  // items still due in each open collection
  std::size_t pos = 0;
  bool first = true;
  // An empty stack means both "not started" and "finished"; the flag tells them apart, so at least
  // one header is read.
  while (first || !open.empty()) {
    first = false;
    Event event;
    // For a string, the bytes read include its contents, so the position lands on the next header
    // and string data is not taken for CBOR. A string cut short reports that data is missing.
    const auto result = cbor_stream_decode(data + pos, bytes.size() - pos, &CALLBACKS, &event);
    if (result.status == CBOR_DECODER_NEDATA) refuse(what, "ends before its CBOR data is complete");
    if (result.status != CBOR_DECODER_FINISHED) refuse(what, "is not well-formed CBOR");
    pos += result.read;
    if (event.kind == Event::INDEFINITE) refuse(what, "uses an indefinite-length CBOR item");
    if (event.kind == Event::TAG) {
      if (pos >= bytes.size()) refuse(what, "ends before its CBOR data is complete");
      // A tag uses up no entry of its parent. Inside a collection the open count keeps the loop
      // going; at the top level nothing is open, so the flag is raised again to make the loop read
      // the tagged item.
      first = open.empty();  // the tagged item follows and takes the tag's place
      continue;
    }
    // Counted before a new collection is pushed, since a nested collection is one entry of its
    // parent. Afterwards the back of the stack would be the wrong count.
    if (!open.empty()) --open.back();
    if (event.kind == Event::DEFINITE_COLLECTION) {
      // Every entry takes at least one byte.
      if (event.items > bytes.size() - pos) refuse(what, "declares more CBOR items than it holds");
      // A parent stays on the stack while its last entry is being read, so the stack size is the
      // true collection depth. Sixteen may be open at once; a seventeenth is refused even when it
      // is empty.
      if (open.size() >= MAX_DEPTH) refuse(what, "nests CBOR too deeply");
      open.push_back(event.items);
    }
    while (!open.empty() && open.back() == 0) open.pop_back();
  }
  return pos;
}

// Keys compare by value, so 1 written in one byte and in two is still a
// duplicate.
bool same_key(const cbor_item_t* a, const cbor_item_t* b) {
  // The type has to be compared first: 0 and -1 are both stored as the value 0 and differ only in
  // being unsigned or negative.
  if (cbor_typeof(a) != cbor_typeof(b)) return false;
  if (cbor_isa_uint(a) || cbor_isa_negint(a)) return cbor_get_int(a) == cbor_get_int(b);
  if (cbor_isa_bytestring(a) || cbor_isa_string(a)) {
    const bool bytes = cbor_isa_bytestring(a);
    const std::size_t n = bytes ? cbor_bytestring_length(a) : cbor_string_length(a);
    const std::size_t m = bytes ? cbor_bytestring_length(b) : cbor_string_length(b);
    const auto* p = bytes ? cbor_bytestring_handle(a) : cbor_string_handle(a);
    const auto* q = bytes ? cbor_bytestring_handle(b) : cbor_string_handle(b);
    return n == m && std::equal(p, p + n, q);
  }
  // Other key types never occur in WebAuthn data; refuse them as duplicates
  // of each other rather than compare them loosely.
  return true;
}

// Walks the whole decoded tree, map keys included, since a key may itself hold a map. Each key is
// compared with those before it, so the work grows with the square of the map's size.
void check_unique_keys(const cbor_item_t* item, std::string_view what) {
  if (cbor_isa_tag(item)) {
    // cbor_tag_item hands out a new reference, which the Item releases. The array and map handles
    // below are borrowed and must not be released.
    const Item inner(cbor_tag_item(item));
    check_unique_keys(inner.get(), what);
  } else if (cbor_isa_array(item)) {
    for (std::size_t i = 0; i < cbor_array_size(item); ++i) check_unique_keys(cbor_array_handle(item)[i], what);
  } else if (cbor_isa_map(item)) {
    const auto* pairs = cbor_map_handle(item);
    const std::size_t n = cbor_map_size(item);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (same_key(pairs[i].key, pairs[j].key)) refuse(what, "has a duplicate CBOR map key");
      }
      check_unique_keys(pairs[i].key, what);
      check_unique_keys(pairs[i].value, what);
    }
  }
}

// The result is borrowed from the map and lives only as long as the decoded item. A null pointer
// or a non-map gives nullptr, so lookups can be chained without a test between them. Taking the
// first match is enough because decode_prefix has refused duplicate keys.
const cbor_item_t* find_key(const cbor_item_t* map, const auto& matches) {
  if (!is_map(map)) return nullptr;
  const auto* pairs = cbor_map_handle(map);
  for (std::size_t i = 0; i < cbor_map_size(map); ++i) {
    if (matches(pairs[i].key)) return pairs[i].value;
  }
  return nullptr;
}

// The deleters let bad_key throw from the middle of a conversion without leaking the OpenSSL
// objects built so far.
struct BnDeleter {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct BldDeleter {
  void operator()(OSSL_PARAM_BLD* bld) const { OSSL_PARAM_BLD_free(bld); }
};
struct ParamDeleter {
  void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};
struct CtxDeleter {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};

// COSE key parameters (RFC 9052/9053): labels 1 kty, 3 alg; for EC2/OKP -1
// crv, -2 x, -3 y; for RSA -1 n, -2 e.
constexpr std::int64_t KTY_OKP = 1, KTY_EC2 = 2, KTY_RSA = 3;
constexpr std::int64_t CRV_P256 = 1, CRV_ED25519 = 6;

[[noreturn]] void bad_key(std::string_view why) {
  throw WebAuthnVerificationError("The credential public key " + std::string(why) + ".");
}

// A parameter of another type counts as missing. An EC2 y sent as a boolean, the compressed form,
// is therefore refused.
std::string key_bytes(const cbor_item_t* map, std::int64_t label, std::string_view name) {
  auto value = as_bytes(map_get(map, label));
  if (!value) bad_key("lacks its " + std::string(name) + " parameter");
  return *value;
}

PublicKey from_params(const char* type, OSSL_PARAM_BLD* bld) {
  // The builder holds its strings and numbers by reference until this call copies them, so the
  // caller's buffers must still be alive here.
  const std::unique_ptr<OSSL_PARAM, ParamDeleter> params(OSSL_PARAM_BLD_to_param(bld));
  const std::unique_ptr<EVP_PKEY_CTX, CtxDeleter> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    bad_key("is not a valid key");
  }
  // Ownership is taken before the public check, so a refused key is freed when bad_key throws.
  PublicKey key(raw);
  // fromdata takes an EC point as given; the public check puts it on the curve.
  const std::unique_ptr<EVP_PKEY_CTX, CtxDeleter> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) bad_key("is not a valid key");
  return key;
}

PublicKey ec2_key(const cbor_item_t* map) {
  // A missing or non-integer curve yields nullopt, which is unequal to the constant, so it is
  // refused here as well.
  if (as_int(map_get(map, -1)) != CRV_P256) bad_key("is not on the P-256 curve");
  const auto x = key_bytes(map, -2, "x");
  const auto y = key_bytes(map, -3, "y");
  if (x.size() != 32 || y.size() != 32) bad_key("has coordinates of the wrong length");
  // The uncompressed point form: the byte 04, then x and y, 65 bytes in all. The length check
  // above keeps the border between the coordinates where OpenSSL expects it.
  const std::string point = "\x04" + x + y;
  const std::unique_ptr<OSSL_PARAM_BLD, BldDeleter> bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
    bad_key("could not be loaded");
  }
  return from_params("EC", bld.get());
}

PublicKey okp_key(const cbor_item_t* map) {
  if (as_int(map_get(map, -1)) != CRV_ED25519) bad_key("is not an Ed25519 key");
  const auto x = key_bytes(map, -2, "x");
  if (x.size() != 32) bad_key("has a public value of the wrong length");
  PublicKey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                            reinterpret_cast<const unsigned char*>(x.data()), x.size()));
  if (!key) bad_key("is not a valid key");
  return key;
}

PublicKey rsa_key(const cbor_item_t* map) {
  const auto n = key_bytes(map, -1, "n");
  const auto e = key_bytes(map, -2, "e");
  // The bytes are read as a big-endian unsigned number; an empty string becomes zero and fails the
  // size check below.
  const auto as_bn = [](const std::string& bytes) {
    return std::unique_ptr<BIGNUM, BnDeleter>(
        BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr));
  };
  const auto bn_n = as_bn(n);
  const auto bn_e = as_bn(e);
  if (!bn_n || !bn_e) bad_key("could not be loaded");
  // Below 2048 bits RS256 is no longer safe; above 8192 a check gets slow
  // enough to be a lever for load.
  const int bits = BN_num_bits(bn_n.get());
  if (bits < 2048 || bits > 8192) bad_key("has an RSA modulus outside 2048 to 8192 bits");
  // Zero is even, so it is refused with the other even values; 65537 passes.
  if (!BN_is_odd(bn_e.get()) || BN_is_one(bn_e.get())) bad_key("has an invalid RSA exponent");
  const std::unique_ptr<OSSL_PARAM_BLD, BldDeleter> bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) != 1) {
    bad_key("could not be loaded");
  }
  return from_params("RSA", bld.get());
}

}  // namespace

// cbor_decref wants the address of a pointer, for which the by-value parameter serves. It drops
// one reference, and the item is freed with the last.
void ItemDeleter::operator()(cbor_item_t* item) const { cbor_decref(&item); }
void KeyDeleter::operator()(evp_pkey_st* key) const { EVP_PKEY_free(key); }

Item decode_prefix(std::string_view bytes, std::size_t& consumed, std::string_view what) {
  if (bytes.empty()) refuse(what, "is empty");
  // The scan must come first. Its length also limits what cbor_load sees, so bytes after the first
  // item are left to the caller.
  const std::size_t length = scan_item(bytes, what);
  cbor_load_result result{};
  Item item(cbor_load(reinterpret_cast<cbor_data>(bytes.data()), length, &result));
  // Both decoders must agree on where the item ends.
  if (!item || result.error.code != CBOR_ERR_NONE || result.read != length) {
    refuse(what, "is not well-formed CBOR");
  }
  check_unique_keys(item.get(), what);
  // Set only on success; when a check throws, the caller's value is unchanged.
  consumed = length;
  return item;
}

Item decode_exact(std::string_view bytes, std::string_view what) {
  std::size_t consumed = 0;
  auto item = decode_prefix(bytes, consumed, what);
  if (consumed != bytes.size()) refuse(what, "has bytes after its CBOR data");
  return item;
}

const cbor_item_t* map_get(const cbor_item_t* map, std::string_view text_key) {
  // A key that is not text gives nullopt and so matches no string, not even an empty one.
  return find_key(map, [&](const cbor_item_t* key) { return as_text(key) == text_key; });
}

const cbor_item_t* map_get(const cbor_item_t* map, std::int64_t int_key) {
  return find_key(map, [&](const cbor_item_t* key) { return as_int(key) == int_key; });
}

// Accepts nullptr, so a map_get result can be passed straight in. The bytes are copied and outlive
// the decoded item.
std::optional<std::string> as_bytes(const cbor_item_t* item) {
  if (!item || !cbor_isa_bytestring(item) || cbor_bytestring_is_indefinite(item)) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(cbor_bytestring_handle(item)), cbor_bytestring_length(item));
}

std::optional<std::string> as_text(const cbor_item_t* item) {
  if (!item || !cbor_isa_string(item) || cbor_string_is_indefinite(item)) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(cbor_string_handle(item)), cbor_string_length(item));
}

std::optional<std::int64_t> as_int(const cbor_item_t* item) {
  if (!item) return std::nullopt;
  // cbor_get_int is valid only for integers; the 0 for other types is a placeholder that the next
  // test discards.
  const std::uint64_t value = cbor_isa_uint(item) || cbor_isa_negint(item) ? cbor_get_int(item) : 0;
  // The bound serves both signs: a stored INT64_MAX becomes INT64_MIN when negative, so the
  // conversion below cannot overflow. ES256, -7, is stored as 6, and -1 - 6 restores it.
  if (!(cbor_isa_uint(item) || cbor_isa_negint(item)) || value > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::nullopt;
  }
  // A negative integer n is stored as -1 - n.
  return cbor_isa_uint(item) ? static_cast<std::int64_t>(value) : -1 - static_cast<std::int64_t>(value);
}

bool is_map(const cbor_item_t* item) { return item && cbor_isa_map(item) && cbor_map_is_definite(item); }

// A non-map and an empty map both give 0; callers that must tell them apart need is_map.
std::size_t map_size(const cbor_item_t* item) { return is_map(item) ? cbor_map_size(item) : 0; }

// The item is only borrowed, while the returned key is owned and independent of it.
CoseKey parse_cose_key(const cbor_item_t* item) {
  if (!is_map(item)) bad_key("is not a COSE key");
  const auto kty = as_int(map_get(item, 1));
  const auto alg = as_int(map_get(item, 3));
  if (!kty) bad_key("lacks its key type");
  if (!alg) bad_key("does not name its algorithm");
  // Key type and algorithm are matched as a pair, so an EC2 key naming RS256 falls through to the
  // final refusal, although each value is known on its own.
  if (*kty == KTY_EC2 && *alg == COSE_ALG_ES256) return {COSE_ALG_ES256, ec2_key(item)};
  if (*kty == KTY_OKP && *alg == COSE_ALG_EDDSA) return {COSE_ALG_EDDSA, okp_key(item)};
  if (*kty == KTY_RSA && *alg == COSE_ALG_RS256) return {COSE_ALG_RS256, rsa_key(item)};
  bad_key("uses an algorithm this server does not accept");
}

}  // namespace corvane::web::cbor_strict
