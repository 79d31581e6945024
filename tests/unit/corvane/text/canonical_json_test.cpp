// Tests of the fixed JSON byte forms: every expected string here is a stored
// or signed format, so each case is compared byte for byte.
#include "corvane/text/canonical_json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace corvane {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

TEST(CanonicalJson, Floats) {
  struct Case {
    double value;
    std::string expected;
  };
  // Plain decimals run from 0.0001 up to below 1e16; outside that range the exponent form takes
  // over, with a sign and at least two digits, as in 1e-05 and 1e+16. Whole values keep ".0",
  // negative zero keeps its sign, and 0.30000000000000004 needs all its digits to read back as the
  // same double.
  const std::vector<Case> cases = {
      {1.0, "1.0"},
      {100.0, "100.0"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {1e-05, "1e-05"},
      {2.5e-07, "2.5e-07"},
      {123456789012345.0, "123456789012345.0"},
      {1234567890123456.0, "1234567890123456.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {1e22, "1e+22"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {0.30000000000000004, "0.30000000000000004"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(dump_json(json(c.value)), c.expected);
  }
}

TEST(CanonicalJson, Scalars) {
  struct Case {
    std::string name;
    json value;
    std::string expected;
  };
  // The two extremes need the signed and the unsigned 64-bit integer forms; passing through a
  // double would lose their last digits.
  const std::vector<Case> cases = {
      {"null", nullptr, "null"},
      {"true", true, "true"},
      {"false", false, "false"},
      {"zero", 0, "0"},
      {"negative", -42, "-42"},
      {"int64 min", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {"uint64 max", std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dump_json(c.value), c.expected);
  }
}

TEST(CanonicalJson, Strings) {
  struct Case {
    std::string name;
    std::string text;
    std::string ascii;  // ensure_ascii
    std::string raw;    // ensure_ascii off
  };
  // The party emoji is U+1F389: less 0x10000 that leaves 0xF389, whose upper bits 0x3C give d83c
  // and whose lower ten bits 0x389 give df89. Broken UTF-8 is repaired, not refused: a cut but
  // valid start such as e6 9d becomes one U+FFFD, while ed a0 80 becomes three, because a0 cannot
  // follow ed. The control character row passes its length, since the leading NUL would otherwise
  // end the text.
  const std::vector<Case> cases = {
      {"plain with solidus", "a/b c", "\"a/b c\"", "\"a/b c\""},
      {"quote and backslash", "say \"hi\" \\o/", R"("say \"hi\" \\o/")", R"("say \"hi\" \\o/")"},
      {"short escapes", "\n\r\t\b\f", R"("\n\r\t\b\f")", R"("\n\r\t\b\f")"},
      {"other control characters", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")",
       R"("\u0000\u0001\u001f")"},
      {"DEL escaped like the control characters", "a\x7fz", R"("a\u007fz")", "\"a\x7fz\""},
      {"two-byte and three-byte", "é東", R"("\u00e9\u6771")", "\"é東\""},
      {"beyond the BMP as a surrogate pair", "🎉", R"("\ud83c\udf89")", "\"🎉\""},
      {"stray continuation byte", "a\x80z", R"("a\ufffdz")", "\"a\xef\xbf\xbdz\""},
      {"truncated sequence is one replacement", "a\xe6\x9d", R"("a\ufffd")",
       "\"a\xef\xbf\xbd\""},
      {"encoded surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")",
       "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"overlong form", "\xc0\xaf", R"("\ufffd\ufffd")", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"bad byte then a good character", "\xff\xc3\xa9", R"("\ufffd\u00e9")",
       "\"\xef\xbf\xbd\xc3\xa9\""},
  };
  // Turning ensure_ascii off leaves DEL and non-ASCII characters as they are, but control
  // characters below 0x20 are still escaped and bad bytes still become U+FFFD.
  JsonStyle raw;
  raw.ensure_ascii = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dump_json(json(c.text)), c.ascii);
    EXPECT_EQ(dump_json(json(c.text), raw), c.raw);
  }
}

TEST(CanonicalJson, KeysAreSortedAtEveryDepth) {
  // The keys go in out of order, and an ordered_json keeps them so; any order in the output
  // therefore comes from the dump itself.
  ordered_json value = ordered_json::object();
  value["zeta"] = 1;
  value["\xc3\xa9"] = 2;  // U+00E9 sorts after every ASCII key
  value["Alpha"] = ordered_json::array({ordered_json{{"b", 1}, {"a", 2}}, ordered_json::array()});
  value["alpha"] = ordered_json{{"y", ordered_json::object()}, {"x", nullptr}};

  // Sorting is by bytes, so "Alpha" comes before "alpha". It reaches objects inside arrays, but
  // the array's own items keep their places.
  EXPECT_EQ(dump_canonical(value),
            R"({"Alpha": [{"a": 2, "b": 1}, []], "alpha": {"x": null, "y": {}}, )"
            R"("zeta": 1, "\u00e9": 2})");
  // The compact form differs only in leaving out the space after each comma and colon; the order
  // and the escapes are the same.
  EXPECT_EQ(dump_canonical_compact(value),
            R"({"Alpha":[{"a":2,"b":1},[]],"alpha":{"x":null,"y":{}},"zeta":1,"\u00e9":2})");
  // nlohmann::json holds the same value in its own order; the bytes agree.
  EXPECT_EQ(dump_canonical(json::parse(value.dump())), dump_canonical(value));
  EXPECT_EQ(dump_canonical_compact(json::parse(value.dump())), dump_canonical_compact(value));
}

TEST(CanonicalJson, OrderedJsonKeepsInsertionOrderUnsorted) {
  ordered_json value = ordered_json::object();
  value["timestamp"] = 1.5;
  value["connector"] = "gmail";
  value["approved"] = true;
  // The default style does not sort. The value must be an ordered_json to show this, as a plain
  // nlohmann::json already holds its keys sorted.
  EXPECT_EQ(dump_json(value), R"({"timestamp": 1.5, "connector": "gmail", "approved": true})");

  JsonStyle sorted;
  sorted.sort_keys = true;
  EXPECT_EQ(dump_json(value, sorted), R"({"approved": true, "connector": "gmail", "timestamp": 1.5})");
}

TEST(CanonicalJson, Indent) {
  // The empty object and the empty array are here to show that they stay on one line, as {} and
  // [], even when indenting.
  const json value = json::parse(R"({"b": [1, {}], "a": {"c": "x"}, "e": []})");
  JsonStyle style;
  style.indent = 2;
  style.sort_keys = true;
  EXPECT_EQ(dump_json(value, style),
            "{\n"
            "  \"a\": {\n"
            "    \"c\": \"x\"\n"
            "  },\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {}\n"
            "  ],\n"
            "  \"e\": []\n"
            "}");

  // An indent of 0 still puts each item on its own line, just without leading spaces; it is not
  // the same as leaving the indent unset, which gives one line.
  style.indent = 0;
  EXPECT_EQ(dump_json(json::array({1, 2}), style), "[\n1,\n2\n]");
}

}  // namespace
}  // namespace corvane
