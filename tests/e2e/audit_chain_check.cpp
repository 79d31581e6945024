// Verifies every week file of an audit directory with the daemon's own
// chain check, for whole-daemon tests that stop the daemon and then ask
// whether its log is intact. Prints one JSON line:
//   {"weeks": [{"week", "ok", "entries", "first_break_line", "detail"}]}
// and exits 0 when every week verifies, 1 when one does not, 2 on misuse.
// Run it only while no daemon writes to the directory.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "corvane/audit/audit_log.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: audit_chain_check AUDIT_DIRECTORY\n";
    return 2;
  }
  const std::filesystem::path directory = argv[1];
  if (!std::filesystem::is_directory(directory)) {
    std::cerr << "audit_chain_check: " << directory << " is not a directory\n";
    return 2;
  }
  try {
    const corvane::AuditLogger logger(directory);
    nlohmann::json weeks = nlohmann::json::array();
    bool all_ok = true;
    for (const auto& file : std::filesystem::directory_iterator(directory)) {
      if (file.path().extension() != ".jsonl") continue;
      // A name that is no week label is refused by verify_chain itself.
      const auto result = logger.verify_chain(file.path().stem().string());
      all_ok = all_ok && result.ok;
      weeks.push_back({{"week", result.week},
                       {"ok", result.ok},
                       {"entries", result.entries_checked},
                       {"first_break_line", result.first_break_line ? nlohmann::json(*result.first_break_line)
                                                                    : nlohmann::json(nullptr)},
                       {"detail", result.detail}});
    }
    std::cout << nlohmann::json{{"weeks", weeks}}.dump() << std::endl;
    // Ended at once: the logger's file reads run on detached threads that
    // may still be ending, and the library teardown a return runs races them.
    std::_Exit(all_ok ? 0 : 1);
  } catch (const std::exception& error) {
    std::cerr << "audit_chain_check: " << error.what() << "\n";
    return 2;
  }
}
