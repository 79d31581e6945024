// The small Markdown dialect the assistant may write for a Gmail draft,
// rendered as the two alternatives of a rich e-mail: an HTML fragment for the
// text/html part and readable plain text for the text/plain part. Only bold,
// italic, bold italic, highlight, links, flat bullet and numbered lists,
// paragraphs and two heading levels are understood; everything else is text.
//
// Literal text is always HTML-escaped, so only these constructs ever make
// markup, and a link keeps its target only when is_safe_url accepts it. This
// is not the review renderer (markdown_render) nor the Google Docs writer:
// mail clients and Gmail's editor want other markup, and sharing would let a
// change for one break the other. Both functions are pure and never throw.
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
