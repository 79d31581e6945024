// The PDF reader's bound on work: text drawn off the page counts towards no
// character cap, so only the processor-time ceiling stops such a page, and
// the document then fails as a whole.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvane/documents/document_fixtures.hpp"
#include "corvane/documents/extractors.hpp"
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

}  // namespace
}  // namespace corvane::documents
