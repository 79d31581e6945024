#include "corvane/text/unicode_text.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace corvane {
namespace {

// A repair replaces the longest start of a well-formed sequence as one
// character, so what follows a cut or bad byte is read on its own.
TEST(Utf8SequenceLength, WellFormedLengthsAndTheValidStartOfWhatIsNot) {
  struct Case {
    std::string_view bytes;
    std::size_t length;
    std::size_t valid_prefix;  // when length is 0
  };
  const Case cases[] = {
      {"a", 1, 0},
      {"\xC3\xA9", 2, 0},
      {"\xE0\xA0\x80", 3, 0},          // U+0800, the first three-byte character
      {"\xED\x9F\xBF", 3, 0},          // U+D7FF, just below the surrogates
      {"\xF0\x9F\x98\x80", 4, 0},      // an emoji
      {"\xF4\x8F\xBF\xBF", 4, 0},      // U+10FFFF
      {"\x80", 0, 1},                  // a lone continuation byte
      {"\xC0\x80", 0, 1},              // overlong
      {"\xE0\x80\x80", 0, 1},          // overlong
      {"\xED\xA0\x80", 0, 1},          // a surrogate
      {"\xF4\x90\x80\x80", 0, 1},      // past U+10FFFF
      {"\xE2\x82", 0, 2},              // cut off
      {"\xF0\x9F\x98" "A", 0, 3},      // broken by an ASCII letter
      {"\xE2" "A", 0, 1},
  };
  for (const auto& c : cases) {
    std::size_t prefix = 99;
    EXPECT_EQ(utf8_sequence_length(c.bytes, 0, &prefix), c.length) << testing::PrintToString(c.bytes);
    if (c.length == 0) {
      EXPECT_EQ(prefix, c.valid_prefix) << testing::PrintToString(c.bytes);
    }
    EXPECT_EQ(utf8_sequence_length(c.bytes, 0), c.length);
  }
}

}  // namespace
}  // namespace corvane
