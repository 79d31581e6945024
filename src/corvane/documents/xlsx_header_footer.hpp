// A spreadsheet's page header or footer as its reader prints it: the
// codes that pick a section (&L, &C, &R), a font, a size or a colour and
// turn styles on and off are dropped, "&&" is an ampersand, and each of the
// three sections is a line of its own. A font size is digits after "&",
// which a producer may run into the text that follows, so each way of
// splitting them is a view of its own. Codes for values known only when
// printed (page numbers, dates, file and sheet names) leave the rendering
// incomplete when text runs straight into them, as does a code this
// reader does not know.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::documents {

struct HeaderFooterText {
  // The sections, one a line, for each reading of the font sizes.
  std::vector<std::string> views;
  bool complete = true;
};

HeaderFooterText render_header_footer(std::string_view codes);

}  // namespace corvane::documents
