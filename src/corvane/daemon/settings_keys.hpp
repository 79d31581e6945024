// The keys a settings file may hold, and the check that names any other. A
// misspelt key reads as absent, so its setting keeps its default without a
// word ("prot: 8766" leaves the port at 8765); the start warns of each one
// instead, with the known key nearest to it. Sections whose content is free
// (the rules, a privacy group's categories) are not looked into.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <vector>

namespace corvane::daemon {

struct UnknownSetting {
  std::string key;      // dotted, as "web.prot"
  std::string nearest;  // the known key or section most like it, dotted
};

// Every key of `settings` that no setting reads, in file order; a section
// that is unknown is named once, not with its keys.
std::vector<UnknownSetting> unknown_settings(const nlohmann::ordered_json& settings);

}  // namespace corvane::daemon
