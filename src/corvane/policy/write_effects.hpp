// The one-sentence effect statement that a write card shows for each write
// (`popup`) tool: what the write changes and whether it can be undone. Fixed
// text only; there is no generic fallback for a tool without a statement.
#pragma once

#include <functional>
#include <map>
#include <string_view>
#include <vector>

#include "corvane/policy/outward_effects.hpp"

namespace corvane::policy {

// The label of the card row that carries the statement.
inline constexpr std::string_view EFFECT_LABEL = "Effect";

// Every write tool to its statement.
const std::map<std::string_view, std::string_view, std::less<>>& EFFECT_BY_TOOL();

// The tool's statement; empty text for a tool without one (the card then
// shows no Effect row).
std::string_view effect_for(std::string_view tool);

// Every write tool to what it sends elsewhere: to whom its data goes
// beyond the person's own account, or who it tells. Empty for a write whose
// data stays with the person; every write tool is listed, so none is left
// out by omission. A rule's confirmation names these for the tools it
// covers.
const std::map<std::string_view, std::string_view, std::less<>>& SENDS_BY_TOOL();

// The tool's entry of SENDS_BY_TOOL; empty for one that sends nothing
// elsewhere and for a tool not in the table.
std::string_view sends_for(std::string_view tool);

// Every write tool that sends data at once to an address one of its
// arguments names, though its verb does not say it sends (a filter that
// forwards), to that argument. A call that names one carries that effect
// (call_effects), which a rule admits only where its confirmation names it.
const std::map<std::string_view, std::string_view, std::less<>>& SENT_AT_ONCE_TO_BY_TOOL();

// The tool's entry of SENT_AT_ONCE_TO_BY_TOOL; empty for a tool without one.
std::string_view sent_at_once_to(std::string_view tool);

// Every write tool whose content its connector reads for effects beyond
// the write (a formula that fetches, a mention, a link, a shared file's
// readers, code that runs), to the effects it can find there.
const std::map<std::string_view, std::vector<CallEffect>, std::less<>>& CONTENT_EFFECTS_BY_TOOL();

// The tool's entry of CONTENT_EFFECTS_BY_TOOL; empty for a tool without one.
std::vector<CallEffect> content_effects_of(std::string_view tool);

// An effect a rule's confirmation names for a tool: the part of the tool's
// SENDS_BY_TOOL sentence that says it.
struct NamedEffect {
  CallEffect effect;
  std::string_view phrase;
};

// Every write tool whose sentence names an effect to what it names. A rule
// admitting the tool admits a call carrying exactly these; any other
// effect asks (names_effect).
const std::map<std::string_view, std::vector<NamedEffect>, std::less<>>& NAMED_EFFECTS_BY_TOOL();

// Whether the tool's sentence names `effect`: its entry here, and its
// phrase in the sentence the confirmation shows (sends_for).
bool sentence_names(std::string_view tool, CallEffect effect);

// What a call carrying `effect` does, as a rule's confirmation says it
// still asks: "makes the service fetch an address", ...
std::string_view effect_phrase(CallEffect effect);

}  // namespace corvane::policy
