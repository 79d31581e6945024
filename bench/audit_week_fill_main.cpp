// Fills an audit directory with a week of entries through the real logger,
// for state_stream_bench.mjs: a daemon started on that directory holds a
// long week as an install in heavy use does.
//
// Usage: audit_week_fill_main <audit dir> <entries>. Every fourth entry is
// an auto-accepted call released by one of ten rules; the rest are approved
// reads. Prints "<entries> entries in <seconds> s".
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include "corvane/audit/audit_log.hpp"
#include "corvane/clock.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: audit_week_fill_main <audit dir> <entries>\n";
    return 2;
  }
  const long count = std::strtol(argv[2], nullptr, 10);
  corvane::AuditLogger logger(argv[1], "bench-deployment", "bench-config");
  const auto started = std::chrono::steady_clock::now();
  for (long n = 0; n < count; ++n) {
    const auto now = corvane::system_clock()->now();
    corvane::AuditEntry e;
    e.timestamp = corvane::iso_utc_timestamp(now);
    e.week = corvane::iso_week_label(now);
    e.request_id = "0123456789ab";
    e.connector = "gmail";
    e.tool = "gmail_get_message";
    e.tool_name = "Read message";
    e.summary = "Read e-mail \"Quarterly plan " + std::to_string(n) + "\" from Zo\u00eb";
    e.sender = "zoe@example.com";
    e.decision = n % 4 == 0 ? "auto_accepted" : "approved";
    if (n % 4 == 0) e.rule_id = "r-00000000" + std::to_string(n % 10) + "0";
    e.latency_seconds = 1.234;
    e.claude_reason = "The user asked for a summary of this thread.";
    logger.record(std::move(e));
  }
  logger.close();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  std::cout << count << " entries in " << took.count() << " s\n";
  return 0;
}
