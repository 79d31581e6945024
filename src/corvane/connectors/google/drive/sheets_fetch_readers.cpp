// Reading a spreadsheet's own formulas for what a write sends out. The
// cells a write fills are marked; every formula taking in a marked cell is
// marked in turn until nothing changes; a fetching call that takes in a
// marked cell reads the write. References are placed as Sheets reads A1
// notation (cells, ranges, whole rows and columns, open ends, a sheet part
// in quotes or not); anything else counts as every cell, so a reference the
// reader cannot place never hides a fetch.
#include "corvane/connectors/google/drive/sheets_fetch_readers.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <optional>

#include "corvane/connectors/google/drive/sheets_formulas.hpp"
#include "corvane/connectors/google/drive/sheets_requests.hpp"

namespace corvane::connectors::sheets {
namespace {

using nlohmann::json;

constexpr std::int64_t OPEN_END = std::numeric_limits<std::int64_t>::max();
// Entries a card names before "and N more".
constexpr std::size_t NAMED_FETCHES = 10;

// Cells of one tab (or of any tab), end exclusive.
struct RefArea {
  std::string tab;
  bool any_tab = false;
  std::int64_t row0 = 0, row1 = OPEN_END, col0 = 0, col1 = OPEN_END;
};

bool overlaps(const RefArea& a, const RefArea& b) {
  if (!a.any_tab && !b.any_tab && a.tab != b.tab) return false;
  return a.row0 < b.row1 && b.row0 < a.row1 && a.col0 < b.col1 && b.col0 < a.col1;
}

struct RefCorner {
  std::optional<std::int64_t> row;
  std::optional<std::int64_t> column;
};

// "$B$12", "B" or "12"; none for anything else.
std::optional<RefCorner> read_ref_corner(std::string_view text) {
  std::size_t at = 0;
  if (at < text.size() && text[at] == '$') ++at;
  std::int64_t column = 0;
  std::size_t letters = 0;
  for (; at < text.size() && std::isalpha(static_cast<unsigned char>(text[at])); ++at, ++letters) {
    column = column * 26 + (std::toupper(static_cast<unsigned char>(text[at])) - 'A' + 1);
  }
  if (letters > 3) return std::nullopt;
  if (letters > 0 && at < text.size() && text[at] == '$') ++at;
  std::int64_t row = 0;
  std::size_t digits = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits) row = row * 10 + (text[at] - '0');
  if (at != text.size() || digits > 7 || (letters == 0 && digits == 0) || (digits > 0 && row == 0)) return std::nullopt;
  RefCorner corner;
  if (letters > 0) corner.column = column - 1;
  if (digits > 0) corner.row = row - 1;
  return corner;
}

// The tab a sheet part names: 'Q1 ''24' is Q1 '24.
std::string unquoted_sheet(std::string_view part) {
  if (part.size() < 2 || part.front() != '\'' || part.back() != '\'') return std::string(part);
  std::string out;
  for (std::size_t i = 1; i + 1 < part.size(); ++i) {
    out += part[i];
    if (part[i] == '\'' && i + 2 < part.size() && part[i + 1] == '\'') ++i;
  }
  return out;
}

// A reference as written in a formula of `own_tab` (none: in any tab), or
// none when it is not A1 notation of a known tab.
std::optional<RefArea> place(std::string_view reference, const std::string* own_tab,
                          const std::vector<TabFormulas>& tabs) {
  RefArea area;
  const std::size_t bang = reference.rfind('!');
  std::string_view cells = reference;
  if (bang != std::string_view::npos) {
    area.tab = unquoted_sheet(reference.substr(0, bang));
    const bool known = std::any_of(tabs.begin(), tabs.end(), [&](const TabFormulas& t) { return t.title == area.tab; });
    if (!known) return std::nullopt;
    cells = reference.substr(bang + 1);
  } else if (own_tab != nullptr) {
    area.tab = *own_tab;
  } else {
    area.any_tab = true;
  }
  const std::size_t colon = cells.find(':');
  const auto first = read_ref_corner(cells.substr(0, colon));
  if (!first) return std::nullopt;
  if (colon == std::string_view::npos) {
    // A lone "B" or "12" is a name, not a cell.
    if (!first->row || !first->column) return std::nullopt;
    area.row0 = *first->row;
    area.row1 = area.row0 + 1;
    area.col0 = *first->column;
    area.col1 = area.col0 + 1;
    return area;
  }
  const auto second = read_ref_corner(cells.substr(colon + 1));
  if (!second) return std::nullopt;
  const auto bounds = [](std::optional<std::int64_t> a, std::optional<std::int64_t> b, std::int64_t& low,
                         std::int64_t& high) {
    low = std::min(a.value_or(0), b.value_or(0));
    high = a && b ? std::max(*a, *b) + 1 : OPEN_END;
    if (a && !b) low = *a;
    if (b && !a) low = *b;
  };
  bounds(first->row, second->row, area.row0, area.row1);
  bounds(first->column, second->column, area.col0, area.col1);
  return area;
}

struct FormulaCell {
  const TabFormulas* tab = nullptr;
  std::int64_t row = 0;
  std::int64_t column = 0;
  const std::string* value = nullptr;
  std::vector<RefArea> inputs;
  bool reads_anything = false;
  bool marked = false;

  RefArea area() const { return {tab->title, false, row, row + 1, column, column + 1}; }
};

// The areas `names` take in, read in `own_tab`; false when one cannot be
// placed, which counts as every cell.
bool place_all(const std::vector<std::string>& names, const std::string& own_tab,
               const std::vector<TabFormulas>& tabs, std::vector<RefArea>& out) {
  for (const auto& name : names) {
    const auto area = place(name, &own_tab, tabs);
    if (!area) return false;
    out.push_back(*area);
  }
  return true;
}

// A cell as a formula would name it: the sheet part quoted when it must be.
std::string cell_name(const std::string& title, std::int64_t row, std::int64_t column) {
  const bool plain = !title.empty() && !std::isdigit(static_cast<unsigned char>(title[0])) &&
                     std::all_of(title.begin(), title.end(), [](char c) {
                       return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
                     });
  return (plain ? title + "!" : sheet_prefix(title)) + column_letters(column) + std::to_string(row + 1);
}

}  // namespace

policy::OutwardEffect unread_formulas_effect(std::string_view why) {
  return {policy::CallEffect::Fetch, "Fetches",
          "Unknown: the spreadsheet's formulas were not read (" + std::string(why) +
              "), so a formula already in it may fetch an address carrying what this write puts in"};
}

std::vector<policy::OutwardEffect> fetches_reading_written(const std::vector<TabFormulas>& tabs,
                                                          std::string_view filled_range) {
  const auto written = place(filled_range, nullptr, tabs);
  // A range naming a tab that is not there writes nothing this read saw;
  // one this reader cannot place may be anywhere.
  const RefArea target = written.value_or(RefArea{.tab = {}, .any_tab = true});

  std::vector<FormulaCell> formulas;
  for (const auto& tab : tabs) {
    if (!tab.cells.is_array()) continue;
    for (std::size_t r = 0; r < tab.cells.size(); ++r) {
      const json& row = tab.cells[r];
      if (!row.is_array()) continue;
      for (std::size_t c = 0; c < row.size(); ++c) {
        if (!row[c].is_string()) continue;
        const auto& text = row[c].get_ref<const std::string&>();
        if (!text.starts_with('=')) continue;
        FormulaCell cell{&tab, static_cast<std::int64_t>(r), static_cast<std::int64_t>(c), &text, {}, false, false};
        // The write replaces what is in its own cells.
        if (overlaps(cell.area(), target)) continue;
        if (formulas.size() == MAX_READ_FORMULAS) {
          return {unread_formulas_effect("it holds more than " + std::to_string(MAX_READ_FORMULAS) + " formulas")};
        }
        formulas.push_back(std::move(cell));
      }
    }
  }
  for (auto& cell : formulas) {
    const FormulaInputs inputs = formula_inputs(*cell.value);
    cell.reads_anything = inputs.computed || !place_all(inputs.names, cell.tab->title, tabs, cell.inputs);
  }

  // Mark what takes in the written cells, directly or through each other.
  std::vector<RefArea> marked{target};
  for (std::size_t next = 0; next < marked.size(); ++next) {
    const RefArea area = marked[next];
    for (auto& cell : formulas) {
      if (cell.marked) continue;
      const bool reads = cell.reads_anything || std::any_of(cell.inputs.begin(), cell.inputs.end(),
                                                             [&](const RefArea& input) { return overlaps(input, area); });
      if (!reads) continue;
      cell.marked = true;
      marked.push_back(cell.area());
    }
  }

  std::vector<std::string> entries;
  for (const auto& cell : formulas) {
    for (const FormulaReach& reach : formula_reaches(*cell.value)) {
      if (!reach.fetched) continue;
      std::vector<RefArea> carried;
      bool reads = reach.computed || !place_all(reach.carried, cell.tab->title, tabs, carried);
      for (const RefArea& input : carried) {
        reads = reads || std::any_of(marked.begin(), marked.end(), [&](const RefArea& a) { return overlaps(input, a); });
      }
      if (!reads) continue;
      entries.push_back(reach_text(cell_name(cell.tab->title, cell.row, cell.column), reach));
    }
  }
  if (entries.empty()) return {};
  std::string value = "Formulas already in the spreadsheet read the cells this write fills: ";
  for (std::size_t i = 0; i < entries.size() && i < NAMED_FETCHES; ++i) value += (i == 0 ? "" : "; ") + entries[i];
  if (entries.size() > NAMED_FETCHES) value += "; and " + std::to_string(entries.size() - NAMED_FETCHES) + " more";
  return {{policy::CallEffect::Fetch, "Fetches", std::move(value)}};
}

}  // namespace corvane::connectors::sheets
