// PDF to flat text through poppler: each page's text in page order, reading
// stopped once enough characters for the preview have been found; and, for
// the scan, all of a PDF's text a reader can be shown: every page, what its
// glyphs show beyond that (pdf_glyphs.cpp), the document information and
// XMP metadata, what a reader shows in its panes (pdf_interactive.cpp) and
// renders from markup (pdf_rich_text.cpp), in every revision the file
// keeps: an incrementally updated file still holds, and a reader can show,
// each earlier version.
// The reading runs in a bounded child (bounded_child.hpp): poppler
// interprets every operator of a page's content, off-page text included,
// and cannot be stopped part-way, so a document that needs more than its
// share of processor time fails as a whole, like a damaged one.
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "corvane/documents/bounded_child.hpp"
#include "corvane/documents/document_text.hpp"
#include "corvane/documents/extractors.hpp"
#include "corvane/content/html_tokenizer.hpp"
#include "corvane/errors.hpp"

namespace corvane::documents {
namespace {

// poppler reports every syntax problem of a damaged file on stderr; a
// damaged file is an expected input here, and its failure is logged once by
// extract_text, so the chatter is dropped.
void quiet_poppler() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

std::unique_ptr<poppler::document> open_document(std::string_view bytes) {
  quiet_poppler();
  // poppler reads the caller's buffer in place; it outlives the document.
  std::unique_ptr<poppler::document> document(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!document) throw RuntimeError("The file is not a readable PDF document.");
  if (document->is_locked()) throw RuntimeError("The PDF document is protected by a password.");
  return document;
}

std::string page_text(poppler::document& document, int index) {
  std::string text;
  if (const std::unique_ptr<poppler::page> page(document.create_page(index)); page) {
    // Reading order without the spaces that mimic the physical layout,
    // which would spend the character budget on padding.
    const poppler::byte_array utf8 = page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
    text.assign(utf8.begin(), utf8.end());
    // poppler ends each page with line feeds and a form feed; they are
    // layout, not text, and would make a blank page look non-empty.
    while (!text.empty() && std::string_view(" \t\r\n\f").find(text.back()) != std::string_view::npos) {
      text.pop_back();
    }
  }
  return text;
}

// Runs in the child: the page texts, cut to what extract_text keeps, so the
// answer through the pipe stays small.
std::string read_pages(std::string_view bytes) {
  const std::unique_ptr<poppler::document> document = open_document(bytes);
  std::string text;
  std::size_t chars = 0;
  const int pages = document->pages();
  for (int i = 0; i < pages; ++i) {
    const std::string page = page_text(*document, i);
    if (i > 0) text += '\n';
    text += page;
    chars += count_chars(page);
    if (chars >= MAX_SCAN_CHARS) break;
  }
  return std::string(first_chars(text, MAX_SCAN_CHARS));
}

std::string utf8_of(const poppler::ustring& text) {
  const poppler::byte_array utf8 = text.to_utf8();
  return std::string(utf8.begin(), utf8.end());
}

// The lines of `text`, blanks at their ends left out.
std::unordered_set<std::string_view> lines_of(std::string_view text) {
  std::unordered_set<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    while (!line.empty() && std::string_view(" \t\r\f").find(line.back()) != std::string_view::npos) line.remove_suffix(1);
    while (!line.empty() && std::string_view(" \t\r\f").find(line.front()) != std::string_view::npos) line.remove_prefix(1);
    if (!line.empty()) lines.insert(line);
    start = end + 1;
  }
  return lines;
}

constexpr std::string_view UNREAD_EMBEDDED = "embedded files, which are not read";
constexpr std::string_view UNREAD_SCRIPTS = "scripts, which are not run";
constexpr std::string_view UNREAD_OUTLINE = "more bookmarks than a scan reads";
constexpr std::string_view UNREAD_CUT = "more text than a scan reads";
constexpr std::string_view UNREAD_PICTURES = "pictures, whose text is not read";
constexpr std::string_view UNREAD_NO_READING = "glyphs with no Unicode reading, which are not read";
constexpr std::string_view UNREAD_PATTERNS = "patterns nested too deeply to read";
constexpr std::string_view UNREAD_GLYPH_PROCEDURES = "glyphs drawn by procedures that show text or pictures, which are not read";
constexpr std::string_view UNREAD_REVISIONS = "more revisions than a scan reads";
constexpr std::string_view UNREAD_REVISION = "an earlier revision that could not be read";

// Earlier revisions read at most; each costs a reading of the document.
constexpr std::size_t MAX_EARLIER_REVISIONS = 16;

struct Reading {
  std::string text;
  std::vector<std::string_view> unread;
  std::size_t pages_bytes = 0;  // the pages' text comes first
};

void say(std::vector<std::string_view>& unread, std::string_view reason) {
  if (std::find(unread.begin(), unread.end(), reason) == unread.end()) unread.push_back(reason);
}

// Where each revision before the last ends: after the "%%EOF" that closes
// its cross-reference section and trailer. The first part of a linearized
// file is no revision of its own.
std::vector<std::size_t> earlier_revision_ends(std::string_view bytes, bool linearized) {
  std::vector<std::size_t> ends;
  for (std::size_t at = bytes.find("%%EOF"); at != std::string_view::npos; at = bytes.find("%%EOF", at + 5)) {
    const std::size_t end = at + 5;
    if (bytes.find_first_not_of(std::string_view(" \t\r\n\f\0", 6), end) == std::string_view::npos) break;
    // A marker inside a stream is no end: a revision's ends "startxref",
    // an offset, "%%EOF".
    const std::size_t startxref = bytes.rfind("startxref", at);
    if (startxref == std::string_view::npos || at - startxref > 40) continue;
    if (bytes.substr(startxref + 9, at - startxref - 9).find_first_not_of(" \t\r\n0123456789") != std::string_view::npos) {
      continue;
    }
    ends.push_back(end);
  }
  if (linearized && !ends.empty()) ends.erase(ends.begin());
  return ends;
}

// Everything one revision shows.
Reading read_revision(std::string_view bytes) {
  const std::unique_ptr<poppler::document> document = open_document(bytes);
  Reading reading;
  std::string& text = reading.text;
  std::vector<std::string_view>& unread = reading.unread;
  for (int i = 0; i < document->pages(); ++i) {
    if (i > 0) text += '\n';
    text += page_text(*document, i);
    if (text.size() > MAX_DOCUMENT_SCAN_BYTES) break;
  }
  const std::size_t pages_bytes = std::min(text.size(), MAX_DOCUMENT_SCAN_BYTES);
  reading.pages_bytes = pages_bytes;
  // What the glyphs show: text beyond the page box, lines as the glyphs
  // stand, characters as their names say, patterns and every layer.
  const PdfGlyphs glyphs = pdf_glyph_text(bytes, MAX_DOCUMENT_SCAN_BYTES);
  for (const std::string* part : {&glyphs.off_page, &glyphs.patterns, &glyphs.scripts}) {
    if (!part->empty()) text += '\n' + *part;
  }
  // A line the glyphs form that page text holds as it is adds nothing.
  const std::unordered_set<std::string_view> page_lines = lines_of(std::string_view(text).substr(0, pages_bytes));
  std::string glyph_lines;
  for (const std::string_view line : lines_of(glyphs.lines)) {
    if (!page_lines.contains(line)) glyph_lines += '\n' + std::string(line);
  }
  text += glyph_lines;
  for (const std::string& key : document->info_keys()) {
    text += '\n' + key + ": " + utf8_of(document->info_key(key));
  }
  // XMP is XML: its references are decoded as a reader's would be.
  if (const std::string xmp = utf8_of(document->metadata()); !xmp.empty()) text += '\n' + decode_html_entities(xmp);
  const PdfInteractive interactive = pdf_interactive_text(bytes);
  text += interactive.text;
  const PdfRichText rich = pdf_rich_text(bytes, MAX_DOCUMENT_SCAN_BYTES);
  text += rich.text;
  if (glyphs.pictures || rich.pictures) unread.push_back(UNREAD_PICTURES);
  if (glyphs.no_reading) unread.push_back(UNREAD_NO_READING);
  if (glyphs.patterns_cut) unread.push_back(UNREAD_PATTERNS);
  if (glyphs.procedures_draw) unread.push_back(UNREAD_GLYPH_PROCEDURES);
  if (document->has_embedded_files() || interactive.attachments) unread.push_back(UNREAD_EMBEDDED);
  if (glyphs.has_scripts || interactive.scripts) unread.push_back(UNREAD_SCRIPTS);
  if (interactive.outline_cut) unread.push_back(UNREAD_OUTLINE);
  if (text.size() > MAX_DOCUMENT_SCAN_BYTES) say(unread, UNREAD_CUT);
  return reading;
}

// Runs in the child. The answer: the unread places, one a line, an empty
// line, the length of the pages' text, a line feed, then the text, pages
// first, then what earlier revisions show beyond it.
std::string read_whole(std::string_view bytes) {
  Reading reading = read_revision(bytes);
  std::string& text = reading.text;
  const std::vector<std::size_t> ends = earlier_revision_ends(bytes, open_document(bytes)->is_linearized());
  if (ends.size() > MAX_EARLIER_REVISIONS) say(reading.unread, UNREAD_REVISIONS);
  std::unordered_set<std::string> known;
  for (const std::string_view line : lines_of(text)) known.emplace(line);
  for (std::size_t i = 0; i < ends.size() && i < MAX_EARLIER_REVISIONS && text.size() <= MAX_DOCUMENT_SCAN_BYTES; ++i) {
    Reading earlier;
    try {
      earlier = read_revision(bytes.substr(0, ends[i]));
    } catch (const std::exception&) {
      say(reading.unread, UNREAD_REVISION);
      continue;
    }
    for (const std::string_view reason : earlier.unread) say(reading.unread, reason);
    for (const std::string_view line : lines_of(earlier.text)) {
      if (known.emplace(line).second) text += '\n' + std::string(line);
    }
  }
  if (text.size() > MAX_DOCUMENT_SCAN_BYTES) {
    say(reading.unread, UNREAD_CUT);
    text.resize(MAX_DOCUMENT_SCAN_BYTES);
  }
  std::string answer;
  for (std::string_view reason : reading.unread) answer += std::string(reason) + '\n';
  return answer + '\n' + std::to_string(reading.pages_bytes) + '\n' + text;
}

// Bytes after the last end-of-file marker are no part of the PDF a reader
// shows, but are delivered with it: another file may hide there. Without a
// marker, where the PDF ends is unknown. Empty when the end is clean.
std::string_view unread_after_end(std::string_view bytes) {
  const std::size_t marker = bytes.rfind("%%EOF");
  if (marker == std::string_view::npos) return "no end-of-file marker, so what follows the PDF is not known";
  if (bytes.find_first_not_of(std::string_view(" \t\r\n\f\0", 6), marker + 5) == std::string_view::npos) return {};
  return "bytes after the end of the PDF, which are not read";
}

}  // namespace

DocumentText pdf_scan_text(std::string_view bytes) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) throw RuntimeError("The PDF is too large to read.");
  constexpr ChildLimits LIMITS{PDF_LIMITS.cpu_time, PDF_LIMITS.wall_time, MAX_DOCUMENT_SCAN_BYTES + 4096};
  const std::string answer = run_in_bounded_child([bytes] { return read_whole(bytes); }, LIMITS);
  DocumentText result;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t end = answer.find('\n', pos);
    if (end == std::string::npos) throw RuntimeError("The document could not be read: its reader's answer was lost.");
    if (end == pos) {
      pos = end + 1;
      break;
    }
    const std::string reason = answer.substr(pos, end - pos);
    if (reason == UNREAD_CUT) {
      result.cut = true;
    } else {
      result.unread.push_back(reason);
    }
    pos = end + 1;
  }
  const std::size_t end = answer.find('\n', pos);
  if (end == std::string::npos) throw RuntimeError("The document could not be read: its reader's answer was lost.");
  const std::size_t pages_bytes = std::stoul(answer.substr(pos, end - pos));
  result.text = answer.substr(end + 1);
  result.preview = std::string(first_chars(result.text.substr(0, pages_bytes), MAX_SCAN_CHARS));
  if (const std::string_view after = unread_after_end(bytes); !after.empty()) result.unread.emplace_back(after);
  return result;
}

std::string pdf_text(std::string_view bytes, const ChildLimits& limits) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) throw RuntimeError("The PDF is too large to read.");
  return run_in_bounded_child([bytes] { return read_pages(bytes); }, limits);
}

std::string pdf_text(std::string_view bytes) { return pdf_text(bytes, PDF_LIMITS); }

}  // namespace corvane::documents
