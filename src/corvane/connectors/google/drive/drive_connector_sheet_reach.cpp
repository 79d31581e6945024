// Reading a spreadsheet's formulas before a range write's card. Every tab
// is read with its formulas as written, so a formula that fetches with the
// cells the write fills is named on the card; a spreadsheet past the read's
// bounds, or one the service would not hand over, is named as unread, and
// neither a rule nor a grace window admits such a write.
#include "corvane/connectors/google/drive/drive_connector.hpp"

#include "corvane/connectors/google/drive/sheets_fetch_readers.hpp"
#include "corvane/connectors/google/drive/sheets_requests.hpp"
#include "corvane/logging/logging.hpp"

namespace corvane::connectors {

namespace {

// Cells of all tabs' grids read at most, and tabs: the read holds them
// all at once while the card is built.
constexpr std::int64_t MAX_READ_CELLS = 500'000;
constexpr std::size_t MAX_READ_TABS = 50;

}  // namespace

std::vector<policy::OutwardEffect> DriveConnector::existing_formula_fetches(const std::string& spreadsheet_id,
                                                                            const std::string& filled) {
  std::vector<SheetTab> tabs;
  try {
    tabs = client_->list_sheets(spreadsheet_id);
  } catch (const DriveClientError& e) {
    get_logger("corvane.connectors.drive")->warn("Sheets write: the tabs of {} were not listed: {}", spreadsheet_id, e.what());
    return {sheets::unread_formulas_effect("its tabs could not be listed")};
  }
  if (tabs.size() > MAX_READ_TABS) {
    return {sheets::unread_formulas_effect("it has more than " + std::to_string(MAX_READ_TABS) + " tabs")};
  }
  std::int64_t cells = 0;
  for (const SheetTab& tab : tabs) {
    if (!tab.row_count || !tab.column_count || *tab.row_count < 0 || *tab.column_count < 0) {
      return {sheets::unread_formulas_effect("the service did not say how large the tab \"" + tab.title + "\" is")};
    }
    // Checked before the product: the counts are the service's to give.
    if (*tab.row_count > MAX_READ_CELLS || *tab.column_count > MAX_READ_CELLS ||
        (cells += *tab.row_count * *tab.column_count) > MAX_READ_CELLS) {
      return {sheets::unread_formulas_effect("its tabs hold more than " + with_thousands(MAX_READ_CELLS) +
                                             " cells")};
    }
  }
  std::vector<sheets::TabFormulas> read;
  for (const SheetTab& tab : tabs) {
    if (*tab.row_count == 0 || *tab.column_count == 0) continue;
    const std::string range = sheets::sheet_prefix(tab.title) + "A1:" + sheets::column_letters(*tab.column_count - 1) +
                              std::to_string(*tab.row_count);
    try {
      read.push_back({tab.title, client_->get_sheet_values(spreadsheet_id, range, "FORMULA")});
    } catch (const DriveClientError& e) {
      get_logger("corvane.connectors.drive")->warn("Sheets write: the formulas of {} were not read: {}", spreadsheet_id, e.what());
      return {sheets::unread_formulas_effect("the tab \"" + tab.title + "\" could not be read")};
    }
  }
  return sheets::fetches_reading_written(read, filled);
}

}  // namespace corvane::connectors
