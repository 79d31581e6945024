/*
 * Copies well-formed UTF-8 through and replaces the rest.
 */
#include "corvane/text/utf8_repair.hpp"

#include "corvane/text/unicode_text.hpp"

namespace corvane {

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    const std::size_t length = utf8_sequence_length(bytes, i, &bad);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      // At least 1 here, so the loop always advances: E2 82 41 skips two bytes, then reads 41 as
      // "A".
      i += bad;
    } else {
      out.append(bytes.substr(i, length));
      i += length;
    }
  }
  return out;
}

}  // namespace corvane
