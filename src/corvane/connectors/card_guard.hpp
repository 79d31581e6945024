// The sentence a write stops with when what it acts on changed while its
// approval card waited: the write is refused whole, nothing is sent, and the
// assistant is told what changed so it reads the item again rather than
// retrying blind. Connectors and clients word every such refusal here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "corvane/call/service_client_error.hpp"

namespace corvane::connectors {

// "<target> was not <not_done>: <what_changed> after the approval card was
// built. Nothing was written; read the <noun> again and make the change on
// top of what it holds now." `what_changed` reads as the clause's subject
// and verb: "it was changed", "its labels changed".
WriteNotCompletedError changed_after_card(std::string_view target, std::string_view not_done,
                                          std::string_view what_changed, std::string_view noun);

// A refusal's target as its card named it: `<kind> "<title>" (<id>)`, or
// `<kind> <id>` when the card showed no title. The title is the card's,
// not one read since, so the person recognises what they allowed.
std::string shown_target(std::string_view kind, std::string_view title, std::string_view id);

// "a", "a and b", "a, b and c".
std::string and_list(const std::vector<std::string>& items);

}  // namespace corvane::connectors
