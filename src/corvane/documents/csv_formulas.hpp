// Formulas in delimited text: a spreadsheet opening a CSV file calculates
// every cell that begins with "=", and shows the result, not the formula
// (="4111 1111 "&"1111 1111" shows one card number).
#pragma once

#include <string>
#include <string_view>

namespace corvane::documents {

struct CsvFormulas {
  std::string text;           // each calculated result, one a line
  bool uncalculated = false;  // a formula that could not be calculated
};

// The formulas of `text` read as comma-, semicolon- or tab-separated
// cells, calculated.
CsvFormulas csv_formulas(std::string_view text);

}  // namespace corvane::documents
