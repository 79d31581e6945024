// One content a file-moving tool may carry, for the scan tables.
#pragma once

#include <string>

namespace corvane::connectors::scan_testing {

struct ScanCase {
  std::string name;
  std::string bytes;
  std::string label;       // the file name a sender gives
  std::string label_type;  // the type a sender declares
  bool rule_accepts;
  // The card's scan line when not scanned whole; empty when scanned whole.
  std::string unscanned;
};

}  // namespace corvane::connectors::scan_testing
