// Sheets v4 routes over seeded spreadsheets. A batchUpdate works on a copy
// that replaces the stored spreadsheet only when every request applied, so a
// refused batch leaves nothing changed, as at the service.
#include "fakes/sheets_fake.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace corvane::fakes {

namespace {

using nlohmann::json;
using Cell = std::pair<std::int64_t, std::int64_t>;

// Thrown while a range or request is being read or applied. The route wrapper turns it into a 400
// INVALID_ARGUMENT with this message; outside a route it reaches the caller as a
// std::runtime_error.
class BadRequest : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A range of one tab, end exclusive.
struct Span {
  // Points into the spreadsheet's tab vector, so a span must not be kept across adding or deleting
  // tabs.
  FakeSheetTab* tab = nullptr;
  std::int64_t row0 = 0, col0 = 0, row1 = 0, col1 = 0;
};

// Turns a zero-based index into column letters. There is no zero digit, so each step takes one off
// before dividing: index 27 becomes 28, which gives 'B' (27 % 26 = 1), then 1, which gives 'A', so
// the result is "AB".
std::string column_name(std::int64_t index) {
  std::string out;
  for (++index; index > 0; index = (index - 1) / 26) out.insert(out.begin(), static_cast<char>('A' + (index - 1) % 26));
  return out;
}

// "A1" parts: letters and digits, each optional; false when neither.
bool read_corner(const std::string& text, std::optional<std::int64_t>& row, std::optional<std::int64_t>& col) {
  std::size_t i = 0;
  std::int64_t c = 0;
  // Letters are base-26 digits from 1 to 26 in either case: "AB" is 1 * 26 + 2 = 28, stored below
  // as zero-based column 27.
  while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i]))) {
    c = c * 26 + (std::toupper(static_cast<unsigned char>(text[i])) - 'A' + 1);
    ++i;
  }
  // An output is set only when its part is present. For "B" the row stays empty, which span_of
  // reads as an open side.
  if (i > 0) col = c - 1;
  const std::size_t digits = i;
  std::int64_t r = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) r = r * 10 + (text[i++] - '0');
  if (i > digits) row = r - 1;
  // Leftover text is refused, so "A1B" fails after its first two characters. Callers must pass
  // empty optionals, or an old value would make an empty text look valid.
  return i == text.size() && (row || col);
}

// The type test has to come first, because get_ref throws on a value that is not a string.
bool is_formula(const json& value) { return value.is_string() && value.get_ref<const std::string&>().starts_with("="); }

// Formulas are not evaluated: FORMULA gives back the stored text and the other options give a
// fixed placeholder. For the formatted option a stored 5 becomes the string "5", while
// UNFORMATTED_VALUE keeps the number.
json shown(const json& value, const std::string& option) {
  if (option == "FORMULA") return value;
  if (is_formula(value)) return "(computed)";
  if (option == "UNFORMATTED_VALUE" || value.is_string()) return value;
  return value.dump();
}

// Rows of the span, trailing empty cells and rows dropped.
json read_rows(const Span& span, const std::function<json(const Cell&)>& cell) {
  json rows = json::array();
  // Length of the result up to its last row with content. Empty rows before that stay as [], so
  // later rows keep their offset from row0.
  std::size_t kept = 0;
  for (std::int64_t r = span.row0; r < span.row1; ++r) {
    json row = json::array();
    std::size_t used = 0;
    for (std::int64_t c = span.col0; c < span.col1; ++c) {
      json value = cell({r, c});
      // Only null counts as empty. For null, "x", null the row is built as "", "x", "" with `used`
      // at 2, then cut to "", "x". The size is read before the push, hence the + 1.
      if (!value.is_null()) used = row.size() + 1;
      row.push_back(value.is_null() ? json("") : std::move(value));
    }
    row.erase(row.begin() + static_cast<std::ptrdiff_t>(used), row.end());
    if (used > 0) kept = rows.size() + 1;
    rows.push_back(std::move(row));
  }
  rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(kept), rows.end());
  return rows;
}

// The index is passed in because a tab does not store its position. Frozen counts of zero and a
// false hidden flag are left out of the answer.
json tab_properties(const FakeSheetTab& tab, std::size_t index) {
  json grid{{"rowCount", tab.rows}, {"columnCount", tab.cols}};
  if (tab.frozen_rows > 0) grid["frozenRowCount"] = tab.frozen_rows;
  if (tab.frozen_cols > 0) grid["frozenColumnCount"] = tab.frozen_cols;
  json properties{{"sheetId", tab.sheet_id}, {"title", tab.title}, {"index", index}, {"sheetType", "GRID"},
                  {"gridProperties", grid}};
  if (tab.hidden) properties["hidden"] = true;
  return properties;
}

// The mask's parts, split at commas outside parentheses.
std::vector<std::string> mask_parts(const std::string& mask) {
  std::vector<std::string> parts;
  std::string current;
  // Nesting depth keeps grouped fields together: "a(b,c),d" splits into "a(b,c)" and "d".
  int depth = 0;
  for (const char c : mask) {
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (c == ',' && depth == 0) {
      parts.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  // The last part has no comma after it and is added here. An empty mask therefore gives no parts
  // at all.
  if (!current.empty()) parts.push_back(current);
  return parts;
}

// Merges `given` into a stored cell format, touching only what the mask names. A field that is
// named but missing from `given` is removed from the target, which is how a request clears
// formatting.
void apply_masked(json& target, const json& given, const std::string& mask) {
  for (std::string part : mask_parts(mask)) {
    if (!part.starts_with("userEnteredFormat.")) throw BadRequest("Invalid field mask: " + part);
    // 18 is the length of "userEnteredFormat.", checked just above.
    part = part.substr(18);
    const auto open = part.find('(');
    if (open == std::string::npos) {
      if (given.contains(part)) target[part] = given[part]; else target.erase(part);
      continue;
    }
    const std::string key = part.substr(0, open);
    // Takes the text between the parentheses, with the closing one as the last character. For
    // "textFormat(bold,italic)" the opening one is at 10 of 23 characters, so 11 characters from
    // position 11 give "bold,italic".
    for (const std::string& sub : mask_parts(part.substr(open + 1, part.size() - open - 2))) {
      const json source = given.value(key, json::object());
      // The contains test avoids creating the key just to erase from it: target[key] would insert
      // a null, and erasing from a null throws.
      if (source.contains(sub)) target[key][sub] = source[sub]; else if (target.contains(key)) target[key].erase(sub);
    }
  }
}

// Moves every cell at or past `start` of one dimension by `shift`, dropping
// those that land before `start` (a deletion).
template <class Map>
void shift_cells(Map& cells, bool rows, std::int64_t start, std::int64_t end, std::int64_t shift) {
  // A second map is filled because map keys cannot be changed in place, and a shifted cell could
  // land on one not yet moved.
  Map moved;
  for (auto& [cell, value] : cells) {
    const std::int64_t at = rows ? cell.first : cell.second;
    // Deleting rows 2 to 4 (end exclusive) passes a shift of -2: cells in rows 2 and 3 are dropped
    // here, and row 5 becomes row 3 below.
    if (shift < 0 && at >= start && at < end) continue;
    Cell target = cell;
    // A deletion moves what lies from `end` on, an insertion what lies from `start` on. Inserting
    // two rows at 2 takes row 2 to row 4.
    if (at >= (shift < 0 ? end : start)) (rows ? target.first : target.second) += shift;
    moved[target] = std::move(value);
  }
  cells = std::move(moved);
}

}  // namespace

// Shared by the routes and the public methods. Its methods do not lock; callers hold the mutex
// already.
struct SheetsFake::State {
  std::mutex mutex;
  TokenCheck check;
  DriveFake* drive = nullptr;
  std::map<std::string, FakeSpreadsheet> spreadsheets;
  // Numbers the spreadsheets made through the create route: "ss-1", "ss-2" and so on.
  int created = 0;
  // Counts the writes that reached a Drive file; touch derives the next modified time from it.
  int writes = 0;

  // Compares titles exactly and returns the first match, or null. The pointer goes stale once a
  // tab is added to or removed from the sheet.
  FakeSheetTab* tab_named(FakeSpreadsheet& sheet, const std::string& title) {
    for (auto& tab : sheet.tabs) {
      if (tab.title == title) return &tab;
    }
    return nullptr;
  }

  // Takes the raw JSON id so that a missing one, passed as null, ends in the same error as an
  // unknown one. The integer test keeps get from throwing a JSON type error, which the route would
  // not turn into a 400.
  FakeSheetTab& tab_by_id(FakeSpreadsheet& sheet, const json& id) {
    for (auto& tab : sheet.tabs) {
      if (id.is_number_integer() && tab.sheet_id == id.get<std::int64_t>()) return tab;
    }
    throw BadRequest("No grid with id: " + id.dump());
  }

  // Accepts "Tab!A1:B2", a bare tab title, or bare cells, which mean the first tab. For
  // "'It''s'!B2:C" the tab is It's, rows run from 1 to the tab's row count and columns from 1 to
  // 3, end exclusive.
  Span span_of(FakeSpreadsheet& sheet, std::string range) {
    Span span;
    std::string cells = range;
    // Splits at the last '!', since a title may hold one itself while the cell part does not.
    if (const auto bang = range.rfind('!'); bang != std::string::npos) {
      std::string title = range.substr(0, bang);
      if (title.size() >= 2 && title.front() == '\'' && title.back() == '\'') {
        // A quoted title doubles the quotes it holds.
        std::string quoted = title.substr(1, title.size() - 2);
        title.clear();
        for (std::size_t i = 0; i < quoted.size(); ++i) {
          title += quoted[i];
          // Keeps the first quote of a pair and skips the second.
          if (quoted[i] == '\'' && i + 1 < quoted.size() && quoted[i + 1] == '\'') ++i;
        }
      }
      span.tab = tab_named(sheet, title);
      cells = range.substr(bang + 1);
    } else if ((span.tab = tab_named(sheet, range)) != nullptr) {
      // The range is a whole title, so the span covers the entire tab. Titles are tried before
      // cells: with a tab named "A1", the range "A1" means that tab.
      cells.clear();
    } else {
      span.tab = sheet.tabs.empty() ? nullptr : &sheet.tabs.front();
    }
    if (span.tab == nullptr) throw BadRequest("Unable to parse range: " + range);
    // The full grid is the default, returned as it stands when no cells are given.
    span.row1 = span.tab->rows;
    span.col1 = span.tab->cols;
    if (cells.empty()) return span;
    const auto colon = cells.find(':');
    std::optional<std::int64_t> r0, c0, r1, c1;
    if (!read_corner(cells.substr(0, colon), r0, c0)) throw BadRequest("Unable to parse range: " + range);
    // A single corner is both start and end. "B2" gives one cell, while "B" leaves both rows open
    // and so covers the whole column.
    if (colon == std::string::npos) {
      r1 = r0;
      c1 = c0;
    } else if (!read_corner(cells.substr(colon + 1), r1, c1)) {
      throw BadRequest("Unable to parse range: " + range);
    }
    span.row0 = r0.value_or(0);
    span.col0 = c0.value_or(0);
    // Corners are inclusive, so one is added to make the end exclusive. The end is not clipped to
    // the grid; a read beyond it just finds no cells.
    span.row1 = r1 ? *r1 + 1 : span.tab->rows;
    span.col1 = c1 ? *c1 + 1 : span.tab->cols;
    return span;
  }

  // A write moves the Drive file's time on, each to a time of its own.
  void touch(const std::string& id) {
    // A spreadsheet whose Drive file is gone still takes writes; only the time is skipped, and
    // `writes` does not move on.
    if (drive == nullptr || !drive->has_file(id)) return;
    FakeDriveFile file = drive->file(id);
    // The count becomes minutes and seconds: write number 75, counting from zero, gives 00:01:15.
    // Times are distinct and rising for the first 3600 writes, after which they start over.
    file.modified_time = fmt::format("2024-07-01T00:{:02}:{:02}.000Z", writes / 60 % 60, writes % 60);
    ++writes;
    drive->add_file(std::move(file));
  }

  // Map nodes stay where they are, so the pointer stays valid while other spreadsheets are added.
  FakeSpreadsheet* find(const std::string& id) {
    const auto it = spreadsheets.find(id);
    return it == spreadsheets.end() ? nullptr : &it->second;
  }

  // Applies one batchUpdate request and returns its reply, which is an empty object for every kind
  // but addSheet. It changes `sheet` step by step and may throw halfway, so the batch route passes
  // a copy.
  json apply(FakeSpreadsheet& sheet, const json& request) {
    if (request.contains("addSheet")) {
      const json properties = request["addSheet"].value("properties", json::object());
      FakeSheetTab tab;
      // The id is drawn before the checks. In a refused batch the counter goes back along with the
      // discarded copy.
      tab.sheet_id = sheet.next_sheet_id++;
      // The default title counts the tabs present: with two tabs it is "Sheet3". If that name is
      // taken, the request is refused like any other duplicate.
      tab.title = properties.value("title", "Sheet" + std::to_string(sheet.tabs.size() + 1));
      if (tab_named(sheet, tab.title) != nullptr) {
        throw BadRequest("A sheet with the name \"" + tab.title + "\" already exists.");
      }
      const json grid = properties.value("gridProperties", json::object());
      // A size that is not given keeps the default of FakeSheetTab.
      tab.rows = grid.value("rowCount", tab.rows);
      tab.cols = grid.value("columnCount", tab.cols);
      if (tab.rows < 1 || tab.cols < 1) throw BadRequest("Invalid grid size.");
      sheet.tabs.push_back(tab);
      return {{"addSheet", {{"properties", tab_properties(tab, sheet.tabs.size() - 1)}}}};
    }
    if (request.contains("deleteSheet")) {
      const json id = request["deleteSheet"].value("sheetId", json());
      // Looked up first, so an unknown id is reported as such even when only one tab is left.
      const FakeSheetTab& tab = tab_by_id(sheet, id);
      if (sheet.tabs.size() == 1) throw BadRequest("You can't remove all the sheets in a document.");
      // Matches by address, so exactly this tab goes. `tab` must not be used afterwards, as the
      // later tabs have moved down.
      std::erase_if(sheet.tabs, [&](const FakeSheetTab& t) { return &t == &tab; });
      return json::object();
    }
    if (request.contains("updateSheetProperties")) {
      const json& update = request["updateSheetProperties"];
      const json properties = update.value("properties", json::object());
      FakeSheetTab& tab = tab_by_id(sheet, properties.value("sheetId", json()));
      // The mask decides what changes, not the properties sent. A field that is named without a
      // value falls back to 0 or an empty title.
      for (const std::string& field : mask_parts(update.value("fields", ""))) {
        const json grid = properties.value("gridProperties", json::object());
        if (field == "title") {
          tab.title = properties.value("title", "");
        } else if (field == "gridProperties.frozenRowCount") {
          tab.frozen_rows = grid.value("frozenRowCount", 0);
        } else if (field == "gridProperties.frozenColumnCount") {
          tab.frozen_cols = grid.value("frozenColumnCount", 0);
        } else {
          // Fields earlier in the mask may already be applied at this point; the throw discards
          // them with the batch's copy.
          throw BadRequest("Unsupported field: " + field);
        }
      }
      return json::object();
    }
    // Insertion and deletion share their checks and differ only in the sign of the shift.
    for (const char* kind : {"insertDimension", "deleteDimension"}) {
      if (!request.contains(kind)) continue;
      const json range = request[kind].value("range", json::object());
      FakeSheetTab& tab = tab_by_id(sheet, range.value("sheetId", json()));
      const bool rows = range.value("dimension", "") == "ROWS";
      if (!rows && range.value("dimension", "") != "COLUMNS") throw BadRequest("Invalid dimension.");
      const std::int64_t start = range.value("startIndex", std::int64_t{0});
      const std::int64_t end = range.value("endIndex", std::int64_t{0});
      // A reference, so the size change below lands in the tab itself.
      std::int64_t& size = rows ? tab.rows : tab.cols;
      const bool insert = std::string(kind) == "insertDimension";
      // An insertion may start at `size`, which appends after the last row or column. A deletion
      // has to lie wholly inside the grid.
      if (start < 0 || end <= start || start > size || (!insert && end > size)) {
        throw BadRequest("Invalid dimension range.");
      }
      const std::int64_t count = end - start;
      // Values and formats are separate maps under the same cell keys and must shift together, or
      // formats would end up on other cells.
      shift_cells(tab.values, rows, start, end, insert ? count : -count);
      shift_cells(tab.formats, rows, start, end, insert ? count : -count);
      size += insert ? count : -count;
      return json::object();
    }
    if (request.contains("repeatCell")) {
      const json& repeat = request["repeatCell"];
      const json range = repeat.value("range", json::object());
      FakeSheetTab& tab = tab_by_id(sheet, range.value("sheetId", json()));
      const json given = repeat.value("cell", json::object()).value("userEnteredFormat", json::object());
      // Indexes are zero-based and end exclusive: rows 0 to 1 cover only the first row.
      for (std::int64_t r = range.value("startRowIndex", 0); r < range.value("endRowIndex", 0); ++r) {
        for (std::int64_t c = range.value("startColumnIndex", 0); c < range.value("endColumnIndex", 0); ++c) {
          json& format = tab.formats[{r, c}];
          // operator[] has just inserted a null for a cell without a format. It must become an
          // object first, because clearing a field erases from it and that throws on null.
          if (format.is_null()) format = json::object();
          apply_masked(format, given, repeat.value("fields", ""));
        }
      }
      return json::object();
    }
    if (request.contains("updateDimensionProperties")) {
      const json& update = request["updateDimensionProperties"];
      const json range = update.value("range", json::object());
      FakeSheetTab& tab = tab_by_id(sheet, range.value("sheetId", json()));
      const std::int64_t width = update.value("properties", json::object()).value("pixelSize", std::int64_t{0});
      for (std::int64_t c = range.value("startIndex", 0); c < range.value("endIndex", 0); ++c) tab.column_widths[c] = width;
      return json::object();
    }
    if (request.contains("mergeCells")) {
      const json& merge = request["mergeCells"];
      // The whole request is kept, range included, as unmergeCells looks it up by that range. The
      // tab lookup fails without a range holding a sheetId, so each merge stored here has one.
      tab_by_id(sheet, merge.value("range", json::object()).value("sheetId", json())).merges.push_back(merge);
      return json::object();
    }
    if (request.contains("unmergeCells")) {
      const json range = request["unmergeCells"].value("range", json::object());
      FakeSheetTab& tab = tab_by_id(sheet, range.value("sheetId", json()));
      // Removes merges whose range is equal as JSON; one that merely overlaps stays.
      std::erase_if(tab.merges, [&](const json& merge) { return merge["range"] == range; });
      return json::object();
    }
    throw BadRequest("Invalid request: " + request.dump());
  }
};

SheetsFake::SheetsFake(RestFake& rest, DriveFake& drive, TokenCheck check)
    : rest_(rest), state_(std::make_shared<State>()) {
  state_->check = std::move(check);
  state_->drive = &drive;
  // The routes hold a weak reference, so those left in the RestFake after this object is gone
  // answer 503.
  const std::weak_ptr<State> weak = state_;
  // Wraps each handler with the steps they share: token check, lock, lookup of the spreadsheet and
  // translation of BadRequest. Handlers can thus use `sheet` unchecked on {id} routes and throw to
  // refuse a request.
  const auto guarded = [weak](auto handler) {
    return [weak, handler](const RestRequest& request) -> RestReply {
      const auto state = weak.lock();
      if (!state) return RestReply::google_error(503, "The fake is gone.");
      const std::string authorization = request.header("authorization");
      const std::string token = authorization.starts_with("Bearer ") ? authorization.substr(7) : std::string();
      if (token.empty() || (state->check && !state->check(token))) {
        return RestReply::google_error(401, "Request had invalid authentication credentials.", "authError");
      }
      // Taken after the token check, so the check may itself use this fake. It is held until the
      // handler returns, which makes each request atomic.
      std::lock_guard lock(state->mutex);
      FakeSpreadsheet* sheet = nullptr;
      if (request.params.contains("id")) {
        sheet = state->find(request.params.at("id"));
        if (sheet == nullptr) return RestReply::google_error(404, "Requested entity was not found.", "NOT_FOUND");
      }
      try {
        return handler(*state, sheet, request);
      } catch (const BadRequest& error) {
        return RestReply::google_error(400, error.what(), "INVALID_ARGUMENT");
      }
    };
  };

  rest_.route("POST", "/v4/spreadsheets", guarded([](State& state, FakeSpreadsheet*, const RestRequest& request) {
                const json body = request.json();
                FakeSpreadsheet sheet;
                sheet.id = "ss-" + std::to_string(++state.created);
                sheet.title = body.value("properties", json::object()).value("title", "Untitled spreadsheet");
                for (const json& tab : body.value("sheets", json::array())) {
                  FakeSheetTab made;
                  // The first tab gets id 0 without using the counter; later ones draw from it, as
                  // addSheet does.
                  made.sheet_id = sheet.tabs.empty() ? 0 : sheet.next_sheet_id++;
                  made.title = tab.value("properties", json::object()).value("title", "");
                  sheet.tabs.push_back(made);
                }
                if (sheet.tabs.empty()) sheet.tabs.push_back(FakeSheetTab{.sheet_id = 0, .title = "Sheet1"});
                // Stored as a copy, since `sheet` is still read for the Drive file and the reply.
                state.spreadsheets[sheet.id] = sheet;
                state.drive->add_file({.id = sheet.id,
                                       .name = sheet.title,
                                       .mime_type = "application/vnd.google-apps.spreadsheet",
                                       .parents = {"root"},
                                       .owners = {"me@example.com"}});
                return RestReply::json({{"spreadsheetId", sheet.id},
                                        {"properties", {{"title", sheet.title}}},
                                        {"spreadsheetUrl", "https://sheets.example/" + sheet.id}});
              }));
  rest_.route("GET", "/v4/spreadsheets/{id}", guarded([](State& state, FakeSpreadsheet* sheet, const RestRequest& request) {
                // Without ranges the answer lists the tabs and their properties; with ranges it
                // holds cell formats only, never values.
                if (!request.query.contains("ranges")) {
                  json tabs = json::array();
                  for (std::size_t i = 0; i < sheet->tabs.size(); ++i) {
                    tabs.push_back({{"properties", tab_properties(sheet->tabs[i], i)}});
                  }
                  return RestReply::json({{"spreadsheetId", sheet->id}, {"sheets", tabs}});
                }
                const Span span = state.span_of(*sheet, request.query.at("ranges"));
                // Cells without a format come back as null, so read_rows trims them at the ends
                // just as it does empty values.
                json rows = read_rows(span, [&](const Cell& cell) {
                  const auto it = span.tab->formats.find(cell);
                  return it == span.tab->formats.end() ? json() : it->second;
                });
                json row_data = json::array();
                for (const json& row : rows) {
                  json cells = json::array();
                  for (const json& format : row) {
                    // read_rows fills gaps with "", which is not an object and so becomes a plain
                    // {}. With a format on B1 only, the row is {} followed by B1's format.
                    cells.push_back(format.is_object() && !format.empty() ? json{{"userEnteredFormat", format}}
                                                                          : json::object());
                  }
                  row_data.push_back({{"values", cells}});
                }
                // rowData starts at the span's corner, not at A1, so startRow and startColumn are
                // needed to place it.
                return RestReply::json(
                    {{"sheets", json::array({{{"data", json::array({{{"startRow", span.row0},
                                                                     {"startColumn", span.col0},
                                                                     {"rowData", row_data}}})}}})}});
              }));
  rest_.route("GET", "/v4/spreadsheets/{id}/values/{range}",
              guarded([](State& state, FakeSpreadsheet* sheet, const RestRequest& request) {
                const std::string option = request.query.contains("valueRenderOption")
                                               ? request.query.at("valueRenderOption")
                                               : "FORMATTED_VALUE";
                if (option != "FORMATTED_VALUE" && option != "UNFORMATTED_VALUE" && option != "FORMULA") {
                  throw BadRequest("Invalid valueRenderOption: " + option);
                }
                const Span span = state.span_of(*sheet, request.params.at("range"));
                json rows = read_rows(span, [&](const Cell& cell) {
                  const auto it = span.tab->values.find(cell);
                  return it == span.tab->values.end() ? json() : shown(it->second, option);
                });
                // The range is echoed as it was asked for, not in a normalised form.
                json answer{{"range", request.params.at("range")}, {"majorDimension", "ROWS"}};
                // The key is left out when the range holds nothing.
                if (!rows.empty()) answer["values"] = rows;
                return RestReply::json(answer);
              }));
  rest_.route("PUT", "/v4/spreadsheets/{id}/values/{range}",
              guarded([](State& state, FakeSpreadsheet* sheet, const RestRequest& request) {
                const std::string option =
                    request.query.contains("valueInputOption") ? request.query.at("valueInputOption") : "";
                // Both options are stored alike below: values go in as sent, and a string starting
                // with "=" counts as a formula when read.
                if (option != "USER_ENTERED" && option != "RAW") throw BadRequest("valueInputOption is required.");
                const json body = request.json();
                if (!body.is_object() || !body.value("values", json()).is_array()) throw BadRequest("values required.");
                // Only the span's tab and start corner are used. How far the write reaches follows
                // from the rows in the body.
                const Span span = state.span_of(*sheet, request.params.at("range"));
                std::int64_t cells = 0;
                std::int64_t width = 0;
                std::int64_t r = span.row0;
                for (const json& row : body["values"]) {
                  std::int64_t c = span.col0;
                  for (const json& value : row) {
                    if (value.is_string() && value.get_ref<const std::string&>().empty()) {
                      // An empty string clears the cell. Erasing it, rather than storing "", lets
                      // reads trim it as empty.
                      span.tab->values.erase(Cell{r, c});
                    } else {
                      span.tab->values[{r, c}] = value;
                    }
                    ++c;
                    // Cleared cells count as updated too.
                    ++cells;
                  }
                  // Rows may differ in length; the widest one sets the reported range.
                  width = std::max(width, c - span.col0);
                  ++r;
                }
                state.touch(sheet->id);
                // `r` is one past the last zero-based row, which is the same number as the last
                // row counted from one. Two rows of three values at B2 give "B2:D3" after the tab
                // title. The max calls make an empty body report the start cell alone.
                const std::string updated = fmt::format("{}!{}{}:{}{}", span.tab->title, column_name(span.col0),
                                                        span.row0 + 1, column_name(span.col0 + std::max<std::int64_t>(width, 1) - 1),
                                                        std::max(r, span.row0 + 1));
                return RestReply::json({{"spreadsheetId", sheet->id},
                                        {"updatedRange", updated},
                                        {"updatedCells", cells}});
              }));
  rest_.route("POST", "/v4/spreadsheets/{id}:batchUpdate",
              guarded([](State& state, FakeSpreadsheet* sheet, const RestRequest& request) {
                const json body = request.json();
                const json requests = body.is_object() ? body.value("requests", json::array()) : json::array();
                if (!requests.is_array() || requests.empty()) throw BadRequest("Must specify at least one request.");
                // Every request runs on the copy. A throw from apply skips the assignment back, so
                // neither the spreadsheet nor its Drive time changes.
                FakeSpreadsheet copy = *sheet;
                json replies = json::array();
                // Requests run in order on the same copy, so a later one sees what earlier ones
                // did. Replies keep that order, one for each request.
                for (const json& one : requests) replies.push_back(state.apply(copy, one));
                *sheet = std::move(copy);
                state.touch(sheet->id);
                return RestReply::json({{"spreadsheetId", sheet->id}, {"replies", replies}});
              }));
}

SheetsFake::~SheetsFake() = default;

void SheetsFake::add_spreadsheet(const std::string& id, const std::string& title, std::vector<std::string> tab_titles,
                                 std::vector<std::string> owners) {
  std::lock_guard lock(state_->mutex);
  FakeSpreadsheet sheet{.id = id, .title = title};
  // A spreadsheet has at least one tab, which span_of needs to resolve a range without a title.
  if (tab_titles.empty()) tab_titles.emplace_back("Sheet1");
  for (const auto& tab : tab_titles) {
    // Ids follow the order of the titles from 0. Three tabs get 0, 1 and 2, and the counter below
    // then starts at 3.
    sheet.tabs.push_back(FakeSheetTab{.sheet_id = static_cast<std::int64_t>(sheet.tabs.size()), .title = tab});
  }
  sheet.next_sheet_id = static_cast<std::int64_t>(sheet.tabs.size());
  // An id that is already there is replaced along with its cells.
  state_->spreadsheets[id] = std::move(sheet);
  state_->drive->add_file({.id = id,
                           .name = title,
                           .mime_type = "application/vnd.google-apps.spreadsheet",
                           .parents = {"root"},
                           .owners = std::move(owners)});
}

// Seeds cells from A1 on without calling touch, so the Drive time stays as it was. Cells outside
// the given rows keep their values. An unknown spreadsheet or tab throws std::out_of_range.
void SheetsFake::set_values(const std::string& id, const std::string& tab_title, const json& rows) {
  std::lock_guard lock(state_->mutex);
  FakeSheetTab* tab = state_->tab_named(state_->spreadsheets.at(id), tab_title);
  if (tab == nullptr) throw std::out_of_range("no tab " + tab_title);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t c = 0; c < rows[r].size(); ++c) {
      tab->values[{static_cast<std::int64_t>(r), static_cast<std::int64_t>(c)}] = rows[r][c];
    }
  }
  // Grows the tab to hold the seeded rows, since a range without cells reads only up to the row
  // count. It does not shrink a larger tab.
  tab->rows = std::max<std::int64_t>(tab->rows, static_cast<std::int64_t>(rows.size()));
}

// Row and column are zero-based. The format replaces the cell's old one whole, unlike repeatCell,
// which merges by mask.
void SheetsFake::set_format(const std::string& id, const std::string& tab_title, std::int64_t row,
                            std::int64_t column, json user_entered_format) {
  std::lock_guard lock(state_->mutex);
  FakeSheetTab* tab = state_->tab_named(state_->spreadsheets.at(id), tab_title);
  if (tab == nullptr) throw std::out_of_range("no tab " + tab_title);
  tab->formats[{row, column}] = std::move(user_entered_format);
}

void SheetsFake::load_fixture(const json& section) {
  if (!section.is_object()) return;
  for (const json& entry : section.value("spreadsheets", json::array())) {
    const std::string id = entry.at("id").get<std::string>();
    std::vector<std::string> titles;
    for (const json& tab : entry.value("tabs", json::array())) titles.push_back(tab.value("title", std::string()));
    // Has to come before set_values, which throws when the spreadsheet or tab does not exist. Both
    // take the lock themselves, so it must not be held here.
    add_spreadsheet(id, entry.value("name", std::string()), titles,
                    entry.value("owners", std::vector<std::string>{"me@example.com"}));
    for (const json& tab : entry.value("tabs", json::array())) {
      if (tab.contains("values")) set_values(id, tab.value("title", std::string()), tab.at("values"));
    }
  }
}

// Returns a copy made under the lock, so it does not follow later writes. An unknown id throws
// std::out_of_range.
FakeSpreadsheet SheetsFake::spreadsheet(const std::string& id) const {
  std::lock_guard lock(state_->mutex);
  return state_->spreadsheets.at(id);
}

json SheetsFake::values(const std::string& id, const std::string& tab_title) const {
  std::lock_guard lock(state_->mutex);
  FakeSpreadsheet& sheet = state_->spreadsheets.at(id);
  // The title goes through the range parser, so the result is the whole tab, cut after its last
  // filled row and cell.
  const Span span = state_->span_of(sheet, tab_title);
  return read_rows(span, [&](const Cell& cell) {
    const auto it = span.tab->values.find(cell);
    // Gives stored values untouched: formulas come back as their text and numbers stay numbers,
    // unlike the formatted read of the values route.
    return it == span.tab->values.end() ? json() : it->second;
  });
}

}  // namespace corvane::fakes
