// UTF-8 repair and character counting for extracted text: the scan and the
// preview both want valid UTF-8, and the size cap counts characters, not
// bytes.
#include "corvane/documents/extractors.hpp"
#include "corvane/text/unicode_text.hpp"
#include "corvane/text/utf8_repair.hpp"

namespace corvane::documents {

std::string repair_utf8(std::string_view text) { return utf8_lossy(text); }

std::size_t count_chars(std::string_view text) {
  std::size_t chars = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t bad = 0;
    const std::size_t length = utf8_sequence_length(text, pos, &bad);
    pos += length == 0 ? bad : length;
    ++chars;
  }
  return chars;
}

std::string_view first_chars(std::string_view text, std::size_t max_chars) {
  std::size_t pos = 0;
  for (std::size_t chars = 0; chars < max_chars && pos < text.size(); ++chars) {
    std::size_t bad = 0;
    const std::size_t length = utf8_sequence_length(text, pos, &bad);
    pos += length == 0 ? bad : length;
  }
  return text.substr(0, pos);
}

}  // namespace corvane::documents
