// The command-line sign-in runs: one service's interactive sign-in for the
// local principal, started by its flag, printing one result line.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <iosfwd>
#include <string_view>

namespace corvane::daemon {

// Runs the sign-in of `flag` (a SIGN_IN_FLAGS entry) with the organisation
// bundle and returns the exit status; refusals of a missing registration go
// to `err` with status 1. Other failures throw.
int run_sign_in(std::string_view flag, const nlohmann::json& org_config, std::ostream& err);

}  // namespace corvane::daemon
