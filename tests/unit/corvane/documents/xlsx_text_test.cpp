// Spreadsheets through extract_text: real workbooks written by libxlsxwriter
// (shared strings, numbers, booleans, cached formula results), and a
// hand-made one for the shapes other producers write.
#include <gtest/gtest.h>
#include <xlsxwriter.h>

#include <functional>

#include "corvane/documents/document_fixtures.hpp"
#include "corvane/documents/document_text.hpp"
#include "test_support.hpp"

namespace corvane::documents {
namespace {

using corvane::testing::TempDir;

using testing::make_xlsx;

TEST(XlsxText, RendersEachSheetWithValuesAsATable) {
  const std::string xlsx = make_xlsx([](lxw_workbook* workbook) {
    lxw_worksheet* people = workbook_add_worksheet(workbook, "People");
    worksheet_write_string(people, 0, 0, "Name", nullptr);
    worksheet_write_string(people, 0, 1, "Age", nullptr);
    worksheet_write_string(people, 0, 2, "Active", nullptr);
    worksheet_write_string(people, 0, 3, "Note", nullptr);
    worksheet_write_string(people, 1, 0, "Ada", nullptr);
    worksheet_write_number(people, 1, 1, 36, nullptr);
    worksheet_write_boolean(people, 1, 2, 1, nullptr);
    worksheet_write_string(people, 1, 3, "a|b", nullptr);
    // Row 3 is empty and dropped; row 4 has gaps and a formula's last result.
    worksheet_write_string(people, 3, 0, "Ada", nullptr);  // shared with row 2
    worksheet_write_formula_num(people, 3, 1, "=B2+1.5", nullptr, 37.5);
    worksheet_write_boolean(people, 3, 2, 0, nullptr);
    workbook_add_worksheet(workbook, "Empty");
    lxw_worksheet* totals = workbook_add_worksheet(workbook, "Totals");
    worksheet_write_string(totals, 2, 1, "Sum", nullptr);
    worksheet_write_number(totals, 3, 1, 0.25, nullptr);
  });
  EXPECT_EQ(extract_text(xlsx, XLSX_MIME_TYPE),
            "## People\n\n"
            "| Name | Age | Active | Note |\n"
            "| --- | --- | --- | --- |\n"
            "| Ada | 36 | TRUE | a\\|b |\n"
            "| Ada | 37.5 | FALSE |  |\n\n"
            // Columns start at A even when the sheet's values start further right.
            "## Totals\n\n"
            "|  | Sum |\n"
            "| --- | --- |\n"
            "|  | 0.25 |");
}

TEST(XlsxText, ShowsAWindowOf200RowsAnd20Columns) {
  const std::string xlsx = make_xlsx([](lxw_workbook* workbook) {
    lxw_worksheet* sheet = workbook_add_worksheet(workbook, "Big");
    for (lxw_row_t row = 0; row < 350; ++row) {
      // Short values, so the window stays under the character cap: the row's
      // number, then each column's index.
      worksheet_write_number(sheet, row, 0, row + 1, nullptr);
      for (lxw_col_t col = 1; col < 30; ++col) worksheet_write_number(sheet, row, col, col, nullptr);
    }
  });
  const std::string text = extract_text(xlsx, XLSX_MIME_TYPE);
  ASSERT_TRUE(text.starts_with("## Big\n\n| 1 | 1 | 2 |")) << text.substr(0, 80);
  const std::size_t note = text.find("\n\n*(showing the first 200 rows of 350)*");
  ASSERT_NE(note, std::string::npos) << text.substr(text.size() - 200);
  EXPECT_TRUE(text.ends_with("*(showing the first 200 rows of 350)*"));

  // Header, separator and 199 more rows, each of 20 cells.
  std::vector<std::string> lines;
  std::size_t start = std::string("## Big\n\n").size();
  while (start < note) {
    const std::size_t end = std::min(text.find('\n', start), note);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), 201u);
  EXPECT_EQ(lines[1], "| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |");
  EXPECT_TRUE(lines.back().starts_with("| 200 | 1 |")) << lines.back();
  EXPECT_TRUE(lines.back().ends_with("| 18 | 19 |")) << lines.back();
}

// What other producers write: no dimension, inline strings, cells and rows
// without references, a workbook found through the package relationships.
TEST(XlsxText, ReadsHandWrittenWorkbooks) {
  const std::string root_rels =
      R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">
<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="/book/main.xml"/>
</Relationships>)";
  const std::string workbook = R"(<x:workbook xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main"
 xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">
<x:sheets><x:sheet name="Inline" sheetId="7" r:id="rId3"/><x:sheet name="Missing" sheetId="8" r:id="rId9"/></x:sheets></x:workbook>)";
  const std::string workbook_rels =
      R"(<Relationships><Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="./sheets/../sheets/one.xml"/></Relationships>)";
  const std::string sheet = R"(<worksheet><sheetData>
<row><c t="inlineStr"><is><t>City</t></is></c><c t="inlineStr"><is><r><t>Pop</t></r><r><t>ulation</t></r><rPh><t>x</t></rPh></is></c></row>
<row><c t="inlineStr"><is><t>Graz</t></is></c><c><v>291072</v></c><c t="e"><v>#N/A</v></c></row>
</sheetData></worksheet>)";
  const std::string xlsx = testing::make_zip({{"_rels/.rels", root_rels},
                                              {"book/main.xml", workbook},
                                              {"book/_rels/main.xml.rels", workbook_rels},
                                              {"book/sheets/one.xml", sheet}});
  EXPECT_EQ(extract_text(xlsx, XLSX_MIME_TYPE),
            "## Inline\n\n| City | Population |  |\n| --- | --- | --- |\n| Graz | 291072 | #N/A |");
}

}  // namespace
}  // namespace corvane::documents
