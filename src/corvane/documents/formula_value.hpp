// The value of a spreadsheet formula, for files that ask their reader to
// calculate it rather than show the result they store: literals, cell
// references of the same sheet, arithmetic, text joining and a few
// functions. Anything else is no value, and the caller says so rather
// than trust what the file stores.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace corvane::documents {

using FormulaValue = std::variant<double, std::string>;

// The value of the cell at `reference` ("B2", without "$"), or none when it
// cannot be known.
using CellLookup = std::function<std::optional<FormulaValue>(const std::string& reference)>;

// `formula` (with or without its leading "=") calculated, or none.
std::optional<FormulaValue> formula_value(std::string_view formula, const CellLookup& cell);

// A number as a spreadsheet writes it in General format or joins it into
// text: up to 15 significant digits, no trailing zeros.
std::string general_number(double value);

}  // namespace corvane::documents
