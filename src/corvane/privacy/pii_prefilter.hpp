// One pass over a text that finds where each personal-data pattern could
// start, so the patterns run anchored at those few places instead of trying
// every position of a megabyte document seventeen times. It runs over the
// prepared text (pii_prepared_text.hpp), which PCRE2 may take unchecked.
//
// The candidates are a superset: every position at which a pattern can match
// is a candidate for it, since each rule of the finder is a necessary
// condition read off the pattern it serves. The pattern decides the rest.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "corvane/privacy/pii_prepared_text.hpp"

namespace corvane {

// Pattern indices, in scan order.
enum PiiPatternIndex : std::size_t {
  PII_IBAN,
  PII_CARD,
  PII_IP,
  PII_CURRENCY,
  PII_TAJ,
  PII_HU_TAX,
  PII_HU_ID,
  PII_HU_REFERENCE,
  PII_HU_SALARY,
  PII_DE_TAX,
  PII_DE_SOCIAL_INSURANCE,
  PII_DE_REFERENCE,
  PII_DE_SALARY,
  PII_US_SSN,
  PII_UK_NI,
  PII_EN_REFERENCE,
  PII_EN_SALARY,
  PII_PATTERN_TOTAL,
};

// Length of the valid UTF-8 sequence at `p` (RFC 3629: no overlong forms, no
// surrogates, nothing past U+10FFFF), or 0 when the byte starts none. The
// detector counts each such byte as one character; whoever maps its offsets
// back to bytes must count the same way.
std::size_t utf8_sequence_length(const unsigned char* p, std::size_t available);

// A place where some patterns may start: its byte offset (a character
// boundary), its offset in code points, and one bit per pattern index.
struct PiiCandidate {
  std::size_t offset = 0;
  std::size_t code_point = 0;
  std::uint32_t patterns = 0;
};

// Walks a prepared text once, handing out its candidates in ascending order
// a batch at a time, so a scan needs no memory in proportion to the text.
class PiiCandidateFinder {
 public:
  PiiCandidateFinder(std::string_view text, const std::array<bool, PII_PATTERN_TOTAL>& wanted);

  // Fills `batch` from the front; returns how many were filled, 0 at the end.
  std::size_t next(std::span<PiiCandidate> batch);

 private:
  std::string_view text_;
  std::uint32_t wanted_ = 0;
  std::size_t offset_ = 0;
  std::size_t code_point_ = 0;
  // The previous character is known to be a word character. An unknown
  // non-ASCII character counts as not: the pattern's look-behind decides.
  bool after_word_ = false;
};

}  // namespace corvane
