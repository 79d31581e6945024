// The Drive connector's writes against the Drive fake and the gate: each
// write's card, the service call only after approval, the own-write and
// created-file records, pending results that touch nothing, the upload's
// preview and personal-data scan, and blank files that need no approval.
#include <gtest/gtest.h>

#include <future>

#include <sys/stat.h>

#include "corvane/connectors/connector_call_fixture.hpp"
#include "corvane/approvals/approval_record.hpp"
#include "corvane/connectors/drive_connector_fixture.hpp"
#include "corvane/connectors/installed_home.hpp"
#include "corvane/connectors/live_heap.hpp"
#include "corvane/connectors/scan_cases.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/errors.hpp"
#include "corvane/install/paths.hpp"
#include "corvane/call/safe_errors.hpp"

namespace corvane::connectors {
namespace {

namespace fs = std::filesystem;
using drive_testing::DOC;
using drive_testing::DriveConnectorTest;
using nlohmann::json;
using testing::LogCapture;
using testing::TempDir;

// The smallest PNG: one transparent pixel.
const std::string PNG_BASE64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";

// folder-b's sharing: its owner and everyone at the partner's domain.
const json TEAM_SHARING = json::array({{{"type", "user"}, {"role", "owner"}, {"emailAddress", "ann@example.com"}},
                                       {{"type", "domain"}, {"role", "reader"}, {"domain", "partner.example"}}});
// This is the text a card gives for folder-b, built from its name and TEAM_SHARING. The brackets
// in the first half belong to the folder's own name, set in the fixture below; what follows the
// dash comes from the permission entries, where a user entry reads as address and role, and a
// domain entry reads as everyone at that domain with its role.
const std::string TEAM_FOLDER =
    "Team (shared with partner.example) \u2014 seen by ann@example.com (owner), everyone at partner.example (reader)";

// Seeds one Google Doc and two folders, and gives the tests a short way to call a tool and to
// count what reached the service. Ownership matters here: the Doc belongs to someone other than
// the connected person, so its cards must name that reader, while folder-a is the person's own and
// folder-b is shared with a whole domain. File f1, used by some tests, is not seeded here and
// comes from the base fixture.
class DriveWritesTest : public DriveConnectorTest {
 protected:
  // A Doc takes two records under the same id in the fake: the Drive file, with its name, parents
  // and owners, and the document body that the Docs calls read and change. Both are needed before
  // a Docs tool can show a card and write.
  DriveWritesTest() {
    drive_.add_file({.id = "doc", .name = "Plan", .mime_type = DOC, .parents = {"folder-a"},
                     .owners = {"ann@example.com"}});
    drive_.add_file({.id = "folder-a", .name = "Projects", .mime_type = "application/vnd.google-apps.folder",
                     .owners = {"me@example.com"}});
    drive_.add_file({.id = "folder-b", .name = "Team (shared with partner.example)",
                     .mime_type = "application/vnd.google-apps.folder", .owners = {"ann@example.com"},
                     .permissions = TEAM_SHARING});
    drive_.add_document("doc", {{"documentId", "doc"}});
    // Text in a Doc starts at index 1, so this puts "Total: 5" in the first paragraph. Many tests
    // below search for "Total" and rely on it occurring exactly once at the start.
    drive_.edit_document("doc", json::array({{{"insertText", {{"location", {{"index", 1}}}, {"text", "Total: 5\n"}}}}}));
  }

  // Takes the arguments by value and moves them on, so a test table's own copy stays intact for
  // later checks.
  json call(const std::string& tool, json args) { return connector_.call(tool, std::move(args)); }

  // Requests that change something at the service.
  std::size_t writes() const {
    // Counts each request that is not a GET, so reads made to build a card do not count. Seeding
    // the fake directly adds nothing either, which is why some tests can expect zero and others
    // compare a count taken earlier.
    std::size_t n = 0;
    for (const auto& request : rest_.requests()) n += request.method == "GET" ? 0 : 1;
    return n;
  }
};

// The cases run in order against one Doc and each builds on the one before. The full write turns
// the body into the heading "Hi", the edit finds that "Hi" and makes it "Total", and the format
// then finds that "Total" and makes it bold. Reordering the table would leave a later case without
// its match.
TEST_F(DriveWritesTest, EachWriteShowsItsCardThenActsAfterApproval) {
  struct Case {
    std::string tool;
    json args;
    std::string title;
    std::string summary;
    PreviewFields preview;
    std::string details;
    // The exact JSON the tool must return, compared as a whole, so an extra key fails as surely as
    // a missing one.
    json result;
    bool own_write;
  };
  // Who reads the file comes first: its owners here, none of them the
  // person.
  const PreviewFields doc_lines = {{"Readable by", "ann@example.com (owner)"}, {"File", "Plan"}, {"Owner", "ann@example.com"}};
  const std::string doc_readers = " \u2014 Readable by: ann@example.com (owner)";
  // Takes the base rows by value, so doc_lines itself never grows and each case gets its own copy
  // with one row added at the end. Position counts, because the rows are compared in order.
  const auto with = [&](PreviewFields base, std::pair<std::string, std::string> line) {
    base.push_back(std::move(line));
    return base;
  };
  const std::vector<Case> cases = {
      {"drive_write_file_content", {{"file_id", "f1"}, {"content", "new text"}}, "Write Drive File",
       "Write to \"notes.txt\" \u2014 Readable by: ann@example.com (owner), bo@example.com (owner)",
       {{"Readable by", "ann@example.com (owner), bo@example.com (owner)"}, {"File", "notes.txt"},
        {"Owner", "ann@example.com, bo@example.com"}},
       "new text",
       {{"file_id", "f1"}, {"modified_time", "2024-06-01T00:00:01.000Z"}}, true},
      {"drive_write_doc_content", {{"file_id", "doc"}, {"markdown", "# Hi"}}, "Write Google Doc",
       "Write rich content to \"Plan\"" + doc_readers, doc_lines, "# Hi", {{"file_id", "doc"}}, true},
      {"drive_docs_edit_content", {{"file_id", "doc"}, {"find_text", "Hi"}, {"replace_markdown", "Total"}},
       "Edit Google Doc", "Replace text in \"Plan\"" + doc_readers, with(doc_lines, {"Match", "the one matching occurrence"}),
       "Find:\nHi\n\nReplace with:\nTotal",
       {{"file_id", "doc"}, {"occurrences_replaced", 1}}, false},
      {"drive_docs_format_content",
       {{"file_id", "doc"}, {"find_text", "Total"}, {"bold", "true"}, {"highlight_color", "#ffcc00"}},
       "Format Google Doc Text", "Format text in \"Plan\": bold=true, highlight=#ffcc00" + doc_readers,
       with(with(doc_lines, {"Format", "bold=true, highlight=#ffcc00"}), {"Match", "the one matching occurrence"}),
       "Applying the formatting above to:\nTotal",
       {{"file_id", "doc"}, {"occurrences_formatted", 1}}, false},
      {"drive_move_file", {{"file_id", "doc"}, {"destination_folder_id", "folder-b"}}, "Move Drive File",
       "Move \"Plan\" to new folder \u2014 Moves to: " + TEAM_FOLDER,
       {{"Moves to", TEAM_FOLDER}, {"File", "Plan"}, {"Owner", "ann@example.com"}, {"Leaves", "Projects"}},
       "File will be moved to the new folder; its content is unchanged.",
       {{"file_id", "doc"}, {"new_parent", "folder-b"}}, false},
      {"drive_add_comment", {{"file_id", "doc"}, {"comment", "Looks good"}}, "Add Drive Comment",
       "Comment on \"Plan\"" + doc_readers, doc_lines, "Looks good",
       {{"file_id", "doc"}, {"comment_id", "c1"}, {"content", "Looks good"}}, false},
  };
  // With false, these tests answer cards through script_card before making the call. Tests that
  // pass true leave the card waiting and answer it through the registry, from another thread than
  // the call's.
  install(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    ui_->script_card({"accept", std::nullopt});
    // Taken before the call so that the check afterwards proves exactly one new card for this
    // case, whatever the earlier cases showed.
    const std::size_t shown = ui_->write_cards.size();
    // A copy of the whole map as it stood before the call. Comparing the whole map afterwards also
    // shows that an edit, format, move or comment leaves the earlier entries as they were: the Doc
    // keeps the time recorded by its full write although later cases change it again.
    auto revisions = connector_.own_write_revisions();
    const json result = call(c.tool, c.args);
    EXPECT_EQ(result, c.result);
    ASSERT_EQ(ui_->write_cards.size(), shown + 1);
    const auto& card = ui_->write_cards.back();
    EXPECT_EQ(card.title, c.title);
    // The rows compared here begin with who reads the file or where it goes. The card holds a
    // move's destination apart from its preview, in destinations, so reading preview alone would
    // miss that first row.
    EXPECT_EQ(testing::card_rows(card), c.preview);
    EXPECT_EQ(card.details_text, c.details);
    EXPECT_EQ(card.tool, c.tool);
    const auto entry = entries().back();
    EXPECT_EQ(entry.summary, c.summary);
    // An Allow once on the same file may have opened its grace window.
    EXPECT_TRUE(entry.decision == "approved" || entry.decision == "accepted_via_temp_session") << entry.decision;
    // A write whose card showed the whole new content records the file's
    // new time; an edit, a format, a move or a comment leaves it alone.
    const std::string file_id = c.args["file_id"];
    // The expected time is read from the fake after the call, because the write itself changes it.
    // For f1 it is also the modified_time the tool returned.
    if (c.own_write) revisions[file_id] = drive_.file(file_id).modified_time;
    EXPECT_EQ(connector_.own_write_revisions(), revisions);
  }
  // The end state after all the cases together. The parents must be folder-b alone, so the move
  // took the Doc out of folder-a and did not merely add a folder.
  EXPECT_EQ(drive_.file("f1").content, "new text");
  EXPECT_EQ(drive_.file("doc").parents, std::vector<std::string>{"folder-b"});
  EXPECT_EQ(drive_.comments().size(), 1u);
  const std::string markdown = docs_structure_to_markdown(drive_.document("doc"));
  // The heading mark survives the edit because a one-paragraph replacement goes inside the line it
  // lands in, so "# Hi" became "# Total" before the format made the word bold.
  EXPECT_TRUE(markdown.starts_with("# ")) << markdown;
  EXPECT_NE(markdown.find("**Total**"), std::string::npos) << markdown;
}

// Three ways for a write to stop are covered: the person says no, the arguments cannot match the
// Doc, and the file cannot be fetched. Each must leave the service unchanged and the own-write
// record empty.
TEST_F(DriveWritesTest, DeniedOrFailedWritesRecordNothing) {
  install(false);
  ui_->script_card({"deny", std::nullopt});
  // Taken once and compared after the denial and again after the refused edits, so a single write
  // request in any of them would show.
  const std::size_t before = writes();
  EXPECT_THROW(call("drive_write_doc_content", {{"file_id", "doc"}, {"markdown", "x"}}), GateDeniedError);
  EXPECT_EQ(writes(), before);

  // An edit that can only fail is refused before any card, saying why.
  drive_.edit_document("doc", json::array({{{"insertText", {{"location", {{"index", 1}}}, {"text", "Total\n"}}}}}));
  // The line just inserted makes the Doc read "Total", then "Total: 5", so "Total" now matches
  // twice and "Nowhere" not at all. No card is scripted for these calls, since none may be shown.
  const std::size_t asked = ui_->cards_shown();
  for (const auto& [find, expected] : std::vector<std::pair<std::string, std::string>>{
           {"Total", "drive_docs_edit_content: find_text 'Total' matches 2 places; add surrounding text to make it "
                     "unique, or set replace_all to change all of them."},
           {"Nowhere", "drive_docs_edit_content: find_text 'Nowhere' is not in the document, so there is nothing "
                       "to change."}}) {
    try {
      call("drive_docs_edit_content", {{"file_id", "doc"}, {"find_text", find}, {"replace_markdown", "x"}});
      ADD_FAILURE() << "no error";
    } catch (const InvalidValueError& error) {
      // The public text of the error is compared, as the advice in it is what lets the caller
      // correct the arguments: either make the search text longer or set replace_all.
      EXPECT_EQ(public_message(error), expected);
    }
  }
  EXPECT_EQ(ui_->cards_shown(), asked);
  EXPECT_EQ(writes(), before);
  EXPECT_TRUE(connector_.own_write_revisions().empty());

  // A file that cannot be fetched shows no card at all.
  const std::size_t cards = ui_->cards_shown();
  EXPECT_THROW(call("drive_add_comment", {{"file_id", "gone"}, {"comment", "x"}}), RuntimeError);
  EXPECT_EQ(ui_->cards_shown(), cards);
}

// Markdown less its blank lines: where tables leave empty paragraphs is the
// reader's business, not what these tests compare.
std::string without_blank_lines(const std::string& text) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    // find returns npos when the last line has no newline; taking the smaller of that and the size
    // makes the rest of the text the last line. For "a\n\nb" the passes give "a", then an empty
    // line that is dropped, then "b", and the result is "a\nb\n".
    const std::size_t end = std::min(text.find('\n', start), text.size());
    // Only truly empty lines are dropped; a line of spaces is kept. Each kept line gets a newline,
    // so texts that differ only in a missing final newline compare equal.
    if (end > start) out += text.substr(start, end - start) + "\n";
    start = end + 1;
  }
  return out;
}

// Writes many tables with the full write and then with an edit, and checks both the card and the
// resulting Doc. With 11 and 12 tables the numbering from 0 reaches 10 and 11, so a placeholder
// numbered 1 that was taken for the start of 10 or 11 would put a table in the wrong place.
TEST_F(DriveWritesTest, ManyTablesLandAsTheCardShowedThroughBothDocTools) {
  install(false);
  for (const int count : {11, 12}) {
    // A Doc of its own: Allow once on an edit lets later edits of that
    // file through without a card.
    const std::string file_id = "doc" + std::to_string(count);
    drive_.add_file({.id = file_id, .name = "Plan", .mime_type = DOC, .owners = {"ann@example.com"}});
    drive_.add_document(file_id, {{"documentId", file_id}});
    // Two texts are built side by side: markdown is what the tool is given, read_back is what the
    // Doc is expected to give when turned back into Markdown. They differ only in blank lines, and
    // each cell holds its table's number, so a swapped or lost table shows.
    std::string markdown;
    std::string read_back;
    for (int i = 0; i < count; ++i) {
      markdown += "| h" + std::to_string(i) + " |\n| --- |\n| v" + std::to_string(i) + " |\n\n";
      read_back += "\n| h" + std::to_string(i) + " |\n| --- |\n| v" + std::to_string(i) + " |\n\n";
    }
    struct Case {
      std::string tool;
      json args;
      std::string details;
    };
    // The order matters: the first case ends its text with the only "X" in the Doc, and the second
    // case finds that "X" and replaces it with a second run of all the tables.
    const std::vector<Case> cases = {
        {"drive_write_doc_content", {{"file_id", file_id}, {"markdown", "Intro\n" + markdown + "X"}},
         "Intro\n" + markdown + "X"},
        {"drive_docs_edit_content", {{"file_id", file_id}, {"find_text", "X"}, {"replace_markdown", markdown}},
         "Find:\nX\n\nReplace with:\n" + markdown},
    };
    std::string expected = "Intro\n" + read_back + "X\n";
    for (const auto& c : cases) {
      SCOPED_TRACE(c.tool + " with " + std::to_string(count) + " tables");
      ui_->script_card({"accept", std::nullopt});
      call(c.tool, c.args);
      EXPECT_EQ(ui_->write_cards.back().details_text, c.details);
      // The card renders the Markdown with the reading the writer walks.
      const auto& blocks = ui_->write_cards.back().preview_blocks;
      ASSERT_TRUE(blocks.has_value());
      // The two tools carry their Markdown under different argument names; this picks the one the
      // case used, to compare with what the card displays.
      const std::string shown = c.args.contains("markdown") ? c.args["markdown"] : c.args["replace_markdown"];
      // Guards the index below: the size is unsigned, so subtracting 3 from a shorter list would
      // wrap round to a huge position.
      ASSERT_GE(blocks->size(), 3u);
      // Blocks are addressed from the end because the edit's card also has the search text to
      // show. The rendered Markdown stands third from last, and the same text in plain form comes
      // last, so the person can compare the two.
      EXPECT_EQ((*blocks)[blocks->size() - 3], (json{{"type", "markdown"}, {"text", shown}}));
      EXPECT_EQ(blocks->back(), (json{{"type", "text"}, {"text", shown}}));
      // Every table of the card, in its place, and no placeholder left.
      const std::string now = docs_structure_to_markdown(drive_.document(file_id));
      // After the edit the "X" is gone and the tables stand twice, so with 11 tables the Doc must
      // hold 22, the first run still in its place.
      if (c.tool == "drive_docs_edit_content") expected = "Intro\n" + read_back + read_back;
      EXPECT_EQ(without_blank_lines(now), without_blank_lines(expected));
    }
  }
}

// Stops each Doc tool at its last table and checks the report the caller gets: what was already
// written, how many tables went in, and which placeholder line is still in the Doc. Nothing is
// undone, so this message is how the caller learns what to repair.
TEST_F(DriveWritesTest, ADocWriteStoppedPartWayTellsTheAssistantWhatIsLeft) {
  install(false);
  std::string markdown;
  // Eleven tables numbered t0 to t10. The failure below falls on the last, so t9 is the last table
  // that goes in and the placeholder left behind carries the number 10.
  for (int i = 0; i < 11; ++i) markdown += "| t" + std::to_string(i) + " |\n| --- |\n\n";
  struct Case {
    std::string tool;
    json args;
    // The middle part of the expected message, which differs by tool: a full write has replaced
    // everything, an edit only its matches.
    std::string written;
    std::string left;  // the placeholder line of the table that did not go in
  };
  const std::vector<Case> cases = {
      {"drive_write_doc_content", {{"file_id", "doc"}, {"markdown", markdown}},
       "its old content was replaced by the new text", "CORVANE_TABLE_PLACEHOLDER_10_"},
      // The line the first case left stays in the Doc, so the edit's
      // placeholders take a prefix that line does not hold.
      {"drive_docs_edit_content", {{"file_id", "doc"}, {"find_text", "Total"}, {"replace_markdown", markdown}},
       "the 1 matched occurrence(s) were replaced by the new text", "CORVANE_TABLE_PLACEHOLDERX_M0_10_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    // Gives both cases a "Total" to start from. The second needs it, because the first replaced
    // the whole body with tables; the inserted line is then the edit's single match, as its
    // message says.
    drive_.edit_document("doc", json::array({{{"insertText", {{"location", {{"index", 1}}}, {"text", "Total\n"}}}}}));
    // The text, then ten tables of an insert and a fill each go through.
    rest_.fail_next("POST", "/v1/documents/doc:batchUpdate", 500, R"({"error":{"code":500,"message":"Backend Error"}})",
                    1, 21);
    // Of the update requests, one carries the text and each table takes two, so 1 + 10 × 2 = 21
    // succeed and the 22nd, the first for table 10, gets the error.
    ui_->script_card({"accept", std::nullopt});
    try {
      call(c.tool, c.args);
      ADD_FAILURE() << "no error";
    } catch (const RuntimeError& error) {
      EXPECT_EQ(public_message(error), "The Google Doc doc was changed only in part, and nothing was rolled back: " +
                                           c.written + ", and 10 of 11 table(s) were put in. The Doc still holds "
                                           "the placeholder line(s) " + c.left + " where tables belong.");
    }
    const std::string now = docs_structure_to_markdown(drive_.document("doc"));
    EXPECT_NE(now.find("| t9 |"), std::string::npos) << now;
    // The newlines on both sides require the placeholder to stand on a line of its own, exactly as
    // the message names it, so that it can be found and replaced later.
    EXPECT_NE(now.find("\n" + c.left + "\n"), std::string::npos) << now;
    // The person's decision is what the audit keeps: Allow once (on a Doc
    // that someone else reads, an edit opens no grace window).
    EXPECT_EQ(entries().back().decision, "approved");
    // Even the full write records nothing when it stops part way: the Doc does not hold what the
    // card showed, so its next read must not count as already seen.
    EXPECT_TRUE(connector_.own_write_revisions().empty());
  }
}

// An edit or a format changes exactly the occurrences its card counted:
// "all 3" styles three ranges; a fourth that appears while the card waits
// (or one of them going) stops the write with nothing changed.
TEST_F(DriveWritesTest, AnEditOrFormatChangesExactlyTheOccurrencesItsCardCounted) {
  struct Case {
    std::string name;
    std::string tool;
    json args;
    // When true, the Doc gains one more match between the card and the approval, which must stop
    // the write.
    bool add_one_while_waiting;
  };
  const json bold = {{"bold", "true"}};
  const std::vector<Case> cases = {
      {"format, as counted", "drive_docs_format_content", {{"bold", "true"}}, false},
      {"format, a fourth appears", "drive_docs_format_content", {{"bold", "true"}}, true},
      {"edit, as counted", "drive_docs_edit_content", {{"replace_markdown", "Sum"}}, false},
      {"edit, a fourth appears", "drive_docs_edit_content", {{"replace_markdown", "Sum"}}, true},
  };
  install(true);
  int doc = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A Doc for each case: Allow once opens a grace window on its file.
    const std::string file_id = "sums-" + std::to_string(doc++);
    drive_.add_file({.id = file_id, .name = "Sums", .mime_type = DOC, .owners = {"ann@example.com"}});
    drive_.add_document(file_id, {{"documentId", file_id}});
    // Three matches, two of them in one paragraph and one in the next, so the count is of
    // occurrences and not of paragraphs.
    drive_.edit_document(file_id, json::array({{{"insertText", {{"location", {{"index", 1}}}, {"text", "Total, Total: 5\nTotal\n"}}}}}));
    json args = c.args;
    // Adds the arguments that all the cases share. The file id differs each time, which is why it
    // cannot stand in the table.
    args.update({{"file_id", file_id}, {"find_text", "Total"}, {"replace_all", true}});
    const std::size_t shown = ui_->cards_shown();
    // The call blocks until its card is answered, so it runs on its own thread while this one
    // changes the Doc and then gives the answer.
    auto writing = std::async(std::launch::async, [&] { return call(c.tool, args); });
    // The card must be up before the Doc is touched: its count of 3 is taken when it is built, and
    // an earlier insert would simply be counted as a fourth match on the card.
    ASSERT_TRUE(ui_->wait_for_cards(shown + 1));
    const auto card = ui_->write_cards.back();
    EXPECT_EQ(card.preview.back(),
              (std::pair<std::string, std::string>{
                  "Match", "all 3 occurrences (the change is refused if that count differs when it is made)"}));
    if (c.add_one_while_waiting) {
      drive_.edit_document(file_id, json::array({{{"insertText", {{"location", {{"index", 1}}}, {"text", "Total\n"}}}}}));
    }
    // Drops the requests made to build the card, so the count at the end covers only what happened
    // after the approval.
    rest_.clear_requests();
    ASSERT_TRUE(registry_->answer(registry_->list_pending().at(0)->id, "accept"));
    std::size_t batches = 0;
    try {
      // get() returns the tool's result or throws again here whatever the call threw on its
      // thread, so both outcomes are judged in this try block.
      const json result = writing.get();
      EXPECT_FALSE(c.add_one_while_waiting);
      EXPECT_EQ(result.value(c.tool == "drive_docs_edit_content" ? "occurrences_replaced" : "occurrences_formatted",
                             0),
                3);
    } catch (const WriteNotCompletedError& error) {
      EXPECT_TRUE(c.add_one_while_waiting);
      EXPECT_EQ(public_message(error),
                "The document changed after the approval card was built: find_text 'Total' now matches 4 time(s), "
                "and the card showed 3. Nothing was changed; call the tool again to review the document as it is "
                "now.");
    }
    batches = rest_.requests_to("POST", "/v1/documents/" + file_id + ":batchUpdate").size();
    // All three occurrences go in a single update request, so they change together or not at all.
    // When the count differs no update request is sent, which is what the message promises.
    EXPECT_EQ(batches, c.add_one_while_waiting ? 0u : 1u);
  }
}

// One paragraph replaces text inside a line and leaves the line whole; a
// replacement that is more than one paragraph breaks the line around the
// match, and the card says so.
TEST_F(DriveWritesTest, AnEditCardSaysWhenItBreaksTheLineItLandsIn) {
  install(false);
  // "**Sum**" is one plain paragraph and fits inside the line. The second text is two paragraphs.
  // "- Sum" is a single line but a list item, which cannot sit in the middle of another paragraph,
  // so it breaks the line as well.
  for (const auto& [replacement, breaks] :
       std::vector<std::pair<std::string, bool>>{{"**Sum**", false}, {"Sum\n\nand more", true}, {"- Sum", true}}) {
    SCOPED_TRACE(replacement);
    // Each replacement is denied, so the Doc still reads "Total: 5" for the next one and the cards
    // differ only because of the replacement.
    ui_->script_card({"deny", std::nullopt});
    EXPECT_THROW(call("drive_docs_edit_content", {{"file_id", "doc"}, {"find_text", "Total"}, {"replace_markdown", replacement}}),
                 GateDeniedError);
    const auto& preview = ui_->write_cards.back().preview;
    // The warning, when there is one, is the last row; without it the last row is a different one,
    // so this single comparison covers both answers.
    EXPECT_EQ(preview.back().first == "Line breaks", breaks);
  }
  ui_->script_card({"accept", std::nullopt});
  // Accepting the one-paragraph replacement proves what its card implied by giving no warning: the
  // rest of the line, ": 5", stays on the same line as the new bold text.
  call("drive_docs_edit_content", {{"file_id", "doc"}, {"find_text", "Total"}, {"replace_markdown", "**Sum**"}});
  EXPECT_EQ(docs_structure_to_markdown(drive_.document("doc")), "**Sum**: 5\n");
}

TEST_F(DriveWritesTest, AHeaderCellIsWrittenWithTheTextTheCardShows) {
  install(false);
  ui_->script_card({"accept", std::nullopt});
  // The first header cell holds a marker with no partner, which must stay as literal text; the
  // second holds a complete pair, which must turn into italics. The bold that header cells get
  // must disturb neither.
  const std::string markdown = "| a**b | *c* |\n| --- | --- |\n| 1 | 2 |";
  call("drive_write_doc_content", {{"file_id", "doc"}, {"markdown", markdown}});
  EXPECT_EQ(ui_->write_cards.back().details_text, markdown);
  const json doc = drive_.document("doc");
  // Stays null when the body has no table, and the assertion after the loop then stops the test
  // before the lookups below index into it.
  json table;
  for (const auto& element : doc["body"]["content"]) {
    if (element.contains("table")) table = element["table"];
  }
  ASSERT_TRUE(table.is_object());
  // Lists the text runs of a cell's first paragraph, each with its style. A run without a
  // textStyle yields an empty object, so plain text compares the same whether the style is absent
  // or empty.
  const auto runs = [&](std::size_t row, std::size_t column) {
    std::vector<std::pair<std::string, json>> out;
    for (const auto& element : table["tableRows"][row]["tableCells"][column]["content"][0]["paragraph"]["elements"]) {
      out.emplace_back(element["textRun"]["content"], element["textRun"].value("textStyle", json::object()));
    }
    return out;
  };
  // The header's text is the cell's own, bold throughout; its own markers
  // style it as in any other cell.
  EXPECT_EQ(runs(0, 0), (std::vector<std::pair<std::string, json>>{{"a**b", {{"bold", true}}}, {"\n", json::object()}}));
  EXPECT_EQ(runs(0, 1),
            (std::vector<std::pair<std::string, json>>{{"c", {{"bold", true}, {"italic", true}}}, {"\n", json::object()}}));
  // A body cell has no style of its own, so text and closing newline stay in one run, "1\n". In
  // the header cells the newline is left unstyled and therefore forms a second run.
  EXPECT_EQ(runs(1, 0), (std::vector<std::pair<std::string, json>>{{"1\n", json::object()}}));
}

// A file in two folders leaves both, and its card names both; a file that
// joins another folder while the card waits is not the one the card showed,
// so it is not moved at all.
TEST_F(DriveWritesTest, AMoveNamesEveryFolderTheFileLeavesAndStopsWhenTheyChange) {
  drive_.add_file({.id = "folder-c", .name = "Archive", .mime_type = "application/vnd.google-apps.folder"});
  // The parents are listed as folder-a, then folder-c, and the card must give their names in that
  // same order, "Projects, Archive".
  drive_.add_file({.id = "twice", .name = "Both.txt", .content = "x", .parents = {"folder-a", "folder-c"}});
  install(true);
  auto moving = std::async(std::launch::async, [&] {
    return call("drive_move_file", {{"file_id", "twice"}, {"destination_folder_id", "folder-b"}});
  });
  ASSERT_TRUE(ui_->wait_for_cards(1));
  const auto& card = ui_->write_cards.at(0);
  EXPECT_EQ(card.preview.back(), (std::pair<std::string, std::string>{"Leaves", "Projects, Archive"}));
  EXPECT_EQ(card.destinations, (PreviewFields{{"Moves to", TEAM_FOLDER}}));
  EXPECT_EQ(card.details_text,
            "File will be moved to the new folder; its content is unchanged.\nThe file is in 2 folders and leaves "
            "all of them: Projects, Archive.");
  // A copy of the fake's record, changed and stored again under the same id. It stands for someone
  // adding the file to a further folder while the card waits.
  auto joined = drive_.file("twice");
  joined.parents.push_back("root");
  drive_.add_file(joined);
  // The approval is given only after the folders have changed, so the refusal comes from comparing
  // the folders again and not from the person's answer.
  ASSERT_TRUE(registry_->answer(registry_->list_pending().at(0)->id, "accept"));
  try {
    moving.get();
    ADD_FAILURE() << "moved";
  } catch (const WriteNotCompletedError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Drive file \"Both.txt\" (twice) was not moved: its folders changed after the approval card was built. Nothing "
              "was written; read the file again and make the change on top of what it holds now.");
  }
  // The file keeps all three folders, the newly joined one included; the refused move neither
  // removed a folder nor added folder-b.
  EXPECT_EQ(drive_.file("twice").parents, (std::vector<std::string>{"folder-a", "folder-c", "root"}));

  // Unchanged, it leaves every folder the card named.
  install(false);
  // The file now starts from three folders, since the refused move left root in place. The new
  // card counts all of them, and the move must leave folder-b as the only parent.
  ui_->script_card({"accept", std::nullopt});
  EXPECT_EQ(call("drive_move_file", {{"file_id", "twice"}, {"destination_folder_id", "folder-b"}})["new_parent"],
            "folder-b");
  EXPECT_EQ(drive_.file("twice").parents, (std::vector<std::string>{"folder-b"}));
}

// No one answers these cards. Each call must come back by itself with a pending result, and until
// there is an answer nothing may be written or recorded, whichever tool was called.
TEST_F(DriveWritesTest, PendingWritesTouchNothing) {
  install(true);
  const std::vector<std::pair<std::string, json>> calls = {
      {"drive_write_file_content", {{"file_id", "f1"}, {"content", "x"}}},
      {"drive_write_doc_content", {{"file_id", "doc"}, {"markdown", "x"}}},
      {"drive_docs_edit_content", {{"file_id", "doc"}, {"find_text", "Total"}, {"replace_markdown", "x"}}},
      {"drive_docs_format_content", {{"file_id", "doc"}, {"find_text", "Total"}, {"italic", "true"}}},
      {"drive_move_file", {{"file_id", "doc"}, {"destination_folder_id", "folder-b"}}},
      {"drive_add_comment", {{"file_id", "doc"}, {"comment", "x"}}},
      {"drive_upload_file", {{"content_base64", "aGk="}, {"name", "hi.txt"}}},
  };
  const std::size_t before = writes();
  for (const auto& [tool, args] : calls) {
    SCOPED_TRACE(tool);
    // The tool name and arguments are copied into the lambda, so the thread works on its own
    // values and not on the loop's.
    auto pending = std::async(std::launch::async, [&, tool = tool, args = args] { return call(tool, args); });
    advance_until_ready(pending, 31);
    EXPECT_TRUE(is_pending_result(pending.get()));
  }
  // Reads are allowed, since the cards need file names and readers; only requests other than GET
  // would raise this count.
  EXPECT_EQ(writes(), before);
  EXPECT_TRUE(connector_.own_write_revisions().empty());
  EXPECT_TRUE(connector_.session_created_ids().empty());
}

TEST_F(DriveWritesTest, FormatWithoutStylesStillAsksAndChangesNothing) {
  install(false);
  ui_->script_card({"accept", std::nullopt});
  // The search text does not occur in the Doc, and with no style given that is no error: there is
  // nothing to apply, so the tool reports zero occurrences.
  const json result = call("drive_docs_format_content", {{"file_id", "doc"}, {"find_text", "absent"}});
  EXPECT_EQ(result, (json{{"file_id", "doc"}, {"occurrences_formatted", 0}}));
  ASSERT_EQ(ui_->write_cards.size(), 1u);
  // The preview holds File, Owner and then Format, which puts Format at index 2. Who reads the
  // file is not among these rows but kept apart on the card.
  EXPECT_EQ(ui_->write_cards[0].preview.at(2), (std::pair<std::string, std::string>{"Format", "(no changes)"}));
  EXPECT_TRUE(rest_.requests_to("POST", "/v1/documents/").empty());
  // Nothing was shown or written, so nothing counts as seen.
  EXPECT_TRUE(connector_.own_write_revisions().empty());
}

TEST_F(DriveWritesTest, OnlyAWriteThatShowedTheWholeContentLiftsTheNextReadsConfirmation) {
  // This rule would let each read through without a card. The personal data in the file overrides
  // it, unless the person has already seen all of that content on a write's card.
  policy::set_policy_v2_store_rules({testing::make_rule("always_allow", nullptr, {"drive.read_file_contents"})});
  drive_.add_file({.id = "shared", .name = "customers.txt", .content = policy::gate_testing::PII_TEXT,
                   .owners = {"cy@example.com"}});
  struct Case {
    std::string tool;
    json args;
    bool lifted;
  };
  // The lifting case has to come last: its write records the file's time, and after that the reads
  // of the other two cases could pass without a confirmation.
  const std::vector<Case> cases = {
      {"drive_docs_format_content", {{"file_id", "shared"}, {"find_text", "SSN"}}, false},
      {"drive_add_comment", {{"file_id", "shared"}, {"comment", "ok"}}, false},
      {"drive_write_file_content", {{"file_id", "shared"}, {"content", policy::gate_testing::PII_TEXT}}, true},
  };
  install(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    ui_->script_card({"accept", std::nullopt});
    call(c.tool, c.args);
    // Counted after the write, so the write's own card is left out and the comparison below covers
    // the read alone.
    const std::size_t shown = ui_->cards_shown();
    // The read's personal data: the rule alone releases it only after a
    // write whose card showed all of it (an unscripted card is denied).
    if (!c.lifted) {
      ui_->script_card({"accept", std::nullopt});
      ui_->script_pii(true);
    }
    EXPECT_EQ(call("drive_get_file_content", {{"file_id", "shared"}})["content"], policy::gate_testing::PII_TEXT);
    EXPECT_EQ(ui_->cards_shown() - shown, c.lifted ? 0u : 1u);
  }
}

TEST_F(DriveWritesTest, AnEditOrFormatAcrossATableOrImageIsRefusedBeforeTheCard) {
  // "Intro", a table, "Outro" and an image between "see" and "below".
  drive_.add_file({.id = "spans", .name = "Report", .mime_type = DOC, .owners = {"ann@example.com"}});
  // The indexes must fit the text: "Intro\n" fills 1 to 7, the table 7 to 20, "see " 20 to 24, the
  // image the single place 24 to 25, and "below Outro\n" the twelve places 25 to 37. A match whose
  // range reaches over 7 to 20 or over 24 therefore takes in something that is not text.
  drive_.add_document("spans", json::parse(R"({"documentId": "spans", "body": {"content": [
      {"startIndex": 1, "endIndex": 7, "paragraph": {"elements": [
          {"startIndex": 1, "endIndex": 7, "textRun": {"content": "Intro\n"}}]}},
      {"startIndex": 7, "endIndex": 20, "table": {"rows": 1, "columns": 1, "tableRows": []}},
      {"startIndex": 20, "endIndex": 37, "paragraph": {"elements": [
          {"startIndex": 20, "endIndex": 24, "textRun": {"content": "see "}},
          {"startIndex": 24, "endIndex": 25, "inlineObjectElement": {"inlineObjectId": "kix.1"}},
          {"startIndex": 25, "endIndex": 37, "textRun": {"content": "below Outro\n"}}]}}]}})"));
  struct Case {
    std::string tool;
    json args;
    std::string error;  // empty: reaches the card
  };
  const std::string edit = "drive_docs_edit_content";
  const std::string format = "drive_docs_format_content";
  // Neither the table nor the image adds any text to what is searched, so "see below" matches
  // although the image stands between the two words, and "Intro\nsee below" runs over both. "below
  // Outro" lies wholly after the image and goes on to its card.
  const std::vector<Case> cases = {
      {edit, {{"find_text", "tro\nsee"}, {"replace_markdown", "x"}},
       "drive_docs_edit_content: find_text 'tro\\nsee' spans a table in the document, which the replacement would "
       "delete with the text though the approval card shows only the text. Choose find_text that lies on one side "
       "of it."},
      {format, {{"find_text", "Intro\nsee below"}, {"bold", "true"}},
       "drive_docs_format_content: find_text 'Intro\\nsee below' spans a table and an image in the document, which "
       "the formatting would change with the text though the approval card shows only the text. Choose find_text "
       "that lies on one side of it."},
      {edit, {{"find_text", "see below"}, {"replace_markdown", "x"}, {"replace_all", true}},
       "drive_docs_edit_content: find_text 'see below' spans an image in the document, which the replacement would "
       "delete with the text though the approval card shows only the text. Choose find_text that lies on one side "
       "of it."},
      {edit, {{"find_text", "below Outro"}, {"replace_markdown", "x"}}, ""},
      {format, {{"find_text", "see below"}}, ""},  // no style: nothing would change
  };
  install(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args.dump());
    json args = c.args;
    args["file_id"] = "spans";
    const std::size_t shown = ui_->cards_shown();
    // The allowed cases are denied at the card. That shows the check let them through while
    // leaving the Doc unchanged for the next case.
    if (c.error.empty()) {
      ui_->script_card({"deny", std::nullopt});
      EXPECT_THROW(call(c.tool, args), GateDeniedError);
      EXPECT_EQ(ui_->cards_shown(), shown + 1);
      continue;
    }
    try {
      call(c.tool, args);
      ADD_FAILURE() << "no error";
    } catch (const InvalidValueError& error) {
      EXPECT_EQ(public_message(error), c.error);
    }
    EXPECT_EQ(ui_->cards_shown(), shown);
  }
  EXPECT_TRUE(rest_.requests_to("POST", "/v1/documents/spans:batchUpdate").empty());
}

TEST_F(DriveWritesTest, MoveCardFallsBackToFolderIds) {
  // This file has no parents, and the parent of the next one is an id the fake does not know. The
  // first card can say only that the folder is unknown; the second can still show the id.
  drive_.add_file({.id = "orphan", .name = "loose.txt"});
  drive_.add_file({.id = "lost-child", .name = "child.txt", .parents = {"unreadable"}});
  install(false);
  struct Case {
    std::string file_id;
    std::string folders;
  };
  for (const auto& c : std::vector<Case>{{"orphan", "(unknown)"}, {"lost-child", "unreadable"}}) {
    SCOPED_TRACE(c.file_id);
    ui_->script_card({"deny", std::nullopt});
    // The destination is a real folder, so the call gets as far as its card and only the row for
    // the folder being left is in question.
    EXPECT_THROW(call("drive_move_file", {{"file_id", c.file_id}, {"destination_folder_id", "folder-a"}}),
                 GateDeniedError);
    EXPECT_EQ(ui_->write_cards.back().preview.back(), (std::pair<std::string, std::string>{"Leaves", c.folders}));
  }
  // A destination that is no folder can only fail: no person is asked.
  const std::size_t shown = ui_->cards_shown();
  EXPECT_THROW(call("drive_move_file", {{"file_id", "orphan"}, {"destination_folder_id", "nosuchfolder"}}),
               InvalidValueError);
  EXPECT_EQ(ui_->cards_shown(), shown);
}

TEST_F(DriveWritesTest, BlankFileRunsAtOnceAndCountsAsCreatedThisSession) {
  // The rule lets a Doc be written without asking when the file was made in this session. The
  // write further down passes only because the creation recorded the new id.
  policy::set_policy_v2_store_rules({testing::make_rule("created_this_session", nullptr, {"drive.write_doc"})});
  install(false);
  const json created = call("drive_create_blank_file", {{"name", "Notes"}, {"mime_type", DOC}});
  // The id is assigned at creation, so it is taken from the result and used for the expected
  // values below.
  const std::string id = created["id"];
  EXPECT_EQ(created, (json{{"id", id}, {"name", "Notes"}, {"mime_type", DOC}}));
  EXPECT_EQ(connector_.session_created_ids(), std::set<std::string>{id});
  auto all = entries();
  // Stops the test if there is not exactly one entry, as the lines below read the first.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].tool_name, "Create Drive File");
  EXPECT_EQ(all[0].summary, "Create: Notes (" + DOC + ")");
  EXPECT_EQ(all[0].sender, "id=" + id);
  EXPECT_EQ(all[0].decision, "auto_accepted");

  EXPECT_EQ(call("drive_write_doc_content", {{"file_id", id}, {"markdown", "**Hello**"}}), (json{{"file_id", id}}));
  // No card was scripted and none was shown, so neither the creation nor the write that follows it
  // asked a person.
  EXPECT_EQ(ui_->cards_shown(), 0u);
  EXPECT_EQ(docs_structure_to_markdown(drive_.document(id)), "**Hello**\n");

  // A failed creation records nothing.
  rest_.fail_next("POST", "/drive/v3/files", 500, R"({"error":{"code":500,"message":"Backend Error"}})");
  EXPECT_THROW(call("drive_create_blank_file", {{"name", "X"}, {"mime_type", DOC}}), RuntimeError);
  // The two entries are the creation and the write; the creation that failed added neither an
  // entry nor an id.
  EXPECT_EQ(entries().size(), 2u);
  EXPECT_EQ(connector_.session_created_ids().size(), 1u);
}

TEST_F(DriveWritesTest, UploadArgumentsAreCheckedBeforeAnyCard) {
  install(false);
  const fs::path inside = data_dir() / "credentials" / "token.json";
  struct Case {
    std::string name;
    json args;
    std::string error;
  };
  // Each of these must be refused before anyone is asked. The path with the NUL is given an
  // explicit length of 47, which is 17 characters, the NUL and 29 more; built from the literal
  // alone, the string would end at the NUL and the case would test an ordinary path.
  const std::vector<Case> cases = {
      {"both", {{"local_path", "/tmp/x"}, {"content_base64", "aGk="}},
       "drive_upload_file: provide exactly one of local_path or content_base64"},
      {"neither, blanks only", {{"local_path", "  "}, {"content_base64", "\t"}},
       "drive_upload_file: provide exactly one of local_path or content_base64"},
      {"inside the data directory", {{"local_path", inside.string()}},
       "local_path: '" + inside.string() + "' is inside Corvane's data directory, which holds its settings, "
       "credentials and audit log; files there are never uploaded. Choose a different file."},
      {"missing", {{"local_path", "~/nowhere.txt"}}, "local_path: no such file: '~/nowhere.txt'"},
      // Said for what it is, not as missing.
      {"a FIFO, which would block the read", {{"local_path", "~/pipe"}},
       "local_path: '~/pipe' is a FIFO (a named pipe), not a regular file. Choose a regular file."},
      {"a device", {{"local_path", "/dev/zero"}},
       "local_path: '/dev/zero' is a system file (under /proc, /sys or /dev), whose content is the system's own "
       "state, not a document; files there are never uploaded. Choose a different file."},
      {"a folder", {{"local_path", "~"}},
       "local_path: '~' is a directory, not a regular file. Choose a regular file."},
      // The system would open the path up to the NUL: the private key.
      {"a NUL hiding another file",
       {{"local_path", std::string("~/.ssh/id_ed25519\0/../../Documents/vacation.jpg", 47)}},
       "local_path: contains a control character (such as NUL, a line break or an escape), which no file name or "
       "path may hold. Pass it without that character."},
      // What can only fail, or could pass for another name, is never put
      // before a person.
      {"inline content without a name", {{"content_base64", "aGk="}},
       "drive_upload_file: content_base64 needs a name, the file's name in Drive."},
      {"content that is not base64", {{"content_base64", "not base64!"}, {"name", "b.txt"}},
       "drive_upload_file: content_base64 is not standard base64 (A-Z, a-z, 0-9, \"+\", \"/\", padded with "
       "\"=\"); nothing was uploaded."},
      {"a folder that does not exist", {{"content_base64", "aGk="}, {"name", "b.txt"}, {"parent_folder_id", "nosuchfolder"}},
       "drive_upload_file: parent_folder_id 'nosuchfolder' names no Drive folder you can reach; drive_list_files "
       "and drive_list_folder list folders and their ids."},
      {"a file given as the folder", {{"content_base64", "aGk="}, {"name", "b.txt"}, {"parent_folder_id", "doc"}},
       "drive_upload_file: parent_folder_id 'doc' is 'Plan', a file, not a folder."},
      {"a name that reads backwards", {{"content_base64", "aGk="}, {"name", "invoice\u202egpj.exe"}},
       "name: contains \u27e8U+202E\u27e9, a control, line-break, direction or invisible character, which a name "
       "may not hold (two names would look the same, or one read as another). Pass it without that character."},
  };
  // Made before the loop because one case names it. Opening a FIFO for reading waits for a writer,
  // so a tool that opened the path before checking its kind would hang there.
  ASSERT_EQ(::mkfifo((env_.home.path() / "pipe").c_str(), 0600), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      call("drive_upload_file", c.args);
      ADD_FAILURE() << "no error";
    } catch (const InvalidValueError& error) {
      // The internal and the public text must be the same here: these messages speak only of the
      // caller's own arguments, and nothing in them is held back.
      EXPECT_EQ(std::string(error.what()), c.error);
      EXPECT_EQ(public_message(error), c.error);
    }
  }
  // On a server install the daemon's disk is not the person's.
  testing::write_file(env_.home.path() / "report.txt", "hello");
  // Comes after the loop, since from here on a local path is refused for this reason alone. The
  // file just written exists and is readable, so no other check can explain the refusal.
  connector_.set_attributes(org_attributes(DownloadDeliveryConfig{}));
  try {
    call("drive_upload_file", {{"local_path", "~/report.txt"}});
    ADD_FAILURE() << "no error";
  } catch (const InvalidValueError& error) {
    EXPECT_EQ(public_message(error),
              "local_path: local files cannot be used on a server install -- Corvane runs on your organization's "
              "server, which shares no files with you or your assistant. Send the file's bytes as content_base64, "
              "with a name, instead.");
  }
  // Covers the whole test, the server case included: not one of the refused calls reached a person
  // or sent a write.
  EXPECT_EQ(ui_->cards_shown(), 0u);
  EXPECT_EQ(writes(), 0u);
}

TEST_F(DriveWritesTest, UploadCardPreviewsAndScansTheFileItself) {
  TempDir files;
  testing::write_file(files / "report.txt", policy::gate_testing::PII_TEXT);
  // One byte over the 5,000,000 that a scan reads, so this file falls just on the unscanned side.
  testing::write_file(files / "big.txt", std::string(5'000'001, 'a'));
  testing::write_file(files / "pixel.png", *base64_decode_strict(PNG_BASE64));
  // Text whose name claims an image: the bytes decide what is scanned.
  testing::write_file(files / "photo.png", policy::gate_testing::PII_TEXT);
  // Puts the personal data after 30,000 letters. The size on the card is 30,000 + 1 + 24 = 30,025
  // bytes, and the scan must still find what lies at the very end.
  const std::string long_text = std::string(30'000, 'a') + " " + policy::gate_testing::PII_TEXT;
  testing::write_file(files / "long.txt", long_text);
  struct Case {
    std::string name;
    json args;
    PreviewFields preview;
    bool image;
    bool scanned_pii;
  };
  const std::string report = (files / "report.txt").string();
  // Every card says what the scan read, when it read the file whole too.
  const std::string WHOLE_TEXT = "Scanned whole: all the text of a plain-text file";
  // File is the name the upload gets in Drive and Source is where its bytes come from, so the
  // renamed case shows two different names. The first case pads its path with blanks, which must
  // be gone from the Source row.
  const std::vector<Case> cases = {
      {"local text file, path with blanks", {{"local_path", "  " + report + " "}, {"parent_folder_id", "folder-a"}},
       {{"File", "report.txt"}, {"Source", report}, {"Size", "24 bytes"}, {"Personal-data scan", WHOLE_TEXT}},
       false, true},
      {"too large to scan", {{"local_path", (files / "big.txt").string()}, {"name", "renamed.txt"}},
       {{"File", "renamed.txt"}, {"Source", (files / "big.txt").string()}, {"Size", "5,000,001 bytes"},
        {"Personal-data scan", "Not scanned: the content is over 5,000,000 bytes, more than a scan reads"}},
       false, false},
      {"text named as an image", {{"local_path", (files / "photo.png").string()}},
       {{"File", "photo.png"}, {"Source", (files / "photo.png").string()}, {"Size", "24 bytes"}, {"Personal-data scan", WHOLE_TEXT}},
       false, true},
      {"personal data past the first 20,000 characters", {{"local_path", (files / "long.txt").string()}},
       {{"File", "long.txt"}, {"Source", (files / "long.txt").string()}, {"Size", "30,025 bytes"}, {"Personal-data scan", WHOLE_TEXT}},
       false, true},
      {"inline text named as an image", {{"content_base64", base64_encode(policy::gate_testing::PII_TEXT)},
                                         {"name", "x.jpg"}},
       {{"File", "x.jpg"}, {"Source", "inline content"}, {"Size", "24 bytes"}, {"Personal-data scan", WHOLE_TEXT}}, false,
       true},
      {"image", {{"local_path", (files / "pixel.png").string()}},
       {{"File", "pixel.png"}, {"Source", (files / "pixel.png").string()}, {"Size", "70 bytes"},
        {"Personal-data scan", "Not scanned: an image, whose text is not read"}},
       true, false},
      {"named inline text", {{"content_base64", base64_encode(policy::gate_testing::PII_TEXT)}, {"name", "a.txt"}},
       {{"File", "a.txt"}, {"Source", "inline content"}, {"Size", "24 bytes"}, {"Personal-data scan", WHOLE_TEXT}}, false,
       true},
  };
  install(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui_->script_card({"deny", std::nullopt});
    EXPECT_THROW(call("drive_upload_file", c.args), GateDeniedError);
    const auto& card = ui_->write_cards.back();
    EXPECT_EQ(card.title, "Upload File to Drive");
    EXPECT_EQ(card.preview, c.preview);
    // Where the file goes, by name and by who can see what is in it.
    EXPECT_EQ(card.destinations,
              (PreviewFields{{"Folder", c.args.contains("parent_folder_id")
                                            ? "Projects \u2014 seen by me@example.com (owner)"
                                            : "My Drive (root) \u2014 seen by you alone"}}));
    // An image preview is offered only for bytes that really are an image. The text files named
    // photo.png and x.jpg get no image type and no preview bytes, and are scanned as text instead.
    EXPECT_EQ(card.preview_mime_type, c.image ? "image/png" : "");
    EXPECT_EQ(!card.preview_bytes.empty(), c.image);
    // The flag follows what the scan found: it is set when personal data was read and stays unset
    // for the file too large to scan and for the image.
    EXPECT_EQ(card.upload_forced, c.scanned_pii);
  }
}

TEST_F(DriveWritesTest, PersonalDataInTheUploadOverridesAMatchingRule) {
  // The same rule lets clean, fully scanned content through without a card in the next test, so
  // the cards shown here come from the content and not from a rule that fails to match.
  policy::set_policy_v2_store_rules({testing::make_rule("gmail.anything", nullptr, {"drive.upload_file"})});
  TempDir files;
  testing::write_file(files / "report.txt", policy::gate_testing::PII_TEXT);
  // The text of 24 bytes and 6,000,000 blanks make 6,000,024 bytes, more than a scan reads, so the
  // personal data at the start is never looked at.
  testing::write_file(files / "big.txt", policy::gate_testing::PII_TEXT + std::string(6'000'000, ' '));
  install(false);

  // The scanned file waits for a person and the extra confirmation.
  ui_->script_card({"accept", std::nullopt});
  // Two answers are needed for the scanned file: the ordinary card and the separate confirmation
  // for personal data.
  ui_->script_pii(true);
  const json uploaded = call("drive_upload_file", {{"local_path", (files / "report.txt").string()}});
  EXPECT_EQ(ui_->cards_shown(), 1u);
  EXPECT_EQ(ui_->pii_calls.size(), 1u);
  const std::string id = uploaded["id"];
  EXPECT_EQ(drive_.file(id).content, policy::gate_testing::PII_TEXT);
  EXPECT_TRUE(connector_.session_created_ids().contains(id));
  // The scan read the content whole and the person confirmed it, so the upload's time is recorded
  // as an own write.
  EXPECT_EQ(connector_.own_write_revisions().at(id), drive_.file(id).modified_time);

  // Too large to scan: never passed by the rule alone; a person decides,
  // and nothing counts as seen afterwards.
  ui_->script_card({"accept", std::nullopt});
  // Only the card is scripted this time. Nothing was scanned and so nothing was found, which is
  // why the count of personal-data confirmations stays at 1.
  const json big = call("drive_upload_file", {{"local_path", (files / "big.txt").string()}});
  EXPECT_EQ(ui_->cards_shown(), 2u);
  EXPECT_EQ(ui_->pii_calls.size(), 1u);
  EXPECT_EQ(big["size_bytes"], 6'000'024);
  EXPECT_EQ(entries().back().decision, "approved");
  EXPECT_EQ(drive_.file(big["id"].get<std::string>()).content.size(), 6'000'024u);
  // The file was created in this session, but its content was not read in full for the card, so a
  // later read must not treat it as seen.
  EXPECT_FALSE(connector_.own_write_revisions().contains(big["id"].get<std::string>()));
}

// Sends each scan case twice, inline and from a local file, because the rule must decide the same
// way for both. Where the rule may accept, no card appears; otherwise a card does, and it says
// what was left unscanned.
TEST_F(DriveWritesTest, ARuleUploadsOnlyContentScannedWholeAndFreeOfPersonalData) {
  policy::set_policy_v2_store_rules({testing::make_rule("gmail.anything", nullptr, {"drive.upload_file"})});
  install(false);
  TempDir files;
  for (const auto& c : scan_testing::scan_cases()) {
    for (const bool from_path : {false, true}) {
      SCOPED_TRACE(c.name + (from_path ? " (local file)" : " (inline)"));
      json args{{"content_base64", base64_encode(c.bytes)}, {"name", c.label}};
      if (from_path) {
        testing::write_file(files / c.label, c.bytes);
        // Replaces the inline arguments. The file carries the case's label as its name, so both
        // ways present the same name and the same bytes.
        args = {{"local_path", (files / c.label).string()}};
      }
      const std::size_t shown = ui_->cards_shown();
      // Nothing is scripted for these, so a card that appeared would be denied and the upload
      // would throw.
      if (c.rule_accepts) {
        const json uploaded = call("drive_upload_file", args);
        EXPECT_EQ(ui_->cards_shown(), shown);
        EXPECT_EQ(entries().back().decision, "auto_accepted");
        EXPECT_EQ(drive_.file(uploaded["id"].get<std::string>()).content, c.bytes);
        continue;
      }
      ui_->script_card({"deny", std::nullopt});
      EXPECT_THROW(call("drive_upload_file", args), GateDeniedError);
      // Each case reports on its own: one the rule wrongly passed leaves its
      // "deny" to the next card, which denies all the same.
      if (ui_->cards_shown() != shown + 1) {
        ADD_FAILURE() << "released without a card";
        continue;
      }
      // Safe to read the last card only because the count above showed that this case added it.
      EXPECT_EQ(scan_testing::scan_line(ui_->write_cards.back().preview), c.unscanned);
    }
  }
}

TEST_F(DriveWritesTest, TheUploadSendsTheBytesTheCardRead) {
  // Below the preview bound the bytes read for the card are sent; above
  // it, the file must still match the digest taken for the card.
  struct Case {
    std::string name;
    std::string before;
    std::string after;
    std::optional<std::string> uploaded;  // else the upload fails
  };
  const std::string big(5'000'100, 'b');
  std::string big_changed = big;
  // Overwrites 24 bytes in place with a text of 24 bytes, so the length stays 5,000,100 and the
  // first 5,000,000 bytes are untouched. Neither the size nor a look at the start of the file can
  // show the change; only the digest can.
  big_changed.replace(5'000'000, 24, policy::gate_testing::PII_TEXT);
  const std::vector<Case> cases = {
      {"small", "quarterly figures: 42 ", policy::gate_testing::PII_TEXT, "quarterly figures: 42 "},
      {"past the preview bound", big, big_changed, std::nullopt},
  };
  install(true);
  TempDir files;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(files / "report.txt", c.before);
    // The id the next created file will get, asked for before the call, so the test can also show
    // that no such file exists when the upload is refused.
    const std::string next = drive_.next_id();
    const std::size_t shown = ui_->cards_shown();
    const std::size_t chunks = rest_.requests_to("PUT", "/upload/drive/v3/files").size();
    auto result = std::async(std::launch::async,
                             [&] { return call("drive_upload_file", {{"local_path", (files / "report.txt").string()}}); });
    // Once the card is up, the file has been read for it. Rewriting the file any earlier would
    // only put the new content on the card.
    ASSERT_TRUE(ui_->wait_for_cards(shown + 1));
    testing::write_file(files / "report.txt", c.after);
    for (const auto& approval : registry_->list_pending()) registry_->answer(approval->id, "accept");
    if (c.uploaded) {
      EXPECT_EQ(result.get()["id"], next);
      EXPECT_EQ(drive_.file(next).content, *c.uploaded);
      // The file on disk holds personal data by now, but what was scanned and sent is the earlier
      // text, so the entry must report none.
      EXPECT_FALSE(entries().back().pii_detected);
    } else {
      try {
        result.get();
        ADD_FAILURE() << "no error";
      } catch (const RefusalError& error) {
        EXPECT_EQ(public_message(error), "local_path '" + (files / "report.txt").string() +
                                             "': the file changed after its card was shown; nothing was uploaded. "
                                             "Call the tool again to review the file as it is now.");
      }
      // Judged before the bytes left: nothing sent, nothing created.
      EXPECT_EQ(rest_.requests_to("PUT", "/upload/drive/v3/files").size(), chunks);
      EXPECT_FALSE(drive_.has_file(next));
    }
  }
}

// A file past the preview bound that changes while it is sent: each chunk
// is held, as it is read, to its digest from the card, so no changed byte
// reaches the service, and the session the upload opened is ended there.
TEST_F(DriveWritesTest, AnUploadChangedWhileItIsSentEndsItsSessionHavingSentOnlyWhatItsCardRead) {
  install(false);
  const std::uint64_t chunk = DriveClient::UPLOAD_CHUNK_BYTES;
  // Two full chunks and 1,000 bytes more, so the upload takes three chunks and still has two to
  // read after the first arrives.
  const std::string original(2 * chunk + 1'000, 'o');
  std::string changed = original;
  // Seven bytes replaced by seven, starting ten bytes into the second chunk. The length is
  // unchanged and the first chunk is identical in both versions, so the mismatch comes up when the
  // second chunk is read.
  changed.replace(chunk + 10, 7, "CHANGED");
  TempDir files;
  const fs::path path = files / "video.bin";
  testing::write_file(path, original);
  // Once the first chunk is in, the rest of the file changes.
  drive_.on_upload_chunk([&](std::uint64_t received) {
    // Runs when the fake has received exactly the first chunk, so the change lands between sending
    // that chunk and reading the next.
    if (received == chunk) testing::write_file(path, changed);
  });
  ui_->script_card({"accept", std::nullopt});
  const std::string next = drive_.next_id();
  try {
    call("drive_upload_file", {{"local_path", path.string()}});
    ADD_FAILURE() << "uploaded";
  } catch (const RefusalError& error) {
    EXPECT_EQ(public_message(error), "local_path '" + path.string() +
                                         "': the file changed after its card was shown; nothing was uploaded. Call "
                                         "the tool again to review the file as it is now.");
  }
  // The callback refers to this test's local variables, so it is removed once the upload is over.
  drive_.on_upload_chunk(nullptr);
  const auto sessions = drive_.upload_sessions();
  ASSERT_EQ(sessions.size(), 1u);
  // Compared inside EXPECT_TRUE so that a failure prints only the number of bytes and not the
  // content of a whole chunk.
  EXPECT_TRUE(sessions[0].received == original.substr(0, chunk)) << sessions[0].received.size() << " bytes";
  // An upload session stays open at the service until it is completed or ended. This one must be
  // ended, and never completed, so no file appears from the part that was sent.
  EXPECT_TRUE(sessions[0].ended);
  EXPECT_FALSE(sessions[0].completed);
  EXPECT_FALSE(drive_.has_file(next));
}

// The card names the file that is read, whole, and the name it gets, as
// it will be written: links at every level of the path resolved and shown,
// a relative path taken from the home, a hard link to a data-directory file
// refused, control characters refused and bidirectional controls escaped in
// every name and path the assistant gives.
TEST_F(DriveWritesTest, TheUploadCardNamesTheFileThatIsRead) {
  install(false);
  const fs::path home = env_.home.path();
  TempDir elsewhere;
  testing::write_file(home / ".ssh/id_ed25519", "PRIVATE KEY");
  testing::write_file(home / "Documents/notes.txt", "notes");
  testing::write_file(home / "Documents/invoice\u202Efdp.exe", "MZ");
  // The links form a chain and cover each level: vacation.jpg leads to the key, holiday.jpg leads
  // to vacation.jpg, Pictures is a link to a folder, and "me" outside the home leads to the home
  // itself.
  fs::create_symlink(home / ".ssh/id_ed25519", home / "Documents/vacation.jpg");
  fs::create_symlink(home / "Documents/vacation.jpg", home / "Documents/holiday.jpg");
  fs::create_directory_symlink(home / ".ssh", home / "Documents/Pictures");
  fs::create_directory_symlink(home, elsewhere / "me");
  const fs::path secret = data_dir() / "credentials" / "client.json";
  testing::write_file(secret, "client secret");
  // A hard link has no target to follow: its resolved path really lies in Documents. Comparing
  // paths cannot show that it is the file in the data directory, so the refusal has to recognise
  // the file itself.
  fs::create_hard_link(secret, home / "Documents/token.txt");
  // The client's own token, wherever it is copied: whole, at the end of a
  // file past the preview bound, or sent inline.
  fs::copy_file(token_path_, home / "Documents/drive_token.txt");
  // The secret begins at byte 6,000,000, beyond the 5,000,000 that a scan for personal data reads,
  // so the search for secrets has to go through the file to its end.
  testing::write_file(home / "Documents/archive.bin", std::string(6'000'000, 'a') + oauth_.client_secret());
  const std::string document = documents::testing::docx_with_split_text(oauth_.client_secret());
  testing::write_file(home / "Documents/setup.docx", document);
  // This text and the two refusal texts below are the parts that several expected messages share.
  // A path and a name are refused in different words: for a path only control characters count,
  // while a name may not hold direction or invisible characters either.
  const std::string carried =
      " holds one of Corvane's own secrets (a service sign-in token or client secret); ";
  const std::string key = (home / ".ssh/id_ed25519").string();
  const std::string notes = (home / "Documents/notes.txt").string();
  const std::string control =
      ": contains a control character (such as NUL, a line break or an escape), which no file name or path may "
      "hold. Pass it without that character.";
  const std::string hidden =
      ", a control, line-break, direction or invisible character, which a name may not hold (two names would look "
      "the same, or one read as another). Pass it without that character.";
  struct Case {
    std::string name;
    json args;
    std::string file;     // the card's File
    std::string source;   // the card's Source
    std::string refusal;  // when set, refused before any card with this
    std::string folder = "";  // the card's Folder, when one is given
  };
  // Either refusal is set and the File and Source texts stay empty, or it is empty and they state
  // what the card must show. The name with the NUL has an explicit length of 15, six characters,
  // the NUL and eight more, so that the part after the NUL reaches the tool.
  const std::vector<Case> cases = {
      {"a link at the file", {{"local_path", "~/Documents/vacation.jpg"}}, "id_ed25519", key, ""},
      {"a link to a link", {{"local_path", "~/Documents/holiday.jpg"}}, "id_ed25519", key, ""},
      {"a link at a folder", {{"local_path", "~/Documents/Pictures/id_ed25519"}}, "id_ed25519", key, ""},
      {"a link at the top", {{"local_path", (elsewhere / "me/Documents/notes.txt").string()}}, "notes.txt", notes,
       ""},
      {"a relative path", {{"local_path", "./Documents/notes.txt"}}, "notes.txt", notes, ""},
      {"a bare relative name", {{"local_path", "Documents/notes.txt"}}, "notes.txt", notes, ""},
      {"a hard link to a data-directory file", {{"local_path", "~/Documents/token.txt"}}, "", "",
       "local_path: '~/Documents/token.txt' is inside Corvane's data directory, which holds its settings, "
       "credentials and audit log; files there are never uploaded. Choose a different file."},
      {"a copy of the token file", {{"local_path", "~/Documents/drive_token.txt"}}, "", "",
       "local_path: '~/Documents/drive_token.txt'" + carried + "files carrying them are never uploaded. Choose a "
       "different file."},
      {"past the preview bound, a secret at the end", {{"local_path", "~/Documents/archive.bin"}}, "", "",
       "local_path: '~/Documents/archive.bin'" + carried + "files carrying them are never uploaded. Choose a "
       "different file."},
      {"a document whose text holds the client secret", {{"local_path", "~/Documents/setup.docx"}}, "", "",
       "local_path: '~/Documents/setup.docx'" + carried + "files carrying them are never uploaded. Choose a "
       "different file."},
      {"that document inline", {{"content_base64", base64_encode(document)}, {"name", "setup.docx"}}, "", "",
       "content_base64: the content" + carried + "content carrying them is never uploaded. Send other content."},
      {"the token file inline", {{"content_base64", base64_encode(testing::read_file(token_path_))}, {"name", "t.txt"}},
       "", "", "content_base64: the content" + carried + "content carrying them is never uploaded. Send other content."},
      // A path names a file that exists: shown as it is, where the card
      // marks what would reorder it. A name the file gets in Drive may not
      // hold such a character, nor a control.
      {"a right-to-left override in the path", {{"local_path", "~/Documents/invoice\u202Efdp.exe"}},
       "invoice\u202Efdp.exe", (home / "Documents/invoice\u202Efdp.exe").string(), ""},
      {"an isolate in the name", {{"local_path", notes}, {"name", "invoice\u2066fdp.exe"}}, "", "",
       "name: contains \u27e8U+2066\u27e9" + hidden},
      {"a right-to-left override in the folder", {{"local_path", notes}, {"parent_folder_id", "a\u202Eb"}}, "", "",
       "drive_upload_file: parent_folder_id 'a\u202Eb' names no Drive folder you can reach; drive_list_files and "
       "drive_list_folder list folders and their ids."},
      {"a NUL in the name", {{"local_path", notes}, {"name", std::string("report\0.exe.pdf", 15)}}, "", "",
       "name: contains \u27e8U+0000\u27e9" + hidden},
      {"an escape in the name", {{"content_base64", "aGk="}, {"name", "report\x1b[8m.pdf"}}, "", "",
       "name: contains \u27e8U+001B\u27e9" + hidden},
      {"a line break in the path", {{"local_path", "~/Documents/notes.txt\n"}}, "", "", "local_path" + control},
      {"a folder of the person's", {{"local_path", notes}, {"parent_folder_id", "folder-a"}}, "notes.txt", notes, "",
       "Projects \u2014 seen by me@example.com (owner)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WriteCardPrompt* card = connector_testing::refused_or_carded(*ui_, c.refusal, [&] { call("drive_upload_file", c.args); });
    // A null result means that the case was a refusal, so there is no card whose rows could be
    // compared.
    if (card == nullptr) continue;
    EXPECT_EQ(card->preview.at(0), (std::pair<std::string, std::string>{"File", c.file}));
    EXPECT_EQ(card->preview.at(1), (std::pair<std::string, std::string>{"Source", c.source}));
    const std::string folder = c.args.contains("parent_folder_id") ? c.folder : "My Drive (root) \u2014 seen by you alone";
    EXPECT_EQ(card->destinations, (PreviewFields{{"Folder", folder}}));
    EXPECT_EQ(card->title, "Upload File to Drive");
    // The audit entry must name the same file and folder as the card, so the record matches what
    // the person was shown.
    EXPECT_EQ(entries().back().summary, "Upload \"" + c.file + "\" to Drive \u2014 Folder: " + folder);
  }
  // What the card named is what leaves.
  ui_->script_card({"accept", std::nullopt});
  const std::string next = drive_.next_id();
  // Goes through the linked folder once more, this time to the end: both the bytes and the name in
  // Drive are those of the resolved file, as its card said.
  call("drive_upload_file", {{"local_path", "~/Documents/Pictures/id_ed25519"}});
  EXPECT_EQ(drive_.file(next).content, "PRIVATE KEY");
  EXPECT_EQ(drive_.file(next).name, "id_ed25519");
}

// While its card waits, a call holds what it moves once: inline content in
// its arguments, a local file's bytes read for the upload, a download's
// bytes on disk; not their decoding, not their scanned text, and a card of a
// window of that text.
TEST_F(DriveWritesTest, ACallWaitingOnItsCardHoldsItsContentOnce) {
  // Some 1.2 million bytes, far more than the allowance for a card, so even one extra copy of the
  // content would break the limit checked below.
  std::string text;
  while (text.size() < 1'200'000) text += "Quarterly figures for the north region, 42 units sold.\n";
  TempDir files;
  testing::write_file(files / "notes.txt", text);
  drive_.add_file({.id = "notes", .name = "notes.txt", .mime_type = "text/plain", .content = text});
  struct Case {
    std::string name;
    std::string tool;
    json args;
    std::int64_t held;  // the content as the waiting call must hold it
  };
  // The inline case allows nothing beyond the card, because its arguments exist before the
  // measuring starts; the download allows nothing because its bytes belong on disk. Only the local
  // upload may add the size of the text, once.
  const std::vector<Case> cases = {
      {"inline upload, held in its arguments", "drive_upload_file",
       {{"content_base64", base64_encode(text)}, {"name", "notes.txt"}}, 0},
      {"local upload, its bytes held for the upload", "drive_upload_file",
       {{"local_path", (files / "notes.txt").string()}}, static_cast<std::int64_t>(text.size())},
      {"download, its bytes on disk", "drive_download_file",
       {{"file_id", "notes"}, {"destination_dir", files.path().string()}}, 0},
  };
  // The card, its window of 20,000 characters of the text among the rest
  // (some 26 KB, measured).
  constexpr std::int64_t CARD_BYTES = 64 * 1024;
  install(false);
  // What the first calls set up for good (compiled patterns, tables) is not the call's.
  for (const auto& c : cases) {
    // This first round is not measured. Without it, one-time allocations would be counted against
    // whichever case happened to run first.
    ui_->script_card({"deny", std::nullopt});
    EXPECT_THROW(call(c.tool, c.args), GateDeniedError);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copied before the baseline is taken and moved into the call below, so the arguments count as
    // already there. If the call made a second copy of them, it would show up in the measurement.
    json args = c.args;
    // Stays at -1 if the card callback never runs, and the check for at least 0 then fails instead
    // of passing on a value that was never measured.
    std::int64_t held = -1;
    const std::int64_t before = testing::live_heap_bytes();
    // Measures at the moment the card is shown, when the call holds whatever it will keep while it
    // waits for an answer.
    ui_->on_card = [&] { held = testing::live_heap_bytes() - before; };
    ui_->script_card({"deny", std::nullopt});
    EXPECT_THROW(connector_.call_owned(c.tool, std::move(args)), GateDeniedError);
    // The callback refers to variables of this pass of the loop, so it is cleared before they go
    // out of scope.
    ui_->on_card = nullptr;
    EXPECT_GE(held, 0);
    // For the inline upload and the download the limit is 65,536 bytes in all; for the local
    // upload it is the size of the text plus that amount, which leaves no room for decoded or
    // scanned copies beside it.
    EXPECT_LE(held, c.held + CARD_BYTES) << "for " << text.size() << " bytes of content";
  }
}

}  // namespace
}  // namespace corvane::connectors
