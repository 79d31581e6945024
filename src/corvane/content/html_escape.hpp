// Escaping for text placed into HTML documents we build ourselves. Every value
// that comes from a service, a connector or the assistant goes through here
// before it meets markup, whether it lands in text or in a quoted attribute.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

// Escapes &, <, >, " and ' ("&amp;", "&lt;", "&gt;", "&quot;", "&#x27;"), so
// the result is safe both as text and inside a double- or single-quoted
// attribute value.
std::string html_escape(std::string_view text);

// Appends the escaped form of `text` to `out`.
void append_html_escaped(std::string& out, std::string_view text);

}  // namespace corvane
