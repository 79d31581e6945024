// A workbook's cells as its reader displays them: the workbook found
// through the package's relationships, its sheets, shared strings and
// styles, and each cell's value shown through the number format its style
// gives it. The preview and the scan both read cells through this.
#pragma once

#include <pugixml.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "corvane/documents/formula_value.hpp"
#include "corvane/documents/number_format.hpp"

namespace corvane::documents {

class ZipReader;

class Workbook {
 public:
  struct Sheet {
    std::string title;
    std::string part;
  };

  // The package's workbook, or none when its main part is no workbook
  // with sheets of cells. Throws RuntimeError when a part it needs is
  // damaged.
  static std::optional<Workbook> open(ZipReader& zip);

  // Whether the file asks its reader to calculate every formula again on
  // opening: the values it stores for them need not be those shown.
  bool recalculated_on_open() const { return recalculated_on_open_; }

  // The sheets in workbook order.
  const std::vector<Sheet>& sheets() const { return sheets_; }

  // Whether `part` is one of the sheets.
  bool has_sheet(std::string_view part) const;

  // The value of a cell element ("c") as stored: a shared string's text,
  // a number as written.
  std::string stored(const pugi::xml_node& cell) const;

  // The value of a cell element ("c") as displayed, first view first.
  FormattedValue display(const pugi::xml_node& cell) const;

  // `value`, calculated for the cell, as displayed through its format.
  FormattedValue display_value(const pugi::xml_node& cell, const FormulaValue& value) const;

  // The same cell's number through every format that conditional formats
  // and table styles may give it instead; empty for a cell that is no
  // number.
  FormattedValue display_alternatives(const pugi::xml_node& cell) const;

 private:
  Workbook() = default;
  const NumberFormat& format_of(const pugi::xml_node& cell) const;

  std::vector<Sheet> sheets_;
  std::vector<std::string> strings_;
  std::vector<NumberFormat> cell_formats_;         // by style index
  std::vector<NumberFormat> alternative_formats_;  // of differential styles
  bool date1904_ = false;
  bool recalculated_on_open_ = false;
};

// Every cell of a sheet part whose display differs from its stored value,
// one view a line, for the scan: rows past any window and numbers whose
// format adds text included.
struct FormattedCells {
  std::string text;
  bool complete = true;  // every format was rendered
  // The file asks for its formulas to be calculated on opening and one
  // could not be: the value shown is not known.
  bool uncalculated = false;
};
FormattedCells formatted_cells(const pugi::xml_document& sheet, const Workbook& workbook);

}  // namespace corvane::documents
