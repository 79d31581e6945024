// Spreadsheets to Markdown tables: each sheet's cells as displayed
// (xlsx_cells.hpp), taking the values as last calculated and never the
// formulas, inside a window of 200 rows by 20 columns per sheet. Every part
// goes through the bounded ZIP reader and the hardened XML parser.
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "corvane/documents/extractors.hpp"
#include "corvane/documents/office_xml.hpp"
#include "corvane/documents/xlsx_cells.hpp"
#include "corvane/documents/zip_reader.hpp"

namespace corvane::documents {
namespace {

constexpr std::uint64_t WINDOW_ROWS = 200;
constexpr std::uint64_t WINDOW_COLUMNS = 20;
// Far past any real sheet (1,048,576 rows, 16,384 columns); only keeps the
// arithmetic on hostile indices from overflowing.
constexpr std::uint64_t INDEX_CEILING = 1ULL << 40;

struct CellRef {
  std::uint64_t column = 0;  // 0 when the reference names none
  std::uint64_t row = 0;
};

// "AB12" is column 28, row 12.
CellRef parse_cell_ref(std::string_view ref) {
  CellRef cell;
  std::size_t i = 0;
  for (; i < ref.size(); ++i) {
    char c = ref[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') break;
    cell.column = std::min(INDEX_CEILING, cell.column * 26 + static_cast<std::uint64_t>(c - 'A' + 1));
  }
  cell.row = digits_of(ref.substr(i), INDEX_CEILING).value_or(0);
  return cell;
}

std::string cell_value(const pugi::xml_node& cell, const Workbook& workbook) {
  const FormattedValue shown = workbook.display(cell);
  return shown.views.empty() ? std::string() : shown.views.front();
}

struct SheetCells {
  std::map<std::uint64_t, std::map<std::uint64_t, std::string>> window;  // row, column, value
  std::optional<std::uint64_t> rows;                                     // as the sheet reports them
  std::optional<std::uint64_t> columns;
};

SheetCells read_sheet(const pugi::xml_node& worksheet, const Workbook& workbook) {
  SheetCells sheet;
  if (const pugi::xml_node dimension = child_named(worksheet, "dimension")) {
    std::string_view ref = attribute_named(dimension, "ref").value();
    ref = ref.substr(ref.rfind(':') == std::string_view::npos ? 0 : ref.rfind(':') + 1);
    const CellRef last = parse_cell_ref(ref);
    if (last.row > 0) sheet.rows = last.row;
    if (last.column > 0) sheet.columns = last.column;
  }
  // Without a dimension the extent comes from the cells themselves.
  const bool measure = !sheet.rows && !sheet.columns;
  std::uint64_t row_index = 0;
  for (const pugi::xml_node& row : child_named(worksheet, "sheetData").children()) {
    if (row.type() != pugi::node_element || local_name(row) != "row") continue;
    const std::optional<std::uint64_t> stated = digits_of(attribute_named(row, "r").value(), INDEX_CEILING);
    row_index = stated.value_or(std::min(INDEX_CEILING, row_index + 1));
    std::uint64_t column_index = 0;
    for (const pugi::xml_node& cell : row.children()) {
      if (cell.type() != pugi::node_element || local_name(cell) != "c") continue;
      const CellRef ref = parse_cell_ref(attribute_named(cell, "r").value());
      column_index = ref.column > 0 ? ref.column : std::min(INDEX_CEILING, column_index + 1);
      if (measure) {
        sheet.rows = std::max(sheet.rows.value_or(0), row_index);
        sheet.columns = std::max(sheet.columns.value_or(0), column_index);
      }
      if (row_index < 1 || row_index > WINDOW_ROWS || column_index > WINDOW_COLUMNS) continue;
      sheet.window[row_index][column_index] = cell_value(cell, workbook);
    }
  }
  return sheet;
}

// The sheet's section, or "" when it has no value in its window.
std::string sheet_section(std::string_view title, const SheetCells& sheet) {
  const std::uint64_t columns = std::min(sheet.columns.value_or(WINDOW_COLUMNS), WINDOW_COLUMNS);
  std::vector<std::vector<std::string>> rows;
  for (const auto& [row_index, cells] : sheet.window) {
    std::vector<std::string> row(columns);
    bool any = false;
    for (const auto& [column_index, value] : cells) {
      if (column_index < 1 || column_index > columns) continue;
      row[column_index - 1] = value;
      any = any || !value.empty();
    }
    if (any) rows.push_back(std::move(row));
  }
  if (rows.empty()) return {};

  std::string section = fmt::format("## {}\n\n", title);
  section += table_row(rows.front());
  section += '\n' + table_row(std::vector<std::string>(rows.front().size(), "---"));
  for (std::size_t i = 1; i < rows.size(); ++i) section += '\n' + table_row(rows[i]);
  if (sheet.rows && *sheet.rows > WINDOW_ROWS) {
    section += fmt::format("\n\n*(showing the first {} rows of {})*", WINDOW_ROWS, *sheet.rows);
  }
  return section;
}

}  // namespace

std::string xlsx_text(std::string_view bytes) {
  ZipReader zip(bytes);
  const std::optional<Workbook> workbook = Workbook::open(zip);
  if (!workbook) return {};
  std::vector<std::string> sections;
  for (const Workbook::Sheet& sheet : workbook->sheets()) {
    const std::optional<std::string> xml = zip.read(sheet.part);
    if (!xml) continue;
    pugi::xml_document document;
    parse_office_xml(document, *xml);
    std::string section = sheet_section(sheet.title, read_sheet(document.document_element(), *workbook));
    if (!section.empty()) sections.push_back(std::move(section));
  }
  return join_sections(sections);
}

}  // namespace corvane::documents
