/*
 * Checks which texts parse_input_json accepts and that an accepted text keeps its content. A
 * refusal shows as a discarded value, not as an exception, so each case compares is_discarded()
 * with the outcome it expects.
 */
#include "corvane/json_input.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

// Puts `levels` brackets on each side of `inner`: nested(2) gives [[1]], which is two levels deep.
std::string nested(int levels, const std::string& inner = "1") {
  return std::string(static_cast<std::size_t>(levels), '[') + inner + std::string(static_cast<std::size_t>(levels), ']');
}

TEST(ParseInputJson, RefusesOnlyWhatNestsTooDeepOrIsNotJson) {
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {"at the limit", nested(MAX_INPUT_JSON_DEPTH), true},
      {"one past the limit", nested(MAX_INPUT_JSON_DEPTH + 1), false},
      {"objects count too", std::string(200, '{') , false},
      {"a megabyte of brackets", std::string(1 << 20, '['), false},
      {"brackets inside strings do not count", "{\"a\": \"" + std::string(500, '[') + "\\\"{{{\"}", true},
      {"not JSON", "{\"a\": ", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(!parse_input_json(c.text).is_discarded(), c.accepted);
  }
}

TEST(ParseInputJson, KeepsTheValue) {
  const auto value = parse_input_json(R"({"csrf": "x", "args": {"verbs": ["read", "[{"]}})");
  ASSERT_FALSE(value.is_discarded());
  // The element holds unmatched brackets, which must come through as plain text.
  EXPECT_EQ(value["args"]["verbs"][1], "[{");
}

}  // namespace
}  // namespace corvane
