// HTML made readable for review: plain text for a plain-text pane, and the
// Markdown subset markdown_to_html renders, keeping headings, emphasis,
// lists, links and tables. Page layout and visual formatting are dropped.
// Both are pure functions that never throw.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

// What a reader sees: the content of head, style, title and script, comments
// and declarations are left out.
std::string html_to_text(std::string_view html);
// The page as Markdown, CDATA sections included (a Confluence code or
// noformat body as a "```" block). Whatever a browser would not show
// (comments, declarations other than the HTML doctype, and the content of
// head, style, title and script) follows under a closing "Hidden in the
// source" heading, each part as a "```" block: the source is released whole
// where this converter feeds a review.
std::string html_to_markdown(std::string_view html);

}  // namespace corvane
