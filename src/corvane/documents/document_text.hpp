// Turns a file that a tool moves (a download, an upload, an attachment) into
// reviewable text, fetched once before a person decides. The same text feeds
// the personal-data scan and the card's preview pane. Office files, HTML and
// archive listings come out as the Markdown subset markdown_to_html renders;
// PDF gives flat text; images and unknown types give nothing (no OCR).
//
// Extraction is a best effort under human review: it never throws, never
// touches the network, and a file it cannot read contributes no text.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::documents {

// The most characters (code points) any extraction returns.
inline constexpr std::size_t MAX_SCAN_CHARS = 20'000;

inline constexpr std::string_view DOCX_MIME_TYPE =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
inline constexpr std::string_view PPTX_MIME_TYPE =
    "application/vnd.openxmlformats-officedocument.presentationml.presentation";
inline constexpr std::string_view XLSX_MIME_TYPE =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
inline constexpr std::string_view ZIP_MIME_TYPE = "application/zip";
inline constexpr std::string_view PDF_MIME_TYPE = "application/pdf";

// The part before any ";", trimmed, in lower case.
std::string normalize_mime_type(std::string_view mime_type);

// The file's text, at most MAX_SCAN_CHARS characters of valid UTF-8, possibly
// empty. A damaged or refused document (a member over the size caps included)
// gives "" and one warning; an unsupported type gives "" silently.
std::string extract_text(std::string_view bytes, std::string_view mime_type) noexcept;

// The type of a file name from its extension: the Office and ZIP types on
// every platform, otherwise the platform's extension table (/etc/mime.types),
// or nothing.
std::optional<std::string> guess_mime_type(std::string_view file_name);

// The preview blocks of a file-moving tool's card: a "text" block of the
// details when not empty, then a "markdown" block of the extracted text when
// not empty. An empty list leaves the card's default preview alone.
nlohmann::json preview_blocks_for(std::string_view details, std::string_view extracted);

}  // namespace corvane::documents
