// Spreadsheet values as their reader displays them: number formats, and
// page header and footer codes.
#include "corvane/documents/number_format.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "corvane/documents/xlsx_header_footer.hpp"

namespace corvane::documents {
namespace {

// Formats each value with its code and compares the first view, the one a spreadsheet would
// display. The third argument, false here, counts date serials from 1900; true counts them from
// 1904.
TEST(NumberFormat, ShowsValuesAsTheReaderDisplaysThem) {
  struct Case {
    double value;
    std::string code;
    std::string shown;
  };
  // Some rows hide a rule. A trailing comma scales by a thousand, so 1234567 becomes 1234.567 and
  // shows as 1,235. 123456789 fails the condition [<1000] and falls to the second section. Serial
  // 60 must show 1900-02-29, a day that never existed but that spreadsheets keep in their 1900
  // calendar.
  const std::vector<Case> cases = {
      {123456789, "000-00-0000", "123-45-6789"},
      {6789, "\"123-45-\"0000", "123-45-6789"},
      {6789, "\\1\\2\\3\\-45-0000", "123-45-6789"},
      {123456789, "[<1000]0;000-00-0000", "123-45-6789"},
      {12, "00000", "00012"},
      {1234567.891, "#,##0.00", "1,234,567.89"},
      {1234567, "#,##0,", "1,235"},
      {0.256, "0.0%", "25.6%"},
      {0.5, "#.##", ".5"},
      {-5, "0", "-5"},
      {-5, "0;(0)", "(5)"},
      {0, "0;-0;\"zero\"", "zero"},
      {12345, "0.00E+00", "1.23E+04"},
      {1.25, "# ?/?", "1 1/4"},
      {5, "[$\xE2\x82\xAC-407]#,##0.00", "\xE2\x82\xAC" "5.00"},
      {5, "[Red]0_);(0)", "5 "},
      {123456789, "General", "123456789"},
      {123456789, "", "123456789"},
      {45292, "yyyy-mm-dd", "2024-01-01"},
      {45292.5, "d mmm yyyy h:mm AM/PM", "1 Jan 2024 12:00 PM"},
      {45293, "dddd, mmmm d", "Tuesday, January 2"},
      {1.5, "[h]:mm", "36:00"},
      {60, "yyyy-mm-dd", "1900-02-29"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const FormattedValue shown = format_number(c.value, c.code, false);
    // Stops here on an empty result, since front() of an empty vector is undefined.
    ASSERT_FALSE(shown.views.empty());
    EXPECT_EQ(shown.views.front(), c.shown);
    EXPECT_TRUE(shown.complete);
  }
  EXPECT_EQ(format_number(0, "yyyy-mm-dd", true).views.front(), "1904-01-01");
  // The fourth section is the one for text, and @ stands for the text itself. A code without such
  // a section leaves text unchanged, as the next line checks.
  EXPECT_EQ(format_text("6789", "0;0;0;\"123-45-\"@").views.front(), "123-45-6789");
  EXPECT_EQ(format_text("6789", "0.00").views.front(), "6789");
}

// With conditions, which section shows has corners: each is read.
TEST(NumberFormat, ReadsTheValueThroughEverySectionOfAConditionalFormat) {
  // 6789 is below 10000, so the first section gives the front view, yet the second must be among
  // the views too.
  const FormattedValue shown = format_number(6789, "[<10000]0;\"SSN 123-45-\"0", false);
  EXPECT_EQ(shown.views.front(), "6789");
  EXPECT_NE(std::find(shown.views.begin(), shown.views.end(), "SSN 123-45-6789"), shown.views.end());
  // Without conditions the second section is for negative numbers, so a positive value gets
  // exactly one view.
  EXPECT_EQ(format_number(6789, "0;\"SSN 123-45-\"0", false).views, std::vector<std::string>{"6789"});
}

TEST(NumberFormat, SaysWhatItCannotRender) {
  struct Case {
    std::string code;
    bool complete;
  };
  const std::vector<Case> cases = {
      {"[DBNum1]0", false},   // East Asian numerals
      {"*10", false},         // a fill of digits
      {"0 \"units\"", true},  // quoted text is rendered
      {"0 units", false},     // bare letters are no code
      {"* 0", true},          // a fill of blanks adds no text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(format_number(42, c.code, false).complete, c.complete);
  }
}

TEST(HeaderFooter, RendersCodesAsPrinted) {
  struct Case {
    std::string codes;
    std::string first_view;
    bool complete;
  };
  // A page code renders as nothing, which leaves two spaces in "Page  of ". Directly after digits
  // it makes the result incomplete, because the printed page number would extend them. An unknown
  // code such as &Q is dropped and also reported as incomplete.
  const std::vector<Case> cases = {
      {"&C123-45-6789", "123-45-6789", true},
      {"&LLeft&CCentre&RRight", "Left\nCentre\nRight", true},
      {"&\"Arial,Bold\"&14Report &&Co&KFF0000 red", "Report &Co red", true},
      {"&LPage &P of &N&R&D", "Page  of ", true},
      {"123-45-678&P", "123-45-678", false},
      {"&QX", "X", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codes);
    const HeaderFooterText text = render_header_footer(c.codes);
    ASSERT_FALSE(text.views.empty());
    EXPECT_EQ(text.views.front(), c.first_view);
    EXPECT_EQ(text.complete, c.complete);
  }
  // Digits run into a font size are read as text too.
  const HeaderFooterText sized = render_header_footer("&C&12123-45-6789");
  // Read greedily, the font size would swallow 12123 and leave "-45-6789". One view must take 12
  // as the size and keep the rest.
  EXPECT_NE(std::find(sized.views.begin(), sized.views.end(), "123-45-6789"), sized.views.end());
}

}  // namespace
}  // namespace corvane::documents
