// Constructs of XML documents whose shown text an XML reader makes and the
// markup scan does not: entities the document declares for itself, and the
// text an OpenDocument number style adds to the numbers it formats.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::documents {

// Each such construct `source` holds, as a phrase for the card.
std::vector<std::string> unread_xml_constructs(std::string_view source);

}  // namespace corvane::documents
