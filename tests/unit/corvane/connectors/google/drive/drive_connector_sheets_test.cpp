// The Drive connector's Sheets tools against the Sheets and Drive fakes and
// the gate: the audited create and tab listing, the value read behind the
// review card (row cap, privacy filter, personal data past the cap), each
// write's card and its effect after approval, the refusals made before any
// card, and the same-spreadsheet grace window.
#include <gtest/gtest.h>

#include <future>

#include "corvane/approvals/approval_record.hpp"
#include "corvane/connectors/drive_connector_fixture.hpp"
#include "corvane/connectors/field_order.hpp"
#include "corvane/errors.hpp"
#include "corvane/call/safe_errors.hpp"
#include "fakes/sheets_fake.hpp"

namespace corvane::connectors {
namespace {

using connector_testing::OrderCase;
using drive_testing::DriveConnectorTest;
using nlohmann::json;

// An account number for the personal-data scan to find. One test hides it in a single row far down
// a sheet.
const std::string IBAN = "DE89370400440532013000";

// Adds a Sheets fake to the Drive connector fixture. Both fakes sit behind the same server, so a
// spreadsheet is also a Drive file with an owner and a modification time, and the cards and
// revision checks depend on that.
class DriveSheetsTest : public DriveConnectorTest {
 protected:
  DriveSheetsTest() {
    // The tabs get the ids 0 for Data and 1 for Notes, which the tests pass as sheet_id. The owner
    // is someone other than the connector's user, and that decides how write approvals behave.
    sheets_.add_spreadsheet("ss", "Budget", {"Data", "Notes"}, {"ann@example.com"});
    rest_.clear_requests();
  }

  json call(const std::string& tool, json args) { return connector_.call(tool, std::move(args)); }

  // Requests that change something at a service.
  std::size_t writes() const {
    // Counts requests other than GET, so a value of 0 shows that a refused or denied call changed
    // nothing at either service.
    std::size_t n = 0;
    for (const auto& request : rest_.requests()) n += request.method == "GET" ? 0 : 1;
    return n;
  }

  // The text a failing call leaves for the assistant.
  template <class F>
  static std::string public_failure(F&& call) {
    try {
      call();
    } catch (const std::exception&) {
      // Has to run inside the handler, because current_exception() refers to the error only while
      // it is being handled.
      return public_message(std::current_exception());
    }
    // A text that differs from the expected messages, so a call that wrongly succeeds fails the
    // comparison.
    return "(no failure)";
  }

  // Declared in the derived class, so the server, the Drive fake and the sign-in fake it refers to
  // already exist. Tokens are checked against the same sign-in fake the connector gets them from.
  fakes::SheetsFake sheets_{rest_, drive_, [this](const std::string& token) {
                              return oauth_.is_valid_access_token(token);
                            }};
};

TEST_F(DriveSheetsTest, CreateAndTabListRunAtOnceAndAreAudited) {
  // With false, cards are answered from what a test scripted beforehand. The test that needs a
  // card to stay open passes true and answers it through the registry.
  install(false);
  // The titles are JSON inside a string, the form in which this tool takes its list.
  const json created = call("drive_sheets_create", {{"name", "Plan"}, {"sheet_titles", "[\"Q1\",\"Q2\"]"}});
  EXPECT_EQ(created, (json{{"id", "ss-1"}, {"name", "Plan"}, {"web_view_link", "https://sheets.example/ss-1"}}));
  // The new id is remembered for the session, and a created_this_session rule later matches
  // against this set.
  EXPECT_EQ(connector_.session_created_ids(), std::set<std::string>{"ss-1"});
  EXPECT_EQ(call("drive_sheets_get_metadata", {{"spreadsheet_id", "ss-1"}}).size(), 2u);

  // A malformed title list is no list: the service's one default tab.
  for (const std::string titles : {"not json", "[\"a\", 1]", "{\"a\":\"b\"}", "  "}) {
    SCOPED_TRACE(titles);
    // One bad item drops the whole list: ["a", 1] does not create a tab named "a", and the call
    // still succeeds.
    const std::string id = call("drive_sheets_create", {{"name", "X"}, {"sheet_titles", titles}})["id"];
    EXPECT_EQ(sheets_.spreadsheet(id).tabs.size(), 1u);
  }
  EXPECT_EQ(ui_->cards_shown(), 0u);
  const auto all = entries();
  // One create, one tab listing and the four creates of the loop. Calls that run without a card
  // still leave an audit entry.
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[0].tool_name, "Create Spreadsheet");
  EXPECT_EQ(all[0].summary, "Create spreadsheet: Plan");
  // The sender field is used for the outcome here: the new id for a create, the number of tabs for
  // a listing.
  EXPECT_EQ(all[0].sender, "id=ss-1");
  EXPECT_EQ(all[1].summary, "List tabs: ss-1");
  EXPECT_EQ(all[1].sender, "2 tab(s)");
  EXPECT_EQ(all[1].decision, "auto_accepted");
}

TEST_F(DriveSheetsTest, ReadCardShowsFiftyRowsWhileTheAssistantGetsAll) {
  json rows = json::array();
  // Each row has a text and a number, so the test can compare how the two reach the assistant and
  // the card. The range asked for goes to row 200, but only the 120 filled rows come back.
  for (int i = 1; i <= 120; ++i) rows.push_back(json::array({"row " + std::to_string(i), i}));
  sheets_.set_values("ss", "Data", rows);
  install(false);
  ui_->script_card({"accept", std::nullopt});
  const json read = call("drive_sheets_get_values",
                         {{"spreadsheet_id", "ss"}, {"range_a1", "Data!A1:B200"}, {"value_render_option", "UNFORMATTED_VALUE"}});
  ASSERT_EQ(read.size(), 120u);
  // The assistant gets the number as a number, while the same column on the card is text, as "50"
  // shows below.
  EXPECT_EQ(read[119], (json{"row 120", 120}));
  ASSERT_EQ(ui_->read_cards.size(), 1u);
  const auto& card = ui_->read_cards[0];
  EXPECT_EQ(card.title, "Read Sheet Values");
  EXPECT_EQ(card.preview, (PreviewFields{{"Spreadsheet", "Budget"}, {"Owner", "ann@example.com"}, {"Range", "Data!A1:B200"}}));
  ASSERT_TRUE(card.preview_tables.has_value());
  const json& table = (*card.preview_tables)[0];
  // The limit concerns the card alone. The footer reports the rest, 120 - 50 = 70, so the reviewer
  // knows that more is released than is shown.
  EXPECT_EQ(table["rows"].size(), 50u);
  EXPECT_EQ(table["rows"][49], (json{"row 50", "50"}));
  EXPECT_EQ(table["footer"], "\u2026 and 70 more row(s)");
  EXPECT_TRUE(card.table_only);
  // The plain-text form of the card stops at the same row and ends with the same footer as the
  // table.
  EXPECT_TRUE(card.details_text.ends_with("row 50, 50\n\u2026 and 70 more row(s)")) << card.details_text;
  EXPECT_EQ(card.visibility, (PreviewFields{{"Cell values", "allow"}}));
  // The render option goes into the audit line in lower case, and the range is written as it was
  // asked for.
  EXPECT_EQ(entries().back().summary, "Read Data!A1:B200 from \"Budget\" (unformatted_value)");
}

TEST_F(DriveSheetsTest, PersonalDataPastTheCardsRowsForcesTheConfirmation) {
  // This rule alone would release the read without a card, as the second spreadsheet shows.
  policy::set_policy_v2_store_rules({testing::make_rule("always_allow", nullptr, {"sheets.read_values"})});
  json rows = json::array();
  // Row 100 lies far beyond the fifty rows a card shows, so the scan has to cover the full result
  // and not just the visible part.
  for (int i = 1; i <= 120; ++i) rows.push_back({i == 100 ? "Pay " + IBAN : "clean"});
  sheets_.set_values("ss", "Data", rows);
  sheets_.add_spreadsheet("clean", "Clean", {"Data"});
  sheets_.set_values("clean", "Data", json{{"nothing"}, {"to see"}});
  install(false);

  ui_->script_card({"accept", std::nullopt});
  // The personal-data confirmation is a separate question from the card, so it needs its own
  // scripted answer; each is counted once below.
  ui_->script_pii(true);
  EXPECT_EQ(call("drive_sheets_get_values", {{"spreadsheet_id", "ss"}, {"range_a1", "Data!A1:A200"}}).size(), 120u);
  EXPECT_EQ(ui_->cards_shown(), 1u);
  EXPECT_EQ(ui_->pii_calls.size(), 1u);
  EXPECT_TRUE(entries().back().pii_detected);

  // Without personal data the rule releases it at once.
  EXPECT_EQ(call("drive_sheets_get_values", {{"spreadsheet_id", "clean"}, {"range_a1", "Data!A1:A2"}}).size(), 2u);
  // Still one, left over from the first read: the second read was released by the rule and added
  // no card.
  EXPECT_EQ(ui_->cards_shown(), 1u);
  EXPECT_EQ(entries().back().decision, "auto_accepted");
}

TEST_F(DriveSheetsTest, FilteredValuesLeaveNoTableAndFormattingStaysBeside) {
  sheets_.set_values("ss", "Data", json::parse(R"([["a","b"]])"));
  // Bold is set on the first cell, so there is formatting to return even when the values are
  // withheld.
  sheets_.set_format("ss", "Data", 0, 0, {{"textFormat", {{"bold", true}}}});
  // Both policies must have the same effect on cell values, so they share one body.
  for (const std::string policy : {"redact", "block"}) {
    SCOPED_TRACE(policy);
    clear_audit();
    // Installing again gives an empty set of cards, which is why at(0) below is this round's card.
    install(false);
    privacy({{"file_content", policy}});
    ui_->script_card({"accept", std::nullopt});
    const json read = call("drive_sheets_get_values", {{"spreadsheet_id", "ss"}, {"range_a1", "Data!A1:B1"},
                                                       {"value_render_option", "FORMULA"}, {"include_formatting", true}});
    // The values come back as an empty list, while the formatting, nested by row and then by cell,
    // is still delivered: this filter covers content, not styling.
    EXPECT_EQ(read, (json{{"values", json::array()}, {"formatting", {{{{"bold", true}}}}}}));
    const auto& card = ui_->read_cards.at(0);
    // No table at all, so the withheld cells do not appear on the card either. The visibility row
    // tells the reviewer which policy applied.
    EXPECT_FALSE(card.preview_tables.has_value());
    EXPECT_EQ(card.visibility, (PreviewFields{{"Cell values", policy}}));
    EXPECT_EQ(entries().back().summary, "Read Data!A1:B1 from \"Budget\" (formula) + formatting");
  }
}

TEST_F(DriveSheetsTest, EachWriteShowsItsCardThenActsAfterApproval) {
  struct Case {
    std::string tool;
    json args;
    std::string title;
    std::string summary;
    // Rows that follow the spreadsheet and owner rows, which the loop adds itself because they are
    // the same for these tools.
    PreviewFields extra;
    std::string details;
    json result;
    // Allow once on a format or insert also opens its grace window; a range
    // write to someone else's spreadsheet reaches its owner, so it does not.
    std::string decision = "approved";
  };
  // The order matters, because the cases work on one spreadsheet. The new tab gets id 2 as the
  // third one. The insert puts two empty rows above the written ones and the delete removes one,
  // which leaves a single empty row on top. Values left out take defaults: 26 columns for a new
  // tab and a count of 1 for the delete. The format counts three requests for bold, freeze and
  // width; "keep" adds none.
  const std::vector<Case> cases = {
      {"drive_sheets_write_range",
       {{"spreadsheet_id", "ss"}, {"range_a1", "Data!A1:B2"}, {"values", R"([["Name","Total"],["Alice","=B2*2"]])"}},
       "Write Sheet Range", "Write Data!A1:B2 in \"Budget\"", {{"Range", "Data!A1:B2"}}, "Name, Total\nAlice, =B2*2",
       {{"spreadsheet_id", "ss"}, {"updated_range", "Data!A1:B2"}, {"updated_cells", 4}}},
      {"drive_sheets_add_sheet", {{"spreadsheet_id", "ss"}, {"title", "Q3"}, {"rows", 10}}, "Add Sheet Tab",
       "Add tab \"Q3\" to \"Budget\"", {{"New tab", "Q3"}, {"Size", "10 rows x 26 cols"}},
       "A new tab will be added with the settings shown above.", {{"sheet_id", 2}, {"title", "Q3"}, {"index", 2}}},
      {"drive_sheets_rename_sheet", {{"spreadsheet_id", "ss"}, {"sheet_id", 1}, {"new_title", "Old notes"}},
       "Rename Sheet Tab", "Rename tab 1 in \"Budget\" to \"Old notes\"", {{"Tab title", "Notes \u2192 Old notes"}},
       "The tab above will be renamed; its contents are unchanged.",
       {{"spreadsheet_id", "ss"}, {"sheet_id", 1}, {"title", "Old notes"}}},
      {"drive_sheets_format_range",
       {{"spreadsheet_id", "ss"}, {"sheet_id", 0}, {"range_a1", "A1:B1"}, {"bold", "true"}, {"freeze_rows", 1},
        {"column_width", 90}, {"merge_type", "keep"}},
       "Format Sheet Range", "Format A1:B1 in \"Budget\": bold=true, freeze_rows=1, column_width=90px, merge=keep",
       {{"Range", "A1:B1"}, {"Tab", "Data"}, {"Format", "bold=true, freeze_rows=1, column_width=90px, merge=keep"}},
       "The formatting above will be applied to the range; other formatting is unchanged.",
       {{"spreadsheet_id", "ss"}, {"sheet_id", 0}, {"requests_applied", 3}}, "accepted_via_temp_session"},
      {"drive_sheets_insert_dimensions",
       {{"spreadsheet_id", "ss"}, {"sheet_id", 0}, {"dimension", " rows "}, {"start_index", 0}, {"count", 2}},
       "Insert Sheet Rows/Columns", "Insert 2 ROWS in \"Budget\"",
       {{"Tab", "Data"}, {"Action", "Insert 2 ROWS before index 0"}},
       "Existing rows/columns from the insertion point shift accordingly; other cells are unchanged.",
       {{"spreadsheet_id", "ss"}, {"sheet_id", 0}, {"dimension", "ROWS"}, {"inserted", 2}}, "accepted_via_temp_session"},
      {"drive_sheets_delete_dimensions",
       {{"spreadsheet_id", "ss"}, {"sheet_id", 0}, {"dimension", "ROWS"}, {"start_index", 0}},
       "Delete Sheet Rows/Columns", "Delete 1 ROWS in \"Budget\"",
       {{"Tab", "Data"}, {"Action", "Delete 1 ROWS starting at index 0"}},
       "Rows/columns and any values, formulas, or formatting they contain will be removed \u2014 not recoverable "
       "through Corvane. Remaining rows/columns shift to close the gap.",
       {{"spreadsheet_id", "ss"}, {"sheet_id", 0}, {"dimension", "ROWS"}, {"deleted", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    clear_audit();
    // Cards and scripted answers start afresh for each case, but the spreadsheet keeps the changes
    // of the cases before it.
    install(false);
    ui_->script_card({"accept", std::nullopt});
    // Taken before the write, so the later comparison shows that the Drive file's revision moved.
    const std::string before = drive_.file("ss").modified_time;
    EXPECT_EQ(call(c.tool, c.args), c.result);
    ASSERT_EQ(ui_->write_cards.size(), 1u);
    const auto& card = ui_->write_cards[0];
    EXPECT_EQ(card.title, c.title);
    PreviewFields preview = {{"Spreadsheet", "Budget"}, {"Owner", "ann@example.com"}};
    preview.insert(preview.end(), c.extra.begin(), c.extra.end());
    // The whole list is compared, so an extra row, a missing one or a changed order fails.
    EXPECT_EQ(card.preview, preview);
    EXPECT_EQ(card.details_text, c.details);
    // Who reads the spreadsheet, first on the card and in the audit line.
    EXPECT_EQ(card.destinations, (PreviewFields{{"Readable by", "ann@example.com (owner)"}}));
    const auto entry = entries().back();
    // The audit line repeats the readers from the card, so the log shows who could see the change
    // once it was made.
    EXPECT_EQ(entry.summary, c.summary + " \u2014 Readable by: ann@example.com (owner)");
    EXPECT_EQ(entry.sender, "ann@example.com");
    EXPECT_EQ(entry.decision, c.decision);
    // The write moved the file on; someone else's spreadsheet was only
    // partly shown, so it never counts as the connector's own.
    EXPECT_NE(drive_.file("ss").modified_time, before);
    EXPECT_TRUE(connector_.own_write_revisions().empty());
  }
  // Written as typed: the formula is kept, then shifted down by the insert
  // and back up by the delete.
  EXPECT_EQ(sheets_.values("ss", "Data"), (json{json::array(), {"Name", "Total"}, {"Alice", "=B2*2"}}));
  // Read back after the last case: the rename, the added tab's ten rows and the frozen row must
  // have survived the insert and the delete.
  const auto tabs = sheets_.spreadsheet("ss").tabs;
  EXPECT_EQ(tabs[1].title, "Old notes");
  EXPECT_EQ(tabs[2].rows, 10);
  EXPECT_EQ(tabs[0].frozen_rows, 1);
}

TEST_F(DriveSheetsTest, BadArgumentsAreRefusedBeforeAnyCard) {
  install(false);
  // A flat list, an object, text that is no JSON, and a list whose second item is no row. The last
  // shows that the items are checked too, not just the outer list.
  for (const std::string values : {R"(["a","b"])", R"({"a":"b"})", "not json", R"([["a"], "b"])"}) {
    SCOPED_TRACE(values);
    // Cleared in each round, so the counts below belong to one call.
    rest_.clear_requests();
    try {
      call("drive_sheets_write_range", {{"spreadsheet_id", "ss"}, {"range_a1", "A1"}, {"values", values}});
      // Reached if the call returns normally. An error of another type is not caught here and
      // fails the test as well.
      ADD_FAILURE() << "no error";
    } catch (const InvalidValueError& e) {
      EXPECT_EQ(std::string(e.what()), "drive_sheets_write_range: 'values' must be a JSON 2D array, e.g. [[\"a\",\"b\"]]");
    }
    // After the metadata fetch, and before anything is written.
    EXPECT_EQ(rest_.requests_to("GET", "/drive/v3/files/ss").size(), 1u);
    EXPECT_EQ(writes(), 0u);
  }

  // From here on no request is expected, so the log must not contain the metadata fetches of the
  // loop above.
  rest_.clear_requests();
  for (const std::string tool : {"drive_sheets_insert_dimensions", "drive_sheets_delete_dimensions"}) {
    SCOPED_TRACE(tool);
    try {
      // The dimension is checked before anything is fetched, unlike the values above. The message
      // says FOO for "foo", because the text is put in upper case before it is compared.
      call(tool, {{"spreadsheet_id", "ss"}, {"sheet_id", 0}, {"dimension", "foo"}, {"start_index", 0}});
      ADD_FAILURE() << "no error";
    } catch (const InvalidValueError& e) {
      EXPECT_EQ(std::string(e.what()), tool + ": dimension must be 'ROWS' or 'COLUMNS', got 'FOO'");
    }
  }
  // The format's range: a plain failure, before anything is fetched.
  EXPECT_EQ(public_failure([&] {
              // The tab is chosen by sheet_id, and a range that names a sheet as well is refused.
              // Here the assistant sees just the generic text, where the errors above reach the
              // caller in their own words.
              call("drive_sheets_format_range", {{"spreadsheet_id", "ss"}, {"sheet_id", 0}, {"range_a1", "Sheet1!A1:B2"}});
            }),
            GENERIC_PUBLIC_MESSAGE);
  EXPECT_TRUE(rest_.requests().empty());
  EXPECT_EQ(ui_->cards_shown(), 0u);
  // A call refused for its arguments never reached a decision, so it leaves no audit entry.
  EXPECT_TRUE(entries().empty());
}

TEST_F(DriveSheetsTest, CardsStandInForWhatCannotBeRead) {
  install(false);
  // An unknown tab id shows as itself; the call still reaches the card.
  ui_->script_card({"deny", std::nullopt});
  // No tab has the id 42, so the card has no present title to show. The call must still reach the
  // reviewer and end with the denial.
  EXPECT_THROW(call("drive_sheets_rename_sheet", {{"spreadsheet_id", "ss"}, {"sheet_id", 42}, {"new_title", "X"}}),
               GateDeniedError);
  // The id takes the place of the title: "42 → X", where a known tab would show its name before
  // the arrow.
  EXPECT_EQ(ui_->write_cards.at(0).preview.back(), (std::pair<std::string, std::string>{"Tab title", "42 \u2192 X"}));

  // Client-side checks of a write run after approval: nothing is written.
  ui_->script_card({"accept", std::nullopt});
  // The arguments pass far enough to build a card, and the call then fails after the approval. The
  // assistant gets the generic text, and the write count below confirms that nothing was sent.
  EXPECT_EQ(public_failure([&] {
              call("drive_sheets_format_range", {{"spreadsheet_id", "ss"}, {"sheet_id", 0}, {"range_a1", "A1:B2"},
                                                 {"background_color", "#fc0"}, {"merge_type", "KEEP"}});
            }),
            GENERIC_PUBLIC_MESSAGE);
  // Second card of the same install, after the rename. It repeats the colour as it was typed.
  EXPECT_EQ(ui_->write_cards.at(1).preview.back(),
            (std::pair<std::string, std::string>{"Format", "background=#fc0"}));
  EXPECT_EQ(writes(), 0u);
}

// A range write shows the cells it replaces, and stops when they changed
// while its card waited.
TEST_F(DriveSheetsTest, ARangeWriteShowsWhatItReplacesAndStopsWhenThatChanged) {
  // The second row holds a formula, so the card can show whether it lists the formula or its
  // result.
  sheets_.set_values("ss", "Data", json::parse(R"([["Name","Total"],["Alice","=B1*2"]])"));
  install(true);
  // The call blocks until its card is answered, so it runs on another thread while the test reads
  // the card and edits the sheet. An error is turned into text there so that the future can hand
  // it back.
  auto waiting = std::async(std::launch::async, [&] {
    try {
      call("drive_sheets_write_range", {{"spreadsheet_id", "ss"}, {"range_a1", "Data!A2:B2"}, {"values", R"([["Bob","7"]])"}});
      return std::string("(no error)");
    } catch (const std::exception& error) {
      return std::string(error.what());
    }
  });
  // The card is built on the other thread; reading it before this wait succeeds would race with
  // its creation.
  ASSERT_TRUE(ui_->wait_for_cards(1));
  const auto& card = ui_->write_cards.at(0);
  // New values come first, then the old ones after a blank line. The old cell appears as its
  // formula, which is what the write would destroy.
  EXPECT_EQ(card.details_text, "Bob, 7\n\nReplaces:\nAlice, =B1*2");
  ASSERT_TRUE(card.preview_tables);
  // Index 1 because the first table holds the new values.
  EXPECT_EQ((*card.preview_tables)[1]["caption"], "Replaces");
  EXPECT_EQ((*card.preview_tables)[1]["rows"], json::parse(R"([["Alice","=B1*2"]])"));
  // Has to happen after the card is built and before it is answered. It changes one cell inside
  // the range, from a formula to a fixed value, which must be enough to stop the write.
  sheets_.set_values("ss", "Data", json::parse(R"([["Name","Total"],["Alice","12"]])"));
  // The approval is given, so what stops the write is the second look at the cells and not the
  // reviewer.
  ASSERT_TRUE(registry_->answer(registry_->list_pending().at(0)->id, "accept"));
  EXPECT_EQ(waiting.get(),
            "Range Data!A2:B2 of \"Budget\" was not written: its cells changed after the approval card was built. "
            "Nothing was written; read the range again and make the change on top of what it holds now.");
  // The edit made in the meantime is still there, and "Bob" was not written over it.
  EXPECT_EQ(sheets_.values("ss", "Data"), json::parse(R"([["Name","Total"],["Alice","12"]])"));
}

// A card shows every cell its write replaces or removes: a block written at
// one cell replaces all the cells it fills, and a delete shows its rows.
TEST_F(DriveSheetsTest, CardsShowEveryCellAWriteReplacesOrADeleteRemoves) {
  // Three rows, so the tests below can show that rows outside the affected range stay off the
  // card.
  sheets_.set_values("ss", "Data", json::parse(R"([["a1","b1"],["a2","b2"],["a3","b3"]])"));
  install(false);
  ui_->script_card({"deny", std::nullopt});
  // The range names a single cell, but two rows of two values start there, so the write covers A1
  // to B2.
  EXPECT_THROW(call("drive_sheets_write_range",
                    {{"spreadsheet_id", "ss"}, {"range_a1", "Data!A1"}, {"values", R"([["x","y"],["z","w"]])"}}),
               GateDeniedError);
  const auto& write = ui_->write_cards.at(0);
  // The card adds the computed range, because the one that was asked for does not say how far the
  // write reaches.
  EXPECT_EQ(write.preview.back(), (std::pair<std::string, std::string>{"Cells written", "Data!A1:B2"}));
  ASSERT_TRUE(write.preview_tables);
  EXPECT_EQ((*write.preview_tables)[1]["rows"], json::parse(R"([["a1","b1"],["a2","b2"]])"));

  ui_->script_card({"deny", std::nullopt});
  // Indexes count from zero, so start 1 and count 2 mean the second and third rows.
  EXPECT_THROW(call("drive_sheets_delete_dimensions", {{"spreadsheet_id", "ss"}, {"sheet_id", 0}, {"dimension", "ROWS"},
                                                       {"start_index", 1}, {"count", 2}}),
               GateDeniedError);
  const auto& removal = ui_->write_cards.at(1);
  ASSERT_TRUE(removal.preview_tables);
  // Index 0 here: a delete has no new values, so the removed rows are the first table.
  EXPECT_EQ((*removal.preview_tables)[0]["caption"], "Deleted");
  EXPECT_EQ((*removal.preview_tables)[0]["rows"], json::parse(R"([["a2","b2"],["a3","b3"]])"));
  // Both calls were denied, so the reads that filled the cards are the only traffic.
  EXPECT_EQ(writes(), 0u);
}

TEST_F(DriveSheetsTest, AllowOnceOpensTheGraceWindowForRangeWritesOnly) {
  ConnectorAttributes attributes;
  // Tells the connector who its user is, so that the spreadsheet added next counts as the user's
  // own.
  attributes.my_email = "me@example.com";
  connector_.set_attributes(attributes);
  sheets_.add_spreadsheet("mine", "Scratch", {"Data", "Notes"}, {"me@example.com"});
  install(false);
  // Kept apart from the call because its range is the starting point: the second write goes to
  // another cell of the same spreadsheet.
  const json write = {{"spreadsheet_id", "mine"}, {"range_a1", "Data!A1"}, {"values", R"([["1"]])"}};
  ui_->script_card({"accept", std::nullopt});
  call("drive_sheets_write_range", write);
  ASSERT_EQ(ui_->cards_shown(), 1u);
  // The card offers the window because nobody but the user reads this spreadsheet.
  EXPECT_TRUE(ui_->write_cards[0].temp_accept_eligible);
  EXPECT_EQ(entries().back().decision, "accepted_via_temp_session");
  // No answer is scripted for this write. It passes because the window opened by the first
  // approval covers other ranges in the same spreadsheet.
  call("drive_sheets_write_range", {{"spreadsheet_id", "mine"}, {"range_a1", "Data!B1"}, {"values", R"([["2"]])"}});
  EXPECT_EQ(ui_->cards_shown(), 1u);
  EXPECT_EQ(entries().back().decision, "auto_accepted");

  ui_->script_card({"accept", std::nullopt});
  // Same spreadsheet and an open window, but renaming a tab is another kind of write and gets its
  // own card.
  call("drive_sheets_rename_sheet", {{"spreadsheet_id", "mine"}, {"sheet_id", 1}, {"new_title", "Later"}});
  EXPECT_EQ(ui_->cards_shown(), 2u);
  // The second value is present, so the write that showed no card really took place.
  EXPECT_EQ(sheets_.values("mine", "Data"), json::parse(R"([["1","2"]])"));

  // Someone else's spreadsheet: its owner reads every later write too, so
  // Allow once offers and arms no window.
  ui_->script_card({"accept", std::nullopt});
  call("drive_sheets_write_range", {{"spreadsheet_id", "ss"}, {"range_a1", "Data!A1"}, {"values", R"([["3"]])"}});
  ASSERT_EQ(ui_->cards_shown(), 3u);
  EXPECT_FALSE(ui_->write_cards[2].temp_accept_eligible);
  EXPECT_EQ(entries().back().decision, "approved");
  ui_->script_card({"deny", std::nullopt});
  // If the approval before had opened a window, this write would have gone through without a card
  // and would not have thrown.
  EXPECT_THROW(call("drive_sheets_write_range", {{"spreadsheet_id", "ss"}, {"range_a1", "Data!B1"}, {"values", R"([["4"]])"}}),
               GateDeniedError);
  EXPECT_EQ(ui_->cards_shown(), 4u);
}

TEST_F(DriveSheetsTest, ACreatedSpreadsheetMatchesACreatedThisSessionRule) {
  // The rule names range writes and applies to files created in this session, so it should match
  // the spreadsheet made below and need no card.
  policy::set_policy_v2_store_rules({testing::make_rule("created_this_session", nullptr, {"sheets.write_range"})});
  install(false);
  // No titles are given, so the spreadsheet starts with its single default tab, which the next
  // call addresses as Sheet1.
  const std::string id = call("drive_sheets_create", {{"name", "Fresh"}})["id"];
  call("drive_sheets_write_range", {{"spreadsheet_id", id}, {"range_a1", "Sheet1!A1"}, {"values", R"([["x"]])"}});
  EXPECT_EQ(ui_->cards_shown(), 0u);
  EXPECT_EQ(entries().back().decision, "auto_accepted");
  EXPECT_EQ(sheets_.values(id, "Sheet1"), (json{{"x"}}));
  // Everything in it came through approved writes: its own.
  EXPECT_EQ(connector_.own_write_revisions().at(id), drive_.file(id).modified_time);
}

TEST_F(DriveSheetsTest, AWriteCardCountsTheRowsAndFormulasItLeavesOut) {
  struct Case {
    std::string name;
    std::size_t rows;
    std::size_t formula_every;  // 0: none
    std::string footer;         // empty: no footer
  };
  // The footer counts rows after the fiftieth and the formulas among them. With 170 rows and a
  // formula in each fortieth, rows 40, 80, 120 and 160 have one; row 40 is shown, so 120 rows and
  // 3 formulas are left out. At exactly fifty rows there is no footer, and one row more is enough
  // to bring it.
  const std::vector<Case> cases = {
      {"fifty rows fit", 50, 1, ""},
      {"formulas past the fiftieth row", 170, 40, "\u2026 and 120 more rows, 3 with formulas"},
      {"no formulas left out", 51, 0, "\u2026 and 1 more rows, 0 with formulas"},
  };
  install(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json values = json::array();
    for (std::size_t i = 1; i <= c.rows; ++i) {
      // Zero has to be ruled out first, because the remainder of a division by zero is undefined.
      const bool formula = c.formula_every != 0 && i % c.formula_every == 0;
      values.push_back({"row " + std::to_string(i), formula ? "=A" + std::to_string(i) + "*2" : "1"});
    }
    // Denying each card keeps the sheet empty, so no case meets cells written by the one before.
    ui_->script_card({"deny", std::nullopt});
    EXPECT_THROW(call("drive_sheets_write_range",
                      {{"spreadsheet_id", "ss"}, {"range_a1", "Data!A1"}, {"values", values.dump()}}),
                 GateDeniedError);
    // One install serves the three cases and the cards pile up, so the last one belongs to this
    // case.
    const auto& card = ui_->write_cards.back();
    ASSERT_TRUE(card.preview_tables.has_value());
    const json& table = card.preview_tables->at(0);
    EXPECT_EQ(table["rows"].size(), std::min<std::size_t>(c.rows, 50));
    // A missing footer reads as an empty text, which is what the first case expects.
    EXPECT_EQ(table.value("footer", ""), c.footer);
    EXPECT_TRUE(card.details_text.ends_with(c.footer)) << card.details_text;
  }
}

// Listings, reads released by the gate and write results alike reach the
// assistant with their records' keys in order, never sorted.
TEST_F(DriveSheetsTest, ResultsKeepTheirRecordsFieldOrder) {
  sheets_.set_values("ss", "Data", json::parse(R"([["a","b"]])"));
  // Three settings whose alphabetical order would put background_color before bold. The expected
  // order below starts with bold, so sorted keys would be noticed.
  sheets_.set_format("ss", "Data", 0, 0,
                     {{"textFormat", {{"bold", true}}}, {"backgroundColor", {{"red", 1}}}, {"wrapStrategy", "WRAP"}});
  // The paths are JSON pointers to the object whose keys are checked: an empty path is the whole
  // result, "/0" the first list item, and "/formatting/0/0" the first cell of the first row. The
  // flag is true for content reads and writes, which wait on a card, and false for the listing and
  // the create, which run at once.
  const std::vector<OrderCase> cases = {
      {"drive_list_files", {{"query", "name contains 'notes'"}}, false,
       {{"/0",
         {"id", "name", "mime_type", "size", "created_time", "modified_time", "owners", "shared", "web_view_link",
          "parent_ids", "drive_id", "thumbnail_link"}}}},
      {"drive_get_file_content", {{"file_id", "f1"}}, true, {{"", {"file_id", "content"}}}},
      {"drive_sheets_get_values",
       {{"spreadsheet_id", "ss"}, {"range_a1", "Data!A1:B1"}, {"include_formatting", true}}, true,
       {{"", {"values", "formatting"}}, {"/formatting/0/0", {"bold", "background_color", "wrap_strategy"}}}},
      {"drive_sheets_create", {{"name", "Plan"}}, false, {{"", {"id", "name", "web_view_link"}}}},
      {"drive_write_file_content", {{"file_id", "f1"}, {"content", "new text"}}, true,
       {{"", {"file_id", "modified_time"}}}},
      {"drive_add_comment", {{"file_id", "f1"}, {"comment", "Looks good"}}, true,
       {{"", {"file_id", "comment_id", "content"}}}},
      {"drive_sheets_add_sheet", {{"spreadsheet_id", "ss"}, {"title", "Q3"}}, true,
       {{"", {"sheet_id", "title", "index"}}}},
  };
  install(false);
  connector_testing::expect_results_in_order(connector_, *ui_, cases);
}

}  // namespace
}  // namespace corvane::connectors
