// Small UTF-8 text measures shared by the converters and the card's pane.
#include "corvane/text/unicode_text.hpp"

namespace corvane {

std::size_t unicode_space_length(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0U; };
  const unsigned c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;
  if (c == 0xE2 && b(1) == 0x80) {
    const unsigned d = b(2);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
  }
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;
  return 0;
}

namespace {

// Bytes of the whitespace character that ends s, or 0.
std::size_t trailing_space_length(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (unicode_space_length(s, s.size() - n) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) {
  while (!s.empty()) {
    const std::size_t len = unicode_space_length(s, 0);
    if (len == 0) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    const std::size_t len = trailing_space_length(s);
    if (len == 0) break;
    s.remove_suffix(len);
  }
  return s;
}

std::string collapse_unicode_space(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_space = false;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = unicode_space_length(s, i);
    if (len > 0) {
      if (!in_space) out += ' ';
      in_space = true;
      i += len;
    } else {
      out += s[i++];
      in_space = false;
    }
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::size_t utf8_sequence_length(std::string_view s, std::size_t i, std::size_t* valid_prefix) {
  if (i >= s.size()) return 0;
  if (valid_prefix != nullptr) *valid_prefix = 1;
  const auto lead = static_cast<unsigned char>(s[i]);
  if (lead < 0x80) return 1;
  // The well-formed sequences: the lead byte fixes the length and the range
  // of the second byte, which rules out overlong forms and surrogates.
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (i + k >= s.size()) {
      if (valid_prefix != nullptr) *valid_prefix = k;
      return 0;
    }
    const auto byte = static_cast<unsigned char>(s[i + k]);
    if (byte < (k == 1 ? low : 0x80) || byte > (k == 1 ? high : 0xBF)) {
      if (valid_prefix != nullptr) *valid_prefix = k;
      return 0;
    }
  }
  return length;
}

std::string cap_characters(std::string_view s, std::size_t max_characters) {
  if (s.size() <= max_characters) return std::string(s);  // fewer bytes than the cap: fewer characters too
  if (max_characters == 0) return {};
  // A character starts at every byte that is not a continuation byte; a stray
  // continuation byte stays with the character before it.
  const auto starts_character = [&](std::size_t i) { return (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80; };
  std::size_t characters = 0;
  std::size_t keep = 0;  // bytes of the first max_characters - 1 characters
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!starts_character(i)) continue;
    if (characters + 1 == max_characters) keep = i;
    if (++characters > max_characters) return std::string(s.substr(0, keep)) + "\u2026";
  }
  return std::string(s);
}

}  // namespace corvane
