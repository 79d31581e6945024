// What a file is scanned as: the type its bytes show, whatever it is
// called, and all of its text, complete only when every bit was read.
#include "corvane/documents/upload_scan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>

#include "corvane/crypto_util.hpp"
#include "corvane/documents/document_fixtures.hpp"
#include "corvane/documents/document_text.hpp"
#include "corvane/documents/extractors.hpp"

namespace corvane::documents {
namespace {

using testing::make_docx;
using testing::make_pdf;
using testing::make_zip;
using testing::word_paragraph;
using testing::word_run;

// Each row gives detect_mime_type only bytes, so no file name or declared type can sway the
// answer. The row's name serves only to label a failure.
TEST(UploadScan, DetectsTheTypeFromTheBytes) {
  struct Case {
    std::string name;
    std::string bytes;
    // Empty means that no type may be reported, which is a different result from text/plain.
    std::optional<std::string> expected;
  };
  // Rows whose NUL bytes matter give the literal's length, because a std::string made from a bare
  // literal ends at the first NUL. A NUL rules out plain text wherever it stands: in the 8 KB row
  // it is at offset 9,001, after 9,000 letters and a digit. After a UTF-16 byte-order mark, NULs
  // are half of each ASCII character, so those rows are still text.
  const std::vector<Case> cases = {
      {"PDF", make_pdf({{"Hello"}}), std::string(PDF_MIME_TYPE)},
      {"DOCX", make_docx(word_paragraph(word_run("Hi"))), std::string(DOCX_MIME_TYPE)},
      {"XLSX", make_zip({{"xl/workbook.xml", "<workbook/>"}}), std::string(XLSX_MIME_TYPE)},
      {"PPTX", make_zip({{"ppt/presentation.xml", "<p/>"}}), std::string(PPTX_MIME_TYPE)},
      {"other archive", make_zip({{"notes.txt", "x"}}), std::string(ZIP_MIME_TYPE)},
      {"PNG", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), "image/png"},
      {"JPEG", std::string("\xFF\xD8\xFF\xE0\0\x10JFIF", 10), "image/jpeg"},
      {"GIF", "GIF89a\x01\0\x01\0", "image/gif"},
      {"WebP", std::string("RIFF\x24\0\0\0WEBPVP8 ", 16), "image/webp"},
      {"HTML after a byte-order mark and blanks", "\xEF\xBB\xBF\n  <!DOCTYPE html><p>x</p>", "text/html"},
      {"plain text", "Customer SSN 123-45-6789", "text/plain"},
      {"Latin-1 text", "caf\xE9 123-45-6789", "text/plain"},
      {"binary with a NUL byte", std::string("\x01\x02\0\x03", 4), std::nullopt},
      {"text with a NUL byte past 8 KB", std::string(9'000, 'a') + std::string("1\0", 2), std::nullopt},
      {"HTML fragment after a comment", "<!-- saved --><p>x</p>", "text/html"},
      {"XML", "<?xml version=\"1.0\"?><r/>", "text/xml"},
      {"SVG", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "text/xml"},
      {"RTF", "{\\rtf1 x}", "text/rtf"},
      {"e-mail", "Received: by x\r\nFrom: a@example.com\r\n\r\nHi", "message/rfc822"},
      {"text that only looks like a header", "Note: call back", "text/plain"},
      {"JSON lines", "{\"id\": 1}\n{\"name\": \"Ada\"}\n", "text/plain"},
      {"e-mail opening with its signature", "DKIM-Signature: v=1;\r\n\tb=x\r\nContent-Type: text/plain\r\n\r\nHi",
       "message/rfc822"},
      {"e-mail opening with its content type", "Content-Type: text/plain\r\n\r\nHi", "message/rfc822"},
      {"mailbox", "From a@example.com Mon Jan  1 00:00:00 2024\nFrom: a@example.com\n\nHi\n", "application/mbox"},
      {"UTF-16 text after its byte-order mark", std::string("\xFF\xFEh\0i\0", 6), "text/plain"},
      {"UTF-16 HTML after its byte-order mark", std::string("\xFE\xFF\0<\0h\0t\0m\0l\0>", 14), "text/html"},
      {"binary Office document", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1\0\0", 10), std::nullopt},
  };
  for (const auto& c : cases) {
    // The trace adds the row's name to a failure. The check below is an EXPECT, so the rows after
    // a failing one still run.
    SCOPED_TRACE(c.name);
    // Both sides are compared as optionals, so a row expecting std::nullopt passes only when no
    // type at all comes back.
    EXPECT_EQ(detect_mime_type(c.bytes), c.expected);
  }
}

// Widens ASCII to UTF-16 or UTF-32 by padding each character with zero bytes to the given width.
// "S" (0x53) becomes 53 00 with width 2 little-endian, 00 53 big-endian, and 53 00 00 00 with
// width 4 little-endian. The width must be at least 1, and callers put the byte-order mark in
// front themselves.
std::string wide(const std::string& ascii, bool big_endian, int width) {
  std::string out;
  for (const char c : ascii) {
    std::string unit(static_cast<std::size_t>(width), '\0');
    // The character is the lowest byte of its unit, so it goes last in big-endian order and first
    // in little-endian. The other bytes keep the zero they were filled with.
    unit[big_endian ? unit.size() - 1 : 0] = c;
    out += unit;
  }
  return out;
}

// Whether the number is found and whether the scan is complete are checked apart, since neither
// implies the other: the PDF without its end marker yields the number yet is incomplete, and empty
// content yields nothing yet is complete.
TEST(UploadScan, IsCompleteOnlyWhenEveryBitOfTextWasRead) {
  const std::string ssn = "SSN 123-45-6789";
  // The number follows 30,000 letters and a space, so it turns up only if reading goes on to the
  // very end.
  const std::string long_text = std::string(30'000, 'a') + " " + ssn;
  std::string long_docx_runs;
  for (int i = 0; i < 3'000; ++i) long_docx_runs += word_paragraph(word_run("paragraph number " + std::to_string(i)));
  // Multiparts inside multiparts, 40 deep, the text at the bottom.
  std::string nested = "text at the bottom";
  // Each round wraps the text so far in one more multipart, so b0 is the innermost boundary and
  // b39 the outermost. Every level needs its own boundary, or an outer part would be split at an
  // inner delimiter.
  for (int i = 0; i < 40; ++i) {
    const std::string boundary = "b" + std::to_string(i);
    // The result opens with its own Content-Type field and the blank line that ends a header
    // block. That lets the e-mail row below put it straight after From and MIME-Version, where it
    // completes the message's header.
    nested = "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n--" + boundary + "\r\n" + nested +
             "\r\n--" + boundary + "--\r\n";
  }
  struct Case {
    std::string name;
    std::string bytes;
    // Set when the digits must appear in the scanned text. The row may still be incomplete.
    bool finds_ssn;
    bool complete;
    // The exact sentence expected for what was left out. In this table it is empty just where
    // complete is true.
    std::string unscanned;
  };
  // The UTF-32LE mark FF FE 00 00 begins with the UTF-16LE mark FF FE, so the longer one has to be
  // recognised first, or that row would be read as UTF-16. The row cut inside a character has 2
  // bytes of mark, 30 of text and one stray byte. That odd byte makes the whole text invalid, and
  // not even the number before it is kept.
  const std::vector<Case> cases = {
      {"text past the preview cap", long_text, true, true, ""},
      {"HTML", "<html><body><p>" + ssn + "</p></body></html>", true, true, ""},
      {"HTML hiding it in a comment", "<html><body><!-- " + ssn + " --></body></html>", true, true, ""},
      {"UTF-8 after its byte-order mark", "\xEF\xBB\xBF" + ssn, true, true, ""},
      {"UTF-16LE", std::string("\xFF\xFE", 2) + wide(ssn, false, 2), true, true, ""},
      {"UTF-16BE", std::string("\xFE\xFF", 2) + wide(ssn, true, 2), true, true, ""},
      {"UTF-32LE", std::string("\xFF\xFE\0\0", 4) + wide(ssn, false, 4), true, true, ""},
      {"UTF-32BE", std::string("\0\0\xFE\xFF", 4) + wide(ssn, true, 4), true, true, ""},
      {"UTF-16 cut inside a character", std::string("\xFF\xFE", 2) + wide(ssn, false, 2) + "x", false, false,
       "Not scanned: the content is not valid UTF-16LE text"},
      {"a short document", make_docx(word_paragraph(word_run(ssn))), true, true, ""},
      {"a PDF", make_pdf({{ssn}}), true, true, ""},
      {"a damaged document", make_zip({{"word/document.xml", "<w:document"}}), false, false,
       "Only partly scanned: the file holds parts whose text is not read (word/document.xml)"},
      {"a PDF that is no PDF", "%PDF-1.7\nnothing else", false, false, "Not scanned: the document could not be read"},
      {"a PDF without its end-of-file marker", make_pdf({{ssn}}).substr(0, make_pdf({{ssn}}).rfind("%%EOF")), true,
       false, "Only partly scanned: the file holds no end-of-file marker, so what follows the PDF is not known"},
      {"a PDF with blank lines after its end", make_pdf({{ssn}}) + "\r\n\n", true, true, ""},
      // The card's preview is a window; the scan is not.
      {"a document longer than the preview", make_docx(long_docx_runs + word_paragraph(word_run(ssn))), true, true,
       ""},
      {"an archive", make_zip({{"notes.txt", ssn}}), false, false, "Not scanned: an archive, whose files are not read"},
      {"an image", std::string("\x89PNG\r\n\x1a\n", 8), false, false, "Not scanned: an image, whose text is not read"},
      {"a binary Office document", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1\0", 9) + ssn, false, false,
       "Not scanned: a binary Office document, whose text is not read"},
      {"unknown binary", std::string("\x01\0", 2) + ssn, false, false,
       "Not scanned: the type of the content is not recognised"},
      {"too large", std::string(MAX_SCAN_BYTES, 'a') + ssn, false, false,
       "Not scanned: the content is over 5,000,000 bytes, more than a scan reads"},
      {"nothing", "", false, true, ""},
      {"an e-mail nested deeper than a scan reads", "From: a@example.com\r\nMIME-Version: 1.0\r\n" + nested, false,
       false, "Only partly scanned: the e-mail holds a part that is not read whole (parts nested too deeply to read)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScanText scan = scan_content(c.bytes);
    // Only the digits are searched for, without the "SSN" before them, and the result is compared
    // with the flag, so a number that turns up where none is expected fails as well.
    EXPECT_EQ(scan.text.find("123-45-6789") != std::string::npos, c.finds_ssn);
    EXPECT_EQ(scan.complete, c.complete);
    EXPECT_EQ(scan.unscanned, c.unscanned);
  }
}

// The card may show a window; the scan reads every part.
TEST(UploadScan, TheCardShowsThePreviewWhileTheScanReadsEveryPart) {
  const std::string ssn = "SSN 123-45-6789";
  // The number is placed only in a page header part, outside the document's body, so it can reach
  // the text only if the scan reads that part too.
  const ScanText word = scan_content(testing::make_word_package(
      {{"word/header1.xml", testing::word_part("hdr", word_paragraph(word_run(ssn)))}}));
  EXPECT_TRUE(word.complete);
  EXPECT_NE(word.text.find(ssn), std::string::npos);
  // The whole preview is compared, so header text leaking into it would fail here. It also fixes
  // how the body is shown: a heading after "#", a list item after "-", and blank lines between
  // blocks.
  EXPECT_EQ(word.preview_text(),
            "# Quarterly report\n\nRevenue grew in every region.\n\nCosts held steady.\n\nSteps:\n\n- Close the books");

  // Objects added to the PDF are numbered from 6, so /Info 6 0 R points at the first entry of the
  // list, the one holding the author.
  const ScanText pdf = scan_content(testing::make_pdf_with("Page text", {"", "", "/Info 6 0 R", {"<< /Author (" + ssn + ") >>"}}));
  EXPECT_TRUE(pdf.complete);
  // The property's name is put before its value in the scanned text, while the preview below stays
  // the page text alone.
  EXPECT_NE(pdf.text.find("Author: " + ssn), std::string::npos);
  EXPECT_EQ(pdf.preview_text(), "Page text");

  // &#49; is the character 1, so the number appears only if references are resolved inside the
  // comment as well as in the page's visible text.
  const ScanText page = scan_content("<p>Hello &amp; <b>welcome</b></p><!-- &#49;23-45-6789 -->");
  EXPECT_NE(page.text.find("123-45-6789"), std::string::npos);
  EXPECT_EQ(page.preview_text().find("<b>"), std::string::npos);
}

// However long the text, the card shows extraction's window of it, and the
// scan still reads the end.
TEST(UploadScan, TheCardShowsAtMostTheWindowOfAnyText) {
  const std::string ssn = "SSN 123-45-6789";
  // Filled below with lines of 46 bytes that hold 44 characters, since each accented letter takes
  // two bytes. It ends at 6,522 lines, which is 300,012 bytes but 286,968 characters, so a window
  // measured in bytes would come out shorter than one measured in characters.
  std::string long_text;
  while (long_text.size() < 300'000) long_text += "Quarterly figures for the north region \xC3\xA9t\xC3\xA9.\n";
  struct Case {
    std::string name;
    std::string bytes;
  };
  // The same long text arrives as four kinds of content, so that each kind is held to the same
  // window. The number stands at the end of every row.
  const std::vector<Case> cases = {
      {"plain text", long_text + ssn},
      {"text with a reference", "Fish &amp; chips\n" + long_text + ssn},
      {"a page", "<html><body><p>" + long_text + "</p><p>" + ssn + "</p></body></html>"},
      {"an e-mail", "From: a@example.com\r\nSubject: figures\r\nContent-Type: text/plain\r\n\r\n" + long_text + ssn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScanText scan = scan_content(c.bytes);
    EXPECT_TRUE(scan.complete);
    EXPECT_NE(scan.text.find(ssn), std::string::npos);
    const std::string& shown = scan.preview_text();
    // Counts characters rather than bytes by skipping UTF-8 continuation bytes, whose top two bits
    // are 10. Of the pair C3 A9, C3 counts and A9 does not, which makes one character.
    const auto chars = std::count_if(shown.begin(), shown.end(), [](char ch) { return (ch & 0xC0) != 0x80; });
    // Equality is stricter than an upper limit: the window must be filled, and nothing such as a
    // note about the cut may be added beyond it. The cast is there because count_if returns a
    // signed number.
    EXPECT_EQ(static_cast<std::size_t>(chars), MAX_SCAN_CHARS);
    EXPECT_EQ(shown.find(ssn), std::string::npos);
  }
}

// Each row checks the decoded text exactly, and the note on what could not be read along with it.
TEST(UploadScan, DecodesRtfAsItsReaderShowsIt) {
  struct Case {
    std::string name;
    std::string rtf;
    std::string shown;
    std::string unscanned;
  };
  const std::vector<Case> cases = {
      {"byte escapes in Windows-1252", "{\\rtf1\\ansi caf\\'e9}", "caf\xC3\xA9", ""},
      {"byte escapes in the code page named", "{\\rtf1\\ansi\\ansicpg1251 \\'e0}", "\xD0\xB0", ""},
      {"a Unicode escape and its fallback", "{\\rtf1 \\u8364?5}", "\xE2\x82\xAC" "5", ""},
      {"two fallback characters", "{\\rtf1\\uc2 \\u8364\\'80\\'805}", "\xE2\x82\xAC" "5", ""},
      {"a surrogate pair", "{\\rtf1 \\u-10179?\\u-8704?}", "\xF0\x9F\x98\x80", ""},
      {"escaped braces and breaks", "{\\rtf1 a\\{b\\}\\par c}", "a{b}\nc", ""},
      {"a hidden destination is text too", "{\\rtf1 {\\*\\comment note}x}", "notex", ""},
      {"a picture's binary data", "{\\rtf1 a{\\pict\\bin4 \x01\x02\x03\x04}b}", "ab",
       "Only partly scanned: the file holds pictures, whose text is not read; binary data, which is not read"},
      {"an embedded object", "{\\rtf1 {\\object{\\*\\objdata 0102}}}", "0102",
       "Only partly scanned: the file holds embedded objects, which are not read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScanText scan = scan_content(c.rtf);
    EXPECT_EQ(scan.preview_text(), c.shown);
    // The preview was compared exactly above. The full text may hold more, so it only has to
    // contain the same words.
    EXPECT_NE(scan.text.find(c.shown), std::string::npos);
    EXPECT_EQ(scan.unscanned, c.unscanned);
    // A scan is complete just when it has nothing to report as left out, so the two fields may not
    // disagree.
    EXPECT_EQ(scan.complete, c.unscanned.empty());
  }
}

TEST(UploadScan, NamesThePackagePartsItDoesNotRead) {
  // Bytes of no kind a scan knows.
  const std::string binary("\x01\x02\0x", 4);
  struct Case {
    std::string name;
    // Added to a Word package, whatever folder their names suggest, so parts under ppt/ and xl/
    // are judged there too.
    std::vector<testing::ZipMember> members;
    std::string unscanned;
  };
  // At most three names are listed and the rest are counted: five unread members give a.bin,
  // b.bin, c.bin and "2 more". In the DOCTYPE row the number exists only as an entity's value.
  const std::vector<Case> cases = {
      {"fonts and printer settings hold no text",
       {{"ppt/fonts/font1.fntdata", testing::font_bytes(true)},
        {"xl/printerSettings/printerSettings1.bin", testing::printer_settings_bytes("Office")}},
       ""},
      {"one unknown member", {{"secret.bin", binary}}, "Only partly scanned: the file holds parts whose text is not read (secret.bin)"},
      {"many",
       {{"a.bin", binary}, {"b.bin", binary}, {"c.bin", binary}, {"d.bin", binary}, {"e.bin", binary}},
       "Only partly scanned: the file holds parts whose text is not read (a.bin, b.bin, c.bin and 2 more)"},
      {"an XML part that is not well-formed", {{"word/extra.xml", "<a>"}},
       "Only partly scanned: the file holds parts whose text is not read (word/extra.xml)"},
      {"an XML part declaring a DOCTYPE", {{"word/extra.xml", "<!DOCTYPE a [<!ENTITY e \"123-45-6789\">]><a>&e;</a>"}},
       "Only partly scanned: the file holds parts whose text is not read (word/extra.xml)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScanText scan = scan_content(testing::make_word_package(c.members));
    EXPECT_EQ(scan.unscanned, c.unscanned);
    EXPECT_EQ(scan.complete, c.unscanned.empty());
    // Holds for every row, but it matters for the DOCTYPE one: the part is reported as unread, and
    // the number must come neither from the declaration nor from expanding the entity.
    EXPECT_EQ(scan.text.find("123-45-6789"), std::string::npos);
  }
}

// Mail is told by its header block, whatever field opens it; a mailbox by
// its "From " line. Every message is read as a mail reader shows it.
TEST(UploadScan, ReadsMailWhateverItsFirstField) {
  const std::string ssn = "SSN 123-45-6789";
  // Where the body is base64, the digits never stand in the raw bytes, so finding them shows that
  // the transfer encoding was undone.
  const std::string base64_body = base64_encode(ssn);
  struct Case {
    std::string name;
    std::string bytes;
  };
  // The fold in the first row, a line break and a tab, continues the signature field and must not
  // end the header block. In the quoted-printable row =31=32=33 decodes to 123. The mailbox
  // carries the number only in its second message, so stopping after the first would miss it.
  const std::vector<Case> cases = {
      {"a signature first",
       "DKIM-Signature: v=1; a=rsa-sha256;\r\n\tb=abc\r\nFrom: a@example.com\r\nContent-Type: text/plain\r\n"
       "Content-Transfer-Encoding: base64\r\n\r\n" + base64_body + "\r\n"},
      {"its content type first",
       "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\nSSN =31=32=33-45-6789"},
      {"the second message of a mailbox",
       "From a@example.com Mon Jan  1 00:00:00 2024\nFrom: a@example.com\nSubject: one\n\nHello\n\n"
       "From b@example.com Mon Jan  1 00:00:01 2024\nFrom: b@example.com\nContent-Transfer-Encoding: base64\n\n" +
           base64_body + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScanText scan = scan_content(c.bytes);
    EXPECT_NE(scan.text.find(ssn), std::string::npos) << scan.text;
    EXPECT_TRUE(scan.complete) << scan.unscanned;
  }
}

// JSON and YAML strings, style sheets and scripts are read with their
// escapes resolved; a frame's source and a data: URL as the content they
// carry. A page's scripts and the text its styles add are not run or
// placed: the scan says so.
TEST(UploadScan, ReadsWhatStructuredTextDecodesTo) {
  const std::string ssn = "SSN 123-45-6789";
  const std::string scripts = "Only partly scanned: the file holds scripts, which are not run";
  struct Case {
    std::string name;
    std::string bytes;
    // What the text must contain. It is not always the whole number, as some rows hold only part
    // of it or just a visible word.
    std::string finds;
    std::string unscanned;
  };
  // The source text keeps its escapes, through raw strings or doubled backslashes, so the scan has
  // to resolve them. In the srcdoc row &amp;#49; becomes &#49; when the attribute is read and 1
  // when the inner page is. In a style sheet the space after \31 ends the escape and is dropped,
  // so "\31 23" reads 123. Text added by a style is found by itself but not joined to the 6789
  // beside it, hence the note, while a lone quotation mark added that way brings none.
  const std::vector<Case> cases = {
      {"JSON escapes", R"({"contact": {"note": "SSN \u0031\u0032\u0033-45-6789"}})", ssn, ""},
      {"YAML escapes", "contact:\n  note: \"SSN \\x31\\x32\\x33-45-6789\"\n", ssn, ""},
      {"a YAML line continued", "note: \"SSN 123-45-\\\n  6789\"\n", ssn, ""},
      {"JSON lines", "{\"id\": 1}\n{\"note\": \"SSN \\u0031\\u0032\\u0033-45-6789\"}\n", ssn, ""},
      {"YAML whose keys read as header fields", "id: 1\nnote: \"SSN \\x31\\x32\\x33-45-6789\"\n", ssn, ""},
      // YAML would read the stray comma as one empty document for ever.
      {"a comma where YAML expects a value", ", \"SSN \\x31\\x32\\x33-45-6789\"\n", ssn, ""},
      {"JSON cut short", "{\"note\": \"SSN \\u0031\\u0032\\u0033-45-6789\", \"more\": [1, 2", ssn, ""},
      {"a frame's source with its references encoded twice",
       "<iframe srcdoc=\"&lt;p&gt;SSN &amp;#49;23-45-6789&lt;/p&gt;\"></iframe>", ssn, ""},
      {"a data: frame in base64",
       "<iframe src=\"data:text/html;base64," + base64_encode("<p>SSN &#49;23-45-6789</p>") + "\"></iframe>", ssn, ""},
      {"a data: frame percent-encoded", "<iframe src=\"data:text/html,%3Cb%3ESSN%20123-45-6789%3C/b%3E\"></iframe>", ssn,
       ""},
      {"a data: image", "<p>Logo</p><img src=\"data:image/png;base64," + base64_encode(std::string(testing::PNG_BYTES)) + "\">",
       "Logo", "Only partly scanned: the file holds pictures, whose text is not read"},
      {"a data: background", "<p style=\"background:url(data:image/png;base64,iVBORw0KGgo=)\">Logo</p>", "Logo",
       "Only partly scanned: the file holds pictures, whose text is not read"},
      {"style sheet escapes", "<style>.note{font-family:\"SSN \\31 23-45-6789\"}</style><p>x</p>", ssn, ""},
      {"text a style sheet adds", "<style>p::before{content:\"SSN \\31 23-45-\"}</style><p>6789</p>", "SSN 123-45-",
       "Only partly scanned: the file holds style sheets that add text, which is not placed"},
      {"a quotation mark a style sheet adds", "<style>q::before{content:\"\\201C\"}</style><q>x</q>", "x", ""},
      {"script escapes", "<script>document.write(\"SSN \\x31\\u0032\\u{33}-45-6789\")</script>", ssn, scripts},
      {"an event handler", "<body onload=\"alert('\\061\\062\\063-45-6789')\">x</body>", "123-45-6789", scripts},
      {"data in a script element", R"(<script type="application/ld+json">{"id": "SSN \u0031\u0032\u0033-45-6789"}</script>)",
       ssn, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScanText scan = scan_content(c.bytes);
    EXPECT_NE(scan.text.find(c.finds), std::string::npos) << scan.text;
    EXPECT_EQ(scan.unscanned, c.unscanned);
    // Finding the text is not enough: the script rows yield their strings and must still count as
    // incomplete.
    EXPECT_EQ(scan.complete, c.unscanned.empty());
  }
}

// yaml-cpp writes these two escapes as lone bytes, which are not UTF-8.
TEST(UploadScan, YamlEscapesOfLatinCharactersAreReadAsThoseCharacters) {
  // \N stands for U+0085, \_ for U+00A0 and \xe9 for U+00E9, and each must come out as that
  // character in UTF-8. The value is followed by a line break, and the key "note" is not part of
  // the result.
  EXPECT_EQ(structured_strings("note: \"a\\Nb\\_c\\xe9\"\n"), "a\u0085b\u00A0c\u00E9\n");
}

TEST(UploadScan, AStreamIsReadOnlyAsFarAsAScanReads) {
  struct Case {
    std::string name;
    // Held in 64 bits because the largest row is 2^40 bytes, more than a 32-bit count can hold.
    std::uint64_t size;
    bool complete;
  };
  const std::vector<Case> cases = {
      {"within the bound", MAX_SCAN_BYTES, true},
      {"one byte past it", MAX_SCAN_BYTES + 1, false},
      // Read to its end, this would take minutes and all memory.
      {"endless", std::uint64_t{1} << 40, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Shared by all calls of the reader below, so it serves both as the position in the stream and
    // as the total the scan asked for.
    std::uint64_t handed = 0;
    const ScanText scan = scan_stream([&](std::size_t wanted) {
      // Hands out what is asked for or what is left, whichever is less, so the subtraction cannot
      // go below zero. Once everything is handed out the string is empty, which is how the reader
      // tells the end.
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, c.size - handed));
      handed += n;
      return std::string(n, 'a');
    });
    EXPECT_EQ(scan.complete, c.complete);
    // One byte beyond the bound is allowed, since only by asking for it can the scan tell content
    // of exactly the bound from content that goes on.
    EXPECT_LE(handed, MAX_SCAN_BYTES + 1);
    if (c.complete) {
      // The stream is plain letters, so a complete scan must keep one character for each byte and
      // lose nothing between reads.
      EXPECT_EQ(scan.text.size(), c.size);
    }
  }
  // The return type is spelled out because a lambda that only throws would be deduced to return
  // void, which does not fit a reader that returns a string.
  const ScanText failed = scan_stream([](std::size_t) -> std::string { throw std::runtime_error("gone"); });
  // A reader that throws must not make the scan throw. The failure comes back as an incomplete
  // result with its own sentence, and the exception's text "gone" is not part of it.
  EXPECT_FALSE(failed.complete);
  EXPECT_EQ(failed.unscanned, "Not scanned: the content could not be read");
}

}  // namespace
}  // namespace corvane::documents
