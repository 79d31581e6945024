// A chart's values as its reader displays them. A chart part keeps the
// numbers it plots in a cache, with the number format of their source cells
// and of its data labels: the reader shows each number through those
// formats, so "000-00-0000" turns 123456789 into 123-45-6789 on the page.
#pragma once

#include <pugixml.hpp>

#include "corvane/documents/xlsx_cells.hpp"

namespace corvane::documents {

// Every cached number of a chart part through every format code the part
// holds, one view a line; empty for a part that is no chart.
FormattedCells chart_values(const pugi::xml_document& part);

}  // namespace corvane::documents
