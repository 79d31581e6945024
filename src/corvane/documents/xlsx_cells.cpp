// Workbook reading: the workbook part, sheets, shared strings, styles and
// the display of each cell through its number format.
#include "corvane/documents/xlsx_cells.hpp"

#include <algorithm>
#include <cstdlib>

#include "corvane/documents/extractors.hpp"
#include "corvane/documents/office_xml.hpp"
#include "corvane/documents/package_relationships.hpp"
#include "corvane/documents/zip_reader.hpp"

namespace corvane::documents {
namespace {

// Far past any real workbook's styles; a hostile one gets no more.
constexpr std::uint64_t MAX_STYLE_INDEX = 1'000'000;
// Differential formats a cell's number is also shown through.
constexpr std::size_t MAX_ALTERNATIVES = 64;

// The text of a shared string or inline string: its own "t", or the "t" of
// each rich-text run; phonetic hints ("rPh") are not part of the value.
std::string rich_text(const pugi::xml_node& item) {
  // Runs are joined in document order with nothing between them, so a word split over two runs
  // comes out whole.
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

// Nothing comes back when there is no part name or the part cannot be read. A returned document
// says only that the bytes were read, not that the root is the expected one, so callers go by
// element names. It is built in place because a pugixml document cannot be copied.
std::optional<pugi::xml_document> read_part(ZipReader& zip, const std::optional<std::string>& part) {
  if (!part) return std::nullopt;
  const std::optional<std::string> xml = zip.read(*part);
  if (!xml) return std::nullopt;
  std::optional<pugi::xml_document> document(std::in_place);
  parse_office_xml(*document, *xml);
  return document;
}

// The whole text must be a number: "12abc" leaves the end pointer at "a" and gives nothing. Empty
// text is refused separately, since strtod consumes none of it and the end pointer would match.
// The copy supplies the terminating NUL that a string_view need not have.
std::optional<double> number_of(std::string_view text) {
  const std::string copy(text);
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  if (copy.empty() || end != copy.c_str() + copy.size()) return std::nullopt;
  return value;
}

}  // namespace

// Gives nothing unless the package's main part refers to at least one sheet and has a "workbook"
// root. Strings and styles are optional: without them the tables stay empty, and stored() and
// format_of() have an answer for an index past the end.
std::optional<Workbook> Workbook::open(ZipReader& zip) {
  const std::string part = part_of_type(relationships_of(zip, ""), "/officeDocument").value_or("xl/workbook.xml");
  // Told by what the part refers to, before reading it: the main part of
  // another kind of document is not read twice.
  const std::map<std::string, Relationship> relationships = relationships_of(zip, part);
  // Only the end of the type is compared, because transitional and strict Office files put
  // different prefixes before the same name.
  const bool has_cells = std::any_of(relationships.begin(), relationships.end(), [](const auto& entry) {
    const std::string& type = entry.second.type;
    return type.ends_with("/worksheet") || type.ends_with("/xlMacrosheet") || type.ends_with("/dialogsheet");
  });
  if (!has_cells) return std::nullopt;
  const std::optional<pugi::xml_document> document = read_part(zip, part);
  if (!document || local_name(document->document_element()) != "workbook") return std::nullopt;
  const pugi::xml_node root = document->document_element();

  Workbook workbook;
  const std::string_view date1904 = attribute_named(child_named(root, "workbookPr"), "date1904").value();
  // XML booleans may be written "1" or "true"; a missing attribute reads as false. The flag goes
  // along with each number shown, since the same serial number is a different day in the 1904 date
  // system.
  workbook.date1904_ = date1904 == "1" || date1904 == "true";
  const std::string_view full_calculation = attribute_named(child_named(root, "calcPr"), "fullCalcOnLoad").value();
  workbook.recalculated_on_open_ = full_calculation == "1" || full_calculation == "true";
  for (const pugi::xml_node& sheet : child_named(root, "sheets").children()) {
    if (local_name(sheet) != "sheet") continue;
    const auto relationship = relationships.find(attribute_named(sheet, "id").value());
    // A sheet whose relationship id is unknown is left out, so has_sheet does not report it.
    if (relationship != relationships.end()) workbook.sheets_.push_back({attribute_named(sheet, "name").value(), relationship->second.part});
  }
  if (const auto strings = read_part(zip, part_of_type(relationships, "/sharedStrings"))) {
    for (const pugi::xml_node& item : strings->document_element().children()) {
      // Cells refer to strings by position, so an empty item must be added too; leaving one out
      // would shift every later string.
      if (local_name(item) == "si") workbook.strings_.push_back(rich_text(item));
    }
  }
  if (const auto styles = read_part(zip, part_of_type(relationships, "/styles"))) {
    const pugi::xml_node style_root = styles->document_element();
    std::map<std::uint64_t, std::string> custom;
    for (const pugi::xml_node& format : child_named(style_root, "numFmts").children()) {
      const auto id = digits_of(attribute_named(format, "numFmtId").value(), MAX_STYLE_INDEX);
      if (id) custom[*id] = attribute_named(format, "formatCode").value();
    }
    // The workbook's own format codes win over the built-in ones with the same id. A missing or
    // unreadable id counts as 0.
    const auto code_of = [&](const pugi::xml_node& element) -> std::string {
      const std::uint64_t id = digits_of(attribute_named(element, "numFmtId").value(), MAX_STYLE_INDEX).value_or(0);
      const auto found = custom.find(id);
      return found != custom.end() ? found->second : std::string(builtin_number_format(static_cast<unsigned>(id)));
    };
    for (const pugi::xml_node& format : child_named(style_root, "cellXfs").children()) {
      // A cell's "s" attribute is a position in this list, so each xf must add exactly one entry,
      // in order.
      if (local_name(format) == "xf") workbook.cell_formats_.emplace_back(code_of(format));
      if (workbook.cell_formats_.size() > MAX_STYLE_INDEX) break;
    }
    for (const pugi::xml_node& differential : child_named(style_root, "dxfs").children()) {
      // Differential formats belong to conditional rules, which are not evaluated here. Their
      // codes are gathered instead, and display_alternatives shows a number through each of them,
      // whether or not its rule would apply.
      const pugi::xml_node format = child_named(differential, "numFmt");
      if (format && workbook.alternative_formats_.size() < MAX_ALTERNATIVES) {
        workbook.alternative_formats_.emplace_back(std::string_view(attribute_named(format, "formatCode").value()));
      }
    }
  }
  return workbook;
}

bool Workbook::has_sheet(std::string_view part) const {
  return std::any_of(sheets_.begin(), sheets_.end(), [part](const Sheet& sheet) { return sheet.part == part; });
}

// For type "s" the cell holds only a position in the shared strings: "3" means the fourth. A
// position that is unreadable or past the end gives an empty string. Other types give the text of
// "v" unchanged, and inline strings have their text under "is" instead.
std::string Workbook::stored(const pugi::xml_node& cell) const {
  const std::string_view type = attribute_named(cell, "t").value();
  if (type == "inlineStr") return rich_text(child_named(cell, "is"));
  std::string text = own_text(child_named(cell, "v"));
  if (type != "s") return text;
  const std::optional<std::uint64_t> index = digits_of(text, MAX_STYLE_INDEX * 100);
  return index && *index < strings_.size() ? strings_[*index] : std::string();
}

const NumberFormat& Workbook::format_of(const pugi::xml_node& cell) const {
  // A cell without a style has the workbook's first, which need not be
  // General.
  static const NumberFormat GENERAL("");
  const pugi::xml_attribute s = attribute_named(cell, "s");
  // An unreadable style is given the index just past the end, so it falls to GENERAL rather than
  // to the first format, which is for cells with no style at all. An empty format list ends at
  // GENERAL too. The reference may point into the workbook, so it must not outlive it.
  const std::uint64_t index = s ? digits_of(s.value(), MAX_STYLE_INDEX).value_or(cell_formats_.size()) : 0;
  return index < cell_formats_.size() ? cell_formats_[index] : GENERAL;
}

// Shows a calculated result through the cell's own format. What is not a double must be a string,
// or std::get would throw.
FormattedValue Workbook::display_value(const pugi::xml_node& cell, const FormulaValue& value) const {
  if (const double* number = std::get_if<double>(&value)) return format_of(cell).number(*number, date1904_);
  return format_of(cell).text(std::get<std::string>(value));
}

// Shows the result saved in the file, without calculating. Text types come first because an inline
// string has no "v" and would otherwise count as an empty cell.
FormattedValue Workbook::display(const pugi::xml_node& cell) const {
  const std::string_view type = attribute_named(cell, "t").value();
  const NumberFormat& format = format_of(cell);
  // Text goes through the format as well, since a number format may have a section for text that
  // adds words around it.
  if (type == "inlineStr" || type == "s" || type == "str") return format.text(stored(cell));
  const pugi::xml_node value = child_named(cell, "v");
  if (!value) return {};
  const std::string text = own_text(value);
  // A boolean is shown as a word whatever the cell's number format. Any other content under this
  // type falls through and is shown as stored.
  if (type == "b") {
    if (text == "1") return {{"TRUE"}, true};
    if (text == "0") return {{"FALSE"}, true};
  }
  // A cell without a type is numeric. Error values, and numeric cells whose text is not a number,
  // are shown as stored.
  const std::optional<double> number = type.empty() || type == "n" ? number_of(text) : std::nullopt;
  if (!number) return {{text}, true};
  return format.number(*number, date1904_);
}

// Covers numeric cells only; others, and those whose value does not parse, get no views. One
// format that cannot be shown in full makes the joined result incomplete.
FormattedValue Workbook::display_alternatives(const pugi::xml_node& cell) const {
  FormattedValue all;
  const std::string_view type = attribute_named(cell, "t").value();
  if (!type.empty() && type != "n") return all;
  const std::optional<double> number = number_of(own_text(child_named(cell, "v")));
  if (!number) return all;
  for (const NumberFormat& format : alternative_formats_) {
    FormattedValue shown = format.number(*number, date1904_);
    all.complete = all.complete && shown.complete;
    for (std::string& view : shown.views) all.views.push_back(std::move(view));
  }
  return all;
}

namespace {

// The sheet's formulas calculated as its reader does on opening, each
// result as displayed.
class SheetCalculation {
 public:
  // Indexes the cells by reference so that formulas can look them up; when a reference is
  // repeated, the first cell keeps it. Nodes are handles into the sheet's document and the
  // workbook is held by reference, so both must outlive this object.
  SheetCalculation(const pugi::xml_node& sheet_data, const Workbook& workbook) : workbook_(workbook) {
    for (const pugi::xml_node& row : sheet_data.children()) {
      for (const pugi::xml_node& cell : row.children()) {
        if (local_name(cell) == "c") cells_.emplace(attribute_named(cell, "r").value(), cell);
      }
    }
  }

  std::optional<FormattedValue> display(const pugi::xml_node& cell) {
    const std::optional<FormulaValue> value = calculate(cell, 0);
    if (!value) return std::nullopt;
    return workbook_.display_value(cell, *value);
  }

 private:
  // Far past any real chain of formulas; a cycle ends here too.
  static constexpr int MAX_CHAIN = 32;
  // What one sheet's calculation may cost while a person may be waiting.
  static constexpr std::size_t MAX_LOOKUPS = 1'000'000;

  // Must be called on a cell with a formula, which both value_of and formatted_cells check. It
  // recurses through value_of for each cell the formula refers to, one level deeper each time, so
  // A1 referring to B1 and B1 back to A1 ends at the depth limit instead of exhausting the stack.
  std::optional<FormulaValue> calculate(const pugi::xml_node& cell, int depth) {
    if (depth > MAX_CHAIN) return std::nullopt;
    // The key is the address of the node itself, equal for all handles to it, so a cell that many
    // formulas refer to is calculated once.
    if (const auto known = results_.find(cell.internal_object()); known != results_.end()) return known->second;
    const pugi::xml_node formula = child_named(cell, "f");
    // A shared or array formula's text stands in another cell.
    std::optional<FormulaValue> result;
    if (attribute_named(formula, "t").empty()) {
      result = formula_value(own_text(formula), [&](const std::string& reference) -> std::optional<FormulaValue> {
        // The count runs over the whole sheet and is not reset per formula. Once it is used up,
        // further lookups give nothing.
        if (++lookups_ > MAX_LOOKUPS) return std::nullopt;
        const auto found = cells_.find(reference);
        // A cell missing from the sheet reads as empty text, not as a failure, as does a plain
        // cell with no content in value_of.
        if (found == cells_.end()) return FormulaValue(std::string());
        return value_of(found->second, depth + 1);
      });
    }
    // Failures are stored too, so a formula that could not be calculated is not tried again for
    // each cell that needs it.
    results_.emplace(cell.internal_object(), result);
    return result;
  }

  // A cell with a formula is calculated afresh and its saved result ignored, so a stale value does
  // not reach the formulas that depend on it.
  std::optional<FormulaValue> value_of(const pugi::xml_node& cell, int depth) {
    if (child_named(cell, "f")) return calculate(cell, depth);
    const std::string_view type = attribute_named(cell, "t").value();
    const std::string stored = workbook_.stored(cell);
    if (type == "s" || type == "str" || type == "inlineStr") return FormulaValue(stored);
    if (stored.empty()) return FormulaValue(std::string());
    // Booleans and errors have no counterpart here, so the formula's lookup gets nothing rather
    // than a guessed value.
    if (!type.empty() && type != "n") return std::nullopt;
    const std::optional<double> number = number_of(stored);
    if (!number) return std::nullopt;
    return FormulaValue(*number);
  }

  const Workbook& workbook_;
  std::map<std::string, pugi::xml_node, std::less<>> cells_;
  std::map<const void*, std::optional<FormulaValue>> results_;
  std::size_t lookups_ = 0;
};

}  // namespace

// Collects what the cells show beyond their stored text, one view per line. Each cell may add up
// to three kinds: its formula calculated now, its saved result, and its number through the
// differential formats.
FormattedCells formatted_cells(const pugi::xml_document& sheet, const Workbook& workbook) {
  FormattedCells result;
  const pugi::xml_node sheet_data = child_named(sheet.document_element(), "sheetData");
  std::optional<SheetCalculation> calculation;
  if (workbook.recalculated_on_open()) calculation.emplace(sheet_data, workbook);
  const auto add = [&result](const FormattedValue& shown, std::string_view stored) {
    // Taken before any view is skipped, so a display that could not be worked out in full counts
    // even when it adds no text.
    result.complete = result.complete && shown.complete;
    for (const std::string& view : shown.views) {
      // For a stored "0.5", the view "50%" is added and the view "0.5" is not, as it only repeats
      // the stored text.
      if (view == stored || view.empty()) continue;
      if (!result.text.empty()) result.text += '\n';
      result.text += view;
    }
  };
  for (const pugi::xml_node& row : sheet_data.children()) {
    for (const pugi::xml_node& cell : row.children()) {
      if (local_name(cell) != "c") continue;
      const std::string stored = workbook.stored(cell);
      if (calculation && child_named(cell, "f")) {
        if (const std::optional<FormattedValue> shown = calculation->display(cell)) {
          add(*shown, stored);
        } else {
          result.uncalculated = true;
        }
      }
      // The saved result is added even when the formula was calculated, because the two may
      // differ.
      add(workbook.display(cell), stored);
      add(workbook.display_alternatives(cell), stored);
      // Checked after a whole cell, so the text returned here is longer than the limit, not cut to
      // it, and the remaining cells are not looked at.
      if (result.text.size() > MAX_DOCUMENT_SCAN_BYTES) return result;
    }
  }
  return result;
}

}  // namespace corvane::documents
