// HTML made readable for review: plain text for a plain-text pane, and the
// Markdown subset markdown_to_html renders, keeping headings, emphasis,
// lists, links and tables. Page layout and visual formatting are dropped.
// Both are pure functions that never throw.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

std::string html_to_text(std::string_view html);
std::string html_to_markdown(std::string_view html);

}  // namespace corvane
