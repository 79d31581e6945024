/*
 * Checks how single settings are converted from parsed JSON values to integers, numbers, truth
 * values and texts, and what a refused value's message says. Most conversions run through one
 * table helper, which puts each value under a key, calls the reader and expects either a result or
 * a ConfigurationError naming the setting. Null stands for the default throughout, while a value
 * of the wrong kind or outside the range is refused rather than rounded or clamped. The later
 * tests compare message texts, for NaN and infinity and for a quoted value that runs over many
 * lines, the last one going through the YAML parser first.
 */
#include "corvane/settings/settings_values.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "corvane/errors.hpp"
#include "corvane/settings/settings_yaml.hpp"

namespace corvane {
namespace {

using nlohmann::ordered_json;

// Each conversion over one value; none in `expected` means a refusal.
template <class T, class Read>
void check_table(const std::vector<std::pair<ordered_json, std::optional<T>>>& cases, Read read) {
  // Runs every row even after a failure, with the value's JSON in the trace to tell the rows
  // apart. An exception of a type other than ConfigurationError is not caught here and ends the
  // whole test as failed.
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value.dump());
    // The key is present in every row, so a null row tests a key written without a value, not a
    // missing key.
    const ordered_json section = {{"key", value}};
    if (expected) {
      EXPECT_EQ(read(section), *expected);
    } else {
      try {
        read(section);
        ADD_FAILURE() << "accepted";
      } catch (const ConfigurationError& e) {
        // Only the shared opening is checked, because the rest differs by reader. It also requires
        // that the full name "web.key" is shown, not the bare "key" used for the lookup.
        EXPECT_NE(std::string(e.what()).find("The setting web.key must be "), std::string::npos) << e.what();
      }
    }
  }
}

TEST(SettingsValues, Integers) {
  // Both ends of 0 to 65535 are accepted and the numbers just outside are not. A floating-point
  // value is refused even when whole (8765.0), and so is a text of digits. The largest unsigned
  // value must not wrap: cast to signed it would be -1.
  check_table<std::int64_t>({{8765, 8765},
                             {0, 0},
                             {65535, 65535},
                             {nullptr, 7},
                             {65536, std::nullopt},
                             {-1, std::nullopt},
                             {65536.5, std::nullopt},
                             {8765.0, std::nullopt},
                             {8765.9, std::nullopt},
                             {HUGE_VAL, std::nullopt},
                             {std::uint64_t{18446744073709551615u}, std::nullopt},
                             {" 9000 ", std::nullopt},
                             {"8765", std::nullopt},
                             {"", std::nullopt},
                             {true, std::nullopt},
                             {ordered_json::array(), std::nullopt}},
                            [](const ordered_json& s) { return setting_integer(s, "key", 7, "web.key", 0, 65535); });
  // The refusal names the key and the range.
  try {
    // Half past the upper end, so the message must show the value as given, neither rounded nor
    // cut to 65536.
    setting_integer({{"port", 65536.5}}, "port", 8765, "web.port", 0, 65535);
    ADD_FAILURE() << "accepted";
  } catch (const ConfigurationError& e) {
    EXPECT_STREQ(e.what(), "The setting web.port must be a whole number from 0 to 65535, not 65536.5.");
  }
  // The whole 64-bit range, unsigned values included.
  EXPECT_EQ(setting_integer({{"key", std::uint64_t{9223372036854775807u}}}, "key", 0, "web.key", 0, INT64_MAX),
            INT64_MAX);
  // The lowest value has no positive counterpart in 64 bits, so range checks must not negate it.
  EXPECT_EQ(setting_integer({{"key", INT64_MIN}}, "key", 0, "web.key", INT64_MIN, 0), INT64_MIN);
}

TEST(SettingsValues, Numbers) {
  // Integers are accepted and widened, and both bounds belong to the range: 0 and 100 pass, -0.5
  // and 100.5 do not. Texts are refused even when they spell a number, such as "45".
  check_table<double>({{30, 30.0},
                       {2.5, 2.5},
                       {0, 0.0},
                       {100, 100.0},
                       {nullptr, 1.0},
                       {100.5, std::nullopt},
                       {-0.5, std::nullopt},
                       {1e300, std::nullopt},
                       {"45", std::nullopt},
                       {"soon", std::nullopt},
                       {"inf", std::nullopt},
                       {false, std::nullopt}},
                      [](const ordered_json& s) { return setting_number(s, "key", 1.0, "web.key", 0.0, 100.0); });
}

// The settings file is read by the YAML 1.2 core schema, where yes/no and
// on/off are texts: they must still switch as written.
TEST(SettingsValues, TruthValues) {
  // The default is true so that null, which yields it, can be told from the empty text, which
  // means false. Words match in any case, and the numbers 1 and 0 count as well.
  check_table<bool>({{true, true},    {false, false},         {1, true},       {0, false},
                     {"yes", true},   {"No", false},          {"ON", true},    {"off", false},
                     {"", false},     {nullptr, true},        {"maybe", std::nullopt},
                     {ordered_json::object(), std::nullopt}},
                    [](const ordered_json& s) { return setting_truth(s, "key", true, "web.key"); });
}

TEST(SettingsValues, TextsAndSections) {
  // A number is turned into its text, 10 into "10", but a list has no such form and is refused.
  check_table<std::string>({{"debug", "debug"}, {10, "10"}, {nullptr, "INFO"}, {ordered_json::array(), std::nullopt}},
                           [](const ordered_json& s) { return setting_text(s, "key", "INFO", "web.key"); });

  // Covers the three states of a section: filled, written with nothing under it, and absent. The
  // last two both read as an empty object, so callers can look up keys without a check; a text in
  // a section's place is an error.
  const ordered_json config = {{"web", {{"port", 1}}}, {"logging", nullptr}, {"bad", "text"}};
  EXPECT_EQ(settings_section(config, "web", "web"), ordered_json({{"port", 1}}));
  EXPECT_EQ(settings_section(config, "logging", "logging"), ordered_json::object());
  EXPECT_EQ(settings_section(config, "absent", "absent"), ordered_json::object());
  EXPECT_THROW(settings_section(config, "bad", "bad"), ConfigurationError);
}

// JSON, and so the general message, would show these as "null".
TEST(SettingsValues, NanAndInfinityGetTheirOwnMessage) {
  const double nan = std::nan("");
  const double inf = HUGE_VAL;
  struct Case {
    const char* name;
    double value;
    // A common signature lets one table drive both readers; their results are dropped, since only
    // the exception matters.
    std::function<void(const ordered_json&)> read;
    std::string message;
  };
  const auto integer = [](const ordered_json& s) { setting_integer(s, "port", 1, "web.port", 0, 65535); };
  const auto number = [](const ordered_json& s) { setting_number(s, "port", 1.0, "web.port", 0.0, 100.0); };
  const std::vector<Case> cases = {
      {"a whole number, .nan", nan, integer,
       "The setting web.port must be a whole number from 0 to 65535, not .nan: YAML reads .nan as \"not a number\", which no "
       "setting takes."},
      {"a number, .nan", nan, number,
       "The setting web.port must be a number from 0 to 100, not .nan: YAML reads .nan as \"not a number\", which no setting "
       "takes."},
      {"a whole number, .inf", inf, integer,
       "The setting web.port must be a whole number from 0 to 65535, not .inf: YAML reads it as an infinite value, which no setting "
       "takes."},
      {"a number, -.inf", -inf, number,
       "The setting web.port must be a number from 0 to 100, not -.inf: YAML reads it as an infinite value, which no setting "
       "takes."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.read(ordered_json{{"port", c.value}});
      ADD_FAILURE() << "accepted";
    } catch (const ConfigurationError& e) {
      // The whole message is compared, so the range must be printed without decimals (0 to 100
      // from 0.0 and 100.0) and the sign of -.inf must survive.
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // A text setting takes them as YAML wrote them.
  EXPECT_EQ(setting_text(ordered_json{{"file", inf}}, "file", "", "logging.file"), ".inf");
  EXPECT_EQ(setting_text(ordered_json{{"file", nan}}, "file", "", "logging.file"), ".nan");
}

// A quote left open swallows the lines after it into the value: the
// refusal shows the value's start and says what likely happened, rather
// than print the rest of the file.
TEST(SettingsValues, AValueOverManyLinesIsShownCutWithWhatLikelyHappened) {
  // The quote opened here is closed only at the end of the last comment line. The document
  // therefore stays valid YAML, with over 2,000 characters as the port's value, and the failure
  // shows up in the conversion instead of the parser.
  std::string yaml = "web:\n  port: \"8765\n";
  for (int i = 0; i < 40; ++i) yaml += "    # a comment line of the packaged settings, number " + std::to_string(i) + "\n";
  yaml += "    # a comment that happens to end in a quote\"\nupdate_check: {enabled: false}\n";
  const ordered_json config = parse_yaml_text(yaml, "the test's settings");
  try {
    setting_integer(settings_section(config, "web", "web"), "port", 8765, "web.port", 0, 65535);
    FAIL() << "accepted";
  } catch (const SettingsValueError& e) {
    const std::string text = e.what();
    // The limit lies far below the length of the swallowed text, so it fails if the value is
    // printed whole.
    EXPECT_LT(text.size(), 250u) << text;
    // YAML folds the line break inside the quotes into a space, which is why one follows 8765.
    EXPECT_EQ(text.rfind("The setting web.port must be a whole number from 0 to 65535, not \"8765 ", 0), 0u) << text;
    EXPECT_NE(text.find("\u2026 (a text of "), std::string::npos) << text;
    EXPECT_NE(text.find(" characters: is a closing quote missing?)."), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace corvane
