// Sheets v4 on a RestFake beside a DriveFake: spreadsheets.create (the new
// spreadsheet also becomes a Drive file in the root folder), get (tab
// properties, or the cell formats of a range), values.get and values.update,
// and batchUpdate with addSheet, deleteSheet, updateSheetProperties, insertDimension,
// deleteDimension, repeatCell, updateDimensionProperties, mergeCells and
// unmergeCells, applied all or nothing as the service does. A write moves
// the Drive file's modification time on. Cells starting "=" are formulas:
// the fake computes nothing, so they read back as "(computed)" unless the
// FORMULA render option is asked for.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fakes/drive_fake.hpp"
#include "fakes/rest_fake.hpp"

namespace corvane::fakes {

struct FakeSheetTab {
  std::int64_t sheet_id = 0;
  std::string title{};
  std::int64_t rows = 1000;
  std::int64_t cols = 26;
  bool hidden = false;
  std::int64_t frozen_rows = 0;
  std::int64_t frozen_cols = 0;
  // (row, column) -> the value as entered, and the cell's userEnteredFormat.
  std::map<std::pair<std::int64_t, std::int64_t>, nlohmann::json> values{};
  std::map<std::pair<std::int64_t, std::int64_t>, nlohmann::json> formats{};
  std::vector<nlohmann::json> merges{};  // {range, mergeType}
  std::map<std::int64_t, std::int64_t> column_widths{};
};

struct FakeSpreadsheet {
  std::string id{};
  std::string title{};
  std::vector<FakeSheetTab> tabs{};
  std::int64_t next_sheet_id = 1;
};

class SheetsFake {
 public:
  using TokenCheck = std::function<bool(const std::string& access_token)>;

  // Adds the routes to `rest`; both fakes must outlive this one.
  SheetsFake(RestFake& rest, DriveFake& drive, TokenCheck check = {});
  ~SheetsFake();
  SheetsFake(const SheetsFake&) = delete;
  SheetsFake& operator=(const SheetsFake&) = delete;

  // A spreadsheet with these tabs (sheet ids 0, 1, ...; none: one "Sheet1"),
  // and its Drive file owned by `owners`.
  void add_spreadsheet(const std::string& id, const std::string& title, std::vector<std::string> tab_titles = {},
                       std::vector<std::string> owners = {"me@example.com"});
  // Rows of values from the top-left cell of a tab.
  void set_values(const std::string& id, const std::string& tab_title, const nlohmann::json& rows);
  void set_format(const std::string& id, const std::string& tab_title, std::int64_t row, std::int64_t column,
                  nlohmann::json user_entered_format);
  // Seeds {"spreadsheets": [{id, name, owners, tabs: [{title, values}]}]}.
  void load_fixture(const nlohmann::json& section);

  // The stored state (throws std::out_of_range when unknown).
  FakeSpreadsheet spreadsheet(const std::string& id) const;
  // All values of a tab as rows, trailing empties dropped.
  nlohmann::json values(const std::string& id, const std::string& tab_title) const;

 private:
  struct State;
  RestFake& rest_;
  std::shared_ptr<State> state_;
};

}  // namespace corvane::fakes
