// The Markdown the assistant may write for a Gmail draft, rendered as the
// two alternatives of a rich e-mail: an HTML fragment for the text/html part
// and readable plain text for the text/plain part. The Markdown is read by
// markdown_tree, the reading the approval card shows, so both parts carry
// what the card showed: code, escapes, list numbers, link destinations and
// tables included.
//
// Literal text is always HTML-escaped, raw HTML and images arrive as text,
// and a link keeps its target only when is_safe_url accepts it. Headings
// use Gmail's own size presets rather than the card's tags. Both functions
// are pure and never throw.
#pragma once

#include <string>
#include <string_view>

namespace corvane::connectors::email_markdown {

// The highlight colour of "==text==".
inline constexpr std::string_view HIGHLIGHT_COLOUR = "#fff59d";

// The HTML fragment; empty for empty or white-space-only input.
std::string markdown_to_html(std::string_view markdown);

// The plain-text alternative; empty for empty or white-space-only input.
std::string markdown_to_plain(std::string_view markdown);

}  // namespace corvane::connectors::email_markdown
