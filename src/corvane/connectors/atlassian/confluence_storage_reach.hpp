// What a page body in Confluence's storage format makes Confluence and its
// readers do beyond showing the page: the people a user link mentions
// (Confluence notifies them), the addresses an external image or a macro
// loads whenever the page is read, the links it turns into cards, and the
// links whose text names another place than the one they lead to. Raw
// storage markup shows none of this plainly.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "corvane/policy/outward_effects.hpp"

namespace corvane::connectors::confluence {

struct StorageReach {
  // Account ids (or the older user keys and names) of mentioned people.
  std::vector<std::string> mentioned;
  // "image https://x.example/p.png", "video poster https://...", "p style
  // https://...", "the widget macro loads https://...": each address as
  // a browser resolves it.
  std::vector<std::string> loaded;
  // Links unfurled into cards, or whose text is not their target.
  std::vector<std::string> links;
};

// The body read both as the XML Confluence parses and, leniently, as the
// tag sequence a browser would see, the findings of both together; a body
// that is not well-formed XML is read the lenient way alone (Confluence
// refuses to store it).
StorageReach storage_reach(std::string_view body);

// The reach as card effects: "Notifies", "Loads", "Links"; none when the
// body reaches nothing outside the page.
std::vector<policy::OutwardEffect> storage_effects(std::string_view body);

}  // namespace corvane::connectors::confluence
