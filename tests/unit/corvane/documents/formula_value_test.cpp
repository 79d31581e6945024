// Formulas calculated as a spreadsheet does, for files that ask their reader
// to calculate them on opening: what is calculated, and what is refused
// rather than guessed.
#include "corvane/documents/formula_value.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "corvane/documents/document_fixtures.hpp"
#include "corvane/documents/upload_scan.hpp"

namespace corvane::documents {
namespace {

TEST(FormulaValue, CalculatesWhatASpreadsheetShowsAndRefusesTheRest) {
  const std::map<std::string, FormulaValue> cells = {{"A1", 42.0}, {"A2", 8.0}, {"B1", std::string("North")}};
  const CellLookup lookup = [&](const std::string& reference) -> std::optional<FormulaValue> {
    const auto found = cells.find(reference);
    return found == cells.end() ? FormulaValue(std::string()) : found->second;
  };
  struct Case {
    std::string formula;
    std::optional<FormulaValue> value;
  };
  const std::vector<Case> cases = {
      {"=1+2*3", 7.0},
      {"=(1+2)*3", 9.0},
      {"=2^3-1", 7.0},
      {"=-A1+1", -41.0},
      {"=$A$1*2", 84.0},
      {"= \"4111 1111 \" & \"1111 1111\"", std::string("4111 1111 1111 1111")},
      {"=\"say \"\"hi\"\"\"", std::string("say \"hi\"")},
      {"=A1&\" units in \"&B1", std::string("42 units in North")},
      {"=123456789&\"\"", std::string("123456789")},
      {"=SUM(A1:A2,1)", 51.0},
      {"=CONCATENATE(\"123-45-\",6789)", std::string("123-45-6789")},
      {"=C9+1", 1.0},  // an empty cell counts as nothing
      // Refused: no value is guessed.
      {"=1/0", std::nullopt},
      {"=B1*2", std::nullopt},
      {"=TEXT(123456789,\"000-00-0000\")", std::nullopt},
      {"=Sheet2!A1", std::nullopt},
      {"=A1>1", std::nullopt},
      {"=\"unterminated", std::nullopt},
      {"=SUM(A1:A2", std::nullopt},
      {"=SUM(A1:XFD1048576)", std::nullopt},
      {"=" + std::string(200, '(') + "1" + std::string(200, ')'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.formula);
    EXPECT_EQ(formula_value(c.formula, lookup), c.value);
  }
}

TEST(FormulaValue, ChainsAndCyclesOfAWorkbookCalculatedOnOpening) {
  const auto workbook = [](const std::string& rows) {
    return testing::make_sheet_package(
        "<sheetData>" + rows + "</sheetData>",
        {{"xl/workbook.xml",
          fmt::format(R"(<workbook xmlns="{}" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
                      R"(<sheets><sheet name="Data" sheetId="1" r:id="rId1"/></sheets><calcPr fullCalcOnLoad="true"/></workbook>)",
                      testing::SHEET_NS)}});
  };
  // A chain of formulas, each on the one before: calculated to its end.
  const ScanText chained = scan_content(workbook(
      "<row r=\"1\"><c r=\"A1\"><v>123</v></c><c r=\"B1\" t=\"str\"><f>A1&amp;\"-45-\"</f><v>0</v></c>"
      "<c r=\"C1\" t=\"str\"><f>B1&amp;\"6789\"</f><v>0</v></c></row>"));
  EXPECT_TRUE(chained.complete) << chained.unscanned;
  EXPECT_NE(chained.text.find("123-45-6789"), std::string::npos) << chained.text;
  // Formulas that refer to each other have no value: partial, not a hang.
  const ScanText cycle = scan_content(workbook(
      "<row r=\"1\"><c r=\"A1\"><f>B1+1</f><v>1</v></c><c r=\"B1\"><f>A1+1</f><v>2</v></c></row>"));
  EXPECT_EQ(cycle.unscanned, "Only partly scanned: the file holds formulas calculated again on opening that are not calculated");
}

}  // namespace
}  // namespace corvane::documents
