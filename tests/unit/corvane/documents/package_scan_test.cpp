// What an Office package is scanned as: each member by what its bytes are,
// every entry and byte of the archive, and each part as its reader renders
// it, with what this reader cannot render said rather than read literally.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/documents/document_fixtures.hpp"
#include "corvane/documents/upload_scan.hpp"

namespace corvane::documents {
namespace {

using testing::make_word_package;
using testing::word_paragraph;
using testing::word_part;
using testing::word_run;
using testing::ZipMember;

// A string_view cannot be joined to a std::string with + before C++26, so the tests copy it into a
// local string first.
constexpr std::string_view SSN = "123-45-6789";

// One package and what its scan must give. The message in unscanned is compared in full, and an
// empty one also means that the scan must call itself complete.
struct Case {
  std::string name;
  std::string bytes;
  std::string shown;  // what the scan must read as a whole word; "" for nothing
  std::string unscanned;
};

// Compares ASCII ranges directly, so the result does not depend on the locale. Bytes of multi-byte
// UTF-8 characters count as boundaries, and the underscore counts as part of a word.
bool is_word_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// Whether `shown` stands in `text` with no letter or digit run into it, as
// the personal-data patterns need it.
bool reads_whole(const std::string& text, const std::string& shown) {
  // Moves on by one byte after a failed match, so a later occurrence can still succeed. In
  // "1123-45-6789 123-45-6789" the match at 1 has a digit before it and is passed over, and the
  // one at 13 is accepted.
  for (std::size_t at = text.find(shown); at != std::string::npos; at = text.find(shown, at + 1)) {
    // The test for position 0 comes first so that text[at - 1] is never read before the start. The
    // next line guards the end of the text in the same way.
    const bool open = at == 0 || !is_word_byte(text[at - 1]);
    const bool close = at + shown.size() == text.size() || !is_word_byte(text[at + shown.size()]);
    if (open && close) return true;
  }
  return false;
}

// Runs each case through scan_content, which gets the bytes alone, without a file name or type.
void expect_scans(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScanText scan = scan_content(c.bytes);
    // An empty shown skips the text check; it does not assert that the text is empty. Such rows
    // rest on the message alone.
    if (!c.shown.empty()) {
      EXPECT_TRUE(reads_whole(scan.text, c.shown)) << scan.text;
    }
    EXPECT_EQ(scan.unscanned, c.unscanned);
    // Ties the flag to the message: a scan is complete exactly when it has nothing to report as
    // unscanned.
    EXPECT_EQ(scan.complete, c.unscanned.empty());
  }
}

// Builds the full message for members that could not be read, so the rows below need only give the
// member's name.
std::string unread(const std::string& names) {
  return "Only partly scanned: the file holds parts whose text is not read (" + names + ")";
}

// The name of a member must not decide how it is treated: text under a .png name is read as text,
// and a picture is reported as one whatever the spelling of its extension. A picture or font with
// bytes after its end matches no known kind exactly, so the whole member is reported as unread.
TEST(PackageScan, ReadsEachMemberByWhatItsBytesAre) {
  const std::string ssn(SSN);
  const std::string png(testing::PNG_BYTES);
  // A complete package with the number in its header, stored below as a member of another package.
  // Finding it shows that the scan goes into nested packages and reads more there than the main
  // document.
  const std::string embedded =
      make_word_package({{"word/header1.xml", word_part("hdr", word_paragraph(word_run("Embedded " + ssn)))}});
  // The strings that hold a zero byte or raw signature bytes are built with an explicit length of
  // 8. Without it the constructor would stop at the first zero byte and drop the rest of the
  // prefix.
  expect_scans({
      {"fonts and printer settings that really are those",
       make_word_package({{"ppt/fonts/font1.fntdata", testing::font_bytes(false)},
                          {"xl/printerSettings/printerSettings1.bin", testing::printer_settings_bytes("Office")}}),
       "Office", ""},
      // A picture is shown, but its text is not read; the thumbnail a file
      // browser shows is no part of the document, unless a part shows it.
      {"a picture, whatever its name", make_word_package({{"word/media/a.JPEG", png}}), "",
       "Only partly scanned: the file holds pictures, whose text is not read (word/media/a.JPEG)"},
      {"a thumbnail a part shows",
       make_word_package({{"word/_rels/document.xml.rels",
                           R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
                           R"(<Relationship Id="rId9" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image")"
                           R"( Target="../docProps/thumbnail.jpeg"/></Relationships>)"}}),
       "", "Only partly scanned: the file holds pictures, whose text is not read (docProps/thumbnail.jpeg)"},
      {"text stored as an image", make_word_package({{"word/media/image2.png", "Customer SSN " + ssn}}), ssn, ""},
      {"a printer named with it",
       make_word_package({{"xl/printerSettings/printerSettings1.bin", testing::printer_settings_bytes("SSN " + ssn)}}), ssn,
       ""},
      {"a document inside", make_word_package({{"word/embeddings/Document1.docx", embedded}}), "Embedded " + ssn, ""},
      {"an image with bytes after its end", make_word_package({{"word/media/image2.png", png + ssn}}), "",
       unread("word/media/image2.png")},
      {"a font with bytes after its end", make_word_package({{"word/fonts/font2.odttf", testing::font_bytes(true) + ssn}}),
       "", unread("word/fonts/font2.odttf")},
      // The closed rule: a member no reader here knows is not passed as read.
      {"a member of no known kind",
       make_word_package({{"xl/printerSettings/printerSettings2.bin", std::string("\x01\x02\0 SSN ", 8) + ssn}}), "",
       unread("xl/printerSettings/printerSettings2.bin")},
      {"a binary Office document inside",
       make_word_package({{"word/embeddings/oleObject1.bin", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + ssn}}),
       "", unread("word/embeddings/oleObject1.bin")},
  });
}

// Names are replaced by others of the same length, such as documenX.xml by document.xml, so the
// lengths and offsets recorded in the ZIP structure still fit.
TEST(PackageScan, ReadsEveryEntryAndEveryByteOfTheArchive) {
  const std::string ssn(SSN);
  // A second "word/document.xml": written under another name, then renamed.
  const std::string twice = testing::with_renamed_member(
      make_word_package({{"word/documenX.xml", testing::word_document_xml(word_paragraph(word_run("SSN " + ssn)))}}),
      "word/documenX.xml", "word/document.xml");
  // Also used as the expected text, so the archive comment has to come through word for word.
  const std::string comment = "Archive note: SSN " + ssn;
  const std::string commented = testing::with_archive_comment(make_word_package(), comment);
  const std::string clean = make_word_package();
  // Two outcomes are told apart. A duplicate member and the archive comment are read, so the scan
  // stays complete. Bytes after the archive, or a local header that disagrees with the directory,
  // are not read as content and make the scan partial.
  expect_scans({
      {"a second member of the same name", twice, "SSN " + ssn, ""},
      {"the archive comment", commented, comment, ""},
      {"bytes after the archive", clean + "Customer SSN " + ssn, "",
       "Only partly scanned: the file holds bytes outside its members, which are not read"},
      {"a member whose local header names another part",
       testing::with_renamed_member(make_word_package({{"word/extra.xml", "<a/>"}}), "word/extra.xml", "word/extrb.xml", 1), "",
       "Only partly scanned: the file holds bytes outside its members, which are not read"},
  });
}

// The closed rule for parts: an element of the Office vocabulary whose text
// this reader does not know how to show is named, however its text reads;
// elements of other vocabularies, and every attribute, are read as they
// stand.
TEST(PackageScan, AnElementItDoesNotRenderMakesItPartial) {
  const std::string ssn(SSN);
  // Puts an ordinary "Report" paragraph before the markup under test, so the document always has
  // some text that renders normally.
  const auto body = [](const std::string& xml) {
    return make_word_package({{"word/document.xml", testing::word_document_xml(word_paragraph(word_run("Report")) + xml)}});
  };
  // Being partial does not mean that the text is dropped: the first and last rows expect both the
  // number and the message. The same unknown element with the value in an attribute and no text of
  // its own stays complete, since it is the text inside the element that triggers the report.
  expect_scans({
      {"an unknown Word element carrying text", body("<w:p><w:secretNote>SSN " + ssn + "</w:secretNote></w:p>"),
       "SSN " + ssn, "Only partly scanned: the file holds text in elements that are not read as shown (w:secretNote)"},
      {"an element of another vocabulary", body("<x:note xmlns:x=\"urn:example\">SSN " + ssn + "</x:note>"),
       "SSN " + ssn, ""},
      {"an unknown attribute", body("<w:p><w:secretNote w:value=\"SSN " + ssn + "\"/></w:p>"), "SSN " + ssn, ""},
      {"text straight inside a paragraph", body("<w:p>SSN " + ssn + "</w:p>"), "SSN " + ssn,
       "Only partly scanned: the file holds text in elements that are not read as shown (w:p)"},
  });
}

// A number split over several elements has to come out in one piece, or a pattern looking for it
// would miss it. Where the printed characters cannot be known, the scan must say so instead of
// joining what it has.
TEST(PackageScan, JoinsRunsAsWordRendersThem) {
  // The extra parts are taken by value, because the document part is appended to them before the
  // package is built.
  const auto body = [](const std::string& xml, std::vector<ZipMember> more = {}) {
    more.push_back({"word/document.xml", testing::word_document_xml(xml)});
    return make_word_package(more);
  };
  const auto run = [](const std::string& inner) { return "<w:r>" + inner + "</w:r>"; };
  // xml:space="preserve" keeps the spaces at the ends of a run, such as the one after "SSN " in
  // the symbol case.
  const auto t = [](const std::string& text) { return "<w:t xml:space=\"preserve\">" + text + "</w:t>"; };
  // A paragraph reaches its label in two steps: its numId 7 names a num element, which points to
  // abstract definition 4, where level 0 holds the format. The identifiers differ, so mixing the
  // two up would find nothing.
  const auto numbering = [](const std::string& level) {
    return ZipMember{"word/numbering.xml",
                     word_part("numbering", "<w:abstractNum w:abstractNumId=\"4\"><w:lvl w:ilvl=\"0\">" + level +
                                                "</w:lvl></w:abstractNum><w:num w:numId=\"7\"><w:abstractNumId w:val=\"4\"/></w:num>")};
  };
  // Writes the given number of footnote references with ids from 2 upwards. The ids are not the
  // numbers shown, which come from counting the references.
  const auto notes = [](int count) {
    std::string references;
    for (int i = 0; i < count; ++i) references += "<w:r><w:footnoteReference w:id=\"" + std::to_string(i + 2) + "\"/></w:r>";
    return references;
  };
  // Paragraph properties that attach level 0 of list 7; they match the part built by the numbering
  // helper.
  const std::string numbered = "<w:pPr><w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"7\"/></w:numPr></w:pPr>";
  // The label row starts at 6789, so "SSN 123-45-%1" becomes "SSN 123-45-6789"; the space suffix
  // then keeps it apart from "on file", which would otherwise run into the digits. In the footnote
  // row eight references come first, so the next one shows 9 and completes "123-45-678", although
  // its id is 2. Symbol characters 0031 and F032 give "1" and "2". Deleted text is included here,
  // whereas extract_text leaves it out.
  expect_scans({
      {"runs on lines of their own", body("<w:p>\n  " + run(t("SSN 123")) + "\n  " + run(t("-45-6789")) + "\n</w:p>"),
       "SSN 123-45-6789", ""},
      {"runs split by bookmarks",
       body("<w:p>" + run(t("SSN 123")) + "<w:bookmarkStart w:id=\"0\" w:name=\"_GoBack\"/>" + run(t("-45")) +
            "<w:bookmarkEnd w:id=\"0\"/><w:bookmarkStart w:id=\"1\" w:name=\"_Hlk1234\"/>" + run(t("-6789")) + "</w:p>"),
       "SSN 123-45-6789", ""},
      {"non-breaking hyphens",
       body("<w:p>" + run(t("SSN 123") + "<w:noBreakHyphen/>" + t("45") + "<w:noBreakHyphen/>" + t("6789")) + "</w:p>"),
       "SSN 123\u201145\u20116789", ""},
      {"symbol characters",
       body("<w:p>" + run(t("SSN ") + "<w:sym w:font=\"Arial\" w:char=\"0031\"/><w:sym w:font=\"Symbol\" w:char=\"F032\"/>" +
                          t("3-45-6789")) + "</w:p>"),
       "SSN 123-45-6789", ""},
      {"a field code between runs",
       body("<w:p>" + run(t("SSN 123-45")) + run("<w:instrText> PAGE </w:instrText>") + run(t("-6789")) + "</w:p>"),
       "SSN 123-45-6789", ""},
      {"a tracked deletion shown in place",
       body("<w:p>" + run(t("SSN 123-45-")) + "<w:del>" + run("<w:delText>6789</w:delText>") + "</w:del></w:p>"),
       "SSN 123-45-6789", ""},
      {"a numbering label",
       body("<w:p>" + numbered + run(t("on file")) + "</w:p>",
            {numbering("<w:start w:val=\"6789\"/><w:numFmt w:val=\"decimal\"/><w:lvlText w:val=\"SSN 123-45-%1\"/>"
                       "<w:suff w:val=\"space\"/>")}),
       "SSN 123-45-6789", ""},
      {"a numbering label with no suffix",
       body("<w:p>" + numbered + run(t("6789")) + "</w:p>",
            {numbering("<w:start w:val=\"1\"/><w:lvlText w:val=\"SSN 123-45-\"/><w:suff w:val=\"nothing\"/>")}),
       "SSN 123-45-6789", ""},
      {"a numbering label in a format not read",
       body("<w:p>" + numbered + run(t("Item")) + "</w:p>",
            {numbering("<w:start w:val=\"1\"/><w:numFmt w:val=\"chineseCounting\"/><w:lvlText w:val=\"%1\"/>")}),
       "", "Only partly scanned: the file holds list numbers in a format that is not read"},
      {"a footnote's number",
       body("<w:p>" + run(t("Notes")) + notes(8) + "</w:p><w:p>" + run(t("SSN 123-45-678")) + notes(1) + "</w:p>"),
       "SSN 123-45-6789", ""},
      {"a page number run into digits", body("<w:p>" + run(t("SSN 123-45-678")) + testing::word_field("PAGE", "1") + "</w:p>"),
       "", "Only partly scanned: the file holds text in elements that are not read as shown (w:fldChar)"},
      {"a date run into digits", body("<w:p>" + run(t("SSN 123-45-")) + run("<w:yearLong/>") + "</w:p>"), "",
       "Only partly scanned: the file holds text in elements that are not read as shown (w:yearLong)"},
      {"a watermark",
       make_word_package({{"word/header1.xml",
                           word_part("hdr", "<w:p>" + run("<w:pict><v:shape xmlns:v=\"urn:schemas-microsoft-com:vml\">"
                                                          "<v:textpath style=\"font-family:Calibri\" string=\"SSN 123-45-6789\"/>"
                                                          "</v:shape></w:pict>") + "</w:p>")}}),
       "SSN 123-45-6789", ""},
  });
}

// Cells must be scanned as displayed, because the stored value alone can hide the pattern:
// 123456789 has no hyphens until its format adds them, and 6789 gains its first five digits from a
// literal in the format.
TEST(PackageScan, ShowsCellsAndPagesAsTheSpreadsheetReaderDoes) {
  // The note's text is split over two runs with font settings between them. The runs must join
  // without a gap, and the settings must not leave anything between the digits.
  const std::string comments = fmt::format(
      R"(<comments xmlns="{}"><authors><author>Ada</author></authors><commentList><comment ref="A1" authorId="0"><text>)"
      R"(<r><rPr><b/><sz val="9"/><rFont val="Tahoma"/></rPr><t>SSN 123-45</t></r><r><rPr><sz val="9"/></rPr><t>-6789</t></r>)"
      R"(</text></comment></commentList></comments>)",
      testing::SHEET_NS);
  // A minimal sheet with one text cell, shared by the rows that test a note, a header or a footer,
  // so that the number can come only from the added part.
  const std::string sheet = "<sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Region</t></is></c></row></sheetData>";
  // The header codes are written as &amp;C because they sit inside XML; they must be unescaped
  // before they are read as codes. In the footer row the page number follows "678" directly and
  // would add digits to it, so the scan is partial and names oddFooter. In "*10" the 1 is a fill
  // character, repeated to the width of the column, so the digits shown do not follow from the
  // value and format alone.
  expect_scans({
      {"the social security number format", testing::formatted_workbook("000-00-0000", 123456789), "123-45-6789", ""},
      {"a literal in the format", testing::formatted_workbook("\"123-45-\"0000", 6789), "123-45-6789", ""},
      {"a format that fills with digits", testing::formatted_workbook("*10", 5), "",
       "Only partly scanned: the file holds cell formats that are not read"},
      {"a date", testing::formatted_workbook("yyyy-mm-dd", 45292), "2024-01-01", ""},
      {"the rich text of a note",
       testing::make_sheet_package(sheet, {{"xl/comments1.xml", comments}}), "SSN 123-45-6789", ""},
      {"a page header code",
       testing::make_sheet_package(sheet + "<headerFooter><oddHeader>&amp;C123-45-6789</oddHeader></headerFooter>"),
       "123-45-6789", ""},
      {"a page number run into digits",
       testing::make_sheet_package(sheet + "<headerFooter><oddFooter>&amp;R123-45-678&amp;P</oddFooter></headerFooter>"), "",
       "Only partly scanned: the file holds text in elements that are not read as shown (oddFooter)"},
  });
}

}  // namespace
}  // namespace corvane::documents
