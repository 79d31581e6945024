// A spreadsheet value as its reader displays it through the cell's number
// format: digits placed into the format's placeholders around its literal
// text ("000-00-0000" shows 123456789 as 123-45-6789), dates and times,
// percentages, fractions, scientific notation and text sections. A format
// has up to four sections picked by the value's sign or by conditions; with
// conditions the value is rendered through each. A format this reader
// cannot render exactly (East Asian numerals, fills of letters or digits,
// unknown codes) is flagged.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::documents {

struct FormattedValue {
  // The display as the reader picks it, then, for a conditional format,
  // through every other section.
  std::vector<std::string> views;
  // False when the format holds something this reader does not render.
  bool complete = true;
};

// A format code read once, for the many cells that share it.
class NumberFormat {
 public:
  explicit NumberFormat(std::string_view code);

  // A number; `date1904` picks the workbook's date system.
  FormattedValue number(double value, bool date1904) const;

  // A text value: through the format's text section, or as it stands.
  FormattedValue text(std::string_view text) const;

 private:
  struct Compiled;
  std::shared_ptr<const Compiled> compiled_;
};

FormattedValue format_number(double value, std::string_view code, bool date1904);
FormattedValue format_text(std::string_view text, std::string_view code);

// The code of a built-in format id, "" for General and for ids that have
// no fixed code.
std::string_view builtin_number_format(unsigned id);

}  // namespace corvane::documents
