// Excerpts of outside text in summaries and card titles.
#pragma once

#include <cstddef>
#include <string>

namespace corvane::connectors {

// The first `limit` characters (not bytes) of `text`, without a mark.
std::string first_characters(const std::string& text, std::size_t limit);

// The first `limit` characters (not bytes) of `text`, followed by "…" when
// there were more.
std::string shortened(const std::string& text, std::size_t limit);

}  // namespace corvane::connectors
