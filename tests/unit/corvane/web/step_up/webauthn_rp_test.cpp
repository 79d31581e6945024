// The relying party's checks against responses real Chromium sent, and
// against vectors derived from them by changing one thing at a time: what the
// response is bound to, its flags and fields, its CBOR and its signature.
#include "corvane/web/step_up/webauthn_rp.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "corvane/web/webauthn_vectors.hpp"

namespace corvane::web {
namespace {

using namespace corvane::testing;

// Feeds registration and authentication responses to the two verifiers and compares the outcome,
// as text, with the one message each row expects. The tables start from a response that is
// accepted unchanged and then alter the expectation, the JSON, the authenticator data, the CBOR or
// the signature. Enrolled first verifies a registration to get the public key, which the assertion
// tests then pass on. Two small builders write COSE keys by hand, and the last tests check the
// options sent to the browser.
constexpr const char* ACCEPTED = "accepted";

// Turns the verdict into text so that a table can hold acceptance and refusal in one column.
// Catching the verification error alone lets another kind of exception fail the test.
std::string registration_outcome(const json& credential, const WebAuthnExpectation& expected) {
  try {
    verify_registration_response(credential, expected);
  } catch (const WebAuthnVerificationError& e) {
    return e.what();
  }
  return ACCEPTED;
}

std::string authentication_outcome(const json& credential, const WebAuthnExpectation& expected,
                                   const std::string& key) {
  try {
    verify_authentication_response(credential, expected, key);
  } catch (const WebAuthnVerificationError& e) {
    return e.what();
  }
  return ACCEPTED;
}

// A vector's enrolment: the registration response, its expectation and the
// COSE key it yields.
struct Enrolled {
  // The members are initialised in this order and later ones read earlier ones: expected comes
  // from vector, and key from verifying credential against expected. Reordering the declarations
  // would read members before they are set.
  json vector;
  json credential;
  WebAuthnExpectation expected;
  std::string key;

  // Throws if the registration does not verify, so a test that gets past this holds a key that
  // came from an accepted response. The section name lets a vector keep its enrolment apart from
  // the response under test.
  explicit Enrolled(const std::string& name, const std::string& section = "registration")
      : vector(load_webauthn_vector(name)),
        credential(vector.at(section).at("credential")),
        expected(expectation_for(vector, section)),
        key(verify_registration_response(credential, expected).credential_public_key) {}

  json assertion() const { return vector.at("authentication").at("credential"); }
  WebAuthnExpectation assertion_expected() const { return expectation_for(vector, "authentication"); }
};

TEST(WebAuthnRp, AcceptsChromiumResponsesForEachAlgorithm) {
  const struct {
    const char* name;
    int algorithm;
  } cases[] = {{"es256", COSE_ALG_ES256}, {"eddsa", COSE_ALG_EDDSA}, {"rs256", COSE_ALG_RS256}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto vector = load_webauthn_vector(c.name);
    const auto& credential = vector["registration"]["credential"];
    const auto reg = verify_registration_response(credential, expectation_for(vector, "registration"));
    EXPECT_EQ(base64url_encode(reg.credential_id), credential["id"]);
    EXPECT_EQ(reg.algorithm, c.algorithm);
    EXPECT_EQ(reg.sign_count, 1u);
    EXPECT_EQ(reg.device_type, "single_device");
    EXPECT_FALSE(reg.backed_up);
    EXPECT_TRUE(reg.user_verified);
    EXPECT_EQ(reg.aaguid.size(), 16u);

    // The key that comes out of the registration goes straight into the assertion check, the way
    // an enrolled passkey is used later. The counter is 1 at registration and 2 here.
    const auto auth = verify_authentication_response(vector["authentication"]["credential"],
                                                     expectation_for(vector, "authentication"),
                                                     reg.credential_public_key);
    EXPECT_EQ(auth.credential_id, reg.credential_id);
    EXPECT_EQ(auth.new_sign_count, 2u);
    EXPECT_TRUE(auth.user_verified);
  }
}

// What a response is bound to: each case changes the expectation or the
// client data (which a "none" registration does not sign) in one way.
TEST(WebAuthnRp, RefusesRegistrationBoundToSomethingElse) {
  const Enrolled base("es256");
  const auto client_data = json::parse(response_bytes(base.credential, "clientDataJSON"));
  // Edits a copy of the decoded client data and writes it back, leaving base as it was. The JSON
  // text may be laid out differently after dump, which does no harm because nothing signs it at
  // registration.
  const auto with_client_data = [&](const std::function<void(json&)>& edit) {
    json data = client_data;
    edit(data);
    json c = base.credential;
    set_response_bytes(c, "clientDataJSON", data.dump());
    return c;
  };
  // A row changes either the credential or the expectation, not both, and the first row changes
  // neither. The origin must match as a whole text, so one trailing slash is enough for a refusal;
  // crossOrigin may be absent but not true.
  const struct {
    const char* name;
    json credential;
    std::function<void(WebAuthnExpectation&)> expect;
    std::string outcome;
  } cases[] = {
      {"as sent", base.credential, [](auto&) {}, ACCEPTED},
      {"another challenge", base.credential, [](auto& e) { e.challenge[0] ^= 1; },
       "The challenge does not match the one this server issued."},
      {"a shorter challenge", base.credential, [](auto& e) { e.challenge.pop_back(); },
       "The challenge does not match the one this server issued."},
      {"another origin", base.credential, [](auto& e) { e.origin = "http://localhost:1"; },
       "The origin does not match this server."},
      {"origin with a trailing slash", base.credential, [](auto& e) { e.origin += "/"; },
       "The origin does not match this server."},
      {"another relying party", base.credential, [](auto& e) { e.rp_id = "example.com"; },
       "The relying-party id hash does not match this server."},
      {"assertion client data", with_client_data([](json& d) { d["type"] = "webauthn.get"; }), [](auto&) {},
       "The client data type is not \"webauthn.create\"."},
      {"cross-origin frame", with_client_data([](json& d) { d["crossOrigin"] = true; }), [](auto&) {},
       "The request came from a cross-origin frame."},
      {"crossOrigin absent", with_client_data([](json& d) { d.erase("crossOrigin"); }), [](auto&) {}, ACCEPTED},
      {"challenge as standard base64",
       with_client_data([](json& d) { d["challenge"] = base64_encode(b64u_decode(d["challenge"])); }),
       [](auto&) {}, "The challenge does not match the one this server issued."},
      {"challenge missing", with_client_data([](json& d) { d.erase("challenge"); }), [](auto&) {},
       "The challenge does not match the one this server issued."},
      {"origin not a string", with_client_data([](json& d) { d["origin"] = 1; }), [](auto&) {},
       "The origin does not match this server."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto expected = base.expected;
    c.expect(expected);
    EXPECT_EQ(registration_outcome(c.credential, expected), c.outcome);
  }
}

// The credential object's own shape, shared by both ceremonies.
TEST(WebAuthnRp, RefusesMalformedCredentialObjects) {
  const Enrolled base("es256");
  const auto edit = [&](const std::function<void(json&)>& change) {
    json c = base.credential;
    change(c);
    return c;
  };
  // Changing rawId alone trips the comparison of the two ids. Changing both to the same foreign id
  // passes that one and is caught against the id inside the authenticator data. The size rows use
  // 1024 bytes for an id and 17 KiB for client data.
  const struct {
    const char* name;
    json credential;
    std::string outcome;
  } cases[] = {
      {"not an object", json::array(), "The credential is not a JSON object."},
      {"wrong type", edit([](json& c) { c["type"] = "password"; }), "The credential type is not \"public-key\"."},
      {"id differs from rawId", edit([](json& c) { c["rawId"] = base64url_encode("other"); }),
       "The credential id and rawId differ."},
      {"id and rawId both another credential's",
       edit([](json& c) { c["id"] = c["rawId"] = base64url_encode("other"); }),
       "The credential id in the authenticator data differs from the response's id."},
      {"id not base64url", edit([](json& c) { c["id"] = "a+b/"; }), "The credential id is not valid base64url."},
      {"id empty", edit([](json& c) { c["id"] = c["rawId"] = ""; }), "The credential id is empty."},
      {"id too long", edit([](json& c) { c["id"] = c["rawId"] = base64url_encode(std::string(1024, 'x')); }),
       "The credential id is too large."},
      {"no response", edit([](json& c) { c.erase("response"); }), "The credential has no response object."},
      {"client data not JSON",
       edit([](json& c) { set_response_bytes(c, "clientDataJSON", "{\"type\":"); }),
       "The client data is not a JSON object."},
      {"client data too large",
       edit([](json& c) { set_response_bytes(c, "clientDataJSON", std::string(17 * 1024, ' ')); }),
       "The client data is too large."},
      {"attestation object missing", edit([](json& c) { c["response"].erase("attestationObject"); }),
       "The attestation object is missing."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the exact message shows which check refused, so a row fails if a different check
    // gets there first.
    EXPECT_EQ(registration_outcome(c.credential, base.expected), c.outcome);
  }
}

// Writes a COSE EC2 key as a map of five pairs: 1 (kty) is 2, 3 is alg, -1 is crv, -2 is x and -3
// is y. The pair order matches Chromium's key, which a test below compares byte for byte. Nothing
// is checked here, so callers can build keys with a wrong curve, algorithm or coordinate length.
std::string ec2_key(int alg, int crv, const std::string& x, const std::string& y) {
  return cbor_head(5, 5) + cbor_int(1) + cbor_int(2) + cbor_int(3) + cbor_int(alg) + cbor_int(-1) + cbor_int(crv) +
         cbor_int(-2) + cbor_bytes(x) + cbor_int(-3) + cbor_bytes(y);
}

// Makes a real 1024-bit key, so its size is the one thing the verifier can object to.
std::string short_rsa_key() {
  // The bit count is a variadic argument that OpenSSL reads as size_t, so a plain int would have
  // the wrong type.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024));
  // Both start as null so that EVP_PKEY_get_bn_param allocates the numbers. They then belong to
  // this function, which frees them after their bytes are copied.
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
  const auto bytes = [](BIGNUM* bn) {
    // BN_num_bytes gives the length without leading zero bytes, and BN_bn2bin writes big-endian,
    // the form COSE uses for n and e.
    std::string out(BN_num_bytes(bn), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
    return out;
  };
  // The RSA key is a map of four pairs: 1 (kty) is 3, 3 (alg) is -257 for RS256, -1 is n and -2 is
  // e.
  const auto cose = cbor_head(5, 4) + cbor_int(1) + cbor_int(3) + cbor_int(3) + cbor_int(-257) + cbor_int(-1) +
                    cbor_bytes(bytes(n)) + cbor_int(-2) + cbor_bytes(bytes(e));
  BN_free(n);
  BN_free(e);
  EVP_PKEY_free(key);
  return cose;
}

// Authenticator data and attestation fields; a "none" registration signs
// nothing, so each can be changed alone.
TEST(WebAuthnRp, ChecksRegistrationAuthenticatorData) {
  const Enrolled base("es256");
  const auto object = response_bytes(base.credential, "attestationObject");
  const auto data = AttestedData::split(auth_data_of(object));
  ASSERT_EQ(data.join(), auth_data_of(object));  // the split found the fields
  const auto cose = data.rest;
  // Offsets into the 77-byte key: one byte of map head, two bytes each for kty, alg and crv, then
  // label -2 and a two-byte string head put x at 10 to 41. Label -3 and its head take 42 to 44, so
  // y starts at 45.
  const std::string x = cose.substr(10, 32), y = cose.substr(45, 32);
  // Proves the offsets and the pair order, so a row below that passes one other argument to
  // ec2_key differs from the real key in that alone.
  ASSERT_EQ(ec2_key(-7, 1, x, y), cose);

  // Changes single fields of the split data and joins them again. The default is a none
  // attestation with an empty statement; the last two rows pass another format or statement
  // instead.
  const auto with = [&](const std::function<void(AttestedData&)>& change, std::string fmt = "none",
                        std::string statement = cbor_head(5, 0)) {
    AttestedData d = data;
    change(d);
    json c = base.credential;
    set_response_bytes(c, "attestationObject", attestation_object(fmt, statement, d.join()));
    return c;
  };
  // Works on the joined bytes, for rows whose credential id length must disagree with the id. The
  // length stands at bytes 53 and 54, after 32 bytes of hash, 1 of flags, 4 of counter and 16 of
  // AAGUID. A high byte of 3 announces at least 768 bytes, more than follow.
  const auto with_raw = [&](const std::function<void(std::string&)>& change) {
    std::string d = data.join();
    change(d);
    json c = base.credential;
    set_response_bytes(c, "attestationObject", attestation_object("none", cbor_head(5, 0), d));
    return c;
  };
  const auto flags = [&](std::uint8_t set, std::uint8_t clear) {
    // Sets bits first and clears second, so clear wins where both name a bit. From flags 0x45,
    // clearing 0x04 gives 0x41. The cast undoes the promotion to int.
    return with([=](AttestedData& d) { d.flags = static_cast<std::uint8_t>((d.flags | set) & ~clear); });
  };
  const std::string extensions = cbor_head(5, 1) + cbor_text("credProtect") + cbor_int(1);
  const struct {
    const char* name;
    json credential;
    std::string outcome;
  } cases[] = {
      {"rebuilt unchanged", with([](auto&) {}), ACCEPTED},
      {"user not present", flags(0, 0x01), "The authenticator did not report the user as present."},
      {"user not verified", flags(0, 0x04), "The authenticator did not verify the user, which this server requires."},
      {"backed up but not eligible", flags(0x10, 0), "The authenticator reported a backed-up credential that is not backup-eligible."},
      {"no attested credential data", flags(0, 0x40), "The authenticator data has no attested credential data."},
      {"extension flag without extensions", flags(0x80, 0), "The authenticator extension data is empty."},
      {"extensions after the key", with([&](AttestedData& d) { d.flags |= 0x80; d.rest += extensions; }), ACCEPTED},
      {"extensions not a map", with([&](AttestedData& d) { d.flags |= 0x80; d.rest += cbor_int(1); }),
       "The authenticator extension data is not a CBOR map."},
      {"bytes after the key", with([](AttestedData& d) { d.rest += '\0'; }),
       "The authenticator data has bytes after its last field."},
      {"truncated key", with([](AttestedData& d) { d.rest.pop_back(); }),
       "The credential public key ends before its CBOR data is complete."},
      {"another credential id", with([](AttestedData& d) { d.credential_id[0] ^= 1; }),
       "The credential id in the authenticator data differs from the response's id."},
      {"credential id running past the end", with_raw([](std::string& d) { d[53] = '\x03'; }),
       "The attested credential data is truncated."},
      {"credential id of length zero", with_raw([](std::string& d) { d[53] = d[54] = '\0'; }),
       "The credential id length is out of range."},
      {"key without alg",
       with([&](AttestedData& d) {
         // Four pairs are announced and four written, so the map is sound and lacks just parameter
         // 3, the algorithm.
         d.rest = cbor_head(5, 4) + cbor_int(1) + cbor_int(2) + cbor_int(-1) + cbor_int(1) + cbor_int(-2) +
                  cbor_bytes(x) + cbor_int(-3) + cbor_bytes(y);
       }),
       "The credential public key does not name its algorithm."},
      {"EC2 key naming EdDSA", with([&](AttestedData& d) { d.rest = ec2_key(-8, 1, x, y); }),
       "The credential public key uses an algorithm this server does not accept."},
      {"ES384 key", with([&](AttestedData& d) { d.rest = ec2_key(-35, 2, x, y); }),
       "The credential public key uses an algorithm this server does not accept."},
      {"P-384 curve with ES256", with([&](AttestedData& d) { d.rest = ec2_key(-7, 2, x, y); }),
       "The credential public key is not on the P-256 curve."},
      {"point off the curve", with([&](AttestedData& d) { d.rest = ec2_key(-7, 1, x, std::string(32, '\1')); }),
       "The credential public key is not a valid key."},
      {"short coordinate", with([&](AttestedData& d) { d.rest = ec2_key(-7, 1, x.substr(1), y); }),
       "The credential public key has coordinates of the wrong length."},
      {"RSA-1024 key", with([](AttestedData& d) { d.rest = short_rsa_key(); }),
       "The credential public key has an RSA modulus outside 2048 to 8192 bits."},
      {"packed attestation", with([](auto&) {}, "packed", cbor_head(5, 1) + cbor_text("alg") + cbor_int(-7)),
       "The attestation format is not \"none\", the only one this server accepts."},
      {"none with a statement", with([](auto&) {}, "none", cbor_head(5, 1) + cbor_text("alg") + cbor_int(-7)),
       "The \"none\" attestation carries a statement."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(registration_outcome(c.credential, base.expected), c.outcome);
  }

  // The backup flags set the device type the credential is stored with.
  const struct {
    // Bit 0x08 marks a credential as eligible for backup and 0x10 as backed up. Eligibility
    // decides the device type, so 0x08 alone already gives multi_device; 0x10 alone is refused in
    // the table above.
    std::uint8_t set;
    const char* device_type;
    bool backed_up;
  } backups[] = {{0x00, "single_device", false}, {0x08, "multi_device", false}, {0x18, "multi_device", true}};
  for (const auto& b : backups) {
    SCOPED_TRACE(b.device_type + std::string(b.backed_up ? " backed up" : ""));
    const auto reg = verify_registration_response(flags(b.set, 0), base.expected);
    EXPECT_EQ(reg.device_type, b.device_type);
    EXPECT_EQ(reg.backed_up, b.backed_up);
  }
}

// CBOR that libcbor would decode but WebAuthn data never holds, and CBOR
// that is broken outright.
TEST(WebAuthnRp, RefusesMalformedAttestationCbor) {
  const Enrolled base("es256");
  const auto object = response_bytes(base.credential, "attestationObject");
  const auto auth_data = auth_data_of(object);
  // Writes the fmt pair without a map head in front, so each row picks its own head and can
  // announce a wrong number of pairs or an indefinite length.
  const auto none = [](const std::string& body) { return cbor_text("fmt") + cbor_text("none") + body; };
  // The other two pairs, an empty statement and the real authenticator data. Behind a head for
  // three pairs and the fmt pair they form a valid attestation object, so a row can break one
  // thing at a time.
  const auto stmt_and_data = cbor_text("attStmt") + cbor_head(5, 0) + cbor_text("authData") + cbor_bytes(auth_data);
  // Forty arrays of one element around a 0 are complete, well-formed CBOR, so the depth is the
  // reason for the refusal.
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += cbor_head(4, 1);
  deep += cbor_int(0);
  const struct {
    const char* name;
    // Counts matter in these bytes. The duplicate fmt row announces four pairs and carries four,
    // so the repeated key is its one fault; the 1000-pair map carries three, and the array of
    // 2^64-1 items carries none.
    std::string bytes;
    std::string outcome;
  } cases[] = {
      {"as sent", object, ACCEPTED},
      {"empty", "", "The attestation object is empty."},
      {"a trailing byte", object + '\0', "The attestation object has bytes after its CBOR data."},
      {"truncated", object.substr(0, object.size() - 1), "The attestation object ends before its CBOR data is complete."},
      {"indefinite-length map", "\xbf" + none(stmt_and_data) + "\xff",
       "The attestation object uses an indefinite-length CBOR item."},
      {"indefinite-length byte string",
       cbor_head(5, 3) + none(cbor_text("attStmt") + cbor_head(5, 0) + cbor_text("authData") + "\x5f" +
                              cbor_bytes(auth_data) + "\xff"),
       "The attestation object uses an indefinite-length CBOR item."},
      {"duplicate fmt", cbor_head(5, 4) + none(cbor_text("fmt") + cbor_text("none") + stmt_and_data),
       "The attestation object has a duplicate CBOR map key."},
      {"a map announcing more pairs than it has", cbor_head(5, 1000) + none(stmt_and_data),
       "The attestation object declares more CBOR items than it holds."},
      {"an array announcing 2^64-1 items", "\x9b\xff\xff\xff\xff\xff\xff\xff\xff",
       "The attestation object declares more CBOR items than it holds."},
      {"deep nesting", deep, "The attestation object nests CBOR too deeply."},
      {"reserved additional info", std::string("\x1c", 1), "The attestation object is not well-formed CBOR."},
      {"an array", cbor_head(4, 1) + cbor_int(1), "The attestation object is not a CBOR map."},
      {"no authData", cbor_head(5, 2) + none(cbor_text("attStmt") + cbor_head(5, 0)),
       "The attestation object does not hold exactly fmt, attStmt and authData."},
      {"a fourth member", cbor_head(5, 4) + none(stmt_and_data + cbor_text("extra") + cbor_int(0)),
       "The attestation object does not hold exactly fmt, attStmt and authData."},
      {"authData as text",
       cbor_head(5, 3) + none(cbor_text("attStmt") + cbor_head(5, 0) + cbor_text("authData") + cbor_text("x")),
       "The attestation object does not hold exactly fmt, attStmt and authData."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json credential = base.credential;
    set_response_bytes(credential, "attestationObject", c.bytes);
    EXPECT_EQ(registration_outcome(credential, base.expected), c.outcome);
  }
}

TEST(WebAuthnRp, RefusesDuplicateCoseKeyParametersWrittenDifferently) {
  const Enrolled base("es256");
  const auto object = response_bytes(base.credential, "attestationObject");
  // The old one-byte map head for five pairs is cut off with substr(1) and a head for six put in
  // front, so the added pair is counted. Without that the extra bytes would be reported as
  // trailing data and not as a duplicate.
  auto data = AttestedData::split(auth_data_of(object));
  // kty written as 0x01 and again as 0x18 0x01: the same key, so a duplicate.
  data.rest = cbor_head(5, 6) + data.rest.substr(1) + "\x18\x01" + cbor_int(2);
  json credential = base.credential;
  set_response_bytes(credential, "attestationObject", attestation_object("none", cbor_head(5, 0), data.join()));
  EXPECT_EQ(registration_outcome(credential, base.expected), "The credential public key has a duplicate CBOR map key.");
}

TEST(WebAuthnRp, RequiresUserVerificationOnlyWhenAsked) {
  const auto vector = load_webauthn_vector("user_not_verified");
  // The key comes from the vector's separate enrolment section, since its registration section
  // holds the response under test, in which the user was not verified.
  const Enrolled enrolled("user_not_verified", "enrolment");
  const auto registration = vector["registration"]["credential"];
  const auto assertion = vector["authentication"]["credential"];
  for (const bool required : {true, false}) {
    SCOPED_TRACE(required ? "required" : "not required");
    auto reg_expected = expectation_for(vector, "registration");
    auto auth_expected = expectation_for(vector, "authentication");
    // The same two responses are judged both ways; this flag in the expectation is the one thing
    // that changes.
    reg_expected.require_user_verification = auth_expected.require_user_verification = required;
    if (required) {
      const std::string refused = "The authenticator did not verify the user, which this server requires.";
      EXPECT_EQ(registration_outcome(registration, reg_expected), refused);
      EXPECT_EQ(authentication_outcome(assertion, auth_expected, enrolled.key), refused);
    } else {
      // When verification is not required the result still reports user_verified as false, so a
      // caller can tell the difference.
      EXPECT_FALSE(verify_registration_response(registration, reg_expected).user_verified);
      EXPECT_FALSE(verify_authentication_response(assertion, auth_expected, enrolled.key).user_verified);
    }
  }
}

TEST(WebAuthnRp, RefusesAssertionBoundToSomethingElse) {
  const Enrolled base("es256");
  const auto assertion = base.assertion();
  const auto registration_client_data = response_bytes(base.credential, "clientDataJSON");
  json as_create = assertion;
  // An assertion whose client data is the registration's. Its row also expects the registration's
  // challenge, so the challenge matches and the type is what gets it refused.
  set_response_bytes(as_create, "clientDataJSON", registration_client_data);
  const struct {
    const char* name;
    json credential;
    std::function<void(WebAuthnExpectation&)> expect;
    std::string outcome;
  } cases[] = {
      {"as sent", assertion, [](auto&) {}, ACCEPTED},
      {"another challenge", assertion, [](auto& e) { e.challenge[31] ^= 1; },
       "The challenge does not match the one this server issued."},
      {"the registration's challenge", assertion, [&](auto& e) { e.challenge = base.expected.challenge; },
       "The challenge does not match the one this server issued."},
      {"another origin", assertion, [](auto& e) { e.origin = "http://127.0.0.1:8765"; },
       "The origin does not match this server."},
      {"another relying party", assertion, [](auto& e) { e.rp_id = "localhost.example"; },
       "The relying-party id hash does not match this server."},
      {"registration client data", as_create, [&](auto& e) { e.challenge = base.expected.challenge; },
       "The client data type is not \"webauthn.get\"."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto expected = base.assertion_expected();
    c.expect(expected);
    EXPECT_EQ(authentication_outcome(c.credential, expected, base.key), c.outcome);
  }
}

// Signed parts changed after signing, and keys that did not sign, for each
// algorithm's own signature encoding.
TEST(WebAuthnRp, RefusesAssertionNotSignedByTheEnrolledKey) {
  const std::string BAD_SIGNATURE = "The signature does not verify with the credential's public key.";
  const Enrolled es256("es256"), eddsa("eddsa"), rs256("rs256");
  for (const Enrolled* base : {&es256, &eddsa, &rs256}) {
    SCOPED_TRACE(base->vector["registration"]["credential"]["id"].get<std::string>());
    // A valid key of another algorithm: eddsa's for es256, and es256's for the other two. It has
    // to end in the ordinary signature refusal, not in an error about the key.
    const Enrolled& other = base == &es256 ? eddsa : es256;
    // Decodes one response field of a copy, changes it and encodes it again without signing anew,
    // so a change that the format checks let through ends at the signature.
    const auto edit = [&](const char* field, const std::function<void(std::string&)>& change) {
      json c = base->assertion();
      auto bytes = response_bytes(c, field);
      change(bytes);
      set_response_bytes(c, field, bytes);
      return c;
    };
    // Authenticator data here is 37 bytes: 32 of hash, flags at 32 and a big-endian counter at 33
    // to 36. Flipping 0x10 in byte 36 turns counter 2 into 18, which the signature catches.
    // Setting 0x40 in byte 32, adding a byte or cutting to 36 is named by the format checks,
    // although the signature would no longer match either.
    const struct {
      const char* name;
      json credential;
      std::string key;
      std::string outcome;
    } cases[] = {
        {"as sent", base->assertion(), base->key, ACCEPTED},
        {"first signature byte flipped", edit("signature", [](auto& s) { s[0] ^= 1; }), base->key, BAD_SIGNATURE},
        {"last signature byte flipped", edit("signature", [](auto& s) { s.back() ^= 0x80; }), base->key, BAD_SIGNATURE},
        {"signature cut short", edit("signature", [](auto& s) { s.pop_back(); }), base->key, BAD_SIGNATURE},
        {"empty signature", edit("signature", [](auto& s) { s.clear(); }), base->key, BAD_SIGNATURE},
        {"counter raised", edit("authenticatorData", [](auto& d) { d[36] ^= 0x10; }), base->key, BAD_SIGNATURE},
        {"another key", base->assertion(), other.key, BAD_SIGNATURE},
        {"signature too large", edit("signature", [](auto& s) { s.assign(1025, 'x'); }), base->key,
         "The signature is too large."},
        {"attested data in an assertion", edit("authenticatorData", [](auto& d) { d[32] |= 0x40; }), base->key,
         "The authenticator data unexpectedly carries attested credential data."},
        {"bytes after the counter", edit("authenticatorData", [](auto& d) { d += '\0'; }), base->key,
         "The authenticator data has bytes after its last field."},
        {"authenticator data too short", edit("authenticatorData", [](auto& d) { d.resize(36); }), base->key,
         "The authenticator data is too short."},
        {"stored key not CBOR", base->assertion(), std::string("\x1c"),
         "The stored credential public key is not well-formed CBOR."},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(authentication_outcome(c.credential, base->assertion_expected(), c.key), c.outcome);
    }
  }
}

TEST(WebAuthnRp, RegistrationOptionsCarryTheRequestAndAFreshChallenge) {
  RegistrationOptionsRequest request;
  request.rp_id = "localhost";
  request.rp_name = "Corvane";
  request.user_id = "alice";
  request.user_name = "alice@example.com";
  request.user_display_name = "Alice";
  // Raw bytes, which the options carry as base64url without padding: 0x01 0xff becomes Af8.
  request.exclude_credential_ids = {std::string("\x01\xff", 2), "id-two"};
  const auto first = generate_registration_options(request);
  const auto second = generate_registration_options(request);
  EXPECT_EQ(first.challenge.size(), 32u);
  EXPECT_NE(first.challenge, second.challenge);
  const auto expected = json::parse(R"({
    "rp": {"name": "Corvane", "id": "localhost"},
    "user": {"id": "YWxpY2U", "name": "alice@example.com", "displayName": "Alice"},
    "pubKeyCredParams": [{"type": "public-key", "alg": -7}, {"type": "public-key", "alg": -8},
                         {"type": "public-key", "alg": -257}],
    "timeout": 60000,
    "excludeCredentials": [{"id": "Af8", "type": "public-key"}, {"id": "aWQtdHdv", "type": "public-key"}],
    "authenticatorSelection": {"authenticatorAttachment": "platform", "residentKey": "preferred",
                               "requireResidentKey": false, "userVerification": "required"},
    "attestation": "none"})");
  auto options = json::parse(first.json);
  EXPECT_EQ(options["challenge"], base64url_encode(first.challenge));
  // The random challenge has been checked against first.challenge and is taken out, so the rest
  // can be compared whole; a missing or extra member then fails too.
  options.erase("challenge");
  EXPECT_EQ(options, expected);
}

TEST(WebAuthnRp, AuthenticationOptionsAllowTheGivenCredentials) {
  // The ids go in as raw text and come out in base64url, cred-1 as Y3JlZC0x, in the order given.
  const auto generated = generate_authentication_options("localhost", {"cred-1", "cred-2"});
  EXPECT_EQ(generated.challenge.size(), 32u);
  EXPECT_EQ(json::parse(generated.json), json::parse(R"({
    "challenge": ")" + base64url_encode(generated.challenge) + R"(", "timeout": 60000, "rpId": "localhost",
    "allowCredentials": [{"id": "Y3JlZC0x", "type": "public-key"}, {"id": "Y3JlZC0y", "type": "public-key"}],
    "userVerification": "required"})"));
}

}  // namespace
}  // namespace corvane::web
