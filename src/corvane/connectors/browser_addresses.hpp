// The addresses a browser loads from markup it is given, read as the
// browser reads them: spaces around an address dropped, tabs and line
// breaks inside it removed, backslashes taken as slashes, "//host" taken
// as a host on the page's own scheme. A reader that compares the raw text
// with "https://" misses what the browser still fetches; these helpers say
// where it goes. Pure functions; nothing here throws.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::connectors {

// The address a browser reaches from `raw` when that is another site than
// the page's own, written out whole ("https://evil.example/p.gif"); none
// for a path on the page's own site, a fragment, or a scheme that fetches
// nothing (data:, javascript:, mailto:).
std::optional<std::string> outside_address(std::string_view raw);

// The outside addresses a style sheet or a style attribute loads: every
// url(...) and every quoted string (image-set, @import), after the
// sheet's comments and escapes are read.
std::vector<std::string> css_addresses(std::string_view css);

// The outside addresses of an element's attributes that a browser loads
// on its own when it shows the element (img src and srcset, video poster,
// object data, link href, a style attribute, the tags of a frame's inline
// document, a refresh declaration's target, ...) or when the reader
// follows a link (its ping addresses), each with a short phrase for the
// card: ("image", address), ("video poster", address).
std::vector<std::pair<std::string, std::string>> loaded_addresses(
    std::string_view element, const std::vector<std::pair<std::string, std::string>>& attributes);

}  // namespace corvane::connectors
