// One XML part of an Office package read as its reader shows it: runs
// joined into the paragraph they render (whatever layout whitespace,
// bookmark or property stands between them), the characters that run
// elements stand for (tabs, breaks, non-breaking hyphens, symbols), every
// attribute value that is not an identifier, and every value element. The
// vocabulary is closed: an element of the Office namespaces whose text the
// reader would show but this reader does not know how to render is named,
// so the scan is partial rather than silently literal. Every branch of a
// markup-compatibility choice is read, each as the one its reader renders.
#pragma once

#include <pugixml.hpp>

#include <functional>
#include <set>
#include <string>
#include <string_view>

namespace corvane::documents {

class WordNumbering;

struct PartContext {
  // Content held inside a part (a shape's zipped drawing in base64), to be
  // read as content of its own under `name`.
  std::function<void(const std::string& name, std::string_view bytes)> nested;
  // The list labels of Word paragraphs, when the package has numbering.
  WordNumbering* numbering = nullptr;
  // The document asks its reader to update every field on opening.
  bool update_fields = false;
};

struct PartText {
  // Paragraphs as rendered and value elements, one a line.
  std::string text;
  // Attribute values, comments and field codes, one a line.
  std::string hidden;
  // Qualified names of Office elements whose text is not rendered.
  std::set<std::string> unrendered;
  // A cell holds a formula with no stored result, which its reader
  // calculates on opening.
  bool uncalculated = false;
  // A field its reader calculates again on opening makes text of its own
  // (a formula, a number picture) that is not calculated here.
  bool uncalculated_fields = false;
};

void read_office_part(const pugi::xml_document& document, const PartContext& context, PartText& out);

}  // namespace corvane::documents
