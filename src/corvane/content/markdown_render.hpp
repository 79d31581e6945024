// The one place where Markdown shown for review becomes HTML: the reading
// of markdown_tree (CommonMark, tables, strikethrough, highlight) walked
// into tags. All literal text is escaped, raw HTML shows as text and images
// as their source; the output is safe to embed as it stands.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace corvane {

// The schemes a rendered link may carry.
inline constexpr std::array<std::string_view, 3> ALLOWED_URL_SCHEMES = {"http", "https", "mailto"};

// Never throws; empty or whitespace-only input gives "".
std::string markdown_to_html(std::string_view markdown);

// True when the target's scheme (compared in lower case) is allowed. A target
// without a scheme, or one that does not parse, is not safe.
bool is_safe_url(std::string_view target);

}  // namespace corvane
