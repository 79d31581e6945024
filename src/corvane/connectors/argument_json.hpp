// JSON texts the assistant passes inside a tool argument (a list of files,
// of addresses, of rows; an object of field values). Each is read with the
// nesting bound of all outside JSON, so no argument can make a later copy,
// comparison or dump recurse deep enough to end the daemon; valid JSON
// nested past the bound is refused by name before anything is fetched,
// rather than read as if the argument were not JSON at all.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

namespace corvane::connectors {

// The parsed value, or a discarded value for text that is not JSON, which
// each caller words in its own rule. Throws InvalidValueError "<what> nests
// deeper than 128 levels; ..." for valid JSON nested past the bound;
// `what` names the tool and argument ("update_issue: custom_fields").
nlohmann::json parse_argument_json(std::string_view what, std::string_view text);
// The same, keeping each object's member order.
nlohmann::ordered_json parse_argument_ordered_json(std::string_view what, std::string_view text);

}  // namespace corvane::connectors
