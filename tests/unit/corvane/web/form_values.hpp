// Form fields as a browser encodes them in an
// application/x-www-form-urlencoded body.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace corvane::testing {

// Letters, digits and "-_." as they are, every other byte as %XX.
inline std::string form_value(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (const char raw : text) {
    const auto c = static_cast<unsigned char>(raw);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += raw;
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0x0F];
    }
  }
  return out;
}

}  // namespace corvane::testing
