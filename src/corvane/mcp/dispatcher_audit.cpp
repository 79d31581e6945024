// Audit entries of the meta-tools; see dispatcher_audit.hpp.
#include "corvane/mcp/dispatcher_audit.hpp"

#include <spdlog/spdlog.h>

#include <exception>

#include "corvane/audit/audit_log.hpp"
#include "corvane/clock.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/logging/logging.hpp"

namespace corvane::web {

// A standard exception while the entry is built or recorded ends as a warning that starts with
// warning_prefix, so a failed audit write does not fail the caller.
void record_meta_audit(const std::string& decision, const std::string& summary, const std::string& reason,
                       const std::string& warning_prefix, const std::string& connector, const std::string& tool,
                       const std::string& rule) {
  try {
    // Read once for both fields, so the timestamp and the week label cannot fall on different
    // sides of a week's end.
    const auto now = system_clock()->now();
    AuditEntry entry;
    entry.timestamp = iso_utc_timestamp(now);
    entry.week = iso_week_label(now);
    // Six random bytes: the twelve hex digits the gate's entries carry too.
    entry.request_id = random_hex(6);
    entry.connector = connector;
    entry.tool = tool;
    entry.summary = summary;
    entry.decision = decision;
    entry.auto_accept_rule = rule;
    // Latency and the PII flag are fixed values here, not measurements, so readers of these
    // entries should draw nothing from them.
    entry.latency_seconds = 0.0;
    entry.pii_detected = false;
    entry.claude_reason = reason;
    get_audit_logger()->record(std::move(entry));
  } catch (const std::exception& error) {
    get_logger("corvane.mcp_dispatcher")->warn("{}: {}", warning_prefix, error.what());
  }
}

}  // namespace corvane::web
