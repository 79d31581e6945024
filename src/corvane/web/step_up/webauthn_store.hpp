// A principal's enrolled passkeys, kept in its authority directory and
// written whole through the atomic writer. An unreadable file reads as
// "nothing enrolled" after a warning, never as an error.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/errors.hpp"
#include "corvane/call/principal.hpp"

namespace corvane::web {

inline constexpr std::string_view CREDENTIALS_FILE_NAME = "webauthn_credentials.json";

struct WebAuthnCredential {
  std::string credential_id;  // raw id, base64url without padding
  std::string public_key;     // COSE key bytes, base64url without padding
  long long sign_count = 0;
  std::string device_type = "single_device";
  bool backed_up = false;
  std::string label = "Passkey";
  double created_at = 0.0;
};

// A ceremony's failure, one sentence for the page; never a trace.
class WebAuthnError : public InvalidValueError {
 public:
  using InvalidValueError::InvalidValueError;
};

std::vector<WebAuthnCredential> list_credentials(const Principal& principal);
bool has_credentials(const Principal& principal);
// Replaces the entry with the same credential_id, else appends.
void add_credential(const Principal& principal, const WebAuthnCredential& credential);
// True when an entry was removed (the file is rewritten only then).
bool remove_credential(const Principal& principal, std::string_view credential_id);

// The JSON file `file_name` of the principal's authority directory, for the
// step-up files beside this one. nullopt when absent. A damaged file is kept
// aside (kept_files) and `warning` logged with "{}" replaced by the principal
// id; what could be trusted of it is returned, nullopt when nothing.
std::optional<nlohmann::ordered_json> read_authority_json(const Principal& principal, std::string_view file_name,
                                                          std::string_view warning);
// Replaces the file whole through the atomic writer, owner-only.
void write_authority_json(const Principal& principal, std::string_view file_name,
                          const nlohmann::ordered_json& value);

}  // namespace corvane::web
