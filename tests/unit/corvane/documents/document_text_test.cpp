/*
 * Feeds small in-memory documents to the text extractor and checks what comes out, from the MIME
 * type and raw bytes through to the HTML of a preview. Bytes and a declared type go into
 * extract_text, its result joins a details line in preview_blocks_for, and the last test renders
 * the resulting Markdown block. Failure to parse shows as empty text plus a log warning, so the
 * tests that care about it hold a LogCapture before they call the extractor. Most tests are tables
 * of cases, with SCOPED_TRACE naming the row that failed.
 */
#include "corvane/documents/document_text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "corvane/documents/document_fixtures.hpp"
#include "corvane/content/markdown_render.hpp"
#include "test_support.hpp"

namespace corvane::documents {
namespace {

using corvane::testing::LogCapture;
using testing::extraction_warnings;
using testing::make_pdf;

// Code points of valid UTF-8.
std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) {
    // Continuation bytes have 10 as their top two bits, so only the first byte of each character
    // counts. For é, 0xC3 masks to 0xC0 and is counted, while 0xA9 masks to 0x80 and is skipped.
    // The cast keeps the byte value non-negative where char is signed.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

TEST(DocumentText, NormalizesMimeTypes) {
  // Surrounding spaces, letter case and parameters after the semicolon must all go, so that one
  // type has one spelling to compare.
  EXPECT_EQ(normalize_mime_type(" Text/Plain ; charset=UTF-8"), "text/plain");
  EXPECT_EQ(normalize_mime_type("APPLICATION/PDF"), "application/pdf");
  EXPECT_EQ(normalize_mime_type(""), "");
}

TEST(DocumentText, ExtractsTextTypesAndIgnoresOthers) {
  struct Case {
    std::string name;
    std::string mime_type;
    std::string bytes;
    std::string expected;
  };
  // A lone 0xE9 is not valid UTF-8, so it becomes U+FFFD, the bytes EF BF BD, and the text after
  // it survives. E2 82 is the start of a three-byte character and yields one U+FFFD, not one per
  // byte. In the HTML row, the title text x is what ends up in the hidden section.
  const std::vector<Case> cases = {
      {"plain text", "text/plain", "Hello\nworld", "Hello\nworld"},
      {"another charset is still read as UTF-8", "text/plain; charset=ISO-8859-1", "caf\xE9 ok",
       "caf\xEF\xBF\xBD ok"},
      {"a truncated sequence is one replacement", "text/csv", "a\xE2\x82", "a\xEF\xBF\xBD"},
      {"HTML becomes Markdown, with what a browser hides", "Text/HTML; charset=utf-8",
       "<html><head><title>x</title></head><body><h1>Report</h1><p>Q3 <b>totals</b></p></body></html>",
       "# Report\n\nQ3 **totals**\n\n#### Hidden in the source (comments, scripts, styles, attribute text)\n\n```\nx\n```"},
      {"empty bytes", "text/plain", "", ""},
      {"an image gives nothing", "IMAGE/PNG", "\x89PNG\r\n\x1A\n", ""},
      {"an unknown type gives nothing", "application/octet-stream", "PK\x03\x04 anything", ""},
  };
  // One capture spans the whole loop, so the check after it covers every row.
  LogCapture capture;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_text(c.bytes, c.mime_type), c.expected);
  }
  // Unsupported types are not failures.
  EXPECT_TRUE(extraction_warnings(capture).empty());
}

TEST(DocumentText, CapsTheTextAtMaxScanCharacters) {
  std::string text;
  // The input is 25,000 characters but 50,000 bytes, so a cap that counted bytes would give a
  // different result from one that counts characters.
  for (int i = 0; i < 25'000; ++i) text += "\xC3\xA9";  // é, two bytes each
  const std::string extracted = extract_text(text, "text/plain");
  EXPECT_EQ(code_points(extracted), MAX_SCAN_CHARS);
  EXPECT_EQ(extracted.size(), 2 * MAX_SCAN_CHARS);
}

TEST(DocumentText, ExtractsPdfPagesInOrder) {
  const std::string pdf = make_pdf({{"First page line one", "First page line two"}, {}, {"Third page"}});
  // The empty middle page keeps its place between two line feeds.
  EXPECT_EQ(extract_text(pdf, "application/pdf"), "First page line one\nFirst page line two\n\nThird page");
}

TEST(DocumentText, HundredPagePdfGivesMaxScanCharacters) {
  std::vector<std::vector<std::string>> pages;
  for (int page = 0; page < 100; ++page) {
    std::vector<std::string> lines;
    // Each line is 34 ASCII characters, the page number being padded to three digits. The 1,000
    // lines make 34,000 characters before separators, and the cap has to fall below the total for
    // this test to exercise it.
    for (int line = 0; line < 10; ++line) lines.push_back(fmt::format("Page {:03} line {} of the report body", page, line));
    pages.push_back(lines);
  }
  const std::string text = extract_text(make_pdf(pages), "application/pdf");
  EXPECT_EQ(code_points(text), MAX_SCAN_CHARS);
  EXPECT_TRUE(text.starts_with("Page 000 line 0")) << text.substr(0, 100);
}

TEST(DocumentText, DamagedDocumentsGiveNothingWithOneWarning) {
  struct Case {
    std::string name;
    std::string mime_type;
    std::string bytes;
  };
  // The count constructor is needed for the XLSX row, since a literal converted to std::string
  // would stop at its first zero byte. The ZIP row has only the signature of an end record, and
  // its type carries a parameter.
  const std::vector<Case> cases = {
      {"PDF", "application/pdf", "%PDF-1.4\nthis is not a PDF body"},
      {"DOCX", std::string(DOCX_MIME_TYPE), "PK\x03\x04 truncated"},
      {"PPTX", std::string(PPTX_MIME_TYPE), "not a zip at all"},
      {"XLSX", std::string(XLSX_MIME_TYPE), std::string(100, '\0')},
      {"ZIP", "application/zip; name=x.zip", "PK\x05\x06"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each row keeps an earlier document's warning out of this count.
    LogCapture capture;
    EXPECT_EQ(extract_text(c.bytes, c.mime_type), "");
    const std::vector<std::string> warnings = extraction_warnings(capture);
    // This must be an ASSERT, because the checks below index the first warning. A failure here
    // ends the whole test, leaving later rows unrun.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("WARNING"), std::string::npos) << warnings[0];
    // The log's secret filter may mask the long Office type names.
    EXPECT_NE(warnings[0].find("extract_text: failed to parse application/"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find(" content: "), std::string::npos) << warnings[0];
  }
}

TEST(DocumentText, GuessesTypesFromTheExtensionTable) {
  // Only what follows the last dot of the final path component counts, in any letter case:
  // board.v2.pptx gives pptx, while the dot in archive.zip/readme belongs to a directory. An empty
  // or unknown extension gives nullopt, not an empty string.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Q3 Report.DOCX", std::string(DOCX_MIME_TYPE)},
      {"decks/board.v2.pptx", std::string(PPTX_MIME_TYPE)},
      {"budget.xlsx", std::string(XLSX_MIME_TYPE)},
      {"backup.tar.ZIP", std::string(ZIP_MIME_TYPE)},
      {".zip", std::nullopt},  // a leading dot starts no extension
      {"archive.zip/readme", std::nullopt},
      {"README", std::nullopt},
      {"notes.", std::nullopt},
      {"data.no-such-extension-here", std::nullopt},
  };
  for (const auto& [name, type] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(guess_mime_type(name), type);
  }
}

TEST(DocumentText, GuessesOtherTypesFromThePlatformTable) {
  // These answers depend on the machine's own table, so its absence skips the test instead of
  // failing it.
  if (!std::filesystem::exists("/etc/mime.types")) GTEST_SKIP() << "no platform MIME table on this machine";
  EXPECT_EQ(guess_mime_type("scan.PDF"), "application/pdf");
  EXPECT_EQ(guess_mime_type("photo.png"), "image/png");
  EXPECT_EQ(guess_mime_type("notes.txt"), "text/plain");
}

TEST(DocumentText, BuildsPreviewBlocks) {
  struct Case {
    std::string name;
    std::string details;
    std::string extracted;
    nlohmann::json expected;
  };
  // In nlohmann::json, a braced list of pairs that start with a string becomes an object, and the
  // outer braces make an array of those objects. The last row spells out an empty array because
  // empty braces would give null, which does not compare equal to it.
  const std::vector<Case> cases = {
      {"both", "Upload report.docx (12 KB)", "# Report",
       {{{"type", "text"}, {"text", "Upload report.docx (12 KB)"}}, {{"type", "markdown"}, {"text", "# Report"}}}},
      {"only details", "Upload photo.png", "", {{{"type", "text"}, {"text", "Upload photo.png"}}}},
      {"only text", "", "| Name | Size |", {{{"type", "markdown"}, {"text", "| Name | Size |"}}}},
      {"neither", "", "", nlohmann::json::array()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(preview_blocks_for(c.details, c.extracted), c.expected);
  }
}

// The Markdown an extractor writes is what the preview pane's renderer reads:
// bullets stay one list, and a pipe inside a table cell stays in its cell.
TEST(DocumentText, ExtractedMarkdownRendersInThePreviewPane) {
  const std::string docx = testing::make_docx(
      testing::word_paragraph(testing::word_run("Plan"), testing::word_style("Heading2")) +
      testing::word_paragraph(testing::word_run("first"), testing::WORD_LIST_ITEM) +
      testing::word_paragraph(testing::word_run("second"), testing::WORD_LIST_ITEM));
  const std::string archive = testing::make_zip({{"a|b.txt", "xyz"}});
  // The blank line between the two extracts ends the bullet list, so the table starts a block of
  // its own. Both extracts then travel as one Markdown block, hence two blocks in total with the
  // details.
  const nlohmann::json blocks =
      preview_blocks_for("Upload plan.docx", extract_text(docx, DOCX_MIME_TYPE) + "\n\n" + extract_text(archive, ZIP_MIME_TYPE));
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0], nlohmann::json({{"type", "text"}, {"text", "Upload plan.docx"}}));
  ASSERT_EQ(blocks[1]["type"], "markdown");
  // The entry a|b.txt must come out as one cell with its pipe intact, next to a size of 3 bytes
  // for xyz. A pipe taken as a column border would split the name and push the size out of its
  // column.
  EXPECT_EQ(markdown_to_html(blocks[1]["text"].get<std::string>()),
            "<h2>Plan</h2><ul><li>first</li><li>second</li></ul>"
            "<table class=\"cv-table\"><thead><tr><th>Name</th><th>Size</th></tr></thead>"
            "<tbody><tr><td>a|b.txt</td><td>3 bytes</td></tr></tbody></table>");
}

}  // namespace
}  // namespace corvane::documents
