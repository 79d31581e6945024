// Start-up records. None of them may stop a local-mode start: an id or a
// fingerprint that cannot be read or written is logged and the daemon goes
// on; only org mode refuses on insecure storage, since there other people's
// credentials live under the same root.
#include "corvane/daemon/startup_records.hpp"

#include <pthread.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>

#include "corvane/audit/audit_entry.hpp"
#include "corvane/audit/audit_log.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/daemon/separation_gates.hpp"
#include "corvane/errors.hpp"
#include "corvane/files/file_io_thread.hpp"
#include "corvane/files/kept_files.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/org/org_bundle_signing.hpp"
#include "corvane/install/paths.hpp"
#include "corvane/install/privilege_separation.hpp"
#include "corvane/files/secure_files.hpp"

namespace corvane::daemon {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view ORG_CONFIG_FILE_NAME = "org_config.json";
constexpr std::string_view DEPLOYMENT_ID_CALLED = "deployment id";

std::shared_ptr<spdlog::logger> log() { return get_logger("corvane.daemon"); }

std::string strip(std::string text) {
  const auto* space = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(space);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// A random version-4 UUID as 32 hex digits.
std::string new_uuid_hex() {
  std::string bytes = random_bytes(16);
  bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0f) | 0x40);
  bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3f) | 0x80);
  return to_hex(bytes);
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw fs::filesystem_error("Could not open the file", path, std::make_error_code(std::errc::io_error));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) throw fs::filesystem_error("Could not read the file", path, std::make_error_code(std::errc::io_error));
  return out.str();
}

// None when there is no file.
std::optional<std::string> read_if_present(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  return read_all(path);
}

bool bundle_is_signed(const nlohmann::json& bundle) {
  if (!bundle.is_object()) return false;
  auto it = bundle.find(SIGNATURE_FIELD);
  if (it == bundle.end() || it->is_null()) return false;
  if (it->is_string()) return !it->get_ref<const std::string&>().empty();
  if (it->is_array() || it->is_object()) return !it->empty();
  return !(it->is_boolean() && !it->get<bool>());
}

}  // namespace

std::jthread start_pending_audit_export(std::shared_ptr<const AuditLogger> logger) {
  return std::jthread([logger = std::move(logger)](std::stop_token stop) {
    pthread_setname_np(pthread_self(), "audit-export");
    try {
      logger->export_all_pending(std::move(stop));
    } catch (const std::exception& error) {
      // Each week's failure is logged where it happens; this is the listing.
      log()->warn("Could not export the pending audit weeks: {}", error.what());
    }
  });
}

bool is_deployment_id(std::string_view id) {
  const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  if (id.size() == 32) return std::all_of(id.begin(), id.end(), hex);
  // The hyphenated form of a UUID, which an earlier version may have written.
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : !hex(id[i])) return false;
  }
  return true;
}

std::string get_or_create_deployment_id(const fs::path& data_root) {
  const fs::path path = data_root / DEPLOYMENT_ID_FILE_NAME;
  try {
    // Under the stall limit: a FIFO in the file's place, or a file on a
    // mount that stopped answering, would hold the start for good.
    const std::optional<std::string> stored =
        within_data_file_stall_limit(DEPLOYMENT_ID_CALLED, path.string(), [path] { return read_if_present(path); });
    if (stored) {
      std::string id = strip(*stored);
      if (is_deployment_id(id)) return id;
      if (!id.empty()) {
        // Garbage would be stamped on every audit entry: kept aside, as a
        // damaged kept file is, and replaced.
        try {
          set_aside_unreadable(path, DEPLOYMENT_ID_FILE,
                               "it holds no deployment id (32 hexadecimal characters)",
                               "a new id is written in its place");
        } catch (const std::exception& kept) {
          log()->warn("{} -- this run uses a new id without writing it", kept.what());
          return new_uuid_hex();
        }
      }
    }
  } catch (const DataFileStalledError& e) {
    // Not damaged, only not answering: the id earlier audit entries carry
    // may still be in it, so nothing is written over it.
    log()->warn("Could not read deployment id at {}: {} -- this run uses a new id without writing it", path.string(),
                e.what());
    return new_uuid_hex();
  } catch (const std::exception& e) {
    log()->warn("Could not read deployment id at {}: {}", path.string(), e.what());
    // The id that earlier audit entries carry: kept before a new one replaces it.
    try {
      set_aside_unreadable(path, DEPLOYMENT_ID_FILE, e.what(), "a new id is written in its place");
    } catch (const std::exception& kept) {
      log()->warn("{} -- this run uses a new id without writing it", kept.what());
      return new_uuid_hex();
    }
  }
  std::string id = new_uuid_hex();
  // The data root of a separated install is 0711 so the person can reach
  // the handoff directory; the write must not tighten it.
  const auto directory_mode = is_enabled() ? SYSTEM_ROOT_MODE : DEFAULT_DIR_MODE;
  try {
    within_data_file_stall_limit(DEPLOYMENT_ID_CALLED, path.string(), [path, id, directory_mode] {
      atomic_write_text(path, id, DEFAULT_FILE_MODE, directory_mode);
    });
  } catch (const std::exception& e) {
    log()->warn("Could not persist deployment id at {}: {} -- a new one will be generated next startup", path.string(),
                e.what());
  }
  return id;
}

void log_org_config_bundle_hash(const nlohmann::json& org_config) {
  const fs::path path = org_dir() / ORG_CONFIG_FILE_NAME;
  std::optional<std::string> raw;
  try {
    raw = within_data_file_stall_limit("organization config", path.string(), [path] { return read_if_present(path); });
  } catch (const std::exception& e) {
    log()->warn("Could not read organization config bundle for startup hash logging: {}", e.what());
    return;
  }
  if (!raw) {
    log()->info("No organization config bundle installed (org_config.json absent)");
    return;
  }
  const std::string digest = sha256_hex(*raw);
  const char* is_signed = bundle_is_signed(org_config) ? "True" : "False";
  log()->info("Organization config bundle at startup: sha256={} size={} bytes signed={}", digest, raw->size(),
              is_signed);

  record_startup_audit_entry(
      "org_config_startup",
      fmt::format("Daemon startup: organization config bundle sha256={} ({} bytes, signed={})", digest, raw->size(),
                  is_signed),
      "organization config startup hash");
}

void record_startup_audit_entry(std::string decision, std::string summary, std::string_view what) {
  AuditEntry entry;
  entry.timestamp = iso_utc_timestamp(std::chrono::system_clock::now());
  entry.week = current_week();
  entry.request_id = random_hex(6);  // as many hex digits as the first 12 of a UUID
  entry.summary = std::move(summary);
  entry.decision = std::move(decision);
  try {
    get_audit_logger()->record(std::move(entry));
  } catch (const std::exception& e) {
    log()->warn("Audit log write failed for {}: {}", what, e.what());
  }
}

std::vector<std::string> check_storage_permissions(bool org_mode) {
  std::vector<fs::path> directories;
  auto add = [&directories](const fs::path& dir) {
    if (std::find(directories.begin(), directories.end(), dir) == directories.end()) directories.push_back(dir);
  };
  add(data_dir());
  add(org_dir());
  add(user_dir());
  if (is_enabled()) {
    // Provisioned wider than owner-only on purpose; the layout audit covers them.
    const fs::path data_root = data_dir();
    const fs::path handoff = handoff_dir();
    std::erase_if(directories, [&](const fs::path& dir) { return dir == data_root || dir == handoff; });
  }

  std::vector<std::string> findings = audit_directory_permissions(directories);
  for (auto& finding : audit_layout()) findings.push_back(std::move(finding));
  for (const auto& finding : findings) log()->warn("SEC-09: {}", finding);

  if (org_mode && !findings.empty()) {
    std::string joined;
    for (const auto& finding : findings) joined += (joined.empty() ? "" : " ") + finding;
    throw InsecurePermissionsError("Refusing to start in organization mode: " + joined);
  }
  return findings;
}

}  // namespace corvane::daemon
