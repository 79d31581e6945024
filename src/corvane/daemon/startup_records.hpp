// What the start-up records about the install before it serves: the
// deployment id stamped on every audit entry, the fingerprint of the
// organisation bundle in force, and the storage permission audit.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace corvane {
class AuditLogger;
}

namespace corvane::daemon {

inline constexpr std::string_view DEPLOYMENT_ID_FILE_NAME = "deployment_id";

// Whether `id` is a deployment id: 32 hexadecimal digits, or a UUID's
// hyphenated form.
bool is_deployment_id(std::string_view id);

// The id kept in `data_root`/deployment_id, or a new random one (32
// lower-case hex digits) written there; a file that holds something else is
// kept aside (kept_files) and replaced. Read and write failures are logged;
// an id is always returned. A file that gives nothing for the stall limit
// is left as it is, and this run uses a new id without writing it.
std::string get_or_create_deployment_id(const std::filesystem::path& data_root);

// Records a start-up event in the current principal's audit log: now, this
// week, a fresh request id, `decision` and `summary`, every other field
// empty. A failed write is logged as "Audit log write failed for <what>:
// <error>", never thrown.
void record_startup_audit_entry(std::string decision, std::string summary, std::string_view what);

// Exports every audit week of `logger` that has a log but no spreadsheet
// on a thread of its own, "audit-export": a long week takes seconds to
// minutes to export, and the start must not wait for a copy meant for
// people. Destroying (or request_stop and join on) the returned thread stops
// the export between rows; a week not finished is exported by a later start.
std::jthread start_pending_audit_export(std::shared_ptr<const AuditLogger> logger);

// Logs the digest of the installed org_config.json and records it in the
// current principal's audit log. Failures, a file that gives nothing for
// the stall limit among them, are logged, never thrown.
void log_org_config_bundle_hash(const nlohmann::json& org_config);

// Logs each finding about the data root, the organisation directory and the
// current principal's directory as "SEC-09: <finding>" and returns them; in
// org mode any finding throws InsecurePermissionsError.
std::vector<std::string> check_storage_permissions(bool org_mode);

}  // namespace corvane::daemon
