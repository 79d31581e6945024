// File-held secrets of the daemon as sources of live secrets.
#include "corvane/daemon/daemon_secrets.hpp"

#include "corvane/connectors/token_file_guard.hpp"
#include "corvane/daemon/connector_building.hpp"
#include "corvane/install/paths.hpp"
#include "corvane/call/principal.hpp"
#include "corvane/files/regular_file.hpp"
#include "corvane/web/step_up/step_up.hpp"

namespace corvane::daemon {

namespace {

constexpr std::size_t MAX_BUNDLE_BYTES = 16 * 1024 * 1024;

void add_daemon_secrets(SecretList& list) {
  try {
    if (const auto bundle = read_regular_file(org_dir() / "org_config.json", MAX_BUNDLE_BYTES)) {
      add_record_secrets(list, "the organisation's client secret", *bundle);
    }
  } catch (const std::exception&) {
    // An unreadable bundle starts no connector either: no secret of it is in use.
  }
  web::add_recovery_code_secret(list, LOCAL_PRINCIPAL);
  if (const Principal principal = current_principal(); principal.id != LOCAL_PRINCIPAL.id) {
    web::add_recovery_code_secret(list, principal);
  }
}

}  // namespace

SecretSourceHandle watch_daemon_secrets() { return register_secret_source(add_daemon_secrets); }

void watch_token_files() {
  for (const auto& entry : TOKEN_FILES) connectors::token_file_guard(token_file_path(entry.first));
}

}  // namespace corvane::daemon
