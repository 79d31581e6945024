// The WebAuthn relying party: the options a browser needs to create or use a
// passkey, and the checks of what it sends back. Registration accepts only
// the "none" attestation format; assertion checks the signature with the
// COSE key kept from registration (ES256, EdDSA or RS256). Nothing in the
// client data is trusted beyond what is compared with the server's own
// challenge, origin and relying-party id. Storing credentials, choosing
// challenges' owners and counter policy are the ceremonies' business.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/errors.hpp"

namespace corvane::web {

// A response that fails a check; one sentence naming what failed.
class WebAuthnVerificationError : public InvalidValueError {
 public:
  using InvalidValueError::InvalidValueError;
};

inline constexpr std::size_t WEBAUTHN_CHALLENGE_BYTES = 32;
inline constexpr int WEBAUTHN_TIMEOUT_MS = 60000;
inline constexpr int COSE_ALG_ES256 = -7;
inline constexpr int COSE_ALG_EDDSA = -8;
inline constexpr int COSE_ALG_RS256 = -257;

// Options in the WebAuthn JSON form (binary values base64url without
// padding) and the raw challenge they carry.
struct WebAuthnOptions {
  std::string json;
  std::string challenge;
};

struct RegistrationOptionsRequest {
  std::string rp_id;
  std::string rp_name;
  std::string user_id;  // raw bytes
  std::string user_name;
  std::string user_display_name;
  std::vector<std::string> exclude_credential_ids;  // raw bytes
  std::string authenticator_attachment = "platform";
  std::string resident_key = "preferred";
  std::string user_verification = "required";
};

// Creation options with a fresh 32-byte challenge, the three algorithms in
// order of preference, a 60-second time-out and attestation "none".
WebAuthnOptions generate_registration_options(const RegistrationOptionsRequest& request);

// Request options with a fresh challenge for the given raw credential ids.
WebAuthnOptions generate_authentication_options(std::string_view rp_id,
                                                const std::vector<std::string>& allow_credential_ids,
                                                std::string_view user_verification = "required");

// What the server expects a response to be bound to.
struct WebAuthnExpectation {
  std::string challenge;  // raw bytes, as issued
  std::string origin;     // "http://localhost:8765", no trailing "/"
  std::string rp_id;
  bool require_user_verification = true;
};

struct VerifiedRegistration {
  std::string credential_id;          // raw bytes
  std::string credential_public_key;  // COSE_Key bytes, as the authenticator sent them
  int algorithm = 0;                  // COSE algorithm of that key
  std::uint32_t sign_count = 0;
  std::string aaguid;                 // 16 raw bytes
  std::string device_type;            // "single_device" or "multi_device"
  bool backed_up = false;
  bool user_verified = false;
};

// Checks a browser's registration response (id, rawId, type,
// response.clientDataJSON, response.attestationObject); throws
// WebAuthnVerificationError on the first failed check.
VerifiedRegistration verify_registration_response(const nlohmann::json& credential,
                                                  const WebAuthnExpectation& expected);

struct VerifiedAuthentication {
  std::string credential_id;  // raw bytes
  std::uint32_t new_sign_count = 0;
  std::string device_type;
  bool backed_up = false;
  bool user_verified = false;
};

// Checks a browser's assertion response (id, rawId, type,
// response.clientDataJSON, response.authenticatorData, response.signature)
// against the COSE key kept at registration; throws
// WebAuthnVerificationError on the first failed check. The counter is
// returned, not judged.
VerifiedAuthentication verify_authentication_response(const nlohmann::json& credential,
                                                      const WebAuthnExpectation& expected,
                                                      std::string_view credential_public_key);

}  // namespace corvane::web
