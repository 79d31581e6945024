// The relying party's options and response checks (see the header). Each
// check runs in the order the WebAuthn registration and authentication
// procedures list them and fails with its own sentence, so a refusal names
// what was wrong without echoing anything the client sent.
#include "corvane/web/step_up/webauthn_rp.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "corvane/crypto_util.hpp"
#include "corvane/text/json_input.hpp"
#include "corvane/web/step_up/webauthn_rp_cbor.hpp"

namespace corvane::web {
namespace {

using OrderedJson = nlohmann::ordered_json;
namespace cs = cbor_strict;

// Bounds on what a browser may send; real responses are far smaller (a
// client data text of ~250 bytes, an attestation object under 1 KiB).
constexpr std::size_t MAX_CLIENT_DATA_BYTES = 16 * 1024;
constexpr std::size_t MAX_ATTESTATION_OBJECT_BYTES = 64 * 1024;
constexpr std::size_t MAX_AUTHENTICATOR_DATA_BYTES = 16 * 1024;
constexpr std::size_t MAX_SIGNATURE_BYTES = 1024;  // an RSA-8192 signature
// Bounds the id in two places: the id and rawId texts of the outer credential, and the length
// field inside the attested credential data.
constexpr std::size_t MAX_CREDENTIAL_ID_BYTES = 1023;

// Authenticator data flags.
constexpr std::uint8_t FLAG_UP = 0x01, FLAG_UV = 0x04, FLAG_BE = 0x08, FLAG_BS = 0x10, FLAG_AT = 0x40,
                       FLAG_ED = 0x80;
// 32 bytes of hash, 1 of flags and 4 of counter make 37, the least that authenticator data can
// hold.
constexpr std::size_t AUTH_DATA_HEADER = 37;  // rpIdHash, flags, signCount

// Being noreturn, it lets callers use a value straight after the check that guards it. The
// exception type matters too: the ceremonies catch it and turn it into a WebAuthnError.
[[noreturn]] void refuse(const std::string& sentence) { throw WebAuthnVerificationError(sentence); }

// Returns the 32 raw digest bytes, not hex, because they are compared with and appended to binary
// data. A failure here is the server's own, so it is a RuntimeError and not a refusal.
std::string sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw RuntimeError("SHA-256 digest failed.");
  }
  return std::string(reinterpret_cast<const char*>(digest), length);
}

bool equal_in_constant_time(std::string_view a, std::string_view b) {
  // The sizes must be compared first, as CRYPTO_memcmp reads a.size() bytes from both sides. The
  // time taken then tells nothing about where the contents differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

OrderedJson credential_descriptors(const std::vector<std::string>& ids) {
  OrderedJson list = OrderedJson::array();
  for (const auto& id : ids) list.push_back({{"id", base64url_encode(id)}, {"type", "public-key"}});
  return list;
}

// A base64url member of `object`, decoded and bounded.
std::string binary_member(const nlohmann::json& object, const char* key, std::string_view what,
                          std::size_t max_bytes) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) refuse("The " + std::string(what) + " is missing.");
  const auto& text = it->get_ref<const std::string&>();
  // A cheap limit on the text before decoding it. For a maximum of 1023 bytes it allows (341 + 1)
  // * 4 = 1368 characters, which could still decode to 1026 bytes, so the decoded size is checked
  // exactly below.
  if (text.size() > (max_bytes / 3 + 1) * 4) refuse("The " + std::string(what) + " is too large.");
  auto bytes = base64url_decode(text);
  if (!bytes) refuse("The " + std::string(what) + " is not valid base64url.");
  if (bytes->size() > max_bytes) refuse("The " + std::string(what) + " is too large.");
  return *bytes;
}

// The response pointer refers into the JSON given to read_credential, so that JSON must outlive
// this struct.
struct ResponseParts {
  std::string credential_id;
  std::string client_data;
  const nlohmann::json* response = nullptr;
};

// The outer shape shared by both ceremonies: a "public-key" credential whose
// id and rawId name the same bytes, with the client data text.
ResponseParts read_credential(const nlohmann::json& credential) {
  if (!credential.is_object()) refuse("The credential is not a JSON object.");
  const auto type = credential.find("type");
  // Comparing the JSON value itself also refuses a type that is not a string, without a separate
  // test.
  if (type == credential.end() || *type != "public-key") refuse("The credential type is not \"public-key\".");
  ResponseParts parts;
  parts.credential_id = binary_member(credential, "id", "credential id", MAX_CREDENTIAL_ID_BYTES);
  if (parts.credential_id.empty()) refuse("The credential id is empty.");
  // Both members are decoded first, so it is the bytes that have to agree, not their spelling.
  if (binary_member(credential, "rawId", "credential rawId", MAX_CREDENTIAL_ID_BYTES) != parts.credential_id) {
    refuse("The credential id and rawId differ.");
  }
  const auto response = credential.find("response");
  if (response == credential.end() || !response->is_object()) refuse("The credential has no response object.");
  parts.response = &*response;
  parts.client_data = binary_member(*response, "clientDataJSON", "client data", MAX_CLIENT_DATA_BYTES);
  return parts;
}

// Only the challenge, origin and type are read from the client data, and
// each is compared with what this server issued; nothing else in it is used.
void check_client_data(std::string_view raw, std::string_view type, const WebAuthnExpectation& expected) {
  // These are the decoded bytes exactly as the client sent them. The authentication check later
  // hashes the same bytes, not this parsed form.
  const auto data = parse_input_json(raw);
  if (data.is_discarded() || !data.is_object()) refuse("The client data is not a JSON object.");
  const auto member = [&](const char* key) -> const nlohmann::json* {
    const auto it = data.find(key);
    return it == data.end() ? nullptr : &*it;
  };
  const auto* got_type = member("type");
  // Keeps the ceremonies apart: a response made for "webauthn.create" cannot serve as an
  // assertion, nor one for "webauthn.get" as a registration.
  if (!got_type || *got_type != type) refuse("The client data type is not \"" + std::string(type) + "\".");
  const auto* challenge = member("challenge");
  const auto decoded = challenge && challenge->is_string()
                           ? base64url_decode(challenge->get_ref<const std::string&>())
                           : std::nullopt;
  // The expected challenge is held as raw bytes, so the client's text is decoded before the
  // comparison. A missing, non-string or undecodable challenge ends in the same refusal as a wrong
  // one.
  if (!decoded || !equal_in_constant_time(*decoded, expected.challenge)) {
    refuse("The challenge does not match the one this server issued.");
  }
  const auto* origin = member("origin");
  if (!origin || *origin != expected.origin) refuse("The origin does not match this server.");
  const auto* cross_origin = member("crossOrigin");
  // The member may be absent, but if present it must be the boolean false; null or the text
  // "false" is refused.
  if (cross_origin && *cross_origin != false) refuse("The request came from a cross-origin frame.");
}

// The last four fields are filled only for a registration and stay at their defaults for an
// assertion. The public key is held twice: cose_key is the raw encoding that gets stored,
// cose_item the decoded form used to read it.
struct AuthenticatorData {
  std::uint8_t flags = 0;
  std::uint32_t sign_count = 0;
  std::string aaguid;
  std::string credential_id;
  std::string cose_key;
  cs::Item cose_item;
};

AuthenticatorData parse_authenticator_data(std::string_view bytes, bool attested, const WebAuthnExpectation& expected) {
  if (bytes.size() < AUTH_DATA_HEADER) refuse("The authenticator data is too short.");
  // The cast to an unsigned byte is needed because char may be signed, and a byte of 0x80 or more
  // would otherwise spread its sign bit through the shifts below.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  AuthenticatorData out;
  // The authenticator reports a hash of the relying-party id rather than the id, so the expected
  // id is hashed for the comparison.
  if (!equal_in_constant_time(bytes.substr(0, 32), sha256(expected.rp_id))) {
    refuse("The relying-party id hash does not match this server.");
  }
  out.flags = byte(32);
  // The counter is big-endian: bytes 00 00 01 02 give 258. Each byte is widened before its shift
  // so that the top one cannot overflow a signed int.
  out.sign_count = std::uint32_t(byte(33)) << 24 | std::uint32_t(byte(34)) << 16 | std::uint32_t(byte(35)) << 8 | byte(36);
  if (!(out.flags & FLAG_UP)) refuse("The authenticator did not report the user as present.");
  if (expected.require_user_verification && !(out.flags & FLAG_UV)) {
    refuse("The authenticator did not verify the user, which this server requires.");
  }
  if ((out.flags & FLAG_BS) && !(out.flags & FLAG_BE)) {
    refuse("The authenticator reported a backed-up credential that is not backup-eligible.");
  }
  std::size_t pos = AUTH_DATA_HEADER;
  // The flag has to agree with the ceremony in both directions: a registration must carry a new
  // credential, and an assertion must not.
  if (attested != bool(out.flags & FLAG_AT)) {
    refuse(attested ? "The authenticator data has no attested credential data."
                    : "The authenticator data unexpectedly carries attested credential data.");
  }
  if (attested) {
    // 18 bytes are the 16 of the AAGUID and the 2 of the id length; they must be present before
    // either is read.
    if (bytes.size() < pos + 18) refuse("The attested credential data is truncated.");
    out.aaguid = std::string(bytes.substr(pos, 16));
    // Also big-endian: 00 20 means a 32-byte id. With it the id starts at 37 + 18 = 55 and the
    // public key at 55 + 32 = 87.
    const std::size_t id_length = std::size_t(byte(pos + 16)) << 8 | byte(pos + 17);
    pos += 18;
    if (id_length == 0 || id_length > MAX_CREDENTIAL_ID_BYTES) refuse("The credential id length is out of range.");
    if (bytes.size() < pos + id_length) refuse("The attested credential data is truncated.");
    out.credential_id = std::string(bytes.substr(pos, id_length));
    pos += id_length;
    std::size_t used = 0;
    // The key has no length field of its own. The decoder reports in used how many bytes it took,
    // which fixes both the slice kept as cose_key and where any extension data begins.
    out.cose_item = cs::decode_prefix(bytes.substr(pos), used, "credential public key");
    out.cose_key = std::string(bytes.substr(pos, used));
    pos += used;
  }
  // Extensions are decoded to find where they end and checked to be a map; their contents are not
  // looked at.
  if (out.flags & FLAG_ED) {
    std::size_t used = 0;
    const auto extensions = cs::decode_prefix(bytes.substr(pos), used, "authenticator extension data");
    if (!cs::is_map(extensions.get())) refuse("The authenticator extension data is not a CBOR map.");
    pos += used;
  }
  // Every byte must belong to a field read above. An assertion without extensions is therefore
  // exactly 37 bytes long.
  if (pos != bytes.size()) refuse("The authenticator data has bytes after its last field.");
  return out;
}

// Backup eligibility decides the type, not whether a backup exists now: an eligible passkey not
// yet backed up is already "multi_device".
std::string device_type_of(std::uint8_t flags) { return (flags & FLAG_BE) ? "multi_device" : "single_device"; }

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// ES256 signatures arrive DER-encoded (OpenSSL refuses non-canonical DER),
// EdDSA ones raw, RS256 ones as PKCS#1 v1.5.
bool signature_valid(const cs::CoseKey& key, std::string_view message, std::string_view signature) {
  const std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  // EdDSA does its own hashing, so OpenSSL wants a null digest for it; the other algorithms use
  // SHA-256.
  const EVP_MD* md = key.algorithm == COSE_ALG_EDDSA ? nullptr : EVP_sha256();
  // Only a return of exactly 1 is success. OpenSSL can also return 0 or a negative number, and
  // those, like a failed context allocation, make the signature invalid here.
  return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key.key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace

WebAuthnOptions generate_registration_options(const RegistrationOptionsRequest& request) {
  WebAuthnOptions out;
  // The raw bytes stay in out.challenge for the caller to keep until verification, and the JSON
  // carries the same bytes as base64url.
  out.challenge = random_bytes(WEBAUTHN_CHALLENGE_BYTES);
  OrderedJson params = OrderedJson::array();
  // The order is a preference, most wanted first, as WebAuthn reads this list.
  for (const int alg : {COSE_ALG_ES256, COSE_ALG_EDDSA, COSE_ALG_RS256}) {
    params.push_back({{"type", "public-key"}, {"alg", alg}});
  }
  const OrderedJson options = {
      {"rp", {{"name", request.rp_name}, {"id", request.rp_id}}},
      {"user",
       {{"id", base64url_encode(request.user_id)},
        {"name", request.user_name},
        {"displayName", request.user_display_name}}},
      {"challenge", base64url_encode(out.challenge)},
      {"pubKeyCredParams", params},
      {"timeout", WEBAUTHN_TIMEOUT_MS},
      {"excludeCredentials", credential_descriptors(request.exclude_credential_ids)},
      {"authenticatorSelection",
       {{"authenticatorAttachment", request.authenticator_attachment},
        {"residentKey", request.resident_key},
        {"requireResidentKey", request.resident_key == "required"},
        {"userVerification", request.user_verification}}},
      {"attestation", "none"},
  };
  // With the replace handler, a name holding invalid UTF-8 is sent with replacement characters;
  // the default handler would throw and stop the enrolment. Binary values are already base64url by
  // now.
  out.json = options.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return out;
}

WebAuthnOptions generate_authentication_options(std::string_view rp_id,
                                                const std::vector<std::string>& allow_credential_ids,
                                                std::string_view user_verification) {
  WebAuthnOptions out;
  out.challenge = random_bytes(WEBAUTHN_CHALLENGE_BYTES);
  const OrderedJson options = {
      {"challenge", base64url_encode(out.challenge)},
      {"timeout", WEBAUTHN_TIMEOUT_MS},
      {"rpId", rp_id},
      {"allowCredentials", credential_descriptors(allow_credential_ids)},
      {"userVerification", user_verification},
  };
  out.json = options.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return out;
}

VerifiedRegistration verify_registration_response(const nlohmann::json& credential,
                                                  const WebAuthnExpectation& expected) {
  const auto parts = read_credential(credential);
  check_client_data(parts.client_data, "webauthn.create", expected);
  const auto attestation = binary_member(*parts.response, "attestationObject", "attestation object",
                                         MAX_ATTESTATION_OBJECT_BYTES);
  const auto object = cs::decode_exact(attestation, "attestation object");
  if (!cs::is_map(object.get())) refuse("The attestation object is not a CBOR map.");
  const auto fmt = cs::as_text(cs::map_get(object.get(), "fmt"));
  const auto* statement = cs::map_get(object.get(), "attStmt");
  const auto auth_data = cs::as_bytes(cs::map_get(object.get(), "authData"));
  // The count of 3 comes on top of finding the three members, so an additional member is refused
  // too.
  if (!fmt || !cs::is_map(statement) || !auth_data || cs::map_size(object.get()) != 3) {
    refuse("The attestation object does not hold exactly fmt, attStmt and authData.");
  }
  const auto data = parse_authenticator_data(*auth_data, true, expected);
  // The outer id is only the browser's word, while this one sits next to the public key in the
  // authenticator data. They must agree, or the key would be stored under another credential's id.
  if (data.credential_id != parts.credential_id) {
    refuse("The credential id in the authenticator data differs from the response's id.");
  }
  // Parsing here provides the algorithm for the result. What gets stored is the raw encoding in
  // data.cose_key, which verify_authentication_response decodes and parses again for each
  // assertion.
  const auto key = cs::parse_cose_key(data.cose_item.get());
  // Only "none" was asked for, and this server has no use for a statement it
  // would have to trust a vendor's certificate to check.
  if (*fmt != "none") refuse("The attestation format is not \"none\", the only one this server accepts.");
  if (cs::map_size(statement) != 0) refuse("The \"none\" attestation carries a statement.");

  VerifiedRegistration out;
  out.credential_id = data.credential_id;
  out.credential_public_key = data.cose_key;
  out.algorithm = key.algorithm;
  out.sign_count = data.sign_count;
  out.aaguid = data.aaguid;
  out.device_type = device_type_of(data.flags);
  out.backed_up = data.flags & FLAG_BS;
  out.user_verified = data.flags & FLAG_UV;
  return out;
}

VerifiedAuthentication verify_authentication_response(const nlohmann::json& credential,
                                                      const WebAuthnExpectation& expected,
                                                      std::string_view credential_public_key) {
  // The caller must have chosen credential_public_key by this credential's id, as verify_assertion
  // does; nothing below links the two except the signature.
  const auto parts = read_credential(credential);
  check_client_data(parts.client_data, "webauthn.get", expected);
  const auto auth_data = binary_member(*parts.response, "authenticatorData", "authenticator data",
                                       MAX_AUTHENTICATOR_DATA_BYTES);
  const auto signature = binary_member(*parts.response, "signature", "signature", MAX_SIGNATURE_BYTES);
  const auto data = parse_authenticator_data(auth_data, false, expected);
  const auto stored = cs::decode_exact(credential_public_key, "stored credential public key");
  const auto key = cs::parse_cose_key(stored.get());
  // The signed message is the authenticator data followed by the SHA-256 of the client data, both
  // as received, since re-serialised JSON could differ by a byte and fail. This signature is what
  // ties the challenge, origin, flags and counter checked above to the private key, so no result
  // is built before it passes.
  if (!signature_valid(key, auth_data + sha256(parts.client_data), signature)) {
    refuse("The signature does not verify with the credential's public key.");
  }
  VerifiedAuthentication out;
  out.credential_id = parts.credential_id;
  // Handed back without judgement, as this function does not know the earlier count;
  // verify_assertion compares and stores it.
  out.new_sign_count = data.sign_count;
  out.device_type = device_type_of(data.flags);
  out.backed_up = data.flags & FLAG_BS;
  out.user_verified = data.flags & FLAG_UV;
  return out;
}

}  // namespace corvane::web
