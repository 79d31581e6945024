#include "corvane/policy/outward_effects.hpp"

#include <map>
#include <set>

namespace corvane::policy {

std::string_view outward_kind_name(OutwardKind kind) {
  switch (kind) {
    case OutwardKind::Fetch:
      return "fetch";
    case OutwardKind::Mention:
      return "mention";
    case OutwardKind::Broadcast:
      return "broadcast";
    case OutwardKind::Link:
      return "link";
    case OutwardKind::Audience:
      return "audience";
    case OutwardKind::ScriptRuns:
      return "script";
  }
  return "unknown";
}

bool belongs_to_target(OutwardKind kind) { return kind == OutwardKind::Audience; }

std::string_view grace_window_caption(std::string_view operation) {
  // Each names the operation and the file it covers; a call that carries
  // an effect always asks, so none of these can reach anyone new.
  static const std::map<std::string_view, std::string_view, std::less<>> captions{
      {"sheets.write_range",
       "Approving this also allows further writes to cells of this spreadsheet for five minutes without asking "
       "again, unless one holds a formula that fetches an address or a link."},
      {"sheets.format_range",
       "Approving this also allows further formatting of cells of this spreadsheet for five minutes without "
       "asking again."},
      {"sheets.insert_dimensions",
       "Approving this also allows further row and column insertions in this spreadsheet for five minutes "
       "without asking again."},
      {"docs.edit_content",
       "Approving this also allows further edits to this document for five minutes without asking again, while "
       "no one else can read it."},
      {"docs.format_content",
       "Approving this also allows further formatting of text in this document for five minutes without asking "
       "again."},
      {"drive.comment_file",
       "Approving this also allows further comments on this file for five minutes without asking again, while "
       "no one else can read it."},
  };
  const auto it = captions.find(operation);
  return it == captions.end() ? std::string_view{} : it->second;
}

std::vector<OutwardKind> outward_kinds(const std::vector<OutwardEffect>& effects) {
  std::set<OutwardKind> kinds;
  for (const auto& effect : effects) kinds.insert(effect.kind);
  return {kinds.begin(), kinds.end()};
}

}  // namespace corvane::policy
