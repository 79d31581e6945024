// File-held secrets of the daemon as sources of live secrets.
#include "corvane/daemon/daemon_secrets.hpp"

#include "corvane/connectors/token_file_guard.hpp"
#include "corvane/daemon/connector_building.hpp"
#include "corvane/install/paths.hpp"
#include "corvane/call/principal.hpp"
#include "corvane/files/file_io_thread.hpp"
#include "corvane/files/regular_file.hpp"
#include "corvane/secrets/last_read_files.hpp"
#include "corvane/web/step_up/step_up.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace corvane::daemon {

namespace {

constexpr std::size_t MAX_BUNDLE_BYTES = 16 * 1024 * 1024;

// The files this source reads, as last read.
LastReadFiles& last_read() {
  static LastReadFiles files;
  return files;
}

std::optional<std::string> read_bundle() {
  // Found by path only: making or tightening the folder is the start's
  // job, and on a share that stopped answering it would hold whoever scans.
  const std::filesystem::path path = data_dir_path() / "org" / "org_config.json";
  return last_read().read(path, "the organization config " + path.string(), [path] {
    return within_data_file_stall_limit("organization config", path.string(),
                                        [path] { return read_regular_file(path, MAX_BUNDLE_BYTES); });
  });
}

void add_daemon_secrets(SecretList& list) {
  if (const auto bundle = read_bundle()) add_record_secrets(list, "the organisation's client secret", *bundle);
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
