// Cutting outside text for summaries without splitting a character.
#include "corvane/connectors/summary_text.hpp"

#include <algorithm>

#include "corvane/text/unicode_text.hpp"

namespace corvane::connectors {

// Cuts UTF-8 text by whole sequences, moving at least one byte per step so the loop always ends.
std::string first_characters(const std::string& text, std::size_t limit) {
  std::size_t at = 0;
  for (std::size_t count = 0; at < text.size() && count < limit; ++count) {
    at += std::max<std::size_t>(1, utf8_sequence_length(text, at));
  }
  return text.substr(0, at);
}

std::string shortened(const std::string& text, std::size_t limit) {
  std::string cut = first_characters(text, limit);
  // Equal sizes mean nothing was cut, so text of exactly `limit` characters gets no mark.
  if (cut.size() >= text.size()) return text;
  return cut + "\u2026";
}

}  // namespace corvane::connectors
