// Cells are split as a spreadsheet splits them: a cell that opens with a
// quote runs to its closing quote ("" a quote inside), any other to the
// next separator, quotes and all. Which separator the reader picks is its
// locale's choice, so each is tried.
#include "corvane/documents/csv_formulas.hpp"

#include <vector>

#include "corvane/documents/formula_value.hpp"

namespace corvane::documents {
namespace {

// Far past the cells of any line a person writes; a hostile file gets no
// more calculations.
constexpr std::size_t MAX_FORMULAS = 10'000;

std::vector<std::string> cells_of(std::string_view line, char separator) {
  std::vector<std::string> cells;
  std::size_t at = 0;
  while (at <= line.size()) {
    std::string cell;
    if (at < line.size() && line[at] == '"') {
      for (++at; at < line.size(); ++at) {
        if (line[at] != '"') {
          cell += line[at];
        } else if (at + 1 < line.size() && line[at + 1] == '"') {
          cell += '"';
          ++at;
        } else {
          ++at;
          break;
        }
      }
    }
    const std::size_t end = std::min(line.find(separator, at), line.size());
    cell += line.substr(at, end - at);
    cells.push_back(std::move(cell));
    at = end + 1;
  }
  return cells;
}

bool is_cell_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// What only a formula holds: text literals, joins and function calls.
// Text that merely opens with "=" (a heading underline, "= Title") is
// no formula a person meant.
bool looks_like_formula(std::string_view cell) {
  if (cell.size() < 2 || cell[1] == '=') return false;
  if (cell.find_first_of("\"&") != std::string_view::npos) return true;
  for (std::size_t i = 1; i < cell.size(); ++i) {
    if (cell[i] == '(' && is_cell_letter(cell[i - 1])) return true;
  }
  return false;
}

}  // namespace

CsvFormulas csv_formulas(std::string_view text) {
  CsvFormulas result;
  std::size_t formulas = 0;
  const CellLookup no_cells = [](const std::string&) -> std::optional<FormulaValue> { return std::nullopt; };
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find('=') == std::string_view::npos) continue;
    for (const char separator : {',', ';', '\t'}) {
      for (const std::string& cell : cells_of(line, separator)) {
        if (!cell.starts_with('=') || !looks_like_formula(cell)) continue;
        if (++formulas > MAX_FORMULAS) {
          result.uncalculated = true;
          return result;
        }
        const std::optional<FormulaValue> value = formula_value(cell, no_cells);
        if (!value) {
          result.uncalculated = true;
          continue;
        }
        const std::string shown =
            std::holds_alternative<double>(*value) ? general_number(std::get<double>(*value)) : std::get<std::string>(*value);
        if (!result.text.empty()) result.text += '\n';
        result.text += shown;
      }
    }
  }
  return result;
}

}  // namespace corvane::documents
