// The Drive connector's tool table and reads against the Drive fake: audited
// listings with the privacy filter, the content read's review card, the
// own-write and created-this-session inputs to the gate, and the download's
// destination rules and org-mode delivery.
#include "corvane/connectors/google/drive/drive_connector.hpp"

#include "corvane/call/call_budget.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>

#include "corvane/connectors/drive_connector_fixture.hpp"
#include "corvane/connectors/google/common/google_auth.hpp"
#include "corvane/connectors/save_file.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/org/download_staging.hpp"
#include "corvane/loopback_http_server.hpp"
#include "corvane/install/paths.hpp"
#include "corvane/platform.hpp"
#include "corvane/policy/gate_fixture.hpp"
#include "corvane/privacy/privacy_filter.hpp"
#include "corvane/install/privilege_separation.hpp"
#include "corvane/call/safe_errors.hpp"
#include "fakes/drive_fake.hpp"
#include "fakes/google_oauth_fake.hpp"
#include "fakes/rest_fake.hpp"
#include "corvane/connectors/installed_home.hpp"
#include "corvane/connectors/scan_cases.hpp"
#include "test_support.hpp"

namespace corvane::connectors {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;

using drive_testing::DOC;
using drive_testing::DriveConnectorTest;
using drive_testing::MODIFIED;
using drive_testing::SHEET;
using drive_testing::TestDriveClient;

// --- Tool table -----------------------------------------------------------------

TEST_F(DriveConnectorTest, DeclaresTwentyThreeToolsInOrder) {
  // One expected tool. The parameter names are flattened into one comma-joined string, so a single
  // comparison catches a missing, renamed or reordered parameter.
  struct Row {
    std::string name;
    bool read_only;
    std::string params;  // without reason
  };
  // Kept apart from the table for its length. Adjacent string literals join with nothing between
  // them, so the comma at the end of a piece is what separates its last name from the next piece's
  // first.
  const std::string sheet_format = "spreadsheet_id,sheet_id,range_a1,bold,italic,background_color,text_color,"
                                   "number_format,horizontal_alignment,vertical_alignment,wrap_strategy,freeze_rows,"
                                   "freeze_cols,column_width,merge_type";
  // The position of a row matters twice: it is compared with the connector's own order, and the
  // parameter table further down refers to tools by the same index. Inserting a tool in the middle
  // means renumbering the rows there. drive_download_file counts as read-only although a local
  // install saves a file with it.
  const std::vector<Row> table = {
      {"drive_list_files", true, "query,max_results"},
      {"drive_get_file_metadata", true, "file_id"},
      {"drive_list_folder", true, "folder_id,max_results"},
      {"drive_create_blank_file", false, "name,mime_type,parent_folder_id"},
      {"drive_get_file_content", true, "file_id"},
      {"drive_write_file_content", false, "file_id,content"},
      {"drive_upload_file", false, "local_path,content_base64,name,parent_folder_id"},
      {"drive_move_file", false, "file_id,destination_folder_id"},
      {"drive_add_comment", false, "file_id,comment"},
      {"drive_list_shared_drives", true, "max_results"},
      {"drive_write_doc_content", false, "file_id,markdown"},
      {"drive_docs_edit_content", false, "file_id,find_text,replace_markdown,replace_all"},
      {"drive_docs_format_content", false, "file_id,find_text,bold,italic,highlight_color,text_color,replace_all"},
      {"drive_download_file", true, "file_id,destination_dir"},
      {"drive_sheets_create", false, "name,sheet_titles,parent_folder_id"},
      {"drive_sheets_get_metadata", true, "spreadsheet_id"},
      {"drive_sheets_get_values", true, "spreadsheet_id,range_a1,value_render_option,include_formatting"},
      {"drive_sheets_write_range", false, "spreadsheet_id,range_a1,values"},
      {"drive_sheets_add_sheet", false, "spreadsheet_id,title,rows,cols"},
      {"drive_sheets_rename_sheet", false, "spreadsheet_id,sheet_id,new_title"},
      {"drive_sheets_format_range", false, sheet_format},
      {"drive_sheets_insert_dimensions", false, "spreadsheet_id,sheet_id,dimension,start_index,count,inherit_from_before"},
      {"drive_sheets_delete_dimensions", false, "spreadsheet_id,sheet_id,dimension,start_index,count"},
  };
  const auto specs = connector_.tool_specs();
  // Fatal on purpose: the loop uses one index for both lists, so a shorter tool list would be read
  // past its end.
  ASSERT_EQ(specs.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].name);
    EXPECT_EQ(specs[i].name, table[i].name);
    EXPECT_EQ(specs[i].read_only, table[i].read_only);
    std::string names;
    // Stops one short of the last parameter, which is compared on its own below. Writing p + 1 <
    // size() rather than p < size() - 1 keeps an empty list from wrapping the unsigned count round
    // to a huge number.
    for (std::size_t p = 0; p + 1 < specs[i].params.size(); ++p) names += (p ? "," : "") + specs[i].params[p].name;
    EXPECT_EQ(names, table[i].params);
    // The whole parameter is compared, not just its name, so each tool must end with the same
    // reason parameter, description and type included.
    EXPECT_EQ(specs[i].params.back(), reason_param());
  }
  EXPECT_EQ(connector_.name(), "drive");
  EXPECT_EQ(connector_.client(), client_);

  // Defaults and types of the parameters that have them.
  struct Param {
    // Both indexes count from zero: this one into the tool list, the next into that tool's own
    // parameters.
    std::size_t tool;
    std::size_t index;
    std::string annotation;
    json default_value;  // null: required
  };
  // A row reads like this: {20, 11, "int", -1} is the twelfth parameter of
  // drive_sheets_format_range, freeze_rows, which defaults to -1. {13, 1, "str", nullptr} is
  // drive_download_file's destination_dir, which has no default and must be given.
  const std::vector<Param> params = {
      {0, 1, "int", 20},       {2, 1, "int", 50},        {9, 0, "int", 50},   {3, 2, "str", ""},
      {13, 1, "str", nullptr}, {11, 3, "bool", false},   {16, 2, "str", "FORMATTED_VALUE"},
      {18, 2, "int", 1000},    {18, 3, "int", 26},       {19, 1, "int", nullptr},
      {20, 11, "int", -1},     {20, 14, "str", "KEEP"},  {21, 3, "int", nullptr},
      {21, 5, "bool", true},   {22, 4, "int", 1},        {6, 0, "str", ""},
  };
  for (const auto& p : params) {
    // Plain indexing without a bounds check. The fatal size comparison above covers the tool
    // index; the parameter index relies on the rows here matching the names in the first table.
    const ToolParam& param = specs[p.tool].params[p.index];
    SCOPED_TRACE(specs[p.tool].name + "." + param.name);
    EXPECT_EQ(param.annotation, p.annotation);
    // Null does two jobs: it marks the parameter as required and is also the default value
    // expected on it in the next comparison.
    EXPECT_EQ(param.required, p.default_value.is_null());
    EXPECT_EQ(param.default_value, p.default_value);
  }
  EXPECT_EQ(specs[1].description,
            "Fetch metadata for a single Drive file by id (name, owners, times, sharing status). Auto-approved.");
  const std::string query = specs[0].params[0].description;
  // Only the beginning is compared, so the rest of the description can change freely. The opening
  // has to tell the assistant that the argument is query syntax, because a plain search phrase is
  // a different thing.
  EXPECT_TRUE(query.starts_with("Drive API 'q' search query syntax, not a plain-text search string, e.g. \"name "
                                "contains 'Foo'\" or \"fullText contains 'Foo'\". "))
      << query;
  EXPECT_TRUE(specs[13].description.ends_with("opens in their own signed-in browser tab instead. Requires user approval."));
  EXPECT_EQ(specs[11].params[1].description, "Exact plain-text substring to locate");
}

TEST_F(DriveConnectorTest, BadToolNamesAndArgumentsFailBeforeAnyFetch) {
  struct Case {
    std::string name;
    std::string tool;
    json args;
    std::string text;  // what the assistant reads; empty: only checked to name the argument
    std::string names;
  };
  const std::vector<Case> cases = {
      {"unknown tool", "drive_delete_file", json::object(), "Unknown Drive tool: 'drive_delete_file'", ""},
      {"undeclared argument", "drive_get_file_metadata", json{{"file_id", "f1"}, {"path", "/"}}, "", "path"},
      {"missing argument", "drive_download_file", json{{"file_id", "f1"}}, "", "destination_dir"},
  };
  // Drops whatever was recorded before this point, so that the closing check speaks for the calls
  // in the loop alone.
  rest_.clear_requests();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      connector_.call(c.tool, c.args);
      // Reached only if the call returned normally. ADD_FAILURE does not end the test, so the
      // remaining cases still run and report under their own names.
      ADD_FAILURE() << "no error";
    } catch (const InvalidValueError& error) {
      if (!c.text.empty()) {
        EXPECT_EQ(public_message(error), c.text);
      }
      // A looser check than the exact text above: the message has to mention the offending
      // argument, so the assistant can correct it, while the wording around it stays free.
      EXPECT_NE(public_message(error).find(c.names), std::string::npos) << public_message(error);
    }
  }
  // Checked once for the three cases together: a single request from any of them would show that
  // the tool name or the arguments were looked at too late.
  EXPECT_TRUE(rest_.requests().empty());
}

// --- Listings ---------------------------------------------------------------------

TEST_F(DriveConnectorTest, ListingsAreAuditedAndFilteredByTheirCategory) {
  // Joins the fixture's f1 in the root folder, which is why the unrestricted counts below are 2.
  // It is given no owners, and the last metadata row depends on that for its "(unknown)" sender.
  drive_.add_file({.id = "f2", .name = "plan.pdf", .mime_type = "application/pdf", .content = "%PDF",
                   .parents = {"root"}});
  drive_.add_shared_drive("d1", "Team");
  // In the records' field order, which the results must keep.
  const ordered_json f1 = client_->get_file_metadata("f1").to_json();
  const ordered_json f2 = client_->get_file_metadata("f2").to_json();
  struct Case {
    std::string name;
    std::string tool;
    json args;
    std::vector<std::pair<std::string, std::string>> policies;
    ordered_json result;
    std::string audit_name;
    // The query is quoted by its content: one holding single quotes, such as name contains
    // 'notes', is put in double quotes, while trashed = false gets single ones.
    std::string summary;
    // The audit's sender column carries what fits the tool: a count for the listings, the owners
    // for a metadata read.
    std::string sender;
  };
  // Each tool answers to its own category. Blocking file_list empties a search but leaves a folder
  // listing whole, since that one follows folder_structure, and shared drives come through with
  // all three categories blocked. The withheld shape differs too: a listing becomes an empty
  // array, while a metadata read keeps the id the caller already had.
  const std::vector<Case> cases = {
      {"search allowed", "drive_list_files", json{{"query", "name contains 'notes'"}}, {}, ordered_json::array({f1}),
       "Search Drive Files", "List files: query=\"name contains 'notes'\"", "1 result(s)"},
      // Blocked: nothing leaves, yet the audit counts what was found.
      {"search blocked", "drive_list_files", json{{"query", "trashed = false"}}, {{"file_list", "block"}},
       json::array(), "Search Drive Files", "List files: query='trashed = false'", "2 result(s)"},
      {"folder allowed", "drive_list_folder", json{{"folder_id", "root"}}, {{"file_list", "block"}},
       ordered_json::array({f1, f2}), "List Drive Folder", "List folder: root", "2 item(s)"},
      {"folder redacted", "drive_list_folder", json{{"folder_id", "root"}}, {{"folder_structure", "redact"}},
       json::array(), "List Drive Folder", "List folder: root", "2 item(s)"},
      {"metadata allowed", "drive_get_file_metadata", json{{"file_id", "f1"}}, {}, f1, "Get Drive File Info",
       "Get metadata: notes.txt", "ann@example.com, bo@example.com"},
      {"metadata redacted", "drive_get_file_metadata", json{{"file_id", "f1"}}, {{"file_metadata", "redact"}},
       json{{"id", "f1"}}, "Get Drive File Info", "Get metadata: notes.txt", "ann@example.com, bo@example.com"},
      {"metadata without owners", "drive_get_file_metadata", json{{"file_id", "f2"}}, {{"file_metadata", "block"}},
       json{{"id", "f2"}}, "Get Drive File Info", "Get metadata: plan.pdf", "(unknown)"},
      {"shared drives unfiltered", "drive_list_shared_drives", json::object(),
       {{"file_list", "block"}, {"folder_structure", "block"}, {"file_metadata", "block"}},
       json::array({{{"id", "d1"}, {"name", "Team"}}}), "List Shared Drives", "List Shared Drives", "1 drive(s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the entries of earlier cases would still be there, and the count of one below
    // would fail from the second case on.
    clear_audit();
    privacy(c.policies);
    EXPECT_EQ(connector_.call(c.tool, c.args), c.result);
    const auto all = entries();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].tool_name, c.audit_name);
    EXPECT_EQ(all[0].summary, c.summary);
    EXPECT_EQ(all[0].sender, c.sender);
    // The filter and the decision are separate: a listing whose result was withheld is still
    // recorded as accepted without a card.
    EXPECT_EQ(all[0].decision, "auto_accepted");
  }
}

TEST_F(DriveConnectorTest, FailedFetchIsLoggedNotAuditedAndHiddenFromTheAssistant) {
  install(false);
  LogCapture log;
  const std::vector<std::pair<std::string, json>> calls = {
      {"drive_list_files", json{{"query", "x"}}},
      {"drive_get_file_content", json{{"file_id", "f1"}}},
      {"drive_download_file", json{{"file_id", "f1"}, {"destination_dir", "/tmp"}}},
  };
  for (const auto& [tool, args] : calls) {
    SCOPED_TRACE(tool);
    // Set again for each call because one failure is used up by one request. For the content read
    // and the download that request is the metadata read under the same path, so they fail before
    // any content is fetched.
    rest_.fail_next("GET", "/drive/v3/files", 500, R"({"error":{"code":500,"message":"Backend Error"}})");
    try {
      connector_.call(tool, args);
      ADD_FAILURE() << "no error";
    } catch (const RuntimeError& error) {
      // The same error speaks to two audiences: the assistant gets a fixed sentence, while what()
      // keeps Drive's own message for the log. Neither should leak into the other.
      EXPECT_EQ(public_message(error), GENERIC_PUBLIC_MESSAGE);
      EXPECT_NE(std::string(error.what()).find("Backend Error"), std::string::npos) << error.what();
    }
  }
  EXPECT_TRUE(log.contains("Drive fetch failed: "));
  // A fetch that failed left nothing to decide on, so there is neither a card nor an audit entry;
  // the log line is the trace that remains.
  EXPECT_EQ(ui_->cards_shown(), 0u);
  EXPECT_TRUE(entries().empty());
}

// --- Reading content ------------------------------------------------------------------

TEST_F(DriveConnectorTest, ContentCardShowsFilteredMetadataAndReleasesFilteredText) {
  drive_.add_file({.id = "empty", .name = "", .content = ""});
  struct Case {
    std::string name;
    std::string file_id;
    std::vector<std::pair<std::string, std::string>> policies;
    // Checked twice, against the result and against the card's text: the person must see the same
    // filtered text that the assistant will receive.
    std::string released;
    PreviewFields preview;
    std::string summary;
    std::string sender;
  };
  // The marker counts the characters of the value it replaces: "notes.txt" has 9. In the redacted
  // case below the two owners with the comma and space between them make 31, the size "5" makes 1,
  // which also switches the wording to the singular, and the timestamp makes 24.
  const std::string redacted_name = "[REDACTED BY PRIVACY FILTER \u2014 9 characters withheld]";
  // In the redacted case the card hides the name and owners, yet the expected audit summary and
  // sender still hold them in clear: the privacy filter works on the card and the result, not on
  // the audit log.
  const std::vector<Case> cases = {
      {"allowed", "f1", {}, "hello",
       {{"File", "notes.txt"}, {"Owner", "ann@example.com, bo@example.com"}, {"Size", "5"}, {"Modified", MODIFIED}},
       "Read \"notes.txt\"", "ann@example.com, bo@example.com"},
      {"content blocked", "f1", {{"file_content", "block"}}, std::string(BLOCK_MARKER),
       {{"File", "notes.txt"}, {"Owner", "ann@example.com, bo@example.com"}, {"Size", "5"}, {"Modified", MODIFIED}},
       "Read \"notes.txt\"", "ann@example.com, bo@example.com"},
      {"metadata redacted", "f1", {{"file_metadata", "redact"}}, "hello",
       {{"File", redacted_name},
        {"Owner", "[REDACTED BY PRIVACY FILTER \u2014 31 characters withheld]"},
        {"Size", "[REDACTED BY PRIVACY FILTER \u2014 1 character withheld]"},
        {"Modified", "[REDACTED BY PRIVACY FILTER \u2014 24 characters withheld]"}},
       "Read \"notes.txt\"", "ann@example.com, bo@example.com"},
      // No name: the id stands in; no owners, no size: unknown.
      {"empty file", "empty", {}, "(no content)",
       {{"File", "empty"}, {"Owner", "(unknown)"}, {"Size", "(unknown)"}, {"Modified", MODIFIED}},
       "Read \"empty\"", "(unknown)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_audit();
    // Repeated for each case so that the card count starts from zero again; the check for exactly
    // one card below relies on it.
    install(false);
    // Queued before the read, because read() runs the whole approval inside the call and leaves no
    // moment to answer afterwards.
    ui_->script_card({"accept", std::nullopt});
    privacy(c.policies);
    EXPECT_EQ(read(c.file_id), json({{"file_id", c.file_id}, {"content", c.released}}));
    // Fatal, because the next line takes the first card by index.
    ASSERT_EQ(ui_->read_cards.size(), 1u);
    const auto& card = ui_->read_cards[0];
    EXPECT_EQ(card.title, "Read Drive File");
    EXPECT_EQ(card.preview, c.preview);
    EXPECT_EQ(card.details_text, c.released);
    EXPECT_TRUE(card.pdf_bytes.empty());
    // Gives the policy a case sets for a category, or "allow" for one it does not mention, which
    // is what the card is expected to show for an unset category.
    const auto policy_of = [&](const std::string& category) {
      for (const auto& [name, policy] : c.policies) {
        if (name == category) return policy;
      }
      return std::string("allow");
    };
    // Both categories are listed on the card even when nothing is filtered, so the person can tell
    // text shown in full from text the filter has changed.
    EXPECT_EQ(card.visibility, (PreviewFields{{"File metadata", policy_of("file_metadata")},
                                              {"Document content", policy_of("file_content")}}));
    const auto all = entries();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].tool_name, "Read Drive File");
    EXPECT_EQ(all[0].summary, c.summary);
    EXPECT_EQ(all[0].sender, c.sender);
    EXPECT_EQ(all[0].decision, "approved");
  }
}

TEST_F(DriveConnectorTest, BinaryContentIsNeverReleasedAndOnlyACompleteAllowedPdfIsShown) {
  // The two PDFs sit on either side of the read cap of 102,400 bytes: 40,000 bytes are read whole,
  // 200,000 are cut.
  drive_.add_file({.id = "small", .name = "small.pdf", .mime_type = "application/pdf", .content = std::string(40'000, 'p')});
  drive_.add_file({.id = "large", .name = "large.pdf", .mime_type = "application/pdf", .content = std::string(200'000, 'p')});
  // Four bytes long: the hexadecimal escape ends at the P, which is not a hexadecimal digit, so it
  // makes one byte followed by three letters.
  drive_.add_file({.id = "png", .name = "pic.png", .mime_type = "image/png", .content = "\x89PNG"});
  struct Case {
    std::string file_id;
    std::string content_policy;
    std::string released;
    // Zero means that the card gets no PDF to show.
    std::size_t pdf_size;
  };
  const std::string tail = " bytes; use drive_download_file to save it]";
  // The count in the notice is of the bytes read, so the 200,000-byte file says 102400, and a PDF
  // cut like that is not shown. When content is redacted, the filter works on the notice rather
  // than on the file: 66 is the length of the notice for 40000 bytes, with the dash counted as one
  // character. The PDF is then kept off the card as well.
  const std::vector<Case> cases = {
      {"small", "allow", "[binary content \u2014 40000" + tail, 40'000},
      {"large", "allow", "[binary content \u2014 102400" + tail, 0},
      {"small", "redact", "[REDACTED BY PRIVACY FILTER \u2014 66 characters withheld]", 0},
      {"png", "allow", "[binary content \u2014 4" + tail, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_id + " " + c.content_policy);
    install(false);
    ui_->script_card({"accept", std::nullopt});
    privacy({{"file_content", c.content_policy}});
    EXPECT_EQ(read(c.file_id)["content"], c.released);
    ASSERT_EQ(ui_->read_cards.size(), 1u);
    EXPECT_EQ(ui_->read_cards[0].pdf_bytes.size(), c.pdf_size);
    if (c.pdf_size != 0) {
      // The size comparison would accept any 40,000 bytes; this one checks that they are the
      // file's own.
      EXPECT_EQ(ui_->read_cards[0].pdf_bytes, std::string(c.pdf_size, 'p'));
    }
  }
}

TEST_F(DriveConnectorTest, ColourNotesAreReleasedOnlyWhenPresentAndFiltered) {
  // Built by hand and never added to the Drive fake: the canned answer set in the loop carries it.
  DriveFile doc{.id = "doc", .name = "Plan", .mime_type = DOC, .modified_time = MODIFIED};
  struct Case {
    std::string name;
    std::vector<ColorNote> highlights;
    std::vector<ColorNote> text_colors;
    std::string content_policy;
    json expected;
  };
  // The extra braces make each colour list an array holding one object. The comparison is exact,
  // so the first case also shows that a document without colours gets no empty lists. Under a
  // block the marked text is replaced in the notes as in the content, but the colour value stays.
  const std::vector<Case> cases = {
      {"none", {}, {}, "allow", json{{"file_id", "doc"}, {"content", "# Plan"}}},
      {"text colour", {}, {{"Urgent", "#ff0000"}}, "allow",
       json{{"file_id", "doc"}, {"content", "# Plan"}, {"text_colors", {{{"text", "Urgent"}, {"hex", "#ff0000"}}}}}},
      {"both, blocked", {{"Key", "#00ff00"}}, {{"Urgent", "#ff0000"}}, "block",
       json{{"file_id", "doc"},
            {"content", BLOCK_MARKER},
            {"highlights", {{{"text", BLOCK_MARKER}, {"hex", "#00ff00"}}}},
            {"text_colors", {{{"text", BLOCK_MARKER}, {"hex", "#ff0000"}}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install(false);
    ui_->script_card({"accept", std::nullopt});
    privacy({{"file_content", c.content_policy}});
    // Handed to the test client, which returns it as the content read. That lets a case state its
    // colour notes exactly, without building a formatted document that would parse into them.
    client_->canned_content =
        DriveFileContent{.file = doc, .content_text = "# Plan", .highlights = c.highlights, .text_colors = c.text_colors};
    EXPECT_EQ(read("doc"), c.expected);
  }
}

// A read the call's time cut holds only what arrived and says so on the
// card and to the assistant; one cut at the cap does not.
TEST_F(DriveConnectorTest, AContentReadCutByTimeSaysSoAndHoldsOnlyWhatArrived) {
  // Both files are longer than what will be read, each for a different reason: this one is cut
  // when the time runs out after 1,024 of its 4,096 bytes, the next one at the cap of 102,400 out
  // of 150,000.
  drive_.add_file({.id = "slow", .name = "slow.txt", .content = std::string(4096, 's')});
  drive_.add_file({.id = "big", .name = "big.txt", .content = std::string(150'000, 'b')});
  const std::string note =
      "Only part of this file was read: Drive sent 1,024 bytes and then no more within the time one call may spend "
      "on it, so the rest is not shown.";
  install(false);
  ui_->script_card({"accept", std::nullopt});
  // The metadata read passes; the content's head and first kilobyte come, then nothing.
  rest_.stall_next("GET", "/drive/v3/files/slow", fakes::RestStall::stalled_body, 1, 1);
  json released;
  {
    // The inner block ends this budget before the second read, so that the capped read is not held
    // to the two seconds as well.
    const call_budget_scope budget("Drive", std::chrono::seconds(2));
    released = read("slow");
  }
  // The fake fills a stalled body with 'x', not with the file's own 's', so this string can only
  // be the 1,024 bytes that arrived before the stall.
  EXPECT_EQ(released, json({{"file_id", "slow"}, {"content", std::string(1024, 'x')}, {"note", note}}));
  ASSERT_EQ(ui_->read_cards.size(), 1u);
  ASSERT_FALSE(ui_->read_cards[0].preview.empty());
  // The person and the assistant are told the same thing: the card's last row repeats the note in
  // the result word for word.
  EXPECT_EQ(ui_->read_cards[0].preview.back(), (std::pair<std::string, std::string>{"Read", note}));

  ui_->script_card({"accept", std::nullopt});
  const json capped = read("big");
  // Reaching the cap is the ordinary limit of a read and is not reported, unlike running out of
  // time. Of the 150,000 bytes, 102,400 come back, and the card keeps "Modified" as its last row.
  EXPECT_FALSE(capped.contains("note"));
  EXPECT_EQ(capped["content"].get<std::string>().size(), 102'400u);
  ASSERT_EQ(ui_->read_cards.size(), 2u);
  EXPECT_EQ(ui_->read_cards[1].preview.back().first, "Modified");
}

// A service that closes before the length it announced is said so, for a
// read and for a write that may have happened, never as the generic failure.
TEST_F(DriveConnectorTest, AnAnswerEndedShortIsSaidSoBeforeAnyCard) {
  struct Case {
    std::string name;
    std::string tool;
    json args;
    std::string method;
    std::string path;
    int skip;  // requests before it that pass
    std::string refusal;
  };
  // Shared by the two reads. A read that broke off changed nothing, so trying again is fine
  // advice; the write below needs other words, because the change may already have been made.
  const std::string read_text =
      "Drive stopped sending its answer before the end it announced, so nothing of it was used. Try the call "
      "again later.";
  // A content read asks for the metadata first, so its stall has to let one request pass. The
  // listing and the creation fail on their first request and skip none.
  const std::vector<Case> cases = {
      {"content read", "drive_get_file_content", json{{"file_id", "f1"}}, "GET", "/drive/v3/files/f1", 1, read_text},
      {"listing", "drive_list_files", json{{"query", "x"}}, "GET", "/drive/v3/files", 0, read_text},
      {"write that may have happened", "drive_create_blank_file", json{{"name", "Plan"}, {"mime_type", DOC}}, "POST",
       "/drive/v3/files", 0,
       "Drive stopped sending its answer before the end it announced, so Corvane cannot tell whether the change "
       "was made. Check in Drive before calling the tool again."},
  };
  install(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rest_.stall_next(c.method, c.path, fakes::RestStall::short_body, 1, c.skip);
    try {
      connector_.call(c.tool, c.args);
      ADD_FAILURE() << "no error";
    } catch (const RefusalError& error) {
      // The words of a RefusalError reach the assistant as they are, whereas a failed fetch
      // surfaces as a RuntimeError with the generic message. An error of another type would leave
      // this handler and fail the test.
      EXPECT_EQ(public_message(error), c.refusal);
    }
  }
  EXPECT_EQ(ui_->cards_shown(), 0u);
}

TEST_F(DriveConnectorTest, CardTextIsTheFirstTwoThousandCharacters) {
  // Placed so that the limit falls between the two accented letters. The first is the 2,000th
  // character but takes two bytes in UTF-8, so a limit counted in bytes would split it in half.
  // The card's text is therefore 2,000 characters in 2,001 bytes.
  const std::string text = std::string(1999, 'a') + "\u00e9\u00e9tail";
  drive_.add_file({.id = "long", .name = "long.txt", .content = text});
  install(false);
  ui_->script_card({"accept", std::nullopt});
  // The limit belongs to the card alone; the assistant receives the whole text.
  EXPECT_EQ(read("long")["content"], text);
  EXPECT_EQ(ui_->read_cards.at(0).details_text, std::string(1999, 'a') + "\u00e9");
}

TEST_F(DriveConnectorTest, PersonalDataAnywhereInTheReleasedTextForcesTheConfirmation) {
  // The rule lets content reads through without a card, so any card in this test must come from
  // the personal data found.
  policy::set_policy_v2_store_rules({testing::make_rule("always_allow", nullptr, {"drive.read_file_contents"})});
  const std::string iban = "Pay to DE89370400440532013000 please";
  json late_doc = {{"body", {{"content", json::array()}}}};
  // Five paragraphs of 501 characters put 2,505 ahead of the account number, beyond the 2,000 the
  // card shows. A scan of the card's text alone would miss it.
  for (int i = 0; i < 5; ++i) {
    late_doc["body"]["content"].push_back(
        {{"paragraph", {{"elements", {{{"textRun", {{"content", std::string(500, 'a') + "\n"}}}}}}}}});
  }
  late_doc["body"]["content"].push_back({{"paragraph", {{"elements", {{{"textRun", {{"content", iban}}}}}}}}});
  drive_.add_file({.id = "late-doc", .name = "Plan", .mime_type = DOC});
  drive_.add_document("late-doc", late_doc);
  // The counterpart to the late files: here the account number lies within the part the card
  // shows.
  drive_.add_file({.id = "early", .name = "early.txt", .content = iban + std::string(3'000, 'a')});
  drive_.add_file({.id = "late", .name = "late.txt", .content = std::string(2'500, 'a') + "\n" + iban});
  // As long as the late file but without an account number, which shows that length by itself does
  // not call for a confirmation.
  drive_.add_file({.id = "clean", .name = "clean.txt", .content = std::string(2'500, 'a')});
  // Saved as UTF-16: released, and scanned, as the text it holds.
  drive_.add_file({.id = "late-wide", .name = "wide.txt",
                   .content = scan_testing::utf16le_with_mark(std::string(2'500, 'a') + "\n" + iban)});
  struct Case {
    std::string file_id;
    bool confirmation;
  };
  const std::vector<Case> cases = {
      {"early", true}, {"late", true}, {"late-doc", true}, {"late-wide", true}, {"clean", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_id);
    clear_audit();
    install(false);
    // The clean file gets no scripted answer, since its read must finish under the rule without
    // asking. The others need two: one for the card and one for the extra personal-data
    // confirmation.
    if (c.confirmation) {
      ui_->script_card({"accept", std::nullopt});
      ui_->script_pii(true);
    }
    const std::string content = read(c.file_id)["content"];
    // True for the three files whose ids start with "late" and false for the other two. It shows
    // that the released text runs to the end of the file, far past what the card displayed.
    EXPECT_EQ(content.ends_with(iban), c.file_id.starts_with("late"));
    EXPECT_EQ(ui_->cards_shown(), c.confirmation ? 1u : 0u);
    const auto all = entries();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].pii_detected, c.confirmation);
    EXPECT_EQ(all[0].decision, c.confirmation ? "approved" : "auto_accepted");
    if (c.confirmation) {
      // These texts are plain ASCII, so bytes and characters agree. For the late files the account
      // number is not in the card's text, yet the confirmation still came up.
      EXPECT_EQ(ui_->read_cards.at(0).details_text.size(), 2'000u);
    }
  }
}

// --- What the gate learns from the connector's own work ---------------------------------

TEST_F(DriveConnectorTest, OwnWriteLiftsThePersonalDataConfirmationUntilSomeoneElseEdits) {
  // With reads allowed by rule, the personal-data check is the one thing left that can bring up a
  // card, which makes the card count a direct measure of it.
  policy::set_policy_v2_store_rules({testing::make_rule("always_allow", nullptr, {"drive.read_file_contents"})});
  drive_.add_file({.id = "doc", .name = "customers.txt", .content = policy::gate_testing::PII_TEXT});
  install(false);

  // Never written by the connector: the personal data needs a confirmation.
  ui_->script_card({"accept", std::nullopt});
  ui_->script_pii(true);
  EXPECT_EQ(read("doc")["content"], policy::gate_testing::PII_TEXT);
  EXPECT_EQ(ui_->cards_shown(), 1u);

  // Its own write, time looked up: read back without asking, still detected.
  connector_.note_own_write("doc");
  EXPECT_EQ(connector_.own_write_revisions(), (std::map<std::string, std::string>{{"doc", MODIFIED}}));
  clear_audit();
  EXPECT_EQ(read("doc")["content"], policy::gate_testing::PII_TEXT);
  // Still the card from the first read. Nothing was scripted for this one, as it must not ask.
  EXPECT_EQ(ui_->cards_shown(), 1u);
  auto all = entries();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].decision, "auto_accepted");
  // The scan still runs and the audit still says what it found; what the connector's own write
  // lifts is the confirmation, not the detection.
  EXPECT_TRUE(all[0].pii_detected);

  // A collaborator's edit moves the time on: reviewed as usual again.
  drive_.add_file({.id = "doc", .name = "customers.txt", .content = policy::gate_testing::PII_TEXT,
                   .modified_time = "2024-05-06T07:08:09.000Z"});
  ui_->script_card({"accept", std::nullopt});
  ui_->script_pii(true);
  read("doc");
  EXPECT_EQ(ui_->cards_shown(), 2u);
}

TEST_F(DriveConnectorTest, OwnWriteRecordsOnlyKnownTimes) {
  struct Case {
    std::string name;
    std::string file_id;
    std::string given_time;
    // No value means that nothing may be recorded, because the time could not be learnt.
    std::optional<std::string> recorded;
    bool warned;
  };
  // The first case passes a time that differs from the file's own, which shows that a given time
  // is stored as it is and not looked up.
  const std::vector<Case> cases = {
      {"time given", "f1", "2030-01-01T00:00:00.000Z", "2030-01-01T00:00:00.000Z", false},
      {"time looked up", "f1", "", MODIFIED, false},
      {"lookup fails", "gone", "", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    // A connector of its own for each case, on the shared client, so the map of recorded writes
    // starts empty and can be compared whole.
    DriveConnector connector(client_);
    connector.note_own_write(c.file_id, c.given_time);
    const auto revisions = connector.own_write_revisions();
    if (c.recorded) {
      EXPECT_EQ(revisions, (std::map<std::string, std::string>{{c.file_id, *c.recorded}}));
      // The exemption needs the very time that was recorded. A later one, as after someone else's
      // edit, falls back to the ordinary review.
      EXPECT_TRUE(connector.pii_already_reviewed(c.file_id, *c.recorded));
      EXPECT_FALSE(connector.pii_already_reviewed(c.file_id, "2099-01-01T00:00:00.000Z"));
    } else {
      EXPECT_TRUE(revisions.empty());
    }
    EXPECT_FALSE(connector.pii_already_reviewed(c.file_id, ""));
    // Checked in both directions: the warning must appear when the lookup fails and stay away when
    // a time was given or found.
    EXPECT_EQ(log.contains("_note_own_write: metadata re-fetch failed for gone"), c.warned);
  }
}

TEST_F(DriveConnectorTest, FilesCreatedThisSessionMatchTheirScope) {
  // The rule covers a read only when the file's id was noted as created in this session, so the
  // same file is read twice here, before and after it is noted.
  policy::set_policy_v2_store_rules({testing::make_rule("created_this_session", nullptr, {"drive.read_file_contents"})});
  install(false);
  connector_.note_created("");
  EXPECT_TRUE(connector_.session_created_ids().empty());

  ui_->script_card({"accept", std::nullopt});
  read("f1");
  EXPECT_EQ(ui_->cards_shown(), 1u);

  // The connector's record is the one thing that changes between the two reads. The second has no
  // scripted answer and leaves the card count at 1.
  connector_.note_created("f1");
  EXPECT_EQ(read("f1")["content"], "hello");
  EXPECT_EQ(ui_->cards_shown(), 1u);
  EXPECT_EQ(decisions(), (std::vector<std::string>{"approved", "auto_accepted"}));
}

// --- Downloading: local install -------------------------------------------------------------

TEST_F(DriveConnectorTest, LocalDownloadShowsTheCardThenSavesTheWholeFile) {
  // Replaces the fixture's f1 with one that has a single owner and a thumbnail link, which the
  // card checks below rely on.
  drive_.add_file({.id = "f1", .name = "notes.txt", .content = "hello", .parents = {"root"},
                   .owners = {"ann@example.com"}, .thumbnail_link = drive_.thumbnail_url("f1")});
  drive_.set_thumbnail("f1", "PNGDATA", "image/png");
  install(false);
  ui_->script_card({"accept", std::nullopt});
  // The tilde stands for the test's own home directory, so the expected path is built from the
  // fixture and not from the account running the test.
  const json saved = download("f1", "~/Downloads");
  const fs::path expected = env_.home.path() / "Downloads" / "notes.txt";
  // Compared whole, so the result can hold nothing beyond these four fields; in particular the
  // file's content does not go back to the assistant.
  EXPECT_EQ(saved, json({{"path", expected.string()}, {"name", "notes.txt"}, {"size_bytes", 5}, {"truncated", false}}));
  EXPECT_EQ(testing::read_file(expected), "hello");

  const auto& card = ui_->read_cards.at(0);
  EXPECT_EQ(card.title, "Download Drive File");
  EXPECT_EQ(card.preview, (PreviewFields{{"File", "notes.txt"},
                                         {"Owner", "ann@example.com"},
                                         {"Size", "5 bytes"},
                                         {"Modified", MODIFIED},
                                         {"Personal-data scan", "Scanned whole: all the text of a plain-text file"}}));
  // These two rows are what the person agrees to: that no bytes go to the assistant, and the full
  // path of the file to be written.
  EXPECT_EQ(card.new_info, (PreviewFields{{"Content returned to Claude", "None \u2014 file bytes are never sent"},
                                          {"Saved to", expected.string()}}));
  EXPECT_EQ(card.details_text, "The file above will be downloaded to the destination shown.");
  EXPECT_EQ(card.preview_bytes, "PNGDATA");
  EXPECT_EQ(card.preview_mime_type, "image/png");
  // The card's own sentence comes first and the file's text follows as a block of its own.
  EXPECT_EQ(card.preview_blocks,
            json::array({{{"type", "text"}, {"text", card.details_text}}, {{"type", "markdown"}, {"text", "hello"}}}));
  const auto all = entries();
  ASSERT_EQ(all.size(), 1u);
  // The audit summary names the folder, while the card and the result give the full path of the
  // file.
  EXPECT_EQ(all[0].summary, "Download \"notes.txt\" to " + (env_.home.path() / "Downloads").string());
  EXPECT_EQ(all[0].sender, "ann@example.com");
  EXPECT_EQ(all[0].delivery, "local_disk");
}

TEST_F(DriveConnectorTest, ExportedFileIsNamedWithItsExtensionAndAFailedThumbnailIsSwallowed) {
  // A Google spreadsheet has no file extension and is listed without a size, so both have to come
  // from its export. The thumbnail link leads to an image that was never set, which makes that
  // fetch fail.
  drive_.add_file({.id = "s1", .name = "Budget", .mime_type = SHEET, .modified_time = "",
                   .thumbnail_link = drive_.thumbnail_url("none"), .exports = {{"text/csv", "a,b\n1,2\n"}}});
  install(false);
  ui_->script_card({"accept", std::nullopt});
  TempDir target;
  const json saved = download("s1", target.path().string());
  // The extension follows the export format, CSV here, and the card shows the same full name
  // before anything is saved.
  EXPECT_EQ(saved["name"], "Budget.csv");
  EXPECT_EQ(testing::read_file(target.path() / "Budget.csv"), "a,b\n1,2\n");
  const auto& card = ui_->read_cards.at(0);
  // The thumbnail is a convenience: when it cannot be fetched the card goes up without a picture
  // and the download carries on.
  EXPECT_TRUE(card.preview_bytes.empty());
  // The size is of the export the save writes, not the listing's none.
  EXPECT_EQ(card.preview, (PreviewFields{{"File", "Budget.csv"},
                                         {"Owner", "(unknown)"},
                                         {"Size", "8 bytes"},
                                         {"Modified", "(unknown)"},
                                         {"Personal-data scan", "Scanned whole: all the text of a plain-text file"}}));
}

TEST_F(DriveConnectorTest, AFailedContentFetchFailsTheCallBeforeAnyCard) {
  drive_.add_file({.id = "s1", .name = "Budget", .mime_type = SHEET, .exports = {{"text/csv", "a,b\n"}}});
  install(false);
  // Aimed at the export address, so the metadata read still succeeds and the failure falls on the
  // content fetch that comes before the card.
  rest_.fail_next("GET", "/drive/v3/files/s1/export", 500, R"({"error":{"code":500,"message":"Backend Error"}})");
  TempDir target;
  try {
    download("s1", target.path().string());
    ADD_FAILURE() << "no error";
  } catch (const RuntimeError& error) {
    EXPECT_EQ(public_message(error), GENERIC_PUBLIC_MESSAGE);
  }
  EXPECT_EQ(ui_->cards_shown(), 0u);
  EXPECT_TRUE(fs::is_empty(target.path()));
}

TEST_F(DriveConnectorTest, TheBytesSavedOrDeliveredAreTheBytesTheCardWasBuiltFrom) {
  // The cases follow two thresholds. Up to this one the bytes fetched for the card are kept and
  // used directly. Above it they are fetched again after the answer and checked against what the
  // card was built from.
  const std::uint64_t keep = DriveConnector::KEEP_LIMIT_BYTES;
  const std::string large(keep + 10, 'q');
  // Longer than the connector reads before a card, so just the beginning and the listed size are
  // known when the person decides.
  const std::string huge(DriveConnector::PIN_LIMIT_BYTES + 1'000'000, 'h');
  struct Case {
    std::string name;
    bool org;
    std::string at_card;
    std::string at_action;  // the file's content once the card is allowed
    std::string refusal;    // empty: the card's bytes arrive
  };
  // With kept bytes a later change has no effect: the old text still arrives. With larger files,
  // the same length with other bytes is refused, and so is a file that grew by four bytes. Beyond
  // the read bound, one case changes the first byte at equal length, while another keeps the
  // beginning and drops the last byte, so that only the size gives it away.
  const std::vector<Case> cases = {
      {"small, kept: the card's bytes are saved", false, "quarterly figures: 42", "SSN 078-05-1120", ""},
      {"small, kept: the card's bytes are delivered", true, "quarterly figures: 42", "SSN 078-05-1120", ""},
      {"large, unchanged: saved", false, large, large, ""},
      {"large, changed: refused", false, large, std::string(keep + 10, 'z'),
       "the content changed after its card was shown"},
      {"large, grown: refused as it passes the card's size", false, large, large + "more",
       "the content is larger than the " + with_thousands(static_cast<std::int64_t>(keep + 10)) +
           " bytes its card showed"},
      {"large, changed, org: refused", true, large, std::string(keep + 10, 'z'),
       "'big.bin' changed after its card was shown; nothing was delivered."},
      // Read before the card only up to the bound: held to those bytes and the size.
      {"past the read bound, unchanged: saved", false, huge, huge, ""},
      {"past the read bound, its beginning changed: refused", false, huge, "z" + huge.substr(1),
       "'big.bin' changed after its card was shown; nothing was saved."},
      {"past the read bound, shorter: refused", false, huge, huge.substr(0, huge.size() - 1),
       "'big.bin' changed after its card was shown; nothing was saved."},
  };
  // Installed so that cards stay open until the test answers them through the registry, which
  // gives it time to change the file. One installation serves all the cases, so card counts are
  // taken relative to the start of each.
  install(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set afresh for each case because local and organization cases alternate. The inline limit of
    // 100,000,000 bytes is far above the large file, so it comes back in the result and not as a
    // link.
    connector_.set_attributes(c.org ? org_attributes(DownloadDeliveryConfig(100'000'000, 300, true))
                                    : ConnectorAttributes{});
    drive_.add_file({.id = "big", .name = "big.bin", .mime_type = "application/octet-stream", .content = c.at_card});
    TempDir target;
    const std::size_t shown = ui_->cards_shown();
    // The call waits on its card, so it has to run on another thread while this one changes the
    // file and answers.
    auto call = std::async(std::launch::async, [&] { return download("big", target.path().string()); });
    ASSERT_TRUE(ui_->wait_for_cards(shown + 1));
    // The third row is the size. It is the file's full size even for the file that was not read to
    // its end before the card.
    EXPECT_EQ(ui_->read_cards.back().preview.at(2).second, with_thousands(static_cast<std::int64_t>(c.at_card.size())) + " bytes");
    // Content past the keep limit is past what a scan reads: a person decides.
    EXPECT_EQ(scan_testing::scan_line(ui_->read_cards.back().preview),
              c.at_card.size() > keep ? "Not scanned: the content is over 5,000,000 bytes, more than a scan reads" : "");
    // Must fall between the card appearing and the answer: earlier, the card would already
    // describe the new content; later, the save could be over.
    drive_.add_file({.id = "big", .name = "big.bin", .mime_type = "application/octet-stream", .content = c.at_action});
    for (const auto& approval : registry_->list_pending()) registry_->answer(approval->id, "accept");
    if (c.refusal.empty()) {
      const json result = call.get();
      if (c.org) {
        EXPECT_EQ(result["content_base64"], base64_encode(c.at_card));
      } else {
        EXPECT_EQ(testing::read_file(target.path() / "big.bin"), c.at_card);
      }
    } else {
      try {
        call.get();
        ADD_FAILURE() << "no error";
      } catch (const RefusalError& error) {
        // A search within the message, since some of the expected refusals are just the part that
        // tells the reason.
        EXPECT_NE(public_message(error).find(c.refusal), std::string::npos) << public_message(error);
      }
      // A refusal can come in the middle of a transfer, so this also shows that no partial file is
      // left behind.
      EXPECT_TRUE(fs::is_empty(target.path()));
    }
  }
}

// The fetch before the card is bounded at every byte, not between chunks:
// a file that drips, or stalls after its head, gets its card at the bound
// (here the call's budget, short for the test) as too large to scan; one
// that ends before the length it announced is said so, holding nothing.
TEST_F(DriveConnectorTest, AFileThatDripsStallsOrEndsShortIsBoundedBeforeItsCard) {
  struct Case {
    std::string name;
    fakes::RestStall stall;
    std::string refusal;  // empty: a card comes up
  };
  const std::vector<Case> cases = {
      {"a body that never ends", fakes::RestStall::endless, ""},
      {"a body that stalls after its head", fakes::RestStall::stalled_body, ""},
      {"a body that ends short", fakes::RestStall::short_body,
       "Drive stopped sending 'big.bin' after 1,024 bytes, before the end it announced, so there is nothing whole "
       "to review. Try the call again later."},
  };
  install(true);
  // The content does not matter: the stalled answer supplies its own body.
  drive_.add_file({.id = "big", .name = "big.bin", .mime_type = "application/octet-stream", .content = "x"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The metadata read passes; the content read stalls.
    rest_.stall_next("GET", "/drive/v3/files/big", c.stall, 1, 1);
    TempDir target;
    const std::size_t shown = ui_->cards_shown();
    auto call = std::async(std::launch::async, [&] {
      // Opened inside the task so that the budget applies on the thread that runs the download,
      // not on the one waiting for its card.
      const call_budget_scope budget("Drive", std::chrono::seconds(3));
      return download("big", target.path().string());
    });
    if (c.refusal.empty()) {
      ASSERT_TRUE(ui_->wait_for_cards(shown + 1));
      EXPECT_EQ(scan_testing::scan_line(ui_->read_cards.back().preview),
                "Not scanned: the content is over 5,000,000 bytes, more than a scan reads");
      // Denied, since the card is what this case is about. The denial also ends the waiting call,
      // whose error the next line collects.
      for (const auto& approval : registry_->list_pending()) registry_->answer(approval->id, "deny");
      EXPECT_THROW(call.get(), GateDeniedError);
    } else {
      try {
        call.get();
        ADD_FAILURE() << "no error";
      } catch (const RefusalError& error) {
        EXPECT_EQ(public_message(error), c.refusal);
      }
      // The short body never got as far as a card. The count is compared with the one before the
      // call because earlier cases have already shown theirs.
      EXPECT_EQ(ui_->cards_shown(), shown);
    }
  }
}

TEST_F(DriveConnectorTest, ARuleDownloadsOnlyContentScannedWholeAndFreeOfPersonalData) {
  // The rule accepts downloads, so whether a card appears depends on the scan: content it could
  // not read whole, or in which it found personal data, goes to a person.
  policy::set_policy_v2_store_rules({testing::make_rule("gmail.anything", nullptr, {"drive.download_file"})});
  install(false);
  TempDir target;
  int n = 0;
  for (const auto& c : scan_testing::scan_cases()) {
    SCOPED_TRACE(c.name);
    // Each in a folder of its own: the same label names several cases.
    const std::string id = "scan" + std::to_string(n++);
    const fs::path folder = target.path() / id;
    drive_.add_file({.id = id, .name = c.label, .mime_type = c.label_type, .content = c.bytes, .parents = {"root"}});
    const std::size_t shown = ui_->cards_shown();
    // Nothing is scripted for these, as the rule has to carry them through alone. The saved bytes
    // are compared with the case's own, so the scan must not have altered them.
    if (c.rule_accepts) {
      download(id, folder.string());
      EXPECT_EQ(ui_->cards_shown(), shown);
      EXPECT_EQ(entries().back().decision, "auto_accepted");
      EXPECT_EQ(testing::read_file(folder / c.label), c.bytes);
      continue;
    }
    ui_->script_card({"deny", std::nullopt});
    EXPECT_THROW(download(id, folder.string()), GateDeniedError);
    // Each case reports on its own: one the rule wrongly passed leaves its
    // "deny" to the next card, which denies all the same.
    if (ui_->cards_shown() != shown + 1) {
      ADD_FAILURE() << "released without a card";
      continue;
    }
    // The card states why the rule was not enough, in the words the case expects.
    EXPECT_EQ(scan_testing::scan_line(ui_->read_cards.back().preview), c.unscanned);
    // The folder did not exist before the call, so its absence shows that destination folders are
    // not created until a download is approved.
    EXPECT_FALSE(fs::exists(folder));
  }
}

// A download's result carries the file's name, saved locally or delivered
// inline: the scan reads it with the bytes.
TEST_F(DriveConnectorTest, RuleHoldsADownloadOfAFileNamedWithPersonalData) {
  // The rule would let both files through, so the difference between them comes from the name
  // alone: their contents are identical.
  policy::set_policy_v2_store_rules({testing::make_rule("gmail.anything", nullptr, {"drive.download_file"})});
  drive_.add_file({.id = "named", .name = "ssn-123-45-6789.txt", .content = "figures", .parents = {"root"}});
  drive_.add_file({.id = "plain", .name = "plain.txt", .content = "figures", .parents = {"root"}});
  // The order matters: organization mode is switched on in the second round and nothing here
  // switches it off again.
  for (const bool org : {false, true}) {
    SCOPED_TRACE(org ? "org delivery" : "local save");
    // The inline limit is well above the seven bytes of content, so the file and its name come
    // back in the result itself.
    if (org) org_mode(DownloadDeliveryConfig(100'000, 300, true));
    TempDir target;
    clear_audit();
    install(false);
    ui_->script_card({"accept", std::nullopt});
    ui_->script_pii(true);
    EXPECT_EQ(download("named", target.path().string())["name"], "ssn-123-45-6789.txt");
    EXPECT_EQ(ui_->cards_shown(), 1u);
    // The same rule still takes the same content under a plain name.
    download("plain", target.path().string());
    // Still the one card from the first download. No second answer was scripted, so this one had
    // to pass under the rule.
    EXPECT_EQ(ui_->cards_shown(), 1u);
    const auto all = entries();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_TRUE(all[0].pii_detected);
    EXPECT_EQ(all[0].decision, "approved");
    EXPECT_EQ(all[1].decision, "auto_accepted");
  }
}

TEST_F(DriveConnectorTest, RefusedDestinationsShowNoCardAndSaveNothing) {
  const fs::path data = data_dir();
  fs::create_directories(data / "credentials");
  TempDir elsewhere;
  // A folder that lies outside the data directory by its spelling but leads into it. A check that
  // compared path text without resolving links would let it through.
  fs::create_directory_symlink(data / "credentials", elsewhere.path() / "link");
  // Shared by the three refusals. Each quotes the destination as the caller wrote it, tilde or
  // link included, and not the path it resolves to, so the assistant recognises its own argument.
  const std::string refusal_tail =
      " is inside Corvane's data directory, which holds its settings, credentials and audit log; files are never "
      "saved there. Choose a different destination_dir.";
  struct Case {
    std::string name;
    std::string destination;
    std::string error;
    bool shown;  // whether the assistant reads it
  };
  const std::vector<Case> cases = {
      {"data directory by tilde", "~/.corvane/credentials", "destination_dir '~/.corvane/credentials'" + refusal_tail,
       true},
      {"data directory itself", data.string(), "destination_dir '" + data.string() + "'" + refusal_tail, true},
      {"through a symbolic link", (elsewhere.path() / "link").string(),
       "destination_dir '" + (elsewhere.path() / "link").string() + "'" + refusal_tail, true},
      {"blank folder", "  ", "download_file requires a non-empty destination_dir -- there is no default.", false},
  };
  install(false);
  LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      download("f1", c.destination);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& error) {
      // A search that may match only at position 0, which makes it a starts-with test.
      EXPECT_EQ(std::string(error.what()).rfind(c.error, 0), 0u) << error.what();
      // The three refusals are worded for the assistant and reach it whole. The blank folder
      // raises an ordinary error, so the assistant gets the generic sentence and the real text
      // goes to the log.
      EXPECT_EQ(public_message(error), c.shown ? c.error : std::string(GENERIC_PUBLIC_MESSAGE));
    }
  }
  EXPECT_TRUE(log.contains("Drive fetch failed: download_file requires a non-empty destination_dir"));
  EXPECT_EQ(ui_->cards_shown(), 0u);
  // The file's content was never asked for, so the destination is settled before any bytes are
  // fetched.
  EXPECT_EQ(media_requests("f1"), 0);
  EXPECT_TRUE(entries().empty());
  EXPECT_TRUE(fs::is_empty(data / "credentials"));
}

TEST_F(DriveConnectorTest, ASaveGoesWhereTheCardSaidWhateverChangesWhileItWaits) {
  const fs::path home = env_.home.path();
  const fs::path data = data_dir();
  // The directory has to exist, as the second case turns the destination into a link to it.
  fs::create_directories(data);
  struct Case {
    std::string name;
    std::string folder;  // one per case: a finished read's decision is reused
    // Runs after the card is up and before it is answered, the window in which the world can
    // change under an approved path.
    std::function<void(const fs::path& folder)> meanwhile;
    bool refused;  // else saved as notes.txt in the folder
  };
  // The first case swaps in a name that would make a hidden startup file in the home folder. The
  // bytes are the same, so any difference in the outcome comes from the name.
  const std::vector<Case> cases = {
      {"the sharer renames the file", "inbox",
       [&](const fs::path&) {
         drive_.add_file({.id = "f1", .name = ".bashrc", .content = "hello", .owners = {"ann@example.com"}});
       },
       false},
      {"the folder becomes a link into the data directory", "outbox",
       [&](const fs::path& folder) {
         // Works because the folder is still empty: nothing is written to it while the card waits.
         fs::remove(folder);
         fs::create_directory_symlink(data, folder);
       },
       true},
  };
  install(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the original name back, since the first case renames this same file.
    drive_.add_file({.id = "f1", .name = "notes.txt", .content = "hello", .owners = {"ann@example.com"}});
    const fs::path folder = home / c.folder;
    // A real folder when the call begins, so the check made before the card accepts it; what must
    // catch the later link is the check at the time of saving.
    fs::create_directory(folder);
    const std::size_t shown = ui_->cards_shown();
    auto result = std::async(std::launch::async, [&] { return download("f1", "~/" + c.folder); });
    ASSERT_TRUE(ui_->wait_for_cards(shown + 1));
    // The last row of this block is the full path being approved, and the save below is held to
    // exactly that path.
    EXPECT_EQ(ui_->read_cards.back().new_info->back().second, (folder / "notes.txt").string());
    c.meanwhile(folder);
    for (const auto& approval : registry_->list_pending()) registry_->answer(approval->id, "accept");
    if (c.refused) {
      try {
        result.get();
        ADD_FAILURE() << "no error";
      } catch (const SaveRefusedError& error) {
        EXPECT_EQ(public_message(error), "Could not save to '" + (folder / "notes.txt").string() + "': '" +
                                             folder.string() +
                                             "' is a symbolic link, and a save never follows one. Nothing was "
                                             "saved; choose a different destination_dir.");
      }
      // Looks behind the link: the refusal has to come before anything is written through it.
      EXPECT_FALSE(fs::exists(data / "notes.txt"));
    } else {
      EXPECT_EQ(result.get()["path"], (folder / "notes.txt").string());
      EXPECT_EQ(testing::read_file(folder / "notes.txt"), "hello");
      // Neither the chosen folder nor the home folder may receive the new name; the name on the
      // card is the one that counts.
      EXPECT_FALSE(fs::exists(folder / ".bashrc"));
      EXPECT_FALSE(fs::exists(home / ".bashrc"));
    }
  }
}

TEST_F(DriveConnectorTest, PendingDownloadSavesAndStagesNothing) {
  // The card is left unanswered here, so the call has to come back by itself.
  install(true);
  TempDir target;
  for (const bool org : {false, true}) {
    SCOPED_TRACE(org ? "org" : "local");
    // With an inline limit of one byte the five-byte file would go out as a staged link, which
    // gives the check for an empty store at the end its meaning.
    if (org) org_mode(DownloadDeliveryConfig(1, 300, true));
    const int before = media_requests("f1");
    // Another folder for the second call, so it is not joined to the first.
    const std::string folder = (target.path() / (org ? "org" : "")).string();
    auto call = std::async(std::launch::async, [&] { return download("f1", folder); });
    // Nobody answers the card; the wait is moved on until the call returns with a pending result
    // in place of the file.
    advance_until_ready(call, 31);
    EXPECT_TRUE(is_pending_result(call.get()));
    EXPECT_EQ(media_requests("f1") - before, 1);  // the scan prefetch only
  }
  EXPECT_TRUE(fs::is_empty(target.path()));
  EXPECT_EQ(store_.pending_count(), 0u);
}

// --- Downloading: org install ------------------------------------------------------------------

TEST_F(DriveConnectorTest, OrgDeliveryIsDecidedByTheFetchedBytes) {
  // The sizes lie on either side of the 100-byte inline limit set below: 30 fits, 300 does not.
  // The two Google files are listed without a size, so theirs becomes known once the export has
  // been fetched.
  drive_.add_file({.id = "pdf", .name = "plan.pdf", .mime_type = "application/pdf", .content = std::string(30, 'p')});
  drive_.add_file({.id = "bigpdf", .name = "big.pdf", .mime_type = "application/pdf", .content = std::string(300, 'p')});
  drive_.add_file({.id = "sheet", .name = "Sales", .mime_type = SHEET, .exports = {{"text/csv", std::string(300, 'c')}}});
  drive_.add_file({.id = "doc", .name = "Notes", .mime_type = DOC, .exports = {{"text/plain", std::string(300, 'd')}}});
  drive_.add_document("doc", json{{"title", "Notes"}, {"body", {{"content", json::array()}}}});
  struct Case {
    std::string name;
    std::string file_id;
    bool staging;
    std::string outcome;  // "inline", "link", "refused before", "refused after"
    std::string delivery;
    std::string result_name;
    std::string mime_type;
    std::string bytes;
  };
  // When the listing gives a size and staging is off, the refusal can come at once. Without a
  // listed size it comes after the card. That last row is still audited as staged_link, the
  // delivery its 300 bytes called for, although nothing is delivered.
  const std::vector<Case> cases = {
      {"small pdf inline", "pdf", true, "inline", "inline_base64", "plan.pdf", "application/pdf", std::string(30, 'p')},
      {"large pdf by link", "bigpdf", true, "link", "staged_link", "big.pdf", "", std::string(300, 'p')},
      // Listed without a size, so labelled inline; its export is too large.
      {"sheet export by link", "sheet", true, "link", "staged_link", "Sales.csv", "", std::string(300, 'c')},
      {"no staging, large pdf", "bigpdf", false, "refused before", "", "", "", ""},
      // Listed without a size: only the card's fetch shows it is too large.
      {"no staging, large export", "doc", false, "refused after", "staged_link", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_audit();
    install(false);
    // The arguments are the inline limit in bytes, the lifetime of a link in seconds and whether
    // staging is allowed.
    org_mode(DownloadDeliveryConfig(100, 120, c.staging));
    if (c.outcome == "refused before") {
      // Listed too large: refused before any fetch or card.
      const int fetched = media_requests(c.file_id);
      try {
        download(c.file_id, "ignored-in-org-mode");
        ADD_FAILURE() << "no error";
      } catch (const RuntimeError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "This file is 300 bytes, over this organization's 100-byte inline-delivery limit, and disk "
                  "staging is disabled for this organization -- there is no way to deliver it through this "
                  "tool. Ask the user for a narrower export or a different way to share it.");
      }
      // Compared with the count taken before the call, since other cases may already have fetched
      // this file.
      EXPECT_EQ(media_requests(c.file_id), fetched);
      EXPECT_EQ(ui_->cards_shown(), 0u);
      EXPECT_TRUE(entries().empty());
      continue;
    }
    // The card's own fetch, as a refused card costs it.
    ui_->script_card({"deny", std::nullopt});
    // Measures what one card costs in content requests, with a denied call that ends right after
    // it. The refused case below is compared with this number.
    int before = media_requests(c.file_id);
    EXPECT_THROW(download(c.file_id, "ignored-in-org-mode"), GateDeniedError);
    const int prefetch = media_requests(c.file_id) - before;

    clear_audit();
    ui_->script_card({"accept", std::nullopt});
    before = media_requests(c.file_id);
    json result;
    std::string refusal;
    try {
      result = download(c.file_id, "ignored-in-org-mode");
    } catch (const RuntimeError& error) {
      refusal = error.what();
      EXPECT_EQ(public_message(error), GENERIC_PUBLIC_MESSAGE);
    }
    const int fetches = media_requests(c.file_id) - before;
    const auto all = entries();
    // One entry even when the delivery is refused: the person did approve the card, and the audit
    // records that decision.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].delivery, c.delivery);
    if (c.outcome == "inline") {
      EXPECT_EQ(result, json({{"delivery", "inline"},
                              {"name", c.result_name},
                              {"mime_type", c.mime_type},
                              {"size_bytes", c.bytes.size()},
                              {"content_base64", base64_encode(c.bytes)}}));
    } else if (c.outcome == "link") {
      ASSERT_EQ(result["delivery"], "link") << result.dump();
      EXPECT_EQ(result["name"], c.result_name);
      EXPECT_EQ(result["size_bytes"], c.bytes.size());
      // The fixture's clock stands at midnight and the link lives for 120 seconds, which gives two
      // minutes past.
      EXPECT_EQ(result["expires_at"], "2026-02-11T00:02:00+00:00");
      const std::string url = result["download_url"];
      const std::string prefix = "https://corvane.corp.example/downloads/";
      ASSERT_EQ(url.rfind(prefix, 0), 0u);
      const auto token = token_from_link_text(url.substr(prefix.size()));
      ASSERT_TRUE(token.has_value());
      // Claims the file as following the link would, and takes it out of the store. The empty
      // store at the end of the case shows that one claim uses the link up.
      const auto claimed = store_.claim(*token, "local");
      ASSERT_TRUE(claimed.has_value());
      EXPECT_EQ(claimed->data, c.bytes);
      EXPECT_EQ(claimed->name, c.result_name);
    } else {
      EXPECT_EQ(refusal, "\"Notes.txt\" is 300 bytes, over this organization's 100-byte inline-delivery limit, and "
                         "disk staging is disabled for this organization -- there is no way to deliver it through "
                         "this tool. Ask the user for a narrower export or a different way to share it.");
      // The bytes the card was built from; nothing fetched again.
      EXPECT_EQ(fetches, prefetch);
    }
    // Holds for each outcome that gets here: inline and refused files were never staged, and the
    // staged one has been claimed.
    EXPECT_EQ(store_.pending_count(), 0u);
  }
}

TEST_F(DriveConnectorTest, OrgCardPromisesWhatTheListedSizeAllows) {
  // The two sizes lie below and above the 2,000-byte limit. Both are listed, so the card can state
  // the form of delivery from the listing.
  drive_.add_file({.id = "small", .name = "small.bin", .mime_type = "application/octet-stream",
                   .content = std::string(1'234, 's')});
  drive_.add_file({.id = "large", .name = "large.bin", .mime_type = "application/octet-stream",
                   .content = std::string(3'000, 'l')});
  install(false);
  org_mode(DownloadDeliveryConfig(2'000, 300, true));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"small",
       "Yes \u2014 file bytes are included in the tool result (file is 1,234 bytes, under this org's 2,000-byte "
       "inline-delivery limit)"},
      {"large", "None \u2014 a one-time link is generated for you to open in your own browser"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    // Denied on purpose: the test is about what the card promises, so nothing needs to be
    // delivered.
    ui_->script_card({"deny", std::nullopt});
    EXPECT_THROW(download(cases[i].first, "ignored"), GateDeniedError);
    const auto& card = ui_->read_cards.at(i);
    // A single row, unlike the card of a local install: there is no "Saved to", because the folder
    // argument has no effect here.
    EXPECT_EQ(card.new_info, (PreviewFields{{"Content returned to Claude", cases[i].second}}));
    EXPECT_EQ(card.details_text, "The file above will be delivered as described above.");
  }
  EXPECT_EQ(ui_->read_cards.at(1).preview.at(2), (std::pair<std::string, std::string>{"Size", "3,000 bytes"}));
  // The folder is ignored, yet a blank one fails as on a local install.
  EXPECT_THROW(download("small", " "), RuntimeError);
  // Still the two cards from the loop: the blank folder was turned down before a third could
  // appear.
  EXPECT_EQ(ui_->read_cards.size(), 2u);
}

}  // namespace
}  // namespace corvane::connectors
