/*
 * Turns strings and integers into display or shell text; each function builds a new string from
 * its argument alone and shares no state with the others.
 */
#include "corvane/text/quoted_text.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace corvane {

std::string quote_text(std::string_view text) {
  const bool use_double =
      text.find('\'') != std::string_view::npos && text.find('"') == std::string_view::npos;
  const char quote = use_double ? '"' : '\'';
  std::string out(1, quote);
  for (const char c : text) {
    // Unsigned, because a UTF-8 byte from 0x80 up could be negative as a plain char and would then
    // pass the test for control characters below 0x20.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\' || c == quote) {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      static constexpr char DIGITS[] = "0123456789abcdef";
      out += "\\x";
      out += DIGITS[byte >> 4];
      out += DIGITS[byte & 0x0f];
    } else {
      out += c;
    }
  }
  out += quote;
  return out;
}

std::string posix_quote(std::string_view word) {
  if (word.empty()) return "''";
  const bool safe = std::all_of(word.begin(), word.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || std::strchr("@%+=:,./-_", c) != nullptr;
  });
  if (safe) return std::string(word);
  std::string out = "'";
  // A single-quoted shell string has no escape, so each quote closes it, adds a double-quoted one
  // and reopens it: a'b becomes 'a'"'"'b'.
  for (char c : word) out += c == '\'' ? std::string("'\"'\"'") : std::string(1, c);
  return out + "'";
}

std::string with_thousands(std::int64_t value) {
  const bool negative = value < 0;
  // Converted before negating, since the lowest int64 has no positive counterpart.
  std::string digits = std::to_string(negative ? -static_cast<unsigned long long>(value)
                                               : static_cast<unsigned long long>(value));
  std::string out;
  // Length of the short first group: 8000000 has 7 digits, so lead is 1 and commas go before
  // indexes 1 and 4.
  const std::size_t lead = digits.size() % 3;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && i >= lead && (i - lead) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return negative ? "-" + out : out;
}

}  // namespace corvane
