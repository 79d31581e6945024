// Readable GoogleTest output for rules: without it a failed comparison of two
// rules prints their bytes.
#pragma once

#include <ostream>

#include "corvane/policy/store.hpp"

namespace corvane::policy {

inline void PrintTo(const PolicyRule& rule, std::ostream* os) { *os << rule_to_dict(rule).dump(); }

}  // namespace corvane::policy
