// The audit entry the dispatcher's meta-tools leave behind (policy checks,
// listings, status reads, unattended-session changes). Internal to the
// dispatcher's files; the gate records its own entries.
#pragma once

#include <string>

namespace corvane::web {

// Records one meta-tool entry through the current principal's audit logger:
// timestamp and week now (UTC), a fresh 12-hex request id, the given
// connector, tool, summary, decision and rule, `reason` as claude_reason,
// zero latency and no personal data. A failed write is logged at warning as
// "<warning_prefix>: <error>" and never thrown, so it cannot fail the tool.
void record_meta_audit(const std::string& decision, const std::string& summary, const std::string& reason,
                       const std::string& warning_prefix, const std::string& connector = {},
                       const std::string& tool = {}, const std::string& rule = {});

}  // namespace corvane::web
