// DriveClient's Sheets v4 operations: create a spreadsheet (then move it
// into a folder), list its tabs, read values and cell formats, write values,
// and the batchUpdate writes that add, rename and restructure tabs or format
// a range. Each is one service request; every failure below an operation
// leaves as DriveClientError naming it, and nothing is retried.
#include "corvane/connectors/google/drive/drive_client.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "corvane/connectors/google/drive/drive_client_internal.hpp"
#include "corvane/connectors/google/common/google_auth.hpp"
#include "corvane/connectors/service_answer.hpp"
#include "corvane/text/unicode_text.hpp"

namespace corvane::connectors {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view SPREADSHEETS_PATH = "/v4/spreadsheets";
// Field mask for get_sheet_formatting. Sheets sends back just the fields named here, so a format
// property left out of the mask is absent from the answer and can't reach the summary. Extend it
// together with sheets::cell_format_summary.
constexpr std::string_view FORMAT_FIELDS =
    "sheets.data.rowData.values.userEnteredFormat(textFormat(bold,italic,foregroundColor),backgroundColor,"
    "numberFormat,horizontalAlignment,verticalAlignment,wrapStrategy)";

// Callers build this path inside the lambda they give to drive::wrapped, so a refused id raised as
// InvalidValueError passes through with its own text instead of gaining the operation's prefix.
std::string spreadsheet_path(const std::string& spreadsheet_id) {
  return fmt::format("{}/{}", SPREADSHEETS_PATH, GoogleApi::id_segment(spreadsheet_id));
}

// The range is part of the path here and goes through id_segment like the id. get_sheet_formatting
// differs: it sends its range as a query parameter.
std::string values_path(const std::string& spreadsheet_id, const std::string& range) {
  return spreadsheet_path(spreadsheet_id) + "/values/" + GoogleApi::id_segment(range);
}

// Used for names and titles, where "   " must count as missing. The id checks use plain empty()
// instead.
bool blank(const std::string& text) { return trim_unicode_space(text).empty(); }

// Looks up `key` without throwing: a missing key, or an `object` that isn't a JSON object, gives a
// shared static null. Calls can therefore be nested, as a null parent just yields null again. A
// found value is returned by reference into `object`, which must outlive it.
const json& child(const json& object, const char* key) {
  static const json none;
  if (!object.is_object()) return none;
  const auto it = object.find(key);
  return it == object.end() ? none : *it;
}

// An empty string counts as missing, so the fallback replaces it just as it replaces a null or a
// number.
std::string text_or(const json& value, std::string fallback) {
  return value.is_string() && !value.get_ref<const std::string&>().empty() ? value.get<std::string>()
                                                                           : std::move(fallback);
}

// A number held as floating point, such as 3.0, gives nullopt, as does null or text; nothing is
// rounded or converted.
std::optional<std::int64_t> integer_of(const json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// Returns a copy, never a reference into `value`, so the result can be kept or looped over by
// itself. Anything but a list reads as an empty one.
json array_or_empty(const json& value) { return value.is_array() ? value : json::array(); }

// Shared checks of insert_dimensions and delete_dimensions, run before any request is sent.
// `operation` only words the errors. The dimension must match exactly, so "rows" is refused. A
// count of 0 would give a range whose end equals its start.
void check_dimension_call(const char* operation, const std::string& spreadsheet_id, const std::string& dimension,
                          std::int64_t count) {
  const std::string name(operation);
  if (spreadsheet_id.empty()) throw DriveClientError(name + " requires a non-empty spreadsheet_id");
  if (dimension != "ROWS" && dimension != "COLUMNS") {
    throw DriveClientError(name + ": dimension must be 'ROWS' or 'COLUMNS', got '" + dimension + "'");
  }
  if (count < 1) throw DriveClientError(name + " requires count >= 1");
}

// Sheets counts from 0 and leaves the end index out: start_index 2 with count 3 gives endIndex 5,
// which covers indexes 2, 3 and 4, shown to users as rows 3 to 5.
json dimension_range(std::int64_t sheet_id, const std::string& dimension, std::int64_t start_index,
                     std::int64_t count) {
  return {{"sheetId", sheet_id}, {"dimension", dimension}, {"startIndex", start_index},
          {"endIndex", start_index + count}};
}

}  // namespace

// Common path of the tab and format writes. `requests` must already be a JSON list, even for one
// request. Sheets applies a batch as a whole, so one invalid request leaves the others unapplied
// too. The full answer is returned; add_sheet is the caller that reads it.
json DriveClient::sheets_batch_update(const std::string& spreadsheet_id, const json& requests,
                                      const std::string& failure_prefix) {
  auto& api = sheets_api();
  return drive::wrapped(failure_prefix, [&] {
    return api.post(spreadsheet_path(spreadsheet_id) + ":batchUpdate", json{{"requests", requests}});
  });
}

CreatedSpreadsheet DriveClient::create_spreadsheet(const std::string& name, const std::vector<std::string>& sheet_titles,
                                                   const std::string& parent_folder_id) {
  if (blank(name)) throw DriveClientError("create_spreadsheet requires a non-empty name");
  json body{{"properties", {{"title", name}}}};
  // With no titles the "sheets" key is left out altogether and Sheets creates its own default tab.
  // Titles "A" and "B" become two entries, each of the form {"properties": {"title": ...}}, in the
  // given order.
  if (!sheet_titles.empty()) {
    json tabs = json::array();
    for (const auto& title : sheet_titles) tabs.push_back({{"properties", {{"title", title}}}});
    body["sheets"] = std::move(tabs);
  }
  auto& api = sheets_api();
  const json created = drive::wrapped("create_spreadsheet(" + name + ") failed: ", [&] {
    return api.post(SPREADSHEETS_PATH, body, {{"fields", "spreadsheetId,properties.title,spreadsheetUrl"}});
  });
  // The name falls back to the one requested when the answer lacks a title; the id and link have
  // no such substitute and become empty strings.
  CreatedSpreadsheet result{.id = text_or(child(created, "spreadsheetId"), ""),
                            .name = text_or(child(child(created, "properties"), "title"), name),
                            .web_view_link = text_or(child(created, "spreadsheetUrl"), "")};
  // The Sheets API has no parent: created in the root folder, then moved.
  // A failed move leaves it there and fails the call with the move's error.
  if (!parent_folder_id.empty()) move_file(result.id, parent_folder_id);
  // Reached only after the move, if one was asked for, has succeeded. The count is of titles
  // requested, so 0 is logged when Sheets chose the default tab.
  drive::drive_logger()->info("create_spreadsheet {}: {} tab(s) requested", result.id, sheet_titles.size());
  return result;
}

// Strict about structure, lenient about details: the tab list and each tab's properties go through
// ServiceAnswer, while a single missing field leaves an empty optional, an empty title or false.
std::vector<SheetTab> DriveClient::list_sheets(const std::string& spreadsheet_id) {
  if (spreadsheet_id.empty()) throw DriveClientError("list_sheets requires a non-empty spreadsheet_id");
  auto& api = sheets_api();
  const json answer = drive::wrapped("list_sheets(" + spreadsheet_id + ") failed: ", [&] {
    return api.get(spreadsheet_path(spreadsheet_id), {{"fields", "sheets.properties"}});
  });
  std::vector<SheetTab> tabs;
  // A spreadsheet always has a tab, and each tab its properties.
  const ServiceAnswer reader("Sheets");
  for (const json& sheet : reader.list(answer, "sheets", WhenAbsent::Refuse)) {
    const json& properties = reader.object(sheet, "properties");
    // A tab that holds a chart rather than cells has no gridProperties. `grid` is then null, the
    // lookups in it give null too, and both counts end up as nullopt rather than 0.
    const json& grid = child(properties, "gridProperties");
    const json& hidden = child(properties, "hidden");
    tabs.push_back(SheetTab{.sheet_id = integer_of(child(properties, "sheetId")),
                            .title = text_or(child(properties, "title"), ""),
                            .index = integer_of(child(properties, "index")),
                            .row_count = integer_of(child(grid, "rowCount")),
                            .column_count = integer_of(child(grid, "columnCount")),
                            .hidden = hidden.is_boolean() && hidden.get<bool>()});
  }
  drive::drive_logger()->info("list_sheets {}: {} tab(s)", spreadsheet_id, tabs.size());
  return tabs;
}

json DriveClient::get_sheet_values(const std::string& spreadsheet_id, const std::string& range_a1,
                                   const std::string& value_render_option) {
  if (spreadsheet_id.empty() || range_a1.empty()) {
    throw DriveClientError("get_sheet_values requires spreadsheet_id and range");
  }
  // Settled before the request and outside drive::wrapped, so an error raised for the option would
  // not carry the "failed" prefix.
  const std::string option = sheets::normalise_render_option(value_render_option);
  auto& api = sheets_api();
  const json answer = drive::wrapped("get_sheet_values(" + spreadsheet_id + ", " + range_a1 + ") failed: ", [&] {
    return api.get(values_path(spreadsheet_id, range_a1), {{"valueRenderOption", option}});
  });
  // Sheets leaves "values" out for a range with nothing in it; when there,
  // it is a list of rows, each a list of cells.
  const ServiceAnswer reader("Sheets");
  // Rows may differ in length, because Sheets drops trailing empty cells and rows. Reading A1:C2
  // with only A1 filled gives one row of one cell; callers must not expect the shape of the range.
  const json& values = reader.list(reader.object(answer), "values", WhenAbsent::Empty, ListOf::Lists);
  // Copied so that the result outlives `answer`. Keep the `=`: brace initialisation of a json
  // value from another can wrap it in an extra list.
  json rows = values;
  drive::drive_logger()->info("get_sheet_values {} {}: {} row(s)", spreadsheet_id, range_a1, rows.size());
  return rows;
}

// Returns a list of rows, each a list of cell summaries, in the order Sheets sent them. Unlike
// get_sheet_values it doesn't refuse an oddly shaped answer: a missing level reads as an empty
// list, and the grid comes out empty or shorter.
ordered_json DriveClient::get_sheet_formatting(const std::string& spreadsheet_id, const std::string& range_a1) {
  if (spreadsheet_id.empty() || range_a1.empty()) {
    throw DriveClientError("get_sheet_formatting requires spreadsheet_id and range");
  }
  auto& api = sheets_api();
  const json answer = drive::wrapped("get_sheet_formatting(" + spreadsheet_id + ", " + range_a1 + ") failed: ", [&] {
    return api.get(spreadsheet_path(spreadsheet_id), {{"ranges", range_a1}, {"fields", std::string(FORMAT_FIELDS)}});
  });
  // One range is requested, so its cells are in the first data block of the first sheet. The
  // empty() tests must come first, because indexing a const json list past its end is undefined.
  const json sheets = array_or_empty(child(answer, "sheets"));
  const json data = sheets.empty() ? json::array() : array_or_empty(child(sheets[0], "data"));
  const json row_data = data.empty() ? json::array() : array_or_empty(child(data[0], "rowData"));
  ordered_json grid = ordered_json::array();
  for (const json& row : row_data) {
    ordered_json cells = ordered_json::array();
    for (const json& cell : array_or_empty(child(row, "values"))) {
      // The local variable `sheets` doesn't get in the way here, since a name before `::` is
      // looked up among namespaces and types only. A cell without a format of its own passes null
      // to the summary.
      cells.push_back(sheets::cell_format_summary(child(cell, "userEnteredFormat")));
    }
    grid.push_back(std::move(cells));
  }
  drive::drive_logger()->info("get_sheet_formatting {} {}: {} row(s)", spreadsheet_id, range_a1, grid.size());
  return grid;
}

// The values and the input option are sent as given; the option isn't normalised as it is in
// get_sheet_values.
ordered_json DriveClient::write_sheet_values(const std::string& spreadsheet_id, const std::string& range_a1,
                                             const json& values, const std::string& value_input_option) {
  if (spreadsheet_id.empty() || range_a1.empty()) {
    throw DriveClientError("write_sheet_values requires spreadsheet_id and range");
  }
  auto& api = sheets_api();
  const json answer = drive::wrapped("write_sheet_values(" + spreadsheet_id + ", " + range_a1 + ") failed: ", [&] {
    return api.put(values_path(spreadsheet_id, range_a1), json{{"values", values}},
                   {{"valueInputOption", value_input_option}});
  });
  // A missing count becomes 0, so "updated_cells" always holds an integer and the log line below
  // can read it back as one.
  const json& cells = child(answer, "updatedCells");
  ordered_json result{{"spreadsheet_id", spreadsheet_id},
                      {"updated_range", text_or(child(answer, "updatedRange"), range_a1)},
                      {"updated_cells", cells.is_number_integer() ? cells.get<std::int64_t>() : 0}};
  drive::drive_logger()->info("write_sheet_values {} {}: {} cell(s) updated", spreadsheet_id, range_a1,
                              result["updated_cells"].get<std::int64_t>());
  return result;
}

// Sizes below 1 are raised to 1 rather than refused: rows 0 and cols 26 ask for a grid of 1 by 26.
ordered_json DriveClient::add_sheet(const std::string& spreadsheet_id, const std::string& title, std::int64_t rows,
                                    std::int64_t cols) {
  if (spreadsheet_id.empty() || blank(title)) {
    throw DriveClientError("add_sheet requires spreadsheet_id and a non-empty title");
  }
  const json request{{"addSheet",
                      {{"properties",
                        {{"title", title},
                         {"gridProperties",
                          {{"rowCount", std::max<std::int64_t>(1, rows)},
                           {"columnCount", std::max<std::int64_t>(1, cols)}}}}}}}};
  const json answer = sheets_batch_update(spreadsheet_id, json::array({request}),
                                          "add_sheet(" + spreadsheet_id + ", " + title + ") failed: ");
  const json replies = array_or_empty(child(answer, "replies"));
  // Replies come in the order of the requests, and one was sent, so the first is its reply. In the
  // empty case child() returns its static null, not a reference into the temporary json(), so
  // `properties` stays valid.
  const json& properties = replies.empty() ? child(json(), "") : child(child(replies[0], "addSheet"), "properties");
  // A missing number becomes null and not 0, because 0 is a real index and a real tab id.
  const auto number = [](const json& value) { return value.is_number_integer() ? ordered_json(value) : ordered_json(); };
  ordered_json result{{"sheet_id", number(child(properties, "sheetId"))},
                      {"title", text_or(child(properties, "title"), title)},
                      {"index", number(child(properties, "index"))}};
  drive::drive_logger()->info("add_sheet {}: added tab {}", spreadsheet_id, result["sheet_id"].dump());
  return result;
}

ordered_json DriveClient::rename_sheet(const std::string& spreadsheet_id, std::int64_t sheet_id,
                                       const std::string& new_title) {
  if (spreadsheet_id.empty() || blank(new_title)) {
    throw DriveClientError("rename_sheet requires spreadsheet_id and a non-empty new_title");
  }
  // sheetId picks the tab, and the "title" mask limits the update to that property. A wider mask
  // would reset the tab's other properties, which aren't given here.
  const json request{{"updateSheetProperties",
                      {{"properties", {{"sheetId", sheet_id}, {"title", new_title}}}, {"fields", "title"}}}};
  sheets_batch_update(spreadsheet_id, json::array({request}),
                      "rename_sheet(" + spreadsheet_id + ", " + std::to_string(sheet_id) + ") failed: ");
  drive::drive_logger()->info("rename_sheet {}: renamed tab {}", spreadsheet_id, sheet_id);
  // Echoes the arguments, not the service's reply. It is reached only when the batch call didn't
  // throw.
  return {{"spreadsheet_id", spreadsheet_id}, {"sheet_id", sheet_id}, {"title", new_title}};
}

ordered_json DriveClient::insert_dimensions(const std::string& spreadsheet_id, std::int64_t sheet_id,
                                            const std::string& dimension, std::int64_t start_index,
                                            std::int64_t count, bool inherit_from_before) {
  check_dimension_call("insert_dimensions", spreadsheet_id, dimension, count);
  // Inserting 2 rows at start_index 5 sends the range 5 to 7, and the row that was at index 5
  // moves to 7. inheritFromBefore copies the format of the line before the range, so Sheets
  // doesn't accept it as true at start_index 0.
  const json request{{"insertDimension",
                      {{"range", dimension_range(sheet_id, dimension, start_index, count)},
                       {"inheritFromBefore", inherit_from_before}}}};
  sheets_batch_update(spreadsheet_id, json::array({request}),
                      "insert_dimensions(" + spreadsheet_id + ", " + std::to_string(sheet_id) + ") failed: ");
  drive::drive_logger()->info("insert_dimensions {}: {} {} inserted in tab {}", spreadsheet_id, count, dimension,
                              sheet_id);
  return {{"spreadsheet_id", spreadsheet_id}, {"sheet_id", sheet_id}, {"dimension", dimension}, {"inserted", count}};
}

ordered_json DriveClient::delete_dimensions(const std::string& spreadsheet_id, std::int64_t sheet_id,
                                            const std::string& dimension, std::int64_t start_index,
                                            std::int64_t count) {
  check_dimension_call("delete_dimensions", spreadsheet_id, dimension, count);
  // Later rows or columns shift back to fill the gap: start_index 5 with count 2 removes indexes 5
  // and 6, and the old 7 becomes 5. A caller deleting several ranges should go from the highest
  // index down.
  const json request{{"deleteDimension", {{"range", dimension_range(sheet_id, dimension, start_index, count)}}}};
  sheets_batch_update(spreadsheet_id, json::array({request}),
                      "delete_dimensions(" + spreadsheet_id + ", " + std::to_string(sheet_id) + ") failed: ");
  drive::drive_logger()->info("delete_dimensions {}: {} {} deleted from tab {}", spreadsheet_id, count, dimension,
                              sheet_id);
  return {{"spreadsheet_id", spreadsheet_id}, {"sheet_id", sheet_id}, {"dimension", dimension}, {"deleted", count}};
}

ordered_json DriveClient::format_sheet_range(const std::string& spreadsheet_id, std::int64_t sheet_id,
                                             const std::string& range_a1, const sheets::SheetFormat& format) {
  if (spreadsheet_id.empty()) throw DriveClientError("format_sheet_range requires a non-empty spreadsheet_id");
  // The requests are built before anything is sent. An empty list skips the call, as Sheets
  // rejects a batch without requests, and the operation still succeeds with "requests_applied" 0.
  const json requests = sheets::format_range_requests(range_a1, sheet_id, format);
  if (!requests.empty()) {
    sheets_batch_update(spreadsheet_id, requests,
                        "format_sheet_range(" + spreadsheet_id + ", " + range_a1 + ") failed: ");
  }
  drive::drive_logger()->info("format_sheet_range {} {}: {} request(s)", spreadsheet_id, range_a1, requests.size());
  // The count is of batch requests, not of cells changed.
  return {{"spreadsheet_id", spreadsheet_id}, {"sheet_id", sheet_id},
          {"requests_applied", static_cast<std::int64_t>(requests.size())}};
}

}  // namespace corvane::connectors
