// The per-format extractors behind extract_text, and the Markdown line
// helpers they share. Each extractor throws on a damaged or refused
// document; extract_text turns that into the empty text and one warning.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/documents/bounded_child.hpp"
#include "corvane/documents/document_text.hpp"
#include "corvane/documents/upload_scan.hpp"

namespace corvane::documents {

// What reading one PDF may cost, while a person may be waiting for the
// card. One second of processor time is some millions of content-stream
// operators, far beyond pages of text; the clock deadline only catches a
// reader that stalls instead of computing, and leaves room for a loaded
// machine. The answer is at most MAX_SCAN_CHARS characters of UTF-8.
inline constexpr ChildLimits PDF_LIMITS{std::chrono::seconds(1), std::chrono::seconds(15), 4 * MAX_SCAN_CHARS};

// Each page's text in page order, joined by line feeds; stops after the page
// at which the running total reaches MAX_SCAN_CHARS characters. Read in a
// child held to `limits`; a document that passes them fails as a whole.
std::string pdf_text(std::string_view bytes);
std::string pdf_text(std::string_view bytes, const ChildLimits& limits);

// What a PDF's glyphs show beyond its page text (pdf_glyphs.cpp): the text
// drawn outside its pages; each page's lines rebuilt from the glyphs'
// positions, and again by the characters the glyphs' names stand for where
// a ToUnicode map says otherwise, with every optional-content layer on and
// off too; the text of tiling patterns; and the scripts the document runs.
// Whether pages draw pictures, or glyphs that stand for no character. At
// most about `limit` bytes of text. Call inside the bounded child that
// reads the PDF.
// What a PDF reader shows in its panes and on hover (pdf_interactive.cpp):
// annotations, form fields, page labels, the outline and every action's
// strings; whether it holds file attachments, runs scripts, or has more
// bookmarks than are read. Call inside the bounded child that reads the PDF.
struct PdfInteractive {
  std::string text;
  bool attachments = false;
  bool scripts = false;
  bool outline_cut = false;
};
PdfInteractive pdf_interactive_text(std::string_view bytes);

struct PdfGlyphs {
  std::string off_page;
  std::string lines;
  std::string patterns;
  std::string scripts;
  bool has_scripts = false;
  bool pictures = false;
  bool no_reading = false;
  bool patterns_cut = false;  // patterns nested deeper than are read
  bool procedures_draw = false;  // Type3 glyph procedures show text or pictures
};
PdfGlyphs pdf_glyph_text(std::string_view bytes, std::size_t limit);

// What a PDF reader renders from markup the file carries
// (pdf_rich_text.cpp): the rich text of annotations and form fields
// (/RC, /RV) and an XFA form's packets, template and data alike, each as
// text and as the page it renders; whether the form holds pictures. Call
// inside the bounded child that reads the PDF.
struct PdfRichText {
  std::string text;
  bool pictures = false;
};
PdfRichText pdf_rich_text(std::string_view bytes, std::size_t limit);

// Paragraphs as Markdown lines (headings, list items, bold and italic).
std::string docx_text(std::string_view bytes);

// One "## Slide {i}" section per slide, in slide-number order.
std::string pptx_text(std::string_view bytes);

// One "## {title}" section with a pipe table per sheet that has values.
std::string xlsx_text(std::string_view bytes);

// A Name and Size table of the archive's first files; members are not read.
std::string zip_listing(std::string_view bytes);

// The most text a scan takes from one document; a document holding more is
// only partly scanned.
inline constexpr std::size_t MAX_DOCUMENT_SCAN_BYTES = 4'000'000;

// What a scan read of a document: all of its text, and each place it holds
// that was not read, as a phrase for the card ("embedded files, which are
// not read").
struct DocumentText {
  std::string text;
  std::vector<std::string> unread;
  // Stopped at MAX_DOCUMENT_SCAN_BYTES.
  bool cut = false;
  // A readable rendering for the card, when it differs from `text`.
  std::string preview;
};

// The text of every member of an Office package (DOCX, PPTX, XLSX) as its
// reader shows it (package_text.cpp); a member that is no XML part, image,
// font or printer setting is scanned by `scan_member` and named as unread
// when that scan is partial.
DocumentText package_text(std::string_view bytes, const std::function<ScanText(std::string_view)>& scan_member);

// Everything a PDF reader shows as text: every page (and as its glyphs
// show it), page labels, the outline, link targets, the document
// information, XMP metadata, annotation contents and form field values.
// Embedded files, scripts and bytes after the final %%EOF are named as
// unread. Read in a bounded child like pdf_text.
DocumentText pdf_scan_text(std::string_view bytes);

// The text an RTF reader shows: groups and control words dropped, \'hh and
// \uN escapes decoded in the document's code page. `unread` names pictures,
// binary data and embedded objects.
DocumentText rtf_text(std::string_view rtf);

// The scan of an e-mail message read as MIME, or with `mailbox` of every
// message of an mbox file, each part's decoded content scanned by
// `scan_part`: complete only when every part is. None when the bytes hold
// no message.
std::optional<ScanText> scan_mail(std::string_view bytes, const std::function<ScanText(std::string_view)>& scan_part,
                                  bool mailbox = false);

// What markup holds beyond its page and its source with references
// decoded (markup_scan.cpp): each frame's source document, each data: URL's
// content (read by `scan_nested`), style sheets and scripts with their
// escapes resolved. `unread` names what a browser would make of it that is
// not read as shown: scripts it runs, text style sheets add, embedded
// content not read whole.
struct MarkupScan {
  std::string text;
  std::vector<std::string> unread;
};
MarkupScan scan_markup_source(std::string_view html, const std::function<ScanText(std::string_view)>& scan_nested);

// Every key and string of a JSON document, or every quoted scalar of a
// YAML stream, escapes resolved, one a line; for text that is neither
// whole (JSON lines, damaged data), the text with every escape resolved
// where it stands; "" for text with no escape to resolve.
std::string structured_strings(std::string_view text);

// What a reader of a plain text format decodes from it (text_decodings.cpp):
// a calendar's or contact card's properties unfolded and decoded, and the
// page a Markdown viewer shows, as text; the files uuencoded blocks hold;
// whether it holds BinHex data, which is not decoded, or an encoded block
// too damaged to decode.
struct TextDecodings {
  std::string text;
  std::vector<std::string> files;
  bool binhex = false;
  bool damaged = false;
};
TextDecodings decode_text_forms(std::string_view text);

// Style sheet text with its escapes ("\31 " is "1") resolved.
std::string decode_css_escapes(std::string_view css);

// Script text with its string escapes ("\x31", "\u0031", "\u{31}", octal)
// resolved.
std::string decode_script_escapes(std::string_view script);

// `text` with each `marker` followed by two hexadecimal digits ("%31",
// "=31") read as the byte they spell.
std::string decode_hex_escapes(std::string_view text, char marker);

// The content a data: URL carries, or none when it is no data: URL or its
// base64 is damaged.
std::optional<std::string> decode_data_url(std::string_view url);

// Lines joined by one line feed between two bullets ("- "), so a run of
// bullets stays one list, and by an empty line otherwise.
std::string join_lines(const std::vector<std::string>& lines);

// Sections joined by empty lines.
std::string join_sections(const std::vector<std::string>& sections);

// "| a | b |", with every "|" inside a cell written "\|".
std::string table_row(const std::vector<std::string>& cells);

// `text` as valid UTF-8: each ill-formed sequence (its longest valid prefix,
// at least one byte) becomes U+FFFD.
std::string repair_utf8(std::string_view text);

// The number of characters `text` has once repaired.
std::size_t count_chars(std::string_view text);

// The first `max_chars` characters of valid UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t max_chars);

}  // namespace corvane::documents
