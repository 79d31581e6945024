// ZIP archives: the listing, and the caps that keep a zip bomb from
// exhausting memory in every format built on ZIP.
#include <gtest/gtest.h>

#include "corvane/documents/document_fixtures.hpp"
#include "corvane/documents/document_text.hpp"
#include "corvane/documents/zip_reader.hpp"
#include "test_support.hpp"

namespace corvane::documents {
namespace {

using corvane::testing::LogCapture;
using testing::extraction_warnings;
using testing::make_docx;
using testing::make_zip;
using testing::slide_xml;
using testing::ZipMember;

// A nested archive is listed as a single row with its own size. The comparison covers the whole
// text, so a row for the inner member, or for the directory entry, would fail it.
TEST(ZipListing, ListsFilesWithGroupedSizesWithoutOpeningNestedArchives) {
  const std::string inner = make_zip({{"secret/inner.txt", "never listed"}});
  const std::string outer = make_zip({{"docs/", ""},
                                      {"docs/a.txt", std::string(1234567, 'a')},
                                      {"inner.zip", inner},
                                      {"empty.txt", ""},
                                      {"odd|name.txt", "xyz"}});
  // The pipe in a file name comes back escaped, since a bare one would split the table cell. The
  // inner archive's size is taken from the bytes just built, as it depends on how libzip writes
  // them; at well under 1,000 bytes it needs no comma.
  const std::string expected = fmt::format(
      "| Name | Size |\n| --- | --- |\n| docs/a.txt | 1,234,567 bytes |\n| inner.zip | {} bytes |\n"
      "| empty.txt | 0 bytes |\n| odd\\|name.txt | 3 bytes |",
      inner.size());
  EXPECT_EQ(extract_text(outer, "application/zip"), expected);
}

TEST(ZipListing, ListsAtMost200FilesAndNothingForDirectoriesOnly) {
  std::vector<ZipMember> files;
  // Zero-padded names run from f000.txt to f249.txt, so the 200th file is f199.txt.
  for (int i = 0; i < 250; ++i) files.push_back({fmt::format("f{:03}.txt", i), "x"});
  const std::string text = extract_text(make_zip(files), ZIP_MIME_TYPE);
  // Header, separator and 200 rows make 202 lines, joined by 201 newlines with none at the end.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 201);
  EXPECT_TRUE(text.ends_with("| f199.txt | 1 bytes |")) << text.substr(text.size() - 40);

  // Created only now, so it covers just the directories-only archive, where empty text must come
  // without a warning, unlike the over-cap packages below.
  LogCapture capture;
  EXPECT_EQ(extract_text(make_zip({{"a/", ""}, {"a/b/", ""}}), ZIP_MIME_TYPE), "");
  EXPECT_TRUE(extraction_warnings(capture).empty());
}

// Every over-cap package extracts to nothing, with one warning that says it
// is too large to preview.
TEST(ZipLimits, OverCapPackagesAreTooLargeToPreview) {
  const std::string over_member(MAX_MEMBER_BYTES + 1, ' ');
  std::vector<ZipMember> slides;
  for (int i = 1; i <= 6; ++i) {
    std::string slide = slide_xml("<a:p><a:r><a:t>padded</a:t></a:r></a:p>");
    // Each slide is 9 MiB, under the 10 MiB member cap, so only the total can refuse them: five
    // make 47,185,920 bytes and fit, the sixth brings 56,623,104, past 52,428,800. Spaces after
    // the root element keep the XML well-formed.
    slide.resize(9 * 1024 * 1024, ' ');
    slides.push_back({fmt::format("ppt/slides/slide{}.xml", i), slide});
  }
  std::vector<ZipMember> many;
  // The inclusive bound adds one member more than the cap, 10,001 in all.
  for (std::uint64_t i = 0; i <= MAX_ZIP_MEMBERS; ++i) many.push_back({fmt::format("m{}", i), ""});
  const std::string workbook =
      R"(<workbook xmlns:r="r"><sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>)";
  const std::string rels =
      R"(<Relationships><Relationship Id="rId1" Type="x/worksheet" Target="s.xml"/><Relationship Id="rId2" Type="x/sharedStrings" Target="ss.xml"/></Relationships>)";

  std::string nested_paragraphs;
  for (int i = 0; i < 20'000; ++i) nested_paragraphs += "<w:p>";
  // Every paragraph is closed, so the depth is what gets refused, not broken XML.
  for (int i = 0; i < 20'000; ++i) nested_paragraphs += "</w:p>";

  struct Case {
    std::string name;
    std::string_view mime_type;
    std::string bytes;
    // A part of the expected warning that tells which limit was hit; empty text alone would look
    // the same for each case.
    std::string why;
  };
  // The package declaring 100 bytes passes a check of declared sizes, so only counting the bytes
  // as they inflate can stop it.
  const std::vector<Case> cases = {
      {"a document part that declares more than the member cap", DOCX_MIME_TYPE,
       make_zip({{"word/document.xml", over_member}}), "a member declares 10485761 bytes"},
      {"a document part that understates how far it inflates", DOCX_MIME_TYPE,
       testing::with_declared_sizes(make_zip({{"word/document.xml", over_member}}), 100),
       "a member inflates past the limit"},
      {"slides that together inflate past the total cap", PPTX_MIME_TYPE, make_zip(slides),
       "inflate past 52428800 bytes in total"},
      {"a spreadsheet whose shared strings are over the member cap", XLSX_MIME_TYPE,
       make_zip({{"xl/workbook.xml", workbook}, {"xl/_rels/workbook.xml.rels", rels}, {"xl/ss.xml", over_member},
                 {"xl/s.xml", "<worksheet/>"}}),
       "a member declares"},
      {"paragraphs nested so deep that walking them is quadratic", DOCX_MIME_TYPE,
       make_docx(nested_paragraphs), "nest too deeply"},
      {"an archive with more members than the cap", ZIP_MIME_TYPE, make_zip(many), "more than 10000 members"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture per case keeps earlier warnings out of the count.
    LogCapture capture;
    EXPECT_EQ(extract_text(c.bytes, c.mime_type), "");
    const std::vector<std::string> warnings = extraction_warnings(capture);
    // Must be an ASSERT, because the next lines index the first warning; a failure here also ends
    // the remaining cases.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("too large to preview"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find(c.why), std::string::npos) << warnings[0];
  }
}

TEST(ZipLimits, MemberOfExactlyTheCapIsRead) {
  std::string xml = testing::word_document_xml(testing::word_paragraph(testing::word_run("fits")));
  // Pads with spaces after the closing tag to exactly the cap, showing that the limit itself is
  // still allowed.
  xml.resize(MAX_MEMBER_BYTES, ' ');
  EXPECT_EQ(extract_text(make_zip({{"word/document.xml", xml}}), DOCX_MIME_TYPE), "fits");
}

}  // namespace
}  // namespace corvane::documents
