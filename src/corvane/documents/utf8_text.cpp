// UTF-8 repair and character counting for extracted text: the scan and the
// preview both want valid UTF-8, and the size cap counts characters, not
// bytes.
#include "corvane/documents/extractors.hpp"

namespace corvane::documents {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Bytes of the well-formed sequence at `pos`, or 0 when there is none; then
// `bad` is the length of its longest valid prefix (at least 1), which is
// replaced as one character.
std::size_t sequence_at(std::string_view text, std::size_t pos, std::size_t& bad) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  bad = 1;
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t n = 1; n < length; ++n) {
    const std::size_t i = pos + n;
    if (i >= text.size() || byte(i) < low || byte(i) > high) {
      bad = n;
      return 0;
    }
    low = 0x80;
    high = 0xBF;
  }
  return length;
}

}  // namespace

std::string repair_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t bad = 0;
    const std::size_t length = sequence_at(text, pos, bad);
    if (length == 0) {
      out += REPLACEMENT;
      pos += bad;
    } else {
      out.append(text.substr(pos, length));
      pos += length;
    }
  }
  return out;
}

std::size_t count_chars(std::string_view text) {
  std::size_t chars = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t bad = 0;
    const std::size_t length = sequence_at(text, pos, bad);
    pos += length == 0 ? bad : length;
    ++chars;
  }
  return chars;
}

std::string_view first_chars(std::string_view text, std::size_t max_chars) {
  std::size_t pos = 0;
  for (std::size_t chars = 0; chars < max_chars && pos < text.size(); ++chars) {
    std::size_t bad = 0;
    const std::size_t length = sequence_at(text, pos, bad);
    pos += length == 0 ? bad : length;
  }
  return text.substr(0, pos);
}

}  // namespace corvane::documents
