/*
 * Turns call effects and operation names into fixed display texts, and reduces a list of found
 * effects to its distinct kinds. The functions do not call one another and share no state; the one
 * stored table, the captions, is built on first use and never changed. The views returned point at
 * string literals, so callers may keep them for the life of the program.
 */
#include "corvane/policy/outward_effects.hpp"

#include <map>
#include <set>

namespace corvane::policy {

std::string_view effect_name(CallEffect effect) {
  switch (effect) {
    case CallEffect::SendsAtOnce:
      return "sends at once";
    case CallEffect::Fetch:
      return "fetch";
    case CallEffect::Mention:
      return "mention";
    case CallEffect::Broadcast:
      return "broadcast";
    case CallEffect::Link:
      return "link";
    case CallEffect::Audience:
      return "audience";
    case CallEffect::ScriptRuns:
      return "script";
  }
  // Reached only by a value outside the enumerators above. With no default label, a compiler can
  // warn when a new enumerator has no case.
  return "unknown";
}

bool belongs_to_target(CallEffect effect) { return effect == CallEffect::Audience; }

std::string_view grace_window_caption(std::string_view operation) {
  // Each names the operation and the file it covers; a call that carries
  // an effect always asks, so none of these can reach anyone new.
  static const std::map<std::string_view, std::string_view, std::less<>> captions{
      {"sheets.write_range",
       "Approving this also allows further writes to this file for five minutes without asking again. A write "
       "holding a formula that fetches an address, or a link, still asks."},
      {"sheets.format_range",
       "Approving this also allows further formatting of cells in this file for five minutes without asking "
       "again."},
      {"sheets.insert_dimensions",
       "Approving this also allows further row and column insertions in this file for five minutes without "
       "asking again."},
      {"docs.edit_content",
       "Approving this also allows further writes to this file for five minutes without asking again, while no "
       "one else can read it."},
      {"docs.format_content",
       "Approving this also allows further formatting of text in this file for five minutes without asking "
       "again."},
      {"drive.comment_file",
       "Approving this also allows further comments on this file for five minutes without asking again, while "
       "no one else can read it."},
  };
  // The match is exact: "docs.edit_content" finds its caption, while "docs.edit" gives an empty
  // view.
  const auto it = captions.find(operation);
  return it == captions.end() ? std::string_view{} : it->second;
}

std::vector<CallEffect> effect_kinds(const std::vector<OutwardEffect>& effects) {
  // The set drops repeats and sorts by enumerator value, so Link, Fetch, Link comes back as Fetch,
  // Link.
  std::set<CallEffect> kinds;
  for (const auto& effect : effects) kinds.insert(effect.kind);
  return {kinds.begin(), kinds.end()};
}

}  // namespace corvane::policy
