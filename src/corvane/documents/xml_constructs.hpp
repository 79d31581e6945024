// Constructs of XML documents whose shown text an XML reader makes and the
// markup scan does not: entities the document declares for itself, which
// are expanded where that is safe, and the text an OpenDocument number
// style adds to the numbers it formats, which is not placed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::documents {

struct XmlConstructs {
  std::string text;                  // the source with its entities expanded
  std::vector<std::string> unread;   // each construct not read, as a phrase
};

XmlConstructs read_xml_constructs(std::string_view source);

}  // namespace corvane::documents
