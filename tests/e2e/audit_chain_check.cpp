// Verifies every week file of an audit directory with the daemon's own
// verify_chain and prints one JSON line per week:
//   {"week": "2026-W07", "ok": true, "entries_checked": 12, "first_break_line": null, "detail": "chain intact"}
// The whole-daemon fault tests run it after killing the daemon; it records
// nothing and leaves the directory as it found it.
#include <cstdio>
#include <exception>
#include <iostream>
#include <nlohmann/json.hpp>

#include "corvane/audit_log.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: audit_chain_check <audit directory>\n";
    return 2;
  }
  try {
    const corvane::AuditLogger reader(argv[1]);
    for (const auto& [week, path] : corvane::list_audit_week_files(argv[1])) {
      const auto result = reader.verify_chain(week);
      nlohmann::json line = {{"week", result.week},
                             {"ok", result.ok},
                             {"entries_checked", result.entries_checked},
                             {"first_break_line", nullptr},
                             {"detail", result.detail}};
      if (result.first_break_line) line["first_break_line"] = *result.first_break_line;
      std::cout << line.dump() << "\n";
    }
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "audit_chain_check: " << error.what() << "\n";
    return 1;
  }
}
