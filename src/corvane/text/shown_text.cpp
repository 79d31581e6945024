// The hidden-character table and the one way values are shown on the
// approval pages. The ranges follow Unicode 15: category Cc and Cf, Zl and
// Zp, and Default_Ignorable_Code_Point.
#include "corvane/text/shown_text.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include "corvane/errors.hpp"
#include "corvane/text/unicode_text.hpp"

namespace corvane {
namespace {

struct Range {
  char32_t first;
  char32_t last;
};

// Sorted, not overlapping; tab and line feed are left out, since they only
// lay text out.
constexpr std::array<Range, 28> HIDDEN{{
    {0x0000, 0x0008},   {0x000B, 0x001F},   {0x007F, 0x009F},   {0x00AD, 0x00AD},   {0x034F, 0x034F},
    {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
    {0x08E2, 0x08E2},   {0x115F, 0x1160},   {0x17B4, 0x17B5},   {0x180B, 0x180F},   {0x200B, 0x200F},
    {0x2028, 0x202E},   {0x2060, 0x206F},   {0x3164, 0x3164},   {0xFE00, 0xFE0D},   {0xFEFF, 0xFEFF},
    {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
    {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
}};

// Characters a name may hold though they are hidden: the joiners and the
// direction marks are part of how some scripts write words.
constexpr std::array<char32_t, 5> ALLOWED_IN_NAMES{0x200C, 0x200D, 0x200E, 0x200F, 0x061C};

constexpr char32_t MARK_OPEN = 0x27E8;  // "⟨"

char32_t decode(std::string_view text, std::size_t at, std::size_t length) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
  switch (length) {
    case 1: return byte(0);
    case 2: return ((byte(0) & 0x1Fu) << 6) | (byte(1) & 0x3Fu);
    case 3: return ((byte(0) & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
    default:
      return ((byte(0) & 0x07u) << 18) | ((byte(1) & 0x3Fu) << 12) | ((byte(2) & 0x3Fu) << 6) | (byte(3) & 0x3Fu);
  }
}

bool in_table(char32_t code) {
  return std::any_of(HIDDEN.begin(), HIDDEN.end(),
                     [code](const Range& r) { return code >= r.first && code <= r.last; });
}

// The character at text[at]: its code point and length; a malformed byte
// has length 0.
struct Decoded {
  char32_t code = 0;
  std::size_t length = 0;
};

Decoded decoded_at(std::string_view text, std::size_t at) {
  const std::size_t length = utf8_sequence_length(text, at);
  if (length == 0) return {};
  return {decode(text, at, length), length};
}

std::string mark(char32_t code) {
  char out[16];
  std::snprintf(out, sizeof out, "U+%04X", static_cast<unsigned>(code));
  std::string text;
  append_utf8(text, MARK_OPEN);
  text += out;
  text += "\u27e9";
  return text;
}

std::string byte_mark(unsigned char byte) {
  char out[8];
  std::snprintf(out, sizeof out, "0x%02X", static_cast<unsigned>(byte));
  return "\u27e8" + std::string(out) + "\u27e9";
}

}  // namespace

std::size_t hidden_character_length(std::string_view text, std::size_t at) {
  if (at >= text.size()) return 0;
  const Decoded character = decoded_at(text, at);
  if (character.length == 0) return 1;
  return in_table(character.code) ? character.length : 0;
}

std::string shown_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const Decoded character = decoded_at(text, at);
    if (character.length == 0) {
      out += byte_mark(static_cast<unsigned char>(text[at]));
      ++at;
      continue;
    }
    if (in_table(character.code) || character.code == MARK_OPEN) {
      out += mark(character.code);
    } else {
      out.append(text.substr(at, character.length));
    }
    at += character.length;
  }
  return out;
}

namespace {

// The mark of the first character a name may not hold, or empty.
std::string first_refused_in_name(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const Decoded character = decoded_at(text, at);
    if (character.length == 0) return byte_mark(static_cast<unsigned char>(text[at]));
    const bool allowed = std::find(ALLOWED_IN_NAMES.begin(), ALLOWED_IN_NAMES.end(), character.code) !=
                         ALLOWED_IN_NAMES.end();
    if (!allowed && (character.code == '\n' || character.code == '\t' || in_table(character.code))) {
      return mark(character.code);
    }
    at += character.length;
  }
  return {};
}

}  // namespace

bool has_character_refused_in_names(std::string_view text) { return !first_refused_in_name(text).empty(); }

void refuse_hidden_characters_in_name(std::string_view value, std::string_view argument) {
  const std::string refused = first_refused_in_name(value);
  if (refused.empty()) return;
  throw InvalidValueError(std::string(argument) + ": contains " + refused +
                          ", a control, line-break, direction or invisible character, which a name may not hold "
                          "(two names would look the same, or one read as another). Pass it without that "
                          "character.");
}

}  // namespace corvane
