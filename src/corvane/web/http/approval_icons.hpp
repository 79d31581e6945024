// The icons the card, the approval list and the page shell embed as data
// URIs. They live among the program's embedded resources; a missing icon is
// never an error, the page simply goes without it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::web {

// The resource path of the product's shield icon: the first of
// "icon_64.png", "icon_512.png", "icon_32.png" that exists, or none.
std::optional<std::string> shield_icon_path();

// "connector_icons/<connector>.png" when the connector is named and the icon
// exists, else none.
std::optional<std::string> connector_icon_path(std::string_view connector);

// "data:image/png;base64,..." of the resource, or "" for none. Cached per path
// for the life of the process.
std::string icon_data_uri(const std::optional<std::string>& path);

}  // namespace corvane::web
