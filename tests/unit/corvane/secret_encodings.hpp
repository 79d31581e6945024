// The encodings the live-secret tests hand a secret in.
#pragma once

#include <fmt/format.h>

#include <cctype>
#include <string>

namespace corvane::testing {

// Every byte but letters and digits as %XX, as a URL carries a token; with
// `every_byte`, all of them.
inline std::string percent_encoded(const std::string& bytes, bool every_byte = false) {
  std::string out;
  for (const unsigned char c : bytes) {
    if (!every_byte && std::isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace corvane::testing
