/*
 * Checks the JSON readers that limit how deep an input may nest. parse_input_json reports a
 * refusal as a discarded value, while the two read_ forms throw an InvalidValueError that gives
 * the reason, with JsonTooDeepError for a text that nests too deep.
 */
#include "corvane/text/json_input.hpp"

#include <gtest/gtest.h>

#include <string>

#include "corvane/errors.hpp"

namespace corvane {
namespace {

// Wraps the inner text in that many arrays: nested(2) gives [[1]], which is two levels deep.
std::string nested(int levels, const std::string& inner = "1") {
  return std::string(static_cast<std::size_t>(levels), '[') + inner + std::string(static_cast<std::size_t>(levels), ']');
}

TEST(ParseInputJson, RefusesOnlyWhatNestsTooDeepOrIsNotJson) {
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  // In the row with brackets inside a string, the escaped quote does not end the string, so the
  // braces after it do not count either.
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
  EXPECT_EQ(value["args"]["verbs"][1], "[{");
}

// The throwing forms say why, and the ordered one keeps the text's key order.
TEST(ReadInputJson, SaysWhyATextIsRefused) {
  struct Case {
    const char* name;
    std::string text;
    std::string reason;  // a fragment; empty: accepted
  };
  const Case cases[] = {
      {"at the limit", nested(MAX_INPUT_JSON_DEPTH), ""},
      {"one past the limit", nested(MAX_INPUT_JSON_DEPTH + 1), "the JSON nests more than 128 levels deep"},
      {"fifty thousand levels", "{\"version\":1,\"x\":" + nested(50'000) + "}",
       "the JSON nests more than 128 levels deep"},
      {"not JSON", "{\"a\": ", "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both throwing forms must refuse the same texts for the same reasons.
    for (const bool ordered : {false, true}) {
      try {
        if (ordered) {
          read_input_ordered_json(c.text);
        } else {
          read_input_json(c.text);
        }
        EXPECT_EQ(c.reason, "") << "accepted";
      } catch (const InvalidValueError& e) {
        // Without this check an accepted row that throws would pass the next one, since an empty
        // fragment is found in any message.
        EXPECT_NE(c.reason, "") << e.what();
        EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        // Readers that word a deep text apart from a malformed one tell them by type.
        EXPECT_EQ(dynamic_cast<const JsonTooDeepError*>(&e) != nullptr,
                  c.reason.find("nests") != std::string::npos);
      }
    }
  }
  // For a repeated key the last value wins but the first position stays: z holds 3 and still comes
  // before a.
  const auto ordered = read_input_ordered_json(R"({"z": 1, "a": 2, "z": 3})");
  EXPECT_EQ(ordered.dump(), R"({"z":3,"a":2})");
}

}  // namespace
}  // namespace corvane
