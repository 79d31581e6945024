// The detector's patterns, compiled once per process with PCRE2 (UTF and UCP
// mode, JIT, a match limit), their validators, and the scan that runs each
// pattern anchored at the candidates of pii_prefilter and reports validated
// matches with code-point offsets. The scanned text is outside content (mail
// bodies, documents), so every pattern is bounded and the repetitions that
// could meet a long run are possessive.
#include "corvane/privacy/pii_patterns.hpp"

#include "corvane/text/pcre2_handles.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <utility>

#include "corvane/logging/logging.hpp"

namespace corvane {
namespace {

// No pattern here needs more than a few hundred steps at one position on any
// text; a hit on this limit means a fault in a pattern, never honest input.
constexpr std::uint32_t MATCH_LIMIT = 1'000'000;

// A word character is a letter or digit of any script, or "_". Spelled out
// rather than \w so that the rule does not move with the PCRE2 version.
#define CV_WORD "[\\p{L}\\p{N}_]"
#define CV_START "(?<!" CV_WORD ")"
#define CV_END "(?!" CV_WORD ")"
// A word boundary on either side of the position.
#define CV_BOUNDARY "(?:(?<=" CV_WORD ")(?!" CV_WORD ")|(?<!" CV_WORD ")(?=" CV_WORD "))"
#define CV_OCTET "(?:25[0-5]|2[0-4][0-9]|1?[0-9]{1,2})"
#define CV_AMOUNT "[0-9][0-9,.\\s]{0,15}[0-9]"
// a/á, e/é, i/í, o/ó, o/ö, o/ő, u/ú, u/ü
#define CV_A "[a\\x{e1}]"
#define CV_E "[e\\x{e9}]"
#define CV_I "[i\\x{ed}]"
#define CV_O_ACUTE "[o\\x{f3}]"
#define CV_O_UML "[o\\x{f6}]"
#define CV_O_DACUTE "[o\\x{151}]"
#define CV_U_ACUTE "[u\\x{fa}]"
#define CV_U_UML "[u\\x{fc}]"

enum class Validator { none, iban, card };

struct PatternSpec {
  const char* regex;
  Validator validator;
};

// Same order as PII_PATTERN_LABELS. Digits are ASCII digits (every validator
// computes with them). Letters written A-Z are ASCII; case-insensitive parts
// are wrapped in (?i:...) and fold by Unicode rules, so "SZÁM" finds "szám".
const std::array<PatternSpec, PII_PATTERN_COUNT> PATTERN_SPECS = {{
    // IBAN
    {CV_START "[A-Za-z]{2}[0-9]{2}[A-Za-z0-9]{11,30}+" CV_END, Validator::iban},
    // Credit card: a trailing separator stays in the match when the boundary
    // falls after it; the grouping check trims it.
    {CV_START "(?:[0-9][ -]?){13,19}" CV_BOUNDARY, Validator::card},
    // IP address
    {CV_START CV_OCTET "(?:\\." CV_OCTET "){3}" CV_END, Validator::none},
    // Currency amounts: symbol first, amount then code, or code then amount.
    {"(?:[$\\x{20ac}\\x{a3}]\\s?" CV_AMOUNT
     "|" CV_START CV_AMOUNT "\\s?(?i:USD|EUR|GBP|HUF|CHF|Ft)" CV_END
     "|" CV_START "(?i:USD|EUR|GBP|HUF|CHF)\\s?" CV_AMOUNT CV_END ")",
     Validator::none},
    // TAJ number
    {CV_START "(?i:TAJ)[ :-]{0,5}(?:(?i:sz" CV_A "ma?))?[ :-]{0,5}[0-9]{3}[ -]?[0-9]{3}[ -]?[0-9]{3}" CV_END,
     Validator::none},
    // Hungarian tax ID
    {CV_START "8[0-9]{9}" CV_END, Validator::none},
    // Hungarian ID card
    {CV_START "[0-9]{6}[A-Z]{2}" CV_END, Validator::none},
    // Hungarian references
    {CV_START "(?i:szem" CV_E "lyi\\s++sz" CV_A "m|lakc" CV_I "m|sz" CV_U_UML "let" CV_E "si\\s++(?:d" CV_A
              "tum|hely|id" CV_O_DACUTE ")|anyja\\s++nev|" CV_U_ACUTE "tlev" CV_E "l\\s*+sz" CV_A "m)" CV_WORD "*+",
     Validator::none},
    // Hungarian salary words
    {CV_START "(?i:fizet" CV_E "s" CV_WORD "*+|j" CV_O_UML "vedel" CV_WORD "*+|(?:brutt|nett)" CV_O_ACUTE
              "\\s++b" CV_E "r" CV_WORD "*+)" CV_END,
     Validator::none},
    // German tax ID
    {CV_START "(?i:Steuer(?:liche)?[ -]?(?:ID|Identifikationsnummer|IdNr)\\.?)[ :.\\-]{0,5}"
              "[0-9]{2}\\s?[0-9]{3}\\s?[0-9]{3}\\s?[0-9]{3}" CV_END,
     Validator::none},
    // German social insurance number
    {CV_START "[0-9]{8}[A-Z][0-9]{3}" CV_END, Validator::none},
    // German references
    {CV_START "(?i:Personalausweisnummer|Sozialversicherungsnummer|Geburtsdatum|Geburtsort"
              "|Wohnanschrift|Anschrift|Reisepassnummer|Steueridentifikationsnummer)" CV_WORD "*+",
     Validator::none},
    // German salary words
    {CV_START "(?i:Gehalt" CV_WORD "*+|Verg" CV_U_UML "tung" CV_WORD "*+|(?:Brutto|Netto|Monats|Jahres)?Lohn"
              "(?:(?:abrechnung|steuer|zettel|erh" CV_O_UML "hung)" CV_WORD "*+)?)" CV_END,
     Validator::none},
    // US Social Security Number
    {CV_START "[0-9]{3}-[0-9]{2}-[0-9]{4}" CV_END, Validator::none},
    // UK National Insurance number
    {CV_START "[A-Z]{2}[0-9]{6}[A-D]" CV_END, Validator::none},
    // English references; the apostrophe may be typed or typographic.
    {CV_START "(?i:social security number|date of birth|passport number|national insurance number"
              "|home address|driver['\\x{2019}]?s licen[cs]e number)" CV_END,
     Validator::none},
    // English salary words
    {CV_START "(?i:salar" CV_WORD "*+|payslip|pay slip|take-home pay)" CV_END, Validator::none},
}};

using pcre2::Code;
using pcre2::MatchData;
using pcre2::MatchContext;

Code compile(const char* pattern, std::uint32_t extra_options = 0) {
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  Code code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                          PCRE2_UTF | PCRE2_UCP | extra_options, &error_code, &error_offset, nullptr));
  if (!code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error_code, message, sizeof message);
    get_logger("corvane.pii_detector")
        ->error("A personal-data pattern does not compile ({} at offset {}); it is skipped.",
                reinterpret_cast<const char*>(message), error_offset);
    return code;
  }
  // Without JIT the interpreter runs the same pattern, only slower.
  pcre2_jit_compile(code.get(), PCRE2_JIT_COMPLETE);
  return code;
}

// The scan runs each pattern anchored at its candidates; the unanchored
// set is built only when asked for.
struct Compiled {
  std::array<Code, PII_PATTERN_COUNT> patterns;
  MatchContext context{pcre2_match_context_create(nullptr)};

  explicit Compiled(std::uint32_t extra_options) {
    for (std::size_t i = 0; i < PII_PATTERN_COUNT; ++i) patterns[i] = compile(PATTERN_SPECS[i].regex, extra_options);
    if (context) pcre2_set_match_limit(context.get(), MATCH_LIMIT);
  }
};

const Compiled& anchored() {
  static const Compiled instance(PCRE2_ANCHORED);
  return instance;
}

const Compiled& unanchored() {
  static const Compiled instance(0);
  return instance;
}

const pcre2_code* alphanumeric() {
  static const Code code = compile("[\\p{L}\\p{N}]");
  return code.get();
}

// Walks forward through a valid UTF-8 text turning byte offsets (which only
// grow) into code-point offsets.
class CodePointCursor {
 public:
  CodePointCursor(std::string_view text, bool ascii) : text_(text), ascii_(ascii) {}

  std::size_t at(std::size_t byte_offset) {
    if (ascii_) return byte_offset;
    while (byte_ < byte_offset) {
      if ((static_cast<unsigned char>(text_[byte_]) & 0xC0) != 0x80) ++code_points_;
      ++byte_;
    }
    return code_points_;
  }

 private:
  std::string_view text_;
  bool ascii_;
  std::size_t byte_ = 0;
  std::size_t code_points_ = 0;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool iban_checksum_valid(std::string_view candidate) {
  std::string iban;
  for (char c : candidate) {
    if (c == ' ' || c == '-') continue;
    iban += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  if (iban.size() < 15 || iban.size() > 34) return false;
  if (!is_ascii_letter(iban[0]) || !is_ascii_letter(iban[1]) || !is_digit(iban[2]) || !is_digit(iban[3])) {
    return false;
  }
  const std::string rearranged = iban.substr(4) + iban.substr(0, 4);
  unsigned remainder = 0;
  for (char c : rearranged) {
    if (is_digit(c)) {
      remainder = (remainder * 10 + static_cast<unsigned>(c - '0')) % 97;
    } else if (c >= 'A' && c <= 'Z') {
      remainder = (remainder * 100 + static_cast<unsigned>(c - 'A' + 10)) % 97;
    } else {
      return false;
    }
  }
  return remainder == 1;
}

bool luhn_valid(std::string_view candidate) {
  std::string digits;
  for (char c : candidate) {
    if (is_digit(c)) digits += c;
  }
  if (digits.size() < 13 || digits.size() > 19) return false;
  unsigned sum = 0;
  bool doubled = false;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    unsigned value = static_cast<unsigned>(*it - '0');
    if (doubled) {
      value *= 2;
      if (value > 9) value -= 9;
    }
    sum += value;
    doubled = !doubled;
  }
  return sum % 10 == 0;
}

// Rejects digit runs grouped other than a card is printed (a flattened
// calendar row of day numbers passes Luhn one time in ten).
bool card_grouping_valid(std::string_view candidate) {
  std::vector<std::size_t> groups;
  std::size_t length = 0;
  for (char c : candidate) {
    if (c == ' ' || c == '-') {
      if (length > 0) groups.push_back(length);
      length = 0;
    } else {
      ++length;
    }
  }
  if (length > 0) groups.push_back(length);
  if (groups.size() <= 1) return !groups.empty();
  const std::vector<std::size_t> amex{4, 6, 5};
  const std::vector<std::size_t> diners{4, 6, 4};
  if (groups == amex || groups == diners) return true;
  for (std::size_t i = 0; i + 1 < groups.size(); ++i) {
    if (groups[i] != 4) return false;
  }
  return groups.back() >= 1 && groups.back() <= 4;
}

bool validate(Validator validator, std::string_view candidate) {
  switch (validator) {
    case Validator::none:
      return true;
    case Validator::iban:
      return iban_checksum_valid(candidate);
    case Validator::card:
      return luhn_valid(candidate) && card_grouping_valid(candidate);
  }
  return false;
}

bool is_limit_error(int rc) {
  return rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
         rc == PCRE2_ERROR_JIT_STACKLIMIT;
}

void warn_limit(std::size_t pattern) {
  // The text is never logged; only that a place in it went unscanned.
  get_logger("corvane.pii_detector")
      ->warn("The {} pattern reached its match limit; one place in a text was not scanned for it.",
             PII_PATTERN_LABELS[pattern]);
}

// Everything one scan needs besides the patterns.
struct ScanInput {
  PreparedText prepared;
  MatchData data{pcre2_match_data_create(1, nullptr)};

  explicit ScanInput(std::string_view text) { prepare_pii_text(text, prepared); }
  PCRE2_SPTR subject() const { return reinterpret_cast<PCRE2_SPTR>(prepared.view.data()); }
};

std::size_t count_code_points(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

// Hands a match found in the prepared text to the sink at its place in the
// scanned text, once: a line read again in display order finds what its
// stored order already found.
class MatchReporter {
 public:
  MatchReporter(const PreparedText& prepared, const PiiMatchSink& sink) : prepared_(prepared), sink_(sink) {}

  // False when the sink wants no more matches of the pattern.
  bool report(std::size_t pattern, std::size_t start, std::size_t end, std::string_view matched) {
    const auto [text_start, text_end] = prepared_.text_span(start, end);
    if (prepared_.display_order_from != std::string_view::npos &&
        !reported_[pattern].emplace(text_start, text_end).second) {
      return true;
    }
    return sink_(pattern, text_start, text_end, matched);
  }

 private:
  const PreparedText& prepared_;
  const PiiMatchSink& sink_;
  std::array<std::set<std::pair<std::size_t, std::size_t>>, PII_PATTERN_COUNT> reported_;
};

}  // namespace

bool is_value_bearing_label(std::string_view label) {
  return label != "Hungarian personal data reference" && label != "German personal data reference" &&
         label != "English personal data reference" && label != PII_LABEL_SALARY;
}

void scan_pii_patterns(std::string_view text, const std::array<bool, PII_PATTERN_COUNT>& enabled,
                       const PiiMatchSink& sink) {
  if (text.empty()) return;
  const Compiled& compiled = anchored();
  ScanInput input(text);
  if (!input.data) return;
  const std::string_view subject = input.prepared.view;

  std::array<bool, PII_PATTERN_COUNT> active{};
  std::uint32_t active_mask = 0;
  for (std::size_t pattern = 0; pattern < PII_PATTERN_COUNT; ++pattern) {
    active[pattern] = enabled[pattern] && compiled.patterns[pattern] != nullptr;
    if (active[pattern]) active_mask |= std::uint32_t{1} << pattern;
  }
  // Matches of one pattern never overlap: a candidate inside the pattern's
  // last match (kept or rejected by its validator) is passed over.
  std::array<PCRE2_SIZE, PII_PATTERN_COUNT> consumed{};
  MatchReporter reporter(input.prepared, sink);
  PiiCandidateFinder finder(subject, active);
  std::array<PiiCandidate, 512> batch;
  while (const std::size_t count = finder.next(batch)) {
    for (std::size_t i = 0; i < count; ++i) {
      const PiiCandidate& candidate = batch[i];
      for (std::uint32_t mask = candidate.patterns & active_mask; mask != 0; mask &= mask - 1) {
        const auto pattern = static_cast<std::size_t>(std::countr_zero(mask));
        if (candidate.offset < consumed[pattern]) continue;
        const int rc = pcre2_match(compiled.patterns[pattern].get(), input.subject(), subject.size(),
                                   candidate.offset, PCRE2_NO_UTF_CHECK, input.data.get(), compiled.context.get());
        if (rc < 0) {
          if (is_limit_error(rc)) warn_limit(pattern);
          continue;
        }
        const PCRE2_SIZE end = pcre2_get_ovector_pointer(input.data.get())[1];
        if (end <= candidate.offset) continue;  // no pattern matches empty text
        consumed[pattern] = end;
        const std::string_view matched = subject.substr(candidate.offset, end - candidate.offset);
        if (!validate(PATTERN_SPECS[pattern].validator, matched)) continue;
        const std::size_t end_code_point = candidate.code_point + count_code_points(matched);
        if (!reporter.report(pattern, candidate.code_point, end_code_point, matched)) {
          active_mask &= ~(std::uint32_t{1} << pattern);
        }
      }
    }
  }
}

void scan_pii_patterns_unfiltered(std::string_view text, const std::array<bool, PII_PATTERN_COUNT>& enabled,
                                  const PiiMatchSink& sink) {
  if (text.empty()) return;
  const Compiled& compiled = unanchored();
  ScanInput input(text);
  if (!input.data) return;
  const std::string_view subject = input.prepared.view;
  MatchReporter reporter(input.prepared, sink);
  for (std::size_t pattern = 0; pattern < PII_PATTERN_COUNT; ++pattern) {
    const pcre2_code* code = compiled.patterns[pattern].get();
    if (!enabled[pattern] || code == nullptr) continue;
    CodePointCursor cursor(subject, input.prepared.ascii);
    PCRE2_SIZE offset = 0;
    while (offset < subject.size()) {
      const int rc = pcre2_match(code, input.subject(), subject.size(), offset, PCRE2_NO_UTF_CHECK,
                                 input.data.get(), compiled.context.get());
      if (rc < 0) {
        if (is_limit_error(rc)) warn_limit(pattern);
        break;
      }
      const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(input.data.get());
      if (ovector[1] <= ovector[0]) break;
      const std::string_view matched = subject.substr(ovector[0], ovector[1] - ovector[0]);
      offset = ovector[1];
      if (!validate(PATTERN_SPECS[pattern].validator, matched)) continue;
      const std::size_t start = cursor.at(ovector[0]);
      if (!reporter.report(pattern, start, cursor.at(ovector[1]), matched)) break;
    }
  }
}

std::string mask_alphanumerics(std::string_view text) {
  PreparedText prepared;
  prepare_pii_text(text, prepared, false);
  const std::string_view subject = prepared.view;
  const pcre2_code* code = alphanumeric();
  MatchData data(pcre2_match_data_create(1, nullptr));
  if (code == nullptr || !data) {
    // Without the letter test nothing can be shown: every character is masked.
    std::string out;
    for (std::size_t i = count_code_points(subject); i > 0; --i) out += "\xE2\x80\xA2";
    return out;
  }
  // Byte ranges of the letters and digits, in order.
  std::vector<std::pair<std::size_t, std::size_t>> characters;
  {
    PCRE2_SIZE offset = 0;
    while (offset < subject.size()) {
      const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), offset,
                                 PCRE2_NO_UTF_CHECK, data.get(), nullptr);
      if (rc < 0) break;
      const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
      characters.emplace_back(ovector[0], ovector[1]);
      offset = ovector[1];
    }
  }
  const std::size_t count = characters.size();
  std::string out;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const bool kept = count > 4 && (i < 2 || i + 2 >= count);
    if (kept) continue;
    out.append(subject.substr(copied, characters[i].first - copied));
    out += "\xE2\x80\xA2";
    copied = characters[i].second;
  }
  out.append(subject.substr(copied));
  return out;
}

}  // namespace corvane
