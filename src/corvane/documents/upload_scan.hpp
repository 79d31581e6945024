// What a file is scanned as before its card, whichever way it moves (an
// upload, a download, an attachment): its type taken from its bytes, since
// a name or a declared type is only a label someone picked, and all of its
// text, so nothing past a preview's cut goes unscanned. A scan is complete
// only when the format was recognised and every bit of its text read: every
// part, branch, revision and layer of a document, every escape of a text
// format decoded, every part of an e-mail. What is not (an archive, a
// compressed file, a binary Office file, an image or a picture inside a
// document, a glyph that stands for no character, a package member or
// embedded file no extractor reads, bytes after a PDF's end, an unknown
// type, content too large) says why, and no rule may pass it alone.
// Scanning is a best effort like extract_text: it never throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::documents {

// The most bytes read for a scan; larger content is not scanned.
inline constexpr std::uint64_t MAX_SCAN_BYTES = 5'000'000;

// The type the bytes show: PDF, the Office types inside a ZIP, ZIP, PNG,
// JPEG, GIF, WebP, and text (no NUL byte anywhere, or text after a UTF-16
// or UTF-32 byte-order mark): RTF, an e-mail message, markup (HTML,
// whatever its start, or XML and SVG), or plain; nothing for any other
// content.
std::optional<std::string> detect_mime_type(std::string_view bytes);

struct ScanText {
  std::string text;
  // True only when every bit of the content's text is in `text`.
  bool complete = false;
  // Why it is not complete ("Not scanned: ..." or "Only partly scanned:
  // ..."), for the card; empty when complete.
  std::string unscanned;
  // The card's rendering of the content when it shows less than `text`
  // (the preview's window of MAX_SCAN_CHARS characters, a page rather than
  // its source); empty when the card shows `text` itself.
  std::string preview;

  // What the card shows.
  const std::string& preview_text() const { return preview.empty() ? text : preview; }
};

// The bytes as UTF-8 text, as a reader of a text file would see them:
// decoded after a UTF-16 or UTF-32 byte-order mark (an unfinished last
// character, as a cut leaves it, dropped), else each ill-formed sequence
// replaced by U+FFFD.
std::string text_of(std::string_view bytes);

// The verdict on content over MAX_SCAN_BYTES, read or not.
ScanText too_large_to_scan();

// The scan of content held in memory.
ScanText scan_content(std::string_view bytes) noexcept;

// The scan of content read in pieces: `read(n)` gives up to n more bytes,
// "" at the end. At most MAX_SCAN_BYTES + 1 bytes are read: content larger
// than that is not scanned and not read to its end.
ScanText scan_stream(const std::function<std::string(std::size_t)>& read) noexcept;

}  // namespace corvane::documents
