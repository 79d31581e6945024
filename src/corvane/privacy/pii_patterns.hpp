// The personal-data detector's pattern table and the raw scan over it: the 17
// compiled patterns in scan order, their validators, and the conversion of
// match positions to code-point offsets. Knows nothing of principals or
// settings; pii_detector decides which patterns run.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "corvane/privacy/pii_prefilter.hpp"

namespace corvane {

inline constexpr std::size_t PII_PATTERN_COUNT = PII_PATTERN_TOTAL;

inline constexpr std::string_view PII_LABEL_IP_ADDRESS = "IP address";
inline constexpr std::string_view PII_LABEL_FINANCIAL_FIGURES = "Financial figures (currency amounts)";
inline constexpr std::string_view PII_LABEL_SALARY = "Salary/compensation information";

// The label of each pattern, in scan order (three patterns share the salary label).
inline constexpr std::array<std::string_view, PII_PATTERN_COUNT> PII_PATTERN_LABELS = {
    "IBAN (bank account number)",
    "Credit card number",
    PII_LABEL_IP_ADDRESS,
    PII_LABEL_FINANCIAL_FIGURES,
    "Hungarian TAJ number (social security)",
    "Hungarian tax ID (ad\u00f3azonos\u00edt\u00f3 jel)",
    "Hungarian ID card number",
    "Hungarian personal data reference",
    PII_LABEL_SALARY,
    "German tax ID (Steuer-IdNr.)",
    "German social insurance number",
    "German personal data reference",
    PII_LABEL_SALARY,
    "US Social Security Number",
    "UK National Insurance number",
    "English personal data reference",
    PII_LABEL_SALARY,
};

// Whether the match of a label is itself the sensitive value (and so is
// masked before it may enter the audit log).
bool is_value_bearing_label(std::string_view label);

// Receives each validated match: the pattern's index, its span in code points
// of the scanned text (end exclusive) and the matched text. Returning false
// ends the scan for that pattern (enough when only the labels matter).
using PiiMatchSink = std::function<bool(std::size_t pattern, std::size_t start, std::size_t end,
                                        std::string_view text)>;

// Hands `sink` every validated match of the patterns whose `enabled` entry
// is set: each pattern's matches in position order, but the patterns'
// matches interleaved. Never throws on any input: bytes that are not valid
// UTF-8 each count as one character that no pattern matches.
void scan_pii_patterns(std::string_view text, const std::array<bool, PII_PATTERN_COUNT>& enabled,
                       const PiiMatchSink& sink);

// The same matches without the candidate pass: each pattern searched over
// the whole text, pattern after pattern. Slow; it exists so tests can hold
// the fast scan to it.
void scan_pii_patterns_unfiltered(std::string_view text, const std::array<bool, PII_PATTERN_COUNT>& enabled,
                                  const PiiMatchSink& sink);

// `text` with every letter and digit (of any script) except the first two and
// the last two replaced by U+2022, or all of them when there are four or fewer.
std::string mask_alphanumerics(std::string_view text);

}  // namespace corvane
