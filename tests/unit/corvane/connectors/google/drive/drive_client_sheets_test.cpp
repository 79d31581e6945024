// DriveClient's Sheets operations against the Sheets and Drive fakes: A1
// ranges, column letters and colours, the request batch of a range format,
// what each operation sends and returns, and the refusals made before any
// request.
#include <gtest/gtest.h>

#include <tuple>

#include "corvane/connectors/google/drive/drive_client.hpp"
#include "corvane/connectors/google/common/google_auth.hpp"
#include "corvane/connectors/google/drive/sheets_requests.hpp"
#include "corvane/connectors/google_client_fixture.hpp"
#include "fakes/drive_fake.hpp"
#include "fakes/sheets_fake.hpp"
#include "corvane/connectors/wrong_shapes.hpp"

namespace corvane::connectors {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using sheets::GridRange;
using sheets::SheetFormat;

// Everything after the quoted range in the refusal text. The leading apostrophe closes the quote
// that a test opens with "Unsupported range syntax '" followed by its own input.
const std::string RANGE_MESSAGE_TAIL =
    "'; use a fully-bounded range like 'A1:C10' (no sheet-name prefix, no open-ended rows/columns).";

// Runs the operation and gives back the text of the DriveClientError it throws, or an empty string
// when it throws nothing. A refusal that stops happening therefore shows up as a mismatch against
// the expected message. An exception of another type is not caught here and fails the test on its
// own.
template <class F>
std::string error_of(F&& operation) {
  try {
    operation();
  } catch (const DriveClientError& e) {
    return e.what();
  }
  return "";
}

// Puts the Drive and Sheets fakes behind one HTTP server, so a single client can create a
// spreadsheet through one service and move it through the other, and one request log covers both.
class DriveClientSheetsTest : public testing::GoogleClientTest<fakes::DriveFake> {
 protected:
  DriveClientSheetsTest() : GoogleClientTest(DRIVE_SCOPES, "credentials/drive_token.json") {
    // The two tabs get the ids 0 and 1 in this order, and the tests pass those numbers as
    // sheet_id. The next tab added gets 2.
    sheets_.add_spreadsheet("ss", "Budget", {"Data", "Notes"});
    drive_.add_file({.id = "folder", .name = "Finance", .mime_type = "application/vnd.google-apps.folder"});
    // Starts each test with an empty log, because several tests assert that nothing was sent or
    // look at the first request of a kind.
    rest_.clear_requests();
  }

  // Built on first use and then reused, so a test can seed the fakes first. Building it must send
  // no service request: the refusal test calls this for the first time and then expects an empty
  // log.
  DriveClient& client() {
    if (!client_) client_ = std::make_unique<DriveClient>(client_config(), token_path_);
    return *client_;
  }

  // The bodies of the batchUpdate requests the service received.
  std::vector<json> batches() const {
    // Kept in order of arrival, so back() is the latest batch. The count restarts whenever a test
    // clears the request log.
    std::vector<json> out;
    for (const auto& request : rest_.requests_to("POST", "/v4/spreadsheets/ss:batchUpdate")) {
      out.push_back(request.json());
    }
    return out;
  }

  // Another name for the base fixture's service, not a second fake. Files seeded here are the ones
  // the Sheets fake sees.
  fakes::DriveFake& drive_ = service_;
  // Shares the server and the Drive fake, which is how a spreadsheet created through Sheets also
  // exists as a Drive file with parents. Tokens are checked against the fixture's OAuth fake, so
  // both services accept the same ones.
  fakes::SheetsFake sheets_{rest_, service_, [this](const std::string& token) {
                              return oauth_.is_valid_access_token(token);
                            }};
  std::unique_ptr<DriveClient> client_;
};

TEST(SheetsRanges, ParsesFullyBoundedRangesInEitherOrder) {
  // Starts count from zero and ends are exclusive: A1:C10 covers rows 0 to 9 and columns 0 to 2,
  // hence end_row 10 and end_column 3. The corners are sorted separately by row and by column, so
  // C10:A1 and A10:C1 give the same rectangle.
  const GridRange expected{.sheet_id = 7, .start_row = 0, .end_row = 10, .start_column = 0, .end_column = 3};
  for (const std::string range : {"a1:c10", " A1:C10 ", "C10:A1", "A10:C1"}) {
    SCOPED_TRACE(range);
    EXPECT_EQ(sheets::parse_a1_range(range, 7), expected);
  }
  // Spaces around the whole range are accepted above, but a space inside it is not. The last two
  // inputs have the right form with a row or column too large to use, and must get the same
  // refusal rather than a wrapped number or another exception type.
  for (const std::string range : {"Sheet1!A1:B2", "A:C", "A1", "A1:C", "1:3", "A1:B2:C3", "A1 :B2", "",
                                  "A99999999999:B2", "AAAAAAAAAAAAAAAAAAAAA1:B2"}) {
    SCOPED_TRACE(range);
    EXPECT_EQ(error_of([&] { sheets::parse_a1_range(range, 0); }), "Unsupported range syntax '" + range + RANGE_MESSAGE_TAIL);
  }
}

TEST(SheetsRanges, ColumnLettersCountFromZero) {
  // Letters work as base 26 digits from 1 to 26, less one at the end: AA is 1*26+1-1 = 26 and ZZ
  // is 26*26+26-1 = 701. There is no zero digit, which is why AAA follows directly at 702. Case
  // does not matter.
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"A", 0}, {"Z", 25}, {"AA", 26}, {"AZ", 51}, {"BA", 52}, {"ZZ", 701}, {"AAA", 702}, {"zz", 701}};
  for (const auto& [letters, index] : cases) {
    SCOPED_TRACE(letters);
    EXPECT_EQ(sheets::col_letters_to_index(letters), index);
  }
}

// The cells a write replaces are those its values fill from the range's
// first cell, whatever the range's own extent.
TEST(SheetsRanges, AWriteFillsFromTheFirstCellAsFarAsItsValues) {
  const json two_by_two = json::array({{1, 2}, {3, 4}});
  // The end cell is the first cell plus the number of rows and the longest row. From C3, rows of 3
  // and 1 values reach E4. A range without a row starts at row 1, one without a column at column
  // A, and a bare tab name at A1 with the name quoted. Z9 is read as a cell, not a tab. With no
  // values the result is just the first cell.
  const std::vector<std::tuple<std::string, json, std::string>> cases = {
      {"Data!A1", two_by_two, "Data!A1:B2"},
      {"Data!A1:Z100", two_by_two, "Data!A1:B2"},
      {"'It''s'!C3", json::array({{1, 2, 3}, {4}}), "'It''s'!C3:E4"},
      {"Data!B:C", two_by_two, "Data!B1:C2"},
      {"Data!4:5", two_by_two, "Data!A4:B5"},
      {"Data", two_by_two, "'Data'!A1:B2"},
      {"Z9", json::array({{1, 2}}), "Z9:AA9"},
      {"Data!A1", json::array(), "Data!A1"},
      {"Data!A1", json::array({json::array()}), "Data!A1"},
  };
  for (const auto& [range, values, filled] : cases) {
    SCOPED_TRACE(range + " " + values.dump());
    EXPECT_EQ(sheets::filled_range(range, values), filled);
  }
}

TEST(SheetsColours, HexAndServiceColoursConvertBothWays) {
  // CC is 204, and 204/255 is 0.8, so the exact comparison of doubles holds.
  const json expected = {{"red", 1.0}, {"green", 0.8}, {"blue", 0.0}};
  // Outer spaces and repeated leading # signs are dropped before the six digits are read.
  for (const std::string hex : {"#FFCC00", "ffcc00", "#ffcc00", " ##ffcc00 "}) {
    SCOPED_TRACE(hex);
    EXPECT_EQ(json(sheets::hex_to_rgb_dict(hex)), expected);
  }
  EXPECT_EQ(error_of([] { sheets::hex_to_rgb_dict("#fc0"); }), "Invalid hex color '#fc0'; expected '#rrggbb'");
  // Only the start of the message is compared; the detail after the colon is left open.
  EXPECT_EQ(error_of([] { sheets::hex_to_rgb_dict("#ffzz00"); }).rfind("Invalid hex color '#ffzz00': ", 0), 0u);

  // A channel that is absent counts as 0, so an empty object is black, and alpha has no effect on
  // the result.
  const std::vector<std::pair<json, std::string>> back = {
      {{{"red", 1}, {"green", 0.8}}, "#ffcc00"},
      {{{"red", 1.0}, {"green", 0.8}, {"blue", 0.0}, {"alpha", 0.5}}, "#ffcc00"},
      {json::object(), "#000000"},
      // 0.5 * 255 is 127.5: halves go to the even neighbour.
      {{{"red", 0.5}, {"green", 2.5 / 255}, {"blue", 3.5 / 255}}, "#800204"},
  };
  // In the last case 127.5 becomes 128, written 80, while 2.5 becomes 2 and 3.5 becomes 4.
  // Rounding halves upward would give 03 for green.
  for (const auto& [color, hex] : back) {
    SCOPED_TRACE(color.dump());
    EXPECT_EQ(sheets::rgb_dict_to_hex(color), hex);
  }
}

TEST(SheetsFormatRequests, BuildsOneBatchInTheServiceOrder) {
  SheetFormat format;
  format.background_color = "#ffcc00";
  format.column_width = 120;
  format.freeze_rows = 1;
  format.merge_type = "merge_all";
  const json requests = sheets::format_range_requests("B2:C3", 4, format);
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_TRUE(requests[0].contains("repeatCell"));
  // The field mask names only what the format sets. Cell properties outside the mask keep their
  // value, so a mask that is too wide would wipe other formatting.
  EXPECT_EQ(requests[0]["repeatCell"]["fields"], "userEnteredFormat.backgroundColor");
  // The width applies to the columns of the range, B and C, as the half-open span from 1 to 3.
  EXPECT_EQ(requests[1]["updateDimensionProperties"]["range"],
            (json{{"sheetId", 4}, {"dimension", "COLUMNS"}, {"startIndex", 1}, {"endIndex", 3}}));
  EXPECT_EQ(requests[2]["updateSheetProperties"]["fields"], "gridProperties.frozenRowCount");
  EXPECT_EQ(requests[3]["mergeCells"]["mergeType"], "MERGE_ALL");

  SheetFormat text;
  // Bold is text rather than a bool, so an unset value can be told from one that turns bold off.
  text.bold = "true";
  text.text_color = "#ffffff";
  text.horizontal_alignment = "center";
  // Zero is a real setting that unfreezes the columns, so it must still produce a request, unlike
  // a field left unset.
  text.freeze_cols = 0;
  text.merge_type = "none";
  const json more = sheets::format_range_requests("A1:A1", 0, text);
  ASSERT_EQ(more.size(), 3u);
  // Text properties are grouped under one textFormat entry, and everything about cells goes into a
  // single repeatCell.
  EXPECT_EQ(more[0]["repeatCell"]["fields"],
            "userEnteredFormat.textFormat(bold,foregroundColor),userEnteredFormat.horizontalAlignment");
  EXPECT_EQ(more[0]["repeatCell"]["cell"]["userEnteredFormat"]["horizontalAlignment"], "CENTER");
  EXPECT_EQ(more[1]["updateSheetProperties"]["fields"], "gridProperties.frozenColumnCount");
  // The fields not named here default to 0, which makes this the single cell A1. A merge type of
  // none turns into an unmerge rather than no request.
  EXPECT_EQ(more[2], (json{{"unmergeCells", {{"range", GridRange{.end_row = 1, .end_column = 1}.to_json()}}}}));

  // Keep leaves merges as they are, so a format with nothing else set yields an empty batch.
  SheetFormat keep;
  keep.merge_type = "keep";
  EXPECT_TRUE(sheets::format_range_requests("A1:B2", 0, keep).empty());
}

TEST(SheetsFormatRequests, RefusesInTheOrderOfTheChecks) {
  struct Case {
    std::string name;
    std::string range;
    SheetFormat format;
    std::string expected;
  };
  // The first two cases hold more than one bad value, so the message shows which check ran first:
  // the range wins over a bad colour and merge type, and the text colour wins over the background.
  // The last shows that the merge type is upper-cased before it is checked and quoted.
  const std::vector<Case> cases = {
      {"range first", "A1", {.text_color = "#fff", .merge_type = "x"}, "Unsupported range syntax 'A1" + RANGE_MESSAGE_TAIL},
      {"text colour before background", "A1:B2", {.background_color = "#12", .text_color = "#fff"},
       "Invalid hex color '#fff'; expected '#rrggbb'"},
      {"merge type last", "A1:B2", {.background_color = "#ffffff", .merge_type = "diagonal"},
       "format_sheet_range: invalid merge_type 'DIAGONAL'; use KEEP, NONE, MERGE_ALL, MERGE_COLUMNS, or MERGE_ROWS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { sheets::format_range_requests(c.range, 0, c.format); }), c.expected);
  }
}

TEST_F(DriveClientSheetsTest, FormatsARangeInOneBatchOrSendsNothing) {
  SheetFormat format;
  format.background_color = "#ffcc00";
  format.column_width = 120;
  format.freeze_rows = 1;
  format.merge_type = "merge_all";
  EXPECT_EQ(json(client().format_sheet_range("ss", 0, "A1:B2", format)),
            (json{{"spreadsheet_id", "ss"}, {"sheet_id", 0}, {"requests_applied", 4}}));
  // Four changes travel in one HTTP call, so requests_applied counts entries in the batch, not
  // calls.
  ASSERT_EQ(batches().size(), 1u);
  const json sent = batches()[0]["requests"];
  std::vector<std::string> kinds;
  // Each entry is an object with a single key that names its kind, so the first key is enough to
  // check the order.
  for (const json& request : sent) kinds.push_back(request.begin().key());
  EXPECT_EQ(kinds, (std::vector<std::string>{"repeatCell", "updateDimensionProperties", "updateSheetProperties",
                                             "mergeCells"}));
  const auto tab = sheets_.spreadsheet("ss").tabs[0];
  EXPECT_EQ(tab.frozen_rows, 1);
  EXPECT_EQ(tab.column_widths.at(1), 120);
  EXPECT_EQ(client().get_sheet_formatting("ss", "Data!A1:A1"), (json{{{{"background_color", "#ffcc00"}}}}));

  rest_.clear_requests();
  // A format with nothing set is answered locally with a count of 0, without sending an empty
  // batch.
  EXPECT_EQ(json(client().format_sheet_range("ss", 0, "A1:B2", SheetFormat{})),
            (json{{"spreadsheet_id", "ss"}, {"sheet_id", 0}, {"requests_applied", 0}}));
  EXPECT_TRUE(service_requests().empty());
}

TEST_F(DriveClientSheetsTest, BoldFalseClearsBoldAndFormatsReadBack) {
  // Row and column count from zero, so this formats A1 and the next call formats B2.
  sheets_.set_format("ss", "Data", 0, 0,
                     {{"textFormat", {{"bold", true}, {"italic", true}}},
                      {"backgroundColor", {{"red", 1}, {"green", 0.8}}},
                      {"numberFormat", {{"type", "NUMBER"}}}});
  sheets_.set_format("ss", "Data", 1, 1, {{"wrapStrategy", "WRAP"}});
  // The first row ends at its last formatted cell, while the second needs an empty object for A2
  // so that B2 keeps its position. A number format without a pattern reads back as an empty
  // string.
  EXPECT_EQ(client().get_sheet_formatting("ss", "Data!A1:B2"),
            (ordered_json{{{{"bold", true}, {"italic", true}, {"background_color", "#ffcc00"}, {"number_format", ""}}},
                          {ordered_json::object(), {{"wrap_strategy", "WRAP"}}}}));
  const auto query = service_requests().back().query;
  EXPECT_EQ(query.at("ranges"), "Data!A1:B2");
  EXPECT_EQ(query.at("fields"),
            "sheets.data.rowData.values.userEnteredFormat(textFormat(bold,italic,foregroundColor),backgroundColor,"
            "numberFormat,horizontalAlignment,verticalAlignment,wrapStrategy)");

  // Spaces and case are ignored, and only "true" turns bold on; "yes" clears it just as "false"
  // does. Italic has to survive each round because the mask covers bold alone.
  for (const std::string value : {"false", "yes", " TRUE "}) {
    SCOPED_TRACE(value);
    SheetFormat format;
    format.bold = value;
    client().format_sheet_range("ss", 0, "A1:A1", format);
    const json cell = client().get_sheet_formatting("ss", "Data!A1:A1")[0][0];
    EXPECT_EQ(cell.contains("bold"), value == " TRUE ") << cell.dump();
    EXPECT_EQ(cell.value("italic", false), true);
  }
  EXPECT_EQ(client().get_sheet_formatting("ss", "Notes!A1:C3"), json::array());
}

TEST_F(DriveClientSheetsTest, ReadsValuesWithTheRenderOption) {
  sheets_.set_values("ss", "Data", json::parse(R"([["Name","Total"],["Ann","=B3*2"],["Bo",4]])"));
  // The raw string needs its own delimiter j, because the text contains a closing parenthesis
  // followed by a quote, which would end a plain one early.
  EXPECT_EQ(client().get_sheet_values("ss", "Data!A1:B3"),
            json::parse(R"j([["Name","Total"],["Ann","(computed)"],["Bo","4"]])j"));
  EXPECT_EQ(service_requests().back().query.at("valueRenderOption"), "FORMATTED_VALUE");
  EXPECT_EQ(client().get_sheet_values("ss", "Data!B2:B2", " formula "), (json{{"=B3*2"}}));
  EXPECT_EQ(service_requests().back().query.at("valueRenderOption"), "FORMULA");
  // An empty option falls back to formatted values, so the number 4 comes back as text.
  EXPECT_EQ(client().get_sheet_values("ss", "Data!B3:B3", ""), (json{{"4"}}));
  EXPECT_EQ(client().get_sheet_values("ss", "Notes!A1:B2"), json::array());

  rest_.clear_requests();
  // A valid option is trimmed and upper-cased, but a refused one is quoted exactly as the caller
  // wrote it, spaces included.
  EXPECT_EQ(error_of([&] { client().get_sheet_values("ss", "Data!A1:B2", " formulas "); }),
            "Invalid value_render_option ' formulas '; use FORMATTED_VALUE, UNFORMATTED_VALUE, or FORMULA");
  EXPECT_TRUE(service_requests().empty());
}

TEST_F(DriveClientSheetsTest, CreatesListsWritesAndRestructures) {
  const auto created = client().create_spreadsheet("Plan", {"Q1", "Q2"}, "folder");
  EXPECT_EQ(json(created.to_json()),
            (json{{"id", "ss-1"}, {"name", "Plan"}, {"web_view_link", "https://sheets.example/ss-1"}}));
  // The file ends up in the given folder only, not in the root folder as well.
  EXPECT_EQ(drive_.file("ss-1").parents, std::vector<std::string>{"folder"});
  const auto create = rest_.requests_to("POST", "/v4/spreadsheets")[0];
  EXPECT_EQ(create.query.at("fields"), "spreadsheetId,properties.title,spreadsheetUrl");
  EXPECT_EQ(create.json()["sheets"], (json{{{"properties", {{"title", "Q1"}}}}, {{"properties", {{"title", "Q2"}}}}}));

  // No titles: the service's single default tab.
  client().create_spreadsheet("Blank");
  EXPECT_FALSE(rest_.requests_to("POST", "/v4/spreadsheets").back().json().contains("sheets"));
  // The fake numbers new spreadsheets in order of creation, so the second one here is ss-2.
  ASSERT_EQ(client().list_sheets("ss-2").size(), 1u);

  const auto tabs = client().list_sheets("ss");
  ASSERT_EQ(tabs.size(), 2u);
  EXPECT_EQ(json(tabs[1].to_json()), (json{{"sheet_id", 1}, {"title", "Notes"}, {"index", 1}, {"row_count", 1000},
                                           {"column_count", 26}, {"hidden", false}}));
  EXPECT_EQ(rest_.requests_to("GET", "/v4/spreadsheets/ss").back().query.at("fields"), "sheets.properties");

  // The empty string is a written cell too and counts towards the 4.
  EXPECT_EQ(json(client().write_sheet_values("ss", "Data!A1:B2", json::parse(R"([["a","=1+1"],["","c"]])"))),
            (json{{"spreadsheet_id", "ss"}, {"updated_range", "Data!A1:B2"}, {"updated_cells", 4}}));
  // Values are entered as if typed, which makes "=1+1" a formula instead of plain text.
  EXPECT_EQ(rest_.requests_to("PUT", "/v4/spreadsheets/ss/values/").back().query.at("valueInputOption"),
            "USER_ENTERED");
  EXPECT_EQ(sheets_.values("ss", "Data"), json::parse(R"([["a","=1+1"],["","c"]])"));

  // Rows 0 and columns -5 ask for the smallest grid.
  EXPECT_EQ(json(client().add_sheet("ss", "Tiny", 0, -5)), (json{{"sheet_id", 2}, {"title", "Tiny"}, {"index", 2}}));
  EXPECT_EQ(batches().back()["requests"][0]["addSheet"]["properties"]["gridProperties"],
            (json{{"rowCount", 1}, {"columnCount", 1}}));
  EXPECT_EQ(json(client().rename_sheet("ss", 2, "Small")),
            (json{{"spreadsheet_id", "ss"}, {"sheet_id", 2}, {"title", "Small"}}));
  EXPECT_EQ(batches().back()["requests"][0]["updateSheetProperties"]["fields"], "title");

  // Start 0 and count 2 become the half-open span from 0 to 2. No row comes before index 0, so
  // there is nothing to inherit a format from and the flag is false.
  EXPECT_EQ(json(client().insert_dimensions("ss", 0, "ROWS", 0, 2, false)),
            (json{{"spreadsheet_id", "ss"}, {"sheet_id", 0}, {"dimension", "ROWS"}, {"inserted", 2}}));
  EXPECT_EQ(batches().back()["requests"][0]["insertDimension"],
            (json{{"range", {{"sheetId", 0}, {"dimension", "ROWS"}, {"startIndex", 0}, {"endIndex", 2}}},
                  {"inheritFromBefore", false}}));
  EXPECT_EQ(sheets_.values("ss", "Data"), (json{json::array(), json::array(), {"a", "=1+1"}, {"", "c"}}));
  // Works on the grid left by the insertion above: the two blank rows stay, and the other rows
  // lose column A.
  EXPECT_EQ(json(client().delete_dimensions("ss", 0, "COLUMNS", 0, 1)),
            (json{{"spreadsheet_id", "ss"}, {"sheet_id", 0}, {"dimension", "COLUMNS"}, {"deleted", 1}}));
  EXPECT_EQ(sheets_.values("ss", "Data"), (json{json::array(), json::array(), {"=1+1"}, {"c"}}));
}

TEST_F(DriveClientSheetsTest, RefusesBadArgumentsBeforeAnyRequest) {
  struct Case {
    std::string name;
    std::function<void(DriveClient&)> call;
    std::string expected;
  };
  // Names made only of spaces count as empty. The dimension must match in exact case, unlike the
  // merge type and the render option, so "rows" is refused.
  const std::vector<Case> cases = {
      {"blank name", [](DriveClient& c) { c.create_spreadsheet("  "); }, "create_spreadsheet requires a non-empty name"},
      {"list", [](DriveClient& c) { c.list_sheets(""); }, "list_sheets requires a non-empty spreadsheet_id"},
      {"values", [](DriveClient& c) { c.get_sheet_values("ss", ""); }, "get_sheet_values requires spreadsheet_id and range"},
      {"formats", [](DriveClient& c) { c.get_sheet_formatting("", "A1:B2"); },
       "get_sheet_formatting requires spreadsheet_id and range"},
      {"write", [](DriveClient& c) { c.write_sheet_values("", "A1", json::array()); },
       "write_sheet_values requires spreadsheet_id and range"},
      {"add", [](DriveClient& c) { c.add_sheet("ss", " "); }, "add_sheet requires spreadsheet_id and a non-empty title"},
      {"rename", [](DriveClient& c) { c.rename_sheet("ss", 0, ""); },
       "rename_sheet requires spreadsheet_id and a non-empty new_title"},
      {"insert case", [](DriveClient& c) { c.insert_dimensions("ss", 0, "rows", 0, 1); },
       "insert_dimensions: dimension must be 'ROWS' or 'COLUMNS', got 'rows'"},
      {"insert count", [](DriveClient& c) { c.insert_dimensions("ss", 0, "ROWS", 0, 0); },
       "insert_dimensions requires count >= 1"},
      {"delete id", [](DriveClient& c) { c.delete_dimensions("", 0, "ROWS", 0, 1); },
       "delete_dimensions requires a non-empty spreadsheet_id"},
      {"format id", [](DriveClient& c) { c.format_sheet_range("", 0, "A1:B2", SheetFormat{}); },
       "format_sheet_range requires a non-empty spreadsheet_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { c.call(client()); }), c.expected);
  }
  // Checked once after the whole table, so a request from any one case fails it.
  EXPECT_TRUE(service_requests().empty());
}

TEST_F(DriveClientSheetsTest, ServiceFailuresNameTheOperation) {
  // The message gives the operation with its identifying arguments, then the HTTP status and the
  // service's own text.
  EXPECT_EQ(error_of([&] { client().list_sheets("gone"); }),
            "list_sheets(gone) failed: HTTP 404: Requested entity was not found.");
  EXPECT_EQ(error_of([&] { client().rename_sheet("ss", 9, "X"); }),
            "rename_sheet(ss, 9) failed: HTTP 400: No grid with id: 9");
  EXPECT_EQ(error_of([&] { client().get_sheet_values("ss", "Missing!A1:B2"); }),
            "get_sheet_values(ss, Missing!A1:B2) failed: HTTP 400: Unable to parse range: Missing!A1:B2");
  // The move's own error; the spreadsheet stays in the root folder.
  rest_.fail_next("PATCH", "/drive/v3/files/ss-1", 500, R"({"error":{"code":500,"message":"Backend Error"}})");
  // Creating in a folder takes two calls, a POST and then a move. When the second fails, the error
  // names move_file and the new id, which tells the caller which spreadsheet already exists.
  EXPECT_EQ(error_of([&] { client().create_spreadsheet("Orphan", {}, "folder"); }),
            "move_file(ss-1) failed: HTTP 500: Backend Error");
  EXPECT_EQ(drive_.file("ss-1").parents, std::vector<std::string>{"root"});
}

TEST_F(DriveClientSheetsTest, AnAnswerOfTheWrongShapeIsAnErrorNamingSheets) {
  // The replies are valid JSON with the wrong types inside: a string or an object where a list is
  // expected, a tab without its properties, or a number in place of a tab. Each call returns a
  // size so that calls with different result types fit one table.
  testing::expect_wrong_shapes_refused(
      rest_, "Sheets",
      {{"get_sheet_values", "GET", "/v4/spreadsheets/ss/values/",
        [&] { return client().get_sheet_values("ss", "Data!A1:B3").size(); }, true,
        {R"({"values": "a,b"})", R"({"values": [{"a": 1}]})"}},
       {"list_sheets", "GET", "/v4/spreadsheets/ss", [&] { return client().list_sheets("ss").size(); }, false,
        {R"({"sheets": [{"title": "Data"}]})", R"({"sheets": [7]})"}}});
}

// Every read of the client is held to the one retry policy.
TEST_F(DriveClientSheetsTest, APauseTheServiceAsksForIsWaitedOnlyWhenTheCallMayWaitThatLong) {
  testing::expect_retry_policy(
      rest_, "Sheets",
      {{"list_sheets", "GET", "/v4/spreadsheets/ss", [&] { return client().list_sheets("ss").size(); }}});
}

}  // namespace
}  // namespace corvane::connectors
