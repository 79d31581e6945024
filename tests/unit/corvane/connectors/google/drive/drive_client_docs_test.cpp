// DriveClient's Google Docs writes against the Google fake's document model:
// a whole document written from Markdown with real tables and read back
// through the Doc reader, targeted edits and formats, their refusals, and
// the revision guard against a document changed since it was read.
#include <gtest/gtest.h>

#include <atomic>

#include "corvane/connectors/google/drive/docs_markdown.hpp"
#include "corvane/connectors/google/drive/docs_positions.hpp"
#include "corvane/connectors/google/drive/drive_client.hpp"
#include "corvane/connectors/google/common/google_auth.hpp"
#include "corvane/connectors/google_client_fixture.hpp"
#include "corvane/connectors/wrong_shapes.hpp"
#include "corvane/call/service_client_error.hpp"
#include "fakes/drive_fake.hpp"

namespace corvane::connectors {
namespace {

using nlohmann::json;

const std::string DOC = "application/vnd.google-apps.document";

// Returns the message of a DriveClientError, or an empty string when the operation succeeds, so a
// comparison with an expected message also fails if nothing was thrown. Other exception types pass
// through and fail the test.
template <class F>
std::string error_of(F&& operation) {
  try {
    operation();
  } catch (const DriveClientError& e) {
    return e.what();
  }
  return "";
}

// Each test gets a new fake that holds one empty Doc, d1. The helpers read the state of the fake
// directly, while rest_ records what the client sent, so a test can check the result and the
// traffic separately.
class DriveDocsTest : public testing::GoogleClientTest<fakes::DriveFake> {
 protected:
  // The same id is registered twice, as a Drive file with its type and as a Docs document with its
  // content. A file without the second part has no document to fetch, which
  // WriteFailuresNameTheirStep relies on.
  DriveDocsTest() : GoogleClientTest(DRIVE_SCOPES, "credentials/drive_token.json") {
    drive_.add_file({.id = "d1", .name = "Plan", .mime_type = DOC});
    drive_.add_document("d1", {{"documentId", "d1"}});
  }

  // Built on first use and then kept, so the calls within one test go through the same client.
  DriveClient& client() {
    if (!client_) client_ = std::make_unique<DriveClient>(client_config(), token_path_);
    return *client_;
  }

  // A collaborator types `text` into the empty document.
  void seed(const std::string& text) {
    // The edit goes straight to the fake and so does not show up among the client's requests. It
    // inserts at index 1, which on a document that already has text puts the new text in front.
    drive_.edit_document("d1", json::array({{{"insertText", {{"location", {{"index", 1}}}, {"text", text}}}}}));
  }

  json doc() const { return drive_.document("d1"); }
  // Reads the fake's document through the real Doc reader, so an expected string depends on both
  // the writer and the reader.
  std::string markdown() const { return docs_structure_to_markdown(doc()); }

  std::vector<json> tables() const {
    std::vector<json> out;
    // The copy needs a name: a range-for over a part of the temporary returned by doc() would
    // leave the loop with a dangling reference. Only tables at the top level of the body are
    // collected, in document order.
    const json current = doc();
    for (const auto& element : current["body"]["content"]) {
      if (element.contains("table")) out.push_back(element["table"]);
    }
    return out;
  }

  // The texts inserted by every batchUpdate, in order.
  std::vector<std::string> inserted_texts() const {
    std::vector<std::string> out;
    // Works from the recorded requests and not from the document, so placeholder lines can be seen
    // here even after tables have taken their place.
    for (const auto& request : rest_.requests_to("POST", "/v1/documents/d1:batchUpdate")) {
      const json body = request.json();
      for (const auto& item : body["requests"]) {
        if (item.contains("insertText")) out.push_back(item["insertText"]["text"]);
      }
    }
    return out;
  }

  // A second name for the fixture's fake, bound before the constructor body uses it.
  fakes::DriveFake& drive_ = service_;
  std::unique_ptr<DriveClient> client_;
};

// Looks only at the first run of the first paragraph, so the cell must have one. A missing bold
// property counts as not bold.
bool run_is_bold(const json& cell) {
  const json& run = cell["content"][0]["paragraph"]["elements"][0]["textRun"];
  return run["textStyle"].value("bold", false);
}

TEST_F(DriveDocsTest, WrittenDocumentReadsBackNormalised) {
  seed("Old text\nmore\n");
  // The input uses spellings that the reader does not write back: "*" and "+" as bullets, "***" as
  // divider, short delimiter cells and a row with a cell missing. The expected text below shows
  // the normal form of each.
  const std::string written =
      "# Plan\n"
      "Intro with **bold** and a [link](http://x/) \xF0\x9F\x98\x80 *after*\n"
      "* star item\n"
      "+ plus item\n"
      "1. third\n"
      "   1. nested\n"
      "***\n"
      "| Name | Qty |\n"
      "| :-: | ---: |\n"
      "| Apple | 3 |\n"
      "| Pear |\n"
      "\n"
      "Between\n"
      "| *Second* |\n"
      "| --- |\n"
      "| x |\n"
      "\n"
      "End";
  EXPECT_EQ(client().write_doc_rich_content("d1", written).to_json().dump(), R"({"file_id":"d1"})");

  // The text with placeholder lines goes in first, the old text cleared.
  const auto texts = inserted_texts();
  ASSERT_FALSE(texts.empty());
  EXPECT_NE(texts[0].find("CORVANE_TABLE_PLACEHOLDER_0_\nBetween\nCORVANE_TABLE_PLACEHOLDER_1_\nEnd\n"),
            std::string::npos);
  // The blank line before each table comes from the empty paragraph the service puts there. The
  // short "Pear" row comes back with an empty second cell.
  EXPECT_EQ(markdown(),
            "# Plan\n"
            "Intro with **bold** and a [link](http://x/) \xF0\x9F\x98\x80 *after*\n"
            "- star item\n"
            "- plus item\n"
            "1. third\n"
            "   1. nested\n"
            "---\n"
            "\n"
            "| Name | Qty |\n"
            "| :---: | ---: |\n"
            "| Apple | 3 |\n"
            "| Pear |  |\n"
            "\n"
            "Between\n"
            "\n"
            "| *Second* |\n"
            "| --- |\n"
            "| x |\n"
            "\n"
            "End\n");
  const auto found = tables();
  ASSERT_EQ(found.size(), 2u);
  // The bold of header cells does not appear in the Markdown read back, so it has to be checked on
  // the document itself.
  for (const auto& cell : found[0]["tableRows"][0]["tableCells"]) EXPECT_TRUE(run_is_bold(cell));
  EXPECT_FALSE(run_is_bold(found[0]["tableRows"][1]["tableCells"][0]));
  EXPECT_TRUE(run_is_bold(found[1]["tableRows"][0]["tableCells"][0]));
  // One fetch and one update for the text, two of each per table.
  EXPECT_EQ(rest_.requests_to("GET", "/v1/documents/d1").size(), 5u);
  EXPECT_EQ(rest_.requests_to("POST", "/v1/documents/d1:batchUpdate").size(), 5u);

  // What is read writes back as it was: nesting, emphasis and tables.
  const std::string read = markdown();
  // Written over the first version, so this also shows that the old tables are cleared and not
  // doubled.
  client().write_doc_rich_content("d1", read);
  EXPECT_EQ(markdown(), read);
}

// What the card shows of the constructs the old scanner misread is what the
// Doc holds: start numbers, parentheses in a link target, a pipe escaped in
// code in a cell, asterisks in code, equals signs and escaped asterisks.
TEST_F(DriveDocsTest, TheDocHoldsWhatTheCardShows) {
  // The C++ escapes double the backslashes: the Markdown holds \*stars\* and, in the cell, \|.
  client().write_doc_rich_content("d1",
                                  "5. Fifth step\n\n"
                                  "[Foo](https://en.example/Foo_(bar)) a == b \\*stars\\*\n\n"
                                  "```\nint *p = a * b;\n```\n\n"
                                  "| x | c |\n|---|---|\n| `y \\| z` | q |\n");
  const json content = doc()["body"]["content"];
  std::vector<std::string> paragraphs;
  std::vector<json> runs;
  for (const auto& element : content) {
    // Skips the table and other elements without a paragraph; their keys must not be read through
    // a const json.
    if (!element.contains("paragraph")) continue;
    std::string text;
    for (const auto& run : element["paragraph"]["elements"]) {
      // A paragraph is split into runs where its style changes, so its text has to be joined
      // before it can be compared. The runs are kept too, for the check of the link.
      text += run["textRun"].value("content", "");
      runs.push_back(run["textRun"]);
    }
    // A numbered list from 5 is not a Doc list: its number is text.
    EXPECT_FALSE(element["paragraph"].contains("bullet")) << text;
    paragraphs.push_back(text);
  }
  EXPECT_NE(std::find(paragraphs.begin(), paragraphs.end(), "5. Fifth step\n"), paragraphs.end());
  EXPECT_NE(std::find(paragraphs.begin(), paragraphs.end(), "Foo a == b *stars*\n"), paragraphs.end());
  EXPECT_NE(std::find(paragraphs.begin(), paragraphs.end(), "int *p = a * b;\n"), paragraphs.end());
  // Matches a run whose text is exactly "Foo", so the link must not extend to the words after it.
  const auto link = std::find_if(runs.begin(), runs.end(), [](const json& r) { return r.value("content", "") == "Foo"; });
  ASSERT_NE(link, runs.end());
  EXPECT_EQ((*link)["textStyle"]["link"]["url"], "https://en.example/Foo_(bar)");
  const auto found = tables();
  ASSERT_EQ(found.size(), 1u);
  // Row 0 is the header, so this is the first cell of the first body row.
  const json cell = found[0]["tableRows"][1]["tableCells"][0]["content"][0]["paragraph"]["elements"][0]["textRun"];
  EXPECT_EQ(cell["content"], "y | z");
  EXPECT_EQ(cell["textStyle"]["weightedFontFamily"]["fontFamily"], "Courier New");
}

TEST_F(DriveDocsTest, EmptyMarkdownClearsTheDocument) {
  seed("Old\n");
  client().write_doc_rich_content("d1", "");
  EXPECT_EQ(markdown(), "");
  // Clearing sends no insertText at all, not one with empty text.
  EXPECT_TRUE(inserted_texts().empty());
}

TEST_F(DriveDocsTest, TextThatLooksLikeAPlaceholderIsNeverTakenForOne) {
  // Lines that the default placeholders, and the first longer prefix, would
  // match; the tables still go where the Markdown put them.
  client().write_doc_rich_content(
      "d1", "CORVANE_TABLE_PLACEHOLDER_0_\n| a |\n| - |\n| 1 |\n\nCORVANE_TABLE_PLACEHOLDERX_1_ too");
  EXPECT_EQ(markdown(), "CORVANE_TABLE_PLACEHOLDER_0_\n\n| a |\n| --- |\n| 1 |\n\nCORVANE_TABLE_PLACEHOLDERX_1_ too\n");
  EXPECT_EQ(inserted_texts().front(),
            "CORVANE_TABLE_PLACEHOLDER_0_\nCORVANE_TABLE_PLACEHOLDERXX_0_\nCORVANE_TABLE_PLACEHOLDERX_1_ too\n");

  // An edit keeps the rest of the Doc, so the Doc's own text counts too.
  client().write_doc_rich_content("d1", "CORVANE_TABLE_PLACEHOLDER_M0_0_ here\nswap me");
  client().edit_doc_content("d1", "swap me", "| b |\n| - |");
  EXPECT_EQ(markdown(), "CORVANE_TABLE_PLACEHOLDER_M0_0_ here\n\n| b |\n| --- |\n\n\n");
}

TEST_F(DriveDocsTest, ManyTablesEachFindTheirOwnPlaceholder) {
  // Indexes run to 9, 10 and 11, which covers the step to two digits, where a search for one
  // placeholder could hit the start of another. Each pass rewrites the whole document, so nothing
  // carries over.
  for (const int count : {10, 11, 12}) {
    SCOPED_TRACE(count);
    std::string written;
    std::string read_back;
    for (int i = 0; i < count; ++i) {
      const std::string cell = "t" + std::to_string(i);
      written += "| " + cell + " |\n| - |\n\n";
      // Blank lines write nothing; the service puts an empty paragraph
      // before each table.
      read_back += "\n| " + cell + " |\n| --- |\n\n";
    }
    client().write_doc_rich_content("d1", written);
    EXPECT_EQ(markdown(), read_back);
    // Replaced at two places: every occurrence gets every table.
    client().write_doc_rich_content("d1", "A X B X\n");
    // Two matches times count tables, for example 24 for 12. A placeholder left behind or filled
    // twice would show in the count or in the text.
    client().edit_doc_content("d1", "X", written, true);
    EXPECT_EQ(tables().size(), static_cast<std::size_t>(2 * count));
    EXPECT_EQ(markdown().find("PLACEHOLDER"), std::string::npos) << markdown();
  }
}

TEST_F(DriveDocsTest, TablesStoppedPartWaySayWhatTheDocHolds) {
  seed("Old\n");
  std::string written = "Intro\n";
  // Four tables need nine updates: one for the text, then an insert and a fill for each table,
  // from the first to the last.
  for (int i = 0; i < 4; ++i) written += "| t" + std::to_string(i) + " |\n| - |\n| v |\n\n";
  struct Case {
    std::string name;
    int skip;  // updates that still go through
    std::string message;
  };
  const std::string lead = "The Google Doc d1 was changed only in part, and nothing was rolled back: ";
  // Skipping 3 lets the text and the whole first table through, so the second table's insert fails
  // and placeholders 1 to 3 remain. Skipping 8 leaves only the ninth update, the fill of table 4,
  // to fail. Placeholders count from 0, while the message counts tables from 1.
  const std::vector<Case> cases = {
      {"the second table's insert", 3,
       lead + "its old content was replaced by the new text, and 1 of 4 table(s) were put in. The Doc still holds the "
              "placeholder line(s) CORVANE_TABLE_PLACEHOLDER_1_, CORVANE_TABLE_PLACEHOLDER_2_, "
              "CORVANE_TABLE_PLACEHOLDER_3_ where tables belong."},
      {"the last table's fill", 8,
       lead + "its old content was replaced by the new text, and 3 of 4 table(s) were put in; table 4 was put in "
              "but its cells were not filled."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives the second pass old content again, in front of what the first one left, so both cases
    // start with something to replace.
    seed("Old\n");
    testing::LogCapture log;
    // Fails one matching request after letting c.skip of them through.
    rest_.fail_next("POST", "/v1/documents/d1:batchUpdate", 500, R"({"error":{"code":500,"message":"Backend Error"}})",
                    1, c.skip);
    try {
      client().write_doc_rich_content("d1", written);
      ADD_FAILURE() << "no error";
    } catch (const WriteNotCompletedError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
    // The service's own words go to the log only.
    EXPECT_TRUE(log.contains("failed: HTTP 500: Backend Error")) << c.name;
  }
  // The Doc holds what the last message said.
  const std::string now = markdown();
  // Four tables although the last fill failed: its insert had gone through. The third table has
  // its contents and the last one shows empty cells.
  EXPECT_EQ(tables().size(), 4u);
  EXPECT_EQ(now.find("PLACEHOLDER"), std::string::npos) << now;
  EXPECT_NE(now.find("| t2 |\n| --- |\n| v |"), std::string::npos) << now;
  EXPECT_NE(now.find("|  |\n| --- |\n|  |"), std::string::npos) << now;
}

TEST_F(DriveDocsTest, WriteFailuresNameTheirStep) {
  // Listed as a Drive file but with no Docs document behind it, so the fetch answers 404.
  drive_.add_file({.id = "other", .name = "x", .mime_type = "text/plain"});
  EXPECT_EQ(error_of([&] { client().write_doc_rich_content("", "x"); }),
            "write_doc_rich_content requires a non-empty file_id");
  EXPECT_EQ(error_of([&] { client().write_doc_rich_content("other", "x"); }),
            "write_doc_rich_content get(other) failed: HTTP 404: Requested entity was not found.");
  // The very first update fails here, before the Doc has changed. The error is therefore the plain
  // one that names the step and quotes the service, not the message about a document changed in
  // part.
  rest_.fail_next("POST", "/v1/documents/d1:batchUpdate", 500, R"({"error":{"code":500,"message":"Backend Error"}})");
  EXPECT_EQ(error_of([&] { client().write_doc_rich_content("d1", "x"); }),
            "write_doc_rich_content batchUpdate(d1) failed: HTTP 500: Backend Error");
}

TEST_F(DriveDocsTest, EditReplacesExactlyTheMatchedText) {
  seed("Total: 1\nSub\xF0\x9F\x98\x80 Total: 2\n");
  // Without replace_all an ambiguous text is refused, since the client cannot tell which of the
  // two is meant.
  EXPECT_EQ(error_of([&] { client().edit_doc_content("d1", "Total", "Sum"); }),
            "edit_doc_content: find_text 'Total' matches 2 locations; add more surrounding context to make it "
            "unique, or set replace_all=true");
  // The search runs on the Doc's plain text, so Markdown markers in find_text are taken literally
  // and match nothing.
  EXPECT_EQ(error_of([&] { client().edit_doc_content("d1", "**Total**", "Sum"); }),
            "edit_doc_content: find_text '**Total**' not found in the document");

  // After the emoji: positions count it as two.
  EXPECT_EQ(client().edit_doc_content("d1", "Total: 2", "**Sum**: 2").occurrences_replaced, 1);
  EXPECT_EQ(markdown(), "Total: 1\nSub\xF0\x9F\x98\x80 **Sum**: 2\n");
  // Only the first line still holds "Total" after the previous edit, so replace_all finds one
  // occurrence.
  const DocEdit all = client().edit_doc_content("d1", "Total", "new words", true);
  EXPECT_EQ(all.to_json().dump(), R"({"file_id":"d1","occurrences_replaced":1})");
  // One paragraph goes in inline: the rest of the line stays on it.
  EXPECT_EQ(markdown(), "new words: 1\nSub\xF0\x9F\x98\x80 **Sum**: 2\n");
  // More than one paragraph breaks the line it lands in, as its card says.
  client().edit_doc_content("d1", "words", "one\n\ntwo");
  EXPECT_EQ(markdown(), "new one\ntwo\n: 1\nSub\xF0\x9F\x98\x80 **Sum**: 2\n");
}

TEST_F(DriveDocsTest, ReplaceAllReplacesEveryOccurrence) {
  seed("Total\nTotal\n");
  // The matches include their newline and lie next to each other. The count of 2 and the two
  // separate lines show that neither line is lost or merged.
  EXPECT_EQ(client().edit_doc_content("d1", "Total\n", "Sum\n", true).occurrences_replaced, 2);
  EXPECT_EQ(markdown(), "Sum\nSum\n");
}

TEST_F(DriveDocsTest, TextInsideTablesIsNeitherFoundNorTouched) {
  client().write_doc_rich_content("d1", "| Cell |\n| --- |\n| Inner |\n\nAfter the table");
  EXPECT_EQ(error_of([&] { client().edit_doc_content("d1", "Inner", "x"); }),
            "edit_doc_content: find_text 'Inner' not found in the document");
  // The match lies after the table, whose structure takes up positions although its text is not
  // searched. A position counted from the plain text alone would land in the wrong place.
  client().edit_doc_content("d1", "After", "Before");
  EXPECT_EQ(markdown(), "\n| Cell |\n| --- |\n| Inner |\n\nBefore the table\n");
}

TEST_F(DriveDocsTest, AnEditOrFormatAcrossATableIsRefusedAndChangesNothing) {
  client().write_doc_rich_content("d1", "Intro\n\n| a |\n| --- |\n| b |\n\nOutro");
  // From "tro" of Intro to "Out" of Outro, as the plain text runs (ASCII).
  const DocPlainText plain = docs_plain_text_with_index_map(doc());
  std::string text;
  for (const char16_t unit : plain.text) text += static_cast<char>(unit);
  const std::size_t from = text.find("tro");
  // Cuts from "tro" through the three letters of "Out", a match that starts before the table and
  // ends after it. It is taken from the plain text so that it holds exactly what the client will
  // search.
  const std::string across = text.substr(from, text.find("Out") + 3 - from);
  // Taken before the refused calls, to show afterwards that the document is the same and that no
  // update was even sent.
  const json before = doc();
  const std::size_t updates = rest_.requests_to("POST", "/v1/documents/d1:batchUpdate").size();

  // The list names what a match would cross. It is empty both for a match that lies on one side of
  // the table and for text that does not occur.
  EXPECT_EQ(client().doc_spanned_elements("d1", across, "edit_doc_content"), std::vector<std::string>{"a table"});
  EXPECT_TRUE(client().doc_spanned_elements("d1", "Outro", "edit_doc_content").empty());
  EXPECT_TRUE(client().doc_spanned_elements("d1", "absent", "edit_doc_content").empty());
  const std::string tail = "' spans a table in the document, which ";
  EXPECT_EQ(error_of([&] { client().edit_doc_content("d1", across, "x"); }),
            "edit_doc_content: find_text '" + across + tail +
                "the replacement would delete with the text; choose find_text that lies on one side of it");
  EXPECT_EQ(error_of([&] { client().format_doc_content("d1", across, "true"); }),
            "format_doc_content: find_text '" + across + tail +
                "the formatting would change with the text; choose find_text that lies on one side of it");
  EXPECT_EQ(doc(), before);
  EXPECT_EQ(rest_.requests_to("POST", "/v1/documents/d1:batchUpdate").size(), updates);
}

TEST_F(DriveDocsTest, ReplacementMarkdownWithATableInsertsRealTables) {
  seed("A X B X C X\n");
  EXPECT_EQ(client().edit_doc_content("d1", "X", "| M |\n| - |\n| v |", true).occurrences_replaced, 3);
  const auto texts = inserted_texts();
  // At least three and not exactly three, because filling the table cells inserts text as well.
  ASSERT_GE(texts.size(), 3u);
  // The last match is replaced first, so that the positions of the earlier ones stay valid. M
  // counts matches from the start of the document, which is why M2 comes first.
  EXPECT_EQ(texts[0], "CORVANE_TABLE_PLACEHOLDER_M2_0_\n");
  EXPECT_EQ(texts[1], "CORVANE_TABLE_PLACEHOLDER_M1_0_\n");
  EXPECT_EQ(texts[2], "CORVANE_TABLE_PLACEHOLDER_M0_0_\n");
  EXPECT_EQ(tables().size(), 3u);
  EXPECT_EQ(markdown().find("CORVANE_TABLE_PLACEHOLDER"), std::string::npos);
}

TEST_F(DriveDocsTest, FormatSetsOnlyTheGivenStyles) {
  seed("\xF0\x9F\x98\x80 alpha beta alpha\n");
  // Finds the first run whose text is exactly the given one and returns null JSON if there is
  // none. Content element 1 is the seeded paragraph, so this works only while the text stays on
  // one line.
  const auto style_of = [&](const std::string& text) {
    const json current = doc();
    for (const auto& element : current["body"]["content"][1]["paragraph"]["elements"]) {
      if (element["textRun"]["content"] == text) return element["textRun"]["textStyle"];
    }
    return json();
  };
  // After the emoji: positions count it as two.
  EXPECT_EQ(client().format_doc_content("d1", "beta", "TRUE ", "", "#fff59d").occurrences_formatted, 1);
  EXPECT_EQ(style_of("beta"), (json{{"bold", true},
                                    {"backgroundColor", {{"color", {{"rgbColor", {{"red", 1.0},
                                                                                  {"green", 245 / 255.0},
                                                                                  {"blue", 157 / 255.0}}}}}}}}));
  // A non-empty flag other than "true" switches the style off, while an empty one leaves it alone.
  // That is why bold goes and the highlight stays.
  client().format_doc_content("d1", "beta", "yes", "", "", "#102030");
  EXPECT_FALSE(style_of("beta")["bold"].get<bool>());
  EXPECT_EQ(style_of("beta").count("foregroundColor"), 1u);
  EXPECT_EQ(style_of("beta").count("backgroundColor"), 1u) << "a highlight not asked about stays";

  rest_.clear_requests();
  // No style is asked for and the text does not occur, and the answer is a count of 0 rather than
  // an error, unlike an edit. The request count at the end shows that this call sent nothing.
  const DocFormat none = client().format_doc_content("d1", "nowhere");
  EXPECT_EQ(none.to_json().dump(), R"({"file_id":"d1","occurrences_formatted":0})");
  // Both occurrences are styled in a single update, so the call costs one fetch and one update.
  EXPECT_EQ(client().format_doc_content("d1", "alpha", "", "true", "", "", true).occurrences_formatted, 2);
  EXPECT_EQ(style_of("alpha"), (json{{"italic", true}}));
  EXPECT_EQ(service_requests().size(), 2u);  // the last call's fetch and update only
}

TEST_F(DriveDocsTest, ArgumentsAreCheckedBeforeAnyFetch) {
  // Pairs of a call and the message it must fail with. The calls are stored as functions so that
  // they run inside error_of and not while the list is built.
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { client().format_doc_content("d1", "x", "", "", "#ff0"); }, "Invalid hex color '#ff0'; expected '#rrggbb'"},
      {[&] { client().format_doc_content("d1", "x", "", "", "", "red"); },
       "Invalid hex color 'red'; expected '#rrggbb'"},
      {[&] { client().format_doc_content("", "x", "true"); }, "format_doc_content requires a non-empty file_id"},
      {[&] { client().format_doc_content("d1", "", "true"); }, "format_doc_content requires a non-empty find_text"},
      {[&] { client().edit_doc_content("", "x", "y"); }, "edit_doc_content requires a non-empty file_id"},
      {[&] { client().edit_doc_content("d1", "", "y"); }, "edit_doc_content requires a non-empty find_text"},
  };
  for (const auto& [operation, expected] : cases) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(error_of(operation), expected);
  }
  // None of the refused calls reached the service, not even to read the document.
  EXPECT_TRUE(service_requests().empty());
}

TEST_F(DriveDocsTest, ChangeAfterTheReadIsRefusedNotAppliedAtStalePositions) {
  seed("Keep the Total here\n");
  struct Case {
    std::string name;
    std::function<void()> operation;
    std::string error;
  };
  // Both operations find "Total", but their messages differ in the verb. The Doc is not seeded
  // again between them, so the second case works on text that already starts with "ab".
  const std::vector<Case> cases = {
      {"edit", [&] { client().edit_doc_content("d1", "Total", "Sum"); }, "edited"},
      {"format", [&] { client().format_doc_content("d1", "Total", "true"); }, "formatted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = markdown();
    const std::string revision = doc().value("revisionId", "");
    // A collaborator inserts text after the client's read, before its
    // update: Docs refuses the revision the update was built on (400), and
    // the refusal says so.
    std::atomic<int> seen{0};
    // Runs ahead of each service request. The first is the client's read and the second its
    // update, so the edit lands exactly between them. A client that made another request in
    // between would move this moment.
    before_service_request_ = [&] {
      if (++seen == 2) drive_.edit_document("d1", json::array({{{"insertText", {{"location", {{"index", 1}}}, {"text", "ab"}}}}}));
    };
    try {
      c.operation();
      ADD_FAILURE() << "written at stale positions";
    } catch (const WriteNotCompletedError& error) {
      EXPECT_EQ(std::string(error.what()), "Google Doc d1 was not " + c.error +
                                               ": it was changed after the approval card was built. Nothing was "
                                               "written; read the document again and make the change on top of "
                                               "what it holds now.");
    }
    // The hook refers to a counter that ends with this pass of the loop, so it has to be removed
    // before then.
    before_service_request_ = nullptr;
    // The refused update is still recorded. It must carry the revision that was current when the
    // client read, since that is what lets Docs notice the change.
    EXPECT_EQ(rest_.requests_to("POST", "/v1/documents/d1:batchUpdate").back().json()["writeControl"],
              (json{{"requiredRevisionId", revision}}));
    // Only the collaborator's text was added. A single run in the paragraph shows that no part of
    // it got a style of its own.
    EXPECT_EQ(markdown(), "ab" + before);
    EXPECT_EQ(doc()["body"]["content"][1]["paragraph"]["elements"].size(), 1u) << "nothing was styled";
  }
}

// A Doc whose text is of the wrong kind is refused naming the service,
// never read as "(no content)".
TEST_F(DriveDocsTest, ADocWhoseBodyIsOfTheWrongKindIsRefused) {
  seed("Figures");
  // Shows first that the Doc is readable as it stands, so the refusals below come from the
  // replaced answers.
  ASSERT_NE(client().get_file_content("d1").content_text.find("Figures"), std::string::npos);
  for (const std::string body : {R"({"documentId": "d1", "body": null})", R"({"documentId": "d1", "body": {}})",
                                 R"({"documentId": "d1", "body": {"content": "Figures"}})",
                                 R"({"documentId": "d1", "body": "Figures"})"}) {
    SCOPED_TRACE(body);
    // Despite its name the call is used here with status 200: the request succeeds, but its body
    // is the malformed one. This way the shape check is tested and not the handling of HTTP
    // errors.
    rest_.fail_next("GET", "/v1/documents/d1", 200, body);
    EXPECT_EQ(testing::public_error_of([&] { return client().get_file_content("d1").content_text.size(); }),
              unreadable_answer_text("Drive"));
  }
}

}  // namespace
}  // namespace corvane::connectors
