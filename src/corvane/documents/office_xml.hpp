// The hardened XML reading shared by the Office extractors: parsing that
// refuses any DOCTYPE (so no entity is ever declared or expanded), matching
// of elements and attributes by local name whatever prefix the producer
// used, and a walk that needs no recursion however deep a hostile part nests.
#pragma once

#include <pugixml.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace corvane::documents {

// Parses `xml` into `doc`. Throws RuntimeError when the part is not
// well-formed or declares a DOCTYPE.
void parse_office_xml(pugi::xml_document& doc, std::string_view xml);

// The name after any namespace prefix.
std::string_view local_name(const pugi::xml_node& node);
std::string_view local_name(const pugi::xml_attribute& attribute);

// The first attribute of `element` with the local name `name`, or none.
pugi::xml_attribute attribute_named(const pugi::xml_node& element, std::string_view name);

// The first direct child element with the local name `name`, or none.
pugi::xml_node child_named(const pugi::xml_node& element, std::string_view name);

// The first "val" attribute in any namespace; "" when absent.
std::string_view val_of(const pugi::xml_node& element);

// A Word on/off property (b, i): on unless its val is "false" or "0".
bool is_on(const pugi::xml_node& property);

// The number formed by all the digits of `text`, saturating at `ceiling`;
// none when `text` has no digit.
std::optional<std::uint64_t> digits_of(std::string_view text, std::uint64_t ceiling);

// The element's own text: its text and CDATA children, concatenated.
std::string own_text(const pugi::xml_node& element);

// Calls visit(element) for every element below `root`, in document order,
// iteratively. `root` itself is not visited. A visitor that returns bool
// stops the walk by returning false.
template <typename Visit>
void for_each_element(const pugi::xml_node& root, Visit&& visit) {
  pugi::xml_node node = root.first_child();
  while (node) {
    if (node.type() == pugi::node_element) {
      if constexpr (std::is_same_v<std::invoke_result_t<Visit&, const pugi::xml_node&>, bool>) {
        if (!visit(node)) return;
      } else {
        visit(node);
      }
    }
    if (node.first_child()) {
      node = node.first_child();
      continue;
    }
    while (node != root && !node.next_sibling()) node = node.parent();
    if (node == root) break;
    node = node.next_sibling();
  }
}

}  // namespace corvane::documents
