// UTF-8 sequence lengths and the candidate pass of the personal-data scan.
// The pass reads each byte once; it looks at word starts (a letter or digit
// whose previous character is not known to be a word character), at
// currency symbols, and at the few letters or digits that open each pattern.
#include "corvane/privacy/pii_prefilter.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

namespace corvane {
namespace {

using Mask = std::uint32_t;

constexpr Mask bit(PiiPatternIndex index) { return Mask{1} << index; }

// The three lower-case ASCII letters a match of each letter-led pattern can
// open with (case-insensitive patterns compare in lower case). A plain vowel
// stands for its accented forms too: those are non-ASCII, and a non-ASCII
// letter in the first three places widens the test instead of narrowing it.
struct Prefix {
  PiiPatternIndex pattern;
  const char* letters;
};

constexpr Prefix WORD_PREFIXES[] = {
    {PII_CURRENCY, "usd"},      {PII_CURRENCY, "eur"},      {PII_CURRENCY, "gbp"},      {PII_CURRENCY, "huf"},
    {PII_CURRENCY, "chf"},      {PII_TAJ, "taj"},           {PII_HU_REFERENCE, "sze"},  {PII_HU_REFERENCE, "szu"},
    {PII_HU_REFERENCE, "lak"},  {PII_HU_REFERENCE, "any"},  {PII_HU_REFERENCE, "utl"},  {PII_HU_SALARY, "fiz"},
    {PII_HU_SALARY, "jov"},     {PII_HU_SALARY, "bru"},     {PII_HU_SALARY, "net"},     {PII_DE_TAX, "ste"},
    {PII_DE_REFERENCE, "per"},  {PII_DE_REFERENCE, "soz"},  {PII_DE_REFERENCE, "geb"},  {PII_DE_REFERENCE, "woh"},
    {PII_DE_REFERENCE, "ans"},  {PII_DE_REFERENCE, "rei"},  {PII_DE_REFERENCE, "ste"},  {PII_DE_SALARY, "geh"},
    {PII_DE_SALARY, "ver"},     {PII_DE_SALARY, "bru"},     {PII_DE_SALARY, "net"},     {PII_DE_SALARY, "mon"},
    {PII_DE_SALARY, "jah"},     {PII_DE_SALARY, "loh"},     {PII_EN_REFERENCE, "soc"},  {PII_EN_REFERENCE, "dat"},
    {PII_EN_REFERENCE, "pas"},  {PII_EN_REFERENCE, "nat"},  {PII_EN_REFERENCE, "hom"},  {PII_EN_REFERENCE, "dri"},
    {PII_EN_SALARY, "sal"},     {PII_EN_SALARY, "pay"},     {PII_EN_SALARY, "tak"},
};

// Every case-insensitive letter-led pattern. A non-ASCII character at a word
// start may be an accented first letter ("útlevél") or fold to an ASCII one
// (U+017F long s folds to "s"), so it is a candidate for all of them.
constexpr Mask NON_ASCII_WORD_START = bit(PII_CURRENCY) | bit(PII_TAJ) | bit(PII_HU_REFERENCE) |
                                      bit(PII_HU_SALARY) | bit(PII_DE_TAX) | bit(PII_DE_REFERENCE) |
                                      bit(PII_DE_SALARY) | bit(PII_EN_REFERENCE) | bit(PII_EN_SALARY);

// Masks by one, two or three leading letters; a shorter key is the union of
// its longer ones, for a word whose next character is not an ASCII letter.
struct PrefixTable {
  Mask triple[26][26][26] = {};
  Mask pair[26][26] = {};
  Mask first[26] = {};
};

constexpr PrefixTable build_prefix_table() {
  PrefixTable table;
  for (const Prefix& prefix : WORD_PREFIXES) {
    const int a = prefix.letters[0] - 'a';
    const int b = prefix.letters[1] - 'a';
    const int c = prefix.letters[2] - 'a';
    table.triple[a][b][c] |= bit(prefix.pattern);
    table.pair[a][b] |= bit(prefix.pattern);
    table.first[a] |= bit(prefix.pattern);
  }
  return table;
}

constexpr PrefixTable PREFIXES = build_prefix_table();

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool is_letter(unsigned char c) { return is_upper(c) || (c >= 'a' && c <= 'z'); }
unsigned char lower(unsigned char c) { return is_upper(c) ? static_cast<unsigned char>(c + 32) : c; }

bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Whether what follows a digit may continue a currency amount: ",", "." or
// whitespace (a non-ASCII byte may start a Unicode space).
bool may_continue_amount(unsigned char c) { return c == ',' || c == '.' || is_ascii_space(c) || c >= 0x80; }

// An amount opening at `at` ("12.500,00 EUR") is followed by a code only if,
// past its characters (at most 17), at most one whitespace character stands
// before a code's first letter. A non-ASCII byte may be Unicode whitespace
// or a letter that folds to one, so it passes.
bool code_may_follow_amount(const unsigned char* s, std::size_t n, std::size_t at) {
  const std::size_t limit = std::min(n, at + 17);
  std::size_t j = at;
  while (j < limit && (is_digit(s[j]) || s[j] == ',' || s[j] == '.' || is_ascii_space(s[j]))) ++j;
  if (j < n && is_ascii_space(s[j])) ++j;
  if (j >= n) return false;
  const unsigned char c = lower(s[j]);
  return c >= 0x80 || c == 'u' || c == 'e' || c == 'g' || c == 'h' || c == 'c' || c == 'f';
}

// A card number is 13 to 19 digits, each followed by at most one blank or
// hyphen; walking that shape from `at` must reach 13 digits.
bool card_may_start(const unsigned char* s, std::size_t n, std::size_t at) {
  std::size_t digits = 0;
  for (std::size_t j = at; j < n && is_digit(s[j]);) {
    if (++digits >= 13) return true;
    ++j;
    if (j < n && (s[j] == ' ' || s[j] == '-')) ++j;
  }
  return false;
}

// The patterns that can start at a run of `run` ASCII digits opening at a
// word start: each test is what the pattern needs right there.
Mask digit_run_patterns(const unsigned char* s, std::size_t n, std::size_t at, std::size_t run) {
  auto byte_at = [&](std::size_t i) -> unsigned char { return i < n ? s[i] : 0; };
  const unsigned char next = byte_at(at + run);
  Mask mask = 0;
  if (card_may_start(s, n, at)) mask |= bit(PII_CARD);
  if (run <= 3 && next == '.') mask |= bit(PII_IP);
  if ((run >= 2 || may_continue_amount(next)) && code_may_follow_amount(s, n, at)) mask |= bit(PII_CURRENCY);
  if (run == 10 && s[at] == '8') mask |= bit(PII_HU_TAX);
  if (run == 6 && is_upper(next) && is_upper(byte_at(at + run + 1))) mask |= bit(PII_HU_ID);
  if (run == 8 && is_upper(next)) mask |= bit(PII_DE_SOCIAL_INSURANCE);
  if (run == 3 && next == '-') mask |= bit(PII_US_SSN);
  return mask;
}

Mask letter_patterns(const unsigned char* s, std::size_t n, std::size_t at) {
  auto byte_at = [&](std::size_t i) -> unsigned char { return i < n ? s[i] : 0; };
  const int first = lower(s[at]) - 'a';
  const unsigned char second = byte_at(at + 1);
  if (!is_letter(second)) return PREFIXES.first[first];
  const int second_index = lower(second) - 'a';
  const unsigned char third = byte_at(at + 2);
  if (is_digit(third)) {
    // Two letters and a digit open an IBAN, upper-case ones a UK NI number;
    // every other letter-led pattern opens with three letters.
    Mask mask = bit(PII_IBAN);
    if (is_upper(s[at]) && is_upper(second)) mask |= bit(PII_UK_NI);
    return mask;
  }
  if (!is_letter(third)) return PREFIXES.pair[first][second_index];
  return PREFIXES.triple[first][second_index][lower(third) - 'a'];
}

// Latin-1 letters (U+00C0 to U+00FF but × and ÷) and Latin Extended-A
// (U+0100 to U+017F) are all letters: the common accented letters of German
// and Hungarian words need no check by the pattern's own look-behind.
bool is_known_letter(const unsigned char* p) {
  if (p[0] == 0xC4 || p[0] == 0xC5) return true;
  return p[0] == 0xC3 && p[1] != 0x97 && p[1] != 0xB7;
}

}  // namespace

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
