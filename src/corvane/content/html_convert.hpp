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
// noformat body as a fenced block). Whatever a browser would not show
// (comments, declarations other than the HTML doctype, the content of head,
// style, title and script, and every attribute value except a link target
// shown as a link) follows under a closing "Hidden in the source" heading,
// each part as a fenced block: the source is released whole where this
// converter feeds a review, so the result carries every string of it and is
// also the text the personal-data scan reads. Every fence is longer than any
// backtick run inside it; markup cut off by the end of the input is text,
// and a table left open is closed, so no text is dropped.
std::string html_to_markdown(std::string_view html);

}  // namespace corvane
