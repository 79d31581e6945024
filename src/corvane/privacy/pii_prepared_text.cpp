// Preparing text for the personal-data patterns: the fast check that most
// text needs nothing, the per-character reading (repair, invisible
// characters, dashes, digits), the display order of lines with direction
// controls (ICU's bidirectional algorithm), and the map back to offsets.
#include "corvane/privacy/pii_prepared_text.hpp"

#include <unicode/ubidi.h>
#include <unicode/uchar.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>

#include "corvane/privacy/pii_prefilter.hpp"
#include "corvane/text/unicode_text.hpp"

namespace corvane {
namespace {

// The code point of the valid UTF-8 sequence of `length` bytes at `p`.
char32_t decode(const unsigned char* p, std::size_t length) {
  if (length == 1) return p[0];
  if (length == 2) return static_cast<char32_t>((p[0] & 0x1F) << 6 | (p[1] & 0x3F));
  if (length == 3) return static_cast<char32_t>((p[0] & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F));
  return static_cast<char32_t>((p[0] & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 | (p[3] & 0x3F));
}

// Unicode's Dash property: every character a reader sees as a dash. The
// patterns spell the hyphen as ASCII "-", while Word writes a non-breaking
// hyphen as U+2011 and typesetting turns hyphens into en dashes.
bool is_dash(char32_t cp) {
  static constexpr std::pair<char32_t, char32_t> DASHES[] = {
      {0x058A, 0x058A}, {0x05BE, 0x05BE}, {0x1400, 0x1400}, {0x1806, 0x1806}, {0x2010, 0x2015},
      {0x2053, 0x2053}, {0x207B, 0x207B}, {0x208B, 0x208B}, {0x2212, 0x2212}, {0x2E17, 0x2E17},
      {0x2E1A, 0x2E1A}, {0x2E3A, 0x2E3B}, {0x2E40, 0x2E40}, {0x2E5D, 0x2E5D}, {0x301C, 0x301C},
      {0x3030, 0x3030}, {0x30A0, 0x30A0}, {0xFE31, 0xFE32}, {0xFE58, 0xFE58}, {0xFE63, 0xFE63},
      {0xFF0D, 0xFF0D}, {0x10EAD, 0x10EAD}};
  for (const auto& [first, last] : DASHES) {
    if (cp >= first && cp <= last) return true;
  }
  return false;
}

bool is_direction_control(char32_t cp) { return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069); }

// How the patterns read a character other than ASCII: as it is, not at all
// (drawn as nothing: format characters such as zero-width spaces and
// joiners, soft hyphens, direction controls and the byte-order mark, and the
// other default ignorables such as variation selectors and fillers), as a
// hyphen, as a space (a no-break, narrow no-break, thin or other space
// separator, which groups a card number as a plain space does), or as the
// ASCII digit of a digit of any script or form (fullwidth, Arabic-Indic,
// Devanagari, mathematical, superscript, circled). One lookup of the
// character's category decides which test applies.
struct Reading {
  enum Kind { AS_IS, DROPPED, DASH, DIGIT, SPACE };
  Kind kind = AS_IS;
  int digit = 0;
};

// A single digit of another form (superscript, subscript, circled,
// parenthesised): Unicode's numeric type Digit, valued 0 to 9. Numbers such
// as a circled 10 are not one digit and stay as they are.
Reading other_number(UChar32 code) {
  if (u_getIntPropertyValue(code, UCHAR_NUMERIC_TYPE) != U_NT_DIGIT) return {Reading::AS_IS};
  const double value = u_getNumericValue(code);
  for (int digit = 0; digit <= 9; ++digit) {
    if (value == digit) return {Reading::DIGIT, digit};
  }
  return {Reading::AS_IS};
}

Reading reading_of(char32_t cp) {
  // Below the first dash only the no-break space, the superscript digits,
  // the soft hyphen and the grapheme joiner need reading.
  if (cp < 0x058A) {
    if (cp == 0x00A0) return {Reading::SPACE};
    if (cp == 0x00B2 || cp == 0x00B3) return {Reading::DIGIT, static_cast<int>(cp - 0x00B0)};
    if (cp == 0x00B9) return {Reading::DIGIT, 1};
    return {cp == 0x00AD || cp == 0x034F ? Reading::DROPPED : Reading::AS_IS};
  }
  const auto code = static_cast<UChar32>(cp);
  switch (static_cast<UCharCategory>(u_charType(code))) {
    case U_FORMAT_CHAR:
      return {Reading::DROPPED};
    case U_DECIMAL_DIGIT_NUMBER:
      return {Reading::DIGIT, u_charDigitValue(code)};
    case U_OTHER_NUMBER:
      return other_number(code);
    case U_SPACE_SEPARATOR:
      return {Reading::SPACE};
    case U_DASH_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_OTHER_PUNCTUATION:
      return {is_dash(cp) ? Reading::DASH : Reading::AS_IS};
    case U_OTHER_LETTER:
      // The Hangul fillers are the only letters drawn as nothing.
      return {cp == 0x115F || cp == 0x1160 || cp == 0x3164 || cp == 0xFFA0 ? Reading::DROPPED : Reading::AS_IS};
    case U_NON_SPACING_MARK:
    case U_UNASSIGNED:
      return {u_hasBinaryProperty(code, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) ? Reading::DROPPED : Reading::AS_IS};
    default:
      return {Reading::AS_IS};
  }
}

// Where a line of the bidirectional algorithm ends: line feed, carriage
// return, the separators U+001C to U+001E, next line and paragraph separator.
bool ends_paragraph(char32_t cp) {
  return cp == '\n' || cp == '\r' || (cp >= 0x1C && cp <= 0x1E) || cp == 0x85 || cp == 0x2029;
}

// Appends characters as the patterns read them, noting where each came from.
class Builder {
 public:
  explicit Builder(PreparedText& out) : out_(out) {}

  // `bytes`, already as the patterns read them: `count` characters from
  // `text_cp` on.
  void span(std::string_view bytes, std::size_t text_cp, std::size_t count) {
    if (count == 0) return;
    out_.repaired.append(bytes);
    auto& runs = out_.runs;
    if (!runs.empty()) {
      auto& last = runs.back();
      if (!last.reversed && last.view + last.length == view_cp_ && last.text + last.length == text_cp) {
        last.length += count;
        view_cp_ += count;
        return;
      }
    }
    runs.push_back({view_cp_, text_cp, count, false});
    view_cp_ += count;
  }

  void ascii(std::string_view bytes, std::size_t text_cp) { span(bytes, text_cp, bytes.size()); }

  void character(char32_t cp, std::size_t text_cp) {
    if (cp < 0x80) {
      out_.repaired += static_cast<char>(cp);
      note(text_cp);
      return;
    }
    const Reading reading = reading_of(cp);
    switch (reading.kind) {
      case Reading::DROPPED:
        return;
      case Reading::DASH:
        out_.repaired += '-';
        break;
      case Reading::DIGIT:
        out_.repaired += static_cast<char>('0' + reading.digit);
        break;
      case Reading::SPACE:
        out_.repaired += ' ';
        break;
      case Reading::AS_IS:
        append_utf8(out_.repaired, cp);
        break;
    }
    note(text_cp);
  }

  std::size_t view_cp() const { return view_cp_; }

 private:
  void note(std::size_t text_cp) {
    auto& runs = out_.runs;
    if (!runs.empty()) {
      auto& last = runs.back();
      if (last.view + last.length == view_cp_) {
        if (!last.reversed && last.text + last.length == text_cp) {
          ++last.length;
          ++view_cp_;
          return;
        }
        if ((last.reversed || last.length == 1) && last.text == text_cp + last.length) {
          last.reversed = true;
          ++last.length;
          ++view_cp_;
          return;
        }
      }
    }
    runs.push_back({view_cp_, text_cp, 1, false});
    ++view_cp_;
  }

  PreparedText& out_;
  std::size_t view_cp_ = 0;
};

// Walks the text a character at a time: each byte that starts no valid
// sequence is one U+FFFD.
struct Character {
  char32_t cp;
  std::size_t length;
};

Character character_at(const unsigned char* data, std::size_t size, std::size_t at) {
  const std::size_t length = utf8_sequence_length(data + at, size - at);
  if (length == 0) return {0xFFFD, 1};
  return {decode(data + at, length), length};
}

// Appends, after the text, each line that holds a direction control in the
// order the bidirectional algorithm displays it, with the controls gone.
class DisplayOrder {
 public:
  explicit DisplayOrder(Builder& builder) : builder_(builder) {}

  void append(std::string_view text) {
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t at = 0;
    std::size_t cp = 0;
    while (at < size) {
      const std::size_t first_cp = cp;
      const std::size_t first_byte = at;
      bool controls = false;
      while (at < size) {
        const Character c = character_at(data, size, at);
        at += c.length;
        ++cp;
        controls = controls || is_direction_control(c.cp);
        if (ends_paragraph(c.cp)) break;
      }
      if (controls) line(data + first_byte, at - first_byte, first_cp);
    }
  }

 private:
  void line(const unsigned char* data, std::size_t size, std::size_t first_cp) {
    units_.clear();
    unit_cp_.clear();
    for (std::size_t at = 0, cp = first_cp; at < size; ++cp) {
      const Character c = character_at(data, size, at);
      at += c.length;
      if (c.cp > 0xFFFF) {
        units_.push_back(U16_LEAD(c.cp));
        units_.push_back(U16_TRAIL(c.cp));
        unit_cp_.push_back(cp);
        unit_cp_.push_back(cp);
      } else {
        units_.push_back(static_cast<UChar>(c.cp));
        unit_cp_.push_back(cp);
      }
    }
    if (units_.size() > static_cast<std::size_t>(INT32_MAX)) return;
    UErrorCode status = U_ZERO_ERROR;
    if (!bidi_) {
      bidi_.reset(ubidi_open());
      if (!bidi_) return;
      ubidi_setReorderingOptions(bidi_.get(), UBIDI_OPTION_REMOVE_CONTROLS);
    }
    const auto length = static_cast<int32_t>(units_.size());
    ubidi_setPara(bidi_.get(), units_.data(), length, UBIDI_DEFAULT_LTR, nullptr, &status);
    const int32_t shown = ubidi_getResultLength(bidi_.get());
    if (U_FAILURE(status) || shown < 0) return;
    // ICU fills the map for every unit before it takes the controls out.
    map_.assign(std::max(units_.size(), static_cast<std::size_t>(shown)), -1);
    ubidi_getVisualMap(bidi_.get(), map_.data(), &status);
    if (U_FAILURE(status)) return;
    map_.resize(static_cast<std::size_t>(shown));
    // Apart from what precedes it: no pattern runs across this. Both
    // characters stand at the line's first.
    builder_.character('\n', unit_cp_.front());
    builder_.character(0x1F, unit_cp_.front());
    for (const int32_t logical : map_) {
      if (logical < 0 || logical >= length) continue;
      const UChar unit = units_[static_cast<std::size_t>(logical)];
      // A surrogate pair is one character, placed where its lead unit is.
      if (U16_IS_TRAIL(unit) && logical > 0 && U16_IS_LEAD(units_[static_cast<std::size_t>(logical - 1)])) continue;
      char32_t cp = unit;
      if (U16_IS_LEAD(unit) && logical + 1 < length && U16_IS_TRAIL(units_[static_cast<std::size_t>(logical + 1)])) {
        cp = static_cast<char32_t>(U16_GET_SUPPLEMENTARY(unit, units_[static_cast<std::size_t>(logical + 1)]));
      }
      builder_.character(cp, unit_cp_[static_cast<std::size_t>(logical)]);
    }
  }

  struct CloseBidi {
    void operator()(UBiDi* bidi) const { ubidi_close(bidi); }
  };

  Builder& builder_;
  std::unique_ptr<UBiDi, CloseBidi> bidi_;
  std::vector<UChar> units_;
  std::vector<std::size_t> unit_cp_;
  std::vector<int32_t> map_;
};

// The length of the terminal escape sequence at `at` (data[at] is ESC),
// which a terminal acts on and does not draw: a control sequence (ESC [
// parameters, final byte), an operating-system command (ESC ] … BEL or
// ESC \\), or a two-character escape. Colouring the groups of a number
// apart must not keep it from a pattern.
std::size_t escape_length(const unsigned char* data, std::size_t size, std::size_t at) {
  std::size_t end = at + 1;
  if (end >= size) return 1;
  if (data[end] == '[') {
    ++end;
    while (end < size && data[end] >= 0x20 && data[end] <= 0x3F) ++end;
    return (end < size && data[end] >= 0x40 && data[end] <= 0x7E ? end + 1 : end) - at;
  }
  // Only ASCII is taken: the caller counts each byte taken as a character.
  if (data[end] == ']') {
    for (++end; end < size; ++end) {
      if (data[end] == 0x07) return end + 1 - at;
      if (data[end] == 0x1B) return (end + 1 < size && data[end + 1] == '\\' ? end + 2 : end) - at;
      if (data[end] < 0x20 || data[end] > 0x7E) return end - at;
    }
    return end - at;
  }
  while (end < size && data[end] >= 0x20 && data[end] <= 0x2F) ++end;
  return (end < size && data[end] >= 0x30 && data[end] <= 0x7E ? end + 1 : end) - at;
}

constexpr unsigned char ESCAPE = 0x1B;

}  // namespace

std::pair<std::size_t, std::size_t> PreparedText::text_span(std::size_t start, std::size_t end) const {
  if (runs.empty()) return {start, end};
  auto it = std::upper_bound(runs.begin(), runs.end(), start, [](std::size_t at, const Run& run) { return at < run.view; });
  if (it != runs.begin()) --it;
  std::size_t low = SIZE_MAX;
  std::size_t high = 0;
  for (; it != runs.end() && it->view < end; ++it) {
    const std::size_t from = std::max(start, it->view);
    const std::size_t to = std::min(end, it->view + it->length);
    if (from >= to) continue;
    if (it->reversed) {
      low = std::min(low, it->text - (to - 1 - it->view));
      high = std::max(high, it->text - (from - it->view) + 1);
    } else {
      low = std::min(low, it->text + (from - it->view));
      high = std::max(high, it->text + (to - it->view));
    }
  }
  if (low == SIZE_MAX) return {start, start};
  return {low, high};
}

void prepare_pii_text(std::string_view text, PreparedText& out, bool display_order) {
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  out.ascii = true;
  out.runs.clear();
  out.display_order_from = std::string_view::npos;
  std::size_t i = 0;
  bool as_is = true;
  while (i < size) {
    // Eight ASCII bytes at a time: most text is mostly ASCII.
    if (i + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, data + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (data[i] < 0x80) {
      ++i;
      continue;
    }
    out.ascii = false;
    const std::size_t length = utf8_sequence_length(data + i, size - i);
    if (length == 0 || reading_of(decode(data + i, length)).kind != Reading::AS_IS) {
      as_is = false;
      break;
    }
    i += length;
  }
  // A terminal escape is ASCII, so the loop above passed it.
  const void* escape = std::memchr(data, ESCAPE, std::min(i, size));
  if (escape != nullptr) {
    i = static_cast<std::size_t>(static_cast<const unsigned char*>(escape) - data);
    as_is = false;
  }
  if (as_is) {
    out.view = text;
    return;
  }
  out.repaired.clear();
  out.repaired.reserve(size + 16);
  Builder builder(out);
  std::size_t text_cp = 0;
  for (std::size_t k = 0; k < i; ++k) text_cp += (data[k] & 0xC0) != 0x80;
  builder.span(text.substr(0, i), 0, text_cp);
  bool controls = false;
  while (i < size) {
    if (data[i] == ESCAPE) {
      const std::size_t length = escape_length(data, size, i);
      i += length;
      text_cp += length;
      continue;
    }
    std::size_t end = i;
    while (end < size && data[end] < 0x80 && data[end] != ESCAPE) ++end;
    if (end > i) {
      builder.ascii(text.substr(i, end - i), text_cp);
      text_cp += end - i;
      i = end;
      continue;
    }
    const Character c = character_at(data, size, i);
    controls = controls || is_direction_control(c.cp);
    builder.character(c.cp, text_cp);
    i += c.length;
    ++text_cp;
  }
  if (controls && display_order) {
    out.display_order_from = builder.view_cp();
    DisplayOrder(builder).append(text);
  }
  // Nothing dropped or moved: each character is at its own offset.
  if (out.runs.size() == 1 && out.runs.front().view == 0 && out.runs.front().text == 0 &&
      !out.runs.front().reversed) {
    out.runs.clear();
  }
  out.view = out.repaired;
}

}  // namespace corvane
