/*
 * Turns a JSON count argument into an int for a listing. Each accepted kind is first brought to a
 * double, and one clamp at the end holds it between 1 and the rule's cap. A value that yields no
 * number takes the rule's fallback, which is returned as given, without the clamp.
 */
#include "corvane/connectors/result_counts.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>

#include "corvane/text/unicode_text.hpp"

namespace corvane::connectors {

namespace {

// Optional sign and ASCII digits, white space around allowed. Saturates
// instead of overflowing: the result is clamped anyway.
std::optional<double> whole_number_text(std::string_view text) {
  text = trim_unicode_space(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  double value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Held down at every digit, so even a text of hundreds of digits stays finite.
    value = std::min(value * 10 + (c - '0'), 1e12);
  }
  return negative ? -value : value;
}

}  // namespace

int clamp_result_count(const nlohmann::json& value, const ResultCountRule& rule) {
  std::optional<double> number;
  if (value.is_boolean()) {
    if (rule.booleans_are_numbers) number = value.get<bool>() ? 1 : 0;
  } else if (value.is_number_integer() || value.is_number_unsigned()) {
    number = value.get<double>();
  } else if (value.is_number_float() && std::isfinite(value.get<double>())) {
    number = std::trunc(value.get<double>());
  } else if (value.is_string()) {
    number = whole_number_text(value.get_ref<const std::string&>());
  }
  if (!number) return rule.fallback;
  // Clamped while still a double, so the cast cannot overflow: with a cap of 50, "-3" gives 1 and
  // 1000 gives 50. The cap must be at least 1, since std::clamp needs ordered bounds.
  return static_cast<int>(std::clamp(*number, 1.0, static_cast<double>(rule.cap)));
}

}  // namespace corvane::connectors
