// What a file that leaves the person (an upload) is scanned as: its type
// taken from its bytes, since a name is only a label the assistant picks,
// and all of its text, so nothing past a preview's cut leaves unscanned.
// Extraction is a best effort like extract_text: it never throws.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::documents {

// The type the bytes show: PDF, the Office types inside a ZIP, ZIP, PNG,
// JPEG, GIF, WebP, HTML, and other text (no NUL byte in its first 8 KB);
// nothing for any other content.
std::optional<std::string> detect_mime_type(std::string_view bytes);

struct ScanText {
  std::string text;
  // False when extraction stopped at its cap, so part of the text went
  // unread.
  bool complete = true;
};

// Text types whole (HTML as Markdown); every other type through
// extract_text, complete only while under its character cap.
ScanText extract_scan_text(std::string_view bytes, std::string_view mime_type) noexcept;

}  // namespace corvane::documents
