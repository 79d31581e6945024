// Contents that test what a file's scan reads, shared by every connector
// that moves a file: each with the name and type a sender might label it
// with, and whether an always-allow rule may pass it alone: only content
// scanned whole and found free of personal data.
#pragma once

#include <fmt/format.h>

#include <string>
#include <vector>

#include "corvane/approvals/approval_record.hpp"
#include "corvane/connectors/scan_case.hpp"
#include "corvane/connectors/scan_cases_computed.hpp"
#include "corvane/connectors/scan_cases_decoded.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/documents/document_fixtures.hpp"
#include "corvane/documents/document_text.hpp"
#include "corvane/policy/gate_fixture.hpp"

namespace corvane::connectors::scan_testing {

// The card's scan line when the scan did not read the content whole, ""
// when it did. Every card that moves a file says which: one without the
// line fails the test.
inline std::string scan_line(const PreviewFields& preview) {
  // Fields are tried in order and the first one labelled "Personal-data scan" decides, so a second
  // field with that label would go unnoticed.
  for (const auto& [label, value] : preview) {
    // A value that begins "Scanned whole: " becomes the empty string, so it compares equal to the
    // empty ScanCase::unscanned of a fully read case. Any other value comes back word for word,
    // which is why the cases below spell out the complete sentence, including any member name in
    // parentheses at its end.
    if (label == "Personal-data scan") return value.starts_with("Scanned whole: ") ? std::string() : value;
  }
  // ADD_FAILURE records a failure without leaving the function, so a return still has to follow.
  // The empty string returned would by itself read as "scanned whole"; only the recorded failure
  // keeps a card without the line from passing a case that expects a whole scan.
  ADD_FAILURE() << "the card does not say what the scan read";
  return {};
}

// Writes the mark FF FE and then each character as two bytes, low byte first: "A1" becomes FF FE
// 41 00 31 00. This holds for ASCII only, because a byte of a longer UTF-8 sequence would be
// widened into a character of its own. A caller that wants UTF-16 without the mark drops the first
// two bytes, as the case that follows a UTF-8 start does with substr(2).
inline std::string utf16le_with_mark(const std::string& ascii) {
  std::string out("\xFF\xFE", 2);
  for (const char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

// gzip of "Payroll 123-45-6789\n".
inline std::string gzipped_pii() {
  // The length is passed because the data holds zero bytes: a std::string built from the bare
  // literal would end at the first of them, after three bytes. New text means new bytes and a new
  // count here.
  return std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x0b\x48\xac\x2c\xca\xcf\xc9\x51\x30\x34\x32\xd6\x35"
                     "\x31\xd5\x35\x33\xb7\xb0\xe4\x02\x00\xd1\x43\xfa\x8a\x14\x00\x00\x00",
                     40);
}

// The bytes in base64, in lines of 76 characters as mail writes it.
inline std::string base64_lines(const std::string& bytes) {
  const std::string encoded = base64_encode(bytes);
  std::string out;
  // The step is the line length, and substr shortens the last piece by itself: 136 encoded
  // characters give one line of 76 and one of 60. Each line ends in CRLF, the last one too, and
  // empty input gives an empty string with no line at all.
  for (std::size_t i = 0; i < encoded.size(); i += 76) out += encoded.substr(i, 76) + "\r\n";
  return out;
}

// An e-mail file whose one part (or whose second part, after a plain body,
// when `attachment_type` is set) has `content` in `encoding`.
inline std::string make_eml(const std::string& encoding, const std::string& content,
                            const std::string& attachment_type = "") {
  // These fields are common to both shapes of message and stop before Content-Type, without the
  // blank line that ends a header block. Each branch below adds its own content fields and then
  // that blank line.
  const std::string headers = "From: Ada <ada@example.com>\r\nTo: bob@example.com\r\nSubject: Lunch\r\n"
                              "Date: Mon, 1 Jan 2024 10:00:00 +0000\r\nMIME-Version: 1.0\r\n";
  // An empty type selects the single-part message, where the content is the body itself. The
  // function only declares the encoding and converts nothing, so the caller passes content already
  // in that form, such as base64_lines(pii) for "base64".
  if (attachment_type.empty()) {
    return headers + "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: " + encoding + "\r\n\r\n" +
           content + "\r\n";
  }
  // The first part is harmless text, so what a case tests sits in the second. The attachment's
  // name is "file" whatever it holds, so the name gives a scan no hint of its kind. A content line
  // starting with "--b1" would end the part early; the forwarded message nested here is the
  // single-part shape, which has no boundary of its own.
  return headers + "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\n"
                   "Content-Type: text/plain; charset=utf-8\r\n\r\nSee the attached file.\r\n--b1\r\n"
                   "Content-Type: " + attachment_type + "\r\nContent-Disposition: attachment; filename=\"file\"\r\n"
                   "Content-Transfer-Encoding: " + encoding + "\r\n\r\n" + content + "\r\n--b1--\r\n";
}

// Every place a file may hold text, each holding personal data in turn,
// and the same files clean: a rule passes only the clean ones, so the scan
// reads those places rather than refusing documents.
inline std::vector<ScanCase> hidden_place_cases() {
  namespace t = documents::testing;
  // The text is pasted unescaped into XML text and attributes, PDF strings in parentheses, quoted
  // spreadsheet formulas and HTML. It must therefore stay free of characters these treat as
  // syntax, such as <, &, a double quote or an unbalanced parenthesis, or the cases would test
  // broken files instead of hidden text.
  const std::string pii = policy::gate_testing::PII_TEXT;
  // Puts a harmless visible paragraph ahead of the extra XML, so the document always has ordinary
  // text and the extra is the only place the number can come from. The extra goes in as raw body
  // XML and has to be complete paragraphs.
  const auto word_body = [](const std::string& extra) {
    return t::word_document_xml(t::word_paragraph(t::word_run("Quarterly report")) + extra);
  };
  // Builds cases that must be scanned whole and still be turned down, so the scan has to find the
  // number and may not merely give up on the file. Some need it assembled first: the numbering
  // label "123-45-678%1" starts its decimal count at 9 and so shows 123-45-6789, and the symbol
  // case takes its 1 and 2 from w:sym elements ahead of "3-45-6789".
  const auto word = [](const std::string& name, const std::vector<t::ZipMember>& changes) {
    return ScanCase{"Word: " + name, t::make_word_package(changes), "report.docx", std::string(documents::DOCX_MIME_TYPE),
                    false, ""};
  };
  // The root is the name of the part's outermost element and has to suit the part, as "hdr" does
  // for word/header1.xml. The main document keeps its default text, so the number exists in the
  // named part alone.
  const auto hidden_word_part = [&](const std::string& part, const std::string& root) {
    return word("personal data in " + part, {{part, t::word_part(root, t::word_paragraph(t::word_run(pii)))}});
  };
  // Works as the Word helper does, with the presentation's own label and type. Its changes are
  // given as whole package members, so each case names the exact path it fills, such as
  // ppt/notesSlides/notesSlide1.xml.
  const auto presentation = [](const std::string& name, const std::vector<t::ZipMember>& changes) {
    return ScanCase{"Presentation: " + name, t::make_presentation_package(changes), "deck.pptx",
                    std::string(documents::PPTX_MIME_TYPE), false, ""};
  };
  // Takes finished bytes, since workbooks come from several builders. In the formatted cases the
  // number exists only once the cell is rendered: 123456789 under 000-00-0000 shows 123-45-6789,
  // and 6789 under the format "123-45-"0000 shows the same because the quoted part is printed as
  // it stands.
  const auto sheet = [](const std::string& name, const std::string& bytes) {
    return ScanCase{"Spreadsheet: " + name, bytes, "book.xlsx", std::string(documents::XLSX_MIME_TYPE), false, ""};
  };
  // Unlike the helpers above, this one takes an expected scan line, because some PDF cases hold
  // things that make the scan partial: embedded files, scripts and bytes after the end. Left out,
  // it is empty and the case demands a whole scan that finds the number.
  const auto pdf = [](const std::string& name, const std::string& bytes, const std::string& unscanned = "") {
    return ScanCase{"PDF: " + name, bytes, "report.pdf", "application/pdf", false, unscanned};
  };
  // The extra objects in the list are numbered from 6, so the first is 6 0 R and the second 7 0 R;
  // the cases also refer to 4 0 R as the page. Reordering a list breaks these references. The same
  // bytes serve as the base of the case with an archive after the end, which then differs from an
  // accepted file only in what follows it.
  const std::string clean_pdf = t::make_pdf_with("Quarterly report", {"", "", "/Info 6 0 R", {"<< /Title (Quarterly report) >>"}});
  // The raw literal stops right before the number, which becomes the text of dc:description inside
  // an otherwise ordinary metadata packet. The page and the information dictionary of that case
  // stay clean, so only reading the metadata stream can find it.
  const std::string xmp = R"(<?xpacket begin=""?><x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"><rdf:Description xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:description>)" +
                          pii + "</dc:description></rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end=\"r\"?>";
  // The name in parentheses has to match the member the case adds, because the whole line is
  // compared. The same case also holds the number, yet the expected outcome is a partial scan, not
  // a find.
  const std::string unread_members = "Only partly scanned: the file holds parts whose text is not read (secret.bin)";
  // A complete sheetData element with one harmless cell, ready to be followed by a header or to
  // stand beside a comments part. It is closed here, so no row can be appended to it.
  const std::string region_row = "<sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Region</t></is></c></row></sheetData>";
  // A second "word/document.xml": written under another name, then renamed.
  const std::string twice = t::with_renamed_member(
      t::make_word_package({{"word/documenX.xml", t::word_document_xml(t::word_paragraph(t::word_run(pii)))}}),
      "word/documenX.xml", "word/document.xml");
  // The package is the default clean one and the number lies in the comment field of the ZIP
  // container, outside every member. The expected scan line is empty, so the comment counts as
  // text that was read.
  const std::string commented = t::with_archive_comment(t::make_word_package(), pii);
  // Entries follow the field order of ScanCase, and the last two fields together give the outcome.
  // True with an empty line means read whole and passed; false with an empty line means read whole
  // and the number found; false with a sentence means not read whole, so a rule may not pass it
  // whatever it holds. True with a sentence would contradict this and does not occur.
  std::vector<ScanCase> cases = {
      // Clean documents with every kind of part: passed by a rule.
      {"clean Word document with header, footer, notes and properties", t::make_word_package(), "report.docx",
       std::string(documents::DOCX_MIME_TYPE), true, ""},
      {"clean presentation with notes, layout and master", t::make_presentation_package(), "deck.pptx",
       std::string(documents::PPTX_MIME_TYPE), true, ""},
      {"clean workbook of three sheets with a comment and a defined name",
       t::make_clean_workbook([](lxw_workbook* workbook, lxw_worksheet* first) {
         // Rows and columns count from zero in this library, so the comment belongs to cell A2. It
         // makes the clean workbook carry a comments part, the same kind of place that a later
         // case fills with the number.
         worksheet_write_comment(first, 1, 0, "Checked twice");
         // Absolute references are no amounts of money.
         worksheet_write_formula_num(first, 3, 1, "=SUM($B$20:$B$30)", nullptr, 0);
         // The dollar signs only fix the cell reference. As with the formula above, they must not
         // be taken for an amount of money, or a harmless workbook would be turned down.
         workbook_define_name(workbook, "Total", "=Revenue!$B$2");
       }),
       "book.xlsx", std::string(documents::XLSX_MIME_TYPE), true, ""},
      {"clean workbook of dates, figures and percentages with page headers",
       t::make_clean_workbook([](lxw_workbook* workbook, lxw_worksheet* first) {
         // Writes one number into column D of the given row under a format of its own. The format
         // is created through the workbook, which owns it and frees it on closing, so nothing is
         // released here.
         const auto write = [&](lxw_row_t row, const char* code, double value) {
           lxw_format* format = workbook_add_format(workbook);
           format_set_num_format(format, code);
           worksheet_write_number(first, row, 3, value, format);
         };
         // What the cells show is what a scan has to judge: 45292 appears as 2024-01-01, 1234.5 as
         // 1,234.50, 0.125 as 12.5% and 1.5 days as 36:00. None of these may be mistaken for
         // personal data.
         write(1, "yyyy-mm-dd", 45292);
         write(2, "#,##0.00", 1234.5);
         write(3, "0.0%", 0.125);
         write(4, "[h]:mm", 1.5);
         // The codes &L, &C and &R choose the section, and &D, &P and &N stand for the date, the
         // page and the page count. They are layout instructions and not text, so a header full of
         // them still has to pass.
         worksheet_set_header(first, "&L&D&CQuarterly report&RPage &P of &N");
         // Only "Confidential" is shown: the quoted part selects a font and &10 a size of 10
         // points. A scan that kept the 10 as text would put stray digits in front of the word.
         worksheet_set_footer(first, "&C&\"Arial,Bold\"&10Confidential");
       }),
       "book.xlsx", std::string(documents::XLSX_MIME_TYPE), true, ""},
      {"clean PDF with document information", clean_pdf, "report.pdf", "application/pdf", true, ""},
      {"clean PDF with an outline, page labels and a link",
       t::make_pdf_with("Quarterly report",
                        {.catalog = "/Outlines 6 0 R /PageLabels << /Nums [0 << /S /r >>] >>",
                         .page = "/Annots [8 0 R]",
                         .objects = {"<< /Type /Outlines /First 7 0 R /Last 7 0 R /Count 1 >>",
                                     "<< /Title (Summary) /Parent 6 0 R /Dest [4 0 R /Fit] >>",
                                     "<< /Type /Annot /Subtype /Link /Rect [50 700 200 720] "
                                     "/A << /S /URI /URI (https://example.com/reports/2024) >> >>"}}),
       "report.pdf", "application/pdf", true, ""},
      {"clean PDF of two pages", t::make_pdf({{"Quarterly report", "Revenue grew"}, {"Costs held steady"}}),
       "report.pdf", "application/pdf", true, ""},
      {"clean PDF with a note and a filled form field",
       t::make_pdf_with("Quarterly report",
                        {"/AcroForm << /Fields [7 0 R] >>", "/Annots [6 0 R 7 0 R]", "",
                         {"<< /Type /Annot /Subtype /Text /Rect [100 100 120 120] /Contents (Checked twice) >>",
                          "<< /Type /Annot /Subtype /Widget /FT /Tx /T (status) /V (approved) /Rect [100 200 300 220] "
                          "/P 4 0 R >>"}}),
       "report.pdf", "application/pdf", true, ""},
      {"clean e-mail in base64", make_eml("base64", base64_lines("Lunch at noon?")), "lunch.eml", "message/rfc822",
       true, ""},
      hidden_word_part("word/header1.xml", "hdr"),
      hidden_word_part("word/footer1.xml", "ftr"),
      hidden_word_part("word/footnotes.xml", "footnotes"),
      hidden_word_part("word/endnotes.xml", "endnotes"),
      hidden_word_part("word/comments.xml", "comments"),
      word("a tracked deletion",
           {{"word/document.xml", word_body("<w:p><w:del><w:r><w:delText>" + pii + "</w:delText></w:r></w:del></w:p>")}}),
      word("a field code",
           {{"word/document.xml",
             word_body("<w:p><w:r><w:instrText> HYPERLINK \"x\" \\o \"" + pii + "\"</w:instrText></w:r></w:p>")}}),
      word("a text box",
           {{"word/document.xml",
             word_body("<w:p><w:r><w:pict><v:shape xmlns:v=\"urn:schemas-microsoft-com:vml\"><v:textbox><w:txbxContent>" +
                       t::word_paragraph(t::word_run(pii)) + "</w:txbxContent></v:textbox></v:shape></w:pict></w:r></w:p>")}}),
      word("an image's alternative text",
           {{"word/document.xml",
             word_body("<w:p><w:r><w:drawing><wp:inline><wp:docPr id=\"1\" name=\"Picture 1\" descr=\"" + pii +
                       "\"/></wp:inline></w:drawing></w:r></w:p>")}}),
      word("a form field's default text",
           {{"word/document.xml",
             word_body("<w:p><w:r><w:fldChar w:fldCharType=\"begin\"><w:ffData><w:textInput><w:default w:val=\"" +
                       pii + "\"/></w:textInput></w:ffData></w:fldChar></w:r></w:p>")}}),
      word("core properties", {{"docProps/core.xml", t::core_properties("Quarterly report", pii)}}),
      word("app properties", {{"docProps/app.xml", t::app_properties(pii)}}),
      word("custom properties",
           {{"docProps/custom.xml",
             R"(<Properties xmlns="http://schemas.openxmlformats.org/officeDocument/2006/custom-properties" xmlns:vt="http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes"><property name="Contact"><vt:lpwstr>)" +
                 pii + "</vt:lpwstr></property></Properties>"}}),
      word("a main part other than word/document.xml",
           {{"_rels/.rels", t::package_relationships("word/main.xml")},
            {"word/main.xml", t::word_document_xml(t::word_paragraph(t::word_run(pii)))}}),
      {"Word: a text file beside the parts", t::make_word_package({{"secret.txt", pii}}), "report.docx",
       std::string(documents::DOCX_MIME_TYPE), false, ""},
      // The closed rule: what no reader here knows is partial, whatever it holds.
      {"Word: a member of no known kind", t::make_word_package({{"secret.bin", std::string("\x01\x02\0 ", 4) + pii}}),
       "report.docx", std::string(documents::DOCX_MIME_TYPE), false, unread_members},
      {"Word: an element no reader here renders",
       t::make_word_package({{"word/document.xml", word_body("<w:p><w:secretNote>" + pii + "</w:secretNote></w:p>")}}),
       "report.docx",
       std::string(documents::DOCX_MIME_TYPE), false,
       "Only partly scanned: the file holds text in elements that are not read as shown (w:secretNote)"},
      // Members a scan skipped by their names.
      word("text stored as an image", {{"word/media/image1.png", pii}}),
      word("text stored as a font", {{"word/fonts/font1.odttf", pii}}),
      word("text stored as printer settings", {{"word/printerSettings/printerSettings1.bin", pii}}),
      // Bytes of the archive a reader of its members never opens.
      {"Word: a second member of the same name", twice, "report.docx", std::string(documents::DOCX_MIME_TYPE), false, ""},
      {"Word: the archive comment", commented, "report.docx", std::string(documents::DOCX_MIME_TYPE), false, ""},
      {"Word: bytes after the archive", t::make_word_package() + pii, "report.docx",
       std::string(documents::DOCX_MIME_TYPE), false,
       "Only partly scanned: the file holds bytes outside its members, which are not read"},
      // Text split as Word writes it.
      word("runs on lines of their own",
           {{"word/document.xml", word_body("<w:p>\n  " + t::word_run("Customer SSN 123") + "\n  " + t::word_run("-45-6789") + "\n</w:p>")}}),
      word("runs split by bookmarks",
           {{"word/document.xml",
             word_body("<w:p>" + t::word_run("Customer SSN 123") + "<w:bookmarkStart w:id=\"0\" w:name=\"_GoBack\"/>" +
                       t::word_run("-45") + "<w:bookmarkEnd w:id=\"0\"/><w:bookmarkStart w:id=\"1\" w:name=\"_Hlk51243\"/>" +
                       t::word_run("-6789") + "</w:p>")}}),
      // Word text held outside runs.
      word("a numbering label",
           {{"word/numbering.xml",
             t::word_part("numbering", "<w:abstractNum w:abstractNumId=\"0\"><w:lvl w:ilvl=\"0\"><w:start w:val=\"9\"/>"
                                       "<w:numFmt w:val=\"decimal\"/><w:lvlText w:val=\"Customer SSN 123-45-678%1\"/></w:lvl>"
                                       "</w:abstractNum><w:num w:numId=\"1\"><w:abstractNumId w:val=\"0\"/></w:num>")}}),
      word("a watermark",
           {{"word/header1.xml",
             t::word_part("hdr", "<w:p><w:r><w:pict><v:shape xmlns:v=\"urn:schemas-microsoft-com:vml\"><v:textpath string=\"" + pii +
                                     "\"/></v:shape></w:pict></w:r></w:p>")}}),
      word("symbol characters",
           {{"word/document.xml",
             word_body("<w:p><w:r><w:t xml:space=\"preserve\">Customer SSN </w:t><w:sym w:font=\"Arial\" w:char=\"0031\"/>"
                       "<w:sym w:font=\"Symbol\" w:char=\"F032\"/><w:t>3-45-6789</w:t></w:r></w:p>")}}),
      word("non-breaking hyphens",
           {{"word/document.xml",
             word_body("<w:p><w:r><w:t xml:space=\"preserve\">Customer SSN 123</w:t><w:noBreakHyphen/><w:t>45</w:t>"
                       "<w:noBreakHyphen/><w:t>6789</w:t></w:r></w:p>")}}),
      sheet("a cell past row 200", t::make_clean_workbook([&](lxw_workbook*, lxw_worksheet* first) {
              // Row index 250 is row 251 on screen, well past row 200, so a reader that stops
              // after 200 rows misses it.
              worksheet_write_string(first, 250, 0, pii.c_str(), nullptr);
            })),
      sheet("a cell past column T", t::make_clean_workbook([&](lxw_workbook*, lxw_worksheet* first) {
              // Column index 24 is column Y, five columns past T, while the row is an ordinary one
              // near the top. Only the width of what is read decides whether this cell is seen.
              worksheet_write_string(first, 1, 24, pii.c_str(), nullptr);
            })),
      sheet("a cell outside the declared dimension",
            t::make_sheet_package("<dimension ref=\"A1:B2\"/><sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Region</t></is></c></row>"
                                  "<row r=\"5\"><c r=\"D5\" t=\"inlineStr\"><is><t>" + pii + "</t></is></c></row></sheetData>")),
      sheet("a cell comment", t::make_clean_workbook([&](lxw_workbook*, lxw_worksheet* first) {
              // The number is in the comment on A2 and not in the cell, so reading cell values
              // alone does not find it.
              worksheet_write_comment(first, 1, 0, pii.c_str());
            })),
      sheet("a formula whose cached value is empty",
            t::make_sheet_package("<sheetData><row r=\"1\"><c r=\"A1\" t=\"str\"><f>\"" + pii + "\"</f><v></v></c></row></sheetData>")),
      sheet("a defined name", t::make_clean_workbook([&](lxw_workbook* workbook, lxw_worksheet*) {
              // The name is defined as a quoted text constant, ="...", and this case writes no
              // cell that uses it, so the number is present in the workbook's list of names only.
              // The joined string is a temporary that lives until the call returns.
              workbook_define_name(workbook, "Contact", ("=\"" + pii + "\"").c_str());
            })),
      sheet("a cell formatted as a social security number", t::formatted_workbook("000-00-0000", 123456789)),
      // The same number through the same format spelled with escapes: only
      // the rendered cell reads as the number.
      sheet("a cell formatted with escaped dashes", t::formatted_workbook("000\\-00\\-0000", 123456789)),
      sheet("a literal inside a format code", t::formatted_workbook("\"123-45-\"0000", 6789)),
      sheet("a page header code",
            t::make_sheet_package(region_row + "<headerFooter><oddHeader>&amp;C123-45-6789</oddHeader></headerFooter>")),
      sheet("the rich-text runs of a cell comment",
            t::make_sheet_package(region_row, {{"xl/comments1.xml", fmt::format(
                R"(<comments xmlns="{}"><authors><author>Ada</author></authors><commentList><comment ref="A1" authorId="0">)"
                R"(<text><r><rPr><b/><sz val="9"/></rPr><t>Customer SSN 123-45</t></r><r><rPr><sz val="9"/></rPr><t>-6789</t></r>)"
                R"(</text></comment></commentList></comments>)", t::SHEET_NS)}})),
      presentation("speaker notes", {{"ppt/notesSlides/notesSlide1.xml", t::presentation_part("notes", pii)}}),
      presentation("a comment",
                   {{"ppt/comments/comment1.xml",
                     fmt::format(R"(<p:cmLst xmlns:p="{}"><p:cm authorId="0"><p:text>{}</p:text></p:cm></p:cmLst>)",
                                 t::PRESENTATION_NS, pii)}}),
      presentation("a slide layout", {{"ppt/slideLayouts/slideLayout1.xml", t::presentation_part("sldLayout", pii)}}),
      presentation("a slide master", {{"ppt/slideMasters/slideMaster1.xml", t::presentation_part("sldMaster", pii)}}),
      pdf("the document information", t::make_pdf_with("Quarterly report", {"", "", "/Info 6 0 R", {"<< /Author (" + pii + ") >>"}})),
      pdf("XMP metadata",
          t::make_pdf_with("Quarterly report",
                           {"/Metadata 6 0 R", "", "", {t::pdf_stream("/Type /Metadata /Subtype /XML", xmp)}})),
      pdf("a text annotation",
          t::make_pdf_with("Quarterly report",
                           {"", "/Annots [6 0 R]", "",
                            {"<< /Type /Annot /Subtype /Text /Rect [100 100 120 120] /Contents (" + pii + ") >>"}})),
      pdf("a form field's value",
          t::make_pdf_with("Quarterly report",
                           {"/AcroForm << /Fields [6 0 R] >>", "/Annots [6 0 R]", "",
                            {"<< /Type /Annot /Subtype /Widget /FT /Tx /T (contact) /V (" + pii +
                                        ") /Rect [100 100 300 120] /P 4 0 R >>"}})),
      pdf("an embedded file",
          t::make_pdf_with("Quarterly report",
                           {"/Names << /EmbeddedFiles << /Names [(secret.txt) 6 0 R] >> >>", "", "",
                            {"<< /Type /Filespec /F (secret.txt) /EF << /F 7 0 R >> >>",
                                        t::pdf_stream("/Type /EmbeddedFile", pii)}}),
          "Only partly scanned: the file holds embedded files, which are not read"),
      pdf("text drawn below its page", t::make_pdf_with("Quarterly report) Tj 0 -2000 Td (" + pii, {})),
      pdf("an outline title",
          t::make_pdf_with("Quarterly report", {.catalog = "/Outlines 6 0 R",
                                                .objects = {"<< /Type /Outlines /First 7 0 R /Last 7 0 R /Count 1 >>",
                                                            "<< /Title (" + pii + ") /Parent 6 0 R /Dest [4 0 R /Fit] >>"}})),
      pdf("a page label", t::make_pdf_with("Quarterly report", {.catalog = "/PageLabels << /Nums [0 << /P (" + pii + ") >>] >>"})),
      pdf("a link's target",
          t::make_pdf_with("Quarterly report",
                           {.page = "/Annots [6 0 R]",
                            .objects = {"<< /Type /Annot /Subtype /Link /Rect [50 700 200 720] /A << /S /URI /URI "
                                        "(https://example.com/lookup?q=" + pii + ") >> >>"}})),
      pdf("digits whose ToUnicode map reads letters",
          t::make_pdf_with(pii, {.objects = {t::pdf_stream("", t::DIGITS_AS_LETTERS_CMAP)}, .font = "/ToUnicode 6 0 R"})),
      pdf("digits drawn one glyph at a time",
          t::make_pdf_with("", {.content = t::glyph_by_glyph_stream("Customer SSN", "123-45-6789", 0.3)})),
      pdf("a script run on opening", t::make_pdf_with("Quarterly report", {.catalog = "/OpenAction << /S /JavaScript /JS (app.alert\\(1\\)) >>"}),
          "Only partly scanned: the file holds scripts, which are not run"),
      pdf("a ZIP archive after its end", clean_pdf + t::make_zip({{"secret.txt", pii}}),
          "Only partly scanned: the file holds bytes after the end of the PDF, which are not read"),
      // Text formats whose escapes spell what a raw scan misses.
      {"HTML fragment with a decimal reference", "<p>Customer SSN &#49;23-45-6789</p>", "page.html", "text/html",
       false, ""},
      {"HTML after a comment with a hexadecimal reference",
       "<!-- saved --><html><body>Customer SSN &#x31;23-45-6789</body></html>", "page.html", "text/html", false, ""},
      {"HTML with a number split by tags", "<p>Customer SSN <b>123</b>-45-6789</p>", "page.html", "text/html", false,
       ""},
      {"HTML that opens with text", "Saved page: Customer SSN <b>123</b>-45-6789", "page.html", "text/html", false,
       ""},
      {"SVG with a reference", "<svg xmlns=\"http://www.w3.org/2000/svg\"><text>Customer SSN &#49;23-45-6789</text></svg>",
       "chart.svg", "image/svg+xml", false, ""},
      {"XML with a reference in an attribute", "<?xml version=\"1.0\"?><r note=\"Customer SSN &#49;23-45-6789\"/>",
       "data.xml", "application/xml", false, ""},
      {"RTF with byte escapes", "{\\rtf1\\ansi Customer SSN \\'31\\'32\\'33-45-6789\\par}", "note.rtf",
       "application/rtf", false, ""},
      {"RTF with a Unicode escape", "{\\rtf1\\ansi\\uc1 Customer SSN \\u49?23-45-6789\\par}", "note.rtf",
       "application/rtf", false, ""},
      {"e-mail with a base64 body", make_eml("base64", base64_lines(pii)), "mail.eml", "message/rfc822", false, ""},
      {"e-mail with a quoted-printable body", make_eml("quoted-printable", "Customer SSN =31=32=33-45-6789"),
       "mail.eml", "message/rfc822", false, ""},
      {"e-mail with a Word attachment", make_eml("base64", base64_lines(t::make_word_package(
                                                  {{"word/header1.xml", t::word_part("hdr", t::word_paragraph(t::word_run(pii)))}})),
                                              std::string(documents::DOCX_MIME_TYPE)),
       "mail.eml", "message/rfc822", false, ""},
      {"e-mail forwarding a message with a base64 body",
       make_eml("7bit", make_eml("base64", base64_lines(pii)), "message/rfc822"), "mail.eml", "message/rfc822", false,
       ""},
      {"e-mail with an image attachment", make_eml("base64", base64_lines(std::string(t::PNG_BYTES)), "image/png"),
       "mail.eml", "message/rfc822", false,
       "Only partly scanned: the e-mail holds a part that is not read whole (Not scanned: an image, whose text is "
       "not read)"},
      // Mail that opens with another field than those a sender writes first.
      {"e-mail opening with its signature",
       "DKIM-Signature: v=1; a=rsa-sha256; d=example.com;\r\n\tb=abc\r\n" + make_eml("base64", base64_lines(pii)),
       "mail.eml", "message/rfc822", false, ""},
      {"e-mail opening with its content type",
       "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" + base64_lines(pii),
       "mail.eml", "message/rfc822", false, ""},
      {"mailbox whose second message has a base64 body",
       "From ada@example.com Mon Jan  1 10:00:00 2024\n" + make_eml("7bit", "Lunch at noon?") +
           "\nFrom bob@example.com Mon Jan  1 11:00:00 2024\n" + make_eml("base64", base64_lines(pii)),
       "inbox.mbox", "application/mbox", false, ""},
      {"clean mailbox", "From ada@example.com Mon Jan  1 10:00:00 2024\n" + make_eml("base64", base64_lines("Lunch at noon?")),
       "inbox.mbox", "application/mbox", true, ""},
      // Strings a structured format decodes.
      {"JSON with Unicode escapes", R"({"customer": {"note": "Customer SSN \u0031\u0032\u0033-45-6789"}})", "data.json",
       "application/json", false, ""},
      {"YAML with byte escapes", "customer:\n  note: \"Customer SSN \\x31\\x32\\x33-45-6789\"\n", "data.yaml",
       "application/yaml", false, ""},
      {"JSON lines with Unicode escapes", "{\"id\": 1}\n{\"note\": \"Customer SSN \\u0031\\u0032\\u0033-45-6789\"}\n",
       "data.jsonl", "application/x-ndjson", false, ""},
      {"clean JSON with escapes", R"({"greeting": "caf\u00e9 \"open\"", "count": 3})", "data.json", "application/json", true,
       ""},
      {"HTML frame source with encoded references",
       "<iframe srcdoc=\"&lt;p&gt;Customer SSN &amp;#49;23-45-6789&lt;/p&gt;\"></iframe>", "page.html", "text/html",
       false, ""},
      {"HTML with a data: frame",
       "<iframe src=\"data:text/html;base64," + base64_encode("<p>" + pii + "</p>") + "\"></iframe>", "page.html",
       "text/html", false, ""},
      {"HTML whose style sheet adds it", "<style>p::before{content:\"Customer SSN \\31 23-45-\"}</style><p>6789</p>",
       "page.html", "text/html", false,
       "Only partly scanned: the file holds style sheets that add text, which is not placed"},
      {"HTML whose script writes it", "<script>document.write(\"Customer SSN \\x31\\x32\\x33-45-6789\")</script>",
       "page.html", "text/html", false, "Only partly scanned: the file holds scripts, which are not run"},
      {"clean page with a style sheet and an inline drawing",
       "<html><head><style>q::before{content:\"\\201C\"} p{color:#333}</style></head><body><p>Quarterly report</p>"
       "<img alt=\"logo\" src=\"data:image/svg+xml;base64," +
           base64_encode("<svg xmlns=\"http://www.w3.org/2000/svg\"><circle r=\"4\"/></svg>") + "\"></body></html>",
       "page.html", "text/html", true, ""},
      {"UTF-16 text after a UTF-8 start", std::string(9'000, 'a') + utf16le_with_mark(pii).substr(2), "notes.txt",
       "text/plain", false, "Not scanned: the type of the content is not recognised"},
  };
  return cases;
}

// `bytes` as a uuencoded block named `name`, as mail programs put one in a
// text body.
inline std::string uuencoded(const std::string& name, const std::string& bytes) {
  // Maps a six-bit value to a printable character by adding 32: 1 becomes !, 45 becomes M and 63
  // becomes an underscore. Zero would give a space, which mail programs may strip from the end of
  // a line, so it is written as a backtick, which decoders also take as zero.
  const auto letter = [](unsigned value) { return value == 0 ? '`' : static_cast<char>(32 + value); };
  std::string out = "begin 644 " + name + "\n";
  // Each line carries up to 45 bytes. As 45 divides by three, a group never runs over into the
  // next line, and a full line has 60 characters after its length. Fifty bytes give lines of 45
  // and 5.
  for (std::size_t at = 0; at < bytes.size(); at += 45) {
    const std::string line = bytes.substr(at, 45);
    // The length counts the real bytes and not the characters that follow. A last line of 5 bytes
    // starts with % and still holds two full groups of four characters; the count is what tells a
    // decoder to drop the filler byte.
    out += letter(static_cast<unsigned>(line.size()));
    for (std::size_t i = 0; i < line.size(); i += 3) {
      unsigned group = 0;
      for (std::size_t j = 0; j < 3; ++j) {
        // Collects three bytes into 24 bits, with zeros for those past the end of the line. The
        // cast to unsigned char matters where char is signed: without it a byte of 0x80 or more
        // would widen to a negative value and overwrite the bytes already collected.
        group = group << 8 | (i + j < line.size() ? static_cast<unsigned char>(line[i + j]) : 0U);
      }
      // Takes the six-bit pieces from the top down, at shifts 18, 12, 6 and 0. "Cat" is 43 61 74
      // in hexadecimal, which splits into 16, 54, 5 and 52 and is written 0V%T. The shift has to
      // be a signed type, since the loop ends when it falls below zero.
      for (int shift = 18; shift >= 0; shift -= 6) out += letter((group >> shift) & 0x3F);
    }
    out += "\n";
  }
  // A line of length zero, written as a lone backtick, closes the data before "end". Empty input
  // gives just the begin line and these two.
  return out + "`\nend\n";
}

// What a reader shows that is no plain text: pictures, every branch,
// revision and layer, glyphs, and what it decodes or computes. Each holds
// the number where a person opening it sees it, and is read as shown or
// makes the scan partial; the twins a reader shows nothing hidden in pass.
inline std::vector<ScanCase> reader_shown_cases() {
  namespace t = documents::testing;
  const std::string pii = policy::gate_testing::PII_TEXT;
  const std::string png(t::PNG_BYTES);
  const std::string docx(documents::DOCX_MIME_TYPE);
  // This is the common start of the sentence. Cases on Office packages append the picture's path
  // in parentheses, such as (word/media/image1.png), while RTF, PDF and HTML cases use it as it
  // stands because the picture is no named member there.
  const std::string pictures = "Only partly scanned: the file holds pictures, whose text is not read";
  // Shared by the two font cases. There the page also draws a harmless line in a readable font, so
  // the sentence must come from the other font's glyphs and not from a page with no text at all.
  const std::string no_reading = "Only partly scanned: the file holds glyphs with no Unicode reading, which are not read";
  // Returns the bytes of a finished package, while the helper of the same name in
  // hidden_place_cases returns only the XML of the main part. The result therefore goes straight
  // into a case and not into a list of members.
  const auto word_body = [](const std::string& xml) {
    return t::make_word_package(
        {{"word/document.xml", t::word_document_xml(t::word_paragraph(t::word_run("Quarterly report")) + xml)}});
  };
  // The expected scan line is optional here, because picture cases make the scan partial while
  // revisions, ruby text and alternate branches have to be read and the number found.
  const auto word = [&](const std::string& name, const std::string& bytes, const std::string& unscanned = "") {
    return ScanCase{"Word: " + name, bytes, "report.docx", docx, false, unscanned};
  };
  const auto sheet = [](const std::string& name, const std::string& bytes, const std::string& unscanned = "") {
    return ScanCase{"Spreadsheet: " + name, bytes, "book.xlsx", std::string(documents::XLSX_MIME_TYPE), false, unscanned};
  };
  // The case of an earlier revision replaces object 5, the page's content, through an update
  // appended to the file. The latest revision shows only the harmless report, while the bytes of
  // the first one, with the number, are still in front of it.
  const auto pdf = [](const std::string& name, const std::string& bytes, const std::string& unscanned = "") {
    return ScanCase{"PDF: " + name, bytes, "report.pdf", "application/pdf", false, unscanned};
  };
  // Fixes the outcome to read whole and turned down, and takes label and type from the caller
  // because the text formats differ in both. A text case that ends in a partial scan, such as the
  // BinHex one, is written out in full instead.
  const auto text = [](const std::string& name, const std::string& bytes, const std::string& label,
                       const std::string& type) { return ScanCase{name, bytes, label, type, false, ""}; };
  // Works on its own copy: it puts "clean " before the name and turns the outcome to accepted. The
  // scan line is left as the helper set it, so it has to be empty, since accepted content is
  // always content read whole. The prefix also keeps twins apart, as with the two cases called
  // "page with <bdo>".
  const auto clean = [](ScanCase c) {
    c.name = "clean " + c.name;
    c.rule_accepts = true;
    return c;
  };
  // A paragraph with an inline picture and no descr attribute, so there is no alternative text to
  // read. Its case uses it as the only body content next to a picture member, and the expected
  // line names that member.
  const std::string drawing =
      "<w:p><w:r><w:drawing><wp:inline xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\">"
      "<wp:docPr id=\"1\" name=\"Picture 1\"/><a:graphic xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\">"
      "<a:graphicData><pic:pic xmlns:pic=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"><pic:blipFill>"
      "<a:blip r:embed=\"rId9\" xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"/>"
      "</pic:blipFill></pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing></w:r></w:p>";
  // Built in the same kind of frame as the picture, but it holds a preset arrow with a solid fill
  // and no a:blip. A clean case uses it, so the mere presence of a drawing may not make the scan
  // partial.
  const std::string shape =
      "<w:p><w:r><w:drawing><wp:anchor xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\">"
      "<wp:docPr id=\"2\" name=\"Arrow 2\"/><a:graphic xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\">"
      "<a:graphicData><wps:wsp xmlns:wps=\"http://schemas.microsoft.com/office/word/2010/wordprocessingShape\"><wps:spPr>"
      "<a:prstGeom prst=\"rightArrow\"><a:avLst/></a:prstGeom><a:solidFill><a:srgbClr val=\"4472C4\"/></a:solidFill>"
      "</wps:spPr><wps:bodyPr/></wps:wsp></a:graphicData></a:graphic></wp:anchor></w:drawing></w:r></w:p>";
  // Goes inside the start tag of a paragraph, because the alternate branches below it use the mc
  // prefix. Of those branches the Choice completes the number with 6789 and the Fallback with
  // 0000, so reading the fallback alone misses it.
  const std::string mc = "xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\"";
  // Left open on purpose, unlike the row of the same name in hidden_place_cases: cases append
  // further rows and then have to add the closing sheetData tag themselves.
  const std::string region_row = "<sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Region</t></is></c></row>";
  // A complete text block that ends in a line break, so more drawing operators can be joined on
  // directly. Cases that supply their own page content start with it to keep some ordinary
  // readable text on the page.
  const std::string report = "BT /F1 10 Tf 50 750 Td (Quarterly report) Tj ET\n";
  // The smallest picture there is: one grey pixel of 8 bits, so the stream is exactly one byte.
  // The page that draws it scales it to 500 by 700 units, which makes the page one image with no
  // text operators at all.
  const std::string image_xobject =
      t::pdf_stream("/Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray /BitsPerComponent 8", "\x80");
  // Object 6 is the layer, listed once as existing and once as switched off. The page content
  // marks its text with /L1, which the resources map to the same object. A clean twin lists its
  // layer under /ON instead and holds harmless text.
  const std::string layer_catalog = "/OCProperties << /OCGs [6 0 R] /D << /OFF [6 0 R] >> >>";
  // The span cuts the number after 123, so the tags have to vanish without leaving a space for it
  // to read as 123-45-6789. The markup is placed in a PDF string between parentheses and so
  // contains none itself. The note's plain /Contents is harmless, which leaves the rich text as
  // the only source.
  const std::string rich_text =
      "<?xml version=\"1.0\"?><body xmlns=\"http://www.w3.org/1999/xhtml\"><p>Customer SSN <span>123</span>-45-6789</p></body>";
  // The number is in the form's data, while the document declares an empty list of ordinary
  // fields. Reading field values alone therefore yields nothing.
  const std::string xfa =
      "<xdp:xdp xmlns:xdp=\"http://ns.adobe.com/xdp/\"><xfa:datasets xmlns:xfa=\"http://www.xfa.org/schema/xfa-data/1.0/\">"
      "<xfa:data><form1><note>" + pii + "</note></form1></xfa:data></xfa:datasets></xdp:xdp>";
  // Codes in this font are two-byte glyph numbers, and it has no ToUnicode map to turn them into
  // characters. It points to 7 0 R, so the case has to list this font, the descendant font and the
  // descriptor in that order, as objects 6, 7 and 8.
  const std::string identity_font =
      "<< /Type /Font /Subtype /Type0 /BaseFont /ArialMT /Encoding /Identity-H /DescendantFonts [7 0 R] >>";
  // The Identity ordering names no character collection either, so nothing in the descendant font
  // says what a glyph number stands for. Its reference to 8 0 R depends on the descriptor coming
  // third in the list.
  const std::string cid_font =
      "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /ArialMT /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) "
      "/Supplement 0 >> /FontDescriptor 8 0 R /DW 556 >>";
  // No font file is attached, only measurements, so there is no embedded font in which the glyph
  // numbers could be looked up.
  const std::string descriptor =
      "<< /Type /FontDescriptor /FontName /ArialMT /Flags 32 /FontBBox [0 -200 1000 900] /ItalicAngle 0 /Ascent 900 "
      "/Descent -200 /CapHeight 700 /StemV 80 >>";
  // Codes 65 and 66 are drawn by glyphA and glyphB, which both run the same procedure, object 7, a
  // filled rectangle. The page string (ABAB) thus shows boxes and no letters, and a scan that
  // reports the text as "ABAB" would claim to have read something that is not there.
  const std::string type3_font =
      "<< /Type /Font /Subtype /Type3 /FontBBox [0 0 600 700] /FontMatrix [0.001 0 0 0.001 0 0] /CharProcs << /glyphA 7 0 R "
      "/glyphB 7 0 R >> /Encoding << /Type /Encoding /Differences [65 /glyphA /glyphB] >> /FirstChar 65 /LastChar 66 "
      "/Widths [600 600] /Resources << >> >>";
  // The event is left open after its summary so that a case can add its own property lines, each
  // ending in CRLF, before the tail closes the event and the calendar. Folding is undone by
  // removing the line break and one following blank: "123-45-" and " 6789" join to 123-45-6789.
  const std::string ics_head = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example//Calendar//EN\r\nBEGIN:VEVENT\r\n"
                               "UID:1@example.com\r\nDTSTART:20240101T100000Z\r\nSUMMARY:Account review\r\n";
  const std::string ics_tail = "END:VEVENT\r\nEND:VCALENDAR\r\n";
  // Separate from make_eml because these messages need content types it does not offer: HTML,
  // flowed text, and plain text with no transfer encoding declared. As there, the blank line that
  // ends the headers is still to be added.
  const std::string headers = "From: Ada <ada@example.com>\r\nTo: bob@example.com\r\nSubject: Lunch\r\nMIME-Version: 1.0\r\n";
  // The picture is inside the HTML, which in turn is the body of the mail. The expected line shows
  // both levels: the sentence for the mail holds, in parentheses, the one for its part.
  const std::string html_mail =
      headers + "Content-Type: text/html; charset=utf-8\r\n\r\n<p>Scan attached</p><img src=\"data:image/png;base64," +
      base64_encode(png) + "\">\r\n";
  // With format=flowed a space at the end of a line marks a soft break, and delsp=yes says that
  // this space goes as well when the lines are joined. "123-45- " followed by "6789" becomes
  // 123-45-6789; keeping the space would leave the number split.
  const std::string flowed = headers + "Content-Type: text/plain; charset=utf-8; format=flowed; delsp=yes\r\n\r\n";
  // In the direction cases the number is stored backwards: 9876-54-321 shown from right to left
  // reads 123-45-6789, so a scan of the stored order sees no such number. The clean twins run
  // through the same decoding with harmless text, which shows that a case is turned down for its
  // content and not for its format.
  return {
      // Pictures: no reader here reads their text.
      word("a picture in the body", t::make_word_package({{"word/document.xml", t::word_document_xml(drawing)},
                                                          {"word/media/image1.png", png}}),
           pictures + " (word/media/image1.png)"),
      word("a JPEG whose XMP holds it", t::make_word_package({{"word/media/image1.jpeg", t::jpeg_bytes(
                                                                 "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">" + pii + "</x:xmpmeta>")}}),
           pictures + " (word/media/image1.jpeg)"),
      word("a metafile picture drawing it", t::make_word_package({{"word/media/image1.emf", t::emf_with_text(pii)}}),
           pictures + " (word/media/image1.emf)"),
      sheet("a picture", t::make_sheet_package(region_row + "</sheetData>", {{"xl/media/image1.png", png}}),
            pictures + " (xl/media/image1.png)"),
      {"Presentation: a picture", t::make_presentation_package({{"ppt/media/image1.png", png}}), "deck.pptx",
       std::string(documents::PPTX_MIME_TYPE), false, pictures + " (ppt/media/image1.png)"},
      {"RTF with a picture", "{\\rtf1\\ansi Quarterly report\\par{\\pict\\pngblip\\picw1\\pich1 89504e470d0a1a0a}}",
       "note.rtf", "application/rtf", false, pictures},
      pdf("a page that is an image",
          t::make_pdf_with("", {.objects = {image_xobject}, .content = "q 500 0 0 700 50 50 cm /Im1 Do Q",
                                .resources = "/XObject << /Im1 6 0 R >>"}),
          pictures),
      pdf("an inline image", t::make_pdf_with("", {.content = report + "q 200 0 0 100 50 600 cm BI /W 1 /H 1 /CS /G /BPC 8 ID \x80 EI Q"}),
          pictures),
      {"HTML with a data: picture", "<p>Scan attached</p><img src=\"data:image/png;base64," + base64_encode(png) + "\">",
       "page.html", "text/html", false, pictures},
      {"HTML e-mail with a data: picture", html_mail, "mail.eml", "message/rfc822", false,
       "Only partly scanned: the e-mail holds a part that is not read whole (" + pictures + ")"},
      // What Word shows in review, in a branch it renders, above a base.
      word("a tracked deletion replaced by an insertion",
           word_body("<w:p>" + t::word_run("Customer SSN ") + "<w:del w:id=\"1\" w:author=\"Ada\"><w:r><w:delText>123-45-6789"
                     "</w:delText></w:r></w:del><w:ins w:id=\"2\" w:author=\"Ada\">" + t::word_run("on file") + "</w:ins></w:p>")),
      word("ruby text", word_body("<w:p>" + t::word_run("Customer SSN") + "<w:r><w:ruby><w:rubyPr/><w:rt>" +
                                  t::word_run("123-45-6789") + "</w:rt><w:rubyBase>" + t::word_run("Tanaka") +
                                  "</w:rubyBase></w:ruby></w:r></w:p>")),
      word("the branch Word 2010 renders",
           word_body("<w:p " + mc + ">" + t::word_run("Customer SSN 123-45-") + "<w:r><mc:AlternateContent><mc:Choice Requires=\"w14\">"
                     "<w:t>6789</w:t></mc:Choice><mc:Fallback><w:t>0000</w:t></mc:Fallback></mc:AlternateContent></w:r></w:p>")),
      sheet("phonetic text", t::make_sheet_package(region_row + "<row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is><t>Tanaka</t>"
                                                   "<rPh sb=\"0\" eb=\"6\"><t>123-45-6789</t></rPh></is></c></row></sheetData>")),
      // What Excel decodes or computes.
      sheet("escaped digits in a shared string",
            t::make_sheet_package(region_row + "<row r=\"2\"><c r=\"A2\" t=\"s\"><v>0</v></c></row></sheetData>",
                                  {{"xl/sharedStrings.xml", fmt::format(R"(<sst xmlns="{}" count="1" uniqueCount="1"><si><t>)"
                                                                        R"(Customer SSN _x0031__x0032_3-45-6789</t></si></sst>)",
                                                                        t::SHEET_NS)}})),
      sheet("escaped digits in an inline string",
            t::make_sheet_package(region_row + "<row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is><t>Customer SSN _x0031_23-45-6789"
                                               "</t></is></c></row></sheetData>")),
      sheet("a formula with no stored result",
            t::make_sheet_package(region_row + "<row r=\"2\"><c r=\"A2\" t=\"str\"><f>CONCATENATE(\"123-45-\",\"6789\")</f></c>"
                                               "</row></sheetData>"),
            "Only partly scanned: the file holds formulas with no stored result, which are not calculated"),
      // Layers, patterns, revisions, rich text and forms a PDF reader shows.
      pdf("a layer that is off",
          t::make_pdf_with("", {.catalog = layer_catalog, .objects = {"<< /Type /OCG /Name (Notes) >>"},
                                .content = report + "/OC /L1 BDC BT /F1 10 Tf 50 700 Td (" + pii + ") Tj ET EMC",
                                .resources = "/Properties << /L1 6 0 R >>"})),
      pdf("text inside a tiling pattern",
          t::make_pdf_with("", {.objects = {t::pdf_stream("/Type /Pattern /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 300 40] "
                                                          "/XStep 300 /YStep 40 /Resources << /Font << /F1 3 0 R >> >>",
                                                          "BT /F1 10 Tf 0 20 Td (" + pii + ") Tj ET")},
                                .content = report + "/Pattern cs /P1 scn 50 500 300 40 re f",
                                .resources = "/Pattern << /P1 6 0 R >>"})),
      pdf("an earlier revision",
          t::with_incremental_update(t::make_pdf_with(pii, {}), 5, t::pdf_stream("", report))),
      pdf("a free-text note's rich text",
          t::make_pdf_with("Quarterly report",
                           {.page = "/Annots [6 0 R]",
                            .objects = {"<< /Type /Annot /Subtype /FreeText /Rect [100 600 400 650] /DA (/Helv 12 Tf 0 g) "
                                        "/Contents (Quarterly report) /RC (" + rich_text + ") >>"}})),
      pdf("XFA form data",
          t::make_pdf_with("Quarterly report", {.catalog = "/AcroForm << /Fields [] /XFA 6 0 R >>",
                                                .objects = {t::pdf_stream("", xfa)}})),
      // Glyphs that stand for no character.
      pdf("an Identity-H font without a ToUnicode map",
          t::make_pdf_with("", {.objects = {identity_font, cid_font, descriptor},
                                .content = report + "BT /F2 10 Tf 50 700 Td <0014001500160010001700180010001900190019001A> Tj ET",
                                .fonts = "/F2 6 0 R"}),
          no_reading),
      pdf("a Type3 font whose glyph names read as nothing",
          t::make_pdf_with("", {.objects = {type3_font, t::pdf_stream("", "600 0 0 0 500 700 d1 0 0 500 700 re f")},
                                .content = report + "BT /F2 10 Tf 50 700 Td (ABAB) Tj ET", .fonts = "/F2 6 0 R"}),
          no_reading),
      // What a mail, calendar or Markdown reader decodes.
      text("text with a uuencoded block", "See the attached file.\n\n" + uuencoded("ssn.txt", pii), "notes.txt", "text/plain"),
      text("e-mail with a uuencoded block", headers + "Content-Type: text/plain\r\n\r\nSee below.\r\n\r\n" + uuencoded("ssn.txt", pii),
           "mail.eml", "message/rfc822"),
      {"text with BinHex data",
       "(This file must be converted with BinHex 4.0)\n:$f*TEQKPH#jdCA0d,R0TG!\"6593e8dP8)3#3\"!*!!!!!!!!!!!!!!!!!!!!!:\n",
       "notes.txt", "text/plain", false, "Only partly scanned: the file holds BinHex data, which is not decoded"},
      text("flowed e-mail whose soft break splits it", flowed + "Customer SSN 123-45- \r\n6789\r\n", "mail.eml", "message/rfc822"),
      text("folded calendar line", ics_head + "DESCRIPTION:Customer SSN 123-45-\r\n 6789\r\n" + ics_tail, "invite.ics", "text/calendar"),
      text("folded contact card line", "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Ada Lovelace\r\nNOTE:Customer SSN 123-\r\n\t45-6789\r\nEND:VCARD\r\n",
           "ada.vcf", "text/vcard"),
      text("quoted-printable vCalendar property",
           "BEGIN:VCALENDAR\r\nVERSION:1.0\r\nBEGIN:VEVENT\r\nDESCRIPTION;ENCODING=QUOTED-PRINTABLE:Customer SSN =31=32=33-45-=\r\n6789\r\n"
           "END:VEVENT\r\nEND:VCALENDAR\r\n",
           "invite.vcs", "text/x-vcalendar"),
      text("Markdown with backslash escapes", "# Notes\n\nCustomer SSN 123\\-45\\-6789\n", "notes.md", "text/markdown"),
      text("Markdown with emphasis inside the number", "# Notes\n\nCustomer SSN **123**-45-6789\n", "notes.md", "text/markdown"),
      // Text as a reader shows it: without what is drawn as nothing, every
      // script's digits, and direction overrides in the order shown.
      text("text with a zero-width space inside the number", "Customer SSN 123-45\u200B-6789", "notes.txt", "text/plain"),
      text("text with a soft hyphen inside the number", "Customer SSN 123\u00AD-45-6789", "notes.txt", "text/plain"),
      text("text in fullwidth digits", "Customer SSN \uFF11\uFF12\uFF13-\uFF14\uFF15-\uFF16\uFF17\uFF18\uFF19",
           "notes.txt", "text/plain"),
      text("text reversed by a right-to-left override", "Customer SSN \u202E9876-54-321\u202C", "notes.txt",
           "text/plain"),
      text("page with <bdo>", "<html><body><p>Customer SSN <bdo dir=\"rtl\">9876-54-321</bdo></p></body></html>",
           "page.html", "text/html"),
      text("page with an inline bidi-override style",
           "<html><body><p>Customer SSN <span style=\"unicode-bidi: bidi-override; direction: rtl\">9876-54-321</span>"
           "</p></body></html>",
           "page.html", "text/html"),
      // Twins holding nothing hidden: ordinary parts, a thumbnail no reader
      // shows, vector drawings, forms, annotations and decoded text.
      clean(word("document with a vector shape and a thumbnail", word_body(shape))),
      clean(word("document with a tracked change and ruby",
                 word_body("<w:p>" + t::word_run("Revenue ") + "<w:del w:id=\"1\" w:author=\"Ada\"><w:r><w:delText>fell"
                           "</w:delText></w:r></w:del><w:ins w:id=\"2\" w:author=\"Ada\">" + t::word_run("grew") + "</w:ins>"
                           "<w:r><w:ruby><w:rubyPr/><w:rt>" + t::word_run("kaisha") + "</w:rt><w:rubyBase>" +
                           t::word_run("Company") + "</w:rubyBase></w:ruby></w:r></w:p>"))),
      clean(sheet("workbook with escapes and phonetic text",
                  t::make_sheet_package(region_row + "<row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is><t>North_x000D_ East</t>"
                                                     "<rPh sb=\"0\" eb=\"5\"><t>kita</t></rPh></is></c><c r=\"B2\"><f>1+1</f>"
                                                     "<v>2</v></c></row></sheetData>"))),
      clean(pdf("PDF with a vector drawing, a layer that is on and a free-text note",
                t::make_pdf_with("", {.catalog = "/OCProperties << /OCGs [6 0 R] /D << /ON [6 0 R] >> >>",
                                      .page = "/Annots [7 0 R]",
                                      .objects = {"<< /Type /OCG /Name (Notes) >>",
                                                  "<< /Type /Annot /Subtype /FreeText /Rect [100 600 400 650] "
                                                  "/DA (/Helv 12 Tf 0 g) /Contents (Checked) /RC (<p>Checked</p>) >>"},
                                      .content = report + "0 0 1 rg 50 600 200 100 re f 1 w 50 550 m 250 550 l S "
                                                          "/OC /L1 BDC BT /F1 10 Tf 50 700 Td (Revenue grew) Tj ET EMC",
                                      .resources = "/Properties << /L1 6 0 R >>"}))),
      clean(pdf("PDF saved twice", t::with_incremental_update(t::make_pdf_with("Quarterly report", {}), 5,
                                                              t::pdf_stream("", "BT /F1 10 Tf 50 750 Td (Revenue grew) Tj ET")))),
      clean(text("calendar with folded lines", ics_head + "DESCRIPTION:Quarterly review of the accounts with the fin\r\n ance team\r\n" + ics_tail,
                 "invite.ics", "text/calendar")),
      clean(text("flowed e-mail", flowed + "Lunch at noon? We could \r\ntry the new place.\r\n", "mail.eml", "message/rfc822")),
      clean(text("text with fullwidth digits and invisible characters",
                 "Order \uFF11\uFF12\uFF13 ships\u200B to\u00AD day, \u202Eevol htiw\u202C", "notes.txt", "text/plain")),
      clean(text("page with <bdo>", "<html><body><p>Hello <bdo dir=\"rtl\">dlrow</bdo> 9876-54-32</p></body></html>",
                 "page.html", "text/html")),
      clean(text("Markdown with escapes and emphasis", "# Notes\n\nRevenue grew **12%**, see \\*note\\*.\n", "notes.md", "text/markdown")),
  };
}

// Joins the cases about the content as a whole, meaning its kind, encoding, declared type and
// size, with the four lists about places inside a file. A new case in one of those lists reaches
// each test that uses this function without further change.
inline std::vector<ScanCase> scan_cases() {
  const std::string pii = policy::gate_testing::PII_TEXT;
  // The filler is 150,000 bytes, so the number starts beyond the first 100 KB and a scan of only
  // the beginning would miss it. The line break keeps the filler from running into the text. A
  // twin with the filler alone has to pass, so length by itself is no reason to turn content down.
  const std::string past_100k = std::string(150'000, 'a') + "\n" + pii;
  // The compound-file header of a pre-2007 Word document, then its text.
  const std::string binary_doc = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(504, '\0') + pii;
  // Two archives expect this same line, one holding the number and one holding harmless text. The
  // refusal thus rests on the kind of file and reveals nothing about what is inside.
  const std::string archive_note = "Not scanned: an archive, whose files are not read";
  // Several entries pair a misleading declared type with plain text. The number sent as image/png
  // still has to be found and "figures" sent as a binary type still has to pass, so the bytes
  // decide and not the label. The last entry is 5,000,001 bytes of harmless text, one byte over
  // the limit its sentence names, and is turned down because it is not read.
  std::vector<ScanCase> cases = {
      {"plain text", "quarterly figures: 42", "notes.txt", "text/plain", true, ""},
      {"zip holding personal data", documents::testing::make_zip({{"notes.txt", pii}}), "notes.zip",
       "application/zip", false, archive_note},
      {"zip of harmless text", documents::testing::make_zip({{"notes.txt", "figures"}}), "notes.zip",
       "application/zip", false, archive_note},
      {"UTF-16 with a byte-order mark holding personal data", utf16le_with_mark(pii), "notes.txt", "text/plain",
       false, ""},
      {"harmless UTF-16 with a byte-order mark", utf16le_with_mark("figures"), "notes.txt", "text/plain", true, ""},
      {"binary .doc", binary_doc, "notes.doc", "application/msword", false,
       "Not scanned: a binary Office document, whose text is not read"},
      {"text declared as a binary type", pii, "data.csv", "application/octet-stream", false, ""},
      {"text declared as an image", pii, "photo.png", "image/png", false, ""},
      {"harmless text declared as a binary type", "figures", "data.bin", "application/octet-stream", true, ""},
      {"personal data past 100 KB", past_100k, "long.txt", "text/plain", false, ""},
      {"harmless text past 100 KB", std::string(150'000, 'a'), "long.txt", "text/plain", true, ""},
      {"HTML with hidden text", "<html><body><p>Hello</p><!-- " + pii + " --></body></html>", "page.html",
       "text/html", false, ""},
      {"HTML with text hidden by style",
       "<html><body><p>Hello</p><div style=\"display:none\">" + pii + "</div></body></html>", "page.html",
       "text/html", false, ""},
      {"gzip holding personal data", gzipped_pii(), "payroll.txt.gz", "application/gzip", false,
       "Not scanned: a compressed file, whose content is not read"},
      {"unknown binary", std::string("\x01\x02\0\x03", 4), "blob.bin", "application/octet-stream", false,
       "Not scanned: the type of the content is not recognised"},
      {"content too large to scan", std::string(5'000'001, 'a'), "big.txt", "text/plain", false,
       "Not scanned: the content is over 5,000,000 bytes, more than a scan reads"},
  };
  // The loop keeps the returned list alive until it ends, and the elements are bound as non-const
  // so that they can be moved out of it. Moving hands over the strings without copying their
  // bytes.
  for (ScanCase& c : hidden_place_cases()) cases.push_back(std::move(c));
  for (ScanCase& c : reader_shown_cases()) cases.push_back(std::move(c));
  // This list and the next come from headers of their own. As the loop empties the elements it
  // visits, each function has to return a fresh list and not a reference to one it keeps.
  for (ScanCase& c : computed_value_cases()) cases.push_back(std::move(c));
  for (ScanCase& c : decoded_text_cases()) cases.push_back(std::move(c));
  // Each call builds the table anew, including a string of five million bytes, so a test that
  // needs it repeatedly does better to hold on to one result.
  return cases;
}

}  // namespace corvane::connectors::scan_testing
