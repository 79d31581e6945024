// Wording of the refusals of writes whose target changed behind their card.
#include "corvane/connectors/card_guard.hpp"

namespace corvane::connectors {

WriteNotCompletedError changed_after_card(std::string_view target, std::string_view not_done,
                                          std::string_view what_changed, std::string_view noun) {
  // The error is returned, not thrown, so the caller has to throw it for the write to stop.
  return WriteNotCompletedError(std::string(target) + " was not " + std::string(not_done) + ": " +
                                std::string(what_changed) +
                                " after the approval card was built. Nothing was written; read the " +
                                std::string(noun) + " again and make the change on top of what it holds now.");
}

std::string shown_target(std::string_view kind, std::string_view title, std::string_view id) {
  std::string out(kind);
  if (title.empty()) return out + " " + std::string(id);
  return out + " \"" + std::string(title) + "\" (" + std::string(id) + ")";
}

std::string and_list(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The separator goes before each item but the first: with three items, i = 1 adds ", " and i =
    // 2, where i + 1 equals the size, adds " and ", giving "a, b and c"; an empty list gives an
    // empty string.
    if (i > 0) out += i + 1 == items.size() ? " and " : ", ";
    out += items[i];
  }
  return out;
}

}  // namespace corvane::connectors
