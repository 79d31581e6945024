// Scan cases of values a reader formats or computes on opening, and of the
// package thumbnail: number formats outside a cell's own style (charts, the
// workbook's default style, OpenDocument number styles), formulas and
// fields calculated again on opening, tracked deletions beside kept text,
// entities an XML file declares, and CSV formulas. Each holds the number
// where its reader shows it; its clean twin is passed by a rule.
#pragma once

#include <fmt/format.h>

#include <string>
#include <vector>

#include "corvane/connectors/scan_case.hpp"
#include "corvane/documents/document_fixtures.hpp"
#include "corvane/documents/document_text.hpp"

namespace corvane::connectors::scan_testing {

// A chart part plotting `value` from a cache in format `cache_code`, with
// data labels in `label_code`.
inline std::string chart_part(const std::string& cache_code, const std::string& label_code, const std::string& value) {
  // The label code lands in a double-quoted attribute and the cache code in element text, and
  // neither is escaped, so callers pass codes that are already valid XML there. The value is
  // written as bare digits, so only a format adds the hyphens. With sourceLinked="0" the labels
  // use their own code instead of the source's, which lets a case put the telling code in one
  // place and General in the other to try each alone.
  return R"(<c:chartSpace xmlns:c="http://schemas.openxmlformats.org/drawingml/2006/chart"><c:chart><c:plotArea><c:barChart><c:ser><c:idx val="0"/>)"
         R"(<c:dLbls><c:numFmt formatCode=")" + label_code + R"(" sourceLinked="0"/><c:showVal val="1"/></c:dLbls>)"
         R"(<c:val><c:numRef><c:f>Sheet1!$B$2</c:f><c:numCache><c:formatCode>)" + cache_code +
         R"(</c:formatCode><c:ptCount val="1"/><c:pt idx="0"><c:v>)" + value +
         R"(</c:v></c:pt></c:numCache></c:numRef></c:val></c:ser></c:barChart></c:plotArea></c:chart></c:chartSpace>)";
}

// The package relationships without the thumbnail's: a file browser still
// finds docProps/thumbnail.jpeg by its name.
inline std::string relationships_without_thumbnail(const std::string& main_part) {
  // Works on its own copy of the shared relationships, so the other entries stay as the fixture
  // wrote them and the main part is still found.
  std::string rels = documents::testing::package_relationships(main_part);
  // Matches the opening text literally, so the fixture must write Id as the first attribute and
  // keep rId3 for the thumbnail. With no match, start is npos and the erase below throws
  // std::out_of_range rather than returning the relationships unchanged.
  const std::size_t start = rels.find("<Relationship Id=\"rId3\"");
  // Cuts from the opening bracket through the "/>", which must close this same element. The 2
  // takes in those two characters: with start at 100 and "/>" at 180, 82 characters go, 100 to
  // 181.
  rels.erase(start, rels.find("/>", start) + 2 - start);
  return rels;
}

// A workbook of one sheet `sheet_data`, whose workbook part holds
// `workbook_extra` after its sheets and whose styles are `cell_xfs` (the
// children of cellXfs) with the custom format 164 `code`.
inline std::string styled_sheet_package(const std::string& sheet_data, const std::string& workbook_extra,
                                        const std::string& code, const std::string& cell_xfs) {
  namespace t = documents::testing;
  // The ids have to agree across these parts: the sheet's r:id rId1 leads to
  // worksheets/sheet1.xml, and rId2 leads to the styles. The order in cell_xfs matters too, since
  // a cell naming no style takes the first xf; an xf shows the custom code only if its numFmtId is
  // 164. The code goes unescaped into an attribute, so a double quote in it would have to be
  // written as an entity.
  return t::make_sheet_package(
      sheet_data,
      {{"xl/workbook.xml",
        fmt::format(R"(<workbook xmlns="{}" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
                    R"(<sheets><sheet name="Data" sheetId="1" r:id="rId1"/></sheets>{}</workbook>)",
                    t::SHEET_NS, workbook_extra)},
       {"xl/_rels/workbook.xml.rels",
        R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/>)"
        R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/></Relationships>)"},
       {"xl/styles.xml", fmt::format(R"(<styleSheet xmlns="{}"><numFmts count="1"><numFmt numFmtId="164" formatCode="{}"/></numFmts>)"
                                     R"(<cellXfs>{}</cellXfs></styleSheet>)",
                                     t::SHEET_NS, code, cell_xfs)}});
}

// An OpenDocument flat spreadsheet showing `value` through `number_style`
// (the children of office:automatic-styles, the style "N1").
inline std::string flat_spreadsheet(const std::string& number_style, const std::string& value) {
  // The raw string starts directly at the XML declaration, because nothing may stand before it,
  // not even a line break. The cell reaches the number style in two steps, from ce1 to N1, so
  // number_style must define a style of that name. The value is written both as office:value and
  // as the paragraph's text, in the same plain digits, so any separators come only from applying
  // N1.
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" xmlns:number="urn:oasis:names:tc:opendocument:xmlns:datastyle:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.spreadsheet"><office:automatic-styles>)" +
         number_style +
         R"(<style:style style:name="ce1" style:family="table-cell" style:data-style-name="N1"/></office:automatic-styles><office:body><office:spreadsheet><table:table table:name="Data"><table:table-row><table:table-cell office:value-type="string"><text:p>Region</text:p></table:table-cell><table:table-cell table:style-name="ce1" office:value-type="float" office:value=")" +
         value + R"("><text:p>)" + value + R"(</text:p></table:table-cell></table:table-row></table:table></office:spreadsheet></office:body></office:document>)";
}

// Builds the whole list afresh on each call: first the cases holding the number, then the clean
// twins built with the same helpers. A case that expects a notice about content left unscanned
// carries its text as its last value; an empty string there stands for no such notice.
inline std::vector<ScanCase> computed_value_cases() {
  namespace t = documents::testing;
  const std::string docx(documents::DOCX_MIME_TYPE);
  const std::string xlsx(documents::XLSX_MIME_TYPE);
  const std::string pptx(documents::PPTX_MIME_TYPE);
  // The type of the single-file XML form. It differs from the office:mimetype inside the document,
  // which names the plain spreadsheet type.
  const std::string fods = "application/vnd.oasis.opendocument.spreadsheet-flat-xml";
  // These three lambdas fix the file name, type and name prefix for each format, so a case gives
  // only what differs. They capture the type strings by reference, so they must not outlive this
  // call; the cases they return hold their own data.
  const auto word = [&](const std::string& name, const std::string& bytes, const std::string& unscanned = "") {
    return ScanCase{"Word: " + name, bytes, "report.docx", docx, false, unscanned};
  };
  const auto sheet = [&](const std::string& name, const std::string& bytes, const std::string& unscanned = "") {
    return ScanCase{"Spreadsheet: " + name, bytes, "book.xlsx", xlsx, false, unscanned};
  };
  const auto presentation = [&](const std::string& name, const std::string& bytes, const std::string& unscanned = "") {
    return ScanCase{"Presentation: " + name, bytes, "deck.pptx", pptx, false, unscanned};
  };
  // Takes the case by value, so it can wrap one of the lambdas above or a braced list alike. The
  // prefix goes before the format's own, giving names such as "clean Word: chart with formats".
  const auto clean = [](ScanCase c) {
    c.name = "clean " + c.name;
    c.rule_accepts = true;
    return c;
  };
  // Puts an ordinary paragraph ahead of the case's XML, so the body is never just the construct
  // under test. The t used inside is a namespace alias, which needs no capture.
  const auto word_body = [](const std::string& xml, const std::vector<t::ZipMember>& more = {}) {
    std::vector<t::ZipMember> members = {
        {"word/document.xml", t::word_document_xml(t::word_paragraph(t::word_run("Quarterly report")) + xml)}};
    // Extra parts follow the main document part. They are for parts such as relationships or
    // settings, and should not name word/document.xml a second time.
    members.insert(members.end(), more.begin(), more.end());
    return t::make_word_package(members);
  };
  // Builds a complex field, whose begin, separate and end marks split the instruction from the
  // result last saved. The begin argument is raw attribute text and needs its own leading space,
  // as in " w:dirty=\"true\""; an empty one leaves the field unmarked.
  const auto field = [](const std::string& begin, const std::string& instruction, const std::string& result) {
    // Without xml:space="preserve" the spaces around the instruction could be dropped. The
    // instruction is element text, so its quotes may stand as they are, but an ampersand or "<"
    // would need escaping.
    return "<w:p><w:r><w:fldChar w:fldCharType=\"begin\"" + begin + "/></w:r><w:r><w:instrText xml:space=\"preserve\">" +
           instruction + "</w:instrText></w:r><w:r><w:fldChar w:fldCharType=\"separate\"/></w:r>" + t::word_run(result) +
           "<w:r><w:fldChar w:fldCharType=\"end\"/></w:r></w:p>";
  };
  // Word's settings, found through the main part's relationships, asking
  // for every field to be updated on opening.
  const std::vector<t::ZipMember> update_fields = {
      {"word/_rels/document.xml.rels",
       R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/settings" Target="settings.xml"/></Relationships>)"},
      {"word/settings.xml", t::word_part("settings", "<w:updateFields w:val=\"true\"/>")}};
  // A formula field with a numeric picture. The single quotes mark the hyphens as literal text, so
  // calculating it gives 123-45-6789, while the cases store 0 as the saved result.
  const std::string ssn_picture = R"( = 123456789 \# "000'-'00'-'0000" )";
  // Each backslash makes the hyphen after it literal, and the raw string keeps the backslashes.
  // The nine zeros take the digits in groups of 3, 2 and 4, so 123456789 shows as 123-45-6789.
  const std::string ssn_code = R"(000\-00\-0000)";
  // The label is an inline string, so the sheet needs no shared strings part. B1 deliberately has
  // no s attribute: it falls to the first cell format, which is what the default-format case and
  // its twin turn on by listing the same kinds of xf in opposite order.
  const auto number_row = [](const std::string& value) {
    return "<sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Region</t></is></c><c r=\"B1\"><v>" + value +
           "</v></c></row></sheetData>";
  };
  // Passed as workbook_extra, so it lands after the sheets element, where the workbook schema
  // expects it. It makes the cached results stale by asking for a full calculation on load.
  const std::string recalculated = "<calcPr calcId=\"191029\" fullCalcOnLoad=\"1\"/>";
  // The formula goes in as XML, so the joining operator is written &amp;. With
  // "123-45-"&amp;"6789" and a cached 0, the number exists only once the formula is calculated. A1
  // holds 42 for formulas that refer to it: the twin's A1*2&amp;" units" gives "84 units".
  const auto formula_rows = [](const std::string& formula, const std::string& cached) {
    return "<sheetData><row r=\"1\"><c r=\"A1\"><v>42</v></c><c r=\"B1\" t=\"str\"><f>" + formula + "</f><v>" + cached +
           "</v></c></row></sheetData>";
  };
  // Expected for the TEXT formula only. The formula that just joins two strings expects no notice,
  // so the two cases together mark where calculation stops.
  const std::string uncalculated = "Only partly scanned: the file holds formulas calculated again on opening that are not calculated";
  // Shared by the entity that names another file and the entity built from other entities.
  // Entities holding plain text expect no notice: &a;&b; there spells 123-45-6789.
  const std::string unexpanded = "Only partly scanned: the file holds entities it declares, which are not expanded";
  // The fragment declares the wp, a, pic and r prefixes itself and relies on the surrounding
  // document for w. Its rId7 must match the relationship passed with it, whose target
  // ../docProps/thumbnail.jpeg is resolved from the word folder. That makes the thumbnail a
  // picture of the body, so a notice is expected.
  const std::string thumbnail_in_body =
      "<w:p><w:r><w:drawing><wp:inline xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\">"
      "<wp:docPr id=\"1\" name=\"Picture 1\"/><a:graphic xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\">"
      "<a:graphicData><pic:pic xmlns:pic=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"><pic:blipFill>"
      "<a:blip r:embed=\"rId7\" xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"/>"
      "</pic:blipFill></pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing></w:r></w:p>";
  // In the OpenDocument case the embedded-text positions count digits leftwards from the decimal
  // point: position 4 turns 123456789 into 12345-6789, and position 6 then gives 123-45-6789. The
  // CSV formula joins its two halves into 4111 1111 1111 1111. The twins keep the constructs but
  // yield harmless text, such as Q1 from a CSV formula.
  return {
      // Number formats outside the cell's own style.
      word("a chart's cache format", t::make_word_package({{"word/charts/chart1.xml", chart_part(ssn_code, "General", "123456789")}})),
      sheet("a chart's data-label format",
            t::make_sheet_package(number_row("123456789"), {{"xl/charts/chart1.xml", chart_part("General", ssn_code, "123456789")}})),
      presentation("a chart's cache format",
                   t::make_presentation_package({{"ppt/charts/chart1.xml", chart_part(ssn_code, "General", "123456789")}})),
      sheet("the workbook's default format on a cell with no style",
            styled_sheet_package(number_row("123456789"), "", ssn_code, "<xf numFmtId=\"164\"/><xf numFmtId=\"0\"/>")),
      {"OpenDocument spreadsheet whose number style embeds text",
       flat_spreadsheet(R"(<number:number-style style:name="N1"><number:number number:decimal-places="0" number:min-integer-digits="9">)"
                        R"(<number:embedded-text number:position="4">-</number:embedded-text>)"
                        R"(<number:embedded-text number:position="6">-</number:embedded-text></number:number></number:number-style>)",
                        "123456789"),
       "book.fods", fods, false, "Only partly scanned: the file holds number styles that add text to values, which are not applied"},
      // Values calculated again on opening.
      sheet("a stale result the file asks to calculate again",
            styled_sheet_package(formula_rows("\"123-45-\"&amp;\"6789\"", "0"), recalculated, "0", "<xf numFmtId=\"0\"/>")),
      sheet("a stale result of a function not calculated here",
            styled_sheet_package(formula_rows("TEXT(123456789,\"000-00-0000\")", "0"), recalculated, "0", "<xf numFmtId=\"0\"/>"),
            uncalculated),
      word("a formula field marked dirty", word_body(field(" w:dirty=\"true\"", ssn_picture, "0")),
           "Only partly scanned: the file holds fields updated on opening that are not calculated"),
      word("a formula field in a document that updates its fields", word_body(field("", ssn_picture, "0"), update_fields),
           "Only partly scanned: the file holds fields updated on opening that are not calculated"),
      {"CSV with a formula joining a card number", "Name,Card\nAda,=\"4111 1111 \"&\"1111 1111\"\n", "cards.csv",
       "text/csv", false, ""},
      {"CSV with a formula not calculated here", "Name,Id\nAda,=TEXT(123456789,\"000-00-0000\")\n", "ids.csv", "text/csv",
       false, "Only partly scanned: the file holds formulas a spreadsheet calculates, which are not calculated"},
      // Text a reader shows apart.
      word("a tracked deletion followed by kept text",
           word_body("<w:p><w:del w:id=\"1\" w:author=\"Ada\"><w:r><w:delText>SSN 123-45-6789</w:delText></w:r></w:del>" +
                     t::word_run("Reviewed") + "</w:p>")),
      {"XML whose entities spell it",
       "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY a \"123-45-\"><!ENTITY b '6789'>]><r>Customer SSN &a;&b;</r>",
       "data.xml", "application/xml", false, ""},
      {"XML whose entity is another file",
       "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY a SYSTEM \"ssn.txt\">]><r>Customer SSN &a;</r>", "data.xml",
       "application/xml", false, unexpanded},
      {"XML whose entities multiply",
       "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY a \"123-45-\"><!ENTITY b \"&a;&a;\">]><r>Customer SSN &b;</r>",
       "data.xml", "application/xml", false, unexpanded},
      word("the thumbnail shown in the body",
           word_body(thumbnail_in_body,
                     {{"word/_rels/document.xml.rels",
                       R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId7" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" Target="../docProps/thumbnail.jpeg"/></Relationships>)"}}),
           "Only partly scanned: the file holds pictures, whose text is not read (docProps/thumbnail.jpeg)"),
      // The twins: the same constructs showing nothing personal.
      clean(word("chart with formats", t::make_word_package({{"word/charts/chart1.xml", chart_part("#,##0", "0.0%", "42")}}))),
      clean(sheet("workbook whose default format is General",
                  styled_sheet_package(number_row("1234.5"), "", "#,##0.00", "<xf numFmtId=\"0\"/><xf numFmtId=\"164\"/>"))),
      clean({"OpenDocument spreadsheet with grouped and percentage styles",
             flat_spreadsheet(R"(<number:number-style style:name="N1"><number:number number:decimal-places="2" number:grouping="true"/>)"
                              R"(</number:number-style><number:percentage-style style:name="N2"><number:number number:decimal-places="1"/>)"
                              R"(<number:text>%</number:text></number:percentage-style>)",
                              "1234.5"),
             "book.fods", fods, false, ""}),
      clean(sheet("workbook calculated again on opening",
                  styled_sheet_package(formula_rows("A1*2&amp;\" units\"", "0"), recalculated, "0", "<xf numFmtId=\"0\"/>"))),
      clean(word("document that updates its fields",
                 word_body(field("", " = 2 + 2 ", "4") + field(" w:dirty=\"true\"", " PAGE ", "1"), update_fields))),
      clean({"CSV with a formula", "Region,Quarter\nNorth,=\"Q\"&\"1\"\nSouth,-5\n", "regions.csv", "text/csv", false, ""}),
      clean({"XML with entities", "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY ns \"http://example.com/ns\">]>"
             "<r note=\"Quarterly\" src=\"&ns;\">Revenue grew</r>", "data.xml", "application/xml", false, ""}),
      clean(word("document with an unreferenced thumbnail",
                 t::make_word_package({{"_rels/.rels", relationships_without_thumbnail("word/document.xml")}}))),
      clean(sheet("workbook with an unreferenced thumbnail",
                  t::make_sheet_package(number_row("1234.5"), {{"_rels/.rels", relationships_without_thumbnail("xl/workbook.xml")},
                                                     {"docProps/thumbnail.jpeg", t::jpeg_bytes()}}))),
      clean(presentation("presentation with an unreferenced thumbnail",
                         t::make_presentation_package({{"_rels/.rels", relationships_without_thumbnail("ppt/presentation.xml")}}))),
  };
}

}  // namespace corvane::connectors::scan_testing
