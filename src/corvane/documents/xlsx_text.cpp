// Spreadsheets to Markdown tables. A small read-only XLSX reader over the
// package parts (relationships, workbook, shared strings, sheets), taking the
// values as last calculated and never the formulas, inside a window of 200
// rows by 20 columns per sheet. Every part goes through the bounded ZIP
// reader and the hardened XML parser.
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "corvane/documents/extractors.hpp"
#include "corvane/documents/office_xml.hpp"
#include "corvane/documents/zip_reader.hpp"
#include "corvane/errors.hpp"

namespace corvane::documents {
namespace {

constexpr std::uint64_t WINDOW_ROWS = 200;
constexpr std::uint64_t WINDOW_COLUMNS = 20;
// Far past any real sheet (1,048,576 rows, 16,384 columns); only keeps the
// arithmetic on hostile indices from overflowing.
constexpr std::uint64_t INDEX_CEILING = 1ULL << 40;

struct Relationship {
  std::string type;
  std::string part;  // resolved package member name
};

std::string directory_of(std::string_view part) {
  const std::size_t slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
}

// A relationship target as a member name: relative to the source part's
// folder unless it starts with "/", with "." and ".." segments resolved.
std::string resolve_target(std::string_view source_part, std::string_view target) {
  const std::string path = target.starts_with('/') ? std::string(target.substr(1))
                                                   : directory_of(source_part) + std::string(target);
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string segment = path.substr(start, end - start);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = end + 1;
  }
  std::string resolved;
  for (const std::string& segment : segments) {
    if (!resolved.empty()) resolved += '/';
    resolved += segment;
  }
  return resolved;
}

// The relationships of `source_part` ("" for the package), by id.
std::map<std::string, Relationship> relationships_of(ZipReader& zip, std::string_view source_part) {
  const std::string folder = directory_of(source_part);
  const std::string rels_part = folder + "_rels/" + std::string(source_part.substr(folder.size())) + ".rels";
  std::map<std::string, Relationship> relationships;
  const std::optional<std::string> xml = zip.read(rels_part);
  if (!xml) return relationships;
  pugi::xml_document document;
  parse_office_xml(document, *xml);
  for_each_element(document, [&](const pugi::xml_node& element) {
    if (local_name(element) != "Relationship") return;
    if (std::string_view(attribute_named(element, "TargetMode").value()) == "External") return;
    relationships.emplace(attribute_named(element, "Id").value(),
                          Relationship{attribute_named(element, "Type").value(),
                                       resolve_target(source_part, attribute_named(element, "Target").value())});
  });
  return relationships;
}

std::optional<std::string> part_of_type(const std::map<std::string, Relationship>& relationships,
                                        std::string_view type_suffix) {
  for (const auto& [id, relationship] : relationships) {
    if (relationship.type.ends_with(type_suffix)) return relationship.part;
  }
  return std::nullopt;
}

// The text of a shared string or inline string: its own "t", or the "t" of
// each rich-text run; phonetic hints ("rPh") are not part of the value.
std::string rich_text(const pugi::xml_node& item) {
  std::string text;
  for (const pugi::xml_node& child : item.children()) {
    const std::string_view name = local_name(child);
    if (name == "t") {
      text += own_text(child);
    } else if (name == "r") {
      for (const pugi::xml_node& t : child.children()) {
        if (local_name(t) == "t") text += own_text(t);
      }
    }
  }
  return text;
}

std::vector<std::string> shared_strings(ZipReader& zip, const std::optional<std::string>& part) {
  std::vector<std::string> strings;
  if (!part) return strings;
  const std::optional<std::string> xml = zip.read(*part);
  if (!xml) return strings;
  pugi::xml_document document;
  parse_office_xml(document, *xml);
  for (const pugi::xml_node& item : document.document_element().children()) {
    if (item.type() == pugi::node_element && local_name(item) == "si") strings.push_back(rich_text(item));
  }
  return strings;
}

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

std::string cell_value(const pugi::xml_node& cell, const std::vector<std::string>& strings) {
  const std::string_view type = attribute_named(cell, "t").value();
  if (type == "inlineStr") return rich_text(child_named(cell, "is"));
  const pugi::xml_node value = child_named(cell, "v");
  if (!value) return {};
  std::string text = own_text(value);
  if (type == "s") {
    const std::optional<std::uint64_t> index = digits_of(text, INDEX_CEILING);
    return index && *index < strings.size() ? strings[*index] : std::string();
  }
  if (type == "b") {
    if (text == "1") return "TRUE";
    if (text == "0") return "FALSE";
  }
  return text;
}

struct SheetCells {
  std::map<std::uint64_t, std::map<std::uint64_t, std::string>> window;  // row, column, value
  std::optional<std::uint64_t> rows;                                     // as the sheet reports them
  std::optional<std::uint64_t> columns;
};

SheetCells read_sheet(const pugi::xml_node& worksheet, const std::vector<std::string>& strings) {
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
      sheet.window[row_index][column_index] = cell_value(cell, strings);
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
  const std::string workbook_part =
      part_of_type(relationships_of(zip, ""), "/officeDocument").value_or("xl/workbook.xml");
  const std::optional<std::string> workbook_xml = zip.read(workbook_part);
  if (!workbook_xml) throw RuntimeError("The spreadsheet has no workbook part.");
  pugi::xml_document workbook;
  parse_office_xml(workbook, *workbook_xml);

  const std::map<std::string, Relationship> relationships = relationships_of(zip, workbook_part);
  const std::vector<std::string> strings = shared_strings(zip, part_of_type(relationships, "/sharedStrings"));

  std::vector<std::string> sections;
  for (const pugi::xml_node& sheet : child_named(workbook.document_element(), "sheets").children()) {
    if (sheet.type() != pugi::node_element || local_name(sheet) != "sheet") continue;
    const auto relationship = relationships.find(attribute_named(sheet, "id").value());
    if (relationship == relationships.end()) continue;
    const std::optional<std::string> xml = zip.read(relationship->second.part);
    if (!xml) continue;
    pugi::xml_document document;
    parse_office_xml(document, *xml);
    std::string section = sheet_section(attribute_named(sheet, "name").value(),
                                        read_sheet(document.document_element(), strings));
    if (!section.empty()) sections.push_back(std::move(section));
  }
  return join_sections(sections);
}

}  // namespace corvane::documents
