// The program's data files (stylesheets, icons), compiled into the binary so
// an installed daemon never depends on files beside it and a page never loads
// anything from the network.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string_view>

namespace corvane {

// Every embedded file by its path under the resources folder ("approval_window/
// styles.css", "connector_icons/gmail.png"), in path order.
const std::map<std::string_view, std::string_view, std::less<>>& embedded_resource_table();

// The bytes of one embedded file, or none.
inline std::optional<std::string_view> find_resource(std::string_view relative_path) {
  const auto& table = embedded_resource_table();
  auto it = table.find(relative_path);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

}  // namespace corvane
