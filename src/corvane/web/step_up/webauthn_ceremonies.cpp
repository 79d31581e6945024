// Registration and assertion for a principal (see the header). The user id
// handed to authenticators is the principal id, never the e-mail, so a
// renamed address keeps its passkeys.
#include "corvane/web/step_up/webauthn_ceremonies.hpp"

#include <nlohmann/json.hpp>

#include <chrono>

#include "corvane/clock.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/logging/logging.hpp"

namespace corvane::web {
namespace {

std::shared_ptr<spdlog::logger> log() { return get_logger("corvane.webauthn"); }

// Raw ids of the enrolled passkeys; an id that no longer decodes (a
// hand-edited file) is left out rather than sent as garbage.
std::vector<std::string> enrolled_ids(const std::vector<WebAuthnCredential>& credentials) {
  std::vector<std::string> ids;
  for (const auto& credential : credentials) {
    if (auto raw = base64url_decode(credential.credential_id)) ids.push_back(std::move(*raw));
  }
  return ids;
}

// Returns a reference to one of its arguments, so they must outlive the result; the callers pass
// fields of a live Principal. The last choice comes back even when it is empty.
const std::string& first_non_empty(const std::string& a, const std::string& b, const std::string& c) {
  return !a.empty() ? a : !b.empty() ? b : c;
}

// The braces fill the aggregate by position: challenge, origin, relying-party id, then true to
// demand user verification. The parameters take rp_id before origin, and both are strings, so a
// mix-up of the two would still compile and show only as refused ceremonies.
WebAuthnExpectation expectation(std::string_view challenge, std::string_view rp_id, std::string_view origin) {
  return {std::string(challenge), std::string(origin), std::string(rp_id), true};
}

double now_seconds() {
  return std::chrono::duration<double>(system_clock()->now().time_since_epoch()).count();
}

}  // namespace

WebAuthnOptions begin_registration(const Principal& principal, std::string_view rp_id, std::string_view rp_name) {
  RegistrationOptionsRequest request;
  request.rp_id = rp_id;
  request.rp_name = rp_name;
  request.user_id = principal.id;
  // The two names fall back in different orders. With no e-mail and a display name of "Ana", both
  // read "Ana"; with both set, the user name is the e-mail and the display name stays "Ana"; with
  // neither, both are the principal id.
  request.user_name = first_non_empty(principal.email, principal.display_name, principal.id);
  request.user_display_name = first_non_empty(principal.display_name, principal.email, principal.id);
  request.exclude_credential_ids = enrolled_ids(list_credentials(principal));
  return generate_registration_options(request);
}

WebAuthnCredential verify_registration(const nlohmann::json& credential, std::string_view expected_challenge,
                                       std::string_view rp_id, std::string_view origin, std::string_view label) {
  VerifiedRegistration verified;
  try {
    // Only WebAuthnVerificationError is reworded here; an exception of an unrelated type, such as
    // a failure inside the server, passes through unchanged.
    verified = verify_registration_response(credential, expectation(expected_challenge, rp_id, origin));
  } catch (const WebAuthnVerificationError& e) {
    throw WebAuthnError(std::string("Registration could not be verified: ") + e.what());
  }
  WebAuthnCredential stored;
  // Encoded afresh from the verified bytes rather than copied from the browser's text.
  // verify_assertion later compares this text with the id it receives, so the spelling stored here
  // is the one an assertion has to use.
  stored.credential_id = base64url_encode(verified.credential_id);
  stored.public_key = base64url_encode(verified.credential_public_key);
  stored.sign_count = verified.sign_count;
  stored.device_type = verified.device_type;
  stored.backed_up = verified.backed_up;
  stored.label = label.empty() ? std::string("Passkey") : std::string(label);
  stored.created_at = now_seconds();
  return stored;
}

WebAuthnCredential finish_registration(const Principal& principal, const nlohmann::json& credential,
                                       std::string_view expected_challenge, std::string_view rp_id,
                                       std::string_view origin, std::string_view label) {
  // Verification throws on failure, so nothing reaches the store unless the response passed.
  WebAuthnCredential stored = verify_registration(credential, expected_challenge, rp_id, origin, label);
  add_credential(principal, stored);
  return stored;
}

std::optional<WebAuthnOptions> begin_assertion(const Principal& principal, std::string_view rp_id) {
  const auto credentials = list_credentials(principal);
  // begin_step_up passes this nullopt on and then stores no challenge.
  if (credentials.empty()) return std::nullopt;
  return generate_authentication_options(rp_id, enrolled_ids(credentials), "required");
}

void verify_assertion(const Principal& principal, const nlohmann::json& credential,
                      std::string_view expected_challenge, std::string_view rp_id, std::string_view origin) {
  // A credential that is not an object gets end() here, and has_id tests the type again before the
  // iterator is dereferenced, so malformed input ends in the unknown-credential refusal.
  const auto id = credential.is_object() ? credential.find("id") : credential.end();
  const bool has_id = credential.is_object() && id != credential.end() && id->is_string();
  std::optional<WebAuthnCredential> enrolled;
  if (has_id) {
    for (auto& candidate : list_credentials(principal)) {
      // The match is on the encoded text, not on decoded bytes, and only within this principal's
      // own passkeys, so another principal's passkey counts as unknown.
      if (candidate.credential_id == id->get_ref<const std::string&>()) enrolled = std::move(candidate);
    }
  }
  if (!enrolled) throw WebAuthnError("Unknown WebAuthn credential");

  VerifiedAuthentication verified;
  try {
    const auto public_key = base64url_decode(enrolled->public_key);
    // Thrown inside the try on purpose: the handler below gives it the same type and prefix as a
    // refused response.
    if (!public_key) throw WebAuthnVerificationError("The stored credential public key is not valid base64url.");
    verified = verify_authentication_response(credential, expectation(expected_challenge, rp_id, origin), *public_key);
  } catch (const WebAuthnVerificationError& e) {
    throw WebAuthnError(std::string("Step-up could not be verified: ") + e.what());
  }

  const long long stored_count = enrolled->sign_count;
  const long long new_count = verified.new_sign_count;
  // Two zeros mean an authenticator that keeps no counter, which is no cause for a warning.
  // Otherwise the count must grow: 0 to 1 and 5 to 6 are quiet, while 5 to 5 and 5 to 0 are
  // logged.
  if ((stored_count != 0 || new_count != 0) && new_count <= stored_count) {
    log()->warn("WebAuthn sign count did not advance for principal {}, credential {} -- possible cloned credential",
                principal.id, enrolled->credential_id);
  }
  // Reached only once the signature has verified, so a refused assertion leaves the stored counter
  // alone. The reported value is kept even after the warning, and the next assertion is compared
  // with it.
  enrolled->sign_count = new_count;
  add_credential(principal, *enrolled);
}

}  // namespace corvane::web
