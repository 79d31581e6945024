// The PDF reader's bound on work: text drawn off the page counts towards no
// character cap, so only the processor-time ceiling stops such a page, and
// the document then fails as a whole. And what a scan reads of a PDF
// beyond its page text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvane/documents/document_fixtures.hpp"
#include "corvane/documents/extractors.hpp"
#include "corvane/documents/upload_scan.hpp"
#include "corvane/errors.hpp"

namespace corvane::documents {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(PdfText, MillionOffPageOperatorsStopAtTheCeiling) {
  // Generated here: one page of about 6 MB, far more than any test file.
  const std::string pdf = testing::make_off_page_pdf("Visible", 1'000'000);
  // A ceiling well below what the page costs on any machine (about 0.3 s
  // here); the deadline is out of the way, so only the ceiling can end it.
  const ChildLimits tight{30ms, 10min, 4 * MAX_SCAN_CHARS};
  try {
    pdf_text(pdf, tight);
    ADD_FAILURE() << "the page was read in full";
  } catch (const RuntimeError& error) {
    EXPECT_THAT(error.what(), HasSubstr("could not be read in full"));
    EXPECT_THAT(error.what(), HasSubstr("processor time"));
  }
}

TEST(PdfText, OffPageTextAddsNothing) {
  EXPECT_EQ(pdf_text(testing::make_off_page_pdf("Visible", 1000)), "Visible");
}

TEST(PdfText, ReaderFailuresComeBackFromTheChild) {
  try {
    pdf_text("%PDF-1.4\nthis is not a PDF body");
    ADD_FAILURE() << "no error";
  } catch (const RuntimeError& error) {
    EXPECT_STREQ(error.what(), "The file is not a readable PDF document.");
  }
}

// What a PDF reader shows besides page text, and what its glyphs draw
// where page text reads otherwise, is scanned; a script it runs is said.
TEST(PdfScan, ReadsWhatAPdfReaderShows) {
  using testing::make_pdf_with;
  const std::string ssn = "SSN 123-45-6789";
  struct Case {
    std::string name;
    std::string pdf;
    std::string unscanned;
  };
  const std::vector<Case> cases = {
      {"an outline title",
       make_pdf_with("Report", {.catalog = "/Outlines 6 0 R",
                                .objects = {"<< /Type /Outlines /First 7 0 R /Last 7 0 R /Count 1 >>",
                                            "<< /Title (" + ssn + ") /Parent 6 0 R /Dest [4 0 R /Fit] >>"}}),
       ""},
      {"a page label", make_pdf_with("Report", {.catalog = "/PageLabels << /Nums [0 << /P (" + ssn + ") >>] >>"}), ""},
      {"a link's target",
       make_pdf_with("Report", {.page = "/Annots [6 0 R]",
                                .objects = {"<< /Type /Annot /Subtype /Link /Rect [50 700 200 720] "
                                            "/A << /S /URI /URI (https://example.com/?q=SSN 123-45-6789) >> >>"}}),
       ""},
      {"glyphs whose ToUnicode map reads other characters",
       make_pdf_with(ssn, {.objects = {testing::pdf_stream("", testing::DIGITS_AS_LETTERS_CMAP)}, .font = "/ToUnicode 6 0 R"}),
       ""},
      {"digits drawn one at a time, spaced and out of order",
       make_pdf_with("", {.content = testing::glyph_by_glyph_stream("SSN", "123-45-6789", 0.3)}), ""},
      // Shown only while its layer is off, which a reader may switch.
      {"a layer's content shown when the layer is off",
       make_pdf_with("Report", {.catalog = "/OCProperties << /OCGs [6 0 R] /D << /ON [6 0 R] >> >>",
                                .objects = {"<< /Type /OCG /Name (Notes) >>", "<< /Type /OCMD /OCGs [6 0 R] /P /AllOff >>"},
                                .content = "/OC /M1 BDC BT /F1 10 Tf 50 700 Td (" + ssn + ") Tj ET EMC",
                                .resources = "/Properties << /M1 7 0 R >>"}),
       ""},
      {"a script run on opening",
       make_pdf_with(ssn, {.catalog = "/OpenAction << /S /JavaScript /JS (app.alert\\(1\\)) >>"}),
       "Only partly scanned: the file holds scripts, which are not run"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScanText scan = scan_content(c.pdf);
    EXPECT_NE(scan.text.find(ssn), std::string::npos) << scan.text;
    EXPECT_EQ(scan.unscanned, c.unscanned);
  }
}

}  // namespace
}  // namespace corvane::documents
