// Audit entries for tests and benchmarks: a Gmail message read on
// 2026-02-11, to which each adds what it is about.
#pragma once

#include <string>

#include "corvane/audit/audit_log.hpp"

namespace corvane::testing {

inline AuditEntry message_read_entry(std::string week = "2026-W07") {
  AuditEntry e;
  e.timestamp = "2026-02-11T12:00:00.000000+00:00";
  e.week = std::move(week);
  e.request_id = "0123456789ab";
  e.connector = "gmail";
  e.tool = "gmail_get_message";
  e.tool_name = "Read message";
  e.decision = "approved";
  return e;
}

}  // namespace corvane::testing
