// Hardened parsing and local-name matching for Office XML parts.
#include "corvane/documents/office_xml.hpp"

#include "corvane/errors.hpp"

namespace corvane::documents {
namespace {

std::string_view after_prefix(const char* name) {
  const std::string_view full(name);
  const std::size_t colon = full.rfind(':');
  return colon == std::string_view::npos ? full : full.substr(colon + 1);
}

}  // namespace

void parse_office_xml(pugi::xml_document& doc, std::string_view xml) {
  // parse_doctype keeps a DOCTYPE as a node so that it can be refused; left
  // out, pugixml would skip it silently. Whitespace-only text is kept
  // because a run of Word text may be a single space. Comments are kept
  // because the scan reads every text of a part.
  const unsigned options = pugi::parse_default | pugi::parse_doctype | pugi::parse_ws_pcdata | pugi::parse_comments;
  const pugi::xml_parse_result result = doc.load_buffer(xml.data(), xml.size(), options);
  if (!result) throw RuntimeError(std::string("An XML part is not well-formed: ") + result.description() + ".");
  // pugixml accepts a DOCTYPE only at the top level.
  for (const pugi::xml_node& node : doc.children()) {
    if (node.type() == pugi::node_doctype) throw RuntimeError("An XML part declares a DOCTYPE, which is refused.");
  }
}

std::string_view local_name(const pugi::xml_node& node) { return after_prefix(node.name()); }

std::string_view local_name(const pugi::xml_attribute& attribute) { return after_prefix(attribute.name()); }

pugi::xml_attribute attribute_named(const pugi::xml_node& element, std::string_view name) {
  for (const pugi::xml_attribute& attribute : element.attributes()) {
    if (local_name(attribute) == name) return attribute;
  }
  return {};
}

pugi::xml_node child_named(const pugi::xml_node& element, std::string_view name) {
  for (const pugi::xml_node& child : element.children()) {
    if (child.type() == pugi::node_element && local_name(child) == name) return child;
  }
  return {};
}

std::string_view val_of(const pugi::xml_node& element) {
  const pugi::xml_attribute val = attribute_named(element, "val");
  return val ? std::string_view(val.value()) : std::string_view();
}

bool is_on(const pugi::xml_node& property) {
  const std::string_view val = val_of(property);
  return val != "false" && val != "0";
}

std::optional<std::uint64_t> digits_of(std::string_view text, std::uint64_t ceiling) {
  std::optional<std::uint64_t> number;
  for (char c : text) {
    if (c < '0' || c > '9') continue;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    const std::uint64_t value = number.value_or(0);
    number = digit > ceiling || value > (ceiling - digit) / 10 ? ceiling : value * 10 + digit;
  }
  return number;
}

std::string own_text(const pugi::xml_node& element) {
  std::string text;
  for (const pugi::xml_node& child : element.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) text += child.value();
  }
  return text;
}

}  // namespace corvane::documents
