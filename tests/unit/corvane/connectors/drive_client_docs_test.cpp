// DriveClient's Google Docs writes against the Google fake's document model:
// a whole document written from Markdown with real tables and read back
// through the Doc reader, targeted edits and formats, their refusals, and
// the revision guard against a document changed since it was read.
#include <gtest/gtest.h>

#include <atomic>

#include "corvane/connectors/google/docs_markdown.hpp"
#include "corvane/connectors/google/docs_positions.hpp"
#include "corvane/connectors/google/drive_client.hpp"
#include "corvane/connectors/google/google_auth.hpp"
#include "corvane/connectors/google_client_fixture.hpp"
#include "fakes/drive_fake.hpp"

namespace corvane::connectors {
namespace {

using nlohmann::json;

const std::string DOC = "application/vnd.google-apps.document";

// Runs the operation and hands back the message of the DriveClientError it threw, or an empty
// string when it finished normally, so a missing refusal shows up as a mismatch with the expected
// text. An exception of another type passes through and fails the test.
template <class F>
std::string error_of(F&& operation) {
  try {
    operation();
  } catch (const DriveClientError& e) {
    return e.what();
  }
  return "";
}

class DriveDocsTest : public testing::GoogleClientTest<fakes::DriveFake> {
 protected:
  // The Drive file and the Docs document are separate records in the fake, and a Docs write needs
  // the second: an id with a file record alone answers 404.
  DriveDocsTest() : GoogleClientTest(DRIVE_SCOPES, "credentials/drive_token.json") {
    drive_.add_file({.id = "d1", .name = "Plan", .mime_type = DOC});
    drive_.add_document("d1", {{"documentId", "d1"}});
  }

  // Built on first use and then kept, so tests can seed the fake or arrange failures before a
  // client exists.
  DriveClient& client() {
    if (!client_) client_ = std::make_unique<DriveClient>(client_config(), token_path_);
    return *client_;
  }

  // A collaborator types `text` into the empty document.
  void seed(const std::string& text) {
    // Index 1 is the start of the body's text, since index 0 belongs to the opening section break.
    // The edit goes straight into the fake and not over HTTP, so seeded text never shows in
    // inserted_texts() or in the request counts.
    drive_.edit_document("d1", json::array({{{"insertText", {{"location", {{"index", 1}}}, {"text", text}}}}}));
  }

  json doc() const { return drive_.document("d1"); }
  std::string markdown() const { return docs_structure_to_markdown(doc()); }

  std::vector<json> tables() const {
    std::vector<json> out;
    // The named copy must outlive the loop: doc() returns by value, and looping over a reference
    // into that temporary would read freed memory.
    const json current = doc();
    for (const auto& element : current["body"]["content"]) {
      if (element.contains("table")) out.push_back(element["table"]);
    }
    return out;
  }

  // The texts inserted by every batchUpdate, in order.
  std::vector<std::string> inserted_texts() const {
    std::vector<std::string> out;
    for (const auto& request : rest_.requests_to("POST", "/v1/documents/d1:batchUpdate")) {
      // One batchUpdate can carry several insertText items among other kinds of request, so the
      // result can be longer than the number of updates sent.
      const json body = request.json();
      for (const auto& item : body["requests"]) {
        if (item.contains("insertText")) out.push_back(item["insertText"]["text"]);
      }
    }
    return out;
  }

  fakes::DriveFake& drive_ = service_;
  std::unique_ptr<DriveClient> client_;
};

bool run_is_bold(const json& cell) {
  // Looks at the first run of the cell's first paragraph and at nothing after it. A style without
  // a "bold" key counts as not bold.
  const json& run = cell["content"][0]["paragraph"]["elements"][0]["textRun"];
  return run["textStyle"].value("bold", false);
}

// Each construct has a spelling the reader does not give back: the bullets "*" and "+" return as
// "-", the numbers 3 and 7 as 1, "***" as "---", ":-:" as ":---:", and the one-cell row "| Pear |"
// gains an empty second cell.
TEST_F(DriveDocsTest, WrittenDocumentReadsBackNormalised) {
  seed("Old text\nmore\n");
  const std::string written =
      "# Plan\n"
      "Intro with **bold** and a [link](http://x/) \xF0\x9F\x98\x80 *after*\n"
      "* star item\n"
      "+ plus item\n"
      "3. third\n"
      "  7. nested\n"
      "***\n"
      "| Name | Qty |\n"
      "| :-: | ---: |\n"
      "| Apple | 3 |\n"
      "| Pear |\n"
      "Between\n"
      "| *Second* |\n"
      "| --- |\n"
      "| x |\n"
      "End";
  EXPECT_EQ(client().write_doc_rich_content("d1", written).to_json().dump(), R"({"file_id":"d1"})");

  // The text with placeholder lines goes in first, the old text cleared.
  const auto texts = inserted_texts();
  // Stops the test here when nothing was inserted, because the next check indexes the first
  // element.
  ASSERT_FALSE(texts.empty());
  EXPECT_NE(texts[0].find("CORVANE_TABLE_PLACEHOLDER_0\nBetween\nCORVANE_TABLE_PLACEHOLDER_1\nEnd\n"),
            std::string::npos);
  EXPECT_EQ(markdown(),
            "# Plan\n"
            "Intro with **bold** and a [link](http://x/) \xF0\x9F\x98\x80 *after*\n"
            "- star item\n"
            "- plus item\n"
            "1. third\n"
            "  1. nested\n"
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
  // The header row is made bold by the write itself, though the Markdown asked for no bold there.
  // The read-back text above does not show it, so the cells' styles are checked directly.
  for (const auto& cell : found[0]["tableRows"][0]["tableCells"]) EXPECT_TRUE(run_is_bold(cell));
  EXPECT_FALSE(run_is_bold(found[0]["tableRows"][1]["tableCells"][0]));
  // "*Second*" was written as italic, so this also checks that the header's bold is added beside a
  // style the cell already has.
  EXPECT_TRUE(run_is_bold(found[1]["tableRows"][0]["tableCells"][0]));
  // One fetch and one update for the text, two of each per table.
  EXPECT_EQ(rest_.requests_to("GET", "/v1/documents/d1").size(), 5u);
  EXPECT_EQ(rest_.requests_to("POST", "/v1/documents/d1:batchUpdate").size(), 5u);
}

TEST_F(DriveDocsTest, EmptyMarkdownClearsTheDocument) {
  seed("Old\n");
  client().write_doc_rich_content("d1", "");
  EXPECT_EQ(markdown(), "");
  // The old text is removed without any insertion being sent. The seeded "Old" does not count, as
  // it never went through a batchUpdate.
  EXPECT_TRUE(inserted_texts().empty());
}

// The table is number 0, so its generated placeholder equals the word already in the text and the
// search for it finds two. The text update has gone through by then and is not rolled back, which
// leaves both lines in the document and no table.
TEST_F(DriveDocsTest, LiteralPlaceholderFailsAtTheTableAfterTheTextWasWritten) {
  const std::string error = error_of([&] {
    client().write_doc_rich_content("d1", "CORVANE_TABLE_PLACEHOLDER_0 is a word\n| a |\n| - |\n| 1 |");
  });
  EXPECT_EQ(error, "write_doc_rich_content: expected exactly one placeholder for a table, found 2");
  EXPECT_EQ(markdown(), "CORVANE_TABLE_PLACEHOLDER_0 is a word\nCORVANE_TABLE_PLACEHOLDER_0\n");
  EXPECT_TRUE(tables().empty());
}

TEST_F(DriveDocsTest, WriteFailuresNameTheirStep) {
  // This id has a Drive file but no document record, so the write already fails at its opening
  // fetch.
  drive_.add_file({.id = "other", .name = "x", .mime_type = "text/plain"});
  EXPECT_EQ(error_of([&] { client().write_doc_rich_content("", "x"); }),
            "write_doc_rich_content requires a non-empty file_id");
  EXPECT_EQ(error_of([&] { client().write_doc_rich_content("other", "x"); }),
            "write_doc_rich_content get(other) failed: HTTP 404: Requested entity was not found.");
  rest_.fail_next("POST", "/v1/documents/d1:batchUpdate", 500, R"({"error":{"code":500,"message":"Backend Error"}})");
  EXPECT_EQ(error_of([&] { client().write_doc_rich_content("d1", "x"); }),
            "write_doc_rich_content batchUpdate(d1) failed: HTTP 500: Backend Error");
  // The second update is the table's insertion.
  rest_.fail_next("POST", "/v1/documents/d1:batchUpdate", 500, R"({"error":{"code":500,"message":"Backend Error"}})",
                  1, 1);
  // A header row with its separator is enough to make a table: the first batchUpdate writes the
  // placeholder text and passes, the second inserts the table and gets the 500.
  EXPECT_EQ(error_of([&] { client().write_doc_rich_content("d1", "| a |\n| - |"); }),
            "write_doc_rich_content table insert(d1) failed: HTTP 500: Backend Error");
}

TEST_F(DriveDocsTest, EditReplacesExactlyTheMatchedText) {
  // Positions are counted in UTF-16 units, where the emoji takes two. "Total: 2" therefore starts
  // after 9 + 3 + 2 + 1 = 15 units, at index 16 in the body; counting the emoji as one character
  // would give 15 and cut into the space before it.
  seed("Total: 1\nSub\xF0\x9F\x98\x80 Total: 2\n");
  EXPECT_EQ(error_of([&] { client().edit_doc_content("d1", "Total", "Sum"); }),
            "edit_doc_content: find_text 'Total' matches 2 locations; add more surrounding context to make it "
            "unique, or set replace_all=true");
  // The search text is matched literally against the document's plain text, so Markdown marks in
  // it find nothing. The replacement, in contrast, is read as Markdown, as "**Sum**" shows below.
  EXPECT_EQ(error_of([&] { client().edit_doc_content("d1", "**Total**", "Sum"); }),
            "edit_doc_content: find_text '**Total**' not found in the document");

  // After the emoji: positions count it as two.
  EXPECT_EQ(client().edit_doc_content("d1", "Total: 2", "**Sum**: 2").occurrences_replaced, 1);
  // The replacement brings its own paragraph break and the line's old one stays behind it, hence
  // the empty line at the end.
  EXPECT_EQ(markdown(), "Total: 1\nSub\xF0\x9F\x98\x80 **Sum**: 2\n\n");
  // The second line now says "Sum", so "Total" is left once and replace_all reports 1 instead of
  // refusing.
  const DocEdit all = client().edit_doc_content("d1", "Total", "new words", true);
  EXPECT_EQ(all.to_json().dump(), R"({"file_id":"d1","occurrences_replaced":1})");
  // The replacement ends with a paragraph break: the rest of the line
  // starts the next paragraph.
  EXPECT_EQ(markdown(), "new words\n: 1\nSub\xF0\x9F\x98\x80 **Sum**: 2\n\n");
}

TEST_F(DriveDocsTest, ReplaceAllReplacesEveryOccurrence) {
  seed("Total\nTotal\n");
  // The search text takes in the line's newline, so the replacement's break takes its place and no
  // empty line appears. Each replacement is two units shorter than its match, so the second match,
  // at offset 6, would move to 4 if the first were replaced before it.
  EXPECT_EQ(client().edit_doc_content("d1", "Total\n", "Sum\n", true).occurrences_replaced, 2);
  EXPECT_EQ(markdown(), "Sum\nSum\n");
}

TEST_F(DriveDocsTest, TextInsideTablesIsNeitherFoundNorTouched) {
  client().write_doc_rich_content("d1", "| Cell |\n| --- |\n| Inner |\nAfter the table");
  EXPECT_EQ(error_of([&] { client().edit_doc_content("d1", "Inner", "x"); }),
            "edit_doc_content: find_text 'Inner' not found in the document");
  // The table's text is left out of the search but still takes up positions in the document, so a
  // match behind it lands correctly only if those positions are counted.
  client().edit_doc_content("d1", "After", "Before");
  EXPECT_EQ(markdown(), "\n| Cell |\n| --- |\n| Inner |\n\nBefore\n the table\n");
}

TEST_F(DriveDocsTest, AnEditOrFormatAcrossATableIsRefusedAndChangesNothing) {
  client().write_doc_rich_content("d1", "Intro\n\n| a |\n| --- |\n| b |\n\nOutro");
  // From "tro" of Intro to "Out" of Outro, as the plain text runs (ASCII).
  const DocPlainText plain = docs_plain_text_with_index_map(doc());
  std::string text;
  for (const char16_t unit : plain.text) text += static_cast<char>(unit);
  // "Outro" contains "tro" as well; find returns the earlier one, in "Intro". The added 3 is the
  // length of "Out", which makes the stretch end inside the last word.
  const std::size_t from = text.find("tro");
  const std::string across = text.substr(from, text.find("Out") + 3 - from);
  const json before = doc();
  // Writing the document already sent updates, so the test compares with this count instead of
  // expecting none.
  const std::size_t updates = rest_.requests_to("POST", "/v1/documents/d1:batchUpdate").size();

  EXPECT_EQ(client().doc_spanned_elements("d1", across, "edit_doc_content"), std::vector<std::string>{"a table"});
  // Text on one side of the table and text that is not there both give an empty list; a missing
  // match is no error in this call.
  EXPECT_TRUE(client().doc_spanned_elements("d1", "Outro", "edit_doc_content").empty());
  EXPECT_TRUE(client().doc_spanned_elements("d1", "absent", "edit_doc_content").empty());
  const std::string tail = "' spans a table in the document, which ";
  EXPECT_EQ(error_of([&] { client().edit_doc_content("d1", across, "x"); }),
            "edit_doc_content: find_text '" + across + tail +
                "the replacement would delete with the text; choose find_text that lies on one side of it");
  EXPECT_EQ(error_of([&] { client().format_doc_content("d1", across, "true"); }),
            "format_doc_content: find_text '" + across + tail +
                "the formatting would change with the text; choose find_text that lies on one side of it");
  // The whole document is compared, styles included, and the count below shows that the client
  // refused by itself without sending an update.
  EXPECT_EQ(doc(), before);
  EXPECT_EQ(rest_.requests_to("POST", "/v1/documents/d1:batchUpdate").size(), updates);
}

TEST_F(DriveDocsTest, ReplacementMarkdownWithATableInsertsRealTables) {
  seed("A X B X C X\n");
  // Matches are replaced from the last to the first, so that an insertion never moves one still
  // waiting: the X's at offsets 2, 6 and 10 are handled as 10, 6, 2. The M number in each
  // placeholder is the match's, which keeps the three tables' placeholders distinct.
  EXPECT_EQ(client().edit_doc_content("d1", "X", "| M |\n| - |\n| v |", true).occurrences_replaced, 3);
  const auto texts = inserted_texts();
  // At least three, because the texts of the table cells are inserted after the placeholders.
  ASSERT_GE(texts.size(), 3u);
  EXPECT_EQ(texts[0], "CORVANE_TABLE_PLACEHOLDER_M2_0\n");
  EXPECT_EQ(texts[1], "CORVANE_TABLE_PLACEHOLDER_M1_0\n");
  EXPECT_EQ(texts[2], "CORVANE_TABLE_PLACEHOLDER_M0_0\n");
  EXPECT_EQ(tables().size(), 3u);
  EXPECT_EQ(markdown().find("CORVANE_TABLE_PLACEHOLDER"), std::string::npos);
}

TEST_F(DriveDocsTest, FormatSetsOnlyTheGivenStyles) {
  seed("\xF0\x9F\x98\x80 alpha beta alpha\n");
  // Returns a copy of the style of the run whose text is exactly `text`, or null when there is
  // none. A run is a stretch of one style, so a word has its own run only once it is styled
  // differently from its neighbours. Element 0 of the content is the section break, element 1 the
  // first paragraph.
  const auto style_of = [&](const std::string& text) {
    const json current = doc();
    for (const auto& element : current["body"]["content"][1]["paragraph"]["elements"]) {
      if (element["textRun"]["content"] == text) return element["textRun"]["textStyle"];
    }
    return json();
  };
  // After the emoji: positions count it as two.
  EXPECT_EQ(client().format_doc_content("d1", "beta", "TRUE ", "", "#fff59d").occurrences_formatted, 1);
  // "TRUE " counts as true despite its case and trailing space, and the empty italic argument
  // leaves no key behind. Each colour pair is divided by 255: ff gives 1.0, f5 is 245 and 9d is
  // 157.
  EXPECT_EQ(style_of("beta"), (json{{"bold", true},
                                    {"backgroundColor", {{"color", {{"rgbColor", {{"red", 1.0},
                                                                                  {"green", 245 / 255.0},
                                                                                  {"blue", 157 / 255.0}}}}}}}}));
  client().format_doc_content("d1", "beta", "yes", "", "", "#102030");
  // A non-empty value other than true switches the style off. The key has to be present as false:
  // a missing one would make get<bool>() throw.
  EXPECT_FALSE(style_of("beta")["bold"].get<bool>());
  EXPECT_EQ(style_of("beta").count("foregroundColor"), 1u);
  EXPECT_EQ(style_of("beta").count("backgroundColor"), 1u) << "a highlight not asked about stays";

  rest_.clear_requests();
  // With no style given the call returns 0 before fetching anything, which the request count at
  // the end confirms.
  const DocFormat none = client().format_doc_content("d1", "nowhere");
  EXPECT_EQ(none.to_json().dump(), R"({"file_id":"d1","occurrences_formatted":0})");
  EXPECT_EQ(client().format_doc_content("d1", "alpha", "", "true", "", "", true).occurrences_formatted, 2);
  EXPECT_EQ(style_of("alpha"), (json{{"italic", true}}));
  EXPECT_EQ(service_requests().size(), 2u);  // the last call's fetch and update only
}

TEST_F(DriveDocsTest, ArgumentsAreCheckedBeforeAnyFetch) {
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
  // Covers all six refusals and the building of the client, which happens inside the first of
  // them.
  EXPECT_TRUE(service_requests().empty());
}

TEST_F(DriveDocsTest, ChangeAfterTheReadIsRefusedNotAppliedAtStalePositions) {
  seed("Keep the Total here\n");
  struct Case {
    std::string name;
    std::function<void()> operation;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"edit", [&] { client().edit_doc_content("d1", "Total", "Sum"); }, "edit_doc_content batchUpdate(d1) failed: "},
      {"format", [&] { client().format_doc_content("d1", "Total", "true"); },
       "format_doc_content batchUpdate(d1) failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Read anew for each case, because the second starts from the document that the first one's
    // collaborator changed.
    const std::string before = markdown();
    // A collaborator inserts text after the client's read, before its update.
    std::atomic<int> seen{0};
    // The fetch is request 1 and the update request 2, so the insertion lands between them.
    // "Total" moves from index 10 to 12; applied at the old positions 10 to 15, the edit would hit
    // "e Tot".
    before_service_request_ = [&] {
      if (++seen == 2) drive_.edit_document("d1", json::array({{{"insertText", {{"location", {{"index", 1}}}, {"text", "ab"}}}}}));
    };
    const std::string error = error_of(c.operation);
    // The hook refers to this round's counter, so it must be gone before the counter goes out of
    // scope.
    before_service_request_ = nullptr;
    EXPECT_TRUE(error.starts_with(c.error + "HTTP 400: ")) << error;
    EXPECT_EQ(markdown(), "ab" + before);
    // Bold on "Total" would have split the line into three runs.
    EXPECT_EQ(doc()["body"]["content"][1]["paragraph"]["elements"].size(), 1u) << "nothing was styled";
  }
}

}  // namespace
}  // namespace corvane::connectors
