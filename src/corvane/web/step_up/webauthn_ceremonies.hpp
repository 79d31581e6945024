// The two passkey ceremonies for one principal: registration (enrolling a
// passkey) and assertion (proving possession before a decision is
// released). They decide who a ceremony is for and what is stored; the
// checks themselves are the relying party's (webauthn_rp.hpp), and which
// challenge belongs to which decision is the callers' (step_up.hpp).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string_view>

#include "corvane/call/principal.hpp"
#include "corvane/web/step_up/webauthn_rp.hpp"
#include "corvane/web/step_up/webauthn_store.hpp"

namespace corvane::web {

// Creation options for a platform passkey with user verification required,
// excluding every passkey the principal already has; the caller keeps the
// raw challenge.
WebAuthnOptions begin_registration(const Principal& principal, std::string_view rp_id, std::string_view rp_name);

// Verifies the browser's registration response: the passkey to store, not
// yet stored. Throws WebAuthnError "Registration could not be verified:
// <reason>".
WebAuthnCredential verify_registration(const nlohmann::json& credential, std::string_view expected_challenge,
                                       std::string_view rp_id, std::string_view origin,
                                       std::string_view label = "Passkey");

// verify_registration, and the passkey stored.
WebAuthnCredential finish_registration(const Principal& principal, const nlohmann::json& credential,
                                       std::string_view expected_challenge, std::string_view rp_id,
                                       std::string_view origin, std::string_view label = "Passkey");

// Request options allowing every enrolled passkey, with user verification
// required; none when the principal has no passkey.
std::optional<WebAuthnOptions> begin_assertion(const Principal& principal, std::string_view rp_id);

// Verifies an assertion with the enrolled passkey it names and stores its
// new signature counter. Throws WebAuthnError "Unknown WebAuthn credential"
// or "Step-up could not be verified: <reason>". A counter that does not
// advance is logged as a possible clone, not refused.
void verify_assertion(const Principal& principal, const nlohmann::json& credential,
                      std::string_view expected_challenge, std::string_view rp_id, std::string_view origin);

}  // namespace corvane::web
