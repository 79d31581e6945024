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
  // The call's name holds or touches a character past ASCII (a no-break or
  // zero-width space), which Sheets may read otherwise: the name as
  // written, counted as a call that may fetch anything.
  bool unread = false;
  // An argument builds a reference (INDIRECT, OFFSET, IMPORTRANGE) or calls
  // an unread name: it may carry any cell.
  bool computed = false;
};

// The reaching calls of one cell's value: none unless it is a formula.
std::vector<FormulaReach> formula_reaches(std::string_view value);

// What a card says of one reaching call in `cell` ("C2: IMAGE fetches ...").
std::string reach_text(const std::string& cell, const FormulaReach& reach);

// Every name a cell's formula takes in as data, each once (cells, ranges,
// named ranges, as written), and whether it builds a reference from text or
// an offset or calls an unread name, so that it may read any cell.
struct FormulaInputs {
  std::vector<std::string> names;
  bool computed = false;
};
FormulaInputs formula_inputs(std::string_view value);

// What writing `values` from the top-left cell of `filled_range` (as
// filled_range gives it) makes Sheets do: one "Fetches" effect listing each
// fetching call with its cell, address, host and carried cells, and one
// "Links" effect for the hyperlinks. Empty when no cell reaches outside.
std::vector<policy::OutwardEffect> formula_effects(const nlohmann::json& values, std::string_view filled_range);

}  // namespace corvane::connectors::sheets
