// The formulas among written cells that reach outside the spreadsheet, read
// the way Sheets reads a value entered as USER_ENTERED: a text starting with
// "=" (or "+" or "-") is a formula, and its IMPORTXML, IMPORTHTML,
// IMPORTDATA, IMPORTFEED, IMPORTRANGE and IMAGE calls make Sheets fetch the
// address they build, carrying whatever cells that address takes in; a
// HYPERLINK carries them to whoever follows it. Raw text shows neither.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "corvane/policy/outward_effects.hpp"

namespace corvane::connectors::sheets {

// One call of a formula that reaches outside.
struct FormulaReach {
  std::string function;  // upper case: "IMPORTXML", "IMAGE", "HYPERLINK"
  // The address argument as written: "\"https://x.example/?d=\"&A2".
  std::string address;
  // The host its leading text names ("x.example"); empty when the address
  // starts with a cell, a name or a function.
  std::string host;
  // The host itself goes on past the leading text: the data picks it.
  bool host_continues = false;
  // The cells, ranges and names the call's arguments take in, each once.
  std::vector<std::string> carried;
  // False for HYPERLINK: nothing is fetched until someone follows it.
  bool fetched = true;
};

// The reaching calls of one cell's value: none unless it is a formula.
std::vector<FormulaReach> formula_reaches(std::string_view value);

// What writing `values` from the top-left cell of `filled_range` (as
// filled_range gives it) makes Sheets do: one "Fetches" effect listing each
// fetching call with its cell, address, host and carried cells, and one
// "Links" effect for the hyperlinks. Empty when no cell reaches outside.
std::vector<policy::OutwardEffect> formula_effects(const nlohmann::json& values, std::string_view filled_range);

}  // namespace corvane::connectors::sheets
