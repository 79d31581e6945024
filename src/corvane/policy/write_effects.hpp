// The one-sentence effect statement that a write card shows for each write
// (`popup`) tool: what the write changes and whether it can be undone. Fixed
// text only; there is no generic fallback for a tool without a statement.
#pragma once

#include <functional>
#include <map>
#include <string_view>

namespace corvane::policy {

// The label of the card row that carries the statement.
inline constexpr std::string_view EFFECT_LABEL = "Effect";

// Every write tool to its statement.
const std::map<std::string_view, std::string_view, std::less<>>& EFFECT_BY_TOOL();

// The tool's statement; empty text for a tool without one (the card then
// shows no Effect row).
std::string_view effect_for(std::string_view tool);

}  // namespace corvane::policy
