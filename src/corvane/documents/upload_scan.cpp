// Content scans: type detection from the bytes, byte-order-mark decoding,
// dispatch to the readers of each text and document format, and the
// complete-or-why verdict.
#include "corvane/documents/upload_scan.hpp"

#include <glib.h>

#include <exception>
#include <memory>

#include "corvane/content/html_convert.hpp"
#include "corvane/documents/csv_formulas.hpp"
#include "corvane/documents/declared_charset.hpp"
#include "corvane/documents/document_text.hpp"
#include "corvane/documents/extractors.hpp"
#include "corvane/documents/zip_reader.hpp"

namespace corvane::documents {
namespace {

constexpr std::size_t TEXT_SAMPLE_BYTES = 8192;
constexpr std::string_view OLE_MAGIC("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);

// The starts of compressed files: gzip (deflate), bzip2, xz and zstd.
bool is_compressed(std::string_view bytes) {
  static constexpr std::string_view MAGICS[] = {std::string_view("\x1F\x8B\x08", 3), std::string_view("\xFD" "7zXZ\0", 6),
                                                std::string_view("\x28\xB5\x2F\xFD", 4)};
  for (const std::string_view magic : MAGICS) {
    if (bytes.starts_with(magic)) return true;
  }
  // "BZh", the block size, then the first block's magic.
  return bytes.size() >= 10 && bytes.starts_with("BZh") && bytes[3] >= '1' && bytes[3] <= '9' &&
         bytes.substr(4, 6) == "1AY&SY";
}

struct ByteOrderMark {
  std::string_view mark;
  const char* charset;
};

// UTF-32 first: its little-endian mark begins with UTF-16's.
constexpr ByteOrderMark WIDE_MARKS[] = {
    {std::string_view("\xFF\xFE\0\0", 4), "UTF-32LE"},
    {std::string_view("\0\0\xFE\xFF", 4), "UTF-32BE"},
    {std::string_view("\xFF\xFE", 2), "UTF-16LE"},
    {std::string_view("\xFE\xFF", 2), "UTF-16BE"},
};

const ByteOrderMark* wide_mark_of(std::string_view bytes) {
  for (const auto& candidate : WIDE_MARKS) {
    if (bytes.starts_with(candidate.mark)) return &candidate;
  }
  return nullptr;
}

// The text after a UTF-16 or UTF-32 mark as UTF-8, or nothing when it is
// not valid in that encoding.
std::optional<std::string> decode_wide(std::string_view bytes, const ByteOrderMark& mark) {
  const std::string_view body = bytes.substr(mark.mark.size());
  gsize written = 0;
  GError* error = nullptr;
  std::unique_ptr<gchar, decltype(&g_free)> converted(
      g_convert(body.data(), static_cast<gssize>(body.size()), "UTF-8", mark.charset, nullptr, &written, &error),
      &g_free);
  if (error != nullptr) g_error_free(error);
  if (!converted) return std::nullopt;
  return std::string(converted.get(), written);
}

bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string zip_type(std::string_view bytes) {
  try {
    const ZipReader zip(bytes);
    if (zip.contains("word/document.xml")) return std::string(DOCX_MIME_TYPE);
    if (zip.contains("ppt/presentation.xml")) return std::string(PPTX_MIME_TYPE);
    if (zip.contains("xl/workbook.xml")) return std::string(XLSX_MIME_TYPE);
  } catch (const std::exception&) {
    // A damaged archive is still an archive.
  }
  return std::string(ZIP_MIME_TYPE);
}

// A header field's line: a name of letters, digits and hyphens, as every
// field a mail program writes is named, then ":". Data such as JSON lines
// ('{"id": 1}') is not mail.
bool is_field_line(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (const char c : line.substr(0, colon)) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-')) return false;
  }
  return true;
}

// An e-mail message begins with its header block, whatever its fields are
// (a signature, a content type, a route): field lines and their folded
// continuations up to an empty line. One field alone, with nothing after
// it, is a note.
bool starts_like_mail(std::string_view start) {
  std::size_t fields = 0;
  std::size_t at = 0;
  while (at < start.size()) {
    std::size_t end = start.find('\n', at);
    const bool last = end == std::string_view::npos;
    std::string_view line = start.substr(at, last ? std::string_view::npos : end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) return fields > 0;
    if (line.front() == ' ' || line.front() == '\t') {
      if (fields == 0) return false;
    } else if (is_field_line(line)) {
      ++fields;
    } else {
      return false;
    }
    if (last) break;
    at = end + 1;
  }
  // The sample ended inside the header block.
  return fields > 1;
}

// The type of text already known to hold no NUL byte.
std::string text_type(std::string_view sample) {
  std::string_view start = sample;
  if (start.starts_with("\xEF\xBB\xBF")) start.remove_prefix(3);
  while (!start.empty() && (start.front() == ' ' || start.front() == '\t' || start.front() == '\r' ||
                            start.front() == '\n')) {
    start.remove_prefix(1);
  }
  if (start.starts_with("{\\rtf")) return "text/rtf";
  if (starts_with_ascii_nocase(start, "<?xml") || starts_with_ascii_nocase(start, "<svg")) return "text/xml";
  // Any markup start: a fragment, or a page opening with a comment.
  if (start.starts_with('<')) return "text/html";
  // A mailbox: messages, each after a "From " line.
  if (start.starts_with("From ")) return "application/mbox";
  if (starts_like_mail(start)) return "message/rfc822";
  return "text/plain";
}

ScanText not_scanned(std::string reason) { return {{}, false, "Not scanned: " + std::move(reason), {}}; }

static_assert(MAX_SCAN_BYTES == 5'000'000, "the sentence below names the bound");
constexpr const char* TOO_LARGE = "the content is over 5,000,000 bytes, more than a scan reads";

// Nested content (an e-mail inside an e-mail, an attachment) is read this
// deep; deeper nesting is not read.
constexpr int MAX_NESTING = 4;

ScanText scan_checked(std::string_view bytes, int depth);

std::string joined(std::string_view first, std::string_view second) {
  std::string text(first);
  text += "\n\n";
  text += second;
  return text;
}

std::string unread_sentence(std::vector<std::string> places, bool cut = false) {
  if (cut) places.emplace_back("more text than a scan reads");
  if (places.empty()) return {};
  std::string sentence = "Only partly scanned: the file holds ";
  for (std::size_t i = 0; i < places.size(); ++i) {
    if (i > 0) sentence += "; ";
    sentence += places[i];
  }
  return sentence;
}

// Markup as its source and its page read (markup_scan.cpp), `shown` on the
// card.
ScanText scan_markup(std::string_view text, std::string shown, int depth) {
  const auto nested = [depth](std::string_view content) {
    return depth >= MAX_NESTING ? not_scanned("content nested too deeply to read") : scan_checked(content, depth + 1);
  };
  MarkupScan markup = scan_markup_source(text, nested);
  ScanText scan;
  scan.text = joined(shown, markup.text);
  scan.preview = std::move(shown);
  scan.unscanned = unread_sentence(std::move(markup.unread));
  scan.complete = scan.unscanned.empty();
  return scan;
}

ScanText scan_of(DocumentText document) {
  ScanText scan;
  scan.unscanned = unread_sentence(std::move(document.unread), document.cut);
  scan.complete = scan.unscanned.empty();
  scan.text = repair_utf8(document.text);
  // The card shows the document's rendering, or else what was read, within
  // the preview's window.
  scan.preview = repair_utf8(first_chars(document.preview.empty() ? scan.text : document.preview, MAX_SCAN_CHARS));
  return scan;
}

// `scan` partial, naming `places` besides what it already names.
ScanText with_unread(ScanText scan, std::vector<std::string> places) {
  if (places.empty()) return scan;
  scan.complete = false;
  if (scan.unscanned.empty()) {
    scan.unscanned = unread_sentence(std::move(places));
  } else {
    for (const std::string& place : places) scan.unscanned += "; " + place;
  }
  return scan;
}

// `scan` with what readers of the text decode from it (text_decodings.cpp):
// the decoded text read too, each file a block holds scanned as content of
// its own, and what is not decoded said.
ScanText with_decodings(ScanText scan, const std::string& text, int depth) {
  const TextDecodings decoded = decode_text_forms(text);
  std::string more = decoded.text;
  bool files_read = !decoded.damaged;
  for (const std::string& file : decoded.files) {
    const ScanText nested =
        depth >= MAX_NESTING ? not_scanned("content nested too deeply to read") : scan_checked(file, depth + 1);
    more = joined(more, nested.text);
    files_read = files_read && nested.complete;
  }
  std::vector<std::string> places;
  if (!files_read) places.emplace_back("an encoded file that is not read whole");
  if (decoded.binhex) places.emplace_back("BinHex data, which is not decoded");
  if (!more.empty()) {
    if (scan.preview.empty()) scan.preview = scan.text;
    scan.text = joined(scan.text, repair_utf8(more));
  }
  return with_unread(std::move(scan), std::move(places));
}

ScanText scan_text_content(std::string_view text, int depth) {
  const std::string type = text_type(text.substr(0, TEXT_SAMPLE_BYTES));
  const std::string repaired = repair_utf8(text);
  if (type == "text/html" || type == "text/xml") return scan_markup(repaired, html_to_markdown(repaired), depth);
  if (type == "text/rtf") {
    // Raw bytes are the document's code page, not UTF-8.
    DocumentText document = rtf_text(text);
    document.preview = document.text;
    document.text = joined(document.text, repaired);
    return scan_of(std::move(document));
  }
  if (type == "message/rfc822" || type == "application/mbox") {
    if (depth >= MAX_NESTING) return {repaired, false, "Only partly scanned: e-mail nested too deeply to read", {}};
    const auto part = [depth](std::string_view bytes) { return scan_checked(bytes, depth + 1); };
    if (std::optional<ScanText> mail = scan_mail(text, part, type == "application/mbox")) {
      // Data whose keys read as header fields (YAML) is read as data too.
      mail->text = joined(repair_utf8(mail->text), structured_strings(repaired));
      mail->preview = repair_utf8(mail->preview);
      return with_decodings(*std::move(mail), repaired, depth);
    }
  }
  // Markup or a reference means nothing in plain text, but is read as a
  // browser would show it as well: the same bytes saved as a page that opens
  // with text are a page.
  ScanText scan = repaired.find_first_of("<&") != std::string::npos ? scan_markup(repaired, repaired, depth)
                                                                    : ScanText{repaired, true, {}, {}};
  // Data in JSON or YAML is read as a program reading it gets it, escapes
  // resolved.
  if (const std::string strings = structured_strings(repaired); !strings.empty()) {
    scan.text = joined(scan.text, strings);
    if (scan.preview.empty()) scan.preview = repaired;
  }
  // The same text saved as CSV is a sheet whose formulas are calculated.
  const CsvFormulas formulas = csv_formulas(repaired);
  if (!formulas.text.empty()) {
    if (scan.preview.empty()) scan.preview = repaired;
    scan.text = joined(scan.text, repair_utf8(formulas.text));
  }
  if (formulas.uncalculated) {
    constexpr std::string_view PLACE = "formulas a spreadsheet calculates, which are not calculated";
    scan.complete = false;
    scan.unscanned = scan.unscanned.empty() ? unread_sentence({std::string(PLACE)}) : scan.unscanned + "; " + std::string(PLACE);
  }
  return with_decodings(std::move(scan), repaired, depth);
}

// A recognised document: complete only when its extractor read it whole.
// The card shows the preview's rendering; the scan reads every part.
ScanText scan_document(std::string_view bytes, const std::string& type, int depth) {
  DocumentText document;
  try {
    if (type == PDF_MIME_TYPE) {
      document = pdf_scan_text(bytes);
    } else if (depth >= MAX_NESTING) {
      return not_scanned("a document nested too deeply to read");
    } else {
      document = package_text(bytes, [depth](std::string_view member) { return scan_checked(member, depth + 1); });
    }
  } catch (const std::exception&) {
    return not_scanned("the document could not be read");
  }
  if (type != PDF_MIME_TYPE) {
    try {
      if (type == DOCX_MIME_TYPE) document.preview = docx_text(bytes);
      if (type == PPTX_MIME_TYPE) document.preview = pptx_text(bytes);
      if (type == XLSX_MIME_TYPE) document.preview = xlsx_text(bytes);
    } catch (const std::exception&) {
      // The scan read it; the card shows the scanned text instead.
    }
  }
  return scan_of(std::move(document));
}

ScanText scan_checked(std::string_view bytes, int depth) {
  if (bytes.size() > MAX_SCAN_BYTES) return too_large_to_scan();
  if (bytes.empty()) return {{}, true, {}, {}};
  if (const ByteOrderMark* mark = wide_mark_of(bytes)) {
    const std::optional<std::string> text = decode_wide(bytes, *mark);
    if (!text) return not_scanned(std::string("the content is not valid ") + mark->charset + " text");
    return scan_text_content(*text, depth);
  }
  if (bytes.starts_with(OLE_MAGIC)) return not_scanned("a binary Office document, whose text is not read");
  if (is_compressed(bytes)) return not_scanned("a compressed file, whose content is not read");
  const std::optional<std::string> type = detect_mime_type(bytes);
  if (!type) return not_scanned("the type of the content is not recognised");
  // An archive inside a document is read like the document's own members.
  if (*type == ZIP_MIME_TYPE && depth == 0) {
    ScanText listing = not_scanned("an archive, whose files are not read");
    try {
      listing.text = zip_listing(bytes);
    } catch (const std::exception&) {
      // The reason stands; the card just lists nothing.
    }
    return listing;
  }
  if (type->starts_with("image/")) return not_scanned("an image, whose text is not read");
  if (type->starts_with("text/") || *type == "message/rfc822" || *type == "application/mbox") {
    // A page or XML file is read in the encoding it declares.
    if (const std::optional<std::string> label = declared_markup_charset(bytes)) {
      if (const std::optional<std::string> text = decode_charset(bytes, *label)) return scan_text_content(*text, depth);
      return with_unread(scan_text_content(bytes, depth),
                         {"text in the encoding it declares (" + *label + "), which is not decoded"});
    }
    return scan_text_content(bytes, depth);
  }
  return scan_document(bytes, *type, depth);
}

// The card shows no more than extraction returns, however much the scan
// reads: the rest is scanned, not shown, and not held by a waiting card.
ScanText windowed(ScanText scan) {
  const std::string_view shown = first_chars(scan.preview_text(), MAX_SCAN_CHARS);
  if (shown.size() < scan.preview_text().size()) scan.preview = std::string(shown);
  return scan;
}

}  // namespace

std::optional<std::string> detect_mime_type(std::string_view bytes) {
  if (bytes.starts_with("%PDF-")) return std::string(PDF_MIME_TYPE);
  if (bytes.starts_with(std::string_view("PK\x03\x04", 4)) || bytes.starts_with(std::string_view("PK\x05\x06", 4))) {
    return zip_type(bytes);
  }
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (bytes.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return "image/gif";
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return "image/webp";
  if (const ByteOrderMark* mark = wide_mark_of(bytes)) {
    const auto text = decode_wide(bytes.substr(0, TEXT_SAMPLE_BYTES), *mark);
    // A sample may end inside a character: judged by the decodable part.
    return text_type(text.value_or(std::string()));
  }
  // Every byte: text in another encoding may follow a plain start.
  if (bytes.find('\0') != std::string_view::npos) return std::nullopt;
  return text_type(bytes.substr(0, TEXT_SAMPLE_BYTES));
}

std::string text_of(std::string_view bytes) {
  if (const ByteOrderMark* mark = wide_mark_of(bytes)) {
    const std::size_t unit = std::string_view(mark->charset).starts_with("UTF-32") ? 4 : 2;
    const std::size_t whole = mark->mark.size() + (bytes.size() - mark->mark.size()) / unit * unit;
    if (auto text = decode_wide(bytes.substr(0, whole), *mark)) return *std::move(text);
    // Split at a cut surrogate pair, or not that encoding at all.
    if (whole >= mark->mark.size() + unit) {
      if (auto text = decode_wide(bytes.substr(0, whole - unit), *mark)) return *std::move(text);
    }
  }
  return repair_utf8(bytes);
}

ScanText too_large_to_scan() { return not_scanned(TOO_LARGE); }

ScanText scan_content(std::string_view bytes) noexcept {
  try {
    return windowed(scan_checked(bytes, 0));
  } catch (...) {
    // Only an allocation failure gets here: nothing was read.
    return {{}, false, "Not scanned: the content could not be read", {}};
  }
}

ScanText scan_stream(const std::function<std::string(std::size_t)>& read) noexcept {
  try {
    constexpr std::size_t PIECE = 1 << 20;
    std::string bytes;
    for (;;) {
      const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(PIECE, MAX_SCAN_BYTES + 1 - bytes.size()));
      if (wanted == 0) return too_large_to_scan();
      const std::string piece = read(wanted);
      if (piece.empty()) break;
      bytes += piece.substr(0, wanted);
    }
    return windowed(scan_checked(bytes, 0));
  } catch (...) {
    return {{}, false, "Not scanned: the content could not be read", {}};
  }
}

}  // namespace corvane::documents
