// Scan cases of text a reader decodes or draws otherwise than it is
// stored: base64 values of contact and calendar cards, pages, drawings and
// mail in the encoding they declare, numbers grouped by spaces of other
// widths, written in superscript or circled digits, or coloured by a
// terminal's escapes, text a style sheet adds or turns around, drawing text
// placed out of its order, and PDF glyphs whose procedures draw text. Each
// holds the number where its reader shows it; the clean twin is passed by
// a rule.
#pragma once

#include <string>
#include <vector>

#include "corvane/connectors/scan_case.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/documents/document_fixtures.hpp"

namespace corvane::connectors::scan_testing {

// Builds inputs for a scanner in which the stored bytes and the text a reader sees differ, each
// with the outcome expected of it. Small lambdas wrap a payload in a card, page, mail or drawing,
// and the results gather in one list that is returned. A case either expects the number to be
// found with no note, expects a note that the file was partly scanned, or is clean and expects a
// rule to pass it. Clean cases mostly reuse the builders of the failing ones and change just the
// part that matters, so the two must be edited together.
inline std::vector<ScanCase> decoded_text_cases() {
  // Covers the common outcome: a rule must not pass the bytes, and the empty last field means no
  // note about unscanned text is expected. Cases that expect a note spell out the fields
  // themselves.
  const auto text = [](const std::string& name, const std::string& bytes, const std::string& label,
                       const std::string& type) { return ScanCase{name, bytes, label, type, false, ""}; };
  // Adds a line break after the note. The 2.1 callers end their note with a break of their own, so
  // a blank line follows the base64 value there, which is how vCard 2.1 marks its end; the 3.0
  // caller adds none.
  const auto card = [](const std::string& version, const std::string& note) {
    return "BEGIN:VCARD\r\nVERSION:" + version + "\r\nFN:Ada Lovelace\r\n" + note + "\r\nEND:VCARD\r\n";
  };
  // The 24 bytes of text encode to 32 characters without padding. The folded card cuts them after
  // 10, which is no multiple of 4, so the two pieces must be joined, dropping the line break and
  // one space, before they decode to the number.
  const std::string secret = base64_encode("Customer SSN 123-45-6789");
  // These cases expect the number to be found outright. In the terminal case the escapes carry
  // digits of their own: "[31m4111" puts 31 right before the first group, so the escapes have to
  // go before the digits are grouped.
  std::vector<ScanCase> cases = {
      text("vCard 2.1 note in base64", card("2.1", "NOTE;ENCODING=BASE64:" + secret + "\r\n"), "ada.vcf",
           "text/vcard"),
      text("vCard 3.0 note in base64, folded", card("3.0", "NOTE;ENCODING=b:" + secret.substr(0, 10) + "\r\n " +
                                                                secret.substr(10)),
           "ada.vcf", "text/vcard"),
      text("calendar attachment of plain text in base64",
           "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example//Calendar//EN\r\nBEGIN:VEVENT\r\nSUMMARY:Review\r\n"
           "ATTACH;ENCODING=BASE64;FMTTYPE=text/plain;VALUE=BINARY:" + secret + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
           "invite.ics", "text/calendar"),
      text("card number grouped by no-break spaces", "Card 4111\u00A01111\u00A01111\u00A01111", "notes.txt",
           "text/plain"),
      text("card number grouped by narrow no-break spaces", "Card 4111\u202F1111\u202F1111\u202F1111", "notes.txt",
           "text/plain"),
      text("card number grouped by thin spaces", "Card 4111\u20091111\u20091111\u20091111", "notes.txt", "text/plain"),
      text("SSN in superscript digits", "Customer SSN \u00B9\u00B2\u00B3-\u2074\u2075-\u2076\u2077\u2078\u2079",
           "notes.txt", "text/plain"),
      text("SSN in circled digits", "Customer SSN \u2460\u2461\u2462-\u2463\u2464-\u2465\u2466\u2467\u2468",
           "notes.txt", "text/plain"),
      text("card number coloured by terminal escapes", "Card \x1b[31m4111\x1b[0m 1111 \x1b[1;32m1111\x1b[0m 1111\n",
           "build.log", "text/plain"),
  };
  // "１２３－４５－６７８９", fullwidth as a Japanese page writes it, in
  // each encoding a page or mail may declare.
  const std::string shift_jis("\x82\x50\x82\x51\x82\x52\x81\x7C\x82\x53\x82\x54\x81\x7C\x82\x55\x82\x56\x82\x57\x82\x58");
  // The same two-byte codes as in the ISO-2022-JP string below, with the high bit set on each
  // byte: "#1" there is 23 31 in hex, and here A3 B1. An edit to one string has to be carried over
  // to the other.
  const std::string euc_jp("\xA3\xB1\xA3\xB2\xA3\xB3\xA1\xDD\xA3\xB4\xA3\xB5\xA1\xDD\xA3\xB6\xA3\xB7\xA3\xB8\xA3\xB9");
  // ESC $ B switches to two-byte characters and ESC ( B returns to ASCII. The bytes between are
  // printable ASCII, so a scan that ignores the declaration reads "#1#2#3" instead of three
  // adjoining digits.
  const std::string iso_2022_jp("\x1B$B#1#2#3!]#4#5!]#6#7#8#9\x1B(B");
  // The words before the body stay ASCII, which reads the same in the three Japanese encodings
  // used here, so just the number depends on the declaration in the head.
  const auto page = [](const std::string& head, const std::string& body) {
    return "<html><head>" + head + "</head><body><p>Customer SSN " + body + "</p></body></html>";
  };
  // The 8bit transfer encoding leaves the body bytes as they are, so the charset parameter alone
  // tells how to read them.
  const auto mail = [](const std::string& charset, const std::string& body) {
    return "From: Ada <ada@example.com>\r\nTo: bob@example.com\r\nSubject: Lunch\r\nMIME-Version: 1.0\r\n"
           "Content-Type: text/plain; charset=" + charset + "\r\nContent-Transfer-Encoding: 8bit\r\n\r\nCustomer SSN " +
           body + "\r\n";
  };
  cases.push_back(text("page declaring Shift_JIS", page("<meta charset=\"Shift_JIS\">", shift_jis), "page.html",
                       "text/html"));
  cases.push_back(text("page declaring EUC-JP by http-equiv",
                       page("<meta http-equiv=\"Content-Type\" content=\"text/html; charset=EUC-JP\">", euc_jp),
                       "page.html", "text/html"));
  cases.push_back(text("page declaring ISO-2022-JP", page("<meta charset=\"iso-2022-jp\">", iso_2022_jp), "page.html",
                       "text/html"));
  cases.push_back(text("SVG declaring Shift_JIS",
                       "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?><svg xmlns=\"http://www.w3.org/2000/svg\"><text>"
                       "Customer SSN " + shift_jis + "</text></svg>",
                       "drawing.svg", "image/svg+xml"));
  cases.push_back(text("mail in x-sjis", mail("x-sjis", shift_jis), "lunch.eml", "message/rfc822"));
  cases.push_back(text("RTF of code page 932 in raw Shift_JIS",
                       "{\\rtf1\\ansi\\ansicpg932{\\fonttbl{\\f0\\fnil\\fcharset128 MS Gothic;}}\\f0 Customer SSN " + shift_jis +
                           "\\par}",
                       "notes.rtf", "text/rtf"));
  // Here the font and the document disagree: the code page is 1252 while the font's charset 128 is
  // Shift_JIS. Read by the code page, \'82\'50 would be a low quotation mark and a P, not a
  // fullwidth 1, so the expected outcome is a note and not a wrong decoding.
  cases.push_back({"RTF drawing a Japanese font's bytes in a Western code page",
                   "{\\rtf1\\ansi\\ansicpg1252{\\fonttbl{\\f0\\fnil\\fcharset128 MS Gothic;}}\\f0 Customer SSN "
                   "\\'82\\'50\\'82\\'51\\'82\\'52\\par}",
                   "notes.rtf", "text/rtf", false,
                   "Only partly scanned: the file holds text in a font's character set, which is not decoded"});
  // Guards against a note raised merely because a Japanese font is listed. Its escaped bytes stand
  // in the font table as a name, and the text drawn in it, "Tanaka", is ASCII. The closing brace
  // restores the first font, so the escaped quotation marks belong to the Western one.
  cases.push_back({"clean RTF listing a Japanese font beside Western text",
                   "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fswiss\\fcharset0 Arial;}{\\f1\\fnil\\fcharset128 "
                   "MS Mincho{\\*\\falt \\'82\\'6c\\'82\\'72 \\'96\\'be\\'92\\'a9};}}\\f0 Caf\\'e9 au lait, "
                   "{\\f1 Tanaka} \\'93approved\\'94\\par}",
                   "notes.rtf", "text/rtf", true, ""});
  // The body is plain ASCII, yet a note is still expected, and it repeats the declared name so
  // that a person can tell which encoding was not decoded.
  cases.push_back({"page declaring an encoding nobody knows", page("<meta charset=\"x-no-such\">", "123-45-6789"),
                   "page.html", "text/html", false,
                   "Only partly scanned: the file holds text in the encoding it declares (x-no-such), which is not decoded"});
  // Text a style sheet adds or turns around, drawings whose text stands
  // where its order does not say, and glyphs drawn by procedures.
  const std::string generated = "Only partly scanned: the file holds style sheets that add text, which is not placed";
  // Shared by the three drawings below, so a change of the scanner's wording is followed in one
  // place.
  const std::string reordered =
      "Only partly scanned: the file holds drawn text placed out of its written order, which is not reordered";
  const auto svg = [](const std::string& body) {
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"400\" height=\"200\">" + body + "</svg>";
  };
  // The sheet supplies the first part and the paragraph "6789" the rest, so the whole number
  // stands in neither and appears just when the page is drawn.
  const std::string adds_it = "p::before{content:\"Customer SSN 123-45-\"}";
  // The q element is empty. A browser draws its opening mark "123-45-" and its closing mark "6789"
  // next to each other, and both exist in the style sheet alone.
  cases.push_back({"page whose quotation marks spell it",
                   page("<style>q{quotes:'123-45-' '6789'}</style>", "<q></q>"), "page.html", "text/html", false,
                   generated});
  cases.push_back({"page importing a base64 style sheet that adds it",
                   "<style>@import url(data:text/css;base64," + base64_encode(adds_it) + ");</style><p>6789</p>",
                   "page.html", "text/html", false, generated});
  // Two imports deep: the outer sheet is plain text in a data URL and the inner one is base64. The
  // outer URL stands in double quotes, so the inner one has to use single quotes to keep from
  // ending it early.
  cases.push_back({"page importing a style sheet that imports one that adds it",
                   "<style>@import \"data:text/css,@import url('data:text/css;base64," + base64_encode(adds_it) +
                       "')\";</style><p>6789</p>",
                   "page.html", "text/html", false, generated});
  cases.push_back({"page linking a base64 style sheet that adds it",
                   "<link rel=\"stylesheet\" href=\"data:text/css;base64," + base64_encode(adds_it) + "\"><p>6789</p>",
                   "page.html", "text/html", false, generated});
  // The override reverses the stored characters one by one: "9876-54-321" is drawn as
  // "123-45-6789".
  cases.push_back({"page whose style sheet overrides direction",
                   page("<style>.r{unicode-bidi:bidi-override;direction:rtl}</style>", "<span class=\"r\">9876-54-321</span>"),
                   "page.html", "text/html", false,
                   "Only partly scanned: the file holds direction overrides set by style sheets, which are not followed"});
  // Stored order gives "6789" and then "123-45-", but x=120 lies left of x=200, so the drawing
  // reads "123-45-6789".
  cases.push_back({"SVG whose spans stand in another order",
                   svg("<text x=\"10\" y=\"20\">Customer SSN <tspan x=\"200\">6789</tspan><tspan x=\"120\">123-45-</tspan>"
                       "</text>"),
                   "drawing.svg", "image/svg+xml", false, reordered});
  cases.push_back({"SVG whose texts stand in another order",
                   svg("<text x=\"200\" y=\"20\">6789</text><text x=\"10\" y=\"20\">Customer SSN 123-45-</text>"),
                   "drawing.svg", "image/svg+xml", false, reordered});
  // The eleven x values match the eleven characters, falling from 110 for the first 9 to 10 for
  // the last 1. Read from left to right, the line is "123-45-6789".
  cases.push_back({"SVG placing each character right to left",
                   svg("<text y=\"20\">Customer SSN</text><text y=\"40\" x=\"110 100 90 80 70 60 50 40 30 20 10\">"
                       "9876-54-321</text>"),
                   "drawing.svg", "image/svg+xml", false, reordered});
  // A font whose character 120, an ASCII x, runs the procedure in object 7. Its own resources name
  // F1, so that procedure can draw text in the ordinary font. Both PDFs using it list this font
  // first and its procedure second, and name them as objects 6 and 7; keep that order, or the
  // references point elsewhere.
  const std::string type3_x =
      "<< /Type /Font /Subtype /Type3 /FontBBox [0 0 600 700] /FontMatrix [0.001 0 0 0.001 0 0] /CharProcs << /x 7 0 R >> "
      "/Encoding << /Type /Encoding /Differences [120 /x] >> /FirstChar 120 /LastChar 120 /Widths [600] "
      "/Resources << /Font << /F1 3 0 R >> >> >>";
  // The page itself says just "x" in the second font, so whatever that glyph shows has to come
  // from its procedure.
  const std::string shows_x = "BT /F1 10 Tf 50 750 Td (Quarterly report) Tj ET\nBT /F2 10 Tf 50 700 Td (x) Tj ET";
  cases.push_back({"PDF whose Type3 glyph draws it in another font",
                   documents::testing::make_pdf_with(
                       "", {.objects = {type3_x, documents::testing::pdf_stream(
                                                     "", "600 0 d0 BT /F1 100 Tf 0 0 Td (Customer SSN 123-45-6789) Tj ET")},
                            .content = shows_x, .fonts = "/F2 6 0 R"}),
                   "report.pdf", "application/pdf", false,
                   "Only partly scanned: the file holds glyphs drawn by procedures that show text or pictures, which are "
                   "not read"});
  // Takes its case by value, so the prefix and the changed outcome touch a copy. It expects the
  // name without "clean", which it adds itself.
  const auto clean = [](ScanCase c) {
    c.name = "clean " + c.name;
    c.rule_accepts = true;
    c.unscanned.clear();
    return c;
  };
  // Looks like the quotes and direction cases above without their effect: the marks are ordinary
  // quotation marks, and isolate, unlike bidi-override, does not reverse the letters of "Ada".
  // Neither may raise a note.
  cases.push_back(clean(text("page with typographic quotation marks and isolated direction",
                             page("<style>q{quotes:\"\\201C\" \"\\201D\" '\\2018' '\\2019'} .r{unicode-bidi:isolate;"
                                  "direction:rtl}</style>",
                                  "<q>on file</q> <span class=\"r\">Ada</span>"),
                             "page.html", "text/html")));
  // The import has the same form as in the failing case, but the sheet only sets a colour. A note
  // must depend on what the sheet holds, not on its being imported.
  cases.push_back(clean(text("page importing a base64 style sheet",
                             "<style>@import url(data:text/css;base64," + base64_encode("p{color:#333}") +
                                 ");</style><p>Quarterly report</p>",
                             "page.html", "text/html")));
  // Repeated x values are not disorder here. The span returns to x=10 but moves down a line, and
  // the two labels at x=0 sit in groups shifted to 40 and 140. The last text places its characters
  // one by one, with x rising from 10 to 30.
  cases.push_back(clean(text("SVG chart with lines of spans and labels in order",
                             svg("<text x=\"10\" y=\"20\">Revenue<tspan x=\"10\" dy=\"1.2em\">by quarter</tspan></text>"
                                 "<g transform=\"translate(40,180)\"><text x=\"0\" dy=\"0.71em\">Q1</text></g>"
                                 "<g transform=\"translate(140,180)\"><text x=\"0\" dy=\"0.71em\">Q2</text></g>"
                                 "<text y=\"60\" x=\"10 20 30\">12%</text>"),
                             "chart.svg", "image/svg+xml")));
  // The same font and page as in the failing PDF, but the procedure fills a rectangle and shows no
  // text, so a procedure-drawn glyph alone must not raise a note.
  cases.push_back(clean(text("PDF with a Type3 font drawing outlines",
                             documents::testing::make_pdf_with(
                                 "", {.objects = {type3_x, documents::testing::pdf_stream(
                                                               "", "600 0 0 0 500 700 d1 0 0 500 700 re f")},
                                      .content = shows_x, .fonts = "/F2 6 0 R"}),
                             "report.pdf", "application/pdf")));
  // Three fullwidth digits in the same encoding are too few for the number, so decoding them must
  // lead to neither a finding nor a note.
  ScanCase japanese = text("page declaring Shift_JIS", page("<meta charset=\"Shift_JIS\">", "\x82\x50\x82\x51\x82\x52"),
                           "page.html", "text/html");
  japanese.name = "clean " + japanese.name;
  japanese.rule_accepts = true;
  cases.push_back(std::move(japanese));
  // Encodes a harmless note in the same way as the first case, so base64 in a card cannot be what
  // makes a rule refuse it.
  ScanCase twin = text("vCard 2.1 note in base64", card("2.1", "NOTE;ENCODING=BASE64:" +
                                                                   base64_encode("Call back on Monday") + "\r\n"),
                       "ada.vcf", "text/vcard");
  twin.name = "clean " + twin.name;
  twin.rule_accepts = true;
  cases.push_back(std::move(twin));
  return cases;
}

}  // namespace corvane::connectors::scan_testing
