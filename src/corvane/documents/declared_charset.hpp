// Text in the encoding its file declares. A page's <meta charset> (or its
// http-equiv Content-Type), an XML or SVG file's encoding declaration, or a
// mail part's charset label says how its bytes are read; read as UTF-8
// instead, Shift_JIS or ISO-2022-JP digits become replacement characters
// that no pattern matches while a browser shows the number. So a declared
// encoding is decoded (ICU, which knows the labels mail and browsers
// accept), or the caller says the text was not read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::documents {

// The encoding a page or XML file declares at its start, unless it reads
// as UTF-8 does (UTF-8 itself, or a page's UTF-16 label, which browsers
// read as UTF-8); nullopt when it declares none.
std::optional<std::string> declared_markup_charset(std::string_view bytes);

// `bytes` decoded from `label` into UTF-8; nullopt when the label names no
// encoding known here or the bytes are not valid in it.
std::optional<std::string> decode_charset(std::string_view bytes, std::string_view label);

// Whether `label` names UTF-8 or plain ASCII, which are read as they are.
bool reads_as_utf8(std::string_view label);

// `label` as a card may show it: no encoding's name holds anything but
// letters, digits and "-_.:", so anything else shows as "?"; at most 40
// characters.
std::string shown_label(std::string_view label);

}  // namespace corvane::documents
