// Word and PowerPoint files, built here as ZIP packages, through extract_text.
#include <gtest/gtest.h>

#include "corvane/documents/document_fixtures.hpp"
#include "corvane/documents/document_text.hpp"
#include "test_support.hpp"

namespace corvane::documents {
namespace {

using corvane::testing::LogCapture;
using testing::extraction_warnings;
using testing::make_docx;
using testing::make_zip;
using testing::slide_xml;
using testing::WORD_LIST_ITEM;
using testing::word_paragraph;
using testing::word_run;
using testing::word_style;

// Wraps body markup in a complete package and sends it through the public entry point, so these
// tests cover unpacking and XML parsing as well as rendering.
std::string docx_text(const std::string& body) { return extract_text(make_docx(body), DOCX_MIME_TYPE); }

// Each row is one body and the exact Markdown expected for it. Paragraphs are separated by an
// empty line, while neighbouring list items are separated by a single line break.
TEST(DocxText, RendersParagraphsAsMarkdownLines) {
  struct Case {
    std::string name;
    std::string body;
    std::string expected;
  };
  // The heading level comes from the digits in the style name: none gives 1, 0 gives no heading,
  // and anything above 6 is capped, so "Heading 12" ends at 6. With several styles, one that sets
  // no level leaves the earlier level alone: Heading2 then BodyText stays 2, but Heading2 then
  // Title becomes 1. A bold or italic element counts as on unless its val is "0" or "false".
  const std::vector<Case> cases = {
      {"title", word_paragraph(word_run("Annual report"), word_style("Title")), "# Annual report"},
      {"heading with digit", word_paragraph(word_run("Scope"), word_style("Heading3")), "### Scope"},
      {"heading without digits", word_paragraph(word_run("Scope"), word_style("Heading")), "# Scope"},
      {"heading 9 is capped at 6", word_paragraph(word_run("Scope"), word_style("Heading9")), "###### Scope"},
      {"heading with many digits", word_paragraph(word_run("Scope"), word_style("Heading 12")), "###### Scope"},
      {"heading 0 is no heading", word_paragraph(word_run("Scope"), word_style("Heading0")), "Scope"},
      {"another style changes nothing",
       word_paragraph(word_run("Scope"), word_style("Heading2") + word_style("BodyText")), "## Scope"},
      {"the last style that sets a level wins",
       word_paragraph(word_run("Scope"), word_style("Heading2") + word_style("Title")), "# Scope"},
      {"a heading beats a list item",
       word_paragraph(word_run("Scope"), word_style("Heading2") + WORD_LIST_ITEM), "## Scope"},
      {"bold, italic and both",
       word_paragraph(word_run("a", "<w:b/>") + word_run(" ") + word_run("b", "<w:i/>") + word_run(" ") +
                      word_run("c", "<w:b/><w:i/>")),
       "**a** *b* ***c***"},
      {"off properties",
       word_paragraph(word_run("a", "<w:b w:val=\"0\"/>") + word_run("b", "<w:i w:val=\"false\"/>") +
                      word_run("c", "<w:b w:val=\"true\"/>")),
       "ab**c**"},
      {"runs are concatenated, the paragraph trimmed",
       word_paragraph(word_run("  Hello, ") + word_run("world") + word_run("!  ")), "Hello, world!"},
      {"tabs and breaks add nothing, deleted text is left out",
       "<w:p><w:r><w:t>a</w:t><w:tab/><w:br/><w:t>b</w:t></w:r>"
       "<w:del><w:r><w:delText>gone</w:delText></w:r></w:del></w:p>",
       "ab"},
      {"empty paragraphs are dropped",
       word_paragraph("") + word_paragraph(word_run("   ")) + word_paragraph(word_run("kept")) + word_paragraph(""),
       "kept"},
      {"bullets stay one list, then an empty line",
       word_paragraph(word_run("one"), WORD_LIST_ITEM) + word_paragraph(word_run("two"), WORD_LIST_ITEM) +
           word_paragraph(word_run("after")) + word_paragraph(word_run("three"), WORD_LIST_ITEM),
       "- one\n- two\n\nafter\n\n- three"},
      {"runs inside hyperlinks count",
       "<w:p><w:hyperlink><w:r><w:t>link text</w:t></w:r></w:hyperlink></w:p>", "link text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(docx_text(c.body), c.expected);
  }
}

// A table is flattened, not turned into a Markdown table: cells come out row by row, each as a
// paragraph of its own, in document order with the text around the table.
TEST(DocxText, TableCellParagraphsBecomeParagraphs) {
  const auto cell = [](const std::string& text) { return "<w:tc>" + word_paragraph(word_run(text)) + "</w:tc>"; };
  const std::string table = "<w:tbl><w:tblPr/><w:tr>" + cell("Name") + cell("Amount") + "</w:tr><w:tr>" +
                            cell("Rent") + cell("1200") + "</w:tr></w:tbl>";
  const std::string body = word_paragraph(word_run("Costs"), word_style("Heading1")) + table +
                           word_paragraph(word_run("Total follows."));
  EXPECT_EQ(docx_text(body), "# Costs\n\nName\n\nAmount\n\nRent\n\n1200\n\nTotal follows.");
}

// The prefix is bound by the producer, so a lookup of literal "w:p" or "w:val" would find nothing
// here. Heading level, bold and text must all survive, and the line breaks between elements must
// not reach the output.
TEST(DocxText, MatchesElementsByLocalName) {
  // Another producer's prefix for the same namespace, and a val attribute
  // without a prefix.
  const std::string xml = R"(<?xml version="1.0"?>
<x:document xmlns:x="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><x:body>
<x:p><x:pPr><x:pStyle val="Heading2"/></x:pPr><x:r><x:rPr><x:b/></x:rPr><x:t>Prefixed</x:t></x:r></x:p>
</x:body></x:document>)";
  EXPECT_EQ(extract_text(make_zip({{"word/document.xml", xml}}), DOCX_MIME_TYPE), "## **Prefixed**");
}

// A missing main part counts as a document without text, not as a failure. This differs from a
// part that is refused, which also yields an empty string but logs a warning.
TEST(DocxText, PackageWithoutDocumentPartIsEmptyWithoutWarning) {
  // The capture has to exist before the extraction runs, or a warning logged during it would be
  // missed.
  LogCapture capture;
  EXPECT_EQ(extract_text(make_zip({{"word/styles.xml", "<w:styles/>"}}), DOCX_MIME_TYPE), "");
  EXPECT_TRUE(extraction_warnings(capture).empty());
}

// Builds one slide paragraph. The properties element is written only when there is something to
// put in it, so plain paragraphs also cover the case where it is absent.
std::string pptx_paragraph(const std::string& runs, const std::string& properties = "") {
  return "<a:p>" + (properties.empty() ? "" : "<a:pPr>" + properties + "</a:pPr>") + runs + "</a:p>";
}

// The attributes are pasted straight after lang, so a caller must start them with a space, as in "
// b=\"1\"", or the XML is malformed.
std::string pptx_run(const std::string& text, const std::string& attributes = "") {
  return "<a:r><a:rPr lang=\"en-US\"" + attributes + "/><a:t>" + text + "</a:t></a:r>";
}

TEST(PptxText, ListsSlidesInSlideNumberOrder) {
  // Slide files 1 to 11 and 13, stored out of order, with a slide 3 without
  // text and parts that are not slides.
  std::vector<int> files = {10, 2, 13, 1, 3, 4, 5, 6, 7, 8, 9, 11};
  // These parts are decoys: a relationships file under the slides folder, and a layout whose text
  // "layout" would show up in the result if it were taken for a slide.
  std::vector<testing::ZipMember> members = {{"ppt/presentation.xml", "<p:presentation/>"},
                                             {"ppt/slides/_rels/slide1.xml.rels", "<Relationships/>"},
                                             {"ppt/slideLayouts/slideLayout1.xml", slide_xml(pptx_paragraph(pptx_run("layout")))}};
  for (int file : files) {
    // File 3 has no text but must still produce its heading, so that the slides after it keep
    // their numbers.
    const std::string text = file == 3 ? "" : pptx_paragraph(pptx_run(fmt::format("Text of file {}", file)));
    members.push_back({fmt::format("ppt/slides/slide{}.xml", file), slide_xml(text)});
  }
  std::string expected;
  // Numeric order, which differs from the order of the names as strings, where slide10.xml comes
  // before slide2.xml.
  const std::vector<int> in_order = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13};
  for (std::size_t i = 0; i < in_order.size(); ++i) {
    if (i > 0) expected += "\n\n";
    // The heading carries the position in the deck, not the number in the file name: slide13.xml
    // is twelfth, so "Text of file 13" stands under "## Slide 12".
    expected += fmt::format("## Slide {}", i + 1);
    if (in_order[i] != 3) expected += fmt::format("\n\nText of file {}", in_order[i]);
  }
  EXPECT_EQ(extract_text(make_zip(members), PPTX_MIME_TYPE), expected);
}

TEST(PptxText, RendersBulletsAndEmphasis) {
  // Slides keep emphasis in attributes of the run properties, where both "1" and "true" switch it
  // on. A bullet character and automatic numbering both become "- ". The space after "Quarterly"
  // has to stay outside the asterisks, and the last two paragraphs, one blank and one without
  // runs, must vanish.
  const std::string paragraphs =
      pptx_paragraph(pptx_run("Quarterly ") + pptx_run("results", " b=\"1\"")) +
      pptx_paragraph(pptx_run("first", " i=\"true\""), "<a:buChar char=\"&#8226;\"/>") +
      pptx_paragraph(pptx_run("second", " b=\"true\" i=\"1\""), "<a:buAutoNum type=\"arabicPeriod\"/>") +
      pptx_paragraph(pptx_run("plain", " b=\"0\" i=\"false\"")) + pptx_paragraph(pptx_run("   ")) +
      pptx_paragraph("<a:endParaRPr/>");
  const std::string pptx = make_zip({{"ppt/slides/slide1.xml", slide_xml(paragraphs)}});
  EXPECT_EQ(extract_text(pptx, PPTX_MIME_TYPE), "## Slide 1\n\nQuarterly **results**\n\n- *first*\n- ***second***\n\nplain");
}

// A presentation without slides is valid and empty, so it must not log a warning either.
TEST(PptxText, PresentationWithoutSlidesIsEmpty) {
  LogCapture capture;
  EXPECT_EQ(extract_text(make_zip({{"ppt/presentation.xml", "<p:presentation/>"}}), PPTX_MIME_TYPE), "");
  EXPECT_TRUE(extraction_warnings(capture).empty());
}

// An entity-expansion ("billion laughs") DOCTYPE in any XML part refuses the
// whole document: nothing is expanded and nothing is shown.
TEST(OfficeXml, RefusesADoctypeInAnyPart) {
  // The entities are nested but small: lol3 stands for ten lol2, each ten times "lol", 300
  // characters in all. If expansion ever happened, the comparison below would fail rather than the
  // test run out of memory.
  const std::string doctype = R"(<?xml version="1.0"?>
<!DOCTYPE lolz [<!ENTITY lol "lol"><!ENTITY lol2 "&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;">
<!ENTITY lol3 "&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;">]>
)";
  const std::string word_body = "<w:p><w:r><w:t>&lol3;</w:t></w:r></w:p>";
  const std::string word =
      doctype + "<w:document xmlns:w=\"" + std::string(testing::WORD_NS) + "\"><w:body>" + word_body + "</w:body></w:document>";
  const std::string slide = doctype + "<p:sld xmlns:a=\"a\" xmlns:p=\"p\"><a:p><a:r><a:t>&lol3;</a:t></a:r></a:p></p:sld>";
  const std::string sheet = doctype + R"(<worksheet><sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>&lol3;</t></is></c></row></sheetData></worksheet>)";
  // The workbook and its relationships lead to the sheet through rId1. Both are well formed, so in
  // the sheet case the refusal has to come from the sheet part itself.
  const std::string workbook = R"(<workbook xmlns:r="r"><sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>)";
  const std::string rels = R"(<Relationships><Relationship Id="rId1" Type="http://x/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)";
  struct Case {
    std::string name;
    std::string_view mime_type;
    std::string bytes;
  };
  // The last row puts the DOCTYPE in the relationships and has no sheet member at all, so the
  // refusal has to happen while the links are read.
  const std::vector<Case> cases = {
      {"word document", DOCX_MIME_TYPE, make_zip({{"word/document.xml", word}})},
      {"slide", PPTX_MIME_TYPE, make_zip({{"ppt/slides/slide1.xml", slide}})},
      {"sheet", XLSX_MIME_TYPE,
       make_zip({{"xl/workbook.xml", workbook}, {"xl/_rels/workbook.xml.rels", rels}, {"xl/worksheets/sheet1.xml", sheet}})},
      {"relationships", XLSX_MIME_TYPE,
       make_zip({{"xl/workbook.xml", workbook}, {"xl/_rels/workbook.xml.rels", doctype + rels}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case keeps the count below to the warnings of this one document.
    LogCapture capture;
    EXPECT_EQ(extract_text(c.bytes, c.mime_type), "");
    const std::vector<std::string> warnings = extraction_warnings(capture);
    // Exactly one warning is expected, and the check must stop the test on a mismatch because the
    // next line indexes the first element.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("DOCTYPE"), std::string::npos) << warnings[0];
  }
}

}  // namespace
}  // namespace corvane::documents
