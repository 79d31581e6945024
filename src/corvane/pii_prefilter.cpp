// UTF-8 repair and the candidate pass of the personal-data scan. The pass
// reads each byte once; it looks at word starts (a letter or digit whose
// previous character is not known to be a word character), at currency
// symbols, and at the few letters or digits that open each pattern.
#include "corvane/pii_prefilter.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

namespace corvane {
namespace {

using Mask = std::uint32_t;

constexpr Mask bit(PiiPatternIndex index) { return Mask{1} << index; }

// The two lower-case ASCII letters a match of each letter-led pattern can
// open with (case-insensitive patterns compare in lower case). A plain vowel
// stands for its accented forms too, which are non-ASCII and covered below.
struct Prefix {
  PiiPatternIndex pattern;
  char first;
  char second;
};

constexpr Prefix WORD_PREFIXES[] = {
    {PII_CURRENCY, 'u', 's'},       {PII_CURRENCY, 'e', 'u'},       {PII_CURRENCY, 'g', 'b'},
    {PII_CURRENCY, 'h', 'u'},       {PII_CURRENCY, 'c', 'h'},       {PII_TAJ, 't', 'a'},
    {PII_HU_REFERENCE, 's', 'z'},   {PII_HU_REFERENCE, 'l', 'a'},   {PII_HU_REFERENCE, 'a', 'n'},
    {PII_HU_REFERENCE, 'u', 't'},   {PII_HU_SALARY, 'f', 'i'},      {PII_HU_SALARY, 'j', 'o'},
    {PII_HU_SALARY, 'b', 'r'},      {PII_HU_SALARY, 'n', 'e'},      {PII_DE_TAX, 's', 't'},
    {PII_DE_REFERENCE, 'p', 'e'},   {PII_DE_REFERENCE, 's', 'o'},   {PII_DE_REFERENCE, 'g', 'e'},
    {PII_DE_REFERENCE, 'w', 'o'},   {PII_DE_REFERENCE, 'a', 'n'},   {PII_DE_REFERENCE, 'r', 'e'},
    {PII_DE_REFERENCE, 's', 't'},   {PII_DE_SALARY, 'g', 'e'},      {PII_DE_SALARY, 'v', 'e'},
    {PII_DE_SALARY, 'b', 'r'},      {PII_DE_SALARY, 'n', 'e'},      {PII_DE_SALARY, 'm', 'o'},
    {PII_DE_SALARY, 'j', 'a'},      {PII_DE_SALARY, 'l', 'o'},      {PII_EN_REFERENCE, 's', 'o'},
    {PII_EN_REFERENCE, 'd', 'a'},   {PII_EN_REFERENCE, 'p', 'a'},   {PII_EN_REFERENCE, 'n', 'a'},
    {PII_EN_REFERENCE, 'h', 'o'},   {PII_EN_REFERENCE, 'd', 'r'},   {PII_EN_SALARY, 's', 'a'},
    {PII_EN_SALARY, 'p', 'a'},      {PII_EN_SALARY, 't', 'a'},
};

// Every case-insensitive letter-led pattern. A non-ASCII character at a word
// start may be an accented first letter ("útlevél") or fold to an ASCII one
// (U+017F long s folds to "s"), so it is a candidate for all of them.
constexpr Mask NON_ASCII_WORD_START = bit(PII_CURRENCY) | bit(PII_TAJ) | bit(PII_HU_REFERENCE) |
                                      bit(PII_HU_SALARY) | bit(PII_DE_TAX) | bit(PII_DE_REFERENCE) |
                                      bit(PII_DE_SALARY) | bit(PII_EN_REFERENCE) | bit(PII_EN_SALARY);

struct PrefixTable {
  Mask pair[26][26] = {};
  // Any second letter: for a first letter followed by a non-ASCII character.
  Mask first[26] = {};
};

constexpr PrefixTable build_prefix_table() {
  PrefixTable table;
  for (const Prefix& prefix : WORD_PREFIXES) {
    table.pair[prefix.first - 'a'][prefix.second - 'a'] |= bit(prefix.pattern);
    table.first[prefix.first - 'a'] |= bit(prefix.pattern);
  }
  return table;
}

constexpr PrefixTable PREFIXES = build_prefix_table();

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool is_letter(unsigned char c) { return is_upper(c) || (c >= 'a' && c <= 'z'); }
unsigned char lower(unsigned char c) { return is_upper(c) ? static_cast<unsigned char>(c + 32) : c; }

// Whether what follows a digit may continue a currency amount: ",", "." or
// whitespace (a non-ASCII byte may start a Unicode space).
bool may_continue_amount(unsigned char c) {
  return c == ',' || c == '.' || c == ' ' || (c >= '\t' && c <= '\r') || c >= 0x80;
}

// The patterns that can start at a run of `run` ASCII digits opening at a
// word start: each test is what the pattern needs right there.
Mask digit_run_patterns(const unsigned char* s, std::size_t n, std::size_t at, std::size_t run) {
  auto byte_at = [&](std::size_t i) -> unsigned char { return i < n ? s[i] : 0; };
  const unsigned char next = byte_at(at + run);
  Mask mask = 0;
  if (run >= 13 || next == ' ' || next == '-') mask |= bit(PII_CARD);
  if (run <= 3 && next == '.') mask |= bit(PII_IP);
  if (run >= 2 || may_continue_amount(next)) mask |= bit(PII_CURRENCY);
  if (run == 10 && s[at] == '8') mask |= bit(PII_HU_TAX);
  if (run == 6 && is_upper(next) && is_upper(byte_at(at + run + 1))) mask |= bit(PII_HU_ID);
  if (run == 8 && is_upper(next)) mask |= bit(PII_DE_SOCIAL_INSURANCE);
  if (run == 3 && next == '-') mask |= bit(PII_US_SSN);
  return mask;
}

Mask letter_patterns(const unsigned char* s, std::size_t n, std::size_t at) {
  const unsigned char first = lower(s[at]);
  const unsigned char second = at + 1 < n ? s[at + 1] : 0;
  if (!is_letter(second)) return PREFIXES.first[first - 'a'];
  Mask mask = PREFIXES.pair[first - 'a'][lower(second) - 'a'];
  if (at + 2 < n && is_digit(s[at + 2])) {
    mask |= bit(PII_IBAN);
    if (is_upper(s[at]) && is_upper(second)) mask |= bit(PII_UK_NI);
  }
  return mask;
}

// Length of the valid UTF-8 sequence at `p` (RFC 3629: no overlong forms, no
// surrogates, nothing past U+10FFFF), or 0 when the byte starts none.
std::size_t utf8_sequence_length(const unsigned char* p, std::size_t available) {
  const unsigned char b = p[0];
  if (b < 0x80) return 1;
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < available && p[i] >= lo && p[i] <= hi;
  };
  if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
  if (b == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (b == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (b == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (b >= 0xF1 && b <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (b == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// Latin-1 letters (U+00C0 to U+00FF but × and ÷) and Latin Extended-A
// (U+0100 to U+017F) are all letters: the common accented letters of German
// and Hungarian words need no check by the pattern's own look-behind.
bool is_known_letter(const unsigned char* p) {
  if (p[0] == 0xC4 || p[0] == 0xC5) return true;
  return p[0] == 0xC3 && p[1] != 0x97 && p[1] != 0xB7;
}

}  // namespace

void prepare_pii_text(std::string_view text, PreparedText& out) {
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  out.ascii = true;
  std::size_t i = 0;
  bool valid = true;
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
    if (length == 0) {
      valid = false;
      break;
    }
    i += length;
  }
  if (valid) {
    out.view = text;
    return;
  }
  out.repaired.clear();
  out.repaired.reserve(size + 16);
  out.repaired.append(text.substr(0, i));
  while (i < size) {
    const std::size_t length = utf8_sequence_length(data + i, size - i);
    if (length == 0) {
      out.repaired += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.repaired.append(text.substr(i, length));
      i += length;
    }
  }
  out.view = out.repaired;
}

PiiCandidateFinder::PiiCandidateFinder(std::string_view text,
                                       const std::array<bool, PII_PATTERN_TOTAL>& wanted)
    : text_(text) {
  for (std::size_t i = 0; i < PII_PATTERN_TOTAL; ++i) {
    if (wanted[i]) wanted_ |= Mask{1} << i;
  }
}

std::size_t PiiCandidateFinder::next(std::span<PiiCandidate> batch) {
  const auto* s = reinterpret_cast<const unsigned char*>(text_.data());
  const std::size_t n = text_.size();
  std::size_t filled = 0;
  std::size_t i = offset_;
  std::size_t code_point = code_point_;
  bool after_word = after_word_;
  auto add = [&](Mask mask) {
    mask &= wanted_;
    if (mask != 0) batch[filled++] = PiiCandidate{i, code_point, mask};
  };
  while (i < n && filled < batch.size()) {
    const unsigned char b = s[i];
    if (is_digit(b)) {
      std::size_t run = 1;
      while (i + run < n && is_digit(s[i + run])) ++run;
      if (!after_word) add(digit_run_patterns(s, n, i, run));
      // No position inside the run follows a non-word character.
      i += run;
      code_point += run;
      after_word = true;
    } else if (is_letter(b)) {
      if (!after_word) add(letter_patterns(s, n, i));
      std::size_t length = 1;
      while (i + length < n && (is_letter(s[i + length]) || s[i + length] == '_')) ++length;
      i += length;
      code_point += length;
      after_word = true;
    } else if (b < 0x80) {
      if (b == '$') add(bit(PII_CURRENCY));
      after_word = b == '_';
      ++i;
      ++code_point;
    } else {
      // Valid UTF-8 here, so the lead byte gives the length.
      const std::size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
      Mask mask = after_word ? 0 : NON_ASCII_WORD_START;
      const bool euro = b == 0xE2 && i + 2 < n && s[i + 1] == 0x82 && s[i + 2] == 0xAC;
      const bool pound = b == 0xC2 && i + 1 < n && s[i + 1] == 0xA3;
      if (euro || pound) mask |= bit(PII_CURRENCY);
      add(mask);
      after_word = length == 2 && i + 1 < n && is_known_letter(s + i);
      i += length;
      ++code_point;
    }
  }
  offset_ = i;
  code_point_ = code_point;
  after_word_ = after_word;
  return filled;
}

}  // namespace corvane
