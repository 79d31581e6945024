// What a write's content makes the service do beyond the write itself:
// fetch an address carrying data, notify a person or a crowd, unfurl or
// show a link, put the content before an audience, or run code that acts
// on its own. The connector finds these by reading the content the way
// its service will; the card names each at its top, and a rule admits a
// call carrying one only where its confirmation names it for the tool.
// A grace window admits none of them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::policy {

// What a call does beyond its tool's verb that reaches someone. A rule admits
// a call that carries one only where its confirmation names that effect for
// the tool (names_effect, admission.hpp); a grace window admits none.
enum class CallEffect {
  // Mail goes out at once to an address the call names, though the verb
  // does not say it sends: a Gmail filter that forwards. Read from the
  // call's arguments; every other effect is found in its content.
  SendsAtOnce,
  // The service fetches an address the content builds (a Sheets IMPORTXML
  // or IMAGE formula, an external image in page markup), carrying whatever
  // the address holds.
  Fetch,
  // A person named in the content is notified.
  Mention,
  // Everyone in a conversation or a group is notified.
  Broadcast,
  // A link the service unfurls (fetches to preview), or whose shown text
  // is not where it leads.
  Link,
  // People beyond the person can read what is written: the file is shared.
  Audience,
  // Code that acts once it runs: a web app others reach, triggers, outside
  // hosts, mail it sends, code it loads.
  ScriptRuns,
};

struct OutwardEffect {
  CallEffect kind = CallEffect::Fetch;
  // The card row's label ("Fetches", "Notifies", "Links", ...).
  std::string label;
  // What the row says: where the data goes or who is told, in the
  // content's own terms.
  std::string value;

  bool operator==(const OutwardEffect&) const = default;
};

// A short name for logs and test output ("fetch", "mention", ...).
std::string_view effect_name(CallEffect effect);

// Whether every later write to the same target carries the effect too (a
// file's audience), so Allow once cannot stand for them.
bool belongs_to_target(CallEffect effect);

// What Allow once on a call of `operation` admits for five minutes, as the
// card's caption says it: further calls of that operation on the same
// file that carry no effect above. Empty for an operation without a
// grace window.
std::string_view grace_window_caption(std::string_view operation);

// The distinct kinds of `effects`, in enum order.
std::vector<CallEffect> effect_kinds(const std::vector<OutwardEffect>& effects);

}  // namespace corvane::policy
