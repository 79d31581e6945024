// The passkey store: one JSON file per principal in its authority directory,
// read whole and written whole. The file holds no lock: the routes' work on
// it runs one at a time (passkey_file_calls.hpp), and every write is an
// atomic replacement, so a reader never sees half a file.
#include "corvane/web/step_up/webauthn_store.hpp"

#include "corvane/web/step_up/passkey_file_calls.hpp"
#include "corvane/web/step_up/step_up_checks.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "corvane/files/kept_files.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/install/paths.hpp"
#include "corvane/files/secure_files.hpp"

namespace corvane::web {
namespace {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

constexpr std::string_view CREDENTIALS_WARNING = "Could not read WebAuthn credentials for {} -- treating as none enrolled";

std::shared_ptr<spdlog::logger> log() { return get_logger("corvane.webauthn"); }

// A hand-edited field of the wrong type takes its default, like a missing one.
template <class T>
T field_or(const ordered_json& entry, std::string_view key, T fallback) {
  auto it = entry.find(key);
  if (it == entry.end()) return fallback;
  if constexpr (std::is_same_v<T, std::string>) {
    return it->is_string() ? it->get<std::string>() : fallback;
  } else if constexpr (std::is_same_v<T, bool>) {
    return it->is_boolean() ? it->get<bool>() : fallback;
  } else if constexpr (std::is_same_v<T, double>) {
    return it->is_number() ? it->get<double>() : fallback;
  } else {
    return it->is_number_integer() ? it->get<T>() : fallback;
  }
}

std::optional<WebAuthnCredential> credential_from_json(const ordered_json& entry) {
  if (!entry.is_object()) return std::nullopt;
  WebAuthnCredential credential;
  credential.credential_id = field_or<std::string>(entry, "credential_id", "");
  credential.public_key = field_or<std::string>(entry, "public_key", "");
  if (credential.credential_id.empty() || credential.public_key.empty()) return std::nullopt;
  credential.sign_count = field_or<long long>(entry, "sign_count", 0);
  credential.device_type = field_or<std::string>(entry, "device_type", "single_device");
  credential.backed_up = field_or<bool>(entry, "backed_up", false);
  credential.label = field_or<std::string>(entry, "label", "Passkey");
  credential.created_at = field_or<double>(entry, "created_at", 0.0);
  return credential;
}

ordered_json credential_to_json(const WebAuthnCredential& credential) {
  return ordered_json{{"credential_id", credential.credential_id}, {"public_key", credential.public_key},
                      {"sign_count", credential.sign_count},       {"device_type", credential.device_type},
                      {"backed_up", credential.backed_up},         {"label", credential.label},
                      {"created_at", credential.created_at}};
}

void write_credentials(const Principal& principal, const std::vector<WebAuthnCredential>& credentials) {
  ordered_json list = ordered_json::array();
  for (const auto& credential : credentials) list.push_back(credential_to_json(credential));
  write_authority_json(principal, CREDENTIALS_FILE_NAME, ordered_json{{"credentials", std::move(list)}});
}

}  // namespace

std::optional<ordered_json> read_authority_json(const Principal& principal, std::string_view file_name,
                                                std::string_view warning) {
  const fs::path path = authority_dir(principal) / file_name;
  // How much of a damaged file may be trusted: whole passkeys still verify
  // by their own keys, but a recovery record cut short may have lost the
  // mark that it was used, so none of it is kept.
  const KeptFile* kind = &STEP_UP_STATE_FILE;
  int keep_depth = 1;
  if (file_name == CREDENTIALS_FILE_NAME) {
    kind = &PASSKEYS_FILE;
    keep_depth = 2;
  } else if (file_name == RECOVERY_CODE_FILE.name) {
    kind = &RECOVERY_CODE_FILE;
    keep_depth = 0;
  }
  const KeptJson read = read_kept_json(path, *kind, keep_depth, "what was read of it is used");
  if (!read.exists) return std::nullopt;
  if (read.whole && !read.value.is_object()) {
    set_aside_unreadable(path, *kind, "the top level is not an object", "it is treated as empty");
  }
  if (!read.whole) log()->warn(fmt::runtime(warning), principal.id);
  if (!read.value.is_object()) return std::nullopt;
  return read.value;
}

void write_authority_json(const Principal& principal, std::string_view file_name, const ordered_json& value) {
  // Its request was answered that nothing changed: so nothing does.
  if (passkey_write_refused()) {
    throw RuntimeError("The passkey files' write was given up on: they did not answer in time.");
  }
  // Asked again before the rename: the disk may hold the write itself past
  // the limit, and that answer must stay true once it lets go.
  atomic_write_json(authority_dir(principal) / file_name, value, DEFAULT_FILE_MODE, JsonStyle{},
                    [] { return !passkey_write_refused(); });
  // The pages' banner shows what was just written.
  if (principal.id == LOCAL_PRINCIPAL_ID) refresh_step_up_banner_facts();
}

std::vector<WebAuthnCredential> list_credentials(const Principal& principal) {
  std::vector<WebAuthnCredential> credentials;
  const auto stored = read_authority_json(principal, CREDENTIALS_FILE_NAME, CREDENTIALS_WARNING);
  if (!stored || !stored->is_object()) return credentials;
  auto list = stored->find("credentials");
  if (list == stored->end() || !list->is_array()) return credentials;
  for (const auto& entry : *list) {
    if (auto credential = credential_from_json(entry)) credentials.push_back(std::move(*credential));
  }
  return credentials;
}

bool has_credentials(const Principal& principal) { return !list_credentials(principal).empty(); }

void add_credential(const Principal& principal, const WebAuthnCredential& credential) {
  auto credentials = list_credentials(principal);
  auto same = std::find_if(credentials.begin(), credentials.end(), [&](const WebAuthnCredential& existing) {
    return existing.credential_id == credential.credential_id;
  });
  if (same != credentials.end()) {
    *same = credential;
  } else {
    credentials.push_back(credential);
  }
  write_credentials(principal, credentials);
}

bool remove_credential(const Principal& principal, std::string_view credential_id) {
  auto credentials = list_credentials(principal);
  const auto removed = std::erase_if(
      credentials, [&](const WebAuthnCredential& credential) { return credential.credential_id == credential_id; });
  if (removed == 0) return false;
  write_credentials(principal, credentials);
  return true;
}

}  // namespace corvane::web
