// Tables of text-in, text-out cases run in one loop under SCOPED_TRACE, for
// the pure converters of outside content.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::testing {

struct TextCase {
  std::string name;
  std::string input;
  std::string expected;
};

inline void run_text_cases(const std::vector<TextCase>& cases,
                           const std::function<std::string(std::string_view)>& convert) {
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(convert(c.input), c.expected);
  }
}

}  // namespace corvane::testing
